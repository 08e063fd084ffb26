#include <atomic>

#include "internal/base/log.h"
#include "internal/credits/credits.h"
#include "internal/credits/feature.h"
#include "internal/identity/identity.h"
#include "internal/outbox/outbox.h"
#include "internal/p2p/node.h"
#include "internal/reputation/feature.h"
#include "internal/reputation/gossip.h"
#include "internal/store/store.h"

namespace velk::reputation {
namespace {

using daemon::Request;
using daemon::Response;
using daemon::Services;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

class feature : public daemon::Feature {
 public:
  std::string_view Name() const override { return "reputation"; }

  void Register(daemon::Registrar& r) override {
    r.OnStart(daemon::Phase::kFeatures, [this](Services& s) { start(s); });
    r.Gossip(daemon::Phase::kFeatures, std::string(kReputationTopic),
             [this](const Services&, const daemon::GossipMessage& m) { onGossip(m.Data); });
    // The first pass five minutes after start, then one a day.
    r.Every(
        daemon::Phase::kFeatures, "reputation maintenance",
        [first = std::make_shared<std::atomic<bool>>(true)]() -> std::chrono::nanoseconds {
          if (first->exchange(false)) return 5min;
          return 24h;
        },
        [this](Services&) {
          if (auto* rep = live()) rep->runReputationMaintenance();
        });
    r.PeerScoreOfDID([this](const std::string& did) {
      auto* rep = live();
      return rep ? rep->GossipSubPeerScore(did) : 0.0;
    });

    route(r, "POST /api/reputation/attest", &feature::handleAttest);
    route(r, "GET /api/reputation/{did}", &feature::handleGetReputation);
    route(r, "GET /api/reputation/{did}/attestations", &feature::handleGetAttestations);
    route(r, "POST /api/reputation/{did}/tier", &feature::handleUpdateTier);
    route(r, "GET /api/quotas/{did}", &feature::handleGetQuotas);
    route(r, "GET /api/operations/check", &feature::handleCheckOperation);
    route(r, "POST /api/poi/apply-result", &feature::handleApplyPOIResult);
    r.Route("GET /api/ans/pricing/{name}", [](const Services&, const Request& q, Response& a) {
      const std::string name = q.PathValue("name");
      const ANSPrice p = PriceOfName(name);
      a.JSON(200, ordered_json{{"name", name},
                               {"length", name.size()},
                               {"registration_fee", p.RegistrationFee},
                               {"renewal_fee", p.RenewalFee},
                               {"grace_days", 30}});
    });
    r.Route("GET /api/poi/coupling/{topic}", [](const Services&, const Request& q, Response& a) {
      const std::string topic = q.PathValue("topic");
      const POICoupling c = CouplingOf(topic);
      a.JSON(200, ordered_json{{"topic", topic},
                               {"pass_boost", c.PassBoost},
                               {"fail_penalty", c.FailPenalty},
                               {"credit_reward", c.CreditReward},
                               {"challenge_fee", c.ChallengeFee}});
    });

    r.Index({"POST",
             "/api/reputation/attest",
             "Attest another agent's work on a topic",
             {{.Name = "subject", .Type = "string", .Required = true, .Description = "Rated DID"},
              {.Name = "topic", .Type = "string", .Required = true, .Description = "Topic"},
              {.Name = "ref_type",
               .Type = "string",
               .Required = true,
               .Description = "Kind of reference"},
              {.Name = "ref_id", .Type = "string", .Required = true, .Description = "Reference id"},
              {.Name = "signal", .Type = "number", .Description = "0 (worst) to 1 (best)"},
              {.Name = "comment", .Type = "string", .Description = "Free text"}}});
    r.Index({"GET", "/api/reputation/{did}", "Reputation, penalties and tier of an agent", {}});
    r.Index({"GET",
             "/api/reputation/{did}/attestations",
             "Attestations about an agent (query: topic)",
             {}});
    r.Index({"POST", "/api/reputation/{did}/tier", "Stored and evaluated tier of an agent", {}});
  }

 private:
  using Handler = void (feature::*)(const Services&, const Request&, Response&);
  void route(daemon::Registrar& r, std::string_view pattern, Handler h) {
    r.Route(pattern, [this, h](const Services& s, const Request& q, Response& a) {
      if (!live()) return a.Error(503, "store not initialized");
      (this->*h)(s, q, a);
    });
  }

  Reputation* live() const { return rep_ptr_.load(std::memory_order_acquire); }

