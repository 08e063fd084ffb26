// What a protocol sees of a host: its identity and addresses, the table of stream handlers,
// outbound streams, its connections, peer store and event bus. Protocols (identify, ping, perf,
// pubsub, the DHT) are written against this interface, so that they depend on no particular
// host; lib/libp2p/host implements it.
//
// Thread-safety: every method is safe to call from any thread.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/libp2p/core/crypto.h"
#include "lib/libp2p/core/peer.h"
#include "lib/libp2p/core/stream.h"

namespace boost::asio {
class io_context;
}

namespace libp2p {

class Peerstore;
class EventBus;

// An inbound stream, already negotiated for the protocol the handler was registered under. The
// handler runs in a coroutine of its own on the connection's strand; when it returns, the host
// closes its side of the stream (whoever else still holds the stream object), and a handler
// that throws has the stream reset. Exceptions are logged.
using StreamHandler = std::function<boost::asio::awaitable<void>(StreamPtr)>;

struct NewStreamOptions {
  bool AllowLimited = false;  // may use a limited (relayed) connection
  std::string Reason;         // why a limited connection is acceptable (for logs)
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};  // connect + negotiate
  bool NoDial = false;                                          // use an existing connection only
};

class ProtocolHost {
 public:
  virtual ~ProtocolHost() = default;

  virtual const PeerId& ID() const = 0;
  virtual const PrivateKey& Identity() const = 0;
  virtual std::vector<Multiaddr> Addrs() const = 0;  // what the host advertises
  virtual std::vector<std::string> Protocols() const = 0;

  virtual void SetStreamHandler(const std::string& protocol, StreamHandler handler) = 0;
  virtual void RemoveStreamHandler(const std::string& protocol) = 0;
  // Lets peers open streams of this protocol on a limited (relayed) connection too; without it
  // such streams are refused during negotiation, as the protocol is not offered there.
  virtual void AllowOnLimitedConn(const std::string& protocol) {}

  // See Host::NewStream.
  virtual boost::asio::awaitable<StreamPtr> NewStream(const PeerId& peer,
                                                      std::vector<std::string> protocols,
                                                      NewStreamOptions opts) = 0;
  // Opens a stream on one given connection (by ConnInfo::ID), limited or not. Throws
  // libp2p::Error kClosed when that connection is gone, kProtocolNotSupported, kTimeout.
  virtual boost::asio::awaitable<StreamPtr> NewStreamOn(const std::string& conn_id,
                                                        std::vector<std::string> protocols) = 0;
  virtual std::vector<ConnInfo> Conns() const = 0;

  virtual Peerstore& PeerStore() = 0;
  virtual EventBus& Events() = 0;
  virtual boost::asio::io_context& Context() = 0;
  virtual void Log(std::string_view line) const = 0;  // "[p2p] " + line to the log sink
};

}  // namespace libp2p
