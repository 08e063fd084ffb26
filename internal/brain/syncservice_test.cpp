#include "internal/brain/syncservice.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "internal/base/error.h"
#include "internal/brain/adjudicate.h"
#include "internal/brain/feature.h"
#include "internal/brain/periphery.h"
#include "internal/clmp/intake.h"
#include "internal/config/config.h"
#include "internal/daemon/context.h"
#include "internal/daemon/feature.h"
#include "internal/identity/identity.h"
#include "internal/protocol/routes.h"
#include "internal/store/store.h"
#include "lib/multiformats/base.h"
#include "test/support/log_capture.h"
#include "test/support/process.h"

namespace velk::brain {
namespace sync_tests {

using json = nlohmann::json;
const std::string kTask = "t";

struct Answer {
  int status = 0;
  json body;
};

// Three (or more) members in one process: board messages and fetches go through a queue that
// the test pumps, timers wait until the test fires them.
class Mesh {
 public:
  struct Member {
    identity::Identity id;
    testsupport::TempDir dir{"sync"};
    std::unique_ptr<store::Store> st;
    std::unique_ptr<BrainStore> bs;
    std::shared_ptr<Manager> mgr;
    std::shared_ptr<SyncService> svc;
  };

  int64_t now = 1800000000000;
  std::vector<std::unique_ptr<Member>> members;  // sorted by DID: members[0] coordinates
  std::deque<std::function<void()>> queue;
  std::vector<std::pair<int64_t, std::function<void()>>> timers;
  // Rewrites what a member publishes, for the tests of hostile peers; empty keeps it.
  std::function<std::string(const std::string& from, const std::string& data)> tamper;

  explicit Mesh(size_t n) {
    std::vector<identity::Identity> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back(identity::Generate());
    std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.DID < b.DID; });
    for (auto& id : ids) {
      auto m = std::make_unique<Member>();
      m->id = id;
      m->st = store::New(m->dir.Join("velk.db"));
      m->bs = std::make_unique<BrainStore>(*m->st);
      m->mgr = std::make_shared<Manager>(id.DID, [this] { return now; });
      members.push_back(std::move(m));
    }
    for (auto& m : members) {
      auto b = m->mgr->Create(kTask, members[0]->id.DID, 3600 * 1000);
      b->SetSyncGated(true);
      for (auto& o : members) b->Join(o->id.DID);
      m->svc = std::make_shared<SyncService>(hooks(*m));
    }
  }

  SyncHooks hooks(Member& m) {
    SyncHooks h{.Mgr = m.mgr,
                .Store = m.bs.get(),
                .SelfDID = m.id.DID,
                .PrivateKey = m.id.PrivateKey,
                .HasNode = true};
    const std::string self = m.id.DID;
    h.Publish = [this, self](const std::string& task, const std::string& data) {
      queue.push_back([this, self, task, data] {
        const std::string sent = tamper ? tamper(self, data) : data;
        for (auto& o : members) {
          if (o->id.DID != self) o->svc->HandleBoardMessage(task, sent, self, self);
        }
      });
    };
    h.After = [this](std::chrono::milliseconds d, std::function<void()> fn) {
      timers.emplace_back(now + d.count(), std::move(fn));
    };
    h.Spawn = [this](std::function<void()> fn) { queue.push_back(std::move(fn)); };
    h.Exchange = [this](const std::string& peer, std::string req,
                        std::function<void(std::optional<std::string>, std::string)> done) {
      queue.push_back([this, peer, req, done] {
        for (auto& o : members) {
          if (o->id.DID != peer) continue;
          auto a = o->svc->ServeFetch(req, o->id.PeerID().ToString());
          if (!a) return done(std::nullopt, "read resp: stream closed");
          return done(tamperAnswer ? tamperAnswer(*a) : *a, "");
        }
        done(std::nullopt, "open stream: no such peer");
      });
    };
    h.Now = [this] { return now; };
    return h;
  }
  std::function<std::string(const std::string&)> tamperAnswer;

  void pump() {
    for (int i = 0; i < 10000 && !queue.empty(); ++i) {
      auto fn = std::move(queue.front());
      queue.pop_front();
      fn();
    }
  }

