// The dispute feature of the daemon: the dispute and appeal routes of the local API, the task's
// dispute move, the time-out sweep on a timer and the arbitration panel selector.
//
// Every party a body names must be this node's own DID: a node acts through its own API only as
// itself, so a body naming another DID as disputant, arbitrator, submitter or appellant is
// refused and changes nothing. A seat is taken only by the arbitrator's own node.
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/bundle/transfer.h"
#include "internal/credits/credits.h"
#include "internal/credits/feature.h"
#include "internal/daemon/feature.h"
#include "internal/disputes/disputes.h"
#include "internal/disputes/events.h"
#include "internal/disputes/exchange.h"
#include "internal/disputes/feature.h"
#include "internal/disputes/sync_net.h"
#include "internal/identity/identity.h"
#include "internal/outbox/outbox.h"
#include "internal/p2p/node.h"
#include "internal/tasks/events.h"
#include "internal/tasks/gossip.h"
#include "internal/tasks/sync.h"
#include "internal/tasks/tasks.h"
#include "lib/libp2p/eventbus/eventbus.h"

namespace velk::disputes {
namespace {

using daemon::Request;
using daemon::Response;
using daemon::Services;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The body as an object; nullopt for anything else (an empty body included).
std::optional<json> objectBody(const Request& q) {
  json j = velk::ParseJSONBody(q.Body);
  if (!j.is_object()) return std::nullopt;
  return j;
}

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A timer's interval: the given seconds, or VELK_DISPUTE_TIMER_TICK (a duration text) where
// tests shorten the sweep and the selector at once.
std::chrono::nanoseconds timerTick(int64_t seconds) {
  if (const char* v = std::getenv("VELK_DISPUTE_TIMER_TICK"); v && *v) {
    if (auto d = TryParseDuration(v); d && d->count() > 0) return *d;
  }
  return std::chrono::seconds(seconds);
}

// A node does not ask the same peer again sooner than this, whatever brings it back.
constexpr auto kAskGap = 10s;
// Requests one peer may make of this node in a minute.
constexpr size_t kAnswersPerMinute = 64;
// After start the time-out sweep waits for the first answers on this node's open disputes, so
// that it does not move a dispute on by what this node missed while away; at most this long.
constexpr auto kCatchUpHold = 60s;

class feature : public daemon::Feature {
 public:
  std::string_view Name() const override { return "disputes"; }

  void Register(daemon::Registrar& r) override {
    r.OnStart(daemon::Phase::kFeatures, [this](Services& s) { start(s); });
    r.ErrorStatus(ErrVerdictMismatch, 409);
    r.ErrorStatus(ErrAppealWindowOpen, 409);
    r.ErrorStatus(ErrDisputeOpen, 409);
    auto route = [&](const char* pattern,
                     void (feature::*fn)(const Services&, const Request&, Response&)) {
      r.Route(pattern, [this, fn](const Services& s, const Request& q, Response& a) {
        if (!st_) return a.Error(503, "store not initialized");
        (this->*fn)(s, q, a);
      });
    };
    route("POST /api/tasks/{id}/dispute", &feature::handleDisputeTask);
    route("GET /api/disputes", &feature::handleListDisputes);
    route("POST /api/disputes", &feature::handleFileDispute);
    route("POST /api/disputes/check-timeouts", &feature::handleCheckDisputeTimeouts);
    route("GET /api/disputes/{id}", &feature::handleGetDispute);
    route("POST /api/disputes/{id}/panel", &feature::handleAddPanelMember);
    route("GET /api/disputes/{id}/panel", &feature::handleGetPanel);
    route("POST /api/disputes/{id}/evidence", &feature::handleSubmitEvidence);
    route("POST /api/disputes/{id}/commit", &feature::handleCommitVerdict);
    route("POST /api/disputes/{id}/reveal", &feature::handleRevealVerdict);
    route("POST /api/disputes/{id}/tally", &feature::handleTallyVerdicts);
    route("POST /api/disputes/{id}/settle", &feature::handleSettleDispute);
    route("POST /api/disputes/{id}/arbitrate", &feature::handleArbitrateTask);
    route("POST /api/disputes/{id}/appeal", &feature::handleFileAppeal);
    route("POST /api/disputes/{id}/split-verdict", &feature::handleSplitVerdict);
    route("GET /api/arbitration/invitations", &feature::handleGetInvitations);
    route("POST /api/arbitration/invitations", &feature::handleSetInvitations);
    route("GET /api/appeals/{id}", &feature::handleGetAppeal);
    route("POST /api/appeals/{id}/settle", &feature::handleSettleAppeal);
    index(r);
    r.Every(
        daemon::Phase::kFeatures, "dispute time-outs", [] { return timerTick(60); },
        [this](Services&) { sweep(); });
    r.Every(
        daemon::Phase::kFeatures, "dispute messages retried", [] { return timerTick(2); },
        [this](Services&) {
          if (exchange_) exchange_->RetryPending();
        });
    r.Every(
        daemon::Phase::kFeatures, "arbitration panel selector", [] { return timerTick(120); },
        [this](Services& s) { selectPendingPanels(s); });
    r.Every(
        daemon::Phase::kFeatures, "dispute sync", [] { return timerTick(60); },
        [this](Services& s) { syncConnected(s); });
    r.OnStop([this](Services& s) {
      peer_sub_.Close();
      if (s.Node && s.Node->Host) {
        s.Node->Host->RemoveStreamHandler(std::string(kDisputeSyncProtocol));
      }
    });
  }

