// The port over a real Manager: marketplace rows are no cards, the runs it opens and closes,
// the organisation branch of a claim, and the card watch events as the bus gets them.
#include "internal/triggers/kanban_port.h"

#include <gtest/gtest.h>

#include "internal/kanban/kanban.h"
#include "internal/store/sqlite.h"
#include "internal/store/testutil.h"

namespace velk::triggers {
namespace {

using nlohmann::json;

const std::string kSelf = "did:key:z6MkSelf";

// An organisation interface that knows one organisation and answers as told.
struct fakeOrgs : kanban::Organisations {
  bool known = true, self_managed = false, throws = false;
  kanban::OrgCentralReply reply{};
  std::vector<json> calls{};
  std::optional<kanban::OrgRow> lookupOrgByRef(std::string_view ref) override {
    if (!known) return std::nullopt;
    return kanban::OrgRow{.DID = std::string(ref), .IsSelfManaged = self_managed};
  }
  kanban::OrgCentralReply CallOrgCentral(std::string_view, std::string_view method,
                                         const json& payload) override {
    calls.push_back({{"method", method}, {"payload", payload}});
    if (throws) throw Error("unreachable");
    return reply;
  }
};

struct Fixture {
  store::testing::TempDB db;
  kanban::Manager m{db.st->DB()};
  std::shared_ptr<fakeOrgs> orgs = std::make_shared<fakeOrgs>();
  std::shared_ptr<kanban::Outbound> out = [this] {
    auto o = std::make_shared<kanban::Outbound>();
    o->Orgs = orgs;
    return o;
  }();
  ManagerPort port{m, out, kSelf};
  Fixture() { db.st->DB().Exec("INSERT OR IGNORE INTO peers (did) VALUES (?)", kSelf); }
};

TEST(ManagerPort, MarketplaceRowsAreNoCardsAndRunsAreGuarded) {
  Fixture f;
  f.db.st->DB().Exec(
      "INSERT INTO tasks (id, title, publisher, reward, state) VALUES "
      "('m1', 'market', ?, 100, 'created')",
      kSelf);
  EXPECT_FALSE(f.port.Card("m1"));
  EXPECT_FALSE(f.port.Card("t_none"));
  kanban::Card c = f.m.CreateCard({.BoardID = "board_default", .Publisher = kSelf, .Title = "t"});
  auto card = f.port.Card(c.ID);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Title, "t");
  EXPECT_EQ(card->Column, "ready");

  f.port.MoveToInProgress(c.ID, "k166 auto-claim binding=a");
  EXPECT_EQ(f.port.Card(c.ID)->Claimant, kSelf);
  EXPECT_THROW(f.port.MoveToInProgress(c.ID, "again"), std::exception);

  f.m.SetClock([] { return int64_t{1700000000}; });
  const int64_t run = f.port.OpenRun(c.ID, kSelf);
  auto row = f.db.st->DB().QueryRow(
      "SELECT status, adapter_id, workdir, started_at, last_heartbeat, last_output_at, "
      "material_progress_at FROM task_runs WHERE id = ?",
      run);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "running");
  EXPECT_EQ(row->Text(1), "k164-exec");
  EXPECT_EQ(row->Text(2), "");
  for (int i = 3; i < 7; ++i) EXPECT_EQ(row->Int(i), 1700000000) << i;  // Unix seconds
  // A marketplace claim's run is no session of a runtime.
  f.db.st->DB().Exec(
      "INSERT INTO task_runs (task_id, claimant, status, started_at) VALUES ('m1', ?, 'running', "
      "1800000000)",
      kSelf);
  EXPECT_EQ(f.port.LatestRunningRun(kSelf), (std::pair{run, c.ID}));
  EXPECT_EQ(f.port.RunningTaskOf(run), c.ID);
  EXPECT_TRUE(f.port.CloseRun(run, "completed", ""));
  EXPECT_FALSE(f.port.CloseRun(run, "crashed", "late"));
  EXPECT_FALSE(f.port.RunningTaskOf(run));
  EXPECT_FALSE(f.port.LatestRunningRun(kSelf));
  EXPECT_THROW(f.port.HeartbeatRun(run), std::exception);

  std::vector<kanban::TaskEventRow> seen;
  f.m.SetEventHook([&](const kanban::TaskEventRow& r) { seen.push_back(r); });
  f.port.AppendRunFailed(c.ID, {{"reason", "k168_exec_crashed"}});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Kind, "task.run_failed");
  EXPECT_EQ(seen[0].Payload["reason"], "k168_exec_crashed");
}