  // Moves the clock and fires the timers that are due.
  void advance(int64_t ms) {
    now += ms;
    for (bool fired = true; fired;) {
      fired = false;
      for (size_t i = 0; i < timers.size(); ++i) {
        if (timers[i].first > now) continue;
        auto fn = std::move(timers[i].second);
        timers.erase(timers.begin() + static_cast<long>(i));
        fn();
        fired = true;
        break;
      }
    }
    pump();
  }

  Answer call(Member& m, void (SyncService::*fn)(const daemon::Request&, daemon::Response&),
              const std::string& body = "") {
    daemon::Request q;
    q.PathValues = {{"taskID", kTask}};
    q.Body = body;
    daemon::Response a;
    try {
      (m.svc.get()->*fn)(q, a);
    } catch (const daemon::HTTPError& e) {
      a.Error(e.Status(), e.Body());
    }
    return {a.Status, json::parse(a.Body)};
  }

  PlasmaConclusion conclusion(Member& author, const std::string& cid, double conf = 0.9) {
    PlasmaConclusion c;
    c.CID = cid;
    c.TaskID = "earlier";
    c.Subject = "s " + cid;
    c.Predicate = "is";
    c.Object = "o";
    c.Confidence = conf;
    c.Domain = "AI";
    c.Author = author.id.DID;
    c.CreatedAt = now - 1000;
    c.Sign(author.id.PrivateKey);
    return c;
  }

  Member& at(size_t i) { return *members[i]; }
  BBPhase phase(size_t i) { return at(i).mgr->Get(kTask)->GetPhase(); }
};

