// Package orp: agent datagrams over libp2p streams of protocol "/velk/orp/1.0.0". Each encoded
// AIP datagram travels as one frame: a 4-byte big-endian length (1 to 131072) and the datagram.
// Conn reads and writes frames on one stream; StreamHandler keeps at most one connection per
// remote agent URI, hands every received datagram to the AIP module, and sends datagrams for the
// AITP module and for relay forwarding, dialling the peer when no connection is open. The node
// side (RegisterORPHandler, DialORP, SendDatagram) ties a StreamHandler to a libp2p host.
//
// A datagram that arrives on a stream is taken only when its source is the stream's peer (proven
// by the secure channel), or when it carries the relay flag, in which case it is marked Relayed:
// its source is a claim. Anything else is dropped and counted.
//
// Thread-safety: StreamHandler is safe for concurrent use and must be owned by a shared_ptr (its
// tasks keep it alive). Conn serialises its reads and its writes, so frames never interleave.
#pragma once
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "aip/aip.h"
#include "aitp/aitp.h"
#include "internal/base/error.h"
#include "lib/libp2p/core/stream.h"

namespace libp2p {
class Host;
}

namespace velk::orp {

namespace asio = boost::asio;

inline constexpr std::string_view kProtocolID = "/velk/orp/1.0.0";
inline constexpr uint32_t kMaxFrame = 131072;
inline constexpr std::chrono::seconds kStreamLifetime{60};

// The stream ended cleanly: before the first byte of a frame's length.
inline const Sentinel ErrEOF{"EOF"};
inline const Sentinel ErrZeroFrame{"orp: zero-length frame"};
inline const Sentinel ErrFrameTooLarge{"orp: frame too large"};

// A one-holder lock for coroutines: waiting does not block a thread.
class AsyncMutex {
 public:
  explicit AsyncMutex(const asio::any_io_executor& ex);
  asio::awaitable<void> Lock();
  void Unlock();

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

class Conn {
 public:
  // The conn works on the stream's own executor when it has one (its connection's strand), so
  // that its reads and writes take no hop there; else on ex.
  Conn(libp2p::StreamPtr stream, const asio::any_io_executor& ex);

  // One frame's payload. Throws "orp: read frame length: %w" (ErrEOF inside for a clean end),
  // ErrZeroFrame, ErrFrameTooLarge (the payload is not taken), "orp: read frame payload: %w".
  asio::awaitable<std::string> ReadMessage();
  // Throws "orp: cannot write empty message", "orp: message too large (%d > %d)" before writing
  // anything, or "orp: write frame length: %w" (length and payload go in one write).
  asio::awaitable<void> WriteMessage(std::string_view payload);
  // Queues a frame behind those queued before it, throwing as WriteMessage does for a refused
  // payload; on_sent runs once it was written. True when no flush is under way: the caller then
  // runs Flush.
  bool Queue(std::string_view payload, std::function<void()> on_sent = nullptr);
  // Writes what is queued until the queue is empty, everything queued by then in one write.
  // Never throws: the frames of a failed write are added to failures.
  asio::awaitable<void> Flush(std::atomic<uint64_t>& failures);
  void Reset() { stream_->Reset(); }
  // Closes the stream in the background (then resets it, which also ends a pending read, when
  // then_reset is set); never fails.
  void Close(bool then_reset = false);
  const libp2p::StreamPtr& Stream() const { return stream_; }
  const asio::any_io_executor& Executor() const { return ex_; }

 private:
  friend class StreamHandler;
  // The next frame's payload, valid until the next read; the read lock is held.
  asio::awaitable<std::string_view> ReadFrame();
  // Makes sure n bytes are buffered; false when the stream ended with none of them there.
  asio::awaitable<bool> Fill(size_t n);

  libp2p::StreamPtr stream_;
  asio::any_io_executor ex_;
  AsyncMutex read_mu_;
  AsyncMutex write_mu_;
  // What was read and not yet taken: frames that arrive together are read with one call.
  std::vector<char> in_;
  size_t beg_ = 0, end_ = 0;
  std::mutex out_mu_;
  std::string out_;  // queued frames, length prefixes included
  size_t out_frames_ = 0;
  std::vector<std::function<void()>> out_sent_;
  bool flushing_ = false;
};

class StreamHandler : public aitp::AIPSender, public std::enable_shared_from_this<StreamHandler> {
 public:
  // Opens a new ORP stream to the peer of an agent URI.
  using Dialer = std::function<asio::awaitable<libp2p::StreamPtr>(const std::string& uri)>;

  static std::shared_ptr<StreamHandler> New(asio::any_io_executor ex, aip::Module& aip);

  void SetAITP(aitp::Module* m) { aitp_ = m; }
  aitp::Module* AITP() const { return aitp_; }
  // Without a dialer, sends reach only peers with an open connection.
  void SetDialer(Dialer d);

