#include <gtest/gtest.h>

#include <random>

#include "internal/identity/identity.h"
#include "internal/kanban/kanban.h"
#include "internal/kanban/remote.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace velk::kanban {
namespace {

const identity::Identity kRA = identity::Generate(), kRB = identity::Generate(),
                         kRX = identity::Generate();

Card remoteCard() {
  TaskSpec spec;
  spec.Goal = "ship it";
  return Card{.ID = "t_0123456789ab",
              .Title = "a card",
              .Publisher = kRA.DID,
              .BoardID = "b1",
              .ColumnKey = "ready",
              .State = "created",
              .Spec = spec,
              .AcceptanceMode = "human",
              .CreatedAt = "2026-12-17T10:00:00Z"};
}

cardGossipMsg remoteMsg(const std::string& action, const Card& c, const identity::Identity& by,
                        int64_t version, int64_t at = 1'800'000'000) {
  cardGossipMsg m{.Action = action, .Card = c, .Version = version};
  m.Event = TaskEventRow{.TaskID = c.ID, .Kind = action, .Actor = by.DID, .CreatedAt = at};
  SignCardMsg(m, by.PrivateKey, by.DID);
  return m;
}

TEST(CardMessage, SignatureCoversTheWholeMessage) {
  cardGossipMsg m = remoteMsg("card.created", remoteCard(), kRA, 1);
  cardGossipMsg back = DecodeCardMsg(EncodeCardMsg(m));
  EXPECT_NO_THROW(VerifyCardMsg(back));
  EXPECT_EQ(back.Card.Spec->Goal, "ship it");
  std::vector<std::function<void(cardGossipMsg&)>> tamper{
      [](cardGossipMsg& t) { t.Card.ColumnKey = "done"; },
      [](cardGossipMsg& t) { t.Card.Claimant = kRX.DID; },
      [](cardGossipMsg& t) { t.Card.Spec->Goal = "other"; },
      [](cardGossipMsg& t) {
        t.Event.Payload = {{"x", 1}};
      },
      [](cardGossipMsg& t) { t.BoardScope = "public"; },
      [](cardGossipMsg& t) { t.Version = 9; },
      [](cardGossipMsg& t) { t.Action = "card.moved"; },
      [](cardGossipMsg& t) { t.Sender = kRX.DID; },  // signed by A, naming X
      [](cardGossipMsg& t) { t.Sig = ""; },
  };
  for (size_t i = 0; i < tamper.size(); ++i) {
    cardGossipMsg t = back;
    tamper[i](t);
    EXPECT_ANY_THROW(VerifyCardMsg(t)) << i;
  }
}

TEST(CardMessage, ValidationRefusesMalformedFields) {
  struct Case {
    const char* name;
    std::function<void(cardGossipMsg&)> change;
  };
  const std::string many = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += (i ? "," : "") + identity::Generate().DID;
    return s;
  }();
  for (const auto& c : std::vector<Case>{
           {"shell id", [](cardGossipMsg& m) { m.Card.ID = "t_$(rm -rf /)"; }},
           {"org scope", [](cardGossipMsg& m) { m.BoardScope = "org:did:key:zOrg"; }},
           {"thousand DIDs", [&](cardGossipMsg& m) { m.Card.Claimant = many; }},
           {"bad did", [](cardGossipMsg& m) { m.Card.ReviewerDID = "did:web:x"; }},
           {"column", [](cardGossipMsg& m) { m.Card.ColumnKey = "limbo"; }},
           {"state", [](cardGossipMsg& m) { m.Card.State = "accepted"; }},
           {"no spec", [](cardGossipMsg& m) { m.Card.Spec.reset(); }},
           {"no version", [](cardGossipMsg& m) { m.Version = 0; }},
           {"event of another", [](cardGossipMsg& m) { m.Event.Actor = kRX.DID; }},
           {"event time", [](cardGossipMsg& m) { m.Event.CreatedAt = 0; }},
           {"action", [](cardGossipMsg& m) { m.Action = "card.deleted"; }},
           {"title", [](cardGossipMsg& m) { m.Card.Title = std::string(2000, 'x'); }},
       }) {
    cardGossipMsg m = remoteMsg("card.created", remoteCard(), kRA, 1);
    c.change(m);
    EXPECT_ANY_THROW(validateCardMsg(m)) << c.name;
  }
  EXPECT_NO_THROW(validateCardMsg(remoteMsg("card.created", remoteCard(), kRA, 1)));
}