bool hasLine(testsupport::LogCapture& logs, const std::string& text) {
  for (const auto& l : logs.Get())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(SyncFlow, ThreeMembersFetchReportAndOpen) {
  testsupport::LogCapture logs;
  Mesh mesh(3);
  auto& a = mesh.at(0);  // the coordinator, who holds the one relevant conclusion
  auto& b = mesh.at(1);
  auto& c = mesh.at(2);
  a.bs->IndexPlasmaConclusion(mesh.conclusion(a, "cog:claim:x1"), true);

  auto refused = mesh.call(b, &SyncService::HandleDRM, R"({"tags":["ml"]})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["message"], "not coordinator (coordinator=" + a.id.DID + ")");
  EXPECT_EQ(mesh.call(b, &SyncService::HandlePull).status, 412);
  EXPECT_EQ(mesh.call(a, &SyncService::HandleDRM, "").status, 400);  // no tags, no intents

  auto drm = mesh.call(a, &SyncService::HandleDRM, R"({"tags":["ml","coding"]})");
  ASSERT_EQ(drm.status, 200) << drm.body;
  EXPECT_EQ(drm.body["domains"], json::array({"AI", "software"}));
  EXPECT_EQ(drm.body["cid_count"], 1);
  EXPECT_EQ(drm.body["drm"]["peer_hints"], nullptr);
  auto unit = a.mgr->Get(kTask)->GetUnit("cog:drm:t");
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->Content.Object, "1 CIDs across domains [AI software]");
  EXPECT_EQ(unit->Scope, "local");
  // The node's own bookkeeping is not counted as work posted on the board.
  for (const auto& m : DeriveContributionMetrics(StateOf(*a.mgr->Get(kTask)))) {
    EXPECT_EQ(m.UnitsPosted, 0) << m.ContributorDID;
  }
  mesh.pump();
  EXPECT_TRUE(hasLine(logs, "[brain] received DRM for t: 1 CIDs, domains=[AI software]"));
  EXPECT_EQ(mesh.phase(0), BBPhase::kForming);

  auto pulled = mesh.call(b, &SyncService::HandlePull);
  ASSERT_EQ(pulled.status, 200);
  EXPECT_EQ(pulled.body["fetched"], 1);
  EXPECT_EQ(pulled.body["cks_computed"], false);
  mesh.pump();
  EXPECT_TRUE(hasLine(logs, "[brain.fetch] task=t peer=" + a.id.PeerID().ToString().substr(0, 16) +
                                " req=1 served=1"));
  EXPECT_TRUE(hasLine(logs, "[brain.fetch] task=t peer=" + a.id.DID.substr(0, 16) +
                                " req=1 got=1 indexed=1 dropped=map[]"));
  EXPECT_TRUE(
      hasLine(logs, "[brain.receipt] task=t issuer=" + b.id.DID.substr(0, 16) + " servers=1"));
  EXPECT_TRUE(hasLine(logs, "[brain.receipt] task=t accepted from issuer=" +
                                b.id.DID.substr(0, 16) + " servers=1"));
  EXPECT_TRUE(b.bs->PlasmaGetByCID("cog:claim:x1"));
  // The first report (nothing held yet) fell below the floor; the one after the fetch counts.
  EXPECT_TRUE(hasLine(
      logs, "[brain] rejected CKS report from " + b.id.DID + ": count=0 < min=1 (free-riding)"));

  mesh.call(c, &SyncService::HandlePull);
  mesh.advance(11000);  // past the pull-offer allowance of the earlier request
  mesh.pump();
  ASSERT_TRUE(c.bs->PlasmaGetByCID("cog:claim:x1"));

  auto last = mesh.call(a, &SyncService::HandlePull);
  EXPECT_EQ(last.body["cks_computed"], true);
  EXPECT_TRUE(hasLine(logs, "[brain] CKS computed for t: 7 bits set, 3 participants"));
  EXPECT_EQ(mesh.phase(0), BBPhase::kActive);
  mesh.pump();
  EXPECT_TRUE(hasLine(logs, "[brain] CKS received for t: 7 bits set"));

  auto status = mesh.call(a, &SyncService::HandleSyncStatus);
  EXPECT_EQ(status.body.size(), 13u) << status.body;
  EXPECT_EQ(status.body["cks_ready"], true);
  EXPECT_EQ(status.body["serve_evidence"]["issuers"], 2);
  EXPECT_EQ(status.body["serve_evidence"]["peers_attested"], 1);
  // The deadline of an opened board changes nothing.
  mesh.advance(30000);
  EXPECT_FALSE(hasLine(logs, "CKS timeout"));
}

// Conclusions from peers make states for tasks of their choosing: the number kept is bounded,
// an existing state is always found, and a forgotten task frees its place.
TEST(SyncState, StatesMadeForPeersTasksAreBounded) {
  Mesh mesh(1);
  auto& svc = *mesh.at(0).svc;
  auto first = svc.StateOrNew("task-0", 3);
  ASSERT_TRUE(first);
  EXPECT_EQ(svc.StateOrNew("task-0", 3), first);
  ASSERT_TRUE(svc.StateOrNew("task-1", 3));
  ASSERT_TRUE(svc.StateOrNew("task-2", 3));
  EXPECT_EQ(svc.StateOrNew("task-3", 3), nullptr);
  EXPECT_EQ(svc.StateOrNew("task-0", 3), first);
  svc.Forget("task-1");
  EXPECT_TRUE(svc.StateOrNew("task-3", 3));
  EXPECT_EQ(svc.State("task-3")->Map().TaskID, "task-3");
}

TEST(SyncFlow, DeadlineOpensTheBoardAndRepeatedMapReplacesTimers) {
  testsupport::LogCapture logs;
  Mesh mesh(3);
  auto& a = mesh.at(0);
  ASSERT_EQ(mesh.call(a, &SyncService::HandleDRM, R"({"tags":["ml"]})").status, 200);
  mesh.advance(20000);
  ASSERT_EQ(mesh.call(a, &SyncService::HandleDRM, R"({"tags":["ml"]})").status, 200);
  mesh.advance(10000);  // the first map's deadline: replaced, so nothing
  EXPECT_EQ(mesh.phase(0), BBPhase::kForming);
  mesh.advance(20000);
  EXPECT_TRUE(
      hasLine(logs, "[brain] CKS timeout for t, transitioning to active (graceful degradation)"));
  EXPECT_EQ(mesh.phase(0), BBPhase::kActive);
  // One refresh task per task: the earlier map's was dropped with its deadline.
  mesh.advance(300000);
  size_t refreshers = mesh.timers.size();
  EXPECT_EQ(refreshers, 1u);
  // Once the board leaves the registry its tasks end.
  a.mgr->Archive(kTask);
  a.svc->Forget(kTask);
  mesh.advance(300000);
  EXPECT_TRUE(mesh.timers.empty());
}

TEST(SyncFlow, FirstMapFromTheCoordinatorWins) {
  testsupport::LogCapture logs;
  Mesh mesh(3);
  auto& a = mesh.at(0);
  auto& b = mesh.at(1);
  auto& c = mesh.at(2);
  auto send = [&](const std::string& from, const std::vector<std::string>& ids) {
    DRM d{.TaskID = kTask, .CIDs = ids};
    json msg{{"type", "drm"}, {"task", kTask}, {"drm", json::parse(ToJSON(d).dump())}};
    c.svc->HandleBoardMessage(kTask, msg.dump(), from, from);
  };
  send(b.id.DID, {"x"});  // not the coordinator
  EXPECT_FALSE(c.svc->State(kTask));
  send(a.id.DID, {"y"});
  send(a.id.DID, {"z"});
  ASSERT_TRUE(c.svc->State(kTask));
  EXPECT_TRUE(c.svc->State(kTask)->InDRM("y"));
  EXPECT_FALSE(c.svc->State(kTask)->InDRM("z"));
}

// What a hostile member or outsider may send: each is refused and changes nothing.
TEST(SyncHostile, ReportsAndPullMessages) {
  testsupport::LogCapture logs;
  Mesh mesh(3);
  auto& a = mesh.at(0);
  auto& b = mesh.at(1);
  auto& c = mesh.at(2);
  for (int i = 0; i < 11; ++i)
    a.bs->IndexPlasmaConclusion(mesh.conclusion(a, fmt::format("cog:claim:{}", i)), true);
  ASSERT_EQ(mesh.call(a, &SyncService::HandleDRM, R"({"tags":["ai"]})").body["cid_count"], 11);
  mesh.queue.clear();
  auto st = a.svc->State(kTask);
  auto report = [&](const std::string& did, size_t filter, int64_t count) {
    CKSReport r{
        .PeerID = did, .Filter = std::string(filter, '\x01'), .Count = count, .Ready = true};
    return json{{"type", "cks_report"}, {"task", kTask}, {"report", json::parse(ToJSON(r).dump())}}
        .dump();
  };
  a.svc->HandleBoardMessage(kTask, report(b.id.DID, 1023, 5), b.id.DID, b.id.DID);
  EXPECT_TRUE(hasLine(logs, "[brain] rejected CKS report: invalid filter size 1023"));
  a.svc->HandleBoardMessage(kTask, report(c.id.DID, 1024, 5), b.id.DID, b.id.DID);  // not B's
  a.svc->HandleBoardMessage(kTask, report(b.id.DID, 1024, 2), b.id.DID, b.id.DID);
  EXPECT_TRUE(hasLine(
      logs, "[brain] rejected CKS report from " + b.id.DID + ": count=2 < min=3 (free-riding)"));
  a.svc->HandleBoardMessage(kTask, report("did:key:zOutsider", 1024, 5), "did:key:zOutsider",
                            "did:key:zOutsider");
  EXPECT_TRUE(hasLine(logs, "[brain] rejected CKS report from non-member did:key:zOutsider"));
  EXPECT_EQ(st->Status().Reports, 0u);
  a.svc->HandleBoardMessage(kTask, report(b.id.DID, 0, 3), b.id.DID, b.id.DID);  // 0 bytes pass
  EXPECT_EQ(st->Status().Reports, 1u);

  // A pull_response from an outsider or in another member's name starts no fetch.
  auto offer = [&](const std::string& peer) {
    return json{
        {"type", "pull_response"}, {"task", kTask}, {"cids", {"cog:claim:1"}}, {"peer", peer}}
        .dump();
  };
  ASSERT_TRUE(b.svc->HandleBoardMessage(
      kTask,
      json{{"type", "drm"}, {"task", kTask}, {"drm", json::parse(ToJSON(st->Map()).dump())}}.dump(),
      a.id.DID, a.id.DID));
  b.svc->HandleBoardMessage(kTask, offer("did:key:zOutsider"), "did:key:zOutsider", "x");
  EXPECT_TRUE(hasLine(logs, "[brain] dropped pull_response from non-member did:key:zOutside"));
  b.svc->HandleBoardMessage(kTask, offer(a.id.DID), c.id.DID, c.id.DID);
  EXPECT_TRUE(mesh.queue.empty());

  // Two requests within 10 s get one offer; 100 ids are considered as their first 64.
  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i) many.push_back(fmt::format("cog:claim:{}", i % 11));
  json req{{"type", "pull_request"}, {"task", kTask}, {"missing", many}, {"peer", b.id.DID}};
  a.svc->HandleBoardMessage(kTask, req.dump(), b.id.DID, b.id.DID);
  a.svc->HandleBoardMessage(kTask, req.dump(), b.id.DID, b.id.DID);
  EXPECT_EQ(mesh.queue.size(), 1u);
  EXPECT_TRUE(hasLine(logs, "[brain] pull response: offering 64/64 CIDs to "));
  a.svc->HandleBoardMessage(kTask, req.dump(), c.id.DID, c.id.DID);  // in B's name
  EXPECT_EQ(mesh.queue.size(), 1u);
}

