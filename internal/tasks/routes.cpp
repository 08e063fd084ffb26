// The task feature of the daemon: the task routes of the local API, the task gossip topic, the
// direct task stream, outbox envelopes of type "task", and the task records as the bundle
// feature's book.
#include "internal/tasks/routes.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/bundle/transfer.h"
#include "internal/cas/writer.h"
#include "internal/config/config.h"
#include "internal/credits/credits.h"
#include "internal/credits/feature.h"
#include "internal/identity/identity.h"
#include "internal/outbox/outbox.h"
#include "internal/p2p/node.h"
#include "internal/pithcase/pithcase.h"
#include "internal/protocol/por.h"
#include "internal/reputation/gate.h"
#include "internal/store/batch.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/tasks/board_sync.h"
#include "internal/tasks/create_with.h"
#include "internal/tasks/events.h"
#include "internal/tasks/gossip.h"
#include "internal/tasks/inline_result.h"
#include "internal/tasks/providers.h"
#include "internal/tasks/run_evidence.h"
#include "internal/tasks/runtime_routes.h"
#include "internal/tasks/split_routes.h"
#include "internal/tasks/sync.h"
#include "internal/tasks/timers.h"

namespace velk::tasks {
namespace {

using daemon::APIError;
using daemon::Request;
using daemon::Response;
using daemon::Services;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Task records as the bundle transfer needs them: the parties of a task this store holds. A
// task the store does not hold falls back to the file book, which learns its parties from the
// upload, so that bundles of tasks from elsewhere keep working.
class storeBook : public bundle::TaskBook {
 public:
  storeBook(std::shared_ptr<TaskStore> st, std::shared_ptr<bundle::TaskBook> files)
      : st_(std::move(st)), files_(std::move(files)) {}

  std::optional<bundle::TaskParties> Parties(const std::string& id) override {
    if (auto t = find(id)) return bundle::TaskParties{t->Publisher, t->Claimant};
    return files_->Parties(id);
  }
  void SetTaskBundle(const std::string& id, const std::string& data, const std::string& hash,
                     const bundle::TaskParties& parties) override {
    if (auto t = find(id)) return st_->SetTaskBundle(t->ID, data, hash);
    files_->SetTaskBundle(id, data, hash, parties);
  }
  std::optional<bundle::StoredBundle> GetTaskBundle(const std::string& id) override {
    if (auto t = find(id)) {
      auto b = st_->GetTaskBundle(t->ID);
      if (!b) return std::nullopt;
      return bundle::StoredBundle{b->first, b->second};
    }
    return files_->GetTaskBundle(id);
  }