 private:
  static void index(daemon::Registrar& r) {
    const std::vector<std::array<const char*, 3>> rows = {
        {"POST", "/api/tasks/{id}/dispute", "Dispute a rejected task (locks 500 credits)"},
        {"POST", "/api/disputes", "File a dispute over a disputed task (task_id, reason)"},
        {"GET", "/api/disputes", "List disputes (query: state, task_id)"},
        {"GET", "/api/disputes/{id}", "Read a dispute (full id or unique prefix)"},
        {"POST", "/api/disputes/{id}/panel", "Take a seat on a dispute's panel (300 deposit)"},
        {"GET", "/api/disputes/{id}/panel", "The panel of a dispute"},
        {"POST", "/api/disputes/{id}/evidence", "Hand in evidence (role, sequence, package_json)"},
        {"POST", "/api/disputes/{id}/commit", "Commit to a verdict by its hash (commit_hash)"},
        {"POST", "/api/disputes/{id}/reveal",
         "Reveal a verdict (verdict_type, reasoning_hash, nonce)"},
        {"POST", "/api/disputes/{id}/tally", "The current tally of revealed verdicts"},
        {"POST", "/api/disputes/{id}/settle", "Settle the panel and open the appeal window"},
        {"POST", "/api/disputes/{id}/arbitrate", "Apply the panel's verdict to the task"},
        {"POST", "/api/disputes/{id}/appeal", "Appeal a verdict (reason, new_evidence_ref)"},
        {"POST", "/api/disputes/{id}/split-verdict", "Settle a dispute by a split (split_ratio)"},
        {"POST", "/api/disputes/check-timeouts", "Run the dispute time-out sweep now"},
        {"GET", "/api/arbitration/invitations", "How this node answers panel invitations"},
        {"POST", "/api/arbitration/invitations",
         "Answer panel invitations: mode auto, ask (the default) or off"},
        {"GET", "/api/appeals/{id}", "Read an appeal"},
        {"POST", "/api/appeals/{id}/settle", "Settle an appeal (outcome: overturned or upheld)"},
    };
    for (const auto& row : rows) r.Index({row[0], row[1], row[2], {}});
  }

  void start(Services& s) {
    if (!s.Store) return;
    tasks_ = s.Find<tasks::TaskStore>();
    if (auto* c = s.Find<credits::Credit>()) accounts_ = c->accounts.get();
    self_ = s.Identity.DID;
    st_ = std::make_shared<DisputeStore>(*s.Store, self_);
    const Services* services = &s;
    st_->OnTaskSettled([this, services](const std::string& id) { verdictApplied(*services, id); });
    s.Provide(st_);
    outbox_ = s.Find<outbox::Outbox>();
    exchange_ = std::make_unique<Exchange>(
        Exchange::Deps{.store = st_.get(),
                       .tasks = tasks_,
                       .accounts = accounts_,
                       .self = self_,
                       .private_key = s.Identity.PrivateKey,
                       .send = [this, services](const std::string& did, const std::string& data) {
                         send(*services, did, data);
                       }});
    tasks::ServeOneMessageStreams(
        s, std::string(kDisputeProtocol), kMaxDisputeMessage,
        [this](const std::string& data, const std::string&) { exchange_->Handle(data); });
    hold_until_ = std::chrono::steady_clock::now() + kCatchUpHold;
    ServeSync(s, [this](const std::string& peer, const std::string& request) {
      return answerSync(peer, request);
    });
    if (s.Node && s.Node->Host && s.RunBlocking) {
      // A node that (re)connects may hold what this node missed, or miss what it holds.
      peer_sub_ = s.Node->Host->Events().SubscribeTo<libp2p::EvtPeerIdentificationCompleted>(
          [this, services](const libp2p::EvtPeerIdentificationCompleted& e) {
            services->RunBlocking(
                [this, services, peer = e.Peer.ToString()] { onPeer(*services, peer); });
          });
    }
    if (outbox_) {
      // A message this node cannot use yet stays unacknowledged, so its sender tries again.
      outbox_->Handle("dispute", [this](const outbox::MsgEnvelope& e) {
        auto it = e.Payload.find("data");
        if (it == e.Payload.end() || !it->is_string()) return;  // nothing to retry
        if (exchange_->Handle(it->get<std::string>()) == Applied::kPending) {
          throw Error("dispute message kept until its record arrives");
        }
      });
    }
  }

