// One ordered byte stream over overlay frames: the receive side puts data frames back in order
// (at most 64 frames ahead of a gap are kept), the send side cuts writes into frames that fit
// one overlay packet and repeats them as the frame format says.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace velk::p2p::iwtransport {

class IWTransport;
class sender;

// The receive state of a stream. Safe for concurrent use.
class recvState {
 public:
  // A data frame body (sequence number and payload); true when bytes became readable.
  bool push(std::string_view body) {
    if (body.size() < 4) return false;
    std::lock_guard lock(mu_);
    if (closed_) return false;
    uint32_t seq = (uint32_t(uint8_t(body[0])) << 24) | (uint32_t(uint8_t(body[1])) << 16) |
                   (uint32_t(uint8_t(body[2])) << 8) | uint32_t(uint8_t(body[3]));
    body.remove_prefix(4);
    if (seq < next_) return false;
    if (seq > next_) {
      if (pending_.size() >= kMaxPending && !pending_.count(seq)) return false;
      pending_[seq] = std::string(body);
      return false;
    }
    buf_.append(body);
    ++next_;
    for (auto it = pending_.find(next_); it != pending_.end(); it = pending_.find(next_)) {
      buf_ += it->second;
      pending_.erase(it);
      ++next_;
    }
    return true;
  }
  void finish() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  struct readResult {
    size_t n = 0;
    bool eof = false;
  };
  // Buffered bytes first; eof only once they are all read and the stream is finished.
  readResult read(std::span<char> out) {
    std::lock_guard lock(mu_);
    if (buf_.size() > off_) {
      size_t n = std::min(out.size(), buf_.size() - off_);
      std::copy_n(buf_.data() + off_, n, out.data());
      off_ += n;
      if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
      }
      return {n, false};
    }
    return {0, closed_};
  }
  size_t pendingCount() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }
  static constexpr size_t kMaxPending = 64;

 private:
  std::mutex mu_;
  std::string buf_;
  size_t off_ = 0;
  uint32_t next_ = 1;
  std::map<uint32_t, std::string> pending_;
  bool closed_ = false;
};

class overlayStream : public std::enable_shared_from_this<overlayStream> {
 public:
  // Throws "bad key size local=%d remote=%d" or when the sender's MTU leaves no room.
  overlayStream(boost::asio::any_io_executor ex, std::weak_ptr<IWTransport> t, sender* tx,
                std::string local, std::string remote, std::string sid);
  ~overlayStream();
  boost::asio::any_io_executor executor() const;
  boost::asio::awaitable<void> sendSYN();
  boost::asio::awaitable<size_t> ReadSome(std::span<char> buf);
  boost::asio::awaitable<void> Write(std::string_view data);
  void Close();  // sends the FIN; idempotent
  void pushInbound(std::string_view body);
  void markRemoteFIN();
  const std::string& local() const { return local_; }
  const std::string& remote() const { return remote_; }
  size_t maxFrame() const { return maxFrame_; }

 private:
  std::string frame(uint8_t kind) const;
  void later(std::chrono::milliseconds d, std::string frame);
  void sendCtl(uint8_t kind);
  void send(const std::string& frame);  // through the transport while it exists
  struct impl;
  recvState recv_;
  std::unique_ptr<impl> im_;
  std::weak_ptr<IWTransport> t_;
  std::string local_, remote_, sid_;
  size_t maxFrame_ = 0;
  std::atomic<uint32_t> txSeq_{0};
  std::atomic<bool> closed_{false};
  std::mutex closeMu_;
  std::string closeErr_;
};

}  // namespace velk::p2p::iwtransport
