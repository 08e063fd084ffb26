#include "internal/overlay/feature.h"

#include <thread>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/identity/identity.h"
#include "internal/overlay/org.h"
#include "internal/overlay/transport.h"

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
    std::shared_ptr<Transport> t;
    try {
      t = Transport::NewTransport(s.Identity.PrivateKey, o.ListenPort, o.StaticPeers, {}, {});
    } catch (const std::exception& e) {
      throw Error::Wrap("overlay transport", e);
    }
    t->Filter = filter_;
    t->CertStore = store;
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
    log::Linef("[daemon] overlay up  addr={}  orgs={}  isolation={}", t->OverlayAddress(),
               listText(o.Orgs), String(filter_ ? filter_->Mode() : IsolationMode::kOff));
    s.Provide<Transport>(t);
    s.Provide<daemon::OverlayStatus>(std::make_shared<daemon::OverlayStatus>(
        daemon::OverlayStatus{.Address = [t] { return t->OverlayAddress(); },
                              .Peers = [t] { return t->PeerCount(); },
                              .TunUp = [t] { return t->TUNReady(); },
                              .Listen = [] { return false; }}));
  }

  void stop() {
    stop_.request_stop();
    if (run_.joinable()) run_.join();
    if (transport_) transport_->Close();
  }

  std::shared_ptr<OrgFilter> filter_;
  std::shared_ptr<Transport> transport_;
  std::stop_source stop_;
  std::thread run_;
};

}  // namespace

std::unique_ptr<daemon::Feature> NewFeature() { return std::make_unique<feature>(); }

}  // namespace velk::overlay