  // A dispute message to the node of a DID: at once on the direct stream, and through the
  // outbox, which keeps it until that node acknowledges it, so that a node away during a
  // window of hours still gets every message; the copies are applied once by their id.
  void send(const Services& s, const std::string& did, const std::string& data) {
    if (outbox_) {
      try {
        outbox_->EnqueueOutbox("dispute", did, json{{"data", data}}, true);
      } catch (const std::exception& e) {
        log::Linef("[disputes] queue message for {}: {}", Prefix(did, 16), e.what());
      }
    }
    if (auto peer = bundle::PeerOfDID(did)) {
      tasks::SendOneMessage(s, std::string(kDisputeProtocol), *peer, data, "dispute message", did);
    }
  }

  // Tells this node's observers of a task a verdict ended, as the store holds it now; a move
  // whose savepoint was rolled back left the task disputed and tells nothing.
  void verdictApplied(const Services& s, const std::string& task_id) {
    if (!tasks_ || !s.Observed<VerdictApplied>()) return;
    std::optional<tasks::Task> t;
    try {
      t = tasks_->FindTask(task_id);
    } catch (const std::exception& e) {
      log::Linef("[disputes] read settled task {}: {}", Prefix(task_id, 8), e.what());
      return;
    }
    if (!t || t->State == "disputed") return;
    s.Publish(VerdictApplied{.Task = *t});
  }

  // Tells the network of this node's move of a task to "disputed", as every task move is told.
  void announceDisputed(const Services& s, const tasks::Task& t) {
    if (!s.Node || self_.empty()) return;
    tasks::taskGossipMsg m{.Action = "disputed", .Task = t};
    try {
      tasks::Sign(m, s.Identity.PrivateKey, self_);
      const std::string data = tasks::Encode(m);
      if (tasks_) tasks_->SaveSignedMessage(t.ID, t.LamportClock, data);
      if (tasks::ParseTaskScope(t.Scope).first.empty()) {
        s.Node->Publish(std::string(tasks::kTopic), data);
      }
      if (auto peer = bundle::PeerOfDID(t.Publisher)) {
        tasks::NotifyTaskPeer(s, *peer, data, "disputed", t.ID);
      }
      log::Linef("[tasks] broadcast disputed for task {}", Prefix(t.ID, 8));
    } catch (const std::exception& e) {
      log::Linef("[tasks] broadcast disputed: {}", e.what());
    }
  }

  void sweep() {
    if (!st_) return;
    try {
      if (!caughtUp()) return;
      for (const auto& line : st_->CheckDisputeTimeouts()) log::Linef("[disputes] {}", line);
      (void)st_->ExpireSeenMessages();
    } catch (const std::exception& e) {
      log::Linef("[disputes] time-out sweep: {}", e.what());
    }
  }

  // One pass of the panel selector over the filed disputes. A seat is taken only by the
  // arbitrator's own node, so this node seats itself when it is picked; another picked peer
  // must accept on its own node.
  void selectPendingPanels(const Services& s) {
    if (!st_) return;
    std::vector<Dispute> filed;
    try {
      filed = st_->ListFiledDisputes();
    } catch (const std::exception& e) {
      return log::Linef("[arb-panel] list filed: {}", e.what());
    }
    for (const auto& d : filed) {
      if (s.Stopping && s.Stopping()) return;
      // The disputant's node seats its panel; a node holding another's dispute only answers.
      if (d.Disputant != self_) continue;
      try {
        autoSelectPanel(d);
      } catch (const std::exception& e) {
        log::Linef("[arb-panel] select panel {}: {}", Prefix(d.DisputeID, 8), e.what());
      }
    }
  }

