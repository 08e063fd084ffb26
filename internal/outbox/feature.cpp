#include "internal/outbox/feature.h"

#include <chrono>

#include "internal/base/log.h"
#include "internal/identity/identity.h"
#include "internal/outbox/outbox.h"
#include "internal/p2p/node.h"

namespace velk::outbox {
namespace {

using namespace std::chrono_literals;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class feature : public daemon::Feature {
 public:
  std::string_view Name() const override { return "outbox"; }

  void Register(daemon::Registrar& r) override {
    r.OnStart(daemon::Phase::kFeatures, [](daemon::Services& s) {
      if (!s.Store) return;
      s.Provide(std::make_shared<Outbox>(*s.Store, s.Identity.DID));
    });
    r.Every(
        daemon::Phase::kFeatures, "outbox", [] { return std::chrono::nanoseconds(2s); },
        [](daemon::Services& s) { flush(s); });
  }

 private:
  // Until the direct stream to a target's node exists, every due entry goes out on the topic of
  // its type, which the target reads as well.
  static void flush(daemon::Services& s) {
    auto* box = s.Find<Outbox>();
    if (!box || !s.Node) return;
    const int64_t now = nowMs();
    box->Expire(now);
    for (const Entry& e : box->Due(now, 64)) {
      const std::string topic = TopicOf(e.Type);
      if (!topic.empty()) {
        try {
          s.Node->Publish(topic, e.Envelope);
        } catch (const std::exception& ex) {
          log::Linef("[outbox] publish {}: {}", e.ID, ex.what());
        }
      }
      box->Tried(e.ID, now);
    }
  }
};

}  // namespace

std::unique_ptr<daemon::Feature> NewFeature() { return std::make_unique<feature>(); }

}  // namespace velk::outbox
