#include "internal/overlay/feature.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/identity/identity.h"
#include "internal/overlay/api.h"
#include "internal/overlay/bridge.h"
#include "internal/overlay/bridge_host.h"
#include "internal/overlay/org.h"
#include "internal/overlay/peerstore.h"
#include "internal/overlay/transport.h"
#include "internal/p2p/iwtransport/iwtransport.h"
#include "internal/p2p/node.h"
#include "lib/libp2p/host/host.h"

namespace velk::overlay {
namespace {

using daemon::Phase;
using daemon::Services;

std::string listText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

class feature : public daemon::Feature {
 public:
  std::string_view Name() const override { return "overlay"; }

  void Register(daemon::Registrar& r) override {
    r.OnStart(Phase::kRelay, [this](Services& s) { buildFilter(s); });
    r.OnStart(Phase::kOverlay, [this](Services& s) {
      try {
        startOverlay(s);
      } catch (const std::exception& e) {
        log::Linef("[daemon] overlay failed (non-fatal): {}", e.what());
      }
    });
    r.OnStop([this](Services&) { stop(); });
  }

  ~feature() override { stop(); }

 private:
  void buildFilter(Services& s) {
    const auto& o = s.Config.Overlay;
    bool known = true;
    filter_ = std::make_shared<OrgFilter>(ParseIsolationMode(o.IsolationMode, &known));
    if (!known)
      log::Linef("[daemon] WARN: unknown overlay isolation mode {}; isolation is off",
                 Quote(o.IsolationMode));
    for (const auto& n : o.Orgs) filter_->AddOrg(n);
    OrgCertStore store(s.DataDir);
    try {
      store.LoadFromDisk();
    } catch (const std::exception& e) {
      log::Linef("[daemon] org cert store load failed (non-fatal): {}", e.what());
    }
    for (const auto& n : store.MyOrgNames()) filter_->AddOrg(n);
    if (filter_->Mode() == IsolationMode::kStrict && store.TrustedCAs().empty())
      log::Line(
          "[daemon] WARN: isolation strict without a trusted organisation CA key: peers' "
          "membership is self-declared");
    s.Provide<OrgFilter>(filter_);
  }

  void startOverlay(Services& s) {
    const auto& o = s.Config.Overlay;
    if (!o.Enabled) return;
    // Without a port or peers of its own the overlay would only dial public nodes, which a
    // node does only when told to.
    if (o.ListenPort <= 0 && o.StaticPeers.empty()) return;
    auto store = std::make_shared<OrgCertStore>(s.DataDir);
    try {
      store->LoadFromDisk();
    } catch (const std::exception& e) {
      log::Linef("[daemon] org cert store load failed (non-fatal): {}", e.what());
    }
    // The bridge comes first: the router takes its path callback at construction.
    std::shared_ptr<libp2p::Host> host = s.Node ? s.Node->Host : nullptr;
    bridge_ = std::make_shared<PathBridge>(host ? NewBridgeHost(host) : nullptr, nullptr,
                                           std::chrono::seconds(1));
    std::weak_ptr<PathBridge> weakBridge = bridge_;
    RouterOption notify = [weakBridge](mesh::Options& mo) {
      mo.PathNotify = [weakBridge](const mesh::Key& k) {
        if (auto b = weakBridge.lock()) b->OnPathNotify(k);
      };
    };
    std::shared_ptr<Transport> t;
    try {
      t = Transport::NewTransport(s.Identity.PrivateKey, o.ListenPort, o.StaticPeers, {}, {notify});
    } catch (const std::exception& e) {
      throw Error::Wrap("overlay transport", e);
    }
    t->Filter = filter_;
    t->CertStore = store;
    Transport* raw = t.get();
    t->PeerMgr = std::make_shared<PeerManager>(
        [raw] {
          std::vector<std::string> out;
          for (const auto& p : raw->GetConnectedPeers()) out.push_back(p.RemoteAddr);
          return out;
        },
        peerStore(s));
    bridge_->SetTransport(raw);
    if (host) watch_ = WatchConnections(host, bridge_);
    try {
      t->SetupTUN();
    } catch (const std::exception& e) {
      log::Linef(
          "[daemon] TUN disabled: {} (running as non-root; grant CAP_NET_ADMIN or run as root to "
          "enable the IPv6 overlay; everything else works)",
          e.what());
    }
    transport_ = t;
    run_ = std::thread([t, token = stop_.get_token()] { t->Run(token); });
    peerMgrRun_ = std::thread([m = t->PeerMgr, token = stop_.get_token()] { m->Run(token); });
    log::Linef("[daemon] overlay up  addr={}  orgs={}  isolation={}", t->OverlayAddress(),
               listText(o.Orgs), String(filter_ ? filter_->Mode() : IsolationMode::kOff));
    s.Provide<Transport>(t);
    auto listening = listening_;
    s.Provide<daemon::OverlayStatus>(std::make_shared<daemon::OverlayStatus>(
        daemon::OverlayStatus{.Address = [t] { return t->OverlayAddress(); },
                              .Peers = [t] { return t->PeerCount(); },
                              .TunUp = [t] { return t->TUNReady(); },
                              .Listen = [listening] { return listening->load(); }}));
    const char* iw = std::getenv("VELK_IWTRANSPORT");
    if (iw && std::string_view(iw) == "1" && s.Node && s.NetIO) startIWTransport(s, *t);
    if (!t->TUNReady()) return;
    listenOnOverlay(s, *t);
    for (const auto& b : s.Config.BootstrapPeers) {
      try {
        auto info = libp2p::AddrInfo::FromP2pAddr(mf::Multiaddr::Parse(b));
        auto pk = info.ID.ExtractPublicKey();
        if (!pk || pk->data.size() != 32) continue;
        t->RegisterTarnPeer(pk->data, /*linked=*/true);
        log::Linef("[daemon] pre-registered bootstrap peer {} as TarnPeer",
                   info.ID.ToString().substr(0, 16));
      } catch (const std::exception&) {
      }
    }
    serveOverlayAPI(s, *t);
  }