  void autoSelectPanel(const Dispute& d) {
    int64_t reward = 0;
    if (tasks_) {
      if (auto t = tasks_->FindTask(d.TaskID)) reward = t->Reward;
    }
    const int want = PanelSize(reward);
    auto panel = st_->GetPanelMembers(d.DisputeID);
    if (static_cast<int>(panel.size()) >= want) return;
    std::vector<std::string> picked;
    try {
      picked = st_->SelectArbitrationPanel(d.DisputeID, want);
    } catch (const std::exception&) {
      auto at = ParseRFC3339Clock(d.FiledAt);
      if (at && std::chrono::system_clock::now() - *at > DisputeHour() * 72) {
        log::Linef("[arb-panel] {}: no panel formed after 72h, auto-splitting",
                   Prefix(d.DisputeID, 8));
        try {
          st_->AutoSplitDispute(d.DisputeID);
        } catch (const std::exception& e) {
          throw Error::Wrap("auto-split", e);
        }
      }
      return;
    }
    int seated = static_cast<int>(panel.size());
    for (const auto& did : picked) {
      if (seated >= want || did != self_) continue;
      bool already = false;
      for (const auto& m : panel) already = already || m.Arbitrator == did;
      if (already) continue;
      try {
        st_->AddPanelMember(d.DisputeID, did);
        ++seated;
        log::Linef("[arb-panel] added {} to dispute {} panel ({}/{})", Prefix(did, 16),
                   Prefix(d.DisputeID, 8), seated, want);
      } catch (const std::exception& e) {
        log::Linef("[arb-panel] add {} to {}: {}", Prefix(did, 16), Prefix(d.DisputeID, 8),
                   e.what());
      }
    }
    // Only the arbitrator's own node takes a seat, by accepting its invitation.
    if (exchange_) exchange_->Invite(d, picked, st_->GetPanelMembers(d.DisputeID), want);
  }

  // The acting DID of a body member: empty means this node; any other DID is refused, since a
  // node proves only its own identity.
  std::optional<std::string> actor(const json& body, const char* key, Response& a) {
    std::string did = text(body, key);
    if (did.empty()) did = self_;
    if (did.empty()) {
      a.Error(503, "identity not initialized");
      return std::nullopt;
    }
    if (did != self_) {
      a.Error(403, fmt::format("{}: {} must be this node's DID", tasks::ErrNotSelf.text, key));
      return std::nullopt;
    }
    return did;
  }

  std::optional<std::string> resolve(const Request& q, Response& a, bool appeal = false) {
    const std::string raw = q.PathValue("id");
    if (raw.empty()) {
      a.Error(400, appeal ? "appeal id required" : "dispute id required");
      return std::nullopt;
    }
    try {
      return appeal ? st_->ResolveAppealID(raw) : st_->ResolveDisputeID(raw);
    } catch (const std::exception& e) {
      a.Error(404, e.what());
      return std::nullopt;
    }
  }

  // Resolves the path id and decodes the body; nullopt when an answer was written.
  std::optional<std::pair<std::string, json>> opening(const Request& q, Response& a,
                                                      bool appeal = false) {
    auto id = resolve(q, a, appeal);
    if (!id) return std::nullopt;
    auto body = objectBody(q);
    if (!body) {
      a.Error(400, "invalid request body");
      return std::nullopt;
    }
    return std::pair{*id, *body};
  }

  template <typename F>
  void answer(Response& a, int ok, int fail, F&& f) {
    try {
      a.JSON(ok, f());
    } catch (const std::exception& e) {
      int status = daemon::StatusForError(e);
      a.Error(status == 409 ? 409 : fail, e.what());
    }
  }

  void handleDisputeTask(const Services& s, const Request& q, Response& a) {
    if (!tasks_) return a.Error(503, "task store not initialized");
    if (self_.empty()) return a.Error(503, "identity not initialized");
    std::string id;
    try {
      id = tasks_->ResolveTaskID(q.PathValue("id"));
    } catch (const std::exception& e) {
      return a.Error(404, e.what());
    }
    answer(a, 200, 400, [&] {
      tasks::Task t = tasks_->DisputeTask(id, self_);
      announceDisputed(s, t);
      s.Publish(tasks::TaskMoved{.Action = "disputed", .Task = t});
      return tasks::ToJSON(t);
    });
  }

  void handleListDisputes(const Services&, const Request& q, Response& a) {
    std::string task_id = q.Query("task_id").value_or("");
    if (!task_id.empty()) {
      if (!tasks_) return a.Error(503, "task store not initialized");
      try {
        task_id = tasks_->ResolveTaskID(task_id);
      } catch (const std::exception& e) {
        return a.Error(404, e.what());
      }
    }
    answer(a, 200, 500, [&] {
      ojson out = ojson::array();
      for (const auto& d : st_->ListDisputes(q.Query("state").value_or(""), task_id)) {
        out.push_back(withInvitation(d));
      }
      return out;
    });
  }

