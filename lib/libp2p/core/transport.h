// The seam where transports plug into the host. A transport turns a multiaddress into a raw,
// ordered byte stream (RawConn); the host's upgrader then runs multistream-select, Noise and
// yamux over it. TCP and WebSocket live in transport/; a later transport (an overlay, relay)
// implements the same two classes and is added with Host::AddTransport.
//
// Thread-safety: a RawConn is used by one coroutine at a time for reading and one for writing,
// all on the connection's strand (GetExecutor). Transports and listeners are safe to call from
// any thread.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/libp2p/core/peer.h"

namespace libp2p {

class RawConn {
 public:
  virtual ~RawConn() = default;
  // The strand every operation on this connection runs on.
  virtual boost::asio::any_io_executor GetExecutor() = 0;
  // Reads at least one byte; 0 at end of stream. Throws libp2p::Error on failure.
  virtual boost::asio::awaitable<size_t> ReadSome(std::span<char> buf) = 0;
  virtual boost::asio::awaitable<void> Write(std::string_view data) = 0;
  // Writes the pieces in order, as one Write of their concatenation would. Connections that
  // transform what they send (encryption) override it to spare the concatenation.
  virtual boost::asio::awaitable<void> WriteV(std::vector<std::string_view> pieces) {
    std::string all;
    for (auto p : pieces) all.append(p);
    co_await Write(all);
  }
  // True when both ends may believe they dialled (a hole-punched or simultaneous TCP open):
  // the upgrader then settles who initiates before the security handshake.
  virtual bool SimultaneousOpen() const { return false; }
  // True for a connection that may carry only limited data or time (a relayed circuit): the
  // connection made over it is marked limited.
  virtual bool Limited() const { return false; }
  // Closes at once; pending operations fail. Idempotent, never throws.
  virtual void Close() = 0;
  virtual Multiaddr LocalAddr() const = 0;
  virtual Multiaddr RemoteAddr() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next inbound connection; throws libp2p::Error kClosed after Close.
  virtual boost::asio::awaitable<std::unique_ptr<RawConn>> Accept() = 0;
  virtual Multiaddr Addr() const = 0;  // the bound address (port 0 resolved)
  virtual void Close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::string Name() const = 0;  // "tcp", "ws"
  virtual bool CanDial(const Multiaddr& addr) const = 0;
  virtual bool CanListen(const Multiaddr& addr) const = 0;
  // Opens a raw connection on a fresh strand. Throws libp2p::Error on failure.
  virtual boost::asio::awaitable<std::unique_ptr<RawConn>> Dial(const Multiaddr& addr) = 0;
  // Binds and listens. Throws libp2p::Error when the address cannot be bound.
  virtual std::unique_ptr<Listener> Listen(const Multiaddr& addr) = 0;
};

}  // namespace libp2p
