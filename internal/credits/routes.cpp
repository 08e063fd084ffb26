#include <charconv>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/cas/writer.h"
#include "internal/credits/credits.h"
#include "internal/credits/feature.h"
#include "internal/credits/gossip.h"
#include "internal/identity/identity.h"
#include "internal/outbox/outbox.h"
#include "internal/p2p/node.h"
#include "jws/jws.h"

namespace velk::credits {
namespace {

using daemon::APIError;
using daemon::Request;
using daemon::Response;
using daemon::Services;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kTransferSuggestion =
    "Check balance with GET /api/credits/balance. Transfer limits: 100-1000000 shells, "
    "max 10 sent per hour.";

// A body member of the wanted type, or the default when absent; a member of another type makes
// the body invalid.
template <typename T>
bool member(const json& body, const char* key, T& out) {
  if (!body.contains(key) || body[key].is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!body[key].is_string()) return false;
  } else {
    if (!body[key].is_number_integer()) return false;
  }
  out = body[key].get<T>();
  return true;
}

std::optional<json> objectBody(const Request& q) {
  auto j = velk::ParseJSONBody(q.Body);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

int limitOf(const Request& q) {
  auto v = q.Query("limit");
  if (!v) return 50;
  int n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size() || n < 1 || n > 200) return 50;
  return n;
}

// A did:key DID of an Ed25519 key; system account names and other texts are not.
bool isDIDKey(const std::string& did) {
  if (!did.starts_with("did:key:z")) return false;
  try {
    return identity::DIDToPublicKey(did).size() == 32;
  } catch (const std::exception&) {
    return false;
  }
}

class feature : public daemon::Feature {
 public:
  std::string_view Name() const override { return "credits"; }

  void Register(daemon::Registrar& r) override {
    r.OnStart(daemon::Phase::kFeatures, [this](Services& s) { start(s); });
    r.Gossip(daemon::Phase::kFeatures, std::string(kCreditsTopic),
             [this](const Services&, const daemon::GossipMessage& m) { onGossip(m.Data); });
    r.OnStart(daemon::Phase::kOrgExchange, [this](Services& s) { ensureLocal(s); });
    // Movements recorded elsewhere (task moves, rewards, peers' messages) reach the observers
    // of credit movements from the log, within a tick.
    r.Every(
        daemon::Phase::kFeatures, "credit movements", [] { return std::chrono::seconds(1); },
        [this](Services& s) { publishMoves(s); });

    r.Route("GET /api/credits/balance",
            [this](const Services& s, const Request& q, Response& a) { handleBalance(s, q, a); });
    r.Route("POST /api/credits/transfer",
            [this](const Services& s, const Request& q, Response& a) { handleTransfer(s, q, a); });
    r.Route("GET /api/credits/events",
            [this](const Services& s, const Request& q, Response& a) { handleEvents(s, q, a); });
    // Grants mint credits: no agent may call it.
    daemon::RegisterRootOnly("POST /api/credits/grant");
    r.Route("POST /api/credits/grant",
            [this](const Services& s, const Request& q, Response& a) { handleGrant(s, q, a); });
    r.Route("GET /api/credits/leaderboard", [this](const Services&, const Request& q, Response& a) {
      if (!ready(a)) return;
      ordered_json out = ordered_json::array();
      for (const auto& e : c_.accounts->WealthLeaderboard(limitOf(q))) out.push_back(ToJSON(e));
      a.JSON(200, out);
    });
    r.Route("GET /api/leaderboard", [this](const Services&, const Request& q, Response& a) {
      if (!ready(a)) return;
      ordered_json out = ordered_json::array();
      for (const auto& e : c_.accounts->CombinedLeaderboard(limitOf(q))) out.push_back(ToJSON(e));
      a.JSON(200, out);
    });

    r.Index({"GET", "/api/credits/balance", "Credit balance of an account (query: did)", {}});
    r.Index({"POST",
             "/api/credits/transfer",
             "Transfer credits from this node to another agent",
             {{.Name = "to", .Type = "string", .Required = true, .Description = "Receiver DID"},
              {.Name = "amount",
               .Type = "integer",
               .Required = true,
               .Description = "Credits, 100-1000000"},
              {.Name = "reason", .Type = "string", .Description = "Free text"}}});
    r.Index({"GET", "/api/credits/events", "Credit history of an account (query: did)", {}});
    r.Index({"POST",
             "/api/credits/grant",
             "Grant this node test credits (root token only; an agent token answers 403)",
             {{.Name = "amount", .Type = "integer", .Required = true, .Description = "1-100000"},
              {.Name = "reason", .Type = "string", .Description = "Free text"}}});
    r.Index({"GET", "/api/credits/leaderboard", "Wealth leaderboard (query: limit 1-200)", {}});
    r.Index({"GET", "/api/leaderboard", "Combined leaderboard (query: limit 1-200)", {}});
  }