  void handleFileDispute(const Services&, const Request& q, Response& a) {
    auto body = objectBody(q);
    if (!body) return a.Error(400, "invalid request body");
    const std::string task_id = text(*body, "task_id");
    if (task_id.empty() || (self_.empty() && text(*body, "disputant").empty())) {
      return a.Error(400, "task_id and disputant required");
    }
    auto who = actor(*body, "disputant", a);
    if (!who) return;
    answer(a, 201, 400, [&] {
      Dispute d = st_->FileDispute(task_id, *who, text(*body, "reason"));
      exchange_->Announce("filed", d.DisputeID,
                          json{{"task_id", d.TaskID},
                               {"disputant", d.Disputant},
                               {"respondent", d.Respondent},
                               {"reason", d.Reason},
                               {"filed_at", d.FiledAt}});
      return ToJSON(d);
    });
  }

  void handleGetDispute(const Services&, const Request& q, Response& a) {
    auto id = resolve(q, a);
    if (!id) return;
    answer(a, 200, 404, [&] { return withInvitation(st_->GetDispute(*id)); });
  }

  // A dispute as the API shows it, with the invitation to its panel this node waits to answer.
  ojson withInvitation(const Dispute& d) const {
    ojson j = ToJSON(d);
    if (auto inv = st_->FindInvitation(d.DisputeID)) {
      j["invitation"] = ojson{{"from", inv->Inviter}, {"received_at", inv->ReceivedAt}};
    }
    return j;
  }

  void handleGetInvitations(const Services&, const Request&, Response& a) {
    answer(a, 200, 500, [&] { return ojson{{"mode", st_->InvitationMode()}}; });
  }

  void handleSetInvitations(const Services&, const Request& q, Response& a) {
    auto body = objectBody(q);
    if (!body) return a.Error(400, "invalid request body");
    const std::string mode = text(*body, "mode");
    if (!IsInvitationMode(mode)) return a.Error(400, "mode must be auto, ask or off");
    answer(a, 200, 500, [&] {
      st_->SetInvitationMode(mode);
      return ojson{{"mode", mode}};
    });
  }

  void handleAddPanelMember(const Services&, const Request& q, Response& a) {
    auto o = opening(q, a);
    if (!o) return;
    if (text(o->second, "arbitrator").empty() && self_.empty()) {
      return a.Error(400, "arbitrator required");
    }
    auto who = actor(o->second, "arbitrator", a);
    if (!who) return;
    answer(a, 200, 400, [&] {
      if (accounts_) accounts_->EnsurePeer(*who);
      // An invitation waiting here is the disputant's choice: the seat goes with it.
      if (exchange_->JoinInvited(o->first)) return ojson{{"added", true}, {"invited", true}};
      st_->AddPanelMember(o->first, *who);
      exchange_->Seated(o->first);
      return ojson{{"added", true}};
    });
  }

  void handleGetPanel(const Services&, const Request& q, Response& a) {
    auto id = resolve(q, a);
    if (!id) return;
    answer(a, 200, 500, [&] {
      auto seats = st_->GetPanelMembers(*id);
      ojson out = seats.empty() ? ojson(nullptr) : ojson::array();
      for (const auto& m : seats) out.push_back(ToJSON(m));
      return out;
    });
  }

  void handleSubmitEvidence(const Services&, const Request& q, Response& a) {
    auto o = opening(q, a);
    if (!o) return;
    auto who = actor(o->second, "submitter", a);
    if (!who) return;
    const json& b = o->second;
    int64_t seq = 0;
    if (auto it = b.find("sequence"); it != b.end() && it->is_number_integer()) {
      seq = it->get<int64_t>();
    }
    answer(a, 201, 400, [&] {
      EvidencePackage e =
          st_->SubmitEvidence(o->first, *who, text(b, "role"), seq, text(b, "package_json"));
      exchange_->Announce(
          "evidence", o->first,
          json{{"role", e.Role}, {"sequence", e.Sequence}, {"package_json", e.PackageJSON}});
      return ToJSON(e);
    });
  }

  void handleCommitVerdict(const Services&, const Request& q, Response& a) {
    auto o = opening(q, a);
    if (!o) return;
    auto who = actor(o->second, "arbitrator", a);
    if (!who) return;
    answer(a, 200, 400, [&] {
      st_->CommitVerdict(o->first, *who, text(o->second, "commit_hash"));
      exchange_->Announce("commit", o->first,
                          json{{"commit_hash", text(o->second, "commit_hash")}});
      return ojson{{"committed", true}};
    });
  }

