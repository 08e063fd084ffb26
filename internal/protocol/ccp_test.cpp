#include "internal/protocol/ccp.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lib/multiformats/base.h"

namespace velk::protocol::ccp {
namespace {

std::string validateText(const Contract& c) {
  try {
    Validate(c);
    return "";
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrNotWellFormed)) << e.what();
    return e.what();
  }
}

Contract base() {
  Contract c;
  c.Version = "1.0";
  c.TaskRef = {"tsir", "abc", ""};
  return c;
}

Commercial reward(uint64_t r, std::string tier = "", double fee = 0) {
  return Commercial{.Reward = r, .FeeRate = fee, .Tier = std::move(tier)};
}

TEST(CCP, ValidationRules) {
  struct Case {
    std::string name;
    std::function<void(Contract&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"ok", [](Contract&) {}, ""},
      {"version", [](Contract& c) { c.Version = "2.0"; }, R"(WF: unsupported version "2.0")"},
      {"ref type caps", [](Contract& c) { c.TaskRef.Type = "TSIR"; },
       R"(WF-1: task_ref.type must be "tsir", got "TSIR")"},
      {"ref cid", [](Contract& c) { c.TaskRef.CID = ""; }, "WF-2: task_ref.cid must not be empty"},
      {"reward 0 enterprise", [](Contract& c) { c.Commercial = reward(0, "enterprise"); }, ""},
      {"reward 499 derived", [](Contract& c) { c.Commercial = reward(499); }, ""},
      {"reward 499 small", [](Contract& c) { c.Commercial = reward(499, "small"); },
       "WF-4: reward 499 below tier small minimum 500"},
      {"gold 100", [](Contract& c) { c.Commercial = reward(100, "gold"); }, ""},
      {"gold 99", [](Contract& c) { c.Commercial = reward(99, "gold"); },
       "WF-4: reward 99 below tier gold minimum 100"},
      {"reward 20000", [](Contract& c) { c.Commercial = reward(20000); }, ""},
      {"fee 1", [](Contract& c) { c.Commercial = reward(1000, "", 1); }, ""},
      {"fee 1.5", [](Contract& c) { c.Commercial = reward(1000, "", 1.5); },
       "WF: fee_rate must be in [0,1], got 1.500000"},
      {"fee -0.5", [](Contract& c) { c.Commercial = reward(1000, "", -0.5); },
       "WF: fee_rate must be in [0,1], got -0.500000"},
      {"fee NaN", [](Contract& c) { c.Commercial = reward(1000, "", NAN); },
       "WF: fee_rate must be in [0,1], got NaN"},
      {"fee Inf", [](Contract& c) { c.Commercial = reward(1000, "", INFINITY); },
       "WF: fee_rate must be in [0,1], got +Inf"},
      {"escrow overflow", [](Contract& c) { c.Commercial = reward(UINT64_MAX - 10); },
       "WF-4: escrow of reward 18446744073709551605 overflows"},
      {"milestones ok",
       [](Contract& c) {
         c.Commercial = reward(1000);
         c.Commercial->Milestones = {{"m1", "a", 300, ""}, {"m2", "b", 700, ""}};
       },
       ""},
      {"milestones short",
       [](Contract& c) {
         c.Commercial = reward(1000);
         c.Commercial->Milestones = {{"m1", "a", 300, ""}, {"m2", "b", 600, ""}};
       },
       "WF-3: milestone sum 900 != reward 1000"},
      {"milestones wrap",
       [](Contract& c) {
         c.Commercial = reward(1000);
         c.Commercial->Milestones = {{"m1", "a", UINT64_MAX, ""}, {"m2", "b", 1001, ""}};
       },
       "WF-3: milestone sum 18446744073709552616 != reward 1000"},
      {"milestone dup before sum",
       [](Contract& c) {
         c.Commercial = reward(1000);
         c.Commercial->Milestones = {{"m1", "a", 1, ""}, {"m1", "b", 1, ""}};
       },
       R"(WF-3: duplicate milestone id "m1")"},
      {"milestone id",
       [](Contract& c) {
         c.Commercial = reward(1000);
         c.Commercial->Milestones = {{"", "a", 1000, ""}};
       },
       "WF-3: milestone[0] id must not be empty"},
      {"milestone desc",
       [](Contract& c) {
         c.Commercial = reward(1000);
         c.Commercial->Milestones = {{"m", "", 1000, ""}};
       },
       "WF-3: milestone[0] desc must not be empty"},
      {"mode", [](Contract& c) { c.Participation = Participation{.Mode = "closed"}; },
       R"(WF: invalid participation mode "closed")"},
      {"deposit 1",
       [](Contract& c) { c.Participation = Participation{.Mode = "open", .DepositRate = 1}; }, ""},
      {"deposit -0.1",
       [](Contract& c) { c.Participation = Participation{.Mode = "open", .DepositRate = -0.1}; },
       "WF-7: deposit_rate must be in (0,1], got -0.100000"},
      {"deposit 1.01",
       [](Contract& c) { c.Participation = Participation{.Mode = "open", .DepositRate = 1.01}; },
       "WF-7: deposit_rate must be in (0,1], got 1.010000"},
      {"deposit NaN",
       [](Contract& c) { c.Participation = Participation{.Mode = "open", .DepositRate = NAN}; },
       "WF-7: deposit_rate must be in (0,1], got NaN"},
      {"verification anything",
       [](Contract& c) {
         c.Verifications = {{"anything", "arbiter", ""}};
       },
       ""},
      {"verification empty",
       [](Contract& c) {
         c.Verifications = {{"", "arbiter", ""}};
       },
       "WF-5: verification[0] accept_type must not be empty"},
      {"authority",
       [](Contract& c) {
         c.Verifications = {{"test", "god", ""}};
       },
       R"(WF-5: verification[0] invalid authority "god")"},
      {"term kind",
       [](Contract& c) {
         c.Terms = {{"x", "b", ""}};
       },
       R"(WF-9: term[0] invalid kind "x")"},
      {"term body",
       [](Contract& c) {
         c.Terms = {{"other", "", ""}};
       },
       "WF-9: term[0] body must not be empty"},
      {"no escalation",
       [](Contract& c) { c.Adjudication = Adjudication{.DefaultRuling = "split"}; },
       "WF-6: adjudication must have at least 1 escalation step"},
      {"escalation from",
       [](Contract& c) {
         c.Adjudication = Adjudication{{{"", "b", "t", "", false}}, ""};
       },
       "WF-6: escalation[0] from must not be empty"},
      {"escalation to",
       [](Contract& c) {
         c.Adjudication = Adjudication{{{"a", "", "t", "", false}}, ""};
       },
       "WF-6: escalation[0] to must not be empty"},
      {"escalation trigger",
       [](Contract& c) {
         c.Adjudication = Adjudication{{{"a", "b", "", "", false}}, ""};
       },
       "WF-6: escalation[0] trigger must not be empty"},
      {"ruling",
       [](Contract& c) {
         c.Adjudication = Adjudication{{{"a", "b", "t", "", false}}, "coin"};
       },
       R"(WF: invalid default_ruling "coin")"},
      {"meta empty",
       [](Contract& c) {
         c.Meta = {{"", "v"}};
       },
       "WF: meta name must not be empty"},
      {"meta dup",
       [](Contract& c) {
         c.Meta = {{"a", "v"}, {"a", "w"}};
       },
       R"(WF: duplicate meta name "a")"},
  };
  for (const auto& c : cases) {
    Contract k = base();
    c.edit(k);
    EXPECT_EQ(validateText(k), c.want) << c.name;
  }
}