TEST(SyncHostile, FetchAnswersAndServing) {
  testsupport::LogCapture logs;
  Mesh mesh(2);
  auto& a = mesh.at(0);
  auto& b = mesh.at(1);
  a.bs->IndexPlasmaConclusion(mesh.conclusion(a, "cog:claim:good"), true);
  a.bs->IndexPlasmaConclusion(mesh.conclusion(a, "cog:claim:other"), true);
  PlasmaConclusion unsigned_ = mesh.conclusion(a, "cog:claim:unsigned");
  unsigned_.Sig.clear();
  unsigned_.PubKey.clear();
  a.bs->IndexPlasmaConclusion(unsigned_, false);

  // Serving: 100 ids are served about their first 64; unsigned ones never.
  std::vector<std::string> many(100, "cog:claim:good");
  many[0] = "cog:claim:unsigned";
  auto served = json::parse(*a.svc->ServeFetch(json{{"task", kTask}, {"cids", many}}.dump(), "p"));
  EXPECT_EQ(served["conclusions"].size(), 1u);
  EXPECT_TRUE(hasLine(logs, "[brain.fetch] task=t peer=p req=64 served=1"));
  EXPECT_EQ(*a.svc->ServeFetch(R"({"task":"","cids":["x"]})", "p"), R"({"conclusions":null})");
  EXPECT_FALSE(a.svc->ServeFetch("not json", "p"));

  ASSERT_EQ(mesh.call(a, &SyncService::HandleDRM, R"({"tags":["ai"]})").status, 200);
  mesh.pump();
  auto st = b.svc->State(kTask);
  ASSERT_TRUE(st);
  // The answer forges one record, repeats another and adds one not asked for: all dropped.
  mesh.tamperAnswer = [&](const std::string& ans) {
    json j = json::parse(ans);
    for (auto& c : j["conclusions"])
      if (c["cid"] == "cog:claim:other") c["object"] = "changed";
    j["conclusions"].push_back(j["conclusions"][0]);
    j["conclusions"].push_back(
        json::parse(ToJSON(mesh.conclusion(a, "cog:claim:unsigned")).dump()));
    return j.dump();
  };
  json offer{{"type", "pull_response"},
             {"task", kTask},
             {"cids", {"cog:claim:good", "", "nope", "cog:claim:other"}},
             {"peer", a.id.DID}};
  b.svc->HandleBoardMessage(kTask, offer.dump(), a.id.DID, a.id.DID);
  mesh.pump();
  EXPECT_TRUE(hasLine(logs, "[brain.fetch] task=t peer=" + a.id.DID.substr(0, 16) +
                                " req=2 got=4 indexed=1 dropped=map[bad_sig:1 empty_cid:1 "
                                "not_in_drm:1 unrequested:2]"))
      << logs.Get().back();
  EXPECT_TRUE(b.bs->PlasmaGetByCID("cog:claim:good"));
  EXPECT_FALSE(b.bs->PlasmaGetByCID("cog:claim:other"));
  // A fetch from the same peer within 30 s is not started again.
  mesh.tamperAnswer = nullptr;
  b.svc->HandleBoardMessage(kTask, offer.dump(), a.id.DID, a.id.DID);
  EXPECT_TRUE(mesh.queue.empty());
}

