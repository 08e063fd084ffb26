// Events between features, seen from inside two daemons in one process: each has its own data
// folder, store, identity and node on loopback and every feature of the daemon. Observers that
// a later feature would register see every task move made through the real task routes, the
// node's own and those applied from the other node, in order, while an observer that throws
// changes no answer; direct messages, names, cards and credit movements publish theirs. Run
// inside scripts/netns-run.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "internal/ans/events.h"
#include "internal/base/fs.h"
#include "internal/config/config.h"
#include "internal/credits/events.h"
#include "internal/daemon/daemon.h"
#include "internal/features/features.h"
#include "internal/identity/identity.h"
#include "internal/messages/events.h"
#include "internal/store/store.h"
#include "internal/tasks/events.h"
#include "internal/tasks/providers.h"
#include "test/daemon_http_client.h"
#include "test/local_node.h"
#include "test/support/process.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// What one observer saw, one line per event, safe to fill from the event pool.
class Seen {
 public:
  void add(std::string line) {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  // The lines once there are at least n of them (or all there are after the deadline).
  std::vector<std::string> atLeast(size_t n, std::chrono::seconds deadline = 60s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, Scaled(deadline), [&] { return lines_.size() >= n; });
    return lines_;
  }
  // Whether a line containing text came within the deadline.
  bool has(const std::string& text, std::chrono::seconds deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, Scaled(deadline), [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Knowledge and blackboards as the coming features would answer the task routes.
class fixedSearch : public tasks::PlasmaSearch {
 public:
  std::vector<std::string> SearchPlasma(const std::string&, int) override {
    return {"bafkreirelated"};
  }
};
class fixedBundler : public tasks::BlackboardBundler {
 public:
  std::optional<std::pair<std::string, std::string>> BuildBlackboardBundle(
      const std::string&) override {
    return std::make_pair(std::string("PIT\x01", 4) + "blackboard", std::string("blackboard"));
  }
};

// Offers the fixtures above once every feature has started, so that they take the place of
// what the node's own brain provides.
class fixtureFeature : public daemon::Feature {
 public:
  fixtureFeature(bool search, bool bundler) : search_(search), bundler_(bundler) {}
  std::string_view Name() const override { return "test-fixtures"; }
  void Register(daemon::Registrar& r) override {
    r.OnStart(daemon::Phase::kKanban, [this](daemon::Services& s) {
      if (search_) s.Provide<tasks::PlasmaSearch>(std::make_shared<fixedSearch>());
      if (bundler_) s.Provide<tasks::BlackboardBundler>(std::make_shared<fixedBundler>());
    });
  }

 private:
  bool search_, bundler_;
};

// One daemon with every feature; before_start sees its services before anything runs.
struct Node : LocalNode {
  Node(TempDir& dir, const std::string& name,
       const std::function<void(daemon::Services&)>& before_start, bool search = false,
       bool bundler = false)
      : LocalNode(dir, name) {
    daemon::Options options;
    options.Features = features::All();
    options.Features.push_back(std::make_unique<fixtureFeature>(search, bundler));
    d = daemon::Daemon::New(cfg, id, db.get(), std::move(options));
    before_start(d->services());
    d->Start();
  }
  ~Node() { d->Stop(); }

  // A request through the front door with the root token; the status must be want (any when
  // want is 0).
  json call(const std::string& method, const std::string& target, const json& body = nullptr,
            int want = 200) {
    daemon::Request req{
        .Method = method, .Target = target, .Body = body.is_null() ? "" : body.dump()};
    req.Header.emplace_back("Authorization", "Bearer " + d->GetAPIToken());
    daemon::Response res;
    d->ServeHTTP(req, res);
    if (want) {
      EXPECT_EQ(res.Status, want) << method << " " << target << ": " << res.Body;
    }
    return json::parse(res.Body, nullptr, false);
  }
  int status(const std::string& target) {
    daemon::Request req{.Method = "GET", .Target = target};
    req.Header.emplace_back("Authorization", "Bearer " + d->GetAPIToken());
    daemon::Response res;
    d->ServeHTTP(req, res);
    return res.Status;
  }
  std::string state(const std::string& task) {
    json t = call("GET", "/api/tasks/" + task, nullptr, 0);
    return t.is_object() ? t.value("state", "") : "";
  }
  void connectTo(Node& other) {
    call("POST", "/api/peers/connect",
         {{"addr",
           "/ip4/127.0.0.1/tcp/" + std::to_string(other.port) + "/p2p/" + other.d->peerIDText()}});
  }

  std::unique_ptr<daemon::Daemon> d;
};

// Polls until cond holds; false after the (scaled) deadline.
template <class F>
bool eventually(F cond, std::chrono::seconds deadline = 30s) {
  return WaitUntil(cond, deadline);
}

std::string line(const tasks::TaskMoved& e) {
  return e.Task.ID + " " + e.Action + " " + e.Task.State + (e.FromPeer ? " peer" : " own");
}

TEST(FeatureEvents, TaskObserversSeeEveryMoveInOrderAndChangeNoAnswer) {
  TempDir dir;
  Seen a1, a2, b1, b2;
  // Two good observers on each node with one that throws on every event between them.
  auto observe = [](Seen& first, Seen& second) {
    return [&first, &second](daemon::Services& s) {
      s.Observe<tasks::TaskMoved>("first",
                                  [&first](const tasks::TaskMoved& e) { first.add(line(e)); });
      s.Observe<tasks::TaskMoved>(
          "thrower", [](const tasks::TaskMoved&) { throw std::runtime_error("observer fault"); });
      s.Observe<tasks::TaskMoved>("second",
                                  [&second](const tasks::TaskMoved& e) { second.add(line(e)); });
    };
  };
  Node a(dir, "a", observe(a1, a2), /*search=*/true);
  Node b(dir, "b", observe(b1, b2), /*search=*/false, /*bundler=*/true);
  b.connectTo(a);
  std::vector<std::string> at_a, at_b;
  // Each move is awaited on both nodes before the next, so that the order is the test's own.
  auto moved = [&](const std::string& id, const std::string& action, const std::string& state,
                   bool by_a) {
    at_a.push_back(id + " " + action + " " + state + (by_a ? " own" : " peer"));
    at_b.push_back(id + " " + action + " " + state + (by_a ? " peer" : " own"));
    for (Seen* s : {&a1, &a2}) ASSERT_EQ(s->atLeast(at_a.size()), at_a);
    for (Seen* s : {&b1, &b2}) ASSERT_EQ(s->atLeast(at_b.size()), at_b);
  };
  // A new task reaches the claimant's node by gossip; the mesh may still be forming, so the
  // publisher announces it again until it arrives.
  auto create = [&](const json& body) {
    json t = a.call("POST", "/api/tasks", body, 201);
    const std::string id = t.value("id", "");
    for (int i = 0; i < 8 && !eventually([&] { return b.state(id) == "created"; }, 5s); ++i) {
      a.call("POST", "/api/tasks/" + id + "/sync");
    }
    return t;
  };

  json t1 = create({{"title", "translate"}, {"reward", 1000}, {"require_deposit", true}});
  const std::string id1 = t1["id"];
  EXPECT_EQ(t1["state"], "created");
  EXPECT_EQ(t1["escrow_amount"], 1050);
  EXPECT_EQ(t1["related_plasma"], json::array({"bafkreirelated"}));  // from the provider
  moved(id1, "created", "created", true);
  json claim = b.call("POST", "/api/tasks/" + id1 + "/claim", json::object());
  EXPECT_EQ(claim["state"], "claimed");
  EXPECT_EQ(claim["claimant"], b.id.DID);
  ASSERT_TRUE(eventually([&] { return a.state(id1) == "claimed"; }));
  moved(id1, "claimed", "claimed", false);
  b.call("POST", "/api/tasks/" + id1 + "/bundle",
         {{"task", {{"title", "done"}}}, {"deliverable", {{"content", "bonjour"}}}});
  ASSERT_TRUE(eventually([&] { return a.status("/api/tasks/" + id1 + "/bundle") == 200; }));
  json sub = b.call("POST", "/api/tasks/" + id1 + "/submit", {{"result", "bonjour"}});
  EXPECT_EQ(sub["state"], "submitted");
  EXPECT_EQ(sub["has_bundle"], true);
  ASSERT_TRUE(eventually([&] { return a.state(id1) == "submitted"; }));
  moved(id1, "submitted", "submitted", false);
  json acc = a.call("POST", "/api/tasks/" + id1 + "/accept", json::object());
  EXPECT_EQ(acc["state"], "accepted");
  ASSERT_TRUE(eventually([&] { return b.state(id1) == "accepted"; }));
  moved(id1, "accepted", "accepted", true);

  // A submission without a bundle takes the one the blackboard provider builds.
  json t2 = create({{"title", "second"}, {"reward", 500}});
  const std::string id2 = t2["id"];
  moved(id2, "created", "created", true);
  b.call("POST", "/api/tasks/" + id2 + "/claim", json::object());
  ASSERT_TRUE(eventually([&] { return a.state(id2) == "claimed"; }));
  moved(id2, "claimed", "claimed", false);
  json sub2 = b.call("POST", "/api/tasks/" + id2 + "/submit", {{"result", "x"}});
  EXPECT_EQ(sub2["has_bundle"], true);
  ASSERT_TRUE(eventually([&] { return a.state(id2) == "submitted"; }));
  moved(id2, "submitted", "submitted", false);
  json rej = a.call("POST", "/api/tasks/" + id2 + "/reject", {{"reason", "wrong"}});
  EXPECT_EQ(rej["state"], "rejected");
  ASSERT_TRUE(eventually([&] { return b.state(id2) == "rejected"; }));
  moved(id2, "rejected", "rejected", true);

  json t3 = create({{"title", "third"}, {"reward", 100}});
  const std::string id3 = t3["id"];
  moved(id3, "created", "created", true);
  json cancel = a.call("POST", "/api/tasks/" + id3 + "/cancel", json::object());
  EXPECT_EQ(cancel["state"], "cancelled");
  ASSERT_TRUE(eventually([&] { return b.state(id3) == "cancelled"; }));
  moved(id3, "cancelled", "cancelled", true);
  // Refused moves publish nothing, and their answers are the routes' own.
  json again = a.call("POST", "/api/tasks/" + id3 + "/cancel", json::object(), 409);
  EXPECT_EQ(again["message"],
            "task is in 'cancelled' state; valid transitions: none (terminal state)");
  b.call("POST", "/api/tasks/" + id3 + "/claim", json::object(), 409);

  // Copies heard again (the outbox and board sync) moved nothing, so nothing came since.
  EXPECT_EQ(a1.atLeast(0), at_a);
  EXPECT_EQ(a2.atLeast(0), at_a);
  EXPECT_EQ(b1.atLeast(0), at_b);
  EXPECT_EQ(b2.atLeast(0), at_b);
  EXPECT_EQ(a.d->services().Events().Totals().Threw, at_a.size());
}

TEST(FeatureEvents, MessagesNamesCardsAndCreditsPublishTheirEvents) {
  TempDir dir;
  Seen a_names, b_names, a_cards, b_cards, a_credits, b_dms;
  Node a(dir, "a", [&](daemon::Services& s) {
    s.Observe<ans::NameChanged>("names", [&](const ans::NameChanged& e) {
      a_names.add(e.Action + " " + e.Record.Name + (e.FromPeer ? " peer" : " own"));
    });
    s.Observe<ans::CardChanged>("cards", [&](const ans::CardChanged& e) {
      a_cards.add(e.Action + " " + e.Card.ID + (e.FromPeer ? " peer" : " own"));
    });
    s.Observe<credits::CreditMoved>("credits", [&](const credits::CreditMoved& e) {
      const auto& c = e.Entry;
      a_credits.add(
          fmt::format("{} {} {} {}->{}", c.Type, c.Peer, c.Amount, c.ShellBefore, c.ShellAfter));
    });
  });
  Node b(dir, "b", [&](daemon::Services& s) {
    s.Observe<ans::NameChanged>("names", [&](const ans::NameChanged& e) {
      b_names.add(e.Action + " " + e.Record.Name + (e.FromPeer ? " peer " + e.Peer : " own"));
    });
    s.Observe<ans::CardChanged>("cards", [&](const ans::CardChanged& e) {
      b_cards.add(e.Action + " " + e.Card.ID + (e.FromPeer ? " peer " + e.Peer : " own"));
    });
    s.Observe<messages::DMReceived>("dms", [&](const messages::DMReceived& e) {
      b_dms.add(e.Message.ID + " " + e.Message.FromDID);
    });
  });
  b.connectTo(a);
  const std::string a_peer = a.d->peerIDText();

  // A direct message is published by its recipient once stored.
  json dm = a.call("POST", "/api/dm/send-plaintext", {{"to", b.id.DID}, {"plaintext", "hello"}});
  ASSERT_EQ(dm["sent"], true);
  const std::string dm_id = dm["id"];
  EXPECT_TRUE(b_dms.has(dm_id + " " + a.id.DID, 30s));

  // The node's own bootstrap grant, then a transfer: one event for each account it moved.
  json tr = a.call("POST", "/api/credits/transfer", {{"to", b.id.DID}, {"amount", 100}});
  EXPECT_EQ(tr["sender_event"]["amount"], 100);
  const std::string grant = "grant.bootstrap " + a.id.DID + " 5000 0->5000";
  EXPECT_EQ(a_credits.atLeast(3),
            (std::vector<std::string>{grant, "credit.transfer " + a.id.DID + " 100 5000->4900",
                                      "credit.transfer " + b.id.DID + " 100 0->100"}));
  // A movement recorded inside another package's transaction: a task's escrow.
  a.call("POST", "/api/tasks", {{"title", "escrowed"}, {"reward", 100}}, 201);
  EXPECT_TRUE(a_credits.has("lock.escrow " + a.id.DID + " 105 4900->4795", 30s));

  // Names and cards: the node's own change at once, the peer's when gossip brings it. The
  // gossip mesh may still be forming, so the owner renews until the peer hears.
  const std::string name = "agent://events/translator";
  json reg = a.call("POST", "/api/ans/register?confirm=true",
                    {{"name", name}, {"skills", {"translate"}}, {"description", "d"}});
  EXPECT_EQ(reg["registered"], true);
  std::vector<std::string> own{"registered " + name + " own"};
  for (int i = 0; i < 8 && !b_names.has(name + " peer " + a_peer, 5s); ++i) {
    a.call("POST", "/api/ans/register?confirm=true", {{"name", name}, {"description", "d"}});
    own.push_back("renewed " + name + " own");
  }
  // The first record the peer takes is a registration there, whichever version it was.
  EXPECT_EQ(b_names.atLeast(1).front(), "registered " + name + " peer " + a_peer);
  EXPECT_EQ(a_names.atLeast(own.size()), own);

  const std::string card = "agent://" + a.id.DID;
  json pub = a.call("POST", "/api/adp/publish", {{"name", "translator"}, {"skills", {"fr"}}});
  EXPECT_EQ(pub["id"], card);
  EXPECT_EQ(a_cards.atLeast(1).front(), "stored " + card + " own");
  for (int i = 0; i < 8 && !b_cards.has(card + " peer " + a_peer, 5s); ++i) {
    a.call("POST", "/api/adp/publish", {{"name", "translator"}, {"skills", {"fr"}}});
  }
  EXPECT_EQ(b_cards.atLeast(1).front(), "stored " + card + " peer " + a_peer);
  // The direct message was published once, however many paths brought it.
  EXPECT_EQ(b_dms.atLeast(0).size(), 1u);
}

}  // namespace
}  // namespace velk::testsupport
