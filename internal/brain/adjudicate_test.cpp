#include "internal/brain/adjudicate.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/base/error.h"

namespace velk::brain {
namespace {

struct U {
  std::string id, subject, object;
  double conf = 0.5;
  uint8_t type = 0;
  std::vector<std::string> tags{}, evidence{}, plasma{};
  std::string author = "A", parent = "";
};

std::shared_ptr<const Unit> mk(const U& x) {
  auto u = std::make_shared<Unit>();
  u->ID = x.id;
  u->Type = x.type;
  u->TaskID = "t";
  u->Scope = "global";
  u->ParentID = x.parent;
  u->Prov.AgentID = x.author;
  u->Content.Subject = x.subject;
  u->Content.Object = x.object;
  u->Content.Confidence = x.conf;
  u->Content.Domain = "dom";
  u->Content.Tags = x.tags;
  u->Content.EvidenceRefs = x.evidence;
  u->Content.PlasmaRefs = x.plasma;
  return u;
}

BoardState board(const std::vector<U>& units, const std::map<std::string, int64_t>& net) {
  BoardState b;
  b.TaskID = "t";
  b.Phase = BBPhase::kDeliberating;
  for (const auto& u : units) b.Units.push_back(mk(u));
  for (const auto& [id, n] : net) b.Votes[id] = VoteTally{n, {}};
  return b;
}

const NowFunc kNow = [] { return int64_t{5000}; };

TEST(Adjudication, Table) {
  struct Case {
    const char* name;
    BoardState b;
    std::string id, object;
    double conf;
  };
  const Case cases[] = {
      {"one claim", board({{"cog:claim:1", "s", "o", 0.8}}, {{"cog:claim:1", 2}}),
       "cog:conclusion:t", "o", 0.8},
      {"two of one subject",
       board({{"cog:claim:1", "s", "o1", 0.8}, {"cog:claim:2", "s", "o2", 0.6}},
             {{"cog:claim:1", 2}, {"cog:claim:2", 1}}),
       "cog:conclusion:t", "o1 (×2)", (0.8 * 0.8 + 0.6 * 0.3) / 1.1 * 1.05},
      {"three unrelated",
       board({{"cog:claim:1", "s1", "o1", 0.9},
              {"cog:claim:2", "s2", "o2", 0.8},
              {"cog:claim:3", "s3", "o3", 0.7}},
             {{"cog:claim:1", 3}, {"cog:claim:2", 2}, {"cog:claim:3", 1}}),
       "cog:conclusion:t", "o1 || supporting: s2 → o2; s3 → o3",
       (0.9 * 1.35 + 0.8 * 0.8 + 0.7 * 0.35) / (1.35 + 0.8 + 0.35) * 1.06},
      {"only evidence", board({{"cog:evidence:1", "s", "o", 0.9, 1}}, {}), "cog:conclusion:t:empty",
       "empty", 0},
      {"no positive net, no shared ref",
       board({{"cog:claim:1", "s", "o", 0.9, 0, {}, {}, {"cog:conclusion:x"}}},
             {{"cog:claim:1", 0}}),
       "cog:conclusion:t:empty", "empty", 0},
      {"net -2 with a shared reference",
       board({{"cog:claim:1", "s", "o", 0.6, 0, {}, {}, {"cog:conclusion:x"}},
              {"cog:evidence:1", "e", "f", 0.5, 1, {}, {}, {"cog:conclusion:x"}}},
             {{"cog:claim:1", -2}}),
       "cog:conclusion:t", "o", 0.6},
      {"capped at 1",
       board({{"cog:claim:1", "s", "o1", 1.0},
              {"cog:claim:2", "s", "o2", 1.0},
              {"cog:claim:3", "z", "o3", 1.0}},
             {{"cog:claim:1", 2}, {"cog:claim:2", 2}, {"cog:claim:3", 1}}),
       "cog:conclusion:t", "o1 || supporting: z → o3", 1.0},
  };
  for (const auto& c : cases) {
    Unit u = Adjudicate(c.b, "did:key:zNode", kNow);
    EXPECT_EQ(u.ID, c.id) << c.name;
    EXPECT_EQ(u.Content.Object, c.object) << c.name;
    EXPECT_NEAR(u.Content.Confidence, c.conf, 1e-9) << c.name;
    EXPECT_EQ(u.Content.Predicate, "concluded") << c.name;
    EXPECT_EQ(u.Scope, c.conf == 0 ? "local" : "global") << c.name;
    EXPECT_EQ(u.Prov.AgentID, "did:key:zNode");
    EXPECT_EQ(u.CRDT.Stamp.NodeID, "did:key:");
    EXPECT_EQ(u.CRDT.Stamp.Wall, 5000);
  }
}

TEST(Adjudication, EvidenceCitationsAndLists) {
  BoardState b =
      board({{"cog:claim:1",
              "s",
              "o",
              0.5,
              0,
              {"z", "a"},
              {"cog:evidence:e", "cog:evidence:none"},
              {"cog:conclusion:p"}},
             {"cog:claim:2", "q", "r", 0.5, 0, {"m"}, {}, {"cog:conclusion:p", "cog:conclusion:k"}},
             {"cog:evidence:e", "", "", 1.0, 1}},
            {{"cog:claim:1", 1}, {"cog:claim:2", 1}});
  Unit u = Adjudicate(b, "n", kNow);
  // Claim 1 scores 0.25 + 0.1 (its evidence) and leads; claim 2 shares its reference, so both
  // are one cluster and both references are cited.
  EXPECT_EQ(u.ParentID, "cog:claim:1");
  EXPECT_EQ(u.Content.Object, "o (×2)");
  EXPECT_EQ(u.Content.Tags, (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(u.Content.EvidenceRefs, (std::vector<std::string>{"cog:evidence:e"}));
  EXPECT_EQ(u.Content.PlasmaRefs,
            (std::vector<std::string>{"cog:conclusion:k", "cog:conclusion:p"}));
}

TEST(Adjudication, PhaseAndScoreEdges) {
  BoardState b = board({{"cog:claim:1", "s", "o", 0.8}}, {{"cog:claim:1", 2}});
  b.Phase = BBPhase::kActive;
  try {
    Adjudicate(b, "n", kNow);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cannot adjudicate in phase active");
  }
  // A revision penalty larger than the score drives the sum below zero: confidence 0.
  BoardState neg = board({{"cog:claim:1", "s", "o", 0.1}}, {{"cog:claim:1", 1}});
  auto u = std::make_shared<Unit>(*neg.Units[0]);
  u->SSS = SSS{};
  u->SSS->MetaCognition = Reflection{"", 0, "rethink"};
  neg.Units[0] = u;
  EXPECT_EQ(Adjudicate(neg, "n", kNow).Content.Confidence, 0.0);
}

TEST(ContributionMetrics, Table) {
  BoardState b;
  b.Members = {"A", "B", "C"};
  b.Units = {mk({"cog:claim:a1", "", "", 0.5, 0, {}, {}, {}, "A", "cog:claim:c1"}),
             mk({"cog:claim:a2", "", "", 0.5, 0, {}, {"cog:claim:a1"}, {}, "A"}),
             mk({"cog:claim:b1", "", "", 0.5, 0, {}, {}, {}, "B"}),
             mk({"cog:claim:c1", "", "", 0.5, 0, {}, {}, {}, "C"}),
             mk({"cog:claim:x1",
                 "",
                 "",
                 0.5,
                 0,
                 {},
                 {"cog:claim:a1", "cog:claim:a2"},
                 {},
                 "X",
                 "cog:claim:a2"})};
  b.Votes["cog:claim:a1"] = {1, {}};
  b.Votes["cog:claim:a2"] = {2, {}};
  b.Votes["cog:claim:b1"] = {0, {}};
  b.Seats = {Seat{"s1", "integrator", "B", "open"}, Seat{"s2", "worker", "B", "open"}};
  auto m = DeriveContributionMetrics(b);
  ASSERT_EQ(m.size(), 3u);
  // A: 2 accepted, 2 posted, cited once by X (two refs and a parent of one author count once)
  // and never by its own units: raw 3*2 + 2 + 2 = 10. B: 1 + 4 = 5. C: 1 + 2 = 3.
  EXPECT_EQ(m[0].EvidenceCitedDownstream, 1);
  EXPECT_EQ(m[1].SeatRole, "integrator");
  EXPECT_EQ(m[1].IntegrationAction, 1);
  EXPECT_EQ(m[2].EvidenceCitedDownstream, 1);
  int64_t sum = 0;
  for (const auto& x : m) sum += x.WeightBPS;
  EXPECT_EQ(sum, 7000);
  EXPECT_EQ(m[0].WeightBPS, 3890);  // 10*7000/18 = 3888 plus the remainder of 2
  EXPECT_EQ(m[1].WeightBPS, 1944);
  EXPECT_EQ(m[2].WeightBPS, 1166);

  // Raw 8, 5 and 3: 3500, 2187, 1312 and the missing 1 to the highest.
  BoardState p;
  p.Members = {"A", "B", "C"};
  p.Units = {mk({"cog:claim:a1", "", "", 0.5, 0, {}, {}, {}, "A", "cog:claim:c1"}),
             mk({"cog:claim:a2", "", "", 0.5, 0, {}, {}, {}, "A"}),
             mk({"cog:claim:b1", "", "", 0.5, 0, {}, {}, {}, "B"}),
             mk({"cog:claim:c1", "", "", 0.5, 0, {}, {}, {}, "C"})};
  p.Votes["cog:claim:a1"] = {1, {}};
  p.Votes["cog:claim:a2"] = {1, {}};
  p.Seats = {Seat{"s", "integrator", "B", "open"}};
  auto w = DeriveContributionMetrics(p);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].WeightBPS, 3501);
  EXPECT_EQ(w[1].WeightBPS, 2187);
  EXPECT_EQ(w[2].WeightBPS, 1312);

  BoardState idle;
  idle.Members = {"A", "B"};
  for (const auto& x : DeriveContributionMetrics(idle)) {
    EXPECT_EQ(x.WeightBPS, 0);
    EXPECT_EQ(x.UnitsPosted, 0);
  }
  EXPECT_TRUE(DeriveContributionMetrics(BoardState{}).empty());
}

TEST(ContributionMetrics, FromALiveBoard) {
  Blackboard bb("t", "A", "nodeA", 0);
  bb.Join("A");
  bb.Join("B");
  auto u = mk({"cog:claim:1", "s", "o", 0.8, 0, {}, {}, {}, "A"});
  bb.AddUnit(u);
  bb.Vote("cog:claim:1", "B", 1);
  bb.Vote("cog:claim:1", "A", 1);
  bb.StartDeliberation();
  BoardState s = StateOf(bb);
  EXPECT_EQ(s.Phase, BBPhase::kDeliberating);
  EXPECT_EQ(s.Votes["cog:claim:1"].Net, 2);
  Unit c = Adjudicate(s, "nodeA", kNow);
  EXPECT_EQ(c.ID, "cog:conclusion:t");
  EXPECT_NEAR(c.Content.Confidence, 0.8, 1e-9);
  auto m = DeriveContributionMetrics(s);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].ContributorDID, "A");
  EXPECT_EQ(m[0].WeightBPS, 7000);
}