TEST(SyncHostile, Receipts) {
  testsupport::LogCapture logs;
  Mesh mesh(3);
  auto& a = mesh.at(0);
  auto& b = mesh.at(1);
  auto& c = mesh.at(2);
  ASSERT_EQ(mesh.call(a, &SyncService::HandleDRM, R"({"tags":["ai"]})").status, 200);
  mesh.queue.clear();
  auto send = [&](const ServeReceipt& r) {
    json msg{
        {"type", "serve_receipt"}, {"task", kTask}, {"receipt", json::parse(ToJSON(r).dump())}};
    a.svc->HandleBoardMessage(kTask, msg.dump(), b.id.DID, b.id.DID);
  };
  auto receipt = [&](int64_t at, const std::string& key) {
    ServeReceipt r{.TaskID = kTask,
                   .Issuer = b.id.DID,
                   .Servers = {c.id.DID},
                   .RowCounts = {1},
                   .IssuedAt = at};
    r.Sign(key);
    return r;
  };
  send(receipt(mesh.now - 11 * 60 * 1000, b.id.PrivateKey));
  EXPECT_TRUE(hasLine(logs, "[brain.receipt] reject: stale issued_at delta=660000ms"));
  send(receipt(mesh.now, c.id.PrivateKey));  // signed by another key
  EXPECT_TRUE(hasLine(logs, "[brain.receipt] reject: verify failed: serve_receipt: invalid"));
  ServeReceipt outsider = receipt(mesh.now, b.id.PrivateKey);
  outsider.Issuer = "did:key:zOutsider";
  send(outsider);
  EXPECT_TRUE(hasLine(logs, "[brain.receipt] reject: issuer did:key:zOutside not a member"));
  EXPECT_EQ(a.svc->State(kTask)->Ledger().Stats().first, 0u);
  send(receipt(mesh.now + 9 * 60 * 1000, b.id.PrivateKey));  // 9 minutes ahead passes
  EXPECT_EQ(a.svc->State(kTask)->Ledger().Stats().first, 1u);

  // Scheduling: one receipt per task and 30 s; nothing without anything served.
  auto st = a.svc->State(kTask);
  a.svc->scheduleServeReceipt(kTask);
  mesh.pump();
  EXPECT_FALSE(hasLine(logs, "[brain.receipt] task=t issuer="));
  st->RecordFetch(b.id.DID, 2);
  a.svc->scheduleServeReceipt(kTask);  // within 30 s of the first
  mesh.pump();
  EXPECT_FALSE(hasLine(logs, "[brain.receipt] task=t issuer="));
  mesh.advance(31000);
  a.svc->scheduleServeReceipt(kTask);
  mesh.pump();
  EXPECT_TRUE(
      hasLine(logs, "[brain.receipt] task=t issuer=" + a.id.DID.substr(0, 16) + " servers=1"));
}

