#include "internal/outbox/feature.h"

#include <chrono>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/daemon/context.h"
#include "internal/identity/identity.h"
#include "internal/outbox/frame.h"
#include "internal/outbox/outbox.h"
#include "internal/p2p/limited.h"
#include "internal/p2p/node.h"
#include "lib/libp2p/core/stream.h"

namespace velk::outbox {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using daemon::Services;

constexpr auto kPassInterval = 10s;
constexpr auto kCleanInterval = 600s;
constexpr auto kSendTimeout = 15s;
constexpr auto kReceiveDeadline = 30s;
constexpr int kPassRows = 50;

int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Kept out of the coroutines: g++ 12 cannot build braced temporaries inside them.
std::string ackFrame(const std::string& id, const std::string& from) {
  MsgACK a;
  a.AckIDs.push_back(id);
  a.From = from;
  return Frame(EncodeACK(a));
}

void handleACK(Outbox& box, const MsgACK& a) {
  if (a.AckIDs.empty() || a.From.empty()) return;
  try {
    box.OutboxAckFromPeer(a.AckIDs, a.From);
  } catch (const std::exception& e) {
    log::Linef("[outbox] ack batch: {}", e.what());
  }
}

// One try on the stream; true when the target answered with a well-formed acknowledgement.
asio::awaitable<bool> sendOutboxDirect(std::shared_ptr<p2p::Node> node, Outbox& box,
                                       OutboxMsg row) {
  if (!node || !node->Host) co_return false;
  libp2p::StreamPtr s;
  try {
    const mf::PeerId peer = didToPeerID(row.TargetDID);
    const size_t size = row.Payload.size() + 4;
    // A relayed connection counts when the envelope fits what a relay lets through.
    if (!p2p::HasUsableConn(*node->Host, peer, kOutboxProtocol, size)) co_return false;
    libp2p::NewStreamOptions opts{.AllowLimited = p2p::AllowedOnLimitedConn(kOutboxProtocol, size),
                                  .Reason = "velk/outbox"};
    opts.Timeout = kSendTimeout;
    opts.NoDial = true;
    s = co_await node->Host->NewStream(peer, std::vector<std::string>(1, kOutboxProtocol), opts);
    s->SetDeadline(libp2p::Clock::now() + kSendTimeout);
    co_await s->Write(Frame(row.Payload));
    co_await s->CloseWrite();
    auto ack = DecodeACK(co_await ReadFrame(*s, kMaxAckFrame));
    s->Reset();
    // Only the target answers for its rows; an answer in another's name marks nothing.
    if (!ack || ack->From != row.TargetDID) co_return false;
    handleACK(box, *ack);
    log::Linef("[outbox] direct delivery + ACK for {} to {}", Prefix(row.ID, 8),
               Prefix(peer.ToString(), 12));
    co_return true;
  } catch (const std::exception&) {
    if (s) s->Reset();
    co_return false;
  }
}

// The inner record on the type's topic, read there as if its sender had published it.
void sendOutboxGossip(p2p::Node* node, const Outbox& box, const OutboxMsg& row) {
  if (!node) return;
  const std::string topic = TopicOf(row.MsgType);
  if (topic.empty()) return;
  auto env = Decode(row.Payload);
  if (!env || !box.MayGossip(row.MsgType, env->Payload)) return;
  try {
    node->Publish(topic, env->Payload.dump());
  } catch (const std::exception& e) {
    log::Linef("[outbox] gossip {}: {}", row.MsgType, e.what());
  }
}

asio::awaitable<void> deliveryPass(Services& s, Outbox& box) {
  std::vector<OutboxMsg> rows;
  try {
    rows = box.OutboxPending(nowSec(), kPassRows);
  } catch (const std::exception& e) {
    log::Linef("[outbox] scan error: {}", e.what());
    co_return;
  }
  for (const OutboxMsg& row : rows) {
    if (s.Stopping && s.Stopping()) co_return;
    if (co_await sendOutboxDirect(s.Node, box, row)) continue;
    sendOutboxGossip(s.Node.get(), box, row);
    try {
      box.OutboxBumpRetry(row.ID);
    } catch (const std::exception& e) {
      log::Linef("[outbox] bump retry {}: {}", Prefix(row.ID, 8), e.what());
    }
  }
}

asio::awaitable<void> handleOutboxStream(const Services* s, Outbox* box, libp2p::StreamPtr st) {
  st->SetDeadline(libp2p::Clock::now() + kReceiveDeadline);
  std::string body;
  try {
    body = co_await ReadFrame(*st, kMaxEnvelopeFrame);
  } catch (const std::exception&) {
    st->Reset();
    co_return;
  }
  auto env = Decode(body);
  if (!env) {
    box->DeliverRaw(body, st->RemotePeer().ToString());
    co_return;
  }
  const std::string& self = s->Identity.DID;
  if (!self.empty() && !env->To.empty() && env->To != self) co_return;
  // Only a record that was processed is acknowledged: the sender keeps trying the others.
  const bool done = box->Deliver(*env);
  if (!done || !env->Ack || self.empty()) co_return;
  try {
    co_await st->Write(ackFrame(env->ID, self));
    co_await st->CloseWrite();
  } catch (const std::exception&) {
  }
}

class feature : public daemon::Feature {
 public:
  std::string_view Name() const override { return "outbox"; }