  void handleRevealVerdict(const Services&, const Request& q, Response& a) {
    auto o = opening(q, a);
    if (!o) return;
    auto who = actor(o->second, "arbitrator", a);
    if (!who) return;
    const json& b = o->second;
    answer(a, 200, 400, [&] {
      st_->RevealVerdict(o->first, *who, text(b, "verdict_type"), text(b, "reasoning_hash"),
                         text(b, "nonce"));
      exchange_->Announce("reveal", o->first,
                          json{{"verdict_type", text(b, "verdict_type")},
                               {"reasoning_hash", text(b, "reasoning_hash")},
                               {"nonce", text(b, "nonce")}});
      (void)st_->SettleWhenAllRevealed(o->first);
      return ojson{{"revealed", true}};
    });
  }

  void handleTallyVerdicts(const Services&, const Request& q, Response& a) {
    auto id = resolve(q, a);
    if (!id) return;
    answer(a, 200, 400, [&] {
      Tally t = st_->TallyVerdicts(*id);
      return ojson{{"outcome", t.Outcome}, {"majority", t.Majority}, {"total", t.Total}};
    });
  }

  // The moves that end a dispute come from its panel alone: a party never decides its own
  // dispute (its node would pay it from an escrow another node holds), and a node without a
  // seat has no vote to act on. Writes 400 for an unknown dispute, 403 for any other caller.
  bool seatOnly(const std::string& dispute_id, const char* refusal, Response& a) {
    Dispute d;
    try {
      d = st_->GetDispute(dispute_id);
    } catch (const std::exception& e) {
      a.Error(400, e.what());
      return false;
    }
    if (self_.empty()) {
      a.Error(503, "identity not initialized");
      return false;
    }
    if (self_ == d.Disputant || self_ == d.Respondent) {
      a.Error(403, "a party cannot decide its own dispute");
      return false;
    }
    try {
      for (const auto& s : st_->GetPanelMembers(dispute_id)) {
        if (s.Arbitrator == self_) return true;
      }
    } catch (const std::exception& e) {
      a.Error(500, e.what());
      return false;
    }
    a.Error(403, refusal);
    return false;
  }

  // A seat settles by the tally only once the whole panel has revealed, as every other node
  // does on the last reveal; before that the reveal time-out settles with the votes cast, on
  // every node alike.
  void handleSettleDispute(const Services&, const Request& q, Response& a) {
    auto id = resolve(q, a);
    if (!id) return;
    if (!seatOnly(*id, "only a seat of the panel settles a dispute", a)) return;
    try {
      if (auto d = st_->SettleWhenAllRevealed(*id)) return a.JSON(200, ToJSON(*d));
    } catch (const std::exception& e) {
      return a.Error(400, e.what());
    }
    a.Error(409,
            fmt::format("{}: the reveal time-out settles with the votes cast", ErrNoTally.text));
  }

  void handleArbitrateTask(const Services&, const Request& q, Response& a) {
    auto o = opening(q, a);
    if (!o) return;
    const json& b = o->second;
    const std::string verdict = text(b, "verdict");
    if (verdict != "claimant" && verdict != "publisher" && verdict != "split") {
      return a.Error(400, "verdict must be claimant, publisher, or split");
    }
    double ratio = 0;
    if (auto it = b.find("split_ratio"); it != b.end() && it->is_number()) {
      ratio = it->get<double>();
    }
    if (verdict == "split" && !(ratio >= 0.0 && ratio <= 1.0)) {
      return a.Error(400, "split_ratio must be between 0.0 and 1.0");
    }
    if (self_.empty()) return a.Error(503, "identity not initialized");
    Dispute d;
    try {
      d = st_->GetDispute(o->first);
    } catch (const std::exception& e) {
      return a.Error(404, e.what());
    }
    auto t = tasks_ ? tasks_->FindTask(d.TaskID) : std::nullopt;
    if (!t) return a.Error(404, "disputed task not found");
    if (t->Publisher != self_) return a.Error(403, "only the task publisher may arbitrate");
    answer(a, 200, 400, [&] {
      auto out = st_->ArbitrateByTally(o->first, verdict, ratio);
      exchange_->Announce("arbitrate", o->first,
                          json{{"verdict", verdict}, {"split_ratio", ratio}});
      return out;
    });
  }

  void handleFileAppeal(const Services&, const Request& q, Response& a) {
    auto o = opening(q, a);
    if (!o) return;
    const json& b = o->second;
    auto who = actor(b, "appellant", a);
    if (!who) return;
    const std::string reason = text(b, "reason"), ref = text(b, "new_evidence_ref");
    if (reason.empty() || ref.empty()) {
      return a.Error(400, "reason and new_evidence_ref required");
    }
    answer(a, 201, 400, [&] {
      Appeal ap = st_->FileAppeal(o->first, *who, reason, ref);
      exchange_->Announce(
          "appeal", ap.DisputeID,
          json{{"appeal_id", ap.AppealID}, {"reason", ap.Reason}, {"new_evidence_ref", ref}});
      return ToJSON(ap);
    });
  }