TEST(SyncRoutes, PrefetchAndStatusWithoutState) {
  Mesh mesh(1);
  auto& a = mesh.at(0);
  for (int i = 0; i < 120; ++i) {
    a.bs->IndexPlasmaConclusion(mesh.conclusion(a, fmt::format("cog:claim:{}", i), 0.6), true);
  }
  a.bs->IndexPlasmaConclusion(mesh.conclusion(a, "cog:claim:low", 0.4), true);
  auto call = [&](const std::string& body) {
    return mesh.call(a, &SyncService::HandlePrefetch, body);
  };
  EXPECT_EQ(call(R"({"domains":["AI"]})").body["count"], 50);
  EXPECT_EQ(call(R"({"domains":["AI"],"limit":500})").body["count"], 100);
  EXPECT_EQ(call(R"({"domains":["AI"],"limit":200,"min_conf":0.3})").body["count"], 121);
  EXPECT_EQ(call("{}").status, 400);
  EXPECT_EQ(call("{}").body["message"], "domains required");
  auto bad = call("{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["message"].get<std::string>().rfind("invalid JSON: ", 0), 0u);
  auto s = mesh.call(a, &SyncService::HandleSyncStatus);
  EXPECT_EQ(s.body, (json{{"status", "no_sync"}, {"coordinator", a.id.DID}, {"phase", "forming"}}));
}

// Bounded fuzz of what peers send: board messages and fetch requests, mutated byte by byte.
TEST(SyncFuzz, BoardMessagesAndFetchRequests) {
  Mesh mesh(2);
  auto& a = mesh.at(0);
  auto& b = mesh.at(1);
  a.bs->IndexPlasmaConclusion(mesh.conclusion(a, "cog:claim:f"), true);
  ASSERT_EQ(mesh.call(a, &SyncService::HandleDRM, R"({"tags":["ai"]})").status, 200);
  mesh.pump();
  CKSReport r{.PeerID = b.id.DID, .Filter = std::string(1024, '\x03'), .Count = 1, .Ready = true};
  ServeReceipt rc{.TaskID = kTask,
                  .Issuer = b.id.DID,
                  .Servers = {a.id.DID},
                  .RowCounts = {1},
                  .IssuedAt = mesh.now};
  rc.Sign(b.id.PrivateKey);
  const std::vector<std::string> seeds = {
      json{{"type", "cks_report"}, {"task", kTask}, {"report", json::parse(ToJSON(r).dump())}}
          .dump(),
      json{{"type", "serve_receipt"}, {"task", kTask}, {"receipt", json::parse(ToJSON(rc).dump())}}
          .dump(),
      json{{"type", "pull_request"},
           {"task", kTask},
           {"missing", {"cog:claim:f"}},
           {"peer", b.id.DID}}
          .dump(),
      json{
          {"type", "pull_response"}, {"task", kTask}, {"cids", {"cog:claim:f"}}, {"peer", b.id.DID}}
          .dump(),
      json{{"type", "drm"},
           {"task", kTask},
           {"drm", json::parse(ToJSON(a.svc->State(kTask)->Map()).dump())}}
          .dump(),
      json{{"type", "cks"}, {"task", kTask}, {"bits", 3}}.dump(),
      json{{"task", kTask}, {"cids", {"cog:claim:f", "x"}}}.dump(),
  };
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string m = seeds[round % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 5);
    for (int e = 0; e < edits; ++e) m[rng() % m.size()] = static_cast<char>(rng());
    a.svc->HandleBoardMessage(kTask, m, b.id.DID, b.id.DID);
    (void)a.svc->ServeFetch(m, "p");
    mesh.queue.clear();
  }
  EXPECT_TRUE(a.svc->State(kTask)->InDRM("cog:claim:f"));
}