TEST(Admission, Table) {
  struct Case {
    double conf;
    size_t voters;
    const char* scope;
    uint8_t type;
    bool want;
  };
  const Case cases[] = {
      {0.5, 1, "global", 2, true},  {0.4999, 1, "global", 2, false},
      {0.9, 0, "global", 2, false}, {0.9, 3, "local", 2, false},
      {0.9, 3, "global", 0, false}, {std::nan(""), 3, "global", 2, false},
      {1.0, 5, "global", 2, true},
  };
  for (const auto& c : cases) {
    Unit u;
    u.Type = c.type;
    u.Scope = c.scope;
    u.Content.Confidence = c.conf;
    EXPECT_EQ(Admits(u, c.voters), c.want) << c.conf << " " << c.voters << " " << c.scope;
  }
  Unit u = *mk({"cog:conclusion:t", "s", "o", 0.7, 2, {"x"}});
  u.Prov.CreatedAt = 0;
  PlasmaConclusion p = PlasmaFromUnit(u, "did:key:zMe", 77);
  EXPECT_EQ(p.CreatedAt, 77);
  EXPECT_EQ(p.Importance, 0.7);
  EXPECT_EQ(p.Author, "did:key:zMe");
  EXPECT_EQ(p.Tags, std::vector<std::string>{"x"});
  EXPECT_EQ(p.CiteCount, 0);
}

}  // namespace
}  // namespace velk::brain