TEST(CCP, DerivedAmounts) {
  struct Case {
    uint64_t reward;
    uint64_t fee, escrow;
    std::string tier;
  };
  for (const auto& c : std::vector<Case>{{1000, 50, 1050, "micro"},
                                         {999, 49, 1048, "small"},
                                         {19, 0, 19, "micro"},
                                         {19999, 999, 20998, "large"},
                                         {20000, 1000, 21000, "enterprise"}}) {
    Commercial m = reward(c.reward);
    EXPECT_EQ(m.Fee(), c.fee) << c.reward;
    EXPECT_EQ(m.Escrow(), c.escrow) << c.reward;
    if (c.reward != 1000) {
      EXPECT_EQ(m.EffectiveTier(), c.tier) << c.reward;
    }
  }
  EXPECT_EQ(reward(1000, "", 1).Fee(), 1000u);
  EXPECT_THROW(reward(UINT64_MAX).Escrow(), Error);

  Participation p{.Mode = "open"};
  struct Dep {
    uint64_t reward;
    double rep;
    uint64_t want;
  };
  for (const auto& d : std::vector<Dep>{{1000, 0, 300},
                                        {1000, 100, 300},
                                        {1000, 101, 269},
                                        {1000, 400, 180},
                                        {1000, 5000, 150},
                                        {200, 0, 100},
                                        {200, 5000, 100},
                                        {1000, NAN, 300}}) {
    EXPECT_EQ(p.Deposit(d.reward, d.rep), d.want) << d.reward << " " << d.rep;
  }
  EXPECT_EQ(p.EffectiveMaxClaimants(), 1u);
  EXPECT_EQ(Term{}.EffectiveBinding(), "advisory");
  EXPECT_EQ(Adjudication{}.EffectiveDefaultRuling(), "arbiter-decides");
}

