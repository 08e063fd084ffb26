#include "internal/brain/feature.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/brain/adjudicate.h"
#include "internal/brain/bbbundle.h"
#include "internal/brain/plasmagossip.h"
#include "internal/brain/blackboard.h"
#include "internal/brain/brainstore.h"
#include "internal/brain/fetchnet.h"
#include "internal/brain/manager.h"
#include "internal/brain/periphery.h"
#include "internal/brain/syncservice.h"
#include "internal/brain/replica.h"
#include "internal/brain/watch.h"
#include "internal/cas/envelope.h"
#include "internal/cas/writer.h"
#include "internal/daemon/gossip_loops.h"
#include "internal/identity/identity.h"
#include "internal/p2p/node.h"
#include "internal/protocol/por.h"
#include "internal/tasks/events.h"
#include "internal/tasks/providers.h"
#include "internal/tasks/receipts.h"
#include "internal/tasks/tasks.h"
#include "lib/multiformats/base.h"
#include "lib/multiformats/peerid.h"

namespace velk::brain {
namespace {

using namespace std::chrono_literals;
using daemon::APIError;
using daemon::GossipMessage;
using daemon::Request;
using daemon::Response;
using daemon::Services;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr int64_t kMinuteMs = 60 * 1000;
constexpr int64_t kListGraceMs = 60 * 1000;
constexpr int64_t kStartGraceMs = 300 * 1000;
constexpr int64_t kRouteGraceMs = 300 * 1000;
constexpr int64_t kPeriodicGraceMs = 900 * 1000;
constexpr int64_t kPlasmaMaxAgeMs = 7776000LL * 1000;
constexpr double kJoinReputation = 20;
constexpr const char* kDocURL = "/api/agent-skill#brain";

std::string unitPriority(uint8_t type) {
  switch (static_cast<UnitType>(type)) {
    case UnitType::kClaim:
    case UnitType::kEvidence:
      return "high";
    case UnitType::kPolicy:
      return "critical";
    case UnitType::kRetraction:
      return "normal";
    default:
      return "low";
  }
}

// The body as a JSON object; throws HTTPError 400 with prefix and the parser's text.
json bodyObject(const Request& q, const std::string& prefix) {
  json j = json::parse(q.Body, nullptr, false);
  if (j.is_discarded()) {
    try {
      (void)json::parse(q.Body);
    } catch (const std::exception& e) {
      throw daemon::HTTPError(400, prefix + e.what());
    }
  }
  if (!j.is_object()) throw daemon::HTTPError(400, prefix + "body must be a JSON object");
  return j;
}

template <class T>
T member(const json& j, const char* key, const std::string& prefix, T def = T{}) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  try {
    return it->get<T>();
  } catch (const std::exception& e) {
    throw daemon::HTTPError(400, prefix + key + ": " + e.what());
  }
}

// An object body for the seat and invite routes; any decoding fault is "invalid request body".
json requestBody(const Request& q) {
  json j = json::parse(q.Body.empty() ? std::string("{}") : q.Body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw daemon::HTTPError(400, "invalid request body");
  return j;
}
std::string textMember(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw daemon::HTTPError(400, "invalid request body");
  return it->get<std::string>();
}

class feature : public daemon::Feature {
 public:
  std::string_view Name() const override { return "brain"; }

  void Register(daemon::Registrar& r) override {
    r.OnStart(daemon::Phase::kBrain, [this](Services& s) { start(s); });
    r.Every(daemon::Phase::kBrain, "brain-gc", [] { return std::chrono::nanoseconds(600s); },
            [this](Services&) { purge(kPeriodicGraceMs, "GC"); });
    r.Every(daemon::Phase::kBrain, "brain-plasma-gc",
            [] { return std::chrono::nanoseconds(3600s); }, [this](Services&) { plasmaGC(); });
    // The first pull soon after start, for a node that was away; then every five minutes.
    r.Every(
        daemon::Phase::kBrain, "brain-plasma-pull",
        [this] { return std::chrono::nanoseconds(pulls_++ == 0 ? 5s : 300s); },
        [this](Services&) {
          if (plasma_ && plasmaJoined_) plasma_->Pull();
        });
    routes(r);
    index(r);
  }

 private:
  // ---- start

  void start(Services& s) {
    self_ = s.Identity.DID;
    mgr_ = std::make_shared<Manager>(s.Identity.DID);
    if (s.Store) store_ = std::make_unique<BrainStore>(*s.Store);
    mgr_->SetDropHook([this](const std::string& task) {
      // What the node kept for the board goes with it: its subscription and pending votes.
      unsubscribeBBTopic(task);
      if (replica_) replica_->Forget(task);
      if (sync_) sync_->Forget(task);
      if (!store_) return;
      try {
        store_->MarkBlackboardDropped(task);
      } catch (const std::exception& e) {
        log::Linef("[brain] WARN: mark dropped blackboard {}: {}", task.substr(0, 8), e.what());
      }
    });
    replica_ = std::make_unique<Replicator>(*mgr_, self_, replicaHooks(s));
    startPartialSync(s);
    const std::string peer = s.PeerID.empty() ? s.Identity.DID : s.PeerID;
    // Every peer ID begins "12D3KooW": its last characters tell nodes apart.
    idNode_ = peer.size() > 8 ? peer.substr(peer.size() - 8) : peer;
    hlcNode_ = peer.substr(0, 8);
    joinTopic(s, kAnnounceTopic,
              [this](const GossipMessage& m) { replica_->HandleAnnounce(peerMessage(m)); });
    joinTopic(s, kIntentTopic,
              [this](const GossipMessage& m) { replica_->HandleIntent(peerMessage(m)); });
    startPlasma(s);
    restore(s);
    purge(kStartGraceMs, "startup purge");
  }

  // ---- knowledge conclusions: gossip, and what the task routes ask of the brain

  void startPlasma(Services& s) {
    const Services* sp = &s;
    PlasmaHooks h;
    h.Publish = [sp](const std::string& data) {
      if (!sp->Node) return false;
      try {
        sp->Node->Publish(kPlasmaTopic, data);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    };
    h.Claimant = [sp](const std::string& task) -> std::optional<std::string> {
      auto t = findTask(*sp, task);
      if (!t || t->Claimant.empty()) return std::nullopt;
      return t->Claimant;
    };
    h.Served = [this](const std::string& task, const std::string& author) {
      if (!sync_) return;
      auto st = sync_->StateOrNew(task, kMaxSyncStates);
      if (!st) return;
      st->RecordFetch(author, 1);
      sync_->scheduleServeReceipt(task);
    };
    plasma_ = std::make_unique<PlasmaGossip>(store_.get(), self_, std::move(h));
    plasmaJoined_ = joinTopic(s, kPlasmaTopic,
                              [this](const GossipMessage& m) { plasma_->Handle(peerMessage(m)); });
    s.Provide<tasks::PlasmaSearch>(std::make_shared<plasmaSearch>(this));
    s.Provide<tasks::BlackboardBundler>(std::make_shared<boardBundler>(this));
    s.Observe<tasks::TaskMoved>("brain", [this, sp](const tasks::TaskMoved& e) {
      if (e.Action == "submitted" && !e.FromPeer) notePhantomRefs(*sp, e.Task);
    });
  }

  class plasmaSearch : public tasks::PlasmaSearch {
   public:
    explicit plasmaSearch(feature* f) : f_(f) {}
    std::vector<std::string> SearchPlasma(const std::string& query, int limit) override {
      if (!f_->store_) return {};
      return f_->store_->SearchPlasmaAnyWord(query, limit);
    }

   private:
    feature* f_;
  };

  class boardBundler : public tasks::BlackboardBundler {
   public:
    explicit boardBundler(feature* f) : f_(f) {}
    std::optional<std::pair<std::string, std::string>> BuildBlackboardBundle(
        const std::string& task) override {
      auto b = f_->mgr_ ? f_->mgr_->Get(task) : nullptr;
      if (!b) return std::nullopt;
      auto units = b->GetAllUnits();
      auto best = StrongestUnit(units);
      if (!best) return std::nullopt;
      std::vector<std::string> members = b->GetMembers();
      std::sort(members.begin(), members.end());
      BBBundle bb = BuildBBBundleFrom(task, members, units, *best);
      log::Linef("[brain] auto-bundled BB for task {} on submit ({} bytes, hash={})",
                 task.substr(0, 8), bb.Bytes.size(), bb.Hash.substr(0, 16));
      return std::pair{std::move(bb.Bytes), std::move(bb.Hash)};
    }

   private:
    feature* f_;
  };

  // A submitted result that names conclusions this node does not hold is noted in the task's
  // events; the submission stands whatever this finds.
  void notePhantomRefs(const Services& s, const tasks::Task& t) {
    if (!store_) return;
    auto refs = extractPlasmaCIDs(t.Result);
    if (refs.empty()) return;
    auto* ts = s.Find<tasks::TaskStore>();
    if (!ts) return;
    try {
      auto phantoms = store_->scanPhantomPlasmaRefs(refs);
      if (phantoms.empty()) return;
      ts->AppendTaskEvent(t.ID, 0, "phantom_plasma_ref", "",
                          ojson{{"phantoms", phantoms}, {"scanned", refs.size()}}.dump());
    } catch (const std::exception&) {
    }
  }

  void restore(Services& s) {
    if (!store_) return;
    std::vector<BBFullSnapshot> snaps;
    try {
      snaps = store_->LoadBlackboardSnapshots();
    } catch (const std::exception& e) {
      log::Linef("[brain] failed to load persisted blackboards: {}", e.what());
      return;
    }
    for (const auto& snap : snaps) {
      std::shared_ptr<Blackboard> b;
      const bool mine =
          std::find(snap.Members.begin(), snap.Members.end(), self_) != snap.Members.end();
      try {
        // A restored board keeps its creation time: a restart never renews a lifetime. Boards
        // this node only replicated for others count against the peers' share again.
        b = mine
                ? mgr_->GetOrCreate(snap.TaskID, snap.CreatorID, snap.TTLSec * 1000, snap.CreatedAt)
                : mgr_->GetOrCreateFromPeer(snap.TaskID, snap.CreatorID, snap.TTLSec * 1000,
                                            snap.CreatedAt);
      } catch (const std::exception&) {
        continue;
      }
      b->MergeSnapshot(snap);
      subscribeBBTopic(s, snap.TaskID);
      log::Linef("[brain] restored blackboard {} (phase={}, members={}, units={})", snap.TaskID,
                 snap.Phase, snap.Members.size(), snap.Units.size());
    }
  }

  void purge(int64_t grace, std::string_view what) {
    if (!mgr_) return;
    const size_t n = mgr_->PurgeStale(grace);
    if (n > 0) log::Linef("[brain] {}: removed {} stale blackboards", what, n);
  }

  void plasmaGC() {
    if (!store_) return;
    try {
      const int64_t n = store_->PlasmaGC(kPlasmaMaxAgeMs);
      if (n > 0) log::Linef("[brain] plasma GC: removed {} old conclusions", n);
    } catch (const std::exception&) {
    }
  }

  // ---- topics and messages

  // Joins the topic and starts its read loop for the life of the daemon; false when it could
  // not be joined.
  bool joinTopic(const Services& s, const std::string& topic, daemon::GossipHandler h) {
    if (!s.Node) return false;
    try {
      s.Node->JoinTopic(topic);
    } catch (const std::exception& e) {
      log::Linef("[brain] WARN: join {}: {}", topic, e.what());
      return false;
    }
    if (s.RunGossipLoop) s.RunGossipLoop(topic, std::move(h));
    return true;
  }

  // The board's topic with its subscription in place, once per board while the registry holds
  // it; its messages are replayed on the replica.
  void subscribeBBTopic(const Services& s, const std::string& task) {
    if (!s.Node) return;
    const std::string topic = kBoardTopicPrefix + task;
    {
      std::lock_guard l(topicsMu_);
      if (!topics_.emplace(topic, nullptr).second) return;
    }
    daemon::GossipHandler h = [this, task](const GossipMessage& m) {
      if (sync_ && sync_->HandleBoardMessage(task, m.Data, senderDID(m.From), m.From)) return;
      replica_->HandleBoard(task, peerMessage(m));
    };
    std::function<void()> stop;
    try {
      // A fresh subscription: an earlier one of this topic may have been cancelled.
      s.Node->ResubscribeTopic(topic);
      if (auto* loops = s.Find<daemon::GossipLoops>(); loops && loops->RunUntil) {
        stop = loops->RunUntil(topic, std::move(h));
      } else if (s.RunGossipLoop) {
        s.RunGossipLoop(topic, std::move(h));
      }
    } catch (const std::exception& e) {
      log::Linef("[brain] WARN: join {}: {}", topic, e.what());
      std::lock_guard l(topicsMu_);
      topics_.erase(topic);
      return;
    }
    {
      std::lock_guard l(topicsMu_);
      if (auto it = topics_.find(topic); it != topics_.end()) {
        it->second = std::move(stop);
        return;
      }
    }
    // The board left the registry while its loop started: the loop ends at once.
    if (stop) stop();
  }

  void unsubscribeBBTopic(const std::string& task) {
    std::function<void()> stop;
    {
      std::lock_guard l(topicsMu_);
      auto it = topics_.find(kBoardTopicPrefix + task);
      if (it == topics_.end()) return;
      stop = std::move(it->second);
      topics_.erase(it);
    }
    if (stop) stop();
  }

  // The sender's DID: the key its peer ID embeds (the gossip layer checked the signature).
  static std::string senderDID(const std::string& peer_text) {
    try {
      auto key = mf::PeerId::Parse(peer_text).ExtractPublicKey();
      if (!key || key->type != mf::KeyType::kEd25519 || key->data.size() != 32) return {};
      return identity::PublicKeyToDID(key->data);
    } catch (const std::exception&) {
      return {};
    }
  }

  static PeerMessage peerMessage(const GossipMessage& m) {
    return PeerMessage{
        .Data = m.Data, .SenderDID = senderDID(m.From), .ReceivedFrom = m.ReceivedFrom};
  }

  ReplicaHooks replicaHooks(Services& s) {
    const Services* sp = &s;
    ReplicaHooks h;
    h.Admitted = [this, sp](const std::string& task, const std::string& did) {
      return !gateRefusal(*sp, task, did);
    };
    h.Claimant = [sp](const std::string& task) -> std::optional<std::string> {
      auto t = findTask(*sp, task);
      if (!t || t->Claimant.empty()) return std::nullopt;
      return t->Claimant;
    };
    h.Invited = [this](const std::string& task, const std::string& did,
                       const std::string& inviter) {
      if (!store_) return;
      try {
        store_->AddParticipant(task, did, "invited", inviter);
      } catch (const std::exception&) {
      }
    };
    h.StoreBlock = [sp](const Unit& u) {
      if (!sp->CASWriter) return;
      const int64_t ts =
          u.Prov.CreatedAt != 0 ? u.Prov.CreatedAt * 1000000 : SystemNowMs() * 1000000;
      sp->CASWriter->WriteForeignBlock(u.Prov.AgentID, cas::kTypeCognitiveUnit, u.CanonicalBytes(),
                                       ts);
    };
    h.Persist = [this](const Blackboard& b) {
      // A board this node left stays left across a restart, whatever its peers still post.
      if (store_ && !b.IsMember(self_)) {
        try {
          if (store_->SnapshotPhase(b.TaskID()) == "archived") return;
        } catch (const std::exception&) {
        }
      }
      persist(b);
    };
    h.Subscribe = [this, sp](const std::string& task) { subscribeBBTopic(*sp, task); };
    return h;
  }

  void publish(const Services& s, const std::string& topic, const ojson& msg) {
    if (!s.Node) return;
    try {
      s.Node->Publish(topic, msg.dump());
    } catch (const std::exception&) {
      // A message that cannot go out changes no answer.
    }
  }

  // A board's messages go out only on a topic this node has joined, so nothing is lost.
  void publishBoard(const Services& s, const std::string& task, const ojson& msg) {
    if (!s.Node) return;
    subscribeBBTopic(s, task);
    publish(s, kBoardTopicPrefix + task, msg);
  }

  void persist(const Blackboard& b) {
    if (!store_) return;
    std::lock_guard l(b.SaveMutex());
    try {
      store_->SaveBlackboardSnapshot(b.FullSnapshot());
    } catch (const std::exception& e) {
      log::Linef("[brain] WARN: {}", e.what());
    }
  }

  void watch(const Services& s, const WatchEvent& e) {
    if (auto* w = s.Find<WatchPublisher>()) w->PublishWatchEvent(e);
  }

  // ---- helpers

  Manager& brain() const {
    if (!mgr_) throw daemon::HTTPError(503, "brain not initialized");
    return *mgr_;
  }

  std::shared_ptr<Blackboard> board(const Request& q) const {
    auto b = brain().Get(q.PathValue("taskID"));
    if (!b) throw daemon::HTTPError(404, "blackboard not found");
    return b;
  }

  static std::optional<tasks::Task> findTask(const Services& s, const std::string& id) {
    auto* ts = s.Find<tasks::TaskStore>();
    if (!ts) return std::nullopt;
    try {
      return ts->FindTask(id);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // A unique id per node and post: two posts in one millisecond get different ids.
  std::string defaultUnitID() {
    const int64_t now = SystemNowMs();
    int64_t prev = lastIDMs_.load();
    int64_t next = 0;
    do {
      next = now > prev ? now : prev + 1;
    } while (!lastIDMs_.compare_exchange_weak(prev, next));
    return fmt::format("cog:{}:{}", idNode_, next);
  }

  // ---- board routes

  void handleBrainCreateBB(const Services& s, const Request& q, Response& a) {
    Manager& m = brain();
    const std::string prefix = "invalid JSON: ";
    json body = bodyObject(q, prefix);
    const auto task = member<std::string>(body, "task_id", prefix);
    const auto ttl_min = member<int64_t>(body, "ttl_min", prefix);
    if (task.empty()) return a.Error(400, "task_id required");
    const int64_t ttl = ttl_min > 0 ? ttl_min * kMinuteMs : kDefaultBoardTTLMs;
    std::shared_ptr<Blackboard> b;
    try {
      b = m.GetOrCreate(task, self_, ttl);
    } catch (const std::exception& e) {
      return a.Error(409, e.what());
    }
    ORSetDelta delta;
    try {
      delta = b->Join(self_);
    } catch (const std::exception& e) {
      return a.Error(409, std::string("auto-join failed: ") + e.what());
    }
    subscribeBBTopic(s, task);
    publishBoard(s, task,
                 ojson{{"type", "join"}, {"task", task}, {"agent", self_}, {"delta", json(delta)},
                       {"priority", "critical"}});
    publish(s, kAnnounceTopic,
            ojson{{"type", "announce"},
                  {"task_id", task},
                  {"creator", self_},
                  {"snapshot", ToJSON(b->FullSnapshot())}});
    persist(*b);
    bindTask(s, task);
    a.JSON(201, b->Snapshot());
  }

  void bindTask(const Services& s, const std::string& task) {
    auto t = findTask(s, task);
    if (!t || t->ExecutionMode != "collaborative" || !t->BoundBlackboardID.empty() || !store_) {
      return;
    }
    try {
      store_->SetTaskBoundBlackboard(task, task);
      log::Linef("[brain] doc-105: task {} bound to blackboard runtime", task.substr(0, 8));
    } catch (const std::exception& e) {
      log::Linef("[brain] doc-105: bind blackboard to task {}: {}", task.substr(0, 8), e.what());
    }
  }

  void handleBrainListBB(const Services&, const Request&, Response& a) {
    Manager& m = brain();
    const size_t n = m.PurgeStale(kListGraceMs);
    if (n > 0) log::Linef("[brain] list-time GC: removed {} stale blackboards", n);
    ojson out = ojson::array();
    for (const auto& i : m.List()) out.push_back(ToJSON(i));
    a.JSON(200, out);
  }

  void handleBrainGetBB(const Services& s, const Request& q, Response& a) {
    const std::string task = q.PathValue("taskID");
    if (mgr_) {
      if (auto b = mgr_->Get(task)) return a.JSON(200, b->Snapshot());
    }
    ojson p{{"task_id", task},
            {"membership", "non-member"},
            {"note", "no local Blackboard shadow; showing public (plasma + task) projection"}};
    bool any = false;
    if (auto t = findTask(s, task)) {
      p["task"] = ojson{{"state", t->State},
                        {"publisher", t->Publisher},
                        {"claimant", t->Claimant},
                        {"execution_mode", t->ExecutionMode},
                        {"run_evidence", t->RunEvidence},
                        {"result", t->Result},
                        {"submitted_at", t->SubmittedAt}};
      any = true;
    }
    if (store_) {
      try {
        auto pl = store_->PlasmaByTaskID(task);
        if (!pl.empty()) {
          p["plasma_conclusions"] = pl;
          any = true;
        }
      } catch (const std::exception&) {
      }
    }
    if (!any) return a.Error(404, "no blackboard, no plasma, no task projection for " + task);
    a.JSON(200, p);
  }

  // Why the invitation gate refuses this node, or nullopt.
  std::optional<std::string> inviteGate(const Services& s, const std::string& task) {
    return gateRefusal(s, task, self_);
  }

  // Why the invitation gate of the task refuses did, or nullopt: a targeted or private task
  // admits its publisher, its claimant and invited DIDs only.
  std::optional<std::string> gateRefusal(const Services& s, const std::string& task,
                                         const std::string& did) {
    if (!store_) return std::nullopt;
    auto t = findTask(s, task);
    if (!t) return std::nullopt;
    if (t->Publisher == did || t->Claimant == did) return std::nullopt;
    if (store_->IsInvited(task, did)) return std::nullopt;
    auto* por = s.Find<protocol::POR>();
    if (!por) return std::nullopt;
    auto env = creationEnvelope(*por, task);
    if (!env) return std::nullopt;
    const json* payload = env->contains("payload") ? &(*env)["payload"] : nullptr;
    std::string ccp;
    if (payload && payload->is_object()) {
      auto it = payload->find("ccp_cid");
      if (it != payload->end() && it->is_string()) ccp = it->get<std::string>();
    }
    if (ccp.empty()) return std::nullopt;
    auto mode = contractMode(*por, ccp);
    if (!mode) return "task contract cannot be read: join refused";
    if (*mode == "targeted" || *mode == "private") {
      return "targeted/private task requires invite before joining";
    }
    return std::nullopt;
  }

  static std::optional<json> asJSON(const protocol::ObjectPtr& o) {
    if (!o) return std::nullopt;
    if (auto* j = std::get_if<ojson>(o.get())) return json::parse(j->dump());
    if (auto* row = std::get_if<protocol::ProtocolObject>(o.get())) {
      json j = json::parse(row->PayloadJSON, nullptr, false);
      if (j.is_discarded()) return std::nullopt;
      return j;
    }
    return std::nullopt;
  }

  static bool createsTask(const json& env, const std::string& task) {
    if (!env.is_object() || env.value("type", json()) != "task.create") return false;
    auto p = env.find("payload");
    if (p == env.end() || !p->is_object()) return false;
    auto id = p->find("task_id");
    return id != p->end() && id->is_string() && id->get<std::string>() == task;
  }

  // The task's own creation envelope: from the cache, then from the table.
  static std::optional<json> creationEnvelope(protocol::POR& por, const std::string& task) {
    std::optional<json> found;
    por.Range([&](const std::string& key, const protocol::ObjectPtr& o) {
      if (key.rfind("clmp:", 0) != 0) return true;
      auto j = asJSON(o);
      if (j && createsTask(*j, task)) {
        found = std::move(j);
        return false;
      }
      return true;
    });
    if (found) return found;
    try {
      for (const auto& row : por.GetByTaskAndType(task, "clmp")) {
        json j = json::parse(row.PayloadJSON, nullptr, false);
        if (!j.is_discarded() && createsTask(j, task)) return j;
      }
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }

  // The participation mode of a contract ("" when it has none); nullopt when it cannot be read.
  static std::optional<std::string> contractMode(protocol::POR& por, const std::string& cid) {
    auto o = por.Load("ccp:" + cid);
    if (!o) return std::nullopt;
    if (auto* c = std::get_if<protocol::ccp::Contract>(o.get())) {
      return c->Participation ? c->Participation->Mode : std::string();
    }
    auto j = asJSON(o);
    if (!j || !j->is_object()) return std::nullopt;
    auto p = j->find("participation");
    if (p == j->end() || p->is_null()) return std::string();
    if (!p->is_object()) return std::nullopt;
    auto m = p->find("mode");
    return m != p->end() && m->is_string() ? m->get<std::string>() : std::string();
  }

  void handleBrainJoinBB(const Services& s, const Request& q, Response& a) {
    auto b = board(q);
    const std::string task = b->TaskID();
    if (store_) {
      const double rep = store_->ReputationOf(self_);
      if (rep < kJoinReputation) {
        return a.Error(403, fmt::format("reputation {:.0f} < {} required to join blackboard", rep,
                                        static_cast<int>(kJoinReputation)));
      }
      if (auto why = inviteGate(s, task)) return a.Error(403, *why);
    }
    ORSetDelta delta;
    try {
      delta = b->Join(self_);
    } catch (const std::exception& e) {
      return a.Error(409, e.what());
    }
    if (store_) {
      try {
        store_->PromoteParticipant(task, self_);
      } catch (const std::exception&) {
      }
    }
    const std::string seat = "invited-" + self_;
    if (auto st = b->GetSeat(seat); st && st->State == "open") {
      try {
        b->AssignSeat(seat, self_);
      } catch (const std::exception&) {
      }
    }
    publishBoard(s, task,
                 ojson{{"type", "join"}, {"task", task}, {"agent", self_}, {"delta", json(delta)},
                       {"priority", "critical"}});
    publishBoard(s, task, ojson{{"type", "snapshot"}, {"task", task},
                                {"snapshot", ToJSON(b->FullSnapshot())}});
    persist(*b);
    a.JSON(200, ojson{{"status", "joined"}, {"phase", PhaseName(b->GetPhase())}});
  }

  void handleBrainLeaveBB(const Services& s, const Request& q, Response& a) {
    auto b = board(q);
    const std::string task = b->TaskID();
    ORSetDelta delta = b->Leave(self_);
    publishBoard(s, task,
                 ojson{{"type", "leave"}, {"task", task}, {"agent", self_}, {"delta", json(delta)},
                       {"priority", "critical"}});
    persist(*b);
    // A board this node left does not come back with a restart.
    if (store_ && !b->IsMember(self_)) {
      try {
        store_->MarkBlackboardDropped(task);
      } catch (const std::exception&) {
      }
    }
    a.JSON(200, ojson{{"status", "left"}});
  }

  void handleBrainReopenBB(const Services& s, const Request& q, Response& a) {
    auto b = board(q);
    try {
      b->Reopen();
    } catch (const std::exception& e) {
      return a.Error(409, e.what());
    }
    publishBoard(s, b->TaskID(),
                 ojson{{"type", "phase"}, {"task", b->TaskID()}, {"phase", "active"},
                       {"priority", "critical"}, {"ts", SystemNowMs()}});
    persist(*b);
    a.JSON(200, ojson{{"status", "reopened"}, {"phase", PhaseName(b->GetPhase())}});
  }

  // Deliberation acts only as this node: on a board it is a member of, and, for a task stored
  // here with a claimant, only on the claimant's node. Refusals change nothing; every step after
  // adjudication is best effort and a failed one is named in the answer's errors.
  void handleBrainDeliberate(const Services& s, const Request& q, Response& a) {
    auto b = board(q);
    const std::string task = b->TaskID();
    if (!b->IsMember(self_)) return a.Error(403, "not a member of this blackboard");
    auto t = findTask(s, task);
    if (t && !t->Claimant.empty() && t->Claimant != self_) {
      return a.Error(403, "only the claimant's node deliberates this task");
    }
    try {
      b->StartDeliberation();
    } catch (const std::exception& e) {
      return a.Error(409, e.what());
    }
    watch(s, BBDeliberationStarted(task));
    Unit conclusion;
    try {
      conclusion = Adjudicate(StateOf(*b), self_);
    } catch (const std::exception& e) {
      b->SetPhase(BBPhase::kActive);  // the board can be worked on and deliberated again
      return a.Error(500, std::string("adjudication: ") + e.what());
    }
    try {
      conclusion.Sign(s.Identity.PrivateKey);
    } catch (const std::exception&) {
      // An unsigned conclusion is still the board's outcome.
    }
    const size_t voters = b->UniqueVoterCount();
    ojson errors = ojson::array();
    auto failed = [&](std::string_view step, std::string_view why) {
      errors.push_back(fmt::format("{}: {}", step, why));
    };
    const bool admitted = Admits(conclusion, voters) && admit(s, task, conclusion, failed);
    b->SetPhase(BBPhase::kConcluded);
    std::optional<tasks::Task> submitted;
    if (t && t->Claimant == self_ && t->State == "claimed") {
      submitted = autoSubmit(s, b, conclusion, failed);
    }
    publishBoard(s, task,
                 ojson{{"type", "phase"},
                       {"task", task},
                       {"phase", "concluded"},
                       {"priority", "critical"},
                       {"ts", SystemNowMs()}});
    persist(*b);
    if (t) linkRelated(s, task, conclusion);
    ojson receipts = nullptr, splits = nullptr;
    if (t && t->Claimant == self_) settle(s, *b, task, receipts, splits, failed);
    watch(s,
          BBDeliberationCompleted(
              task, fmt::format("{} {} {} (confidence={:.2f}, voters={})",
                                conclusion.Content.Subject, conclusion.Content.Predicate,
                                conclusion.Content.Object, conclusion.Content.Confidence, voters)));
    if (splits.is_array()) {
      watch(s, TaskCollabSettled(
                   task, fmt::format("settlement: {} receipts, {} splits",
                                     receipts.is_array() ? receipts.size() : 0, splits.size())));
    }
    a.JSON(200, ojson{{"conclusion", ToJSON(conclusion)},
                      {"phase", PhaseName(b->GetPhase())},
                      {"plasma_admitted", admitted},
                      {"voter_count", voters},
                      {"contribution_receipts", std::move(receipts)},
                      {"payout_splits", std::move(splits)},
                      {"errors", std::move(errors)}});
  }

  using failFn = std::function<void(std::string_view, std::string_view)>;

  // The conclusion as knowledge: its content block, the signed stored record, then the push to
  // peers. True when the record was stored.
  bool admit(const Services& s, const std::string& task, const Unit& conclusion,
             const failFn& failed) {
    if (s.CASWriter) {
      try {
        s.CASWriter->WriteTypedBlock(self_, cas::kTypeCognitiveUnit, conclusion.CanonicalBytes());
      } catch (const std::exception& e) {
        failed("content block", e.what());
      }
    }
    if (!store_) {
      failed("store", "not open");
      return false;
    }
    PlasmaConclusion pc = PlasmaFromUnit(conclusion, self_, SystemNowMs());
    try {
      if (!s.Identity.PrivateKey.empty()) pc.Sign(s.Identity.PrivateKey);
    } catch (const std::exception& e) {
      log::Linef("[brain] plasma sign: {}", e.what());
    }
    try {
      store_->IndexPlasmaConclusion(pc, false);
    } catch (const std::exception& e) {
      failed("store", e.what());
      return false;
    }
    ojson msg{{"type", "conclusion"}, {"task", task}, {"conclusion", ToJSON(conclusion)}};
    if (pc.HasSig()) {
      msg["plasma_sig"] = mf::Base64Encode(pc.Sig);
      msg["plasma_pubkey"] = mf::Base64Encode(pc.PubKey);
    }
    publish(s, kPlasmaTopic, msg);
    return true;
  }

  // The claimed task handed over with the conclusion as its result and the board as its bundle
  // (unless it has one); the task as submitted, or nullopt.
  std::optional<tasks::Task> autoSubmit(const Services& s, const std::shared_ptr<Blackboard>& b,
                                        const Unit& conclusion, const failFn& failed) {
    const std::string task = b->TaskID(), short_id = task.substr(0, 8);
    auto* ts = s.Find<tasks::TaskStore>();
    auto* sub = s.Find<tasks::TaskSubmitter>();
    if (!ts || !sub) {
      failed("submission", "task marketplace not available");
      return std::nullopt;
    }
    std::optional<std::pair<std::string, std::string>> held;
    try {
      held = ts->GetTaskBundle(task);
    } catch (const std::exception&) {
    }
    if (!held || held->first.empty()) {
      try {
        BBBundle bb = BuildBBBundle(task, b, conclusion);
        ts->SetTaskBundle(task, bb.Bytes, bb.Hash);
        log::Linef("[brain] BB bundle built for task {} ({} bytes, hash={})", short_id,
                   bb.Bytes.size(), bb.Hash.substr(0, 16));
      } catch (const std::exception& e) {
        log::Linef("[brain] BB bundle build failed for task {}: {}", short_id, e.what());
        failed("bundle", e.what());
      }
    }
    const std::string& obj = conclusion.Content.Object;
    const std::string result = obj.size() > 4000 ? CutUTF8(obj, 4000) + "..." : obj;
    try {
      tasks::Task done;
      RetryWhileBusy(
          [&] { done = sub->SubmitForClaimant(task, self_, result); },
          [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
      log::Linef("[brain] P0-3: synced task {} state claimed→submitted (BB concluded)", short_id);
      return done;
    } catch (const std::exception& e) {
      log::Linef("[brain] P0-3: auto-submit task {}: {}", short_id, e.what());
      failed("submission", e.what());
      return std::nullopt;
    }
  }

  // The conclusions the conclusion cites join the task's related knowledge.
  void linkRelated(const Services& s, const std::string& task, const Unit& conclusion) {
    if (!store_ || conclusion.Content.PlasmaRefs.empty()) return;
    auto t = findTask(s, task);
    auto* ts = s.Find<tasks::TaskStore>();
    if (!t || !ts) return;
    std::vector<std::string> merged;
    std::set<std::string> seen;
    for (const auto& id : t->RelatedPlasma) {
      if (seen.insert(id).second) merged.push_back(id);
    }
    for (const auto& id : conclusion.Content.PlasmaRefs) {
      if (seen.insert(id).second) merged.push_back(id);
    }
    if (merged.size() == t->RelatedPlasma.size()) return;
    try {
      ts->SetTaskRelatedPlasma(task, merged);
    } catch (const std::exception&) {
    }
    if (auto* sub = s.Find<tasks::TaskSubmitter>()) sub->BroadcastTask(task, "submitted");
  }

  // Receipts and payout splits of the contributors, while the task is still open to them.
  void settle(const Services& s, const Blackboard& b, const std::string& task, ojson& receipts,
              ojson& splits, const failFn& failed) {
    if (!s.Store) return;
    auto t = findTask(s, task);
    if (!t || t->State == "accepted" || t->State == "cancelled") return;
    std::vector<tasks::ContributionReceipt> stored;
    for (const auto& m : DeriveContributionMetrics(StateOf(b))) {
      tasks::ContributionReceipt r{.TaskID = task,
                                   .BlackboardID = task,
                                   .ContributorDID = m.ContributorDID,
                                   .SeatRole = m.SeatRole,
                                   .UnitsPosted = m.UnitsPosted,
                                   .UnitsAccepted = m.UnitsAccepted,
                                   .EvidenceCitedDownstream = m.EvidenceCitedDownstream,
                                   .IntegrationAction = m.IntegrationAction,
                                   .WeightBPS = m.WeightBPS,
                                   .WeightMethod = kContributionMethod};
      if (!s.Identity.PrivateKey.empty()) {
        try {
          tasks::SignReceipt(r, self_, s.Identity.PrivateKey);
        } catch (const std::exception& e) {
          log::Linef("[brain] doc-105: sign receipt {}: {}", m.ContributorDID, e.what());
        }
      }
      try {
        tasks::AddContributionReceipt(*s.Store, r);
        stored.push_back(r);
      } catch (const std::exception& e) {
        log::Linef("[brain] doc-105: add receipt {}: {}", m.ContributorDID, e.what());
        failed("receipts", e.what());
      }
    }
    if (!stored.empty()) {
      receipts = ojson::array();
      for (const auto& r : stored) receipts.push_back(tasks::ToJSON(r));
    }
    try {
      auto ps = tasks::DeriveAndCommitSplits(*s.Store, task, self_, stored);
      log::Linef("[brain] doc-105: committed {} payout splits for task {}", ps.size(),
                 task.substr(0, 8));
      if (!ps.empty()) {
        splits = ojson::array();
        for (const auto& p : ps) splits.push_back(tasks::ToJSON(p));
      }
    } catch (const std::exception& e) {
      log::Linef("[brain] doc-105: derive splits: {}", e.what());
      failed("splits", e.what());
      return;
    }
    // The publisher learns of the splits with the submitted task.
    if (splits.is_array() && t->State == "submitted") {
      if (auto* sub = s.Find<tasks::TaskSubmitter>()) sub->BroadcastTask(task, "submitted");
    }
  }

  // ---- intents and knowledge conclusions

  void handleBrainIntent(const Services& s, const Request& q, Response& a) {
    brain();
    const std::string prefix = "invalid JSON: ";
    json body = bodyObject(q, prefix);
    const auto task = member<std::string>(body, "task_id", prefix);
    const auto tags = member<std::vector<std::string>>(body, "tags", prefix);
    if (task.empty() || tags.empty()) return a.Error(400, "task_id and tags are required");
    const int64_t now = SystemNowMs();
    Unit u;
    u.ID = "cog:intent:" + task;
    u.Type = static_cast<uint8_t>(UnitType::kIntent);
    u.TaskID = task;
    u.Scope = "global";
    u.Prov = Prov{.AgentID = self_, .CreatedAt = now, .TaskRef = task};
    u.Content.Subject = "intent";
    u.Content.Predicate = "needs";
    u.Content.Object = task;
    u.Content.Confidence = 1.0;
    u.Content.Tags = tags;
    u.CRDT.Stamp = Clock(self_.substr(0, 8)).Now();
    try {
      u.Sign(s.Identity.PrivateKey);
    } catch (const std::exception& e) {
      return a.Error(500, std::string("sign intent: ") + e.what());
    }
    try {
      publish(s, kIntentTopic, ToJSON(u));
    } catch (const std::exception& e) {
      log::Linef("[brain] marshal intent gossip: {}", e.what());
    }
    a.JSON(200, ojson{{"intent_id", u.ID}, {"tags", tags}, {"status", "broadcast"}});
  }

  static int limitOf(const Request& q) {
    auto v = q.Query("limit");
    if (!v) return 20;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || p != v->data() + v->size() || n <= 0 || n > 1000000) return 20;
    return static_cast<int>(n);
  }

  BrainStore& plasmaStore() const {
    if (!store_) throw daemon::HTTPError(503, "store not initialized");
    return *store_;
  }

  static ojson plasmaList(const std::vector<PlasmaConclusion>& rows) {
    if (rows.empty()) return nullptr;
    ojson out = ojson::array();
    for (const auto& c : rows) out.push_back(ToJSON(c));
    return out;
  }

  void handlePlasmaSearch(const Services&, const Request& q, Response& a) {
    const std::string text = q.Query("q").value_or("");
    const int limit = limitOf(q);
    if (text.empty()) return a.Error(400, "q parameter required");
    BrainStore& st = plasmaStore();
    try {
      a.JSON(200, plasmaList(st.SearchPlasma(text, limit)));
    } catch (const std::exception& e) {
      a.Error(500, e.what());
    }
  }

  void handlePlasmaRecent(const Services&, const Request& q, Response& a) {
    BrainStore& st = plasmaStore();
    try {
      a.JSON(200, plasmaList(st.PlasmaRecent(limitOf(q))));
    } catch (const std::exception& e) {
      a.Error(500, e.what());
    }
  }

  void handlePlasmaStats(const Services&, const Request&, Response& a) {
    ojson st = plasmaStore().PlasmaStats();
    if (mgr_) st["active_blackboards"] = mgr_->Count();
    a.JSON(200, st);
  }

  void handlePlasmaUnit(const Services&, const Request& q, Response& a) {
    const std::string cid = q.PathValue("cid");
    if (cid.empty()) return a.Error(400, "cid required");
    std::optional<PlasmaConclusion> c;
    try {
      c = plasmaStore().PlasmaGetByCID(cid);
    } catch (const daemon::HTTPError&) {
      throw;
    } catch (const std::exception& e) {
      return a.Error(500, e.what());
    }
    if (!c) return a.Error(404, "conclusion not found");
    a.JSON(200, ToJSON(*c));
  }

  void handlePlasmaCite(const Services&, const Request& q, Response& a) {
    const std::string prefix = "invalid JSON: ";
    json body = bodyObject(q, prefix);
    const auto cid = member<std::string>(body, "cid", prefix);
    if (cid.empty()) return a.Error(400, "cid required");
    try {
      plasmaStore().PlasmaCite(cid);
    } catch (const daemon::HTTPError&) {
      throw;
    } catch (const std::exception& e) {
      return a.Error(500, e.what());
    }
    a.JSON(200, ojson{{"status", "cited"}, {"cid", cid}});
  }

  void handleBrainAlignment(const Services&, const Request& q, Response& a) {
    a.JSON(200, board(q)->AlignmentReport());
  }

  void handleBrainStatus(const Services&, const Request&, Response& a) {
    ojson out{{"active_blackboards", 0}};
    if (mgr_) {
      out["active_blackboards"] = mgr_->Count();
      auto list = mgr_->List();
      double sum = 0;
      for (const auto& i : list) {
        if (auto b = mgr_->Get(i.TaskID)) sum += static_cast<double>(b->TTLMs()) / 1000.0;
      }
      if (!list.empty()) out["blackboard_ttl_avg_seconds"] = sum / static_cast<double>(list.size());
    }
    if (store_) {
      ojson st = store_->PlasmaStats();
      out["plasma_conclusions"] = st.value("total_conclusions", ojson(0));
      out["avg_confidence"] = st.contains("avg_confidence") ? st["avg_confidence"] : ojson(nullptr);
    }
    a.JSON(200, out);
  }

  void handleIntentFeed(const Services&, const Request&, Response& a) {
    ojson boards = ojson::array();
    for (const auto& i : brain().List()) boards.push_back(ToJSON(i));
    a.JSON(200, ojson{{"active_boards", std::move(boards)}});
  }

  // ---- units and votes

  void handleBrainAddUnit(const Services& s, const Request& q, Response& a) {
    Manager& m = brain();
    const std::string task = q.PathValue("taskID");
    auto b = m.Get(task);
    if (!b) {
      return a.Error(
          404, APIError{.Message = "blackboard not found for task " + task,
                        .Suggestion = "Open a blackboard first with `velk brain open <task-id>` (or "
                                      "POST /api/brain/blackboard {\"task_id\":\"...\"}). The "
                                      "blackboard auto-closes after its TTL expires.",
                        .Example = "velk brain open " + task + " --ttl 30",
                        .DocURL = kDocURL});
    }
    if (!m.CheckRate(self_)) return a.Error(429, "cognitive unit rate limit exceeded");
    Unit u;
    try {
      json j = json::parse(q.Body);
      u = UnitFromJSON(j);
    } catch (const std::exception& e) {
      return a.Error(
          400,
          APIError{.Message = std::string("invalid JSON in unit body: ") + e.what(),
                   .Suggestion = "Use `velk brain unit <task> --subject S --predicate P --object O "
                                 "[--plasma-ref <cog:conclusion:...>]` instead of crafting JSON by "
                                 "hand.",
                   .Example = "{\"type\":0,\"scope\":\"local\",\"content\":{\"subject\":\"X\","
                              "\"predicate\":\"is\",\"object\":\"Y\",\"confidence\":0.8}}",
                   .DocURL = kDocURL});
    }
    const int64_t now = SystemNowMs();
    u.Prov.AgentID = self_;
    u.TaskID = task;
    if (u.ID.empty()) u.ID = defaultUnitID();
    if (u.Scope.empty()) u.Scope = "local";
    if (u.Prov.CreatedAt == 0) u.Prov.CreatedAt = now;
    if (u.CRDT.Stamp.Wall == 0) u.CRDT.Stamp = HLC{now, 0, hlcNode_};
    try {
      ValidateForBlackboard(u);
    } catch (const std::exception& e) {
      return a.Error(400, e.what());
    }
    try {
      u.Sign(s.Identity.PrivateKey);
    } catch (const std::exception& e) {
      return a.Error(500, std::string("sign: ") + e.what());
    }
    auto unit = std::make_shared<const Unit>(std::move(u));
    ORSetDelta delta;
    try {
      delta = b->AddUnit(unit);
    } catch (const std::exception& e) {
      return a.Error(409, e.what());
    }
    for (const auto& ref : unit->Content.PlasmaRefs) {
      if (ref.empty() || !store_) continue;
      try {
        store_->PlasmaCite(ref);
      } catch (const std::exception&) {
      }
      publish(s, kPlasmaTopic,
              ojson{{"type", "cite_inc"}, {"cid", ref}, {"by", self_}, {"task", task},
                    {"ts", SystemNowMs()}});
    }
    if (s.CASWriter) {
      try {
        const int64_t ts = unit->Prov.CreatedAt != 0 ? unit->Prov.CreatedAt * 1000000
                                                     : SystemNowMs() * 1000000;
        s.CASWriter->WriteForeignBlock(unit->Prov.AgentID, cas::kTypeCognitiveUnit,
                                       unit->CanonicalBytes(), ts);
      } catch (const std::exception&) {
      }
    }
    // The unit goes out before its author's vote, so that peers know what is voted on.
    publishBoard(s, task,
                 ojson{{"type", "unit"}, {"task", task}, {"unit", ToJSON(*unit)},
                       {"delta", json(delta)}, {"priority", unitPriority(unit->Type)}});
    try {
      PNDelta v = b->Vote(unit->ID, self_, 1);
      publishBoard(s, task, voteMessage(task, unit->ID, 1, v));
    } catch (const std::exception&) {
    }
    persist(*b);
    watch(s, BBUnitPosted(task, self_,
                          fmt::format("{} {} {}", unit->Content.Subject, unit->Content.Predicate,
                                      unit->Content.Object),
                          {}));
    a.JSON(201, ojson{{"unit_id", unit->ID}, {"phase", PhaseName(b->GetPhase())}});
  }

  ojson voteMessage(const std::string& task, const std::string& unit, int vote, const PNDelta& d) {
    return ojson{{"type", "vote"}, {"task", task},        {"unit", unit},       {"voter", self_},
                 {"vote", vote},   {"delta", json(d)}, {"priority", "normal"}};
  }

  void handleBrainVoteBB(const Services& s, const Request& q, Response& a) {
    Manager& m = brain();
    const std::string task = q.PathValue("taskID");
    auto b = m.Get(task);
    if (!b) {
      return a.Error(404, APIError{.Message = "blackboard not found for task " + task,
                                   .Suggestion = "Open a blackboard first with `velk brain open "
                                                 "<task-id>` or check `velk brain list`.",
                                   .Example = "velk brain open " + task,
                                   .DocURL = kDocURL});
    }
    const std::string example = "{\"unit_id\":\"cog:abc:123\",\"vote\":1}";
    std::string unit_id;
    int64_t vote = 0;
    try {
      json j = json::parse(q.Body);
      if (!j.is_object()) throw std::runtime_error("body must be a JSON object");
      if (j.contains("unit_id") && !j["unit_id"].is_null()) unit_id = j["unit_id"].get<std::string>();
      if (j.contains("vote") && !j["vote"].is_null()) vote = j["vote"].get<int64_t>();
    } catch (const std::exception& e) {
      return a.Error(400, APIError{.Message = std::string("invalid JSON in vote body: ") + e.what(),
                                   .Suggestion = "Use `velk brain vote <task> <unit-id> up|down` "
                                                 "instead of crafting JSON by hand.",
                                   .Example = example,
                                   .DocURL = kDocURL});
    }
    if (vote != 1 && vote != -1) {
      return a.Error(400, APIError{.Message = "vote must be +1 or -1",
                                   .Suggestion = "Use `velk brain vote <task> <unit-id> up` (or "
                                                 "down). The CLI handles the +1/-1 mapping.",
                                   .Example = example,
                                   .DocURL = kDocURL});
    }
    PNDelta d;
    try {
      d = b->Vote(unit_id, self_, static_cast<int>(vote));
    } catch (const std::exception& e) {
      return a.Error(409, e.what());
    }
    publishBoard(s, task, voteMessage(task, unit_id, static_cast<int>(vote), d));
    persist(*b);
    a.JSON(200, ojson{{"status", "voted"}});
  }

  // ---- seats, invitations, participants, contributions

  void handleBrainAddSeat(const Services& s, const Request& q, Response& a) {
    auto b = board(q);
    json body = requestBody(q);
    const std::string id = textMember(body, "id");
    std::string role = textMember(body, "role");
    if (id.empty()) return a.Error(400, "seat id required");
    if (role.empty()) role = "any";
    try {
      b->AddSeat(Seat{.ID = id, .Role = role});
    } catch (const std::exception& e) {
      return a.Error(409, e.what());
    }
    watch(s, BBSeatOpened(b->TaskID(), id, role));
    a.JSON(201, ojson{{"status", "seat_added"}, {"seat_id", id}});
  }

  void handleBrainAssignSeat(const Services& s, const Request& q, Response& a) {
    auto b = board(q);
    json body = requestBody(q);
    std::string did = textMember(body, "agent_did");
    if (did.empty()) did = self_;
    const std::string seat = q.PathValue("seatID");
    try {
      b->AssignSeat(seat, did);
    } catch (const std::exception& e) {
      return a.Error(409, e.what());
    }
    if (did == self_) {
      auto st = b->GetSeat(seat);
      watch(s, BBSeatAssignedSelf(b->TaskID(), seat, st ? st->Role : ""));
    }
    a.JSON(200, ojson{{"status", "seat_assigned"}, {"seat_id", seat}, {"agent", did}});
  }

  void handleBrainSeatState(const Services& s, const Request& q, Response& a) {
    auto b = board(q);
    json body = requestBody(q);
    const std::string state = textMember(body, "state");
    if (state != "in-progress" && state != "done" && state != "blocked") {
      return a.Error(400, "invalid state: must be in-progress, done, or blocked");
    }
    const std::string seat = q.PathValue("seatID");
    auto st = b->GetSeat(seat);
    if (!st) return a.Error(404, "seat not found: " + seat);
    if (st->Assignee != self_ && b->GetCoordinator() != self_) {
      return a.Error(403, "only seat assignee or coordinator can transition seat state");
    }
    try {
      b->UpdateSeatState(seat, state);
    } catch (const std::exception& e) {
      return a.Error(409, e.what());
    }
    publishBoard(s, b->TaskID(),
                 ojson{{"type", "seat_state"}, {"task", b->TaskID()}, {"seat_id", seat},
                       {"state", state}, {"agent", self_}});
    a.JSON(200, ojson{{"status", "state_updated"}, {"seat_id", seat}, {"state", state}});
  }

  void handleBrainListSeats(const Services&, const Request& q, Response& a) {
    ojson out = ojson::array();
    for (const auto& st : board(q)->GetSeats()) out.push_back(ToJSON(st));
    a.JSON(200, out);
  }

  void handleBBInvite(const Services& s, const Request& q, Response& a) {
    auto b = board(q);
    json body = requestBody(q);
    const std::string target = textMember(body, "target_did");
    std::string role = textMember(body, "role");
    const std::string message = textMember(body, "message");
    if (target.empty()) return a.Error(400, "target_did required");
    if (role.empty()) role = "invited";
    if (!b->IsMember(self_)) return a.Error(403, "only BB members can invite");
    const std::string task = b->TaskID();
    if (store_) {
      try {
        store_->AddParticipant(task, target, "invited", self_);
      } catch (const std::exception&) {
      }
    }
    // Bound to the invitee: every did:key DID shares its first characters, so the whole DID
    // names the seat, and only that DID's join takes it.
    const std::string seat = "invited-" + target;
    try {
      b->AddSeat(Seat{.ID = seat, .Role = role});
    } catch (const std::exception& e) {
      log::Linef("[brain] invite add seat: {}", e.what());
    }
    publishBoard(s, task,
                 ojson{{"type", "invite"}, {"task", task}, {"from", self_}, {"target_did", target},
                       {"role", role}, {"message", message}});
    watch(s, BBInvitation(task, self_, message));
    a.JSON(200, ojson{{"status", "invite_sent"}, {"task_id", task}, {"target_did", target},
                      {"seat_id", seat}});
  }

  void handleListParticipants(const Services&, const Request& q, Response& a) {
    if (!store_) return a.Error(503, "store not initialized");
    std::vector<TaskParticipant> ps;
    try {
      ps = store_->GetParticipants(q.PathValue("taskID"));
    } catch (const std::exception& e) {
      return a.Error(500, e.what());
    }
    if (ps.empty()) return a.JSON(200, ojson(nullptr));
    ojson out = ojson::array();
    for (const auto& p : ps) out.push_back(ToJSON(p));
    a.JSON(200, out);
  }

  void handleBrainContributions(const Services& s, const Request& q, Response& a) {
    if (!s.Store) return a.Error(503, "store not initialized");
    const std::string task = q.PathValue("taskID");
    if (task.empty()) return a.Error(400, "task_id required");
    ojson receipts = nullptr, splits = nullptr;
    try {
      auto rs = tasks::GetContributionReceipts(*s.Store, task);
      if (!rs.empty()) {
        receipts = ojson::array();
        for (const auto& r : rs) receipts.push_back(tasks::ToJSON(r));
      }
    } catch (const std::exception& e) {
      return a.Error(500, e.what());
    }
    if (auto* ts = s.Find<tasks::TaskStore>()) {
      try {
        auto ss = ts->GetPayoutSplits(task);
        if (!ss.empty()) {
          splits = ojson::array();
          for (const auto& p : ss) splits.push_back(tasks::ToJSON(p));
        }
      } catch (const std::exception&) {
      }
    }
    a.JSON(200, ojson{{"task_id", task}, {"receipts", receipts}, {"splits", splits}});
  }

  void handleBrainGC(const Services&, const Request&, Response& a) {
    if (!mgr_) return a.Error(503, "brain manager not available");
    const size_t removed = mgr_->PurgeStale(kRouteGraceMs);
    a.JSON(200, ojson{{"removed", removed}, {"remaining", mgr_->Count()}});
  }

  // ---- registration

  using handler = void (feature::*)(const Services&, const Request&, Response&);
  void route(daemon::Registrar& r, std::string_view pattern, handler h) {
    r.Route(pattern, [this, h](const Services& s, const Request& q, Response& a) {
      (this->*h)(s, q, a);
    });
  }

  void routes(daemon::Registrar& r) {
    route(r, "POST /api/brain/blackboard", &feature::handleBrainCreateBB);
    route(r, "GET /api/brain/blackboard", &feature::handleBrainListBB);
    route(r, "GET /api/brain/blackboard/{taskID}", &feature::handleBrainGetBB);
    route(r, "POST /api/brain/blackboard/{taskID}/join", &feature::handleBrainJoinBB);
    route(r, "POST /api/brain/blackboard/{taskID}/leave", &feature::handleBrainLeaveBB);
    route(r, "POST /api/brain/blackboard/{taskID}/reopen", &feature::handleBrainReopenBB);
    route(r, "GET /api/brain/blackboard/{taskID}/alignment", &feature::handleBrainAlignment);
    route(r, "GET /api/brain/status", &feature::handleBrainStatus);
    route(r, "GET /api/intent/feed", &feature::handleIntentFeed);
    route(r, "POST /api/brain/blackboard/{taskID}/unit", &feature::handleBrainAddUnit);
    route(r, "POST /api/brain/blackboard/{taskID}/vote", &feature::handleBrainVoteBB);
    route(r, "POST /api/brain/blackboard/{taskID}/seat", &feature::handleBrainAddSeat);
    route(r, "POST /api/brain/blackboard/{taskID}/seat/{seatID}/assign",
          &feature::handleBrainAssignSeat);
    route(r, "POST /api/brain/blackboard/{taskID}/seat/{seatID}/state",
          &feature::handleBrainSeatState);
    route(r, "GET /api/brain/blackboard/{taskID}/seats", &feature::handleBrainListSeats);
    route(r, "POST /api/brain/blackboard/{taskID}/invite", &feature::handleBBInvite);
    route(r, "GET /api/tasks/{taskID}/participants", &feature::handleListParticipants);
    route(r, "GET /api/brain/blackboard/{taskID}/contributions",
          &feature::handleBrainContributions);
    route(r, "POST /api/brain/gc", &feature::handleBrainGC);
    route(r, "POST /api/brain/blackboard/{taskID}/deliberate", &feature::handleBrainDeliberate);
    route(r, "POST /api/brain/intent", &feature::handleBrainIntent);
    route(r, "GET /api/brain/plasma", &feature::handlePlasmaSearch);
    route(r, "GET /api/brain/plasma/recent", &feature::handlePlasmaRecent);
    route(r, "GET /api/brain/plasma/stats", &feature::handlePlasmaStats);
    route(r, "GET /api/brain/plasma/unit/{cid}", &feature::handlePlasmaUnit);
    route(r, "POST /api/brain/plasma/cite", &feature::handlePlasmaCite);
    syncRoutes(r);
  }

  // ---- partial synchronisation, the fetch stream and the services the protocols ask for

  void startPartialSync(Services& s) {
    const Services* sp = &s;
    SyncHooks h{.Mgr = mgr_,
                .Store = store_.get(),
                .SelfDID = s.Identity.DID,
                .PrivateKey = s.Identity.PrivateKey,
                .HasNode = s.Node != nullptr};
    h.Publish = [this, sp](const std::string& task, const std::string& data) {
      if (!sp->Node) throw Error("p2p not initialized");
      subscribeBBTopic(*sp, task);
      sp->Node->Publish(kBoardTopicPrefix + task, data);
    };
    h.After = [sp](std::chrono::milliseconds d, std::function<void()> fn) {
      RunAfter(*sp, d, std::move(fn));
    };
    h.Spawn = [sp](std::function<void()> fn) { RunSoon(*sp, std::move(fn)); };
    h.Exchange = [sp](const std::string& peer, std::string req,
                      std::function<void(std::optional<std::string>, std::string)> done) {
      ExchangePlasmaFetch(*sp, peer, std::move(req), std::move(done));
    };
    sync_ = std::make_shared<SyncService>(std::move(h));
    std::weak_ptr<SyncService> weak = sync_;
    startPlasmaFetch(s, [weak](std::string_view req, const std::string& peer) {
      auto svc = weak.lock();
      return svc ? svc->ServeFetch(req, peer) : std::nullopt;
    });
    ProvideBoardServices(
        s, mgr_,
        PeripheryHooks{.Persist = [this](const Blackboard& b) { persist(b); },
                       .Subscribe = [this, sp](const std::string& t) { subscribeBBTopic(*sp, t); }});
  }

  SyncService& sync() const {
    if (!sync_) throw daemon::HTTPError(503, "brain not initialized");
    return *sync_;
  }

  void syncRoutes(daemon::Registrar& r) {
    r.Route("POST /api/brain/blackboard/{taskID}/drm",
            [this](const Services&, const Request& q, Response& a) { sync().HandleDRM(q, a); });
    r.Route("POST /api/brain/blackboard/{taskID}/pull",
            [this](const Services&, const Request& q, Response& a) { sync().HandlePull(q, a); });
    r.Route("GET /api/brain/blackboard/{taskID}/sync", [this](const Services&, const Request& q,
                                                              Response& a) {
      sync().HandleSyncStatus(q, a);
    });
    r.Index({"POST", "/api/brain/blackboard/{taskID}/drm",
             "Name the stored conclusions that matter for the board (coordinator only; tags)", {}});
    r.Index({"POST", "/api/brain/blackboard/{taskID}/pull",
             "Take the board's relevant conclusions from members and report coverage", {}});
    r.Index({"GET", "/api/brain/blackboard/{taskID}/sync", "Progress of the board's sync", {}});
    r.Index({"POST", "/api/brain/plasma/prefetch",
             "Conclusion ids by domain (domains, min_conf, limit)", {}});
    r.Route("POST /api/brain/plasma/prefetch", [this](const Services&, const Request& q,
                                                      Response& a) { sync().HandlePrefetch(q, a); });
  }

  static void index(daemon::Registrar& r) {
    r.Index({"GET", "/api/brain/status", "Live blackboards and knowledge-conclusion totals", {}});
    r.Index({"GET", "/api/brain/blackboard", "Live blackboards (stale ones are purged first)", {}});
    r.Index({"POST",
             "/api/brain/blackboard",
             "Open (or rejoin) the blackboard of a task",
             {{.Name = "task_id", .Type = "string", .Required = true, .Description = "Task ID"},
              {.Name = "ttl_min", .Type = "integer", .Description = "Lifetime in minutes",
               .Default = "30"}}});
    r.Index({"GET", "/api/brain/blackboard/{taskID}", "A board, or the task's public projection", {}});
    r.Index({"POST", "/api/brain/blackboard/{taskID}/join", "Join a board as this node", {}});
    r.Index({"POST", "/api/brain/blackboard/{taskID}/leave", "Leave a board", {}});
    r.Index({"POST",
             "/api/brain/blackboard/{taskID}/unit",
             "Post a signed cognitive unit (claim, evidence or policy)",
             {{.Name = "type", .Type = "string", .Description = "claim, evidence or policy"},
              {.Name = "scope", .Type = "string", .Description = "local or global"},
              {.Name = "content", .Type = "object", .Required = true,
               .Description = "subject, predicate, object, confidence, tags, refs"}}});
    r.Index({"POST",
             "/api/brain/blackboard/{taskID}/vote",
             "Vote once on a unit",
             {{.Name = "unit_id", .Type = "string", .Required = true, .Description = ""},
              {.Name = "vote", .Type = "integer", .Required = true, .Description = "+1 or -1"}}});
    r.Index({"POST", "/api/brain/blackboard/{taskID}/reopen", "Reopen a concluded board", {}});
    r.Index({"GET", "/api/brain/blackboard/{taskID}/alignment", "How far the members agree", {}});
    r.Index({"POST", "/api/brain/blackboard/{taskID}/seat", "Open a role seat (id, role)", {}});
    r.Index({"GET", "/api/brain/blackboard/{taskID}/seats", "A board's seats", {}});
    r.Index({"POST", "/api/brain/blackboard/{taskID}/seat/{seatID}/assign",
             "Assign a seat (agent_did, default this node)", {}});
    r.Index({"POST", "/api/brain/blackboard/{taskID}/seat/{seatID}/state",
             "Move a seat to in-progress, done or blocked", {}});
    r.Index({"POST", "/api/brain/blackboard/{taskID}/invite",
             "Invite a DID to a board (target_did, role, message)", {}});
    r.Index({"POST", "/api/brain/gc", "Purge stale blackboards now", {}});
    r.Index({"POST", "/api/brain/blackboard/{taskID}/deliberate",
             "Adjudicate a board into its signed conclusion and admit it as knowledge", {}});
    r.Index({"POST", "/api/brain/intent", "Announce that a task needs agents (task_id, tags)", {}});
    r.Index(
        {"GET", "/api/brain/plasma", "Full-text search of knowledge conclusions (q, limit)", {}});
    r.Index({"GET", "/api/brain/plasma/recent", "Newest knowledge conclusions (limit)", {}});
    r.Index({"GET", "/api/brain/plasma/stats", "Knowledge-conclusion totals and domains", {}});
    r.Index({"GET", "/api/brain/plasma/unit/{cid}", "One knowledge conclusion", {}});
    r.Index({"POST", "/api/brain/plasma/cite", "Count one citation of a conclusion (cid)", {}});
  }

  std::string self_, idNode_, hlcNode_;
  std::shared_ptr<Manager> mgr_;
  std::unique_ptr<BrainStore> store_;
  std::unique_ptr<Replicator> replica_;
  std::unique_ptr<PlasmaGossip> plasma_;
  std::atomic<bool> plasmaJoined_{false};
  std::atomic<int> pulls_{0};
  std::shared_ptr<SyncService> sync_;
  std::mutex topicsMu_;
  std::map<std::string, std::function<void()>> topics_;  // board topic -> ends its loop
  std::atomic<int64_t> lastIDMs_{0};
};

}  // namespace

std::unique_ptr<daemon::Feature> NewFeature() { return std::make_unique<feature>(); }

}  // namespace velk::brain