// The boards the task protocols ask for when a task is claimed, and their sedimentation.
TEST(BoardServices, CompileMergeInviteArchiveAndSediment) {
  config::Config cfg;
  identity::Identity id = identity::Generate();
  daemon::Services svc(cfg, id, nullptr, "/nonexistent");
  auto mgr = std::make_shared<Manager>(id.DID);
  int persisted = 0;
  ProvideBoardServices(svc, mgr,
                       PeripheryHooks{.Persist = [&](const Blackboard&) { ++persisted; }});
  auto* boards = svc.Find<clmp::Boards>();
  auto* sed = svc.Find<protocol::Sedimenter>();
  ASSERT_TRUE(boards && sed);

  clmp::BoardPlan plan{
      .TaskID = "task1", .NodeDID = id.DID, .Publisher = "did:key:zP", .Claimant = "did:key:zC"};
  plan.Template = protocol::ets::Template{};
  plan.Template->Steps = {{.ID = "draft"}, {.ID = "review", .Hints = {{"assignee", "reviewer"}}}};
  plan.InvitedSeats = {"invited-abc"};
  EXPECT_EQ(boards->CompileBlackboard(plan), 3u);
  auto b = mgr->Get("task1");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetMembers(), (std::vector<std::string>{"did:key:zC", "did:key:zP"}));
  auto seats = b->GetSeats();
  ASSERT_EQ(seats.size(), 3u);
  EXPECT_EQ(seats[0].Assignee, "did:key:zC");
  EXPECT_EQ(seats[0].State, "assigned");
  EXPECT_EQ(seats[2].Role, "invited");

  // A second claim merges into the live board instead of replacing it.
  b->Join(id.DID);
  plan.InvitedSeats = {"invited-def"};
  boards->CompileBlackboard(plan);
  EXPECT_EQ(mgr->Get("task1"), b);
  EXPECT_EQ(b->GetSeats().size(), 4u);
  EXPECT_TRUE(b->IsMember(id.DID));
  boards->AddInvitedSeat("task1", "invited-ghi");
  boards->AddInvitedSeat("no-such-task", "invited-x");
  EXPECT_EQ(b->GetSeats().size(), 5u);
  EXPECT_EQ(persisted, 2);

  EXPECT_THROW(sed->Sediment("task1"), Error);  // still forming
  EXPECT_FALSE(sed->Sediment("no-such-task"));
  boards->Archive("task1");
  boards->Archive("task1");  // nothing left to archive
  EXPECT_FALSE(mgr->Get("task1"));
  EXPECT_EQ(Sediment(*b).Steps.size(), 5u);  // the detached board, archived, sediments
}