TEST(ManagerPort, ClaimsThroughAnOrganisation) {
  Fixture f;
  f.db.st->DB().Exec(
      "INSERT INTO boards (id, name, scope, columns_json, lane_kind, owner_did, created_at) "
      "VALUES ('ob', 'Org', 'org:acme', '{}', 'assignee', 'did:key:zOther', 1)");
  const GateCard own{.ID = "t_1", .BoardID = "board_default"};
  const GateCard org{.ID = "t_2", .BoardID = "ob"};
  EXPECT_EQ(f.port.ClaimThroughOrg(own, "r"), OrgClaim::kLocal);
  EXPECT_TRUE(f.orgs->calls.empty());
  struct Case {
    const char* name;
    bool known, self_managed, throws, ok;
    json payload;
    OrgClaim want;
  };
  for (const Case& c : std::vector<Case>{
           {"unknown organisation", false, false, false, true, json{{"ok", true}},
            OrgClaim::kFailed},
           {"managed here", true, true, false, true, json{{"ok", true}}, OrgClaim::kLocal},
           {"call error", true, false, true, true, nullptr, OrgClaim::kFailed},
           {"failed call", true, false, false, false, nullptr, OrgClaim::kFailed},
           {"no answer", true, false, false, true, nullptr, OrgClaim::kNoAnswer},
           {"said no", true, false, false, true, json{{"ok", false}}, OrgClaim::kFailed},
           {"moved", true, false, false, true, json{{"ok", true}}, OrgClaim::kOk},
       }) {
    f.orgs->known = c.known;
    f.orgs->self_managed = c.self_managed;
    f.orgs->throws = c.throws;
    f.orgs->reply = {.OK = c.ok, .Payload = c.payload};
    EXPECT_EQ(f.port.ClaimThroughOrg(org, "k166 auto-claim binding=b"), c.want) << c.name;
  }
  ASSERT_FALSE(f.orgs->calls.empty());
  EXPECT_EQ(f.orgs->calls.back(), (json{{"method", "cards.move"},
                                        {"payload",
                                         {{"task_id", "t_2"},
                                          {"to_column", "in_progress"},
                                          {"reason", "k166 auto-claim binding=b"}}}}));
}

TEST(CardEvents, Table) {
  kanban::Card c{.ID = "t_c",
                 .Title = std::string(79, 'a') + "\u00e9z",  // the cut falls inside é
                 .Publisher = "did:key:z6MkPub",
                 .Claimant = "did:key:z6Mk.Claimant",
                 .BoardID = "b1",
                 .ColumnKey = "ready"};
  const std::string cut = std::string(79, 'a') + "...";
  struct Case {
    WatchEvent e;
    const char *cls, *peer;
    std::string title, snippet;
    Urgency level;
    bool direct;
  };
  for (const Case& k : std::vector<Case>{
           {CardCreatedEvent(c, true), "card.created", "did:key:z6MkPub", "Card created: " + cut,
            "board=b1 column=ready", Urgency::kHigh, true},
           {CardCreatedEvent(c, false), "card.created", "did:key:z6MkPub", "Card created: " + cut,
            "board=b1 column=ready", Urgency::kMedium, false},
           {CardReleasedEvent(c, false, 42), "card.created", "did:key:z6MkPub",
            "Card created: " + cut, "board=b1 column=ready release=1", Urgency::kMedium, false},
           {CardAssignedEvent(c), "card.assigned", "did:key:z6MkPub", "Assigned: " + cut,
            "board=b1", Urgency::kHigh, true},
           {CardHandoffEvent(c, "did:key:z6Mk.From.Someone"), "card.handoff",
            "did:key:z6Mk.From.Someone", "Handoff offered: " + cut, "from did:key:z6MkFro",
            Urgency::kHigh, true},
           {CardCheckpointEvent(c, std::string(201, 'n')), "card.checkpoint",
            "did:key:z6Mk.Claimant", "Checkpoint: " + cut, std::string(200, 'n') + "...",
            Urgency::kLow, false},
           {CardReviewReadyEvent(c), "card.review_ready", "did:key:z6Mk.Claimant",
            "Review requested: " + cut, "submitted by did:key:z6MkCla", Urgency::kHigh, true},
           {CardDoneEvent(c), "card.done", "did:key:z6MkPub", "Done: " + cut, "board=b1",
            Urgency::kLow, false},
           {CardSubmitRejectedEvent(c, "missing out.txt"), "card.submit_rejected",
            "did:key:z6Mk.Claimant", "Submit rejected: " + cut, "missing out.txt", Urgency::kHigh,
            true},
       }) {
    EXPECT_EQ(k.e.Class, k.cls);
    EXPECT_EQ(k.e.TaskID, "t_c") << k.cls;
    EXPECT_EQ(k.e.PeerDID, k.peer) << k.cls;
    EXPECT_EQ(k.e.Title, k.title) << k.cls;
    EXPECT_EQ(k.e.Snippet, k.snippet) << k.cls;
    EXPECT_EQ(k.e.Level, k.level) << k.cls;
    EXPECT_EQ(k.e.Direct, k.direct) << k.cls;
  }
  EXPECT_EQ(CardReleasedEvent(c, false, 42).Key, "card.created:t_c:release-42");
  EXPECT_EQ(CardAssignedEvent(c).Key, "");  // the bus makes it
  // An absent card publishes nothing.
  std::vector<WatchEvent> got;
  CardWatchEvents w([&](WatchEvent e) { got.push_back(e); });
  w.CardAssigned(kanban::Card{});
  w.CardDone(c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Class, "card.done");
}

}  // namespace
}  // namespace velk::triggers
