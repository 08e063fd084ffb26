// The byte streams that overlay links run on: a connected TCP socket or a TLS client session
// over one. They are the mesh router's link connections and add the deadline the link
// handshake needs and the counters the link table shows. One reader and one writer may use a
// stream at once; Close may be called from any thread. Failures throw velk::Error.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lib/mesh/mesh.h"

namespace velk::overlay {

class LinkStream : public mesh::Conn {
 public:
  // Bounds every later read and write (nullopt: no bound). A read or write that runs out of
  // time throws "i/o timeout".
  virtual void SetDeadline(std::optional<std::chrono::milliseconds> d) = 0;
  virtual std::string RemoteAddr() const = 0;  // "host:port"
  // Read returns 0 at the end of the stream; a read after Close throws
  // "use of closed network connection".
};

// Counts the bytes of a stream (the link table's rx/tx) and passes everything else on.
class linkConn : public LinkStream {
 public:
  explicit linkConn(std::unique_ptr<LinkStream> s)
      : up(std::chrono::system_clock::now()), s_(std::move(s)) {}
  size_t Read(void* buf, size_t n) override {
    size_t r = s_->Read(buf, n);
    rx += r;
    return r;
  }
  void Write(const void* buf, size_t n) override {
    s_->Write(buf, n);
    tx += n;
  }
  void Close() override { s_->Close(); }
  void SetDeadline(std::optional<std::chrono::milliseconds> d) override { s_->SetDeadline(d); }
  std::string RemoteAddr() const override { return s_->RemoteAddr(); }

  std::atomic<uint64_t> rx{0}, tx{0}, rxrate{0}, txrate{0}, lastrx{0}, lasttx{0};
  const std::chrono::system_clock::time_point up;

 private:
  std::unique_ptr<LinkStream> s_;
};

// A stream over a connected socket, which it owns.
std::unique_ptr<LinkStream> NewSocketStream(int fd);
// A TLS client session over a connected socket (it owns the socket); any server certificate
// is accepted: the link handshake authenticates the peer. Throws when the TLS handshake fails.
std::unique_ptr<LinkStream> NewTLSClientStream(int fd, const std::string& server_name);

}  // namespace velk::overlay