TEST(CardMessage, ChangesNeedTheSendersRoleOnTheLocalCopy) {
  const Card local = remoteCard();
  Card claimed = local;
  claimed.ColumnKey = "in_progress";
  claimed.State = "claimed";
  claimed.Claimant = kRB.DID;
  struct Case {
    const char* name;
    std::optional<Card> local;
    std::function<void(Card&)> change;
    const identity::Identity* by;
    std::string action;
    bool allowed;
  };
  auto same = [](Card&) {};
  for (const auto& c : std::vector<Case>{
           {"new from publisher", std::nullopt, same, &kRA, "card.created", true},
           {"new from another", std::nullopt, same, &kRX, "card.created", false},
           {"claim for self", local,
            [](Card& c) { c.ColumnKey = "in_progress", c.State = "claimed", c.Claimant = kRB.DID; },
            &kRB, "card.moved", true},
           {"claim for another", local,
            [](Card& c) { c.ColumnKey = "in_progress", c.State = "claimed", c.Claimant = kRX.DID; },
            &kRB, "card.moved", false},
           {"stranger moves", local, [](Card& c) { c.ColumnKey = "draft", c.State = "created"; },
            &kRX, "card.moved", false},
           {"stranger pauses", claimed, [](Card& c) { c.RunPauseReason = "user_paused"; }, &kRX,
            "card.paused", false},
           {"claimant pauses", claimed, [](Card& c) { c.RunPauseReason = "user_paused"; }, &kRB,
            "card.paused", true},
           {"claimant changes spec", claimed, [](Card& c) { c.Spec->Goal = "mine now"; }, &kRB,
            "card.moved", false},
           {"claimant changes title", claimed, [](Card& c) { c.Title = "mine"; }, &kRB,
            "card.moved", false},
           {"claimant submits", claimed,
            [](Card& c) { c.ColumnKey = "in_review", c.State = "submitted"; }, &kRB,
            "card.submitted", true},
           {"claimant checkpoints", claimed, same, &kRB, "card.checkpoint", true},
           {"publisher checkpoints", claimed, same, &kRA, "card.checkpoint", false},
           {"claimant hands to another claimant", claimed, [](Card& c) { c.Claimant = kRX.DID; },
            &kRB, "card.moved", false},
           {"publisher changes publisher", local, [](Card& c) { c.Publisher = kRX.DID; }, &kRA,
            "card.moved", false},
       }) {
    Card in = c.local ? *c.local : local;
    c.change(in);
    cardGossipMsg m = remoteMsg(c.action, in, *c.by, 2);
    if (c.allowed) {
      EXPECT_NO_THROW(checkRemoteChange(c.local, m)) << c.name;
    } else {
      EXPECT_THROW(checkRemoteChange(c.local, m), Error) << c.name;
    }
  }
}