TEST(CCP, FormsAndCID) {
  Contract c = Contract::UnmarshalJSON(json::parse(R"({"ccp":"1.0",
    "task_ref":{"type":"tsir","cid":"abc","task_id":"t1"},
    "commercial":{"reward":1000,"fee_rate":0.1,"tier":"small","timeout":"P1D",
                  "milestones":[{"id":"m","desc":"d","amount":1000,"accept_ref":"a"}]},
    "participation":{"mode":"open","require_deposit":true,"deposit_rate":0.5,"max_claimants":3,
                     "timeout_claim":"1h","timeout_work":"2h","timeout_review":"3h"},
    "verifications":[{"accept_type":"test","authority":"poster","description":"d"}],
    "terms":[{"kind":"other","body":"b","binding":"binding"}],
    "adjudication":{"escalation":[{"from":"a","to":"b","trigger":"t","timeout":"1h","override":true}],
                    "default_ruling":"split"},
    "meta":[{"name":"n","value":"v"}]})"));
  EXPECT_EQ(validateText(c), "");
  EXPECT_EQ(Contract::UnmarshalCBOR(c.MarshalCBOR()), c);
  EXPECT_EQ(Contract::UnmarshalJSON(json::parse(c.MarshalJSON().dump())), c);
  // fee_rate 0.1 as an 8-byte double: key 2, then fb 3fb999999999999a.
  EXPECT_NE(mf::Base16Encode(c.MarshalCBOR()).find("02fb3fb999999999999a"), std::string::npos);
  EXPECT_EQ(c.String(), "CCP v1.0 (task_ref=abc, reward=1000\U0001F41A)");
  // A zero rate is not written: stating it or leaving it out gives one CID.
  Contract a = base(), b = base();
  a.Commercial = reward(1000);
  b.Commercial = reward(1000, "", 0.0);
  EXPECT_EQ(a.CID(), b.CID());
  EXPECT_EQ(base().String(), "CCP v1.0 (task_ref=abc, reward=0\U0001F41A)");
  // A negative amount is refused by the reader, not wrapped.
  EXPECT_THROW(Contract::UnmarshalJSON(json::parse(R"({"commercial":{"reward":-1}})")), Error);
  EXPECT_THROW(Contract::UnmarshalJSON(json::parse(R"({"commercial":{"reward":1.5}})")), Error);
}

}  // namespace
}  // namespace velk::protocol::ccp