  // The manager's records outlive a restart in the daemon's database; without one (or when
  // its table cannot be made) they live in memory only.
  static std::shared_ptr<PeerStore> peerStore(Services& s) {
    if (!s.Store) return nullptr;
    try {
      return NewSQLPeerStore(*s.Store);
    } catch (const std::exception& e) {
      log::Linef("[peermgr] failed to open peers table: {}", e.what());
      return nullptr;
    }
  }

  void startIWTransport(Services& s, Transport& t) {
    std::shared_ptr<p2p::iwtransport::IWTransport> iw;
    try {
      iw = p2p::iwtransport::IWTransport::New(*s.NetIO, &t);
    } catch (const std::exception& e) {
      log::Linef("[daemon] iwtransport (experimental): skipped ({})", e.what());
      return;
    }
    try {
      s.Node->Host->AddTransport(iw);
    } catch (const std::exception& e) {
      log::Linef("[daemon] iwtransport (experimental): AddTransport failed: {}", e.what());
      return;
    }
    mf::Multiaddr self;
    try {
      self = p2p::iwtransport::MultiaddrForKey(t.privateKey().substr(32));
    } catch (const std::exception& e) {
      log::Linef("[daemon] iwtransport (experimental): cannot build self multiaddr: {}", e.what());
      return;
    }
    try {
      s.Node->Host->Listen(self);
    } catch (const std::exception& e) {
      log::Linef("[daemon] iwtransport (experimental): Listen({}) failed: {}", self.ToString(),
                 e.what());
      return;
    }
    iw_ = iw;
    s.Node->AddAdvertiseAddr(self);
    log::Linef("[daemon] iwtransport (experimental): listening on {} — UNRELIABLE, dev-only",
               self.ToString());
  }

  void listenOnOverlay(Services& s, Transport& t) {
    if (!s.Node) return;
    int port = firstTCPPort(s.Config.ListenAddrs);
    if (port == 0) port = 4001;
    mf::Multiaddr addr;
    try {
      addr = mf::Multiaddr::Parse(fmt::format("/ip6/{}/tcp/{}", t.OverlayAddress(), port));
    } catch (const std::exception&) {
      return;
    }
    std::string last;
    for (int k = 1; k <= 10; ++k) {
      try {
        s.Node->Host->Listen(addr);
        log::Linef("[daemon] libp2p listening on overlay addr {}:{} (attempt {})",
                   t.OverlayAddress(), port, k);
        listening_->store(true);
        s.Node->AddAdvertiseAddr(addr);
        return;
      } catch (const std::exception& e) {
        last = e.what();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    log::Linef("[daemon] overlay listen on {} failed after 5s (non-fatal): {}", t.OverlayAddress(),
               last);
  }

  void serveOverlayAPI(Services& s, Transport& t) {
    if (!s.ListenGated) return;
    const std::string addr = fmt::format("[{}]:3998", t.OverlayAddress());
    // A membership counts only where a trusted organisation CA key vouched for it: names a
    // peer declares without a certificate open nothing.
    auto guard = std::make_shared<OverlayAPIGuard>(
        nullptr, 65536, [filter = filter_, store = t.CertStore](const std::string& key) {
          std::vector<std::string> proven;
          if (!filter || !store) return proven;
          const auto cas = store->TrustedCAs();
          for (auto& org : filter->SharedOrgs(key, true))
            if (cas.count(org)) proven.push_back(std::move(org));
          return proven;
        });
    try {
      s.ListenGated(addr, [guard](daemon::Request& r) { return guard->Check(r); });
      log::Linef("[daemon] overlay REST API on {} (JWS-authenticated)", addr);
    } catch (const std::exception& e) {
      log::Linef("[daemon] overlay http: {}", e.what());
    }
  }

  void stop() {
    stop_.request_stop();
    if (run_.joinable()) run_.join();
    if (peerMgrRun_.joinable()) peerMgrRun_.join();
    watch_.reset();
    if (iw_) iw_->Close();
    if (transport_) transport_->Close();
    bridge_.reset();
  }

  std::shared_ptr<OrgFilter> filter_;
  std::shared_ptr<Transport> transport_;
  std::stop_source stop_;
  std::thread run_, peerMgrRun_;
  std::shared_ptr<PathBridge> bridge_;
  std::shared_ptr<void> watch_;
  std::shared_ptr<p2p::iwtransport::IWTransport> iw_;
  std::shared_ptr<std::atomic<bool>> listening_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

int firstTCPPort(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    try {
      auto v = mf::Multiaddr::Parse(a).ValueFor(mf::kP_TCP);
      if (!v || v->empty() || !std::isdigit(static_cast<unsigned char>((*v)[0]))) continue;
      int port = std::atoi(v->c_str());
      if (port > 0) return port;
    } catch (const std::exception&) {
    }
  }
  return 0;
}

std::unique_ptr<daemon::Feature> NewFeature() { return std::make_unique<feature>(); }

}  // namespace velk::overlay
