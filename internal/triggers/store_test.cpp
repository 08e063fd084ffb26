#include "internal/triggers/store.h"

#include <gtest/gtest.h>

#include "internal/store/testutil.h"

namespace velk::triggers {
namespace {

using store::testing::TempDB;

TEST(TriggerStore, BindingsRoundTrip) {
  TempDB db;
  TriggerStore st(db.st->DB());
  AgentSelfBinding b{.Name = "h", .Backend = "hermes", .Token = "tok"};
  st.PutBinding(b);
  auto raw = db.st->DB().QueryRow(
      "SELECT last_health_at, config_json FROM agent_bindings WHERE name = 'h'");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Int(0), -62135596800);
  EXPECT_EQ(raw->Text(1), "null");
  AgentSelfBinding back = st.GetBinding("h");
  EXPECT_EQ(back.LastHealthAt, kZeroUnix);
  EXPECT_FALSE(back.Config);
  auto j = ToJSON(back, false);
  EXPECT_FALSE(j.contains("config"));
  EXPECT_FALSE(j.contains("token"));
  EXPECT_EQ(j["last_health_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(ToJSON(back, true)["token"], "tok");

  AgentSelfBinding second{.Name = "h", .Backend = "noop", .Config = nlohmann::json{{"a", 1}}};
  st.PutBinding(second);
  back = st.GetBinding("h");
  EXPECT_EQ(back.Backend, "noop");
  EXPECT_EQ(back.Token, "") << "a replaced row keeps nothing of the old one";
  ASSERT_TRUE(back.Config);

  st.UpdateBindingState("h", "live", "rt-1", "fp-1");
  st.UpdateBindingState("h", "live", "", "");
  back = st.GetBinding("h");
  EXPECT_EQ(back.RuntimeSessionID, "rt-1");
  EXPECT_EQ(back.SessionState, "live");

  for (auto op : std::vector<std::function<void()>>{
           [&] { st.GetBinding("none"); }, [&] { st.DeleteBinding("none"); },
           [&] { st.UpdateBindingState("none", "live", "", ""); }}) {
    try {
      op();
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_TRUE(Is(e, ErrBindingNotFound));
      EXPECT_STREQ(e.what(), "agent binding not found");
    }
  }
  EXPECT_NO_THROW(st.TouchBindingHealth("none", true));
  EXPECT_NO_THROW(st.TouchBindingWake("none"));
  AgentSelfBinding unnamed;
  EXPECT_THROW(st.PutBinding(unnamed), Error);
}

TEST(TriggerStore, DeleteKeepsHistoryAndDropsWatches) {
  TempDB db;
  TriggerStore st(db.st->DB());
  AgentSelfBinding b{.Name = "w", .Backend = "noop"};
  st.PutBinding(b);
  st.AddBBWatch("w", "board1");
  st.AddBBWatch("w", "board1");
  EXPECT_EQ(st.ListBoardsForBinding("w").size(), 1u);
  WakeupHistoryRow r{.EventKey = "k",
                     .EventClass = "c",
                     .BindingName = "w",
                     .Layer = "noted",
                     .Outcome = "suppressed"};
  st.InsertWakeupHistory(r);
  EXPECT_GT(r.ID, 0);
  st.DeleteBinding("w");
  EXPECT_TRUE(st.ListBoardsForBinding("w").empty());
  EXPECT_EQ(st.ListWakeupHistory({}).size(), 1u);
}

TEST(TriggerStore, HistoryOrderAndFilters) {
  TempDB db;
  TriggerStore st(db.st->DB());
  int64_t now = NowUnix();
  for (int i = 0; i < 5; i++) {
    WakeupHistoryRow r{.EventKey = "k" + std::to_string(i),
                       .EventClass = i % 2 ? "a" : "b",
                       .BindingName = i < 3 ? "x" : "y",
                       .Layer = "noted",
                       .Outcome = i == 4 ? "dispatched" : "suppressed",
                       .CreatedAt = i == 0 ? now - 1000 : now};
    st.InsertWakeupHistory(r);
  }
  auto all = st.ListWakeupHistory({});
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].EventKey, "k4") << "same second: higher id first";
  EXPECT_EQ(all[4].EventKey, "k0");
  EXPECT_EQ(st.ListWakeupHistory({.Binding = "y", .Outcome = "dispatched"}).size(), 1u);
  EXPECT_EQ(st.ListWakeupHistory({.Class = "a"}).size(), 2u);
  EXPECT_EQ(st.ListWakeupHistory({.Since = now - 10}).size(), 4u);
  EXPECT_EQ(
      st.ListWakeupHistory(
            {.Binding = "x", .Class = "b", .Outcome = "suppressed", .Since = now - 10, .Limit = 1})
          .size(),
      1u);
  EXPECT_EQ(st.PruneHistory(now - 10), 1);
}

TEST(TriggerStore, DedupAndPendingQueue) {
  TempDB db;
  TriggerStore st(db.st->DB());
  int64_t now = NowUnix();
  st.MarkDeduped("live", now + 60);
  st.MarkDeduped("now", now);
  st.MarkDeduped("old", now - 5);
  EXPECT_TRUE(st.IsDeduped("live"));
  EXPECT_FALSE(st.PeekDeduped("now"));
  EXPECT_FALSE(st.IsDeduped("now")) << "a mark that ends in the current second has ended";
  EXPECT_FALSE(db.st->DB().QueryRow("SELECT 1 FROM wakeup_dedup WHERE event_key='now'"));
  EXPECT_EQ(st.PurgeExpiredDedup(), 1);
  EXPECT_FALSE(st.IsDeduped("missing"));

  for (int i = 0; i < 40; i++) st.EnqueuePendingWakeup("b", "{\"n\":" + std::to_string(i) + "}");
  auto first = st.DrainPendingWakeups("b", 0);
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(first[0].Payload, "{\"n\":0}");
  auto rest = st.DrainPendingWakeups("b", 0);
  ASSERT_EQ(rest.size(), 8u);
  EXPECT_EQ(rest[0].Payload, "{\"n\":32}");
  EXPECT_TRUE(st.PendingBindings().empty());
}

}  // namespace
}  // namespace velk::triggers