struct RemoteFixture {
  store::testing::TempDB db;
  Manager m{db.st->DB()};
  std::vector<TaskEventRow> hooked;
  RemoteFixture() {
    m.SetClock([] { return int64_t{1'800'000'000}; });
    m.SetEventHook([this](const TaskEventRow& r) { hooked.push_back(r); });
  }
  int64_t count(const std::string& q) { return db.st->DB().QueryRow(q)->Int(0); }
  int64_t traces() {
    return count(
        "SELECT (SELECT count(*) FROM tasks) + (SELECT count(*) FROM boards) + "
        "(SELECT count(*) FROM peers) + (SELECT count(*) FROM task_events)");
  }
};

TEST(ApplyRemoteCardEvent, NewCardMakesItsBoardAndLaterChangesNeverRollBack) {
  RemoteFixture f;
  ASSERT_EQ(f.m.ApplyRemoteCardEvent(remoteMsg("card.created", remoteCard(), kRA, 1)),
            RemoteApplied::kApplied);
  Board b = f.m.GetBoard("b1");
  EXPECT_EQ(b.OwnerDID, kRA.DID);
  EXPECT_EQ(b.Name, "b1");
  EXPECT_EQ(f.m.GetCard("t_0123456789ab").ColumnKey, "ready");

  Card claimed = remoteCard();
  claimed.ColumnKey = "in_progress", claimed.State = "claimed", claimed.Claimant = kRB.DID;
  ASSERT_EQ(f.m.ApplyRemoteCardEvent(remoteMsg("card.moved", claimed, kRB, 2)),
            RemoteApplied::kApplied);
  EXPECT_EQ(f.m.GetCard(claimed.ID).Claimant, kRB.DID);

  // The same message again, and an older copy, change nothing.
  EXPECT_EQ(f.m.ApplyRemoteCardEvent(remoteMsg("card.moved", claimed, kRB, 2)),
            RemoteApplied::kStale);
  EXPECT_EQ(f.m.ApplyRemoteCardEvent(remoteMsg("card.created", remoteCard(), kRA, 1)),
            RemoteApplied::kStale);
  EXPECT_EQ(f.m.GetCard(claimed.ID).ColumnKey, "in_progress");

  // Two checkpoints in the same second are two events; a late one is still recorded once.
  cardGossipMsg c1 = remoteMsg("card.checkpoint", claimed, kRB, 4);
  c1.Event.Payload = {{"summary", "one"}};
  SignCardMsg(c1, kRB.PrivateKey, kRB.DID);
  cardGossipMsg c0 = remoteMsg("card.checkpoint", claimed, kRB, 3);
  EXPECT_EQ(f.m.ApplyRemoteCardEvent(c1), RemoteApplied::kApplied);
  EXPECT_EQ(f.m.ApplyRemoteCardEvent(c0), RemoteApplied::kEventOnly);
  EXPECT_EQ(f.m.ApplyRemoteCardEvent(c0), RemoteApplied::kStale);
  EXPECT_EQ(f.count("SELECT count(*) FROM task_events WHERE kind = 'card.checkpoint'"), 2);
  EXPECT_EQ(f.count("SELECT max(created_at) FROM task_events"), 1'800'000'000);
  EXPECT_EQ(f.hooked.size(), 4u);
  EXPECT_EQ(f.hooked.back().Kind, "card.checkpoint");
}

TEST(ApplyRemoteCardEvent, RefusalsLeaveNoTrace) {
  RemoteFixture f;
  f.m.ApplyRemoteCardEvent(remoteMsg("card.created", remoteCard(), kRA, 1));
  f.m.CreateBoard({.ID = "mine", .Name = "mine", .Scope = "team", .OwnerDID = kRB.DID});
  const int64_t before = f.traces();
  Card moved = remoteCard();
  moved.ColumnKey = "draft";
  Card other_board = remoteCard();
  other_board.ID = "t_ffffffffffff";
  other_board.BoardID = "elsewhere";
  Card on_mine = remoteCard();
  on_mine.ID = "t_eeeeeeeeeeee";
  on_mine.BoardID = "mine";
  cardGossipMsg scope = remoteMsg("card.created", on_mine, kRA, 5);
  scope.BoardScope = "public";
  SignCardMsg(scope, kRA.PrivateKey, kRA.DID);
  for (const cardGossipMsg& m :
       {remoteMsg("card.moved", moved, kRX, 2), remoteMsg("card.created", other_board, kRX, 1)}) {
    EXPECT_THROW(f.m.ApplyRemoteCardEvent(m), Error);
  }
  EXPECT_EQ(f.traces(), before);
  // A card on a board that exists keeps the board's own scope.
  f.m.ApplyRemoteCardEvent(scope);
  EXPECT_EQ(f.m.GetBoard("mine").Scope, "team");

  // A marketplace task is no card.
  f.db.st->DB().Exec(
      "INSERT INTO tasks (id, title, publisher, reward, state) VALUES ('t_aaaaaaaaaaaa', 'm', ?, "
      "0, 'created')",
      kRA.DID);
  Card market = remoteCard();
  market.ID = "t_aaaaaaaaaaaa";
  EXPECT_THROW(f.m.ApplyRemoteCardEvent(remoteMsg("card.moved", market, kRA, 1)), Error);
}

TEST(CardMessage, OrganisationBoardsAreRefused) {
  RemoteFixture f;
  EXPECT_ANY_THROW(
      f.m.CreateBoard({.ID = "o", .Name = "o", .Scope = "org:did:key:z", .OwnerDID = kRA.DID}));
}

TEST(CardMessageFuzz, DecodingAnyBytesNeverCrashes) {
  std::mt19937 rng(62);
  const std::string good = EncodeCardMsg(remoteMsg("card.created", remoteCard(), kRA, 1));
  for (int i = 0; i < 3000; ++i) {
    std::string s = good;
    const int edits = 1 + rng() % 8;
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s[at] = static_cast<char>(rng());
          break;
        case 1:
          s.erase(at, 1 + rng() % 16);
          break;
        default:
          s.insert(at, 1, "{}[]\",:0"[rng() % 8]);
      }
      if (s.empty()) s = "{";
    }
    try {
      cardGossipMsg m = DecodeCardMsg(s);
      validateCardMsg(m);
      VerifyCardMsg(m);
    } catch (const std::exception&) {
    }
  }
  EXPECT_ANY_THROW(DecodeCardMsg(std::string(kMaxCardMessage + 1, ' ')));
}

}  // namespace
}  // namespace velk::kanban
