// libp2p over the mesh overlay: the "velk-overlay" multiaddress of a node's key, the dial
// rankers that keep overlay addresses as a late fallback (with a relay-first mode), and
// IWTransport, a libp2p transport whose ordered byte streams travel in overlay packets of type
// 5 and that the host upgrades with Noise and yamux like any other raw connection.
//
// Stream frames: type 5, a 16-byte session id, the kind (1 SYN, 3 DATA, 4 FIN); DATA adds a
// 32-bit big-endian sequence number (1 first) and the payload. SYN is sent up to three times,
// DATA twice, FIN three times; nothing is acknowledged, so a frame lost every time leaves a gap
// that stalls the stream until it is closed: the transport is experimental.
//
// Thread-safety: the transport and its listener may be used from any thread; a stream follows
// the RawConn contract (one reader and one writer at a time, on its strand).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/libp2p/core/transport.h"
#include "lib/libp2p/swarm/swarm.h"

namespace boost::asio {
class io_context;
}
namespace velk::overlay {
class Transport;
}

namespace velk::p2p::iwtransport {

// "/velk-overlay/<base58 key>"; throws "velk-overlay: ed25519 key must be 32 bytes".
mf::Multiaddr MultiaddrForKey(std::string_view key);
// The 32 key bytes of the address's "velk-overlay" component; throws when there is none.
std::string keyFromMultiaddr(const mf::Multiaddr& addr);
bool hasOverlay(const mf::Multiaddr& addr);

// The relay-first switch: on when VELK_PREFER_RELAY is "1" at start or the node's setting asks
// for it; never cleared.
void SetPreferRelay(bool on);
bool PreferRelay();

std::vector<libp2p::AddrDelay> VelkOverlayRanker(const std::vector<mf::Multiaddr>& addrs);
std::vector<libp2p::AddrDelay> relayFirstRanker(const std::vector<mf::Multiaddr>& addrs);
// Loopback, RFC 1918 (10/8, 172.16/12, 192.168/16), IPv6 link-local and exactly ::1.
bool isPrivateMA(const mf::Multiaddr& addr);

// What a stream sends through: the overlay transport, or a stand-in in tests.
class sender {
 public:
  virtual ~sender() = default;
  virtual size_t MTU() const = 0;
  virtual void SendByKey(const std::string& key, const std::string& data) = 0;
};

class overlayStream;
class iwListener;

class IWTransport : public libp2p::Transport,
                    public sender,
                    public std::enable_shared_from_this<IWTransport> {
 public:
  // Registers the type-5 handler on the overlay transport. overlay may be null when send is
  // given (tests); send then carries the frames and handlePacket is fed by the caller.
  static std::shared_ptr<IWTransport> New(boost::asio::io_context& io, overlay::Transport* overlay,
                                          sender* send = nullptr, std::string public_key = "");
  ~IWTransport() override;

  std::string Name() const override { return "velk-overlay"; }
  bool CanDial(const mf::Multiaddr& addr) const override;
  bool CanListen(const mf::Multiaddr& addr) const override { return hasOverlay(addr); }
  boost::asio::awaitable<std::unique_ptr<libp2p::RawConn>> Dial(const mf::Multiaddr& addr) override;
  std::unique_ptr<libp2p::Listener> Listen(const mf::Multiaddr& addr) override;
  void Close();

  size_t MTU() const override;
  void SendByKey(const std::string& key, const std::string& data) override;
  void handlePacket(const std::string& sender_key, const std::string& packet);

  const std::string& publicKey() const { return pub_; }
  // Streams open at once, in all and per remote key; inbound SYNs past either are dropped.
  static constexpr size_t kMaxStreams = 1024;
  static constexpr size_t kMaxStreamsPerKey = 16;

  size_t sessionCount();
  void forget(const std::string& remote, const std::string& sid);  // a stream ended

 private:
  IWTransport(boost::asio::io_context& io, overlay::Transport* overlay, sender* send,
              std::string public_key);
  boost::asio::io_context& io_;
  overlay::Transport* overlay_;
  sender* send_;
  std::string pub_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<overlayStream>> sessions_;
  std::shared_ptr<iwListener> listener_;
  bool listened_ = false;
  bool closed_ = false;
};

}  // namespace velk::p2p::iwtransport
