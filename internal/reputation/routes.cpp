#include <atomic>

#include "internal/ans/discover.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/credits/credits.h"
#include "internal/credits/feature.h"
#include "internal/identity/identity.h"
#include "internal/outbox/outbox.h"
#include "internal/p2p/node.h"
#include "internal/reputation/feature.h"
#include "internal/reputation/gossip.h"
#include "internal/reputation/rewards.h"
#include "internal/reputation/score_cache.h"
#include "internal/store/store.h"

namespace velk::reputation {
namespace {

using daemon::Request;
using daemon::Response;
using daemon::Services;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Name discovery ranks an owner by its global reputation and liveness, as its account holds them.
class standing : public ans::ReputationSource {
 public:
  explicit standing(const credits::Accounts& accounts) : accounts_(accounts) {}
  std::optional<ans::PeerStanding> Standing(const std::string& did) const override {
    try {
      auto p = accounts_.FindPeer(did);
      if (!p) return std::nullopt;
      return ans::PeerStanding{.ReputationGlobal = p->ReputationGlobal,
                               .Liveness = p->LivenessScore};
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

 private:
  const credits::Accounts& accounts_;
};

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
    // Kept for one heartbeat of the mesh (one second), which asks on every message it takes.
    r.PeerScoreOfDID([scores = std::make_shared<PeerScoreCache>(
                          [this](const std::string& did) {
                            auto* rep = live();
                            return rep ? rep->GossipSubPeerScore(did) : 0.0;
                          },
                          1s)](const std::string& did) { return scores->Score(did); });

    route(r, "POST /api/reputation/attest", &feature::handleAttest);
    route(r, "GET /api/reputation/{did}", &feature::handleGetReputation);
    route(r, "GET /api/reputation/{did}/attestations", &feature::handleGetAttestations);
    route(r, "POST /api/reputation/{did}/tier", &feature::handleUpdateTier);
    route(r, "GET /api/quotas/{did}", &feature::handleGetQuotas);
    route(r, "GET /api/operations/check", &feature::handleCheckOperation);
    route(r, "POST /api/poi/apply-result", &feature::handleApplyPOIResult);
    route(r, "POST /api/relay-receipts", &feature::handleRecordRelayReceipt);
    route(r, "POST /api/knowledge-receipts", &feature::handleRecordKnowledgeReceipt);
    route(r, "POST /api/heartbeats", &feature::handleRecordHeartbeat);
    route(r, "POST /api/uptime/evaluate", &feature::handleEvaluateUptime);
    route(r, "POST /api/pending-rewards/settle", &feature::handleSettlePendingRewards);
    route(r, "GET /api/relay-stats/{did}",
          [](feature& f, const Services& s, const Request& q, Response& a) {
            a.JSON(200, f.rewards_->GetRelayStats(didOr(s, q)));
          });
    route(r, "GET /api/pending-rewards/{did}",
          [](feature& f, const Services& s, const Request& q, Response& a) {
            a.JSON(200, ToJSON(f.rewards_->GetPendingRewards(didOr(s, q))));
          });
    route(r, "GET /api/relay-score/{did}",
          [](feature& f, const Services& s, const Request& q, Response& a) {
            const std::string did = didOr(s, q);
            a.JSON(200, json{{"did", did}, {"score", f.rewards_->RelayScore(did)}});
          });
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
  using Fn = void (*)(feature&, const Services&, const Request&, Response&);
  void route(daemon::Registrar& r, std::string_view pattern, Fn fn) {
    r.Route(pattern, [this, fn](const Services& s, const Request& q, Response& a) {
      if (!live()) return a.Error(503, "store not initialized");
      fn(*this, s, q, a);
    });
  }

  static std::string didOr(const Services& s, const Request& q) {
    std::string did = q.PathValue("did");
    return did.empty() ? s.Identity.DID : did;
  }

  // The members of a request body by type; nullopt when the body is no object or a member has
  // another type.
  struct body {
    json j;
    bool ok = true;
    std::string text(const char* k) {
      if (!j.contains(k) || j[k].is_null()) return "";
      if (!j[k].is_string()) ok = false;
      return ok ? j[k].get<std::string>() : "";
    }
    int64_t integer(const char* k) {
      if (!j.contains(k) || j[k].is_null()) return 0;
      if (!j[k].is_number_integer()) ok = false;
      return ok ? j[k].get<int64_t>() : 0;
    }
  };
  static std::optional<body> objectBody(const Request& q) {
    json j = velk::ParseJSONBody(q.Body);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return body{std::move(j)};
  }

  // Receipts that pay this node come only from its own relay and serving paths (the
  // RewardRecorder), never from a body naming it.
  void handleRecordRelayReceipt(const Services& s, const Request& q, Response& a) {
    auto b = objectBody(q);
    if (!b) return a.Error(400, "invalid request body");
    RelayReceipt r{.RelayType = b->text("relay_type"),
                   .Beneficiary = b->text("beneficiary"),
                   .Origin = b->text("origin"),
                   .Recipient = b->text("recipient"),
                   .MessageHash = b->text("message_hash"),
                   .Priority = b->integer("priority"),
                   .Hops = b->integer("hops")};
    if (!b->ok) return a.Error(400, "invalid request body");
    if (r.Beneficiary.empty()) r.Beneficiary = s.Identity.DID;
    if (r.MessageHash.empty() || r.Beneficiary.empty() || r.Origin.empty()) {
      return a.Error(400, "message_hash, beneficiary, and origin required");
    }
    if (r.Beneficiary == s.Identity.DID) {
      return a.Error(403, "relay receipts for this node come only from its own relay path");
    }
    r.ID = credits::NewUUID();
    r.BaseAmount = CalculateRelayReward(r.RelayType, r.Priority, r.Hops, 1.0);
    r.Timestamp = r.AckTimestamp = NowRFC3339();
    try {
      rewards_->RecordRelayReceipt(r);
    } catch (const std::exception& e) {
      return a.Error(400, e.what());
    }
    a.JSON(201, ToJSON(r));
  }

  void handleRecordKnowledgeReceipt(const Services& s, const Request& q, Response& a) {
    auto b = objectBody(q);
    if (!b) return a.Error(400, "invalid request body");
    KnowledgeReceipt r{.Host = b->text("host"),
                       .Requester = b->text("requester"),
                       .KnowledgeID = b->text("knowledge_id"),
                       .QueryHash = b->text("query_hash"),
                       .SubType = b->text("sub_type")};
    if (!b->ok) return a.Error(400, "invalid request body");
    if (r.Host.empty()) r.Host = s.Identity.DID;
    if (r.Host.empty() || r.Requester.empty() || r.KnowledgeID.empty()) {
      return a.Error(400, "host, requester, and knowledge_id required");
    }
    if (r.Host == s.Identity.DID) {
      return a.Error(403, "knowledge receipts for this node come only from its own serving path");
    }
    if (r.SubType.empty()) r.SubType = "exact";
    r.ID = credits::NewUUID();
    r.BaseAmount = 50;
    r.Timestamp = NowRFC3339();
    try {
      rewards_->RecordKnowledgeReceipt(r);
    } catch (const std::exception& e) {
      return a.Error(400, e.what());
    }
    a.JSON(201, ToJSON(r));
  }

  void handleRecordHeartbeat(const Services& s, const Request& q, Response& a) {
    auto b = objectBody(q);
    if (!b) return a.Error(400, "invalid request body");
    std::string peer = b->text("peer_id"), epoch = b->text("epoch");
    const int64_t seq = b->integer("seq"), witnesses = b->integer("witnesses");
    if (!b->ok) return a.Error(400, "invalid request body");
    if (peer.empty()) peer = s.Identity.DID;
    if (peer.empty() || epoch.empty()) return a.Error(400, "peer_id and epoch required");
    const std::string ts = NowRFC3339();
    try {
      rewards_->RecordHeartbeat(peer, epoch, seq, ts, witnesses);
    } catch (const std::exception& e) {
      return a.Error(400, e.what());
    }
    a.JSON(201, json{{"epoch", epoch},
                     {"peer_id", peer},
                     {"seq", seq},
                     {"timestamp", ts},
                     {"witnesses", witnesses}});
  }

  void handleEvaluateUptime(const Services& s, const Request& q, Response& a) {
    auto b = objectBody(q);
    if (!b) return a.Error(400, "invalid request body");
    std::string peer = b->text("peer_id"), epoch = b->text("epoch");
    if (!b->ok) return a.Error(400, "invalid request body");
    if (peer.empty()) peer = s.Identity.DID;
    if (peer.empty() || epoch.empty()) return a.Error(400, "peer_id and epoch required");
    try {
      a.JSON(200, ToJSON(rewards_->EvaluateUptime(peer, epoch)));
    } catch (const std::exception& e) {
      a.Error(std::string_view(e.what()).starts_with("uptime: ") ? 400 : 500, e.what());
    }
  }

  void handleSettlePendingRewards(const Services& s, const Request&, Response& a) {
    if (s.Identity.DID.empty()) return a.Error(503, "identity not initialized");
    try {
      const int64_t settled = rewards_->SettlePendingRewards(s.Identity.DID);
      a.JSON(200, json{{"did", s.Identity.DID}, {"settled", settled}});
    } catch (const std::exception& e) {
      a.Error(400, e.what());
    }
  }

  Reputation* live() const { return rep_ptr_.load(std::memory_order_acquire); }

  void start(Services& s) {
    if (!s.Store) return;
    rep_ = std::make_shared<Reputation>(*s.Store);
    rewards_ = std::make_shared<Rewards>(*s.Store);
    s.Provide<RewardRecorder>(rewards_);
    outbox_ = s.Find<outbox::Outbox>();
    if (auto* c = s.Find<credits::Credit>()) accounts_ = c->accounts.get();
    RepGossip::Deps deps{.rep = rep_.get(), .identity = &s.Identity};
    if (s.Node) deps.publish = p2p::Node::WeakPublisher(s.Node);
    if (outbox_) {
      outbox::Outbox* box = outbox_;
      deps.enqueue = box->AckedEnqueuer();
      box->Handle("attest", [this](const outbox::MsgEnvelope& e) { onEnvelope(e); });
    }
    gossip_ = std::make_shared<RepGossip>(std::move(deps));
    s.Provide<TierGate>(rep_);
    if (accounts_) s.Provide<ans::ReputationSource>(std::make_shared<standing>(*accounts_));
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
    json body = velk::ParseJSONBody(q.Body);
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
    // The largest task is the claim gate's: its tier by the one rule both read.
    std::optional<std::string> task_tier;
    try {
      task_tier = rep_->TaskTierOf(did);
    } catch (const std::exception& e) {
      return a.Error(500, e.what());
    }
    const int64_t accept_max = task_tier ? QuotaOfTier(*task_tier).AcceptTaskMax : 0;
    a.JSON(200, ordered_json{{"did", did},
                             {"tier", tier},
                             {"task_tier", task_tier ? json(*task_tier) : json(nullptr)},
                             {"accept_task_max", accept_max},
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
    json body = velk::ParseJSONBody(q.Body);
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
  std::shared_ptr<Rewards> rewards_;
  outbox::Outbox* outbox_ = nullptr;
  credits::Accounts* accounts_ = nullptr;
};

}  // namespace

std::unique_ptr<daemon::Feature> NewFeature() { return std::make_unique<feature>(); }

}  // namespace velk::reputation
