#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/brain/brainstore.h"
#include "internal/brain/compiler.h"
#include "internal/brain/consolidation.h"
#include "internal/brain/curator.h"
#include "internal/store/store.h"
#include "test/support/process.h"

namespace velk::brain {
namespace periphery_tests {

using protocol::ccp::Contract;
using protocol::ets::Template;

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

Contract withTimeout(const std::string& t) {
  Contract c;
  c.Commercial = protocol::ccp::Commercial{};
  c.Commercial->Timeout = t;
  return c;
}

TEST(Compiler, TimeoutTable) {
  constexpr int64_t kMin = 60 * 1000;
  struct Case {
    std::string timeout;
    int64_t ttl_ms;
  };
  for (const auto& c : std::vector<Case>{{"PT30M", 30 * kMin},
                                         {"P1DT12H", 36 * 60 * kMin},
                                         {"PT1H30M", 90 * kMin},
                                         {"PT1H1H", 120 * kMin},
                                         {"PT45S", 45000},
                                         // fall-backs to 2 hours
                                         {"PT5", 120 * kMin},
                                         {"P1M", 120 * kMin},
                                         {"P1W", 120 * kMin},
                                         {"PT1.5H", 120 * kMin},
                                         {"2H", 120 * kMin},
                                         {"P", 120 * kMin},
                                         {"PTH", 120 * kMin},
                                         {"", 120 * kMin},
                                         {"PT99999999999999999999H", 120 * kMin},
                                         {"PT9999999999H", 120 * kMin},
                                         {"P106752D", 120 * kMin}}) {
    Contract contract = withTimeout(c.timeout);
    EXPECT_EQ(Compile("t", "did:c", "node", &contract, nullptr)->TTLMs(), c.ttl_ms) << c.timeout;
  }
}

TEST(Compiler, DurationErrors) {
  EXPECT_EQ(errorOf([] { parseISO8601("2H"); }), "brain: invalid ISO 8601 duration \"2H\"");
  EXPECT_EQ(errorOf([] { parseISO8601("P1W"); }), "brain: unexpected char W in duration \"1W\"");
  EXPECT_EQ(errorOf([] { parseISO8601("PTH"); }), "brain: expected number");
  EXPECT_EQ(errorOf([] { parseISO8601("PT99999999999999999999H"); }), "brain: number out of range");
  EXPECT_EQ(errorOf([] { parseInt("1a"); }), "brain: invalid number \"1a\"");
  EXPECT_EQ(parseISO8601("PT5"), 0);
}

TEST(Compiler, SeatsFromTemplate) {
  Template t;
  t.Steps = {{.ID = "a"},
             {.ID = "b", .After = {"a"}, .Hints = {{"assignee", "reviewer"}}},
             {.ID = "c", .After = {"b"}}};
  auto b = Compile("t", "did:c", "node", nullptr, &t);
  auto seats = b->GetSeats();
  ASSERT_EQ(seats.size(), 3u);
  EXPECT_EQ(seats[0].Role, "any");
  EXPECT_EQ(seats[1].Role, "reviewer");
  EXPECT_EQ(seats[1].After, (std::vector<std::string>{"a"}));
  EXPECT_EQ(seats[2].Role, "any");
  for (const auto& s : seats) {
    EXPECT_EQ(s.State, "open");
    EXPECT_EQ(s.Source, "ets");
  }
  EXPECT_EQ(b->GetPhase(), BBPhase::kForming);
  EXPECT_EQ(b->TTLMs(), 7200 * 1000);

  auto plain = Compile("t", "did:c", "node", nullptr, nullptr);
  ASSERT_EQ(plain->GetSeats().size(), 1u);
  EXPECT_EQ(plain->GetSeats()[0].ID, "main");
  EXPECT_EQ(plain->GetSeats()[0].Role, "claimant");
}

TEST(Compiler, GateAndVerifications) {
  for (const auto& [mode, gated] : std::vector<std::pair<std::string, bool>>{
           {"targeted", true}, {"private", true}, {"Targeted", false}, {"open", false}}) {
    Contract c;
    c.Participation = protocol::ccp::Participation{};
    c.Participation->Mode = mode;
    auto b = Compile("t", "did:c", "node", &c, nullptr);
    b->Join("did:a");  // a gated board stays forming when members join
    b->Join("did:b");
    EXPECT_EQ(b->GetPhase() == BBPhase::kForming, gated) << mode;
    // Nor does a replica's snapshot of the same board, active over there.
    BBFullSnapshot snap = b->FullSnapshot();
    snap.Phase = "active";
    b->MergeSnapshot(snap);
    EXPECT_EQ(b->GetPhase() == BBPhase::kForming, gated) << mode;
  }
  Contract c;
  c.Verifications = {{.AcceptType = "review", .Authority = "x"},
                     {.AcceptType = "test", .Authority = "y"},
                     {.AcceptType = "review", .Authority = "z"}};
  auto seats = Compile("t", "did:c", "node", &c, nullptr)->GetSeats();
  EXPECT_EQ(seats[0].Hints,
            (std::map<std::string, std::string>{{"verify.review", "z"}, {"verify.test", "y"}}));
}

TEST(Sediment, PhaseAndSteps) {
  auto b = Compile("t", "did:c", "node", nullptr, nullptr);
  EXPECT_EQ(errorOf([&] { Sediment(*b); }),
            "brain: sediment requires concluded or archived phase, got forming");
  b->SetPhase(BBPhase::kDeliberating);
  EXPECT_EQ(errorOf([&] { Sediment(*b); }),
            "brain: sediment requires concluded or archived phase, got deliberating");
  b->SetPhase(BBPhase::kConcluded);
  Template t = Sediment(*b);
  EXPECT_EQ(t.Version, "1.0");
  EXPECT_EQ(t.EffectiveRole(), "hint");
  ASSERT_EQ(t.Steps.size(), 1u);
  EXPECT_EQ(t.Steps[0].Description, "Sedimented from seat main");
  EXPECT_EQ(t.Steps[0].Hints,
            (std::map<std::string, std::string>{
                {"seat.role", "claimant"}, {"seat.source", "ets"}, {"seat.state", "open"}}));
  ASSERT_EQ(t.Meta.size(), 3u);
  EXPECT_EQ(t.Meta[0].Value, "sedimentation");
  EXPECT_EQ(t.Meta[1].Value, "t");
  EXPECT_EQ(t.Meta[2].Value.back(), 'Z');

  Template tmpl;
  tmpl.Steps = {{.ID = "s", .Hints = {{"seat.role", "stale"}}}};
  auto b2 = Compile("t2", "did:c", "node", nullptr, &tmpl);
  b2->AssignSeat("s", "did:agent");
  b2->SetPhase(BBPhase::kArchived);
  auto h = Sediment(*b2).Steps[0].Hints;
  EXPECT_EQ(h["seat.role"], "any");
  EXPECT_EQ(h["seat.assignee"], "did:agent");
}

// ---- curator

struct DB {
  testsupport::TempDir dir{"curator"};
  std::unique_ptr<store::Store> st = store::New(dir.Join("velk.db"));
  BrainStore bs{*st};
  void add(const std::string& cid, const std::string& domain, const std::string& subject,
           int64_t at, double importance = 0) {
    PlasmaConclusion c;
    c.CID = cid;
    c.TaskID = "t";
    c.Subject = subject;
    c.Domain = domain;
    c.Tags = {"x"};
    c.Author = "did:a";
    c.CreatedAt = at;
    c.Importance = importance;
    c.CiteCount = 1;
    bs.IndexPlasmaConclusion(c, false);
  }
};

TEST(Curator, PrefixKeys) {
  auto key = [](std::string d, std::string s) {
    PlasmaConclusion c;
    c.Domain = std::move(d);
    c.Subject = std::move(s);
    return curator::prefixKey(c);
  };
  EXPECT_EQ(key("  AI ", "Rust  Borrow\tchecker rules"), "ai|rust borrow checker");
  EXPECT_EQ(key("ai", "rust borrow CHECKER other"), "ai|rust borrow checker");
  EXPECT_EQ(key("ai", ""), "ai|");
  EXPECT_EQ(key("  ", "x y z"), "");
}

TEST(Curator, SweepFoldsClusterAndUmbrellaSurvivesCollection) {
  DB db;
  const int64_t now = SystemNowMs();
  db.add("c3", "AI", "Rust borrow checker one", now - 3000, -1);
  db.add("c1", " ai", "rust  borrow checker two", now - 2000, -2);
  db.add("c2", "AI ", "RUST borrow checker three", now - 1000, -3);
  db.add("d1", "AI", "other subject", now);
  db.add("e1", "", "Rust borrow checker", now);
  auto rep = curator::Run(*db.st, 3, 50);
  EXPECT_EQ(rep.RowsScanned, 5);
  EXPECT_EQ(rep.ClustersFound, 1);
  EXPECT_EQ(rep.UmbrellasCreated, 1);
  EXPECT_EQ(rep.MembersArchived, 3);
  EXPECT_TRUE(rep.Errors.empty());
  auto c1 = db.bs.PlasmaGetByCID("c1");
  ASSERT_TRUE(c1);
  ASSERT_EQ(c1->SupersededBy.rfind("cog:umbrella:", 0), 0u);
  EXPECT_EQ(c1->SupersededBy.size(), 13u + 16u);
  auto u = db.bs.PlasmaGetByCID(c1->SupersededBy);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Object, "c1,c2,c3");
  EXPECT_EQ(u->Domain, "AI ");  // the newest member's, as stored
  EXPECT_EQ(u->Importance, 0);
  EXPECT_EQ(u->CiteCount, 3);
  EXPECT_EQ(u->Tags, (std::vector<std::string>{"_curator", "umbrella", "x"}));
  // The umbrella is stamped in milliseconds: the age collection keeps it.
  db.bs.PlasmaGC(7776000LL * 1000);
  EXPECT_TRUE(db.bs.PlasmaGetByCID(u->CID));
  // A second sweep sees only live rows.
  auto again = curator::Run(*db.st, 3, 50);
  EXPECT_EQ(again.RowsScanned, 3);
  EXPECT_EQ(again.ClustersFound, 0);
  EXPECT_EQ(ToJSON(again)["Errors"], nullptr);
}

TEST(Curator, MaxClustersTakesFirstKeyAndMembersOrderFree) {
  DB db;
  const int64_t now = SystemNowMs();
  for (const std::string d : {"c", "a", "b"}) {
    for (int i = 0; i < 3; ++i) db.add(d + std::to_string(i), d, "same words here", now - i);
  }
  db.add("two1", "z", "k", now);
  db.add("two2", "z", "k", now);
  auto rep = curator::Run(*db.st, 3, 1);
  EXPECT_EQ(rep.ClustersFound, 3);
  EXPECT_EQ(rep.UmbrellasCreated, 1);
  EXPECT_FALSE(db.bs.PlasmaGetByCID("a0")->SupersededBy.empty());
  EXPECT_TRUE(db.bs.PlasmaGetByCID("b0")->SupersededBy.empty());
  EXPECT_TRUE(db.bs.PlasmaGetByCID("two1")->SupersededBy.empty());

  auto mk = [](std::string cid) {
    auto c = std::make_shared<PlasmaConclusion>();
    c->CID = std::move(cid);
    c->Domain = "d";
    return c;
  };
  curator::Cluster x{.PrefixKey = "d|", .Members = {mk("a"), mk("b"), mk("c")}};
  curator::Cluster y{.PrefixKey = "d|", .Members = {mk("c"), mk("a"), mk("b")}};
  EXPECT_EQ(curator::ProposeUmbrella(x, 1)->CID, curator::ProposeUmbrella(y, 1)->CID);
  EXPECT_FALSE(curator::ProposeUmbrella(curator::Cluster{}, 1));
  EXPECT_NO_THROW(curator::MarkPlasmaSuperseded(*db.st, {}, ""));
  EXPECT_EQ(errorOf([&] { curator::MarkPlasmaSuperseded(*db.st, {"a0"}, ""); }),
            "MarkPlasmaSuperseded: umbrella cid required");
}

// ---- consolidation

TEST(Consolidation, ProposeConfirmApply) {
  DB db;
  int64_t now = 100;
  ConsolidationStore cs(*db.st, [&] { return now; });
  EXPECT_EQ(errorOf([&] { cs.ProposeConsolidation("merge", "a", "b", "", 0, "did:p"); }),
            "invalid kind \"merge\"");
  EXPECT_EQ(errorOf([&] { cs.ProposeConsolidation("dedup", "", "b", "", 0, "did:p"); }),
            "ProposeConsolidation: kind/cid_a/proposer required");
  auto p = cs.ProposeConsolidation("dedup", "a", "", "dup", 0.9, "did:p");
  EXPECT_EQ(p.ProposalID, proposalID("dedup", "a", ""));
  EXPECT_EQ(p.ProposalID.size(), 32u);
  EXPECT_EQ(p.State, "open");

  auto same = cs.ConfirmConsolidation(p.ProposalID, "did:p", 2);  // the proposer's own
  EXPECT_EQ(same.Confirmations, 0);
  EXPECT_EQ(cs.ConfirmConsolidation(p.ProposalID, "did:x", 2).State, "open");
  EXPECT_EQ(cs.ConfirmConsolidation(p.ProposalID, "did:x", 2).Confirmations, 1);  // repeated
  auto done = cs.ConfirmConsolidation(p.ProposalID, "did:y", 2);
  EXPECT_EQ(done.State, "confirmed");
  EXPECT_EQ(done.Confirmers, (std::vector<std::string>{"did:x", "did:y"}));
  EXPECT_EQ(cs.ConfirmConsolidation(p.ProposalID, "did:z", 2).Confirmations, 2);

  now = 200;
  auto again = cs.ProposeConsolidation("dedup", "a", "", "second", 0.1, "did:q");
  EXPECT_EQ(again.Reason, "second");
  EXPECT_EQ(again.ProposedAt, 200);
  EXPECT_EQ(again.ProposerDID, "did:p");
  EXPECT_EQ(again.State, "confirmed");

  EXPECT_NO_THROW(cs.MarkConsolidationApplied(p.ProposalID));
  EXPECT_EQ(errorOf([&] { cs.MarkConsolidationApplied(p.ProposalID); }),
            "proposal " + p.ProposalID + " not in confirmed state");
  auto open = cs.ProposeConsolidation("prune", "b", "", "", 0, "did:p");
  EXPECT_EQ(errorOf([&] { cs.MarkConsolidationApplied(open.ProposalID); }),
            "proposal " + open.ProposalID + " not in confirmed state");
  EXPECT_EQ(errorOf([&] { cs.ConfirmConsolidation("nope", "did:x", 2); }),
            "proposal nope not found");
  EXPECT_EQ(cs.ListConsolidationProposals("open", 0).size(), 1u);
  EXPECT_EQ(cs.ListConsolidationProposals("", 0).size(), 2u);
  EXPECT_FALSE(cs.GetConsolidationProposal("nope"));
}

}  // namespace periphery_tests
}  // namespace velk::brain