// What the curator feature registers: its route and its hourly sweep, which runs at most once a
// week and only while no task moved in the last two hours.
class curatorRegistrar : public daemon::Registrar {
 public:
  std::map<std::string, daemon::RouteHandler, std::less<>> routes;
  std::vector<std::function<void(daemon::Services&)>> ticks;
  void Route(std::string_view p, daemon::RouteHandler h) override { routes[std::string(p)] = h; }
  void AsyncRoute(std::string_view, daemon::AsyncRouteHandler) override {}
  void Index(daemon::IndexRow) override {}
  void ErrorStatus(const Sentinel&, int) override {}
  void OnStart(daemon::Phase, std::function<void(daemon::Services&)>) override {}
  void Gossip(daemon::Phase, std::string, daemon::FeatureGossipHandler) override {}
  void Loop(daemon::Phase, std::string, daemon::LoopBody) override {}
  void Every(daemon::Phase, std::string, std::function<std::chrono::nanoseconds()> interval,
             std::function<void(daemon::Services&)> tick) override {
    EXPECT_EQ(interval(), std::chrono::hours(1));
    ticks.push_back(std::move(tick));
  }
  void OnStop(std::function<void(daemon::Services&)>) override {}
  void PeerScoreOfDID(std::function<double(const std::string&)>) override {}
};

TEST(CuratorFeature, RouteAndWeeklySweep) {
  testsupport::LogCapture logs;
  testsupport::TempDir dir{"curator-feature"};
  auto st = store::New(dir.Join("velk.db"));
  BrainStore bs(*st);
  for (const std::string cid : {"c1", "c2", "c3", "d1", "d2", "d3"}) {
    PlasmaConclusion c;
    c.CID = cid;
    c.Domain = cid[0] == 'c' ? "AI" : "law";
    c.Subject = "same three words";
    c.CreatedAt = SystemNowMs();
    bs.IndexPlasmaConclusion(c, false);
  }
  config::Config cfg;
  identity::Identity id = identity::Generate();
  daemon::Services svc(cfg, id, st.get(), "/nonexistent");
  curatorRegistrar reg;
  auto f = NewCuratorFeature();
  f->Register(reg);
  ASSERT_EQ(reg.ticks.size(), 1u);
  daemon::Request q;
  q.RawQuery = "max_clusters=1&min_cluster_size=-4";
  daemon::Response a;
  reg.routes.at("POST /api/curator/run")(svc, q, a);
  ASSERT_EQ(a.Status, 200) << a.Body;
  json rep = json::parse(a.Body);
  EXPECT_EQ(rep["ClustersFound"], 2);
  EXPECT_EQ(rep["UmbrellasCreated"], 1);  // max_clusters 1: the key that sorts first
  EXPECT_EQ(rep["Errors"], nullptr);
  EXPECT_TRUE(bs.PlasmaGetByCID("d1")->SupersededBy.empty());
  reg.ticks[0](svc);
  EXPECT_TRUE(hasLine(logs, "[curator] 1 clusters → 1 umbrellas (3 archived)"));
  logs.Take();
  reg.ticks[0](svc);  // within the week: no sweep
  EXPECT_TRUE(logs.Get().empty());
}

}  // namespace sync_tests
}  // namespace velk::brain