  void start(Services& s) {
    if (!s.Store) return;
    rep_ = std::make_shared<Reputation>(*s.Store);
    outbox_ = s.Find<outbox::Outbox>();
    if (auto* c = s.Find<credits::Credit>()) accounts_ = c->accounts.get();
    RepGossip::Deps deps{.rep = rep_.get(), .identity = &s.Identity};
    if (s.Node) {
      std::weak_ptr<p2p::Node> weak = s.Node;
      deps.publish = [weak](const std::string& topic, const std::string& data) {
        if (auto node = weak.lock()) node->Publish(topic, data);
      };
    }
    if (outbox_) {
      outbox::Outbox* box = outbox_;
      deps.enqueue = [box](std::string_view type, std::string_view target, const json& payload) {
        box->EnqueueOutbox(type, target, payload, true);
      };
      box->Handle("attest", [this](const outbox::MsgEnvelope& e) { onEnvelope(e); });
    }
    gossip_ = std::make_shared<RepGossip>(std::move(deps));
    s.Provide<TierGate>(rep_);
    s.Provide(rep_);
    rep_ptr_.store(rep_.get(), std::memory_order_release);
    log::Linef("[rep] subscribed to {}", kReputationTopic);
  }

  // The topic carries plain messages and the outbox envelopes that fell back to it.
  void onGossip(const std::string& data) {
    if (!live() || !gossip_) return;
    if (auto env = outbox::Decode(data)) {
      if (outbox_) {
        outbox_->Deliver(*env);
      } else {
        onEnvelope(*env);
      }
      return;
    }
    gossip_->OnGossip(data);
  }

  void onEnvelope(const outbox::MsgEnvelope& e) {
    if (e.Type != "attest" || !gossip_) return;
    try {
      gossip_->handleRepGossipMsg(MsgFromJSON(e.Payload));
    } catch (const std::exception&) {
      // A payload that is no attestation message is dropped without a line.
    }
  }

  void handleAttest(const Services& s, const Request& q, Response& a) {
    json body = json::parse(q.Body, nullptr, false);
    Attestation att;
    try {
      att = AttestationFromJSON(body);
    } catch (const std::exception&) {
      return a.Error(400, "invalid request body");
    }
    if (att.Subject.empty() || att.Topic.empty() || att.RefType.empty() || att.RefID.empty()) {
      return a.Error(400, "subject, topic, ref_type, and ref_id required");
    }
    if (s.Identity.DID.empty()) return a.Error(503, "identity not initialized");
    if (att.Attester.empty()) att.Attester = s.Identity.DID;
    if (att.Attester != s.Identity.DID) {
      return a.Error(403, "this node records only its own attestations");
    }
    if (!body.contains("signal")) att.Signal = 1;
    try {
      MsgFromJSON(json{{"attestation", ToJSON(att)}});  // the same bounds as the gossip door
      rep_->RecordAttestation(att);
    } catch (const std::exception& e) {
      return a.Error(400, e.what());
    }
    gossip_->broadcastAttestation(att);
    if (auto* l = s.Find<ReputationListener>()) l->enqueueAgentDocReputationUpdate();
    a.JSON(200, ordered_json{{"recorded", true}, {"id", att.ID}});
  }

  void handleGetReputation(const Services&, const Request& q, Response& a) {
    const std::string did = q.PathValue("did");
    if (did.empty()) return a.Error(400, "did path parameter required");
    ordered_json out;
    try {
      out = peerView(did);
    } catch (const std::exception& e) {
      return a.Error(404, e.what());
    }
    a.JSON(200, out);
  }

  ordered_json peerView(const std::string& did) const {
    ordered_json out;
    if (!accounts_) throw Error(credits::ErrPeerNotFound);
    const credits::PeerState p = accounts_->GetPeer(did);
    out["did"] = p.DID;
    out["reputation_global"] = p.ReputationGlobal;
    out["penalty_count"] = p.PenaltyCount;
    out["dispute_win_rate"] = p.DisputeWinRate;
    out["liveness_score"] = p.LivenessScore;
    std::string tier;
    try {
      tier = rep_->EvaluateReputationTier(did);
    } catch (const std::exception&) {
    }
    out["tier"] = tier;
    json topics = nullptr;
    try {
      auto v = rep_->GetVerifiedTopics(did);
      if (!v.empty()) topics = v;
    } catch (const std::exception&) {
    }
    out["verified_topics"] = topics;
    return out;
  }