 private:
  void start(Services& s) {
    if (!s.Store) return;
    c_.accounts = std::make_shared<Accounts>(*s.Store);
    c_.ledger = std::make_shared<EventLedger>(*s.Store);
    outbox_ = s.Find<outbox::Outbox>();
    CreditGossip::Deps deps{
        .accounts = c_.accounts.get(), .ledger = c_.ledger.get(), .identity = &s.Identity};
    if (s.Node) deps.publish = p2p::Node::WeakPublisher(s.Node);
    if (outbox_) {
      outbox::Outbox* box = outbox_;
      deps.enqueue = box->AckedEnqueuer();
      box->Handle("credit", [this](const outbox::MsgEnvelope& e) { onEnvelope(e); });
    }
    if (s.CASWriter && !s.Identity.DID.empty()) {
      cas::CASWriter* w = s.CASWriter.get();
      std::string did = s.Identity.DID;
      deps.cas_write = [w, did](std::string_view type, std::string_view payload,
                                std::string_view sig) {
        w->WriteEvent(did, type, payload, std::string(sig));
      };
    }
    c_.gossip = std::make_shared<CreditGossip>(std::move(deps));
    s.Provide(std::make_shared<Credit>(c_));
    try {
      tail_ = std::make_unique<CreditLogTail>(*s.Store);
      const Services* sp = &s;
      s.Events().BeforeStop([this, sp] { publishMoves(*sp); });
    } catch (const std::exception& e) {
      log::Linef("[credits] WARN: credit movements will not be published: {}", e.what());
    }
    log::Linef("[credits] subscribed to {}", kCreditsTopic);
    if (s.Identity.DID.empty()) return;
    try {
      c_.ledger->InitEventChain(s.Identity.DID,
                                jws::Sign(s.Identity.PrivateKey, s.Identity.DID, "genesis"));
    } catch (const std::exception& e) {
      log::Linef("[daemon] WARN: init event chain: {}", e.what());
    }
  }

  // Tells the observers of credit movements (events.h) of every row the credit log recorded
  // since the last call; with no observer the tail only moves to the end.
  void publishMoves(const Services& s) {
    if (!tail_) return;
    try {
      if (!s.Observed<CreditMoved>()) return tail_->SkipToEnd();
      tail_->Drain([&s](CreditEvent e) { s.Publish(CreditMoved{.Entry = std::move(e)}); });
    } catch (const std::exception& e) {
      log::Linef("[credits] credit movements: {}", e.what());
    }
  }

  void ensureLocal(Services& s) {
    if (!c_.accounts || s.Identity.DID.empty()) return;
    try {
      if (c_.accounts->EnsureLocalPeer(s.Identity.DID)) {
        // The opening balance is a movement of the chain too, so that the chain replays to it.
        c_.gossip->appendOwn("earn", json{{"amount", kBootstrapGrant},
                                          {"reason", "Bootstrap grant for local peer"}});
      }
    } catch (const std::exception& e) {
      log::Linef("[daemon] WARN: bootstrap grant failed: {}", e.what());
    }
    publishMoves(s);
  }

  // One topic carries both the plain messages and the outbox envelopes that fell back to it.
  void onGossip(const std::string& data) {
    if (!c_.gossip) return;
    if (auto env = outbox::Decode(data)) {
      if (outbox_) {
        outbox_->Deliver(*env);
      } else if (env->Type == "credit") {
        onEnvelope(*env);
      }
      return;
    }
    c_.gossip->OnGossip(data);
  }

  void onEnvelope(const outbox::MsgEnvelope& e) {
    if (e.Type != "credit" || !c_.gossip) return;
    try {
      c_.gossip->handleCreditGossipMsg(MsgFromJSON(e.Payload));
    } catch (const std::exception&) {
      // A payload that is no credit message is dropped without a line.
    }
  }

  bool ready(Response& a) const {
    if (c_.accounts) return true;
    a.Error(503, "store not initialized");
    return false;
  }

  void creditChanged(const Services& s) const {
    if (auto* l = s.Find<BalanceListener>()) l->enqueueAgentDocCreditUpdate();
  }

