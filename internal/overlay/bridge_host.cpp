#include "internal/overlay/bridge_host.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/libp2p/host/host.h"

namespace velk::overlay {

namespace {

namespace asio = boost::asio;

class hostAdapter : public BridgeHost {
 public:
  explicit hostAdapter(const std::shared_ptr<libp2p::Host>& h) : h_(h), id_(h->ID()) {}
  mf::PeerId ID() const override { return id_; }
  // The advertised addresses and the bound listen addresses: a peer that reaches us over the
  // overlay may well be on our own network, where addresses we do not advertise work.
  std::vector<mf::Multiaddr> Addrs() const override {
    auto h = h_.lock();
    if (!h) return {};
    std::vector<mf::Multiaddr> out = h->Addrs();
    for (const auto& a : h->ListenAddrs()) {
      const std::string t = a.ToString();
      if (t.starts_with("/ip4/0.0.0.0/") || t.starts_with("/ip6/::/")) continue;
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
  }
  bool Connected(const mf::PeerId& p) const override {
    auto h = h_.lock();
    return h && h->PeerConnectedness(p) == libp2p::Connectedness::kConnected;
  }
  std::vector<mf::Multiaddr> PeerAddrs(const mf::PeerId& p) const override {
    auto h = h_.lock();
    return h ? h->PeerStore().Addrs(p) : std::vector<mf::Multiaddr>{};
  }
  void AddAddrs(const mf::PeerId& p, const std::vector<mf::Multiaddr>& addrs,
                std::chrono::seconds ttl) override {
    if (auto h = h_.lock()) h->PeerStore().AddAddrs(p, addrs, ttl);
  }
  void Connect(const mf::PeerId& p, std::chrono::milliseconds timeout,
               std::function<void(const std::string&)> done) override {
    auto h = h_.lock();
    if (!h) return done("host closed");
    libp2p::AddrInfo info = h->PeerStore().PeerInfo(p);
    asio::co_spawn(
        h->Context(),
        [h, info, timeout]() -> asio::awaitable<void> { co_await h->Connect(info, timeout); },
        [done](std::exception_ptr e) {
          std::string err;
          if (e) {
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& x) {
              err = x.what();
            }
            if (err.empty()) err = "connect failed";
          }
          done(err);
        });
  }

 private:
  std::weak_ptr<libp2p::Host> h_;
  mf::PeerId id_;
};

}  // namespace

std::shared_ptr<BridgeHost> NewBridgeHost(const std::shared_ptr<libp2p::Host>& host) {
  return std::make_shared<hostAdapter>(host);
}

std::shared_ptr<void> WatchConnections(const std::shared_ptr<libp2p::Host>& host,
                                       std::weak_ptr<PathBridge> bridge) {
  auto sub = std::make_shared<libp2p::EventBus::Subscription>(
      host->Events().SubscribeTo<libp2p::EvtNewConnection>(
          [bridge](const libp2p::EvtNewConnection& e) {
            if (auto b = bridge.lock()) b->onLibp2pConnected(e.Conn.RemotePeer);
          }));
  return sub;
}

}  // namespace velk::overlay