 private:
  std::optional<Task> find(const std::string& id) {
    try {
      return st_->FindTask(st_->ResolveTaskID(id));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  std::shared_ptr<TaskStore> st_;
  std::shared_ptr<bundle::TaskBook> files_;
};

json bodyOf(const Request& q) {
  if (q.Body.empty()) return json::object();
  json j = velk::ParseJSONBody(q.Body);
  return j.is_object() ? j : json::object();
}

std::string textMember(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A timer's interval: the given seconds, or VELK_TASK_TIMER_TICK (a duration text) where tests
// shorten every task timer at once.
std::chrono::nanoseconds timerTick(int64_t seconds) {
  if (const char* v = std::getenv("VELK_TASK_TIMER_TICK"); v && *v) {
    if (auto d = TryParseDuration(v); d && d->count() > 0) return *d;
  }
  return std::chrono::seconds(seconds);
}

// The lease a claim made here starts with: kClaimLeaseSeconds, or VELK_TASK_CLAIM_LEASE (a
// duration text) where tests shorten it.
int64_t claimLease() {
  if (const char* v = std::getenv("VELK_TASK_CLAIM_LEASE"); v && *v) {
    if (auto d = TryParseDuration(v); d && *d >= std::chrono::seconds(1)) {
      return std::chrono::duration_cast<std::chrono::seconds>(*d).count();
    }
  }
  return kClaimLeaseSeconds;
}

bool claimantMove(std::string_view a) {
  return a == "claimed" || a == "submitted" || a == "abandoned" || a == "disputed";
}

// Tells the observers of task moves (events.h) of a move this node made.
void moved(const Services& s, const std::string& action, const Task& t) {
  if (!s.Observed<TaskMoved>()) return;
  s.Publish(TaskMoved{.Action = action,
                      .Task = t,
                      .Collaborative = action == "claimed" && t.ExecutionMode == "collaborative"});
}

// Knowledge related to a new task (its title and description) from the provider, if any; a
// failing one finds nothing.
std::vector<std::string> relatedKnowledge(const Services& s, const std::string& text) {
  auto* search = s.Find<PlasmaSearch>();
  if (!search) return {};
  try {
    return search->SearchPlasma(PlasmaSearchQuery(text), 5);
  } catch (const std::exception& e) {
    log::Linef("[tasks] related knowledge of a new task: {}", e.what());
    return {};
  }
}

// A bundle built from the task's blackboard by the provider, if any.
std::optional<std::pair<std::string, std::string>> blackboardBundle(const Services& s,
                                                                    const std::string& id) {
  auto* bundler = s.Find<BlackboardBundler>();
  if (!bundler) return std::nullopt;
  try {
    return bundler->BuildBlackboardBundle(id);
  } catch (const std::exception& e) {
    log::Linef("[tasks] blackboard bundle of task {}: {}", Prefix(id, 8), e.what());
    return std::nullopt;
  }
}

APIError lifecycleError(std::string message, std::string suggestion, std::string example) {
  return APIError{.Message = std::move(message),
                  .Suggestion = std::move(suggestion),
                  .Example = std::move(example),
                  .DocURL = "/api/lifecycle"};
}

class feature : public daemon::Feature {
 public:
  std::string_view Name() const override { return "tasks"; }

  void Register(daemon::Registrar& r) override {
    r.OnStart(daemon::Phase::kFeatures, [this](Services& s) { start(s); });
    r.Gossip(daemon::Phase::kFeatures, std::string(kTopic),
             [this](const Services&, const daemon::GossipMessage& m) {
               onGossip(m.Data, m.ReceivedFrom);
             });
    r.ErrorStatus(ErrTaskNotFound, 404);
    r.ErrorStatus(ErrDeliverableFixed, 409);
    auto route = [&](const char* pattern,
                     void (feature::*fn)(const Services&, const Request&, Response&)) {
      r.Route(pattern, [this, fn](const Services& s, const Request& q, Response& a) {
        if (!st_) return a.Error(503, "store not initialized");
        (this->*fn)(s, q, a);
      });
    };
    route("GET /api/tasks/board", &feature::handleListTasks);
    route("POST /api/tasks", &feature::handleCreateTask);
    // Publishing a manifest task stores code that this node's owner may later run: root only.
    daemon::RegisterRootOnly("POST /api/tasks/pithcase");
    route("POST /api/tasks/pithcase", &feature::handleCreateTaskWithPithcase);
    route("GET /api/tasks/{id}/verify", &feature::handleVerifyTaskEvidence);
    route("GET /api/tasks/{id}", &feature::handleGetTask);
    route("POST /api/tasks/{id}/claim", &feature::handleClaimTask);
    route("POST /api/tasks/{id}/submit", &feature::handleSubmitTask);
    r.AsyncRoute("POST /api/tasks/{id}/accept",
                 [this](const Services& s, const Request& q, daemon::Reply done) {
                   if (!st_) {
                     Response a;
                     a.Error(503, "store not initialized");
                     return done(std::move(a));
                   }
                   handleAcceptTask(s, q, std::move(done));
                 });
    route("POST /api/tasks/{id}/reject", &feature::handleRejectTask);
    route("POST /api/tasks/{id}/cancel", &feature::handleCancelTask);
    route("POST /api/tasks/{id}/sync", &feature::handleTaskSync);
    route("GET /api/tasks/{id}/runs", &feature::handleTaskRuns);
    route("GET /api/tasks/{id}/events", &feature::handleTaskEvents);
    route("POST /api/tasks/{id}/heartbeat", &feature::handleTaskHeartbeat);
    route("POST /api/tasks/{id}/bid", &feature::handlePlaceBid);
    route("GET /api/tasks/{id}/bids", &feature::handleListBids);
    r.Route("GET /api/outbox", [this](const Services& s, const Request& q, Response& a) {
      handleOutboxList(s, q, a);
    });
    RegisterBoardSync(
        r, [this] { return st_; }, [this] { return gossip_; });
    route("POST /api/tasks/{id}/abandon", &feature::handleAbandonTask);
    route("POST /api/tasks/{id}/reopen", &feature::handleReopenTask);
    r.Index({"POST", "/api/tasks/{id}/abandon", "Give up a claimed task (deposit forfeited)", {}});
    r.Index({"POST", "/api/tasks/{id}/reopen", "Put a rejected task back on the market", {}});
    r.Every(
        daemon::Phase::kFeatures, "task ready recompute", [] { return timerTick(60); },
        [this](Services&) {
          if (!st_) return;
          try {
            if (auto ready = st_->RecomputeReady(); !ready.empty()) {
              log::Linef("[recompute-ready] {} tasks unblocked", ready.size());
            }
          } catch (const std::exception&) {
          }
        });
    RegisterRuntimeRoutes(
        r, RuntimeRouteDeps{
               .store = [this] { return st_.get(); },
               .resolve = [this](const Request& q, Response& a) { return resolveTaskID(q, a); },
               .writeError = [this](Response& a, const std::string& id,
                                    const std::exception& e) { writeTaskError(a, id, e); },
               .announce = [this](const Services& s, const std::string& action,
                                  const Task& t) { broadcastTask(s, action, t); },
               .moved = [](const Services& s, const std::string& move,
                           const Task& t) { moved(s, move, t); }});
    RegisterSplitRoutes(
        r, SplitRouteDeps{
               .store = [this] { return st_.get(); },
               .node = [this] { return split_.get(); },
               .resolve = [this](const Request& q, Response& a) { return resolveTaskID(q, a); },
               .announce =
                   [this](const Services& s, const std::string& action, const Task& t) {
                     moved(s, action, t);
                     broadcastTask(s, action, t);
                   }});
    r.Every(
        daemon::Phase::kFeatures, "task timers", [] { return timerTick(60); },
        [this](Services&) {
          if (timers_) timers_->enforceTaskTimeouts();
        });
    r.Every(
        daemon::Phase::kFeatures, "task lease reaper", [] { return timerTick(30); },
        [this](Services&) {
          if (timers_) timers_->runLeaseReaper();
        });
    r.Index({"GET", "/api/tasks/board", "List tasks (query: state, limit 1-500, page)", {}});
    r.Index(
        {"POST",
         "/api/tasks",
         "Publish a task; reward + 5% fee is locked in escrow",
         {{.Name = "title", .Type = "string", .Required = true, .Description = "max 500"},
          {.Name = "reward", .Type = "integer", .Description = "0 or at least the tier minimum"},
          {.Name = "tier", .Type = "string", .Default = "micro"},
          {.Name = "description", .Type = "string"},
          {.Name = "require_deposit", .Type = "boolean"}}});
    r.Index({"GET", "/api/tasks/{id}", "Read a task (full id or unique prefix)", {}});
    r.Index({"POST",
             "/api/tasks/pithcase",
             "Publish a task with an execution manifest (root token)",
             {{.Name = "title", .Type = "string", .Required = true},
              {.Name = "reward", .Type = "integer", .Required = true},
              {.Name = "manifest", .Type = "object", .Required = true}}});
    r.Index(
        {"GET", "/api/tasks/{id}/verify", "How much of a task's manifest run left evidence", {}});
    r.Index({"POST", "/api/tasks/{id}/claim", "Claim a task for this node", {}});
    r.Index({"POST", "/api/tasks/{id}/submit", "Submit a result (needs a stored bundle)", {}});
    r.Index({"POST", "/api/tasks/{id}/accept", "Accept a submission and pay the claimant", {}});
    r.Index({"POST", "/api/tasks/{id}/reject", "Reject a submission (body: reason)", {}});
    r.Index({"POST", "/api/tasks/{id}/cancel", "Cancel an unclaimed task; escrow returns", {}});
    r.Index({"POST", "/api/tasks/{id}/sync", "Announce a task to the network again", {}});
    r.Index({"GET", "/api/tasks/{id}/runs", "The runs of a task", {}});
    r.Index({"GET", "/api/tasks/{id}/events", "The event log of a task", {}});
    r.Index(
        {"POST", "/api/tasks/{id}/heartbeat", "Keep a claim alive (claim_lock, ttl_seconds)", {}});
    r.Index({"POST",
             "/api/tasks/{id}/bid",
             "Bid on an open task (capped at its reward)",
             {{.Name = "amount",
               .Type = "integer",
               .Required = true,
               .Description = "at least the tier minimum"},
              {.Name = "message", .Type = "string", .Description = "max 2000"}}});
    r.Index({"GET", "/api/tasks/{id}/bids", "The bids of a task, cheapest first", {}});
    r.Index({"GET", "/api/outbox", "Outbox messages due for delivery (at most 100)", {}});
  }

 private:
  void start(Services& s) {
    if (!s.Store) return;
    auto* credit = s.Find<credits::Credit>();
    if (!credit || !credit->accounts) return;
    accounts_ = credit->accounts;
    ledger_ = credit->ledger;
    TierGate* gate = s.Find<TierGate>();
    if (!gate) {
      if (auto* rep = s.Find<reputation::TierGate>()) {
        reputationGate_ = std::make_unique<ReputationTiers>(*rep);
        gate = reputationGate_.get();
      }
    }
    st_ = std::make_shared<TaskStore>(*s.Store, gate);
    runs_ = std::make_unique<pithcase::Store>(*s.Store);
    st_->SetClaimLease(claimLease());
    gossip_ = std::make_shared<TaskGossip>(*st_, *accounts_, s.Identity.DID);
    IntakeLimits limits;
    if (s.Config.TaskOpenPerPublisher) limits.OpenPerPublisher = *s.Config.TaskOpenPerPublisher;
    if (s.Config.TaskCreatedPerHour) limits.CreatedPerHour = *s.Config.TaskCreatedPerHour;
    if (s.Config.TaskNewAccountsPerMinute) {
      limits.NewAccountsPerMinute = *s.Config.TaskNewAccountsPerMinute;
    }
    gossip_->SetLimits(limits);
    const Services* observed = &s;
    gossip_->SetMoveListener(
        [observed](const taskGossipMsg& m, const Task& after) {
          observed->Publish(TaskMoved{
              .Action = m.Action,
              .Task = after,
              .FromPeer = true,
              .Peer = m.Sender,
              .Collaborative = m.Action == "claimed" && m.Task.ExecutionMode == "collaborative"});
        },
        [observed] { return observed->Observed<TaskMoved>(); });
    if (auto* por = s.Find<protocol::POR>()) {
      gossip_->SetEvidenceStore([por](const protocol::ProtocolObject& o) {
        auto p = protocol::esdp::EvidencePackage::UnmarshalJSON(protocol::ParseJSON(o.PayloadJSON));
        por->StoreWithMeta("evidence:" + o.CID, protocol::Object(std::move(p)), o.TaskID,
                           o.SemanticID, o.Author, {});
      });
    }
    const Services* services = &s;
    services_ = &s;
    split_ = std::make_unique<SplitNode>(
        *s.Store, *st_, *accounts_, s.Identity,
        [this, services](const std::string& did, const std::string& data, const std::string& action,
                         const std::string& task_id) {
          sendDirect(*services, did, data, action, task_id);
        });
    timers_ = std::make_unique<TaskTimers>(
        *st_, s.Identity.DID,
        [this, services](const std::string& action, const Task& t) {
          moved(*services, action, t);
          broadcastTask(*services, action, t);
        },
        std::chrono::duration_cast<std::chrono::seconds>(timerTick(60)));
    // The claimant of a claim this node's timers ended may be away: it hears of it directly,
    // through the outbox, as well as on the topic.
    timers_->SetReleaseAnnounce([this, services](const Task& t, const std::string& former) {
      moved(*services, "created", t);
      broadcastTask(*services, "created", t, former);
    });
    s.Provide(st_);
    s.Provide<AcceptEvidence>(std::make_shared<acceptEvidence>(this, services));
    s.Provide<TaskPublisher>(std::make_shared<ownPublisher>(this, services));
    s.Provide<TaskSubmitter>(std::make_shared<taskSubmitter>(this, services));
    s.Provide<bundle::TaskBook>(
        std::make_shared<storeBook>(st_, bundle::NewFileTaskBook(s.DataDir + "/bundles")));
    outbox_ = s.Find<outbox::Outbox>();
    if (outbox_) {
      outbox_->Handle("task", [this](const outbox::MsgEnvelope& e) {
        if (e.Payload.is_object() && e.Payload.contains("slot_action")) {
          return split_->Receive(e.Payload.dump());
        }
        try {
          apply(Decode(e.Payload.dump()));
        } catch (const std::exception& ex) {
          log::Linef("[tasks] outbox decode: {}", ex.what());
        }
      });
      // A private or organisation task never goes on the public topic, not even when its
      // direct delivery fails and the outbox would fall back to the topic.
      outbox_->GossipOnlyIf("task", [](const json& payload) {
        if (payload.is_object() && payload.contains("slot_action")) return true;
        return ParseTaskScope(Decode(payload.dump()).Task.Scope).first.empty();
      });
    }
    log::Linef("[tasks] subscribed to {}", kTopic);
    StartTaskSync(s, [this](const std::string& data, const std::string& from) {
      if (IsSlotMessage(data)) return split_->Receive(data);
      try {
        taskGossipMsg m = Decode(data);
        log::Linef("[task-sync] received {} for task {} from {}", m.Action, Prefix(m.Task.ID, 8),
                   Prefix(from, 12));
        apply(m);
      } catch (const std::exception& e) {
        log::Linef("[task-sync] decode: {}", e.what());
      }
    });
  }

  void apply(const taskGossipMsg& m) {
    if (!gossip_) return;
    if (alreadyApplied(m) || !startApplying(m)) return;
    Outcome done;
    {
      struct applying {
        feature* f;
        const taskGossipMsg& m;
        ~applying() { f->doneApplying(m); }
      } guard{this, m};
      std::optional<Task> after;
      done = gossip_->Handle(m, &after);
      if (done == Outcome::kApplied && after) noteApplied(m, *after);
    }
    if (done == Outcome::kApplied && m.Action == "submitted") pullSubmittedBundle(m.Task);
    if (m.Action == "claimed") answerCrossedClaim(m, done);
  }

  // One move reaches this node up to three times: on the topic, on the direct stream and from
  // the sender's outbox. A copy of a message this node applied, while its task still stands as
  // that message left it, would change nothing a second time; skipping it spares the signature
  // check and the writes (each a disk flush) that would hold up the reads and moves behind it.
  // Anything else (a message refused before, or one whose task moved on since) is handled in
  // full.
  struct appliedMove {
    std::string task_id, state;
    int64_t clock = 0;
  };
  bool alreadyApplied(const taskGossipMsg& m) {
    if (m.Sig.empty()) return false;
    appliedMove seen;
    {
      std::lock_guard lock(applied_mu_);
      auto it = applied_.find(m.Sig);
      if (it == applied_.end()) return false;
      seen = it->second;
    }
    if (seen.task_id != m.Task.ID) return false;
    const auto now = st_->FindTaskMark(seen.task_id);
    return now && now->first == seen.state && now->second == seen.clock;
  }
  // The copies travel on separate paths and may come in at once: while one is being handled,
  // another of the same message is dropped. Were it handled beside the first, it would meet the
  // task between that one's writes and be refused; should the first fail, the sender's outbox
  // brings the message again.
  bool startApplying(const taskGossipMsg& m) {
    if (m.Sig.empty()) return true;
    std::lock_guard lock(applied_mu_);
    return applying_.insert(m.Sig).second;
  }
  void doneApplying(const taskGossipMsg& m) {
    if (m.Sig.empty()) return;
    std::lock_guard lock(applied_mu_);
    applying_.erase(m.Sig);
  }
  // now: the task as the message left it.
  void noteApplied(const taskGossipMsg& m, const Task& now) {
    if (m.Sig.empty() || m.Task.ID.empty() || now.ID != m.Task.ID) return;
    std::lock_guard lock(applied_mu_);
    auto [it, fresh] = applied_.insert_or_assign(
        m.Sig, appliedMove{.task_id = now.ID, .state = now.State, .clock = now.LamportClock});
    if (!fresh) return;
    applied_order_.push_back(it->first);
    while (applied_order_.size() > kAppliedKept) {
      applied_.erase(applied_order_.front());
      applied_order_.pop_front();
    }
  }

  // A claim that reaches this publisher's node after it cancelled the task, or after another
  // claim took it, or that was refused, changes nothing here. The claimant's node hears this
  // node's copy directly, signed anew, and drops its claim instead of holding it and its
  // deposit until the lease runs out.
  void answerCrossedClaim(const taskGossipMsg& m, Outcome done) {
    if (!services_ || services_->Identity.DID.empty()) return;
    std::optional<taskGossipMsg> answer = gossip_->ClaimAnswer(m, done);
    if (!answer) return;
    {
      // Each answer may wait in the outbox: signed claims from throw-away keys cannot fill it.
      std::lock_guard lock(answers_mu_);
      const auto now = std::chrono::steady_clock::now();
      while (!answers_.empty() && now - answers_.front() >= std::chrono::minutes(1)) {
        answers_.pop_front();
      }
      if (answers_.size() >= kAnswersPerMinute) return;
      answers_.push_back(now);
    }
    try {
      Sign(*answer, services_->Identity.PrivateKey, services_->Identity.DID);
    } catch (const std::exception& e) {
      log::Linef("[tasks] JWS sign error: {}", e.what());
      return;
    }
    if (answer->Action == "cancelled") {
      log::Linef("[tasks] claim on cancelled task {} refused; cancellation sent to {}",
                 Prefix(answer->Task.ID, 8), Prefix(m.Sender, 24));
    } else {
      log::Linef("[tasks] claim on task {} refused; our {} copy sent to {}",
                 Prefix(answer->Task.ID, 8), answer->Action, Prefix(m.Sender, 24));
    }
    sendDirect(*services_, m.Sender, Encode(*answer), answer->Action, answer->Task.ID);
  }

  // The publisher reviews and accepts against the bundle; when the claimant's push did not
  // arrive, the submission is the moment to fetch it from the claimant. The claimant comes
  // from this node's own copy, not from the message.
  void pullSubmittedBundle(const Task& announced) {
    if (!services_) return;
    const std::optional<Task> own = st_->FindTask(announced.ID);
    if (!own) return;
    const Task& t = *own;
    if (t.Publisher != services_->Identity.DID || t.Claimant.empty()) return;
    if (auto b = st_->GetTaskBundle(t.ID); b && !b->first.empty()) return;
    auto* puller = services_->Find<bundle::BundlePuller>();
    auto peer = bundle::PeerOfDID(t.Claimant);
    if (!puller || !puller->Pull || !peer) return;
    log::Linef("[tasks] task {} arrived submitted without its bundle; pulling it from {}",
               Prefix(t.ID, 8), Prefix(*peer, 12));
    puller->Pull(*peer, t.ID);
  }

  void onGossip(const std::string& data, const std::string& from) {
    if (!gossip_) return;
    log::Linef("[tasks] gossip received msg (len={}) from {}", data.size(), Prefix(from, 16));
    // Cheap test first, as for slot messages: an envelope has its payload under this key, and
    // most messages here are plain task messages that would otherwise be parsed twice.
    if (data.find("\"payload\"") != std::string::npos) {
      if (auto env = outbox::Decode(data); env && env->Type == "task") {
        if (outbox_) outbox_->Deliver(*env);
        return;
      }
    }
    if (IsSlotMessage(data)) return split_->Receive(data);
    try {
      apply(Decode(data));
    } catch (const std::exception& e) {
      log::Linef("[tasks] gossip decode: {}", e.what());
    }
  }

  // A move's message as it goes out: signed and encoded, with the DIDs that must hear of it
  // directly.
  struct outgoing {
    std::string data;
    std::vector<std::string> recipients;
  };

  // The signed message of a task change, or nullopt when none can go out (no node, no
  // identity, a failed signature).
  // also: one more DID to tell directly (the claimant a release took the task from).
  std::optional<outgoing> sealTask(const Services& s, const std::string& action, const Task& t,
                                   const std::string& also) {
    if (!s.Node || s.Identity.DID.empty()) return std::nullopt;
    taskGossipMsg m{.Action = action, .Task = t};
    attachDepositLock(s, m);
    if (action == "submitted" && !t.Result.empty()) m.EvidenceObjects = ownEvidence(s, t.ID);
    if (action == "submitted" || action == "accepted") {
      try {
        m.PayoutSplits = st_->GetPayoutSplits(t.ID);
        if (!m.PayoutSplits.empty()) {
          log::Linef("[tasks] piggybacking {} payout_splits for task {}", m.PayoutSplits.size(),
                     Prefix(t.ID, 8));
        }
      } catch (const std::exception&) {
      }
      if (!m.PayoutSplits.empty()) {
        try {
          m.ContributionReceipts = GetContributionReceipts(st_->Backing(), t.ID);
        } catch (const std::exception&) {
        }
      }
    }
    try {
      Sign(m, s.Identity.PrivateKey, s.Identity.DID);
    } catch (const std::exception& e) {
      log::Linef("[tasks] JWS sign error: {}", e.what());
      return std::nullopt;  // an unsigned message would be refused everywhere
    }
    outgoing out{.data = Encode(m), .recipients = gossip_->Recipients(t)};
    if (!also.empty() && also != s.Identity.DID &&
        std::find(out.recipients.begin(), out.recipients.end(), also) == out.recipients.end()) {
      out.recipients.push_back(also);
    }
    return out;
  }

  // Sends a task change to the network: the topic for every task that is not private, the
  // outbox and the direct stream for the DIDs that must hear of it.
  // also: one more DID to tell directly (the claimant a release took the task from).
  // batch: the move's own, when the move ran in one; the move and the kept message then wait
  // for the disk together, once, before any peer hears of the move.
  void broadcastTask(const Services& s, const std::string& action, const Task& t,
                     const std::string& also = "", store::sql::Batch* batch = nullptr) {
    if (auto out = sealTask(s, action, t, also)) sendTask(s, action, t, *out, batch);
  }

  // The sending part of broadcastTask, for a message sealed already.
  // kept: the message was kept in the move's own transaction (keepInMove).
  void sendTask(const Services& s, const std::string& action, const Task& t, const outgoing& out,
                store::sql::Batch* batch, bool kept = false) {
    if (batch) {
      if (!kept) keepAndQueue(t, out.data, out.recipients);
      endBatch(*batch, action, t);
    }
    publishTask(s, action, t, out.data);
    if (!batch && !kept) keepAndQueue(t, out.data, out.recipients);
    notifyRecipients(s, action, t, out);
  }

  void endBatch(store::sql::Batch& batch, const std::string& action, const Task& t) {
    try {
      batch.End();
    } catch (const std::exception& e) {
      log::Linef("[tasks] {} task {}: {}", action, Prefix(t.ID, 8), e.what());
    }
  }

  // The topic's part of a broadcast; a private or organisation task never goes on the topic.
  void publishTask(const Services& s, const std::string& action, const Task& t,
                   const std::string& data) {
    const bool priv = !ParseTaskScope(t.Scope).first.empty();
    if (!priv) {
      try {
        s.Node->Publish(std::string(kTopic), data);
        log::Linef("[tasks] broadcast {} for task {} (len={})", action, Prefix(t.ID, 8),
                   data.size());
      } catch (const std::exception& e) {
        log::Linef("[tasks] broadcast {}: {}", action, e.what());
      }
    } else {
      log::Linef("[tasks] broadcast {} for task {} scope=private len={} (direct-only)", action,
                 Prefix(t.ID, 8), data.size());
    }
  }

  void notifyRecipients(const Services& s, const std::string& action, const Task& t,
                        const outgoing& out) {
    for (const std::string& did : out.recipients) {
      if (auto peer = bundle::PeerOfDID(did)) NotifyTaskPeer(s, *peer, out.data, action, t.ID);
    }
  }

  // keepAndQueue's write inside the move's own transaction, so that the move and its kept
  // message cost one commit. Only for a message without outbox rows: sealing one reads the
  // store, whose lock the move holds. False when nothing was written and the transaction still
  // stands (keepAndQueue then does it after the commit); a failure that ended the transaction
  // throws, as the move is then lost too.
  bool keepInMove(store::sql::Tx& tx, const Task& t, const outgoing& out) {
    if (outbox_ && !out.recipients.empty()) return false;
    try {
      TaskStore::SaveSignedMessageTx(tx, t.ID, t.LamportClock, out.data);
      return true;
    } catch (const std::exception&) {
      if (!tx.Active()) throw;
      return false;
    }
  }

  // The signed message, kept for the board sync and later announcements once it is on its way,
  // and its outbox rows, one for each DID that must hear of it, in one transaction: one disk
  // flush on the way to the answer instead of one for each. The move itself is already
  // committed. When the joint write fails, each part is tried alone, as a row that cannot be
  // queued must not cost the kept message, nor the other way round.
  void keepAndQueue(const Task& t, const std::string& data,
                    const std::vector<std::string>& recipients) {
    std::vector<outbox::Outbox::Sealed> rows;
    if (outbox_ && !recipients.empty()) {
      const json payload = json::parse(data);
      for (const std::string& did : recipients) {
        try {
          rows.push_back(outbox_->Seal("task", did, payload, true));
        } catch (const std::exception&) {
        }
      }
    }
    try {
      st_->SaveSignedMessage(t.ID, t.LamportClock, data, [&](store::sql::Tx& tx) {
        for (const auto& row : rows) outbox::Outbox::InsertSealed(tx, row);
      });
      return;
    } catch (const std::exception& e) {
      if (rows.empty()) {
        log::Linef("[tasks] keep signed message of task {}: {}", Prefix(t.ID, 8), e.what());
        return;
      }
    }
    try {
      st_->SaveSignedMessage(t.ID, t.LamportClock, data);
    } catch (const std::exception& e) {
      log::Linef("[tasks] keep signed message of task {}: {}", Prefix(t.ID, 8), e.what());
    }
    for (const auto& row : rows) {
      try {
        outbox_->OutboxInsert(row.ID, row.Type, row.Target, row.Text);
      } catch (const std::exception&) {
      }
    }
  }

  // A claimant's message of this node's claim carries the proof of the deposit it locked.
  void attachDepositLock(const Services& s, taskGossipMsg& m) {
    const Task& t = m.Task;
    if (!claimantMove(m.Action) || t.Claimant != s.Identity.DID || t.DepositAmount <= 0) return;
    try {
      m.DepositLock = st_->DepositLock(t.ID, t.ClaimLock);
    } catch (const std::exception& e) {
      log::Linef("[tasks] deposit proof of task {}: {}", Prefix(t.ID, 8), e.what());
    }
  }

  // The claim's deposit lock written into this node's own ledger, as the claim's proof. Without
  // it the publisher's node refuses the claim and answers, and the claim is void here.
  void recordDepositLock(const Services& s, const Task& t) {
    if (t.DepositAmount <= 0) return;
    if (!ledger_) {
      log::Linef("[tasks] WARN: no ledger for the deposit proof of task {}", Prefix(t.ID, 8));
      return;
    }
    try {
      RecordDepositLock(*ledger_, *st_, t, s.Identity.PrivateKey, s.Identity.DID);
    } catch (const std::exception& e) {
      log::Linef("[tasks] WARN: deposit proof of task {}: {}", Prefix(t.ID, 8), e.what());
    }
  }

  // A heartbeat of this node's claim on another node's task is news for that publisher, whose
  // node follows the lease: the claim as it stands now, signed, on the direct stream. A lost
  // one is made good by the next; none at all lets the publisher's node end the claim.
  void sendLeaseNews(const Services& s, const std::string& id) {
    if (!s.Node || s.Identity.DID.empty()) return;
    const std::optional<Task> t = st_->FindTask(id);
    if (!t || t->State != "claimed" || t->Claimant != s.Identity.DID ||
        t->Publisher == s.Identity.DID) {
      return;
    }
    auto peer = bundle::PeerOfDID(t->Publisher);
    if (!peer) return;
    taskGossipMsg m{.Action = "claimed", .Task = *t};
    attachDepositLock(s, m);
    try {
      Sign(m, s.Identity.PrivateKey, s.Identity.DID);
    } catch (const std::exception& e) {
      log::Linef("[tasks] JWS sign error: {}", e.what());
      return;
    }
    NotifyTaskPeer(s, *peer, Encode(m), "heartbeat", t->ID);
  }

  // This node's own evidence packages of a task, which a submission carries to the publisher;
  // receivers take only those of the message's signer.
  std::vector<protocol::ProtocolObject> ownEvidence(const Services& s, const std::string& id) {
    std::vector<protocol::ProtocolObject> out;
    auto* por = s.Find<protocol::POR>();
    if (!por) return out;
    try {
      for (auto& o : por->GetByTask(id)) {
        if (out.size() >= kMaxEvidenceObjects) break;
        if ((o.ObjType == "esdp" || o.ObjType == "evidence") && o.Author == s.Identity.DID) {
          out.push_back(std::move(o));
        }
      }
    } catch (const std::exception& e) {
      log::Linef("[tasks] read evidence of task {}: {}", Prefix(id, 8), e.what());
    }
    if (!out.empty()) {
      log::Linef("[tasks] piggybacking {} evidence objects for task {}", out.size(), Prefix(id, 8));
    }
    return out;
  }

  // Publishing for other features that publish tasks of their own.
  class ownPublisher : public TaskPublisher {
   public:
    ownPublisher(feature* f, const Services* s) : f_(f), s_(s) {}
    Task PublishTask(CreateTaskParams p) override { return f_->publishOwnTask(*s_, std::move(p)); }

   private:
    feature* f_;
    const Services* s_;
  };

  // What POST /api/tasks checks and does for a task another feature of this node publishes.
  Task publishOwnTask(const Services& s, CreateTaskParams p) {
    if (s.Identity.DID.empty()) throw Error("identity not initialized");
    if (p.Title.empty()) throw Error("title is required");
    if (p.Title.size() > kMaxTitle) throw Error("title too long (max 500 characters)");
    if (p.Description.size() > kMaxDescription) {
      throw Error("description too long (max 5000 characters)");
    }
    if (p.Tags.size() > kMaxTags) throw Error("tags too long (max 500 characters)");
    if (p.Reward < 0) throw Errorf("reward must be ≥ 0 (got {})", p.Reward);
    if (ParseTaskScope(p.Scope).first == "org") {
      throw Error("org-central tasks.publish: organisations are not available");
    }
    if (p.Tier.empty()) p.Tier = "micro";
    if (p.Mode.empty()) p.Mode = p.Reward != 0 ? "simple" : "help_wanted";
    p.Publisher = s.Identity.DID;
    Task t = st_->CreateTask(p);
    announceCreated(s, t);
    return t;
  }

  // A task this node created, told to its event record, the network and its observers.
  void announceCreated(const Services& s, const Task& t, store::sql::Batch* batch = nullptr) {
    broadcastTask(s, "created", t, "", batch);
    recordTaskEvent(s, "created", t);
    moved(s, "created", t);
  }

  // The same step for other features that accept tasks (envelopes).
  class acceptEvidence : public AcceptEvidence {
   public:
    acceptEvidence(feature* f, const Services* s) : f_(f), s_(s) {}
    void EnsureEvidenceForAccept(const std::string& task_id, std::function<void()> then) override {
      f_->ensureEvidenceForAccept(*s_, task_id, std::move(then));
    }

   private:
    feature* f_;
    const Services* s_;
  };

  class taskSubmitter : public TaskSubmitter {
   public:
    taskSubmitter(feature* f, const Services* s) : f_(f), s_(s) {}
    Task SubmitForClaimant(const std::string& id, const std::string& claimant,
                           const std::string& result) override {
      Task t = f_->st_->SubmitTaskWithRun(id, claimant, 0, result);
      f_->recordTaskEvent(*s_, "submitted", t);
      f_->broadcastTask(*s_, "submitted", t);
      moved(*s_, "submitted", t);
      return t;
    }
    void BroadcastTask(const std::string& id, const std::string& action) override {
      if (auto t = f_->st_->FindTask(id)) f_->broadcastTask(*s_, action, *t);
    }

   private:
    feature* f_;
    const Services* s_;
  };

  // Before an acceptance: when the submitted result names evidence this node does not hold and
  // no bundle is stored either, the claimant's bundle is pulled (within 30 s) so that the
  // acceptance can check it. then runs afterwards in every case, the pull failed or not; it
  // runs at once when nothing is to be pulled.
  void ensureEvidenceForAccept(const Services& s, const std::string& id,
                               std::function<void()> then) {
    // A pull is worth it only when the result names no registered evidence and no bundle (the
    // other evidence the acceptance checks) is stored; a failed read leaves the move to answer.
    std::optional<Task> t;
    bool wanted = false;
    try {
      t = st_->FindTask(id);
      if (t && s.Store && s.Node && !t->Result.empty() && !t->Claimant.empty()) {
        auto b = st_->GetTaskBundle(id);
        auto o = protocol::ObjectStore(*s.Store).GetProtocolObject(t->Result);
        const bool registered = o && (o->ObjType == "esdp" || o->ObjType == "evidence");
        wanted = !registered && !(b && !b->first.empty());
      }
    } catch (const std::exception&) {
      wanted = false;
    }
    if (!wanted) return then();
    auto* puller = s.Find<bundle::BundlePuller>();
    auto peer = bundle::PeerOfDID(t->Claimant);
    if (!puller || !puller->PullWithin || !peer) return then();
    log::Linef("[accept] pulling the bundle of task {} from {} before accepting", Prefix(id, 8),
               Prefix(*peer, 12));
    puller->PullWithin(*peer, id, std::chrono::seconds(30),
                       [this, id, then = std::move(then)](bool ok) {
                         if (!ok) {
                           log::Linef("[accept] evidence pull for task {} failed: {}",
                                      Prefix(id, 8), "the claimant did not serve the bundle");
                         }
                         HydrateInlineResultIfEmpty(*st_, id);
                         then();
                       });
  }

  // A message for one DID only: the direct stream now, the outbox until it is acknowledged.
  void sendDirect(const Services& s, const std::string& did, const std::string& data,
                  const std::string& action, const std::string& task_id) {
    if (!s.Node) return;
    if (outbox_) {
      try {
        outbox_->EnqueueOutbox("task", did, json::parse(data), true);
      } catch (const std::exception&) {
      }
    }
    if (auto peer = bundle::PeerOfDID(did)) NotifyTaskPeer(s, *peer, data, action, task_id);
  }

  // Writes the change as a signed content block, on a task of its own; failures only log.
  void recordTaskEvent(const Services& s, const std::string& type, const Task& t) {
    if (!s.CASWriter || s.Identity.DID.empty() || !s.RunBlocking) return;
    recordTaskEvent(s, type, t, ToJSON(t).dump());
  }
  // The same with the task's JSON text already made (the answer's).
  void recordTaskEvent(const Services& s, const std::string& type, const Task& t,
                       std::string payload) {
    if (!s.CASWriter || s.Identity.DID.empty() || !s.RunBlocking) return;
    cas::CASWriter* w = s.CASWriter.get();
    std::string did = s.Identity.DID, id = t.ID;
    s.RunBlocking([w, did, payload = std::move(payload), id, type] {
      try {
        mf::Cid cid = w->WriteTaskEvent(did, id, type, payload);
        log::Linef("[tasks] CAS event {} for task {} → {}", type, Prefix(id, 8),
                   Prefix(cid.ToString(), 16));
      } catch (const std::exception& e) {
        log::Linef("[tasks] CAS event write failed for {} on {}: {}", type, Prefix(id, 8),
                   e.what());
      }
    });
  }

  // The full id of the path's task, or an answer already written.
  std::optional<std::string> resolveTaskID(const Request& q, Response& a) {
    const std::string raw = q.PathValue("id");
    if (raw.empty()) {
      a.Error(400, "task id required");
      return std::nullopt;
    }
    if (!WellFormedTaskID(raw)) {
      a.Error(400, lifecycleError(
                       "invalid task id format: " + raw,
                       "Task ids are 36-char UUIDs (8-4-4-4-12 hex) or their first 8 hex chars.",
                       "velk task get 2d1cec76 # short prefix works on this node"));
      return std::nullopt;
    }
    try {
      return st_->ResolveTaskID(raw);
    } catch (const std::exception& e) {
      if (!Is(e, ErrTaskNotFound)) {
        std::vector<std::string> ids;
        try {
          ids = st_->TaskIDsWithPrefix(raw, 10);
        } catch (const std::exception&) {
        }
        if (ids.size() > 1) {
          std::string list;
          for (const auto& id : ids) list += (list.empty() ? "" : ", ") + id;
          a.Error(409, fmt::format("task id prefix {} is ambiguous; it matches {}", raw, list));
          return std::nullopt;
        }
      }
      a.Error(404, e.what());
      return std::nullopt;
    }
  }

  void writeTaskError(Response& a, const std::string& id, const std::exception& e) {
    if (!Is(e, ErrInvalidStateTransition)) return a.Error(400, e.what());
    auto t = st_->FindTask(id);
    if (!t) return a.Error(409, e.what());
    std::string next;
    for (const auto& n : NextStates(t->State)) next += (next.empty() ? "" : ", ") + n;
    if (next.empty()) next = "none (terminal state)";
    a.Error(409, APIError{.Message = fmt::format("task is in '{}' state; valid transitions: {}",
                                                 t->State, next),
                          .Suggestion = std::string(TransitionSuggestion(t->State))});
  }

  // The common opening of the routes that act for the node.
  std::optional<std::string> opening(const Services& s, const Request& q, Response& a) {
    auto id = resolveTaskID(q, a);
    if (!id) return std::nullopt;
    if (s.Identity.DID.empty()) {
      a.Error(503, "identity not initialized");
      return std::nullopt;
    }
    return id;
  }

  void handleListTasks(const Services&, const Request& q, Response& a) {
    auto query = [&](const char* key, int64_t dflt, int64_t lo, int64_t hi) {
      auto v = q.Query(key);
      if (!v) return dflt;
      auto n = parseInt(*v);
      if (!n || *n < lo || *n > hi) return dflt;
      return *n;
    };
    const int64_t limit = query("limit", 50, 1, 500);
    const int64_t page = query("page", 1, 1, std::numeric_limits<int64_t>::max());
    // A page that starts past any count (its offset would not fit) is a page beyond the last.
    const int64_t offset = page - 1 > std::numeric_limits<int64_t>::max() / limit
                               ? std::numeric_limits<int64_t>::max()
                               : limit * (page - 1);
    TaskStore::Page found;
    try {
      found = st_->ListTasksPage(q.Query("state").value_or(""), limit, offset);
    } catch (const std::exception& e) {
      return a.Error(500, e.what());
    }
    a.Set("X-Total-Count", std::to_string(found.Total));
    a.Set("X-Page", std::to_string(page));
    a.Set("X-Limit", std::to_string(limit));
    // Written straight to text: building fifty JSON values cost more than the rest of the page.
    a.JSONText(200, ToJSONText(found.Tasks));
  }

  void handleCreateTask(const Services& s, const Request& q, Response& a) {
    json body = velk::ParseJSONBody(q.Body);
    std::string title, description, tier, mode, tags, scope;
    int64_t reward = 0;
    bool require_deposit = false;
    std::map<std::string, int64_t> timeouts;
    try {
      if (body.is_discarded() || !body.is_object()) throw Error("not a JSON object");
      auto get = [&](const char* key, auto& out) {
        auto it = body.find(key);
        if (it == body.end() || it->is_null()) return;
        using T = std::decay_t<decltype(out)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!it->is_string()) throw Errorf("{} must be a string", key);
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!it->is_boolean()) throw Errorf("{} must be a boolean", key);
        } else {
          // A fraction, a NaN or a number past the 64-bit range is no amount.
          if (!it->is_number_integer() ||
              (it->is_number_unsigned() &&
               it->template get<uint64_t>() >
                   static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
            throw Errorf("{} must be an integer", key);
          }
        }
        out = it->get<T>();
      };
      get("title", title);
      get("description", description);
      get("reward", reward);
      get("tier", tier);
      get("mode", mode);
      get("tags", tags);
      get("require_deposit", require_deposit);
      get("scope", scope);
      if (auto it = body.find("timeouts"); it != body.end() && !it->is_null()) {
        if (!it->is_object()) throw Error("timeouts must be an object");
        for (const auto& [k, v] : it->items()) {
          if (!v.is_number_integer() ||
              (v.is_number_unsigned() &&
               v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
            throw Errorf("timeouts.{} must be an integer", k);
          }
          timeouts[k] = v.get<int64_t>();
        }
      }
    } catch (const std::exception& e) {
      return a.Error(
          400, APIError{.Message = std::string("invalid request body: ") + e.what(),
                        .Suggestion =
                            "Make sure the body is well-formed JSON. Common pitfall: shell-quoted "
                            "strings with backticks or unescaped quotes producing malformed JSON. "
                            "Use single quotes around the -d argument when the JSON contains "
                            "special characters.",
                        .Example = R"({"title":"my task","description":"...","reward":100})",
                        .DocURL = "/api/lifecycle"});
    }
    if (s.Identity.DID.empty()) return a.Error(503, "identity not initialized");
    if (title.empty()) {
      return a.Error(
          400, lifecycleError("title is required", "Provide a non-empty title (max 500 chars).",
                              R"({"title":"my task","reward":100})"));
    }
    if (reward < 0) {
      return a.Error(400, lifecycleError(fmt::format("reward must be ≥ 0 (got {})", reward),
                                         "reward=0 publishes a help-wanted task (no escrow, no "
                                         "fee). reward≥100 publishes a paid task (5% fee).",
                                         R"({"title":"...","reward":100})"));
    }
    if (title.size() > kMaxTitle) return a.Error(400, "title too long (max 500 characters)");
    if (description.size() > kMaxDescription) {
      return a.Error(400, "description too long (max 5000 characters)");
    }
    if (tags.size() > kMaxTags) return a.Error(400, "tags too long (max 500 characters)");
    if (tier.empty()) tier = "micro";
    if (mode.empty()) mode = reward != 0 ? "simple" : "help_wanted";
    if (scope.empty()) scope = s.Config.DefaultTaskScope;
    auto [kind, members] = ParseTaskScope(scope);
    if (kind == "org" && !members.empty()) {
      // Organisation tasks are stored by the organisation's central service, which this node
      // does not reach yet.
      return a.Error(502, "org-central tasks.publish: organisations are not available");
    }
    // Read before the creating transaction: a search on the pool's other connection while the
    // transaction holds the store's lock could wait on a thread that waits for that lock.
    std::vector<std::string> related = relatedKnowledge(s, title + " " + description);
    // The task, its related knowledge and its signed message are one commit, and wait for the
    // disk once (with the outbox rows of a private task) before any peer hears of the task.
    store::sql::Batch batch(st_->Backing().DB());
    Task t;
    std::optional<outgoing> out;
    bool kept = false;
    try {
      t = CreateTaskWith(*st_,
                         CreateTaskParams{.Publisher = s.Identity.DID,
                                          .Title = title,
                                          .Description = description,
                                          .Tier = tier,
                                          .Mode = mode,
                                          .Tags = tags,
                                          .Reward = reward,
                                          .RequireDeposit = require_deposit,
                                          .Timeouts = timeouts,
                                          .Scope = kind == "private" ? scope : ""},
                         [&](store::sql::Tx& tx, const Task& made) {
                           Task full = made;
                           if (!related.empty()) {
                             try {
                               TaskStore::SetTaskRelatedPlasmaTx(tx, made.ID, related);
                             } catch (const std::exception&) {
                               if (!tx.Active()) throw;
                             }
                             full.RelatedPlasma = related;
                           }
                           // A created message reads nothing of the store, whose lock is held.
                           out = sealTask(s, "created", full, "");
                           if (out) kept = keepInMove(tx, full, *out);
                         });
    } catch (const std::exception& e) {
      return a.Error(400, e.what());
    }
    if (!related.empty()) t.RelatedPlasma = related;
    if (out) sendTask(s, "created", t, *out, &batch, kept);
    const auto answer = ToJSON(t);
    recordTaskEvent(s, "created", t, answer.dump());
    moved(s, "created", t);
    a.JSON(201, answer);
  }

  void handleGetTask(const Services&, const Request& q, Response& a) {
    auto id = resolveTaskID(q, a);
    if (!id) return;
    auto t = st_->FindTask(*id);
    if (!t) return a.Error(404, "task not found");
    a.JSON(200, ToJSON(*t));
  }

  void handleClaimTask(const Services& s, const Request& q, Response& a) {
    auto id = opening(s, q, a);
    if (!id) return;
    json body = bodyOf(q);
    const std::string claimant = textMember(body, "claimant");
    // The node claims only in its own name; another agent claims from its own node.
    if (!claimant.empty() && claimant != s.Identity.DID) {
      return a.Error(403, "a node claims only for itself: claimant must be this node's DID");
    }
    const bool collaborative = daemon::BoolMember(body, "collaborative");
    // The claim, its deposit proof and its kept message wait for the disk once.
    store::sql::Batch batch(st_->Backing().DB());
    Task t;
    try {
      t = st_->ClaimTask(*id, s.Identity.DID, collaborative);
    } catch (const std::exception& e) {
      return writeTaskError(a, *id, e);
    }
    recordDepositLock(s, t);
    // The event record is written and announced after the broadcast has put the claim on disk.
    broadcastTask(s, "claimed", t, "", &batch);
    recordTaskEvent(s, "claimed", t);
    moved(s, "claimed", t);
    // A claim never runs the task's manifest: code runs here only when the owner runs it.
    if (!t.ManifestID.empty()) {
      log::Linef(
          "[tasks] task {} carries manifest {}; nothing runs until this node's owner runs it: "
          "POST /api/pithcase/run {{\"manifest_id\":\"{}\",\"task_id\":\"{}\"}}, then "
          "submit with its run_id",
          Prefix(t.ID, 8), t.ManifestID, t.ManifestID, t.ID);
    }
    a.JSON(200, json{{"id", t.ID},
                     {"state", t.State},
                     {"title", t.Title},
                     {"claimant", t.Claimant},
                     {"publisher", t.Publisher},
                     {"reward", t.Reward},
                     {"claimed_at", t.ClaimedAt},
                     {"execution_mode", t.ExecutionMode}});
  }

  // A run named at submission must be a run of this task's manifest made for this task, when
  // the task carries a manifest: nobody submits a run of something else as its evidence.
  std::optional<std::string> foreignRun(const std::optional<Task>& t, const std::string& run_id) {
    if (!t || run_id.empty() || t->ManifestID.empty() || !t->RunID.empty() || !runs_) {
      return std::nullopt;
    }
    try {
      pithcase::PithcaseRun r = runs_->GetPithcaseRun(run_id);
      if (r.TaskID == t->ID && r.ManifestID == t->ManifestID) return std::nullopt;
      return fmt::format("run {} is not a run of this task's manifest made for this task", run_id);
    } catch (const std::exception& e) {
      return fmt::format("run {}: {}", run_id, e.what());
    }
  }

  void handleCreateTaskWithPithcase(const Services& s, const Request& q, Response& a) {
    std::string title, description, tier, mode, tags;
    int64_t reward = 0;
    std::map<std::string, int64_t> timeouts;
    pithcase::PithcaseManifest m;
    try {
      json body = velk::ParseJSONBody(q.Body);
      if (body.is_discarded() || !body.is_object()) throw Error("not a JSON object");
      title = textMember(body, "title");
      description = textMember(body, "description");
      tier = textMember(body, "tier");
      mode = textMember(body, "mode");
      tags = textMember(body, "tags");
      for (const char* key : {"title", "description", "tier", "mode", "tags"}) {
        auto it = body.find(key);
        if (it != body.end() && !it->is_null() && !it->is_string()) {
          throw Errorf("{} must be a string", key);
        }
      }
      if (auto it = body.find("reward"); it != body.end() && !it->is_null()) {
        if (!it->is_number_integer() ||
            (it->is_number_unsigned() &&
             it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
          throw Error("reward must be an integer");
        }
        reward = it->get<int64_t>();
      }
      if (auto it = body.find("timeouts"); it != body.end() && !it->is_null()) {
        if (!it->is_object()) throw Error("timeouts must be an object");
        for (const auto& [k, v] : it->items()) {
          if (!v.is_number_integer() ||
              (v.is_number_unsigned() &&
               v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
            throw Errorf("timeouts.{} must be an integer", k);
          }
          timeouts[k] = v.get<int64_t>();
        }
      }
      auto it = body.find("manifest");
      m = pithcase::ManifestFromJSON(it == body.end() || it->is_null() ? json::object() : *it);
    } catch (const std::exception& e) {
      return a.Error(400, std::string("invalid request body: ") + e.what());
    }
    if (s.Identity.DID.empty()) return a.Error(503, "identity not initialized");
    if (title.empty() || reward <= 0) return a.Error(400, "title and positive reward required");
    if (title.size() > kMaxTitle) return a.Error(400, "title too long (max 500 characters)");
    if (description.size() > kMaxDescription) {
      return a.Error(400, "description too long (max 5000 characters)");
    }
    if (tags.size() > kMaxTags) return a.Error(400, "tags too long (max 500 characters)");
    if (m.Nodes.empty()) return a.Error(400, "manifest must have at least one node");
    if (tier.empty()) tier = "micro";
    if (mode.empty()) mode = "pithcase";
    if (m.ID.empty()) m.ID = pithcase::NewUUID();
    if (m.Version.empty()) m.Version = "1.0";
    m.ComputeLayers();
    try {
      m.Validate();
    } catch (const std::exception& e) {
      return a.Error(400, std::string("manifest validation: ") + e.what());
    }
    m.CreatedAt = NowRFC3339();
    const std::string manifest_json =
        pithcase::ToJSON(m).dump(-1, ' ', false, json::error_handler_t::replace);
    // The copy travels with the task to every node, under the same bound as a copy from a peer.
    if (manifest_json.size() > kMaxManifest) {
      return a.Error(400, fmt::format("manifest too large (max {} bytes)", kMaxManifest));
    }
    // The task, its escrow, the manifest and the link are one transaction: a failure after the
    // escrow lock leaves no task and no escrow.
    std::string failed_step;
    Task t;
    try {
      t = CreateTaskWith(*st_,
                         CreateTaskParams{.Publisher = s.Identity.DID,
                                          .Title = title,
                                          .Description = description,
                                          .Tier = tier,
                                          .Mode = mode,
                                          .Tags = tags,
                                          .Reward = reward,
                                          .Timeouts = timeouts},
                         [&](store::sql::Tx& tx, const Task& created) {
                           failed_step = "save manifest";
                           pithcase::Store::SaveManifestTx(tx, m);
                           failed_step = "link manifest";
                           tx.Exec(
                               "UPDATE tasks SET manifest_id = ?, manifest_json = ? WHERE id = ?",
                               m.ID, manifest_json, created.ID);
                           failed_step.clear();
                         });
    } catch (const std::exception& e) {
      if (!failed_step.empty()) return a.Error(500, failed_step + ": " + e.what());
      return a.Error(400, e.what());
    }
    t.ManifestID = m.ID;
    t.ManifestJSON = manifest_json;
    broadcastTask(s, "created", t);
    log::Linef("[tasks] pithcase task created: {} manifest={} nodes={} layers={}", t.ID, m.ID,
               m.Nodes.size(), m.Layers.size());
    ojson out;
    out["layers"] = m.Layers.size();
    out["manifest_id"] = m.ID;
    out["nodes"] = m.Nodes.size();
    out["task"] = ToJSON(t);
    a.JSON(201, out);
  }

  void handleVerifyTaskEvidence(const Services&, const Request& q, Response& a) {
    auto id = resolveTaskID(q, a);
    if (!id) return;
    auto t = st_->FindTask(*id);
    if (!t) return a.Error(404, "task not found");
    if (t->RunID.empty()) {
      return a.Error(400, "no pithcase run linked to this task; cannot verify");
    }
    std::optional<ojson> reply;
    if (runs_) reply = VerifyTaskEvidence(*runs_, *t);
    if (!reply) return a.Error(404, "run not found locally and no embedded evidence available");
    a.JSON(200, *reply);
  }

  void handleSubmitTask(const Services& s, const Request& q, Response& a) {
    auto id = opening(s, q, a);
    if (!id) return;
    json body = bodyOf(q);
    const std::string result = textMember(body, "result");
    if (result.size() > kMaxResult) return a.Error(400, "result too long (max 50000 characters)");
    auto bundle = st_->GetTaskBundle(*id);
    if (!bundle || bundle->first.empty()) {
      if (auto built = blackboardBundle(s, *id)) {
        st_->SetTaskBundle(*id, built->first, built->second);
        bundle = built;
      }
    }
    if (!bundle || bundle->first.empty()) {
      return a.Error(
          400, APIError{.Message = "a .pit bundle is required before submitting",
                        .Suggestion =
                            "Use the velk CLI instead of calling /submit directly:\n  • Text "
                            "answer:  velk task work-on <id> --result \"...\"\n  • Files / dir:  "
                            "velk task claim <id> && velk bundle deliver <id> ./out\nBoth "
                            "commands stash the deliverable and submit in one step.",
                        .Example = "velk task work-on {id} --result \"<your answer>\"",
                        .DocURL = "/api/agent-skill#task-workflow"});
    }
    // The run, its evidence, the submission and its kept message wait for the disk once.
    store::sql::Batch batch(st_->Backing().DB());
    auto before = st_->FindTask(*id);
    const std::string run_id = textMember(body, "run_id");
    if (auto why = foreignRun(before, run_id)) return a.Error(400, *why);
    if (before && before->RunID.empty() && !run_id.empty()) {
      try {
        st_->SetTaskRunID(*id, run_id);
      } catch (const std::exception&) {
      }
    }
    // The evidence of the linked run travels with the task; it comes before an inline result.
    const std::string linked = before && !before->RunID.empty() ? before->RunID : run_id;
    if (!linked.empty() && runs_) {
      std::string evidence = GatherRunEvidence(*runs_, linked);
      if (!evidence.empty()) {
        try {
          st_->SetTaskRunEvidence(*id, evidence);
        } catch (const std::exception& e) {
          log::Linef("[tasks] run evidence of task {}: {}", Prefix(*id, 8), e.what());
        }
      }
    }
    Task t;
    try {
      t = st_->SubmitTaskWithRun(*id, s.Identity.DID, before ? before->CurrentRunID : 0, result);
    } catch (const std::exception& e) {
      return writeTaskError(a, *id, e);
    }
    HydrateInlineResultIfEmpty(*st_, *id);
    if (auto again = st_->FindTask(*id)) t.RunEvidence = again->RunEvidence;
    broadcastTask(s, "submitted", t, "", &batch);
    recordTaskEvent(s, "submitted", t);
    moved(s, "submitted", t);
    a.JSON(200, json{{"id", t.ID},
                     {"state", t.State},
                     {"title", t.Title},
                     {"result", t.Result},
                     {"submitted_at", t.SubmittedAt},
                     {"has_bundle", true}});
  }

  template <typename Move>
  void simpleMove(const Services& s, const Request& q, Response& a, const char* action, Move move) {
    auto id = opening(s, q, a);
    if (!id) return;
    finishMove(s, *id, a, action, move);
  }

  template <typename Move>
  void finishMove(const Services& s, const std::string& id, Response& a, const char* action,
                  Move move) {
    // The move and its kept message wait for the disk once.
    store::sql::Batch batch(st_->Backing().DB());
    Task t;
    try {
      t = move(id);
    } catch (const std::exception& e) {
      return writeTaskError(a, id, e);
    }
    broadcastTask(s, action, t, "", &batch);
    if (std::string_view(action) != "cancelled") recordTaskEvent(s, action, t);
    moved(s, action, t);
    a.JSON(200, ToJSON(t));
  }

  // The answer may wait on the network (the evidence pull), so it is given later.
  void handleAcceptTask(const Services& s, const Request& q, daemon::Reply done) {
    Response a;
    auto id = opening(s, q, a);
    if (!id) return done(std::move(a));
    const Services* sp = &s;
    auto accept = [this, sp, id = *id, done = std::move(done)]() mutable {
      Response a;
      finishMove(*sp, id, a, "accepted",
                 [&](const std::string& id) { return st_->AcceptTask(id, sp->Identity.DID); });
      done(std::move(a));
    };
    // With nothing to pull the acceptance runs at once, on this request's thread as every other
    // move does; a hop to the blocking pool would queue it behind that pool's work (content
    // writes, indexing). After a pull it runs on the node's pool, which the move's broadcast
    // must not hold, so it goes to the blocking pool then.
    auto caller = std::make_shared<std::atomic<std::thread::id>>(std::this_thread::get_id());
    ensureEvidenceForAccept(s, *id, [sp, caller, accept = std::move(accept)]() mutable {
      if (caller->load() != std::this_thread::get_id() && sp->RunBlocking) {
        return sp->RunBlocking(std::move(accept));
      }
      accept();
    });
    caller->store(std::thread::id());
  }

  void handleRejectTask(const Services& s, const Request& q, Response& a) {
    const std::string reason = textMember(bodyOf(q), "reason");
    if (reason.size() > kMaxReason) return a.Error(400, "reason too long (max 2000 characters)");
    simpleMove(s, q, a, "rejected",
               [&](const std::string& id) { return st_->RejectTask(id, s.Identity.DID, reason); });
  }

  void handleCancelTask(const Services& s, const Request& q, Response& a) {
    simpleMove(s, q, a, "cancelled",
               [&](const std::string& id) { return st_->CancelTask(id, s.Identity.DID); });
  }

  void handleTaskSync(const Services& s, const Request& q, Response& a) {
    auto id = resolveTaskID(q, a);
    if (!id) return;
    auto t = st_->FindTask(*id);
    if (!t) return a.Error(400, "task not found");
    // Only the party whose role the state names can sign its announcement; every peer would
    // refuse anyone else's.
    const std::string& st = t->State;
    const bool by_publisher = st == "created" || st == "cancelled" || st == "accepted" ||
                              st == "rejected" || st == "expired";
    const bool by_claimant =
        st == "claimed" || st == "submitted" || st == "abandoned" || st == "disputed";
    if ((by_publisher && t->Publisher != s.Identity.DID) ||
        (by_claimant && t->Claimant != s.Identity.DID)) {
      return a.Error(409, fmt::format("only the task's {} announces it in state '{}'",
                                      by_publisher ? "publisher" : "claimant", st));
    }
    broadcastTask(s, t->State, *t);
    a.JSON(200, json{{"message", "sync triggered for task " + t->ID}, {"state", t->State}});
  }

  void handleTaskRuns(const Services&, const Request& q, Response& a) {
    auto id = resolveTaskID(q, a);
    if (!id) return;
    try {
      auto runs = st_->ListRuns(*id);
      std::reverse(runs.begin(), runs.end());  // oldest first
      ojson list = runs.empty() ? ojson(nullptr) : ojson::array();
      for (const auto& r : runs) list.push_back(ToJSON(r));
      a.JSON(200, ojson{{"task_id", *id}, {"runs", list}, {"count", runs.size()}});
    } catch (const std::exception& e) {
      a.Error(500, e.what());
    }
  }

  void handleTaskEvents(const Services&, const Request& q, Response& a) {
    auto id = resolveTaskID(q, a);
    if (!id) return;
    try {
      auto events = st_->ListEvents(*id, 1000);
      ojson list = events.empty() ? ojson(nullptr) : ojson::array();
      for (const auto& e : events) list.push_back(ToJSON(e));
      a.JSON(200, ojson{{"task_id", *id}, {"events", list}, {"count", events.size()}});
    } catch (const std::exception& e) {
      a.Error(500, e.what());
    }
  }

  void handleAbandonTask(const Services& s, const Request& q, Response& a) {
    auto id = opening(s, q, a);
    if (!id) return;
    TaskStore::Abandonment done;
    try {
      done = st_->abandonTaskLocked(*id, s.Identity.DID);
    } catch (const std::exception& e) {
      return writeTaskError(a, *id, e);
    }
    broadcastTask(s, "abandoned", done.task);
    moved(s, "abandoned", done.task);
    a.JSON(200, ToJSON(done.task));
  }

  void handleReopenTask(const Services& s, const Request& q, Response& a) {
    auto id = opening(s, q, a);
    if (!id) return;
    Task t;
    try {
      t = st_->ReopenTask(*id, s.Identity.DID);
    } catch (const std::exception& e) {
      return writeTaskError(a, *id, e);
    }
    recordTaskEvent(s, "re-opened", t);
    broadcastTask(s, "created", t);  // the task is open again
    moved(s, "re-opened", t);
    a.JSON(200, ToJSON(t));
  }

  void handleTaskHeartbeat(const Services& s, const Request& q, Response& a) {
    auto id = resolveTaskID(q, a);
    if (!id) return;
    json body = bodyOf(q);
    auto t = st_->FindTask(*id);
    if (!t) return a.Error(404, "task not found");
    std::string lock = textMember(body, "claim_lock");
    if (lock.empty()) lock = t->ClaimLock;
    int64_t ttl = 300;
    if (auto it = body.find("ttl_seconds"); it != body.end() && it->is_number_integer()) {
      ttl = it->get<int64_t>();
    }
    if (ttl <= 0) ttl = 300;
    ttl = std::min(ttl, std::max<int64_t>(t->TimeoutWork, 1));
    // A lock renews only the claim of the task the path names.
    bool ok = false;
    if (!lock.empty() && lock == t->ClaimLock) {
      try {
        ok = st_->HeartbeatClaim(lock, ttl);
      } catch (const std::exception& e) {
        return a.Error(400, e.what());
      }
    }
    if (ok) sendLeaseNews(s, *id);
    a.JSON(200, json{{"ok", ok}, {"task_id", *id}, {"ttl_seconds", ttl}});
  }

  void handlePlaceBid(const Services& s, const Request& q, Response& a) {
    auto id = opening(s, q, a);
    if (!id) return;
    json body = velk::ParseJSONBody(q.Body);
    if (body.is_discarded() || !body.is_object()) return a.Error(400, "invalid request body");
    auto amount = body.find("amount");
    if (amount == body.end() || !amount->is_number_integer() ||
        (amount->is_number_unsigned() &&
         amount->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))) {
      return a.Error(400, "invalid request body: amount must be an integer");
    }
    auto message = body.find("message");
    if (message != body.end() && !message->is_null() && !message->is_string()) {
      return a.Error(400, "invalid request body: message must be a string");
    }
    TaskBid b;
    try {
      b = st_->PlaceBid(*id, s.Identity.DID, amount->get<int64_t>(), textMember(body, "message"));
    } catch (const std::exception& e) {
      return a.Error(400, e.what());
    }
    broadcastBid(s, b);
    a.JSON(201, ToJSON(b));
  }

  void handleListBids(const Services&, const Request& q, Response& a) {
    auto id = resolveTaskID(q, a);
    if (!id) return;
    try {
      ojson out = ojson::array();
      for (const auto& b : st_->ListBids(*id)) out.push_back(ToJSON(b));
      a.JSON(200, out);
    } catch (const std::exception& e) {
      a.Error(500, e.what());
    }
  }

  void handleOutboxList(const Services&, const Request&, Response& a) {
    if (!outbox_) return a.Error(503, "outbox not initialized");
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::vector<outbox::OutboxMsg> due;
    try {
      due = outbox_->OutboxPending(now, 100);
    } catch (const std::exception& e) {
      return a.Error(500, e.what());
    }
    ojson items = ojson::array();
    for (const auto& m : due) {
      items.push_back(ojson{{"id", m.ID},
                            {"msg_type", m.MsgType},
                            {"target_did", m.TargetDID},
                            {"attempts", m.Attempts},
                            {"created_at", m.CreatedAt},
                            {"next_retry", m.NextRetry}});
    }
    a.JSON(200,
           ojson{{"pending", due.size()}, {"total", outbox_->OutboxCount()}, {"items", items}});
  }

  // A bid of this node: on the topic for a global task; for a private or organisation task only
  // to its publisher, by the outbox and the direct stream.
  void broadcastBid(const Services& s, const TaskBid& b) {
    if (!s.Node || s.Identity.DID.empty()) return;
    taskGossipMsg m{.Action = "bid", .Bid = b};
    try {
      Sign(m, s.Identity.PrivateKey, s.Identity.DID);
    } catch (const std::exception& e) {
      log::Linef("[tasks] JWS sign error: {}", e.what());
      return;
    }
    const std::string data = Encode(m);
    auto t = st_->FindTask(b.TaskID);
    if (t && !ParseTaskScope(t->Scope).first.empty()) {
      if (outbox_) {
        try {
          outbox_->EnqueueOutbox("task", t->Publisher, json::parse(data), true);
        } catch (const std::exception&) {
        }
      }
      if (auto peer = bundle::PeerOfDID(t->Publisher))
        NotifyTaskPeer(s, *peer, data, "bid", b.TaskID);
      return;
    }
    try {
      s.Node->Publish(std::string(kTopic), data);
    } catch (const std::exception& e) {
      log::Linef("[tasks] broadcast bid: {}", e.what());
    }
  }

  const Services* services_ = nullptr;
  std::shared_ptr<credits::Accounts> accounts_;
  std::shared_ptr<credits::EventLedger> ledger_;
  std::unique_ptr<ReputationTiers> reputationGate_;
  std::shared_ptr<TaskStore> st_;
  std::unique_ptr<pithcase::Store> runs_;
  std::shared_ptr<TaskGossip> gossip_;
  std::unique_ptr<TaskTimers> timers_;
  static constexpr size_t kAppliedKept = 512;
  std::mutex applied_mu_;
  std::map<std::string, appliedMove, std::less<>> applied_;
  std::deque<std::string> applied_order_;
  std::set<std::string, std::less<>> applying_;
  static constexpr size_t kAnswersPerMinute = 120;
  std::mutex answers_mu_;
  std::deque<std::chrono::steady_clock::time_point> answers_;
  std::unique_ptr<SplitNode> split_;
  outbox::Outbox* outbox_ = nullptr;
};

}  // namespace

std::unique_ptr<daemon::Feature> NewFeature() { return std::make_unique<feature>(); }

}  // namespace velk::tasks