  void handleSplitVerdict(const Services&, const Request& q, Response& a) {
    auto o = opening(q, a);
    if (!o) return;
    if (!seatOnly(o->first, "only a seat of the panel imposes a split", a)) return;
    double ratio = 0;
    if (auto it = o->second.find("split_ratio"); it != o->second.end() && it->is_number()) {
      ratio = it->get<double>();
    }
    answer(a, 200, 400, [&] {
      Dispute d = st_->SettleSplitVerdict(o->first, ratio);
      exchange_->Announce("split", d.DisputeID, json{{"split_ratio", ratio}});
      return ToJSON(d);
    });
  }

  void handleCheckDisputeTimeouts(const Services&, const Request&, Response& a) {
    answer(a, 200, 500, [&] {
      auto lines = st_->CheckDisputeTimeouts();
      return ojson{{"actions", lines}, {"count", lines.size()}};
    });
  }

  void handleGetAppeal(const Services&, const Request& q, Response& a) {
    auto id = resolve(q, a, true);
    if (!id) return;
    answer(a, 200, 404, [&] { return ToJSON(st_->GetAppeal(*id)); });
  }

  void handleSettleAppeal(const Services&, const Request& q, Response& a) {
    auto o = opening(q, a, true);
    if (!o) return;
    const std::string outcome = text(o->second, "outcome");
    if (outcome.empty()) return a.Error(400, "outcome required (overturned or upheld)");
    Appeal held;
    try {
      held = st_->GetAppeal(o->first);
    } catch (const std::exception& e) {
      return a.Error(400, e.what());
    }
    if (!seatOnly(held.DisputeID, "only a seat of the panel settles an appeal", a)) return;
    answer(a, 200, 400, [&] {
      Appeal ap = st_->SettleAppeal(o->first, outcome, self_);
      exchange_->Announce("appeal_settle", ap.DisputeID,
                          json{{"appeal_id", ap.AppealID}, {"outcome", ap.Outcome}});
      return ToJSON(ap);
    });
  }

  // ---- catching up with the nodes of this node's disputes

  // The nodes this node shares an open dispute with, or a task whose filing it lacks: their
  // DIDs by peer ID text.
  std::map<std::string, std::string> syncPartners() {
    std::set<std::string> dids;
    for (const auto& d : st_->ListDisputes("", "")) {
      if (IsEndState(d.State)) continue;
      dids.insert(d.Disputant);
      dids.insert(d.Respondent);
      for (const auto& p : st_->GetPanelMembers(d.DisputeID)) dids.insert(p.Arbitrator);
    }
    for (const auto& t : st_->DisputedWithoutFiling()) {
      if (t.Publisher == self_) dids.insert(t.Claimant);
      if (t.Claimant == self_) dids.insert(t.Publisher);
    }
    dids.erase(self_);
    std::map<std::string, std::string> out;
    for (const auto& did : dids) {
      if (auto p = bundle::PeerOfDID(did)) out[*p] = did;
    }
    return out;
  }

  void onPeer(const Services& s, const std::string& peer) {
    if (!st_ || !exchange_ || self_.empty()) return;
    try {
      auto partners = syncPartners();
      if (auto it = partners.find(peer); it != partners.end()) syncWith(s, peer, it->second);
    } catch (const std::exception& e) {
      log::Linef("[disputes] sync partners: {}", e.what());
    }
  }

  void syncConnected(const Services& s) {
    if (!st_ || !exchange_ || self_.empty() || !s.Node) return;
    try {
      for (const auto& [peer, did] : syncPartners()) {
        if (s.Node->IsConnected(mf::PeerId::Parse(peer))) syncWith(s, peer, did);
      }
    } catch (const std::exception& e) {
      log::Linef("[disputes] sync pass: {}", e.what());
    }
  }