  void handleGetAttestations(const Services&, const Request& q, Response& a) {
    const std::string did = q.PathValue("did");
    if (did.empty()) return a.Error(400, "did path parameter required");
    const std::string topic = q.Query("topic").value_or("");
    try {
      auto list = topic.empty() ? rep_->GetAttestationsForPeer(did)
                                : rep_->GetAttestationsForTopic(did, topic);
      ordered_json out = ordered_json::array();
      for (const auto& x : list) out.push_back(ToJSON(x));
      a.JSON(200, out);
    } catch (const std::exception& e) {
      a.Error(500, e.what());
    }
  }

  // Tier epochs advance only in the daily pass, so that no caller can count three epochs in a
  // row; the route reports the stored tier and the one the numbers give now.
  void handleUpdateTier(const Services&, const Request& q, Response& a) {
    const std::string did = q.PathValue("did");
    if (did.empty()) return a.Error(400, "did path parameter required");
    std::string evaluated;
    try {
      evaluated = rep_->EvaluateReputationTier(did);
    } catch (const std::exception& e) {
      return a.Error(400, fmt::format("get peer: {}", e.what()));
    }
    a.JSON(200,
           ordered_json{{"did", did}, {"tier", rep_->TierOf(did)}, {"evaluated_tier", evaluated}});
  }

  void handleGetQuotas(const Services&, const Request& q, Response& a) {
    const std::string did = q.PathValue("did");
    const std::string tier = rep_->TierOf(did);
    const TierQuota t = QuotaOfTier(tier);
    a.JSON(200, ordered_json{{"did", did},
                             {"tier", tier},
                             {"accept_task_max", t.AcceptTaskMax},
                             {"can_arbitrate", t.CanArbitrate},
                             {"can_critical_relay", t.CanCriticalRelay},
                             {"can_swarm", t.CanSwarm},
                             {"can_ans_register", t.CanANSRegister},
                             {"can_priority", t.CanPriority},
                             {"gossip_peer_score", rep_->GossipSubPeerScore(did)},
                             {"free_daily_quota", 3}});
  }

  void handleCheckOperation(const Services& s, const Request& q, Response& a) {
    if (s.Identity.DID.empty()) return a.Error(503, "identity not initialized");
    const std::string op = q.Query("operation").value_or("");
    if (op.empty()) return a.Error(400, "operation query parameter required");
    ordered_json out{{"did", s.Identity.DID}, {"operation", op}, {"permitted", true}};
    try {
      rep_->CheckOperation(s.Identity.DID, op);
    } catch (const std::exception& e) {
      out["permitted"] = false;
      out["reason"] = e.what();
    }
    a.JSON(200, out);
  }

  void handleApplyPOIResult(const Services& s, const Request& q, Response& a) {
    if (s.Identity.DID.empty()) return a.Error(503, "identity not initialized");
    json body = json::parse(q.Body, nullptr, false);
    std::string did, topic, challenge;
    bool passed = false;
    try {
      if (!body.is_object()) throw Error("not an object");
      auto text = [&](const char* k) {
        return body.contains(k) && !body[k].is_null() ? body[k].get<std::string>() : std::string();
      };
      did = text("did");
      topic = text("topic");
      challenge = text("challenge_id");
      if (body.contains("passed") && !body["passed"].is_null()) passed = body["passed"].get<bool>();
    } catch (const std::exception&) {
      return a.Error(400, "invalid request body");
    }
    if (topic.empty() || challenge.empty()) return a.Error(400, "topic and challenge_id required");
    if (did.empty()) did = s.Identity.DID;
    // Results come only from challenges the node holds; until a challenge feature offers them,
    // none can be applied and nothing moves.
    auto* poi = s.Find<POIResults>();
    if (!poi) return a.Error(404, fmt::format("challenge not found: {}", challenge));
    try {
      poi->CheckPOIRateLimit(did, topic);
    } catch (const std::exception& e) {
      return a.Error(429, e.what());
    }
    try {
      poi->ApplyPOIResult(did, topic, passed, challenge);
    } catch (const std::exception& e) {
      return a.Error(500, e.what());
    }
    const POICoupling c = CouplingOf(topic);
    a.JSON(200, ordered_json{{"did", did},
                             {"topic", topic},
                             {"result", passed ? "pass" : "fail"},
                             {"boost", c.PassBoost},
                             {"credit_reward", c.CreditReward}});
  }

  std::shared_ptr<Reputation> rep_;
  std::atomic<Reputation*> rep_ptr_{nullptr};
  std::shared_ptr<RepGossip> gossip_;
  outbox::Outbox* outbox_ = nullptr;
  credits::Accounts* accounts_ = nullptr;
};

}  // namespace

std::unique_ptr<daemon::Feature> NewFeature() { return std::make_unique<feature>(); }

}  // namespace velk::reputation