  // AITP's sender: builds a DATA datagram from this node's URI (source is not used: the datagram
  // always carries our own URI) and writes it in the background, dialling when needed. Throws
  // "orp: marshal datagram: %w" at once; later failures only count in SendFailures.
  void SendRaw(const std::string& source, const std::string& dest, aip::Protocol p,
               std::string payload) override;
  // The same, awaited, with flags; `via` names the peer whose connection carries it (a relay),
  // empty for the destination itself.
  asio::awaitable<void> SendRawAsync(std::string dest, aip::Protocol p, std::string payload,
                                     aip::Flag flags = 0, std::string via = "");
  // Writes an already encoded datagram as one frame to the peer of `via`, dialling when needed.
  // Throws "orp: no connection to %s" when there is none and no dialer, the dialer's error, or
  // a write error.
  asio::awaitable<void> SendEncoded(std::string via, std::string datagram);
  // SendEncoded in the background; on_sent runs only after the frame was written.
  void SendEncodedDetached(std::string via, std::string datagram,
                           std::function<void()> on_sent = nullptr);

  // Serves an inbound stream until it ends; a clean end returns, anything else throws
  // "orp: read: %w".
  asio::awaitable<void> HandleStream(std::string remote_uri, libp2p::StreamPtr stream);
  // Registers an outbound stream and starts its reader; the future is ready when it has ended.
  std::shared_future<void> DialStream(std::string remote_uri, libp2p::StreamPtr stream);

  // Resets every connection and empties the table; their readers end soon after. Call it before
  // the executor stops, so that no connection outlives it.
  void Close();

  std::shared_ptr<Conn> GetConn(const std::string& uri) const;
  size_t ConnCount() const;
  // Datagrams refused on arrival (undecodable, or a source other than the stream's peer without
  // the relay flag).
  uint64_t Dropped() const { return dropped_.load(); }
  uint64_t SendFailures() const { return send_failures_.load(); }
  aip::Module& AIP() { return aip_; }
  const asio::any_io_executor& Executor() const { return ex_; }

 private:
  StreamHandler(asio::any_io_executor ex, aip::Module& aip);

  std::shared_ptr<Conn> registerConn(const std::string& uri, libp2p::StreamPtr stream);
  void unregisterConn(const std::string& uri, const std::shared_ptr<Conn>& conn);
  asio::awaitable<void> ReadLoop(std::string uri, std::shared_ptr<Conn> conn);
  // Writes conn's queue in the background, on its executor.
  void Flush(const std::shared_ptr<Conn>& conn);
  void Deliver(const std::string& via, std::string_view frame);
  asio::awaitable<std::shared_ptr<Conn>> ConnFor(const std::string& uri);
  std::shared_ptr<AsyncMutex> DialLock(const std::string& uri);
  void ReleaseDialLock(const std::string& uri);

  asio::any_io_executor ex_;
  aip::Module& aip_;
  aitp::Module* aitp_ = nullptr;
  Dialer dialer_;
  mutable std::shared_mutex conn_mu_;
  std::map<std::string, std::shared_ptr<Conn>> conns_;
  std::mutex dial_mu_;
  std::map<std::string, std::shared_ptr<AsyncMutex>> dialing_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> send_failures_{0};
};

// "agent://" + the peer's base58 ID.
std::string peerToURI(const libp2p::PeerId& peer);
// The first 16 characters of the peer's base58 ID, as log lines name peers.
std::string ShortPeer(const libp2p::PeerId& peer);

// What the host's handler does with one inbound stream: a 60-second deadline, HandleStream under
// the peer's URI, and "[orp] stream from <peer> closed: <error>" when it did not end cleanly.
asio::awaitable<void> ServeInbound(std::shared_ptr<StreamHandler> h, libp2p::StreamPtr stream);

// Installs the handler for "/velk/orp/1.0.0" on the host and makes the handler dial through it.
void RegisterORPHandler(const std::shared_ptr<libp2p::Host>& host,
                        const std::shared_ptr<StreamHandler>& h);
// Opens an ORP stream to the peer and hands it to DialStream. Throws
// "open ORP stream to %s: %w".
asio::awaitable<void> DialORP(std::shared_ptr<libp2p::Host> host, libp2p::PeerId peer,
                              std::shared_ptr<StreamHandler> h);
// Sends one datagram to the peer, dialling first when there is no connection.
asio::awaitable<void> SendDatagram(std::shared_ptr<libp2p::Host> host, libp2p::PeerId peer,
                                   std::shared_ptr<StreamHandler> h, aip::Message m);

// Drives the AITP module's timers: calls Tick every period until the executor stops or the
// returned flag is set.
std::shared_ptr<std::atomic<bool>> StartTicker(const asio::any_io_executor& ex, aitp::Module& m,
                                               std::chrono::milliseconds period);

}  // namespace velk::orp