  // Asks the node of did for what this node lacks of the disputes they share.
  void syncWith(const Services& s, const std::string& peer, const std::string& did) {
    {
      std::lock_guard lk(sync_mu_);
      const auto now = std::chrono::steady_clock::now();
      if (auto it = asked_.find(peer); it != asked_.end() && now - it->second < kAskGap) return;
      if (!asking_.insert(peer).second) return;
      asked_[peer] = now;
    }
    syncRequest req = exchange_->SyncRequestFor(did);
    if (req.Empty()) {
      std::lock_guard lk(sync_mu_);
      asking_.erase(peer);
      return;
    }
    auto asked = std::make_shared<syncRequest>(std::move(req));
    auto total = std::make_shared<SyncCounts>();
    const std::string first = EncodeSyncRequest(*asked);
    AskSync(
        s, peer, first,
        [this, asked, total, did](const std::string& data) -> std::optional<std::string> {
          syncAnswer a;
          try {
            a = DecodeSyncAnswer(data);
          } catch (const std::exception& e) {
            log::Linef("[disputes] ✗ sync answer from {}: {}", Prefix(did, 16), e.what());
            return std::nullopt;
          }
          noteSynced(*asked);
          syncRequest next;
          const SyncCounts c = exchange_->ApplySyncAnswer(*asked, a, did, next);
          total->Applied += c.Applied;
          total->Known += c.Known;
          total->Refused += c.Refused;
          total->Ignored += c.Ignored;
          if (next.Empty()) return std::nullopt;
          *asked = std::move(next);
          return EncodeSyncRequest(*asked);
        },
        [this, peer, total, did](bool answered) {
          {
            std::lock_guard lk(sync_mu_);
            asking_.erase(peer);
          }
          if (!answered) return;
          const SyncCounts& c = *total;
          if (c.Applied + c.Refused + c.Ignored == 0) return;
          log::Linef("[disputes] synced with {}: {} applied, {} known, {} refused, {} ignored",
                     Prefix(did, 16), c.Applied, c.Known, c.Refused, c.Ignored);
        });
  }

  void noteSynced(const syncRequest& r) {
    std::lock_guard lk(sync_mu_);
    for (const auto& [id, _] : r.Disputes) synced_.insert(id);
    synced_.insert(r.Tasks.begin(), r.Tasks.end());
  }

  // Whether every open dispute held here (and every task whose filing this party lacks) has
  // been answered for since start, or the hold is over.
  bool caughtUp() {
    if (caught_up_) return true;
    if (std::chrono::steady_clock::now() >= hold_until_) return caught_up_ = true;
    std::set<std::string> wanted;
    for (const auto& d : st_->ListDisputes("", "")) {
      if (!IsEndState(d.State)) wanted.insert(d.DisputeID);
    }
    for (const auto& t : st_->DisputedWithoutFiling()) {
      if (t.Publisher == self_ || t.Claimant == self_) wanted.insert(t.TaskID);
    }
    std::lock_guard lk(sync_mu_);
    for (const auto& id : wanted) {
      if (!synced_.contains(id)) return false;
    }
    return caught_up_ = true;
  }

  // A request from the stream's peer: within its rate, from the DID it names.
  std::optional<std::string> answerSync(const std::string& peer, const std::string& data) {
    if (!st_ || !exchange_) return std::nullopt;
    {
      std::lock_guard lk(sync_mu_);
      const auto now = std::chrono::steady_clock::now();
      if (answered_.size() > 1024) {
        std::erase_if(answered_, [&](const auto& kv) {
          return kv.second.empty() || now - kv.second.back() > 60s;
        });
      }
      auto& times = answered_[peer];
      while (!times.empty() && now - times.front() > 60s) times.pop_front();
      if (times.size() >= kAnswersPerMinute) {
        log::Linef("[disputes] ✗ sync request from {}: over its rate", Prefix(peer, 12));
        return std::nullopt;
      }
      times.push_back(now);
    }
    try {
      syncRequest req = DecodeSyncRequest(data);
      auto p = bundle::PeerOfDID(req.DID);
      if (!p || *p != peer) throw Error("the DID named is not the peer's");
      return EncodeSyncAnswer(exchange_->AnswerSync(req.DID, req));
    } catch (const std::exception& e) {
      log::Linef("[disputes] ✗ sync request from {}: {}", Prefix(peer, 12), e.what());
      return std::nullopt;
    }
  }

  std::shared_ptr<DisputeStore> st_;
  std::unique_ptr<Exchange> exchange_;
  libp2p::EventBus::Subscription peer_sub_;
  std::mutex sync_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> asked_;
  std::set<std::string> asking_;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> answered_;
  std::set<std::string> synced_;
  std::chrono::steady_clock::time_point hold_until_{};
  std::atomic<bool> caught_up_ = false;
  outbox::Outbox* outbox_ = nullptr;
  tasks::TaskStore* tasks_ = nullptr;
  credits::Accounts* accounts_ = nullptr;
  std::string self_;
};

}  // namespace

std::unique_ptr<daemon::Feature> NewFeature() { return std::make_unique<feature>(); }

}  // namespace velk::disputes