  void Register(daemon::Registrar& r) override {
    r.OnStart(daemon::Phase::kFeatures, [this](Services& s) {
      if (!s.Store) return;
      box_ = std::make_shared<Outbox>(*s.Store, s.Identity);
      // Direct messages come from any local agent: their queue is bounded by the settings.
      box_->Bound("dm", {.PerTarget = s.Config.Limits.OutboxMaxPerRecipient,
                         .Total = s.Config.Limits.OutboxMaxTotal});
      s.Provide(box_);
      log::Linef("[outbox] subscribed to {}", kAckTopic);
      if (s.Node && s.Node->Host) {
        Outbox* box = box_.get();
        const Services* sp = &s;
        s.Node->Host->SetStreamHandler(kOutboxProtocol, [sp, box](libp2p::StreamPtr st) {
          return handleOutboxStream(sp, box, std::move(st));
        });
        log::Linef("[outbox] registered stream handler {}", kOutboxProtocol);
      }
    });
    r.Gossip(daemon::Phase::kFeatures, kAckTopic,
             [this](const Services&, const daemon::GossipMessage& m) { onAckGossip(m); });
    r.Loop(daemon::Phase::kFeatures, "outbox-delivery",
           [this](Services& s, daemon::Context& ctx) -> asio::awaitable<void> {
             if (!box_) co_return;
             log::Line("[outbox] delivery loop started");
             while (co_await ctx.Sleep(kPassInterval)) co_await deliveryPass(s, *box_);
           });
    r.Loop(daemon::Phase::kFeatures, "outbox-cleanup",
           [this](Services&, daemon::Context& ctx) -> asio::awaitable<void> {
             if (!box_) co_return;
             while (co_await ctx.Sleep(kCleanInterval)) clean();
           });
    r.OnStop([](Services& s) {
      if (s.Node && s.Node->Host) s.Node->Host->RemoveStreamHandler(kOutboxProtocol);
    });
  }

 private:
  // An acknowledgement counts only from the node whose DID it names.
  void onAckGossip(const daemon::GossipMessage& m) {
    if (!box_) return;
    auto ack = DecodeACK(m.Data);
    if (!ack || ack->From.empty()) return;
    try {
      if (didToPeerID(ack->From).ToString() != m.From) return;
    } catch (const std::exception&) {
      return;
    }
    handleACK(*box_, *ack);
  }

  void clean() {
    try {
      const int64_t n = box_->OutboxCleanExpired();
      if (n > 0) log::Linef("[outbox] cleaned {} expired/acked messages", n);
    } catch (const std::exception& e) {
      log::Linef("[outbox] cleanup error: {}", e.what());
    }
  }

  std::shared_ptr<Outbox> box_;
};

}  // namespace

std::unique_ptr<daemon::Feature> NewFeature() { return std::make_unique<feature>(); }

}  // namespace velk::outbox