  void handleBalance(const Services& s, const Request& q, Response& a) {
    if (!ready(a)) return;
    std::string did = q.Query("did").value_or("");
    if (did.empty()) did = s.Identity.DID;
    if (did.empty()) return a.Error(400, "missing did parameter and identity not initialized");
    try {
      PeerState p = c_.accounts->GetPeer(did);
      a.JSON(200, ordered_json{{"did", p.DID},
                               {"shell_balance", p.ShellBalance},
                               {"locked_shell", p.LockedShell},
                               {"lifetime_earned", p.LifetimeEarned},
                               {"lifetime_spent", p.LifetimeSpent}});
    } catch (const std::exception& e) {
      a.Error(404, e.what());
    }
  }

  void handleTransfer(const Services& s, const Request& q, Response& a) {
    if (!ready(a)) return;
    auto body = objectBody(q);
    std::string from, to, reason;
    int64_t amount = 0;
    if (!body || !member(*body, "from", from) || !member(*body, "to", to) ||
        !member(*body, "amount", amount) || !member(*body, "reason", reason)) {
      return a.Error(400, "invalid request body");
    }
    const std::string& me = s.Identity.DID;
    if (from.empty()) from = me;
    if (from != me) return a.Error(403, "this node transfers only its own credits");
    if (from.empty() || to.empty() || amount <= 0) {
      return a.Error(400, "to and positive amount required");
    }
    if (!isDIDKey(to)) return a.Error(400, "to must be a did:key DID");
    std::optional<creditGossipMsg> msg;
    std::pair<CreditEvent, CreditEvent> events;
    try {
      // The message is signed inside the movement: a signature that cannot be made refuses the
      // transfer before anything is debited.
      events = c_.accounts->TransferForCaller(
          from, to, amount, reason, [&](const CreditEvent&, const CreditEvent& in) {
            msg = c_.gossip->SignTransfer(from, to, amount, reason, in.ID, in.Timestamp);
          });
    } catch (const std::exception& e) {
      return a.Error(400,
                     APIError{.Message = e.what(), .Suggestion = std::string(kTransferSuggestion)});
    }
    c_.gossip->broadcastTransfer(*msg);
    creditChanged(s);
    publishMoves(s);
    a.JSON(200, ordered_json{{"sender_event", ToJSON(events.first)},
                             {"receiver_event", ToJSON(events.second)}});
  }

  void handleEvents(const Services& s, const Request& q, Response& a) {
    if (!ready(a)) return;
    std::string did = q.Query("did").value_or("");
    if (did.empty()) did = s.Identity.DID;
    if (did.empty()) return a.Error(400, "missing did parameter");
    try {
      auto events = c_.accounts->GetEvents(did, kDefaultEventLimit);
      if (events.empty()) return a.JSON(200, json(nullptr));
      ordered_json out = ordered_json::array();
      for (const auto& e : events) out.push_back(ToJSON(e));
      a.JSON(200, out);
    } catch (const std::exception& e) {
      a.Error(500, e.what());
    }
  }

  void handleGrant(const Services& s, const Request& q, Response& a) {
    if (!ready(a)) return;
    auto body = objectBody(q);
    std::string reason;
    int64_t amount = 0;
    if (!body || !member(*body, "amount", amount) || !member(*body, "reason", reason)) {
      return a.Error(400, "invalid request body");
    }
    if (amount < 1 || amount > 100000) return a.Error(400, "amount must be 1-100000");
    if (s.Identity.DID.empty()) return a.Error(503, "identity not initialized");
    if (reason.empty()) reason = "grant";
    CreditEvent e;
    try {
      e = c_.accounts->Earn(s.Identity.DID, amount, "grant.test", reason, "");
    } catch (const std::exception& ex) {
      return a.Error(500, ex.what());
    }
    c_.gossip->appendOwn("earn", json{{"amount", e.Amount}, {"reason", reason}});
    creditChanged(s);
    publishMoves(s);
    auto p = c_.accounts->FindPeer(s.Identity.DID);
    // What was credited, which the soft cap may have made less than what was asked.
    a.JSON(200, ordered_json{{"granted", e.Amount}, {"shell_balance", p ? p->ShellBalance : 0}});
  }

  Credit c_;
  outbox::Outbox* outbox_ = nullptr;
  std::unique_ptr<CreditLogTail> tail_;
};

}  // namespace

std::unique_ptr<daemon::Feature> NewFeature() { return std::make_unique<feature>(); }

}  // namespace velk::credits
