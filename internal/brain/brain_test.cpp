#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <sstream>

#include "internal/base/error.h"
#include "internal/brain/blackboard.h"
#include "internal/brain/brainstore.h"
#include "internal/brain/cogunit.h"
#include "internal/brain/crdt.h"
#include "internal/brain/feature.h"
#include "internal/brain/manager.h"
#include "internal/brain/replica.h"
#include "internal/config/config.h"
#include "internal/daemon/context.h"
#include "internal/daemon/feature.h"
#include "internal/identity/identity.h"
#include "internal/protocol/por.h"
#include "internal/store/store.h"
#include "internal/tasks/events.h"
#include "internal/tasks/providers.h"
#include "internal/tasks/tasks.h"
#include "lib/cbor/cbor.h"
#include "lib/multiformats/base.h"
#include "test/support/log_capture.h"
#include "test/support/process.h"
#include "test/support/time_scale.h"

namespace velk::brain {
namespace {

using json = nlohmann::json;

std::string Hex(std::string_view b) { return mf::Base16Encode(b); }

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// ---- primitives

TEST(BrainClock, MergeTable) {
  struct Case {
    HLC remote;
    int64_t wall;
    uint16_t logical;
  };
  for (const auto& c : std::vector<Case>{{{100, 7, "r"}, 100, 8},
                                         {{120, 2, "r"}, 120, 3},
                                         {{50, 9, "r"}, 100, 6}}) {
    Clock clk("n", [] { return int64_t{90}; });
    clk.SetLast({100, 5, "n"});
    HLC got = clk.Merge(c.remote);
    EXPECT_EQ(got, (HLC{c.wall, c.logical, "n"})) << c.remote.Wall;
  }
}

TEST(BrainClock, NowCountsWithinAMillisecondAndNeverRunsBack) {
  int64_t t = 1000;
  Clock clk("n", [&] { return t; });
  EXPECT_EQ(clk.Now(), (HLC{1000, 0, "n"}));
  EXPECT_EQ(clk.Now(), (HLC{1000, 1, "n"}));
  t = 500;
  EXPECT_EQ(clk.Now(), (HLC{1000, 2, "n"}));
}

TEST(BrainHLC, OrderAndTag) {
  HLC b{5, 1, "b"}, a{5, 1, "a"}, a2{5, 2, "a"};
  EXPECT_TRUE(a.Less(b));
  EXPECT_FALSE(b.Less(a));
  EXPECT_TRUE(b.Less(a2));
  EXPECT_TRUE(a.Less(a2));
  EXPECT_EQ(Tag(HLC{42, 3, "ab"}), "ab:42:3");
  EXPECT_TRUE(HLC{}.IsZero());
}

TEST(BrainORSet, MergeCases) {
  ORSet s;
  ORSetDelta none = s.Remove("x");
  EXPECT_TRUE(none.Adds.empty());
  EXPECT_TRUE(none.Removes.empty());

  // A removal that arrives before the add it observed does nothing, and leaves no record.
  ORSet other;
  ORSetDelta add = other.Add("e", HLC{1, 0, "n"});
  ORSetDelta rm = other.Remove("e");
  s.Merge(rm);
  EXPECT_FALSE(s.Contains("e"));
  s.Merge(add);
  EXPECT_TRUE(s.Contains("e"));

  // Removes apply first: the tags added by the same delta survive.
  ORSet t;
  ORSetDelta both;
  both.Adds["e"]["n:2:0"] = HLC{2, 0, "n"};
  both.Removes["e"] = {"n:2:0"};
  t.Merge(both);
  EXPECT_TRUE(t.Contains("e"));

  // An add with no tags makes an entry that counts but is not contained.
  ORSet u;
  ORSetDelta empty;
  empty.Adds["z"] = {};
  u.Merge(empty);
  EXPECT_EQ(u.Len(), 1u);
  EXPECT_EQ(u.Elements(), std::vector<std::string>{"z"});
  EXPECT_FALSE(u.Contains("z"));
}

TEST(BrainPNCounter, Votes) {
  PNCounter c;
  c.Incr("a");
  c.Decr("b");
  EXPECT_EQ(c.Value(), 0);
  EXPECT_EQ(c.PositiveVoters(), std::vector<std::string>{"a"});
  EXPECT_EQ(c.AllVoters(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(c.HasVoted("c"));
  c.Merge({"a", 1, 0});
  EXPECT_EQ(c.Value(), 0);
  c.Merge({"a", 3, 0});
  EXPECT_EQ(c.Value(), 2);
}

TEST(BrainLWWRegister, StampRules) {
  LWWRegister<int> r;
  auto d = r.Set(7, HLC{});
  EXPECT_EQ(r.Get().first, 7);
  EXPECT_EQ(d.Value, 7);
  r.Set(8, HLC{10, 0, "a"});
  EXPECT_EQ(r.Get().first, 8);
  EXPECT_FALSE(r.Merge({9, HLC{10, 0, "a"}}));  // equal stamp refused
  auto d2 = r.Set(9, HLC{10, 0, "a"});
  EXPECT_EQ(r.Get().first, 8);
  EXPECT_EQ(d2.Value, 9);  // the delta it was given, though refused
  EXPECT_TRUE(r.Merge({9, HLC{10, 1, "a"}}));
  EXPECT_EQ(r.Get().first, 9);
}

// ---- units

Unit fixture() {
  Unit u;
  u.ID = "cog:test:1";
  u.Type = 0;
  u.TaskID = "t";
  u.Scope = "local";
  u.Prov.AgentID = "did:key:zAuthor";
  u.Prov.CreatedAt = 1000;
  u.Content.Subject = "s";
  u.Content.Predicate = "p";
  u.Content.Object = "o";
  u.Content.Confidence = 0.5;
  u.CRDT.Stamp = HLC{1000, 0, "12D3KooW"};
  return u;
}

TEST(BrainUnit, SignableKeepsEmptyParentCanonicalOmitsIt) {
  Unit u = fixture();
  const std::string signable = u.Signable(), canonical = u.CanonicalBytes();
  // ... 01 6a "cog:test:1" 02 60 03 00 ...
  EXPECT_NE(Hex(signable).find("6a636f673a746573743a310260"), std::string::npos) << Hex(signable);
  EXPECT_EQ(Hex(canonical).find("0260"), std::string::npos);
  EXPECT_NE(Hex(canonical).find("6a636f673a746573743a310300"), std::string::npos);
  cbor::Value v = cbor::Decode(signable);
  EXPECT_EQ(v.Entries().size(), 8u);
}

TEST(BrainUnit, ConfidenceFloatWidths) {
  Unit u = fixture();
  EXPECT_NE(Hex(u.Signable()).find("04f93800"), std::string::npos);
  u.Content.Confidence = 0.1;
  EXPECT_NE(Hex(u.Signable()).find("04fb3fb999999999999a"), std::string::npos);
}

TEST(BrainUnit, SignatureCoversOnlyTheSignedSubset) {
  auto id = identity::Generate();
  Unit u = fixture();
  u.Prov.AgentID = id.DID;
  u.Sign(id.PrivateKey);
  ASSERT_EQ(u.Sig.size(), 64u);
  EXPECT_TRUE(Verify(u, id.PublicKey));
  const std::string before = u.Signable();
  Unit v = u;
  v.SSS = SSS{.Values = {"a"}};
  v.CAS = CASRef{"bafy", 10};
  v.Sig[0] ^= 1;
  EXPECT_EQ(v.Signable(), before);
  EXPECT_FALSE(Verify(v, id.PublicKey));
  Unit w = u;
  w.SSS = SSS{.Values = {"a"}};
  EXPECT_TRUE(Verify(w, id.PublicKey));
  for (auto change : std::vector<std::function<void(Unit&)>>{
           [](Unit& x) { x.Content.Object = "O"; }, [](Unit& x) { x.CRDT.Stamp.Logical = 1; }}) {
    Unit x = u;
    change(x);
    EXPECT_NE(x.Signable(), before);
    EXPECT_FALSE(Verify(x, id.PublicKey));
  }
  for (size_t n : {63u, 65u}) {
    Unit x = u;
    x.Sig.resize(n);
    EXPECT_FALSE(Verify(x, id.PublicKey));
  }
}

TEST(BrainUnit, ValidationTable) {
  struct Case {
    std::function<void(Unit&)> change;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {[](Unit& u) { u.ID = "", u.TaskID = ""; }, "id is required"},
           {[](Unit& u) { u.ID = "x:1"; }, "id must start with 'cog:'"},
           {[](Unit& u) { u.Type = 6; }, "invalid type: 6"},
           {[](Unit& u) { u.TaskID = ""; }, "task_id is required"},
           {[](Unit& u) { u.Scope = ""; }, "scope is required"},
           {[](Unit& u) { u.Scope = "Global"; }, "scope must be 'local' or 'global', got 'Global'"},
           {[](Unit& u) { u.Prov.AgentID = ""; }, "prov.agent_id is required"},
           {[](Unit& u) { u.Content.Subject = ""; }, "content.subject is required"},
           {[](Unit& u) { u.Content.Confidence = 1.0000001; },
            "content.confidence must be [0,1], got 1.000000"},
           {[](Unit& u) { u.Content.Confidence = 0; }, ""},
           {[](Unit& u) { u.Content.Confidence = 1; }, ""},
       }) {
    Unit u = fixture();
    c.change(u);
    EXPECT_EQ(errorOf([&] { Validate(u); }), c.want);
  }
  struct Kind {
    uint8_t type;
    std::string want;
  };
  for (const auto& k : std::vector<Kind>{
           {0, ""},
           {1, ""},
           {4, ""},
           {2, "conclusion units are system-generated, not user-submittable"},
           {3, "intent units must be submitted via /api/intent"},
           {5, "retraction units are not directly submittable to blackboard"}}) {
    Unit u = fixture();
    u.Type = k.type;
    EXPECT_NO_THROW(Validate(u));
    EXPECT_EQ(errorOf([&] { ValidateForBlackboard(u); }), k.want) << int(k.type);
  }
}

TEST(BrainUnit, JSONTypes) {
  auto a = UnitFromJSON(json{{"type", "policy"}});
  auto b = UnitFromJSON(json{{"type", 4}});
  EXPECT_EQ(a.Type, 4);
  EXPECT_EQ(b.Type, 4);
  EXPECT_EQ(ToJSON(b)["type"], "policy");
  EXPECT_EQ(errorOf([] { UnitFromJSON(json{{"type", "Claim"}}); }), "unknown type \"Claim\"");
  EXPECT_EQ(UnitFromJSON(json{{"type", 7}}).Type, 7);
  // The JSON form reads back to the same signed bytes.
  auto id = identity::Generate();
  Unit u = fixture();
  u.Content.Tags = {"x"};
  u.SSS = SSS{.WorldModel = {{"rain", "wet", "", 0.9}}, .Values = {"v"}};
  u.Sign(id.PrivateKey);
  Unit back = UnitFromJSON(json::parse(ToJSON(u).dump()));
  EXPECT_EQ(back.Signable(), u.Signable());
  EXPECT_EQ(back.CanonicalBytes(), u.CanonicalBytes());
}

TEST(BrainUnit, DecodersNeverCrashOnHostileJSON) {
  // Bounded, deterministic mutation of a valid unit's and a valid snapshot's JSON text.
  Unit f = fixture();
  f.SSS = SSS{.WorldModel = {{"a", "b", "c", 0.5}}, .SMM = {{"d", Belief{{"x"}, 0.5, "s", 1}}},
              .Values = {"v"}, .MetaCognition = Reflection{"ok", 0.5, "r"},
              .Governance = {{"g", "rule", "", "", 1}}, .Extra = {{"k", "[1]"}}};
  BBFullSnapshot snap;
  snap.TaskID = "t";
  snap.Members = {"m"};
  snap.Units = {std::make_shared<const Unit>(f)};
  snap.Votes = {{"cog:test:1", {{"m", 1, 0}}}};
  uint32_t seed = 12345;
  for (const std::string& base : {ToJSON(f).dump(), ToJSON(snap).dump()}) {
    for (int i = 0; i < 3000; ++i) {
      std::string s = base;
      for (int k = 0; k < 4; ++k) {
        seed = seed * 1103515245 + 12345;
        s[seed % s.size()] = static_cast<char>(seed >> 8);
      }
      json j = json::parse(s, nullptr, false);
      if (j.is_discarded()) continue;
      try {
        Unit u = UnitFromJSON(j);
        (void)u.CanonicalBytes();
      } catch (const std::exception&) {
      }
      try {
        Blackboard b("t", "A", "did:key:n", 0);
        b.MergeSnapshot(SnapshotFromJSON(j));
        (void)b.Snapshot();
      } catch (const std::exception&) {
      }
    }
  }
  for (const char* bad : {"[]", "1", "{\"prov\":3}", "{\"content\":{\"tags\":\"x\"}}",
                          "{\"sig\":\"!!\"}", "{\"sss\":{\"smm\":{\"a\":1}}}"}) {
    EXPECT_THROW(UnitFromJSON(json::parse(bad)), std::exception) << bad;
  }
}

// The npm cborg decoder reads both encodings and writes them back byte for byte; the signature
// verifies with @libp2p/crypto from the DID's key.
TEST(BrainUnit, InteropWithCborgAndLibp2pCrypto) {
  if (!testsupport::HaveNode()) GTEST_SKIP() << "no node binary in test/interop";
  auto id = identity::Generate();
  Unit u = fixture();
  u.Prov.AgentID = id.DID;
  u.Content.Tags = {"b", "a"};
  // JavaScript numbers cannot tell 1.0 from 1, so the fixture keeps its floats fractional.
  u.SSS = SSS{.SMM = {{"did:key:zB", Belief{{}, 0.75, "", 1}}, {"a", Belief{{"c"}, 0.25, "", 0}}},
              .Extra = {{"k", "{\"x\":1}"}}};
  u.Sign(id.PrivateKey);
  const std::string lines = Hex(u.Signable()) + "\n" + Hex(u.CanonicalBytes()) + "\n";
  auto r = testsupport::RunNodeScript("cbor_check.mjs", {"canonical"}, lines);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, lines);
  auto v = testsupport::RunNodeScript(
      "cogunit_verify.mjs", {}, id.DID + " " + Hex(u.Signable()) + " " + Hex(u.Sig) + "\n");
  ASSERT_EQ(v.exit_code, 0) << v.err;
  EXPECT_EQ(v.out, "ok\n");
}

// ---- blackboard

std::shared_ptr<const Unit> unitBy(const std::string& author, const std::string& id,
                                   uint8_t type = 0) {
  Unit u = fixture();
  u.ID = id;
  u.Prov.AgentID = author;
  u.Type = type;
  return std::make_shared<const Unit>(u);
}

// Brings a board into a phase through its own operations.
std::unique_ptr<Blackboard> boardIn(BBPhase p) {
  auto b = std::make_unique<Blackboard>("t", "A", "did:key:node", 0);
  b->Join("A");
  if (p == BBPhase::kForming) return b;
  b->AddUnit(unitBy("A", "cog:u1"));
  if (p == BBPhase::kActive) return b;
  if (p == BBPhase::kDeliberating) {
    b->StartDeliberation();
    return b;
  }
  b->SetPhase(p);
  return b;
}

TEST(BrainBlackboard, PhaseOperationTable) {
  using Op = std::function<void(Blackboard&)>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"Join", [](Blackboard& b) { b.Join("B"); }},
      {"Leave", [](Blackboard& b) { b.Leave("B"); }},
      {"AddUnit", [](Blackboard& b) { b.AddUnit(unitBy("A", "cog:u2")); }},
      {"Vote", [](Blackboard& b) { b.Vote("cog:u1", "A", 1); }},
      {"StartDeliberation", [](Blackboard& b) { b.StartDeliberation(); }},
      {"TransitionToActive", [](Blackboard& b) { b.TransitionToActive(); }},
      {"Reopen", [](Blackboard& b) { b.Reopen(); }},
      {"AddSeat", [](Blackboard& b) { b.AddSeat(Seat{.ID = "s"}); }},
  };
  // Rows: forming, active, deliberating, concluded, archived.
  const std::map<std::string, std::vector<bool>> allowed = {
      {"Join", {1, 1, 1, 0, 0}},          {"Leave", {1, 1, 1, 1, 1}},
      {"AddUnit", {1, 1, 0, 0, 0}},       {"Vote", {0, 1, 1, 0, 0}},
      {"StartDeliberation", {0, 1, 0, 0, 0}}, {"TransitionToActive", {1, 1, 0, 0, 0}},
      {"Reopen", {0, 0, 0, 1, 0}},        {"AddSeat", {0, 1, 0, 0, 0}},
  };
  for (const auto& [name, op] : ops) {
    for (int p = 0; p < 5; ++p) {
      auto b = boardIn(static_cast<BBPhase>(p));
      const auto before = b->Snapshot();
      const std::string err = errorOf([&] { op(*b); });
      EXPECT_EQ(err.empty(), allowed.at(name)[p]) << name << " in " << p << ": " << err;
      if (!err.empty()) EXPECT_EQ(b->Snapshot(), before) << name << " changed the board";
    }
  }
}

TEST(BrainBlackboard, JoinMovesPhase) {
  Blackboard b("t", "A", "did:key:n", 0);
  b.Join("A");
  b.Join("A");
  EXPECT_EQ(b.GetPhase(), BBPhase::kForming);
  EXPECT_EQ(b.MemberCount(), 1u);
  b.Join("B");
  EXPECT_EQ(b.GetPhase(), BBPhase::kActive);

  Blackboard g("t", "A", "did:key:n", 0);
  g.SetSyncGated(true);
  g.Join("A");
  g.Join("B");
  EXPECT_EQ(g.GetPhase(), BBPhase::kForming);

  Blackboard one("t", "A", "did:key:n", 0);
  one.Join("A");
  one.AddUnit(unitBy("A", "cog:1"));
  EXPECT_EQ(one.GetPhase(), BBPhase::kActive);
}

TEST(BrainBlackboard, FullAndRepeatJoins) {
  Blackboard b("t", "A", "did:key:n", 0);
  for (int i = 0; i < 32; ++i) b.Join("m" + std::to_string(i));
  EXPECT_EQ(errorOf([&] { b.Join("x"); }), "blackboard full (32 members)");
  EXPECT_EQ(errorOf([&] { b.Join("m0"); }), "blackboard full (32 members)");
  Blackboard c("t", "A", "did:key:n", 0);
  c.SetPhase(BBPhase::kConcluded);
  EXPECT_EQ(errorOf([&] { c.Join("A"); }), "blackboard is concluded, cannot join");
}

TEST(BrainBlackboard, UnitsAndVotes) {
  Blackboard b("t", "A", "did:key:n", 0);
  EXPECT_EQ(errorOf([&] { b.Vote("cog:1", "A", 1); }), "cannot vote in phase forming");
  b.Join("A");
  b.Join("B");
  EXPECT_EQ(errorOf([&] { b.AddUnit(unitBy("C", "cog:1")); }), "agent C is not a member");
  EXPECT_EQ(b.UnitCount(), 0u);
  b.AddUnit(unitBy("A", "cog:1"));
  auto later = unitBy("A", "cog:1");
  b.AddUnit(later);
  EXPECT_EQ(b.UnitCount(), 1u);
  EXPECT_EQ(b.GetUnit("cog:1"), later);
  // Another author's record never replaces a unit.
  EXPECT_EQ(errorOf([&] { b.AddUnit(unitBy("B", "cog:1")); }), "unit cog:1 belongs to another author");
  EXPECT_EQ(b.GetUnit("cog:1"), later);
  EXPECT_EQ(errorOf([&] { b.Vote("cog:x", "A", 1); }), "unit cog:x not found");
  EXPECT_EQ(errorOf([&] { b.Vote("cog:1", "C", 1); }), "voter C is not a member");
  b.Vote("cog:1", "A", 0);  // 0 counts as a down-vote
  EXPECT_EQ(b.NetVotes("cog:1"), -1);
  EXPECT_EQ(errorOf([&] { b.Vote("cog:1", "A", 1); }), "agent A already voted on unit cog:1");
  b.AddUnit(unitBy("A", "cog:2"));
  b.AddUnit(unitBy("A", "cog:3"));
  b.Vote("cog:2", "A", 1);
  b.Vote("cog:3", "A", 1);
  b.Vote("cog:2", "B", 1);
  EXPECT_EQ(b.UniqueVoterCount(), 2u);
}

TEST(BrainBlackboard, DeliberateLeaveCoordinator) {
  Blackboard b("t", "A", "did:key:n", 0);
  b.Join("A");
  b.Join("B");
  EXPECT_EQ(errorOf([&] { b.StartDeliberation(); }), "need at least 1 unit to deliberate");
  EXPECT_EQ(b.GetPhase(), BBPhase::kActive);
  EXPECT_TRUE(b.Leave("zz").Removes.empty());
  Blackboard c("t", "A", "did:key:n", 0);
  EXPECT_EQ(c.GetCoordinator(), "");
  c.Join("did:key:zB1");
  c.Join("did:key:z61");
  EXPECT_EQ(c.GetCoordinator(), "did:key:z61");
  c.Leave("did:key:zB1");
  c.Leave("did:key:z61");
  EXPECT_EQ(c.GetPhase(), BBPhase::kArchived);
  Blackboard d("t", "A", "did:key:n", 90500);
  EXPECT_EQ(d.Snapshot()["ttl_seconds"], 90);
}

TEST(BrainBlackboard, MergeCases) {
  struct PhaseCase {
    BBPhase local;
    std::string incoming;
    BBPhase want;
  };
  for (const auto& c : std::vector<PhaseCase>{{BBPhase::kActive, "concluded", BBPhase::kConcluded},
                                              {BBPhase::kDeliberating, "active", BBPhase::kDeliberating},
                                              {BBPhase::kActive, "archived", BBPhase::kActive},
                                              {BBPhase::kActive, "closed", BBPhase::kActive}}) {
    auto b = boardIn(c.local);
    BBFullSnapshot s;
    s.Phase = c.incoming;
    b->MergeSnapshot(s);
    EXPECT_EQ(b->GetPhase(), c.want) << c.incoming;
  }
  // 40 members are all taken; a null unit is skipped.
  json j{{"task_id", "t"}, {"phase", "active"}, {"members", json::array()},
         {"units", json::array({nullptr, ToJSON(*unitBy("m1", "cog:x"))})}};
  for (int i = 0; i < 40; ++i) j["members"].push_back("m" + std::to_string(i));
  Blackboard b("t", "A", "did:key:n", 0);
  b.MergeSnapshot(SnapshotFromJSON(j));
  EXPECT_EQ(b.MemberCount(), 40u);
  EXPECT_EQ(b.UnitCount(), 1u);
  // A member that left comes back when a snapshot still lists it.
  b.Leave("m1");
  b.MergeSnapshot(SnapshotFromJSON(j));
  EXPECT_TRUE(b.IsMember("m1"));
}

TEST(BrainBlackboard, SnapshotRoundTrip) {
  Blackboard empty("t", "A", "did:key:n", 0);
  EXPECT_EQ(ToJSON(empty.FullSnapshot())["votes"], json::array());
  auto b = boardIn(BBPhase::kActive);
  b->Join("B");
  b->AddUnit(unitBy("B", "cog:u2"));
  b->Vote("cog:u1", "A", 1);
  b->Vote("cog:u1", "B", -1);
  b->Vote("cog:u2", "A", 1);
  const std::string text = ToJSON(b->FullSnapshot()).dump();
  BBFullSnapshot s = SnapshotFromJSON(json::parse(text));
  Blackboard fresh(s.TaskID, s.CreatorID, "did:key:n", s.TTLSec * 1000, SystemNowMs, s.CreatedAt);
  fresh.MergeSnapshot(s);
  auto want = b->Snapshot(), got = fresh.Snapshot();
  EXPECT_EQ(got, want);
}

TEST(BrainSeats, Rules) {
  Blackboard f("t", "A", "did:key:n", 0);
  EXPECT_EQ(errorOf([&] { f.AddSeat(Seat{.ID = "s"}); }), "brain: cannot add seat in phase forming");
  auto b = boardIn(BBPhase::kActive);
  EXPECT_TRUE(b->GetSeats().empty());
  b->AddSeat(Seat{.ID = "s", .Role = "r", .Source = "ets"});
  b->AddSeat(Seat{.ID = "s2", .State = "assigned"});
  EXPECT_EQ(b->GetSeat("s")->Source, "runtime");
  EXPECT_EQ(b->GetSeat("s")->State, "open");
  EXPECT_EQ(b->GetSeat("s2")->State, "assigned");
  EXPECT_EQ(errorOf([&] { b->AddSeat(Seat{.ID = "s"}); }), "brain: duplicate seat id \"s\"");
  EXPECT_EQ(b->GetSeats().size(), 2u);
  b->AssignSeat("s", "A");
  EXPECT_EQ(errorOf([&] { b->AssignSeat("s", "B"); }), "brain: seat \"s\" is assigned, not open");
  EXPECT_EQ(b->GetSeat("s")->Assignee, "A");
  EXPECT_EQ(errorOf([&] { b->AssignSeat("x", "B"); }), "brain: seat \"x\" not found");
  b->UpdateSeatState("s", "done");
  b->UpdateSeatState("s", "open");
  b->AssignSeat("s", "B");
  EXPECT_FALSE(b->GetSeat("nope"));
  EXPECT_EQ(ToJSON(Seat{.ID = "i", .Role = "r", .State = "open", .Source = "runtime"}).dump(),
            R"({"id":"i","role":"r","state":"open","source":"runtime"})");
}

// ---- alignment

std::shared_ptr<const Unit> annotated(const std::string& author, const std::string& id, SSS s,
                                      uint8_t type = 4) {
  Unit u = *unitBy(author, id, type);
  u.SSS = std::move(s);
  return std::make_shared<const Unit>(u);
}

TEST(BrainAlignment, Scores) {
  {
    Blackboard e("t", "A", "did:key:n", 0);
    auto r = e.AlignmentReport();
    EXPECT_EQ(r["unit_count"], 0);
    EXPECT_TRUE(r["agents"].empty());
    EXPECT_EQ(r["alignment"]["overall"], 0.0);
  }
  auto b = boardIn(BBPhase::kActive);
  for (const char* m : {"B", "C"}) b->Join(m);
  SSS rain{.WorldModel = {{"rain", "wet", "", 0.9}}};
  b->AddUnit(annotated("A", "cog:a1", rain));
  b->AddUnit(annotated("A", "cog:a2", rain));
  b->AddUnit(annotated("B", "cog:b1", rain));
  b->AddUnit(annotated("C", "cog:c1", SSS{.WorldModel = {{"sun", "dry", "", 0.5}}}));
  auto r = b->AlignmentReport();
  EXPECT_EQ(r["alignment"]["details"]["total_causal_models"], 2);
  EXPECT_EQ(r["alignment"]["details"]["shared_causal_models"], 1);
  EXPECT_EQ(r["alignment"]["world_model"], 0.5);

  struct SMMCase {
    double ab, ba;
    bool both, consistent;
  };
  for (const auto& c : std::vector<SMMCase>{{0.75, 0.5, true, true},
                                            {0.75, 0.25, true, false},
                                            {0.9, 0.6, true, false},
                                            {0.75, 0, false, false}}) {
    auto x = boardIn(BBPhase::kActive);
    x->Join("B");
    x->AddUnit(annotated("A", "cog:1", SSS{.SMM = {{"B", Belief{{}, c.ab, "", 0}}}}));
    x->AddUnit(annotated("B", "cog:2",
                         c.both ? SSS{.SMM = {{"A", Belief{{}, c.ba, "", 0}}}} : SSS{}));
    auto d = x->AlignmentReport()["alignment"]["details"];
    EXPECT_EQ(d["smm_pairs_checked"], 1) << c.ab << " " << c.ba;
    EXPECT_EQ(d["smm_consistent_pairs"], c.consistent ? 1 : 0) << c.ab << " " << c.ba;
  }

  auto v = std::make_unique<Blackboard>("t", "A", "did:key:n", 0);
  for (const char* m : {"A", "B", "C"}) v->Join(m);
  v->AddUnit(annotated("A", "cog:1", SSS{.Values = {"a", "b"}}));
  v->AddUnit(annotated("B", "cog:2", SSS{.Values = {"a", "b"}}));
  v->AddUnit(annotated("C", "cog:3", SSS{.Values = {"c"}}));
  auto al = v->AlignmentReport()["alignment"];
  EXPECT_NEAR(al["values"].get<double>(), 2.0 / 3.0, 1e-9);
  EXPECT_EQ(al["overall"], al["values"]);  // only policies and values: nothing else takes part
}

TEST(BrainAlignment, EvidenceCoverage) {
  auto b = boardIn(BBPhase::kActive);  // holds claim cog:u1 without evidence
  Unit claim = *unitBy("A", "cog:c2");
  claim.Content.EvidenceRefs = {"cog:e1"};
  b->AddUnit(std::make_shared<const Unit>(claim));
  Unit other = *unitBy("A", "cog:c3");
  other.Content.EvidenceRefs = {"cog:elsewhere"};
  b->AddUnit(std::make_shared<const Unit>(other));
  b->AddUnit(unitBy("A", "cog:e1", 1));
  auto al = b->AlignmentReport()["alignment"];
  EXPECT_EQ(al["details"]["claims_total"], 3);
  EXPECT_EQ(al["details"]["claims_with_evidence"], 1);
  EXPECT_NEAR(al["overall"].get<double>(), 1.0 / 3.0, 1e-9);
}

// ---- registry

struct FakeClock {
  int64_t t = 1'000'000'000;
  NowFunc fn() {
    return [this] { return t; };
  }
};

TEST(BrainManager, LimitsAndDefaults) {
  FakeClock clk;
  Manager m("did:key:node", clk.fn());
  for (int i = 0; i < 32; ++i) m.Create("t" + std::to_string(i), "A", 0);
  EXPECT_EQ(errorOf([&] { m.Create("new", "A", 0); }), "blackboard limit reached (32)");
  EXPECT_EQ(errorOf([&] { m.Create("t0", "A", 0); }), "blackboard limit reached (32)");
  EXPECT_EQ(m.GetOrCreate("t0", "A", 0), m.Get("t0"));
  m.Register("extra", std::make_shared<Blackboard>("extra", "A", "did:key:node", 0));
  EXPECT_EQ(m.Count(), 33u);
  EXPECT_EQ(m.Get("t1")->Snapshot()["ttl_seconds"], 1800);
  EXPECT_EQ(errorOf([&] { m.Archive("nope"); }), "blackboard not found: nope");
  auto held = m.Get("t1");
  m.Archive("t1");
  EXPECT_EQ(m.Get("t1"), nullptr);
  EXPECT_EQ(held->GetPhase(), BBPhase::kArchived);
  Manager e("n");
  EXPECT_TRUE(e.List().empty());
  EXPECT_EQ(e.Count(), 0u);
}

TEST(BrainManager, RateWindow) {
  FakeClock clk;
  Manager m("n", clk.fn());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(m.CheckRate("A")) << i;
  EXPECT_FALSE(m.CheckRate("A"));
  EXPECT_TRUE(m.CheckRate("B"));
  clk.t += 3600 * 1000 + 1;
  EXPECT_TRUE(m.CheckRate("A"));
  // B's window ended: its entry is gone, only A's new window is held.
  EXPECT_EQ(m.RateEntries(), 1u);
  for (int i = 0; i < 49; ++i) ASSERT_TRUE(m.CheckRate("A"));
  EXPECT_FALSE(m.CheckRate("A"));
}

TEST(BrainManager, PurgeCases) {
  FakeClock clk;
  Manager m("n", clk.fn());
  std::vector<std::string> dropped;
  m.SetDropHook([&](const std::string& t) { dropped.push_back(t); });
  m.Create("empty", "A", 3600 * 1000);
  auto busy = m.Create("busy", "A", 3600 * 1000);
  busy->Join("A");
  busy->AddUnit(unitBy("A", "cog:1"));
  auto done = m.Create("done", "A", 3600 * 1000);
  done->SetPhase(BBPhase::kConcluded);
  clk.t += 100 * 1000;
  EXPECT_EQ(m.PurgeStale(300 * 1000), 0u);
  clk.t += 250 * 1000;
  EXPECT_EQ(m.PurgeStale(300 * 1000), 2u);
  EXPECT_TRUE(m.Get("busy"));
  clk.t += 650 * 1000;  // 1000 s old
  EXPECT_EQ(m.PurgeStale(300 * 1000), 0u);
  clk.t += 3000 * 1000;  // past its lifetime
  EXPECT_EQ(m.PurgeStale(900 * 1000), 1u);
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped, (std::vector<std::string>{"busy", "done", "empty"}));
}

// ---- replication from peers

// A unit as a peer would send it, signed by who (stamp now unless given).
Unit signedUnit(const identity::Identity& who, const std::string& id, const std::string& task,
                int64_t wall, uint8_t type = 0) {
  Unit u = fixture();
  u.ID = id;
  u.TaskID = task;
  u.Type = type;
  u.Prov.AgentID = who.DID;
  u.CRDT.Stamp = HLC{wall, 0, "12D3KooW"};
  u.Sign(who.PrivateKey);
  return u;
}

std::string unitMsg(const Unit& u) {
  return json{{"type", "unit"}, {"task", u.TaskID}, {"unit", json::parse(ToJSON(u).dump())}}.dump();
}
std::string voteMsg(const std::string& unit, const std::string& voter, int v) {
  return json{{"type", "vote"}, {"unit", unit}, {"voter", voter}, {"vote", v}}.dump();
}

struct ReplicaRig {
  FakeClock clk;
  identity::Identity self = identity::Generate(), a = identity::Generate(),
                     b = identity::Generate(), m = identity::Generate();
  Manager mgr{self.DID, clk.fn()};
  int persisted = 0, blocks = 0;
  std::vector<std::string> subscribed;
  std::set<std::string> admittedOnly;  // non-empty: the gate admits only these
  std::optional<std::string> claimant;
  std::vector<std::string> invited;
  std::unique_ptr<Replicator> r;

  ReplicaRig() {
    ReplicaHooks h;
    h.Admitted = [this](const std::string&, const std::string& did) {
      return admittedOnly.empty() || admittedOnly.count(did) > 0;
    };
    h.Claimant = [this](const std::string&) { return claimant; };
    h.Invited = [this](const std::string&, const std::string& did, const std::string&) {
      invited.push_back(did);
    };
    h.StoreBlock = [this](const Unit&) { ++blocks; };
    h.Persist = [this](const Blackboard&) { ++persisted; };
    h.Subscribe = [this](const std::string& t) { subscribed.push_back(t); };
    r = std::make_unique<Replicator>(mgr, self.DID, h, clk.fn());
  }
  void from(const identity::Identity& who, const std::string& task, const std::string& data) {
    r->HandleBoard(task,
                   PeerMessage{.Data = data, .SenderDID = who.DID, .ReceivedFrom = "12D3KooWpeer"});
  }
  std::shared_ptr<Blackboard> board(const std::string& task) {
    auto bb = mgr.GetOrCreate(task, a.DID, 0);
    bb->Join(a.DID);
    return bb;
  }
};

// Every kind of board message a peer may send, and what each may change.
TEST(BrainReplica, BoardMessageDecisions) {
  ReplicaRig g;
  auto bb = g.board("t");
  const int64_t now = g.clk.t;
  const Unit ua = signedUnit(g.a, "cog:a:1", "t", now);
  g.from(g.a, "t", unitMsg(ua));
  ASSERT_TRUE(bb->GetUnit("cog:a:1"));
  EXPECT_EQ(g.blocks, 1);
  g.from(g.a, "t", voteMsg("cog:a:1", g.a.DID, 1));
  ASSERT_EQ(bb->NetVotes("cog:a:1"), 1);
  const auto before = bb->Snapshot();
  const int persisted = g.persisted;

  const std::string m16 = g.m.DID.substr(0, 16);
  Unit forged = signedUnit(g.m, "cog:m:forged", "t", now);
  forged.Prov.AgentID = g.a.DID;  // signed by M, naming A
  Unit replaced = signedUnit(g.m, "cog:a:1", "t", now);
  replaced.Content.Object = "other";
  replaced.Sign(g.m.PrivateKey);
  struct Case {
    std::string name, data;
    const identity::Identity* sender;
    std::string line;  // logged, when the refusal has a line
  };
  const std::vector<Case> refused = {
      {"wrong signature", unitMsg(forged), &g.m,
       "[brain] unit gossip: signature verify failed for cog:m:forged by " + g.a.DID.substr(0, 16)},
      {"301 s old", unitMsg(signedUnit(g.m, "cog:m:old", "t", now - 301 * 1000)), &g.m, ""},
      {"an hour ahead", unitMsg(signedUnit(g.m, "cog:m:ahead", "t", now + 3600 * 1000)), &g.m, ""},
      {"conclusion", unitMsg(signedUnit(g.m, "cog:m:c", "t", now, 2)), &g.m,
       "[brain] unit gossip: refused cog:m:c by " + m16 +
           ": conclusion units are system-generated"},
      {"other task", unitMsg(signedUnit(g.m, "cog:m:o", "u", now)), &g.m,
       "[brain] unit gossip: refused cog:m:o by " + m16 + ": unit is for task u"},
      {"A's id", unitMsg(replaced), &g.m,
       "[brain] unit gossip: refused cog:a:1 by " + m16 + ": unit belongs to another author"},
      {"join naming B", json{{"type", "join"}, {"agent", g.b.DID}}.dump(), &g.m, ""},
      {"leave naming A", json{{"type", "leave"}, {"agent", g.a.DID}}.dump(), &g.m, ""},
      {"vote naming A", voteMsg("cog:a:1", g.a.DID, -1), &g.m, ""},
      {"vote naming B", voteMsg("cog:a:1", g.b.DID, 1), &g.m, ""},
      {"concluded by non-member", json{{"type", "phase"}, {"phase", "concluded"}}.dump(), &g.m, ""},
      {"archived by non-member", json{{"type", "phase"}, {"phase", "archived"}}.dump(), &g.m, ""},
      {"archived by a member", json{{"type", "phase"}, {"phase", "archived"}}.dump(), &g.a, ""},
      {"Join", json{{"type", "Join"}, {"agent", g.m.DID}}.dump(), &g.m, ""},
      {"seat state", json{{"type", "seat_state"}, {"seat_id", "s"}, {"state", "done"}}.dump(), &g.m,
       ""},
      {"invite by non-member",
       json{{"type", "invite"}, {"from", g.m.DID}, {"target_did", g.b.DID}}.dump(), &g.m, ""},
      {"not JSON", "{", &g.m, ""},
  };
  for (const auto& c : refused) {
    testsupport::LogCapture logs;
    g.from(*c.sender, "t", c.data);
    EXPECT_EQ(bb->Snapshot(), before) << c.name;
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.Has(c.line)) << c.name;
    }
  }
  EXPECT_TRUE(g.invited.empty());
  // The archived message of a member is persisted like any phase message; the rest are not.
  EXPECT_EQ(g.persisted, persisted + 1);
  EXPECT_EQ(g.blocks, 1);
  // A message for a board this node does not hold makes none.
  g.from(g.m, "unknown", json{{"type", "join"}, {"agent", g.m.DID}}.dump());
  g.from(g.m, "unknown", unitMsg(signedUnit(g.m, "cog:m:u", "unknown", now)));
  EXPECT_EQ(g.mgr.Get("unknown"), nullptr);

  // What each peer may do for itself.
  g.from(g.m, "t", unitMsg(signedUnit(g.m, "cog:m:ok", "t", now + 10 * 1000)));
  EXPECT_TRUE(bb->IsMember(g.m.DID));
  EXPECT_TRUE(bb->GetUnit("cog:m:ok"));
  g.from(g.m, "t", voteMsg("cog:a:1", g.m.DID, 0));  // 0 counts as up
  EXPECT_EQ(bb->NetVotes("cog:a:1"), 2);
  g.from(g.m, "t", json{{"type", "invite"}, {"from", g.m.DID}, {"target_did", g.b.DID}}.dump());
  EXPECT_EQ(g.invited, std::vector<std::string>{g.b.DID});
  g.from(g.b, "t", json{{"type", "join"}, {"agent", g.b.DID}}.dump());
  EXPECT_TRUE(bb->IsMember(g.b.DID));
  g.from(g.b, "t", json{{"type", "leave"}, {"agent", g.b.DID}}.dump());
  EXPECT_FALSE(bb->IsMember(g.b.DID));
  // A member concludes a task whose claimant this node does not know; once it knows one, only
  // the claimant does.
  g.claimant = g.a.DID;
  g.from(g.m, "t", json{{"type", "phase"}, {"phase", "concluded"}}.dump());
  EXPECT_EQ(bb->GetPhase(), BBPhase::kActive);
  g.from(g.a, "t", json{{"type", "phase"}, {"phase", "concluded"}}.dump());
  EXPECT_EQ(bb->GetPhase(), BBPhase::kConcluded);
  g.from(g.m, "t", json{{"type", "phase"}, {"phase", "active"}}.dump());
  EXPECT_EQ(bb->GetPhase(), BBPhase::kActive);
}

TEST(BrainReplica, VoteBeforeItsUnitCountsOnArrival) {
  ReplicaRig g;
  auto bb = g.board("t");
  g.from(g.b, "t", voteMsg("cog:a:1", g.b.DID, -1));
  EXPECT_EQ(g.r->PendingVotes("t"), 1u);
  EXPECT_TRUE(bb->IsMember(g.b.DID));
  g.from(g.a, "t", unitMsg(signedUnit(g.a, "cog:a:1", "t", g.clk.t)));
  EXPECT_EQ(bb->NetVotes("cog:a:1"), -1);
  EXPECT_EQ(g.r->PendingVotes("t"), 0u);
  // Kept votes are bounded per board.
  for (size_t i = 0; i < kMaxPendingVotes + 10; ++i) {
    g.from(g.b, "t", voteMsg("cog:none:" + std::to_string(i), g.b.DID, 1));
  }
  EXPECT_EQ(g.r->PendingVotes("t"), kMaxPendingVotes);
  g.r->Forget("t");
  EXPECT_EQ(g.r->PendingVotes("t"), 0u);
}

// A targeted task's board admits only the DIDs its gate lets through, by any message.
TEST(BrainReplica, GateHoldsOnEveryMessage) {
  ReplicaRig g;
  auto bb = g.board("t");
  g.admittedOnly = {g.a.DID, g.self.DID};
  const int64_t now = g.clk.t;
  g.from(g.m, "t", json{{"type", "join"}, {"agent", g.m.DID}}.dump());
  g.from(g.m, "t", unitMsg(signedUnit(g.m, "cog:m:1", "t", now)));
  g.from(g.m, "t", voteMsg("cog:x", g.m.DID, 1));
  BBFullSnapshot s = bb->FullSnapshot();
  s.Members.push_back(g.m.DID);
  s.Units.push_back(std::make_shared<const Unit>(signedUnit(g.m, "cog:m:2", "t", now)));
  g.from(g.m, "t", json{{"type", "snapshot"}, {"snapshot", json::parse(ToJSON(s).dump())}}.dump());
  EXPECT_EQ(bb->GetMembers(), std::vector<std::string>{g.a.DID});
  EXPECT_EQ(bb->UnitCount(), 0u);
  g.admittedOnly.insert(g.m.DID);  // invited
  g.from(g.m, "t", json{{"type", "join"}, {"agent", g.m.DID}}.dump());
  EXPECT_TRUE(bb->IsMember(g.m.DID));
}

// A snapshot adds only its sender and the authors of units that verify, within the member
// limit, and only the sender's own votes.
TEST(BrainReplica, SnapshotFromAPeer) {
  ReplicaRig g;
  auto bb = g.board("t");
  const int64_t old = g.clk.t - 7200 * 1000;  // old units are fine inside a snapshot
  const Unit good = signedUnit(g.b, "cog:b:1", "t", old);
  Unit bad = signedUnit(g.m, "cog:m:1", "t", old);
  bad.Prov.AgentID = g.b.DID;
  BBFullSnapshot s;
  s.TaskID = "t";
  s.Phase = "concluded";
  for (int i = 0; i < 40; ++i) s.Members.push_back("did:key:zMember" + std::to_string(i));
  s.Members.push_back(g.m.DID);
  s.Units = {std::make_shared<const Unit>(good), std::make_shared<const Unit>(bad),
             std::make_shared<const Unit>(signedUnit(g.m, "cog:m:2", "t", old, 2))};
  s.Votes = {{"cog:b:1", {PNDelta{g.m.DID, 1, 0}, PNDelta{"did:key:zMember1", 5, 0}}},
             {"cog:b:1", {PNDelta{g.b.DID, 0, 3}}}};
  testsupport::LogCapture logs;
  g.from(g.m, "t", json{{"type", "snapshot"}, {"snapshot", json::parse(ToJSON(s).dump())}}.dump());
  EXPECT_TRUE(logs.Has("[brain] merged snapshot for t: members=41 units=3"));
  std::vector<std::string> want{g.a.DID, g.b.DID, g.m.DID};
  std::sort(want.begin(), want.end());
  auto got = bb->GetMembers();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(bb->GetUnit("cog:b:1"));
  EXPECT_EQ(bb->UnitCount(), 1u);
  EXPECT_EQ(bb->NetVotes("cog:b:1"), 1);
  EXPECT_EQ(bb->GetPhase(), BBPhase::kConcluded);  // a member, no claimant known
  // Full boards take no one more through a snapshot.
  ReplicaRig h;
  auto full = h.board("t");
  for (int i = 0; i < 31; ++i) full->Join("did:key:zFill" + std::to_string(i));
  BBFullSnapshot j;
  j.Members = {h.m.DID};
  h.from(h.m, "t", json{{"type", "snapshot"}, {"snapshot", json::parse(ToJSON(j).dump())}}.dump());
  EXPECT_EQ(full->MemberCount(), kMaxMembers);
  EXPECT_FALSE(full->IsMember(h.m.DID));
}

TEST(BrainReplica, AnnouncementsAndIntents) {
  ReplicaRig g;
  auto announce = [&](const identity::Identity& sender, const std::string& task,
                      const std::string& creator) {
    g.r->HandleAnnounce(PeerMessage{
        .Data = json{{"type", "announce"}, {"task_id", task}, {"creator", creator}}.dump(),
        .SenderDID = sender.DID,
        .ReceivedFrom = "12D3KooWAbcdefghijklmnop"});
  };
  testsupport::LogCapture logs;
  announce(g.m, "other", g.a.DID);  // names another creator
  EXPECT_EQ(g.mgr.Get("other"), nullptr);
  announce(g.a, "t", g.a.DID);
  ASSERT_TRUE(g.mgr.Get("t"));
  EXPECT_TRUE(g.mgr.Get("t")->IsMember(g.a.DID));
  EXPECT_TRUE(
      logs.Has("[brain] discovered blackboard t from 12D3KooWAbcdefgh (creator=" + g.a.DID + ")"));
  EXPECT_EQ(g.subscribed, std::vector<std::string>{"t"});
  for (int i = 1; i < 40; ++i) announce(g.a, "p" + std::to_string(i), g.a.DID);
  EXPECT_EQ(g.mgr.PeerBoardCount(), kMaxPeerBoards);
  EXPECT_TRUE(
      logs.Has("[brain] announce: cannot create blackboard p39: blackboard limit reached (32)"));
  // Peers filled their share; this node's own boards still open.
  for (int i = 0; i < 32; ++i)
    ASSERT_NO_THROW(g.mgr.Create("own" + std::to_string(i), g.self.DID, 0));
  EXPECT_THROW(g.mgr.Create("own32", g.self.DID, 0), Error);
  // Opening a board learned from a peer makes it this node's own while there is room.
  Manager fresh("n");
  fresh.GetOrCreateFromPeer("x", "A", 0);
  fresh.GetOrCreate("x", "n", 0);
  EXPECT_FALSE(fresh.FromPeer("x"));

  struct IntentCase {
    std::vector<std::string> tags;
    uint8_t type;
    bool by_author;
    bool joins;
  };
  ReplicaRig h;
  int n = 0;
  for (const auto& c : std::vector<IntentCase>{{{"general"}, 3, true, true},
                                               {{"general", "x", "y"}, 3, true, true},
                                               {{"general", "w", "x", "y"}, 3, true, false},
                                               {{"general"}, 0, true, false},
                                               {{"general"}, 3, false, false}}) {
    const std::string task = "i" + std::to_string(n++);
    Unit u = signedUnit(h.a, "cog:a:" + task, task, h.clk.t, c.type);
    u.Content.Tags = c.tags;
    u.Sign(h.a.PrivateKey);
    testsupport::LogCapture il;
    h.r->HandleIntent(PeerMessage{.Data = ToJSON(u).dump(),
                                  .SenderDID = c.by_author ? h.a.DID : h.m.DID,
                                  .ReceivedFrom = "12D3KooWx"});
    auto b = h.mgr.Get(task);
    EXPECT_EQ(b != nullptr && b->IsMember(h.self.DID), c.joins) << task;
    if (c.joins) {
      std::string tags = "[";
      for (size_t i = 0; i < c.tags.size(); ++i) tags += (i ? " " : "") + c.tags[i];
      EXPECT_TRUE(
          il.Has("[brain] matched intent " + task + ", joined blackboard (tags=" + tags + "])"));
    }
  }
}

// Bounded, deterministic mutation of every kind of message peers send; none may throw out of
// the handlers or leave a board beyond its limits.
TEST(BrainReplica, HandlersNeverCrashOnHostileMessages) {
  ReplicaRig g;
  auto bb = g.board("t");
  const Unit u = signedUnit(g.m, "cog:m:1", "t", g.clk.t);
  Unit intent = signedUnit(g.m, "cog:m:i", "i", g.clk.t, 3);
  intent.Content.Tags = {"general"};
  intent.Sign(g.m.PrivateKey);
  BBFullSnapshot snap = bb->FullSnapshot();
  snap.Units = {std::make_shared<const Unit>(u)};
  snap.Votes = {{"cog:m:1", {PNDelta{g.m.DID, 1, 0}}}};
  const std::vector<std::string> bases = {
      unitMsg(u),
      voteMsg("cog:m:1", g.m.DID, 1),
      json{{"type", "join"}, {"agent", g.m.DID}}.dump(),
      json{{"type", "phase"}, {"phase", "concluded"}}.dump(),
      json{{"type", "snapshot"}, {"snapshot", json::parse(ToJSON(snap).dump())}}.dump(),
      json{{"type", "invite"}, {"from", g.m.DID}, {"target_did", g.b.DID}}.dump(),
      json{{"type", "announce"},
           {"task_id", "x"},
           {"creator", g.m.DID},
           {"snapshot", json::parse(ToJSON(snap).dump())}}
          .dump(),
      ToJSON(intent).dump(),
  };
  uint32_t seed = 777;
  for (const auto& base : bases) {
    for (int i = 0; i < 1500; ++i) {
      std::string s = base;
      for (int k = 0; k < 3; ++k) {
        seed = seed * 1103515245 + 12345;
        s[seed % s.size()] = static_cast<char>(seed >> 8);
      }
      const PeerMessage msg{.Data = s, .SenderDID = g.m.DID, .ReceivedFrom = "12D3KooWx"};
      EXPECT_NO_THROW(g.r->HandleBoard("t", msg));
      EXPECT_NO_THROW(g.r->HandleAnnounce(msg));
      EXPECT_NO_THROW(g.r->HandleIntent(msg));
    }
  }
  EXPECT_LE(bb->MemberCount(), kMaxMembers);
  EXPECT_LE(g.mgr.PeerBoardCount(), kMaxPeerBoards);
  EXPECT_LE(g.r->PendingVotes("t"), kMaxPendingVotes);
}

TEST(BrainIntent, MatchTable) {
  struct Case {
    uint8_t type;
    std::vector<std::string> unit_tags, tags;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {3, {"general"}, {"general"}, true},
           {3, {"general", "x", "y"}, {"general"}, true},
           {3, {"general", "w", "x", "y"}, {"general"}, false},
           {3, {"a", "b"}, {"a", "a"}, true},
           {3, {"a", "a", "b"}, {"a"}, true},
           {0, {"general"}, {"general"}, false},
           {3, {}, {"general"}, false},
           {3, {"general"}, {}, false},
       }) {
    Unit u = fixture();
    u.Type = c.type;
    u.Content.Tags = c.unit_tags;
    EXPECT_EQ(MatchIntent(u, c.tags), c.want)
        << static_cast<int>(c.type) << " " << c.unit_tags.size();
  }
}

TEST(BrainEphemeral, SpawnSubmitReap) {
  Manager m("n");
  EXPECT_EQ(errorOf([&] { m.SpawnEphemeral("", "t", std::chrono::milliseconds(0)); }),
            "role and task required");
  auto a = m.SpawnEphemeral("critic", "t", std::chrono::milliseconds(0));
  EXPECT_EQ(a->ID().rfind("eph-critic-", 0), 0u);
  EXPECT_EQ(a->ExpiresAt() - a->StartedAt(), std::chrono::minutes(5));
  EXPECT_EQ(m.GetEphemeral(a->ID()), a);
  a->Submit({.Output = "done", .Err = ""});
  a->Submit({.Output = "again", .Err = ""});
  EXPECT_TRUE(a->Done());
  EXPECT_EQ(a->TakeResult()->Output, "done");
  EXPECT_FALSE(a->TakeResult());
  EXPECT_EQ(m.ReapEphemerals(), 0u);
  auto short_lived = m.SpawnEphemeral("worker", "t", std::chrono::milliseconds(1));
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return short_lived->IsExpired(); }, std::chrono::seconds(5)));
  EXPECT_EQ(m.ReapEphemerals(), 1u);
  EXPECT_EQ(short_lived->TakeResult()->Err, "ephemeral agent " + short_lived->ID() + " expired");
  EXPECT_EQ(m.GetEphemeral(short_lived->ID()), nullptr);
  EXPECT_EQ(m.ListEphemerals().size(), 1u);
}

class fakeProvider : public BlackboardProvider {
 public:
  explicit fakeProvider(std::string name, bool up = true, bool throws = false)
      : name_(std::move(name)), up_(up), throws_(throws) {}
  bool IsAvailable() override { return up_; }
  int MemberCount() override { return 0; }
  std::string Name() override { return name_; }
  void OnAgentRotate(const std::string&, const std::string&, bool) override {}
  void OnDelegation(const std::string&, const std::string&, const std::string&) override {}
  void OnPeerJoin(const std::string& p) override {
    if (throws_) throw std::runtime_error("boom");
    joins.push_back(p);
  }
  void OnPlasmaPublished(const std::string& a, const std::string&) override { plasma.push_back(a); }
  void OnPreSnapshot(const std::string&) override {}
  std::string Phase() override { return ""; }
  std::string PrefetchForAgent(const std::string&, const std::string&) override { return ""; }
  void Shutdown() override {}
  std::string TaskID() override { return ""; }
  int UnitCount() override { return 0; }
  std::vector<std::string> joins, plasma;

 private:
  std::string name_;
  bool up_, throws_;
};

TEST(BrainProviders, RegistryRules) {
  Manager m("n");
  EXPECT_EQ(m.ListProviders(), std::vector<std::string>{"crdt"});
  EXPECT_EQ(errorOf([&] { m.AddProvider(nullptr); }), "AddProvider: nil provider");
  EXPECT_EQ(errorOf([&] { m.AddProvider(std::make_shared<fakeProvider>("")); }),
            "AddProvider: provider missing Name");
  EXPECT_EQ(errorOf([&] { m.AddProvider(std::make_shared<fakeProvider>("crdt")); }),
            "AddProvider: \"crdt\" is reserved for the builtin CRDT provider");
  auto first = std::make_shared<fakeProvider>("ext", true, true);
  m.AddProvider(first);
  auto second = std::make_shared<fakeProvider>("ext");
  EXPECT_EQ(m.AddProvider(second), second);  // the same name replaces
  EXPECT_EQ(m.GetProvider("ext"), second);
  EXPECT_EQ(errorOf([&] { m.AddProvider(std::make_shared<fakeProvider>("other")); }),
            "AddProvider: external provider \"ext\" already registered (one-external-only)");
  EXPECT_EQ(m.ListProviders(), (std::vector<std::string>{"crdt", "ext"}));
  m.FanOutOnPeerJoin("p1");
  m.FanOutOnPlasmaPublished("c1", "t");
  EXPECT_EQ(second->joins, std::vector<std::string>{"p1"});
  EXPECT_EQ(second->plasma, std::vector<std::string>{"c1"});
  // A provider that throws is skipped, and one that is not available is not called.
  Manager q("n");
  auto boom = std::make_shared<fakeProvider>("boom", true, true);
  q.AddProvider(boom);
  EXPECT_NO_THROW(q.FanOutOnPeerJoin("p"));
  Manager r("n");
  auto down = std::make_shared<fakeProvider>("down", false);
  r.AddProvider(down);
  r.FanOutOnPeerJoin("p");
  EXPECT_TRUE(down->joins.empty());
}

// ---- snapshot store

struct TempStore {
  testsupport::TempDir dir{"brain-store"};
  std::unique_ptr<store::Store> st = store::New(dir.Join("velk.db"));
};

BBFullSnapshot snapIn(const std::string& task, const std::string& phase, const std::string& creator = "A") {
  BBFullSnapshot s;
  s.TaskID = task;
  s.CreatorID = creator;
  s.Phase = phase;
  return s;
}

TEST(BrainStoreTable, Snapshots) {
  TempStore ts;
  int64_t now = 1;
  BrainStore bs(*ts.st, [&] { return now; });
  bs.SaveBlackboardSnapshot(snapIn("", "active"));
  EXPECT_TRUE(bs.LoadBlackboardSnapshots().empty());
  bs.SaveBlackboardSnapshot(snapIn("x", "forming", "first"));
  ++now;
  bs.SaveBlackboardSnapshot(snapIn("x", "active", "second"));
  auto row = ts.st->DB().QueryRow("SELECT creator_id, phase, updated_at FROM blackboard_snapshots WHERE task_id = 'x'");
  EXPECT_EQ(row->Text(0), "first");
  EXPECT_EQ(row->Text(1), "active");
  EXPECT_EQ(row->Int(2), 2);
  // A save stamped older than the row never overwrites it.
  now = 1;
  bs.SaveBlackboardSnapshot(snapIn("x", "deliberating"));
  EXPECT_EQ(bs.SnapshotPhase("x"), "active");
  now = 5;
  for (const char* p : {"forming", "active", "deliberating", "concluded", "archived"}) {
    bs.SaveBlackboardSnapshot(snapIn(std::string("p-") + p, p));
  }
  ts.st->DB().Exec("INSERT INTO blackboard_snapshots (task_id, phase, snapshot_json) VALUES ('bad', 'active', '{nope')");
  std::set<std::string> loaded;
  for (const auto& s : bs.LoadBlackboardSnapshots()) loaded.insert(s.TaskID);
  EXPECT_EQ(loaded, (std::set<std::string>{"x", "p-forming", "p-active", "p-deliberating"}));
  bs.MarkBlackboardDropped("x");
  loaded.clear();
  for (const auto& s : bs.LoadBlackboardSnapshots()) loaded.insert(s.TaskID);
  EXPECT_FALSE(loaded.count("x"));
}

TEST(BrainStoreTable, Participants) {
  TempStore ts;
  BrainStore bs(*ts.st);
  EXPECT_TRUE(bs.GetParticipants("t").empty());
  EXPECT_FALSE(bs.IsInvited("t", "B"));
  bs.AddParticipant("t", "B", "invited", "A");
  EXPECT_TRUE(bs.IsInvited("t", "B"));
  bs.PromoteParticipant("t", "B");
  bs.PromoteParticipant("t", "C");
  auto ps = bs.GetParticipants("t");
  ASSERT_EQ(ps.size(), 2u);
  for (const auto& p : ps) {
    EXPECT_EQ(p.Role, "participant");
    EXPECT_FALSE(p.JoinedAt.empty());
  }
}

// ---- routes, in process

class fakeRegistrar : public daemon::Registrar {
 public:
  std::map<std::string, daemon::RouteHandler, std::less<>> routes;
  std::vector<std::pair<daemon::Phase, std::function<void(daemon::Services&)>>> starts;
  std::vector<std::function<void(daemon::Services&)>> ticks;
  void Route(std::string_view p, daemon::RouteHandler h) override { routes[std::string(p)] = h; }
  void AsyncRoute(std::string_view, daemon::AsyncRouteHandler) override {}
  void Index(daemon::IndexRow) override {}
  void ErrorStatus(const Sentinel&, int) override {}
  void OnStart(daemon::Phase p, std::function<void(daemon::Services&)> f) override {
    starts.emplace_back(p, std::move(f));
  }
  void Gossip(daemon::Phase, std::string, daemon::FeatureGossipHandler) override {}
  void Loop(daemon::Phase, std::string, daemon::LoopBody) override {}
  void Every(daemon::Phase, std::string, std::function<std::chrono::nanoseconds()>,
             std::function<void(daemon::Services&)> tick) override {
    ticks.push_back(std::move(tick));
  }
  void OnStop(std::function<void(daemon::Services&)>) override {}
  void PeerScoreOfDID(std::function<double(const std::string&)>) override {}
};

struct Answer {
  int status;
  json body;
};

class Node {
 public:
  Node(store::Store* st, const identity::Identity& id)
      : svc_(cfg_, id, st, "/nonexistent"), feature_(NewFeature()) {
    feature_->Register(reg_);
    for (auto& step : reg_.starts) step.second(svc_);
  }
  Answer Call(const std::string& pattern, std::map<std::string, std::string, std::less<>> vars = {},
              const std::string& body = "") {
    auto it = reg_.routes.find(pattern);
    EXPECT_NE(it, reg_.routes.end()) << pattern;
    daemon::Request q;
    q.Method = pattern.substr(0, pattern.find(' '));
    q.PathValues = std::move(vars);
    q.Body = body;
    daemon::Response a;
    try {
      it->second(svc_, q, a);
    } catch (const daemon::HTTPError& e) {
      a.Error(e.Status(), e.Body());
    }
    return {a.Status, json::parse(a.Body)};
  }
  daemon::Services& svc() { return svc_; }

 private:
  config::Config cfg_;
  daemon::Services svc_;
  fakeRegistrar reg_;
  std::unique_ptr<daemon::Feature> feature_;
};

const std::string kBB = "/api/brain/blackboard";

class BrainRoutes : public testing::Test {
 protected:
  TempStore ts;
  identity::Identity id = identity::Generate();
  std::unique_ptr<Node> node = std::make_unique<Node>(ts.st.get(), id);

  void SetReputation(double r) {
    ts.st->DB().Exec("INSERT INTO peers (did, reputation_global) VALUES (?, ?) ON CONFLICT(did) DO "
                     "UPDATE SET reputation_global = excluded.reputation_global",
                     id.DID, r);
  }
  Answer Open(const std::string& task, int ttl = 5) {
    return node->Call("POST " + kBB, {}, json{{"task_id", task}, {"ttl_min", ttl}}.dump());
  }
  Answer Post(const std::string& task, json unit) {
    return node->Call("POST " + kBB + "/{taskID}/unit", {{"taskID", task}}, unit.dump());
  }
  static json Claim(const std::string& subject = "sky", double conf = 0.8) {
    return json{{"type", 0},
                {"content", {{"subject", subject}, {"predicate", "is"}, {"object", "blue"},
                             {"confidence", conf}}}};
  }
};

TEST_F(BrainRoutes, OpenPostVoteAndRestart) {
  auto o = Open("t");
  ASSERT_EQ(o.status, 201) << o.body;
  EXPECT_EQ(o.body["phase"], "forming");
  EXPECT_EQ(o.body["members"], json::array({id.DID}));
  EXPECT_EQ(o.body["ttl_seconds"], 300);
  auto p = Post("t", Claim());
  ASSERT_EQ(p.status, 201) << p.body;
  const std::string uid = p.body["unit_id"];
  EXPECT_EQ(uid.rfind("cog:", 0), 0u);
  EXPECT_EQ(uid.find("12D3KooW"), std::string::npos);
  EXPECT_EQ(p.body["phase"], "active");
  auto p2 = Post("t", Claim("sea"));
  EXPECT_NE(p2.body["unit_id"], uid);  // unique even within one millisecond
  auto g = node->Call("GET " + kBB + "/{taskID}", {{"taskID", "t"}});
  EXPECT_EQ(g.body["votes"][uid], 1);
  auto v = node->Call("POST " + kBB + "/{taskID}/vote", {{"taskID", "t"}},
                      json{{"unit_id", uid}, {"vote", 1}}.dump());
  EXPECT_EQ(v.status, 409);
  EXPECT_EQ(v.body["message"], "agent " + id.DID + " already voted on unit " + uid);
  // A board opened, then left, is not restored.
  Open("left");
  node->Call("POST " + kBB + "/{taskID}/leave", {{"taskID", "left"}});
  auto before = node->Call("GET " + kBB + "/{taskID}", {{"taskID", "t"}}).body;

  testsupport::LogCapture logs;
  node.reset();
  node = std::make_unique<Node>(ts.st.get(), id);
  EXPECT_TRUE(logs.Has("[brain] restored blackboard t (phase=active, members=1, units=2)"));
  EXPECT_FALSE(logs.Has("[brain] restored blackboard left"));
  auto after = node->Call("GET " + kBB + "/{taskID}", {{"taskID", "t"}}).body;
  EXPECT_EQ(after["members"], before["members"]);
  EXPECT_EQ(after["votes"], before["votes"]);
  EXPECT_EQ(after["units"].size(), before["units"].size());
  EXPECT_EQ(after["created_at"], before["created_at"]);
  EXPECT_EQ(after["ttl_seconds"], 300);
  EXPECT_EQ(node->Call("GET " + kBB + "/{taskID}", {{"taskID", "left"}}).status, 404);
}

// Writes a board row as another run of the node would have left it.
void plantSnapshot(store::Store& st, const std::string& task, const std::string& row_phase,
                   const std::string& json_phase, int64_t created_at, int64_t ttl_sec,
                   const std::string& member) {
  json snap{{"task_id", task},       {"creator_id", member}, {"phase", json_phase},
            {"members", {member}},   {"units", json::array()}, {"votes", json::array()},
            {"created_at", created_at}, {"ttl_seconds", ttl_sec}};
  st.DB().Exec("INSERT INTO blackboard_snapshots (task_id, creator_id, phase, snapshot_json, "
               "updated_at) VALUES (?, ?, ?, ?, 1)",
               task, member, row_phase, snap.dump());
}

TEST_F(BrainRoutes, ExpiredBoardIsPurgedAtStartAndStaysGone) {
  plantSnapshot(*ts.st, "old", "active", "active", SystemNowMs() - 3600 * 1000, 60, id.DID);
  node.reset();
  node = std::make_unique<Node>(ts.st.get(), id);
  // Restored with its own creation time, it is past its lifetime and dropped at once.
  EXPECT_EQ(node->Call("GET " + kBB + "/{taskID}", {{"taskID", "old"}}).status, 404);
  EXPECT_EQ(BrainStore(*ts.st).SnapshotPhase("old"), "archived");
  testsupport::LogCapture logs;
  node.reset();
  node = std::make_unique<Node>(ts.st.get(), id);
  EXPECT_FALSE(logs.Has("[brain] restored blackboard old"));
}

TEST_F(BrainRoutes, ConcludedBoardRefusesJoinsAndReopens) {
  SetReputation(50);
  plantSnapshot(*ts.st, "c", "active", "concluded", SystemNowMs(), 600, "did:key:zOther");
  node.reset();
  node = std::make_unique<Node>(ts.st.get(), id);
  auto o = Open("c");
  EXPECT_EQ(o.status, 409);
  EXPECT_EQ(o.body["message"], "auto-join failed: blackboard is concluded, cannot join");
  auto j = node->Call("POST " + kBB + "/{taskID}/join", {{"taskID", "c"}});
  EXPECT_EQ(j.status, 409);
  EXPECT_EQ(j.body["message"], "blackboard is concluded, cannot join");
  auto r = node->Call("POST " + kBB + "/{taskID}/reopen", {{"taskID", "c"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (json{{"status", "reopened"}, {"phase", "active"}}));
  EXPECT_EQ(BrainStore(*ts.st).SnapshotPhase("c"), "active");
}

TEST_F(BrainRoutes, GetProjectionAndNotFound) {
  auto a = node->Call("GET " + kBB + "/{taskID}", {{"taskID", "nope"}});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["message"], "no blackboard, no plasma, no task projection for nope");
  ts.st->DB().Exec("INSERT INTO plasma_conclusions (cid, task_id, subject, created_at) VALUES "
                   "('cog:conclusion:p', 'p', 'sub', 5)");
  auto p = node->Call("GET " + kBB + "/{taskID}", {{"taskID", "p"}});
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body["membership"], "non-member");
  EXPECT_EQ(p.body["plasma_conclusions"][0]["cid"], "cog:conclusion:p");
  EXPECT_FALSE(p.body.contains("task"));
}

TEST_F(BrainRoutes, UnitErrors) {
  auto nf = Post("none", Claim());
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body["message"], "blackboard not found for task none");
  EXPECT_EQ(nf.body["example"], "velk brain open none --ttl 30");
  EXPECT_EQ(nf.body["doc_url"], "/api/agent-skill#brain");
  EXPECT_TRUE(nf.body.contains("suggestion"));
  Open("t");
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{", 400, "invalid JSON in unit body: "},
      {R"({"type":2,"content":{"subject":"s","confidence":0.5}})", 400,
       "conclusion units are system-generated, not user-submittable"},
      {R"({"type":3,"content":{"subject":"s","confidence":0.5}})", 400,
       "intent units must be submitted via /api/intent"},
      {R"({"type":5,"content":{"subject":"s","confidence":0.5}})", 400,
       "retraction units are not directly submittable to blackboard"},
      {R"({"type":6,"content":{"subject":"s","confidence":0.5}})", 400, "invalid type: 6"},
      {R"({"type":0,"content":{"subject":"s","confidence":1.2}})", 400,
       "content.confidence must be [0,1], got 1.200000"},
      {R"({"type":0,"scope":"Global","content":{"subject":"s","confidence":0.5}})", 400,
       "scope must be 'local' or 'global', got 'Global'"},
      {R"({"type":0,"content":{"subject":"s","confidence":0}})", 201, ""},
      {R"({"type":"policy","content":{"subject":"s","confidence":1}})", 201, ""},
  };
  for (const auto& c : cases) {
    auto a = Post("t", json::parse(c.body, nullptr, false).is_discarded() ? json() : json::parse(c.body));
    if (c.body == "{") a = node->Call("POST " + kBB + "/{taskID}/unit", {{"taskID", "t"}}, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.body["message"].get<std::string>().rfind(c.message, 0), 0u) << a.body;
    }
  }
  // Task and author in the body are overridden by the path and the node.
  auto o = Post("t", json{{"task_id", "other"},
                          {"prov", {{"agent_id", "did:key:zSomeoneElse"}}},
                          {"content", {{"subject", "s"}, {"confidence", 0.5}}}});
  ASSERT_EQ(o.status, 201);
  auto g = node->Call("GET " + kBB + "/{taskID}", {{"taskID", "t"}}).body;
  for (const auto& u : g["units"]) {
    EXPECT_EQ(u["prov"]["agent_id"], id.DID);
    EXPECT_EQ(u["task_id"], "t");
  }
  // Not a member: the node left the board.
  Open("m");
  node->Call("POST " + kBB + "/{taskID}/leave", {{"taskID", "m"}});
  auto nm = Post("m", Claim());
  EXPECT_EQ(nm.status, 409);
}

TEST_F(BrainRoutes, RateLimitCountsRefusedAttempts) {
  Open("t");
  for (int i = 0; i < 50; ++i) {
    auto a = Post("t", i % 2 ? Claim() : json{{"type", 2}});
    ASSERT_NE(a.status, 429) << i;
  }
  auto over = Post("t", Claim());
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body["message"], "cognitive unit rate limit exceeded");
}

TEST_F(BrainRoutes, VoteErrors) {
  auto nf = node->Call("POST " + kBB + "/{taskID}/vote", {{"taskID", "n"}}, "{}");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body["example"], "velk brain open n");
  Open("t");
  const std::string uid = Post("t", Claim()).body["unit_id"];
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"{", 400, "invalid JSON in vote body: "},
           {R"({"unit_id":"x","vote":0})", 400, "vote must be +1 or -1"},
           {R"({"unit_id":"x","vote":2})", 400, "vote must be +1 or -1"},
           {R"({"unit_id":"x","vote":-2})", 400, "vote must be +1 or -1"},
           {R"({"unit_id":"cog:none","vote":1})", 409, "unit cog:none not found"},
           {json{{"unit_id", uid}, {"vote", -1}}.dump(), 409, "agent "},
       }) {
    auto a = node->Call("POST " + kBB + "/{taskID}/vote", {{"taskID", "t"}}, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body["message"].get<std::string>().rfind(c.message, 0), 0u) << a.body;
  }
}

TEST_F(BrainRoutes, JoinGates) {
  Open("t");
  auto nf = node->Call("POST " + kBB + "/{taskID}/join", {{"taskID", "none"}});
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body["message"], "blackboard not found");
  struct Case {
    std::optional<double> rep;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, 403, "reputation 0 < 20 required to join blackboard"},
           {19.6, 403, "reputation 20 < 20 required to join blackboard"},
           {20.0, 200, ""}}) {
    if (c.rep) SetReputation(*c.rep);
    auto a = node->Call("POST " + kBB + "/{taskID}/join", {{"taskID", "t"}});
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status != 200) EXPECT_EQ(a.body["message"], c.message);
  }
  auto ps = node->Call("GET /api/tasks/{taskID}/participants", {{"taskID", "t"}});
  ASSERT_EQ(ps.status, 200);
  EXPECT_EQ(ps.body[0]["agent_did"], id.DID);
  EXPECT_EQ(ps.body[0]["role"], "participant");
}

TEST_F(BrainRoutes, SeatsAndInvites) {
  Open("t");
  const std::string base = "POST " + kBB + "/{taskID}/seat";
  auto forming = node->Call(base, {{"taskID", "t"}}, R"({"id":"s1"})");
  EXPECT_EQ(forming.status, 409);
  EXPECT_EQ(forming.body["message"], "brain: cannot add seat in phase forming");
  // An invitation on a forming board records the participant but makes no seat.
  auto inv0 = node->Call("POST " + kBB + "/{taskID}/invite", {{"taskID", "t"}},
                         R"({"target_did":"did:key:zInvitee"})");
  EXPECT_EQ(inv0.status, 200);
  EXPECT_EQ(inv0.body["seat_id"], "invited-did:key:zInvitee");
  Post("t", Claim());
  struct Case {
    std::string pattern, seat, body;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {base, "", "[", 400, "invalid request body"},
           {base, "", "{}", 400, "seat id required"},
           {base, "", R"({"id":"s1"})", 201, ""},
           {base, "", R"({"id":"s1"})", 409, "brain: duplicate seat id \"s1\""},
           {base + "/{seatID}/assign", "s1", "{}", 200, ""},
           {base + "/{seatID}/assign", "s1", "{}", 409, "brain: seat \"s1\" is assigned, not open"},
           {base + "/{seatID}/assign", "zz", "{}", 409, "brain: seat \"zz\" not found"},
           {base + "/{seatID}/state", "s1", R"({"state":"open"})", 400,
            "invalid state: must be in-progress, done, or blocked"},
           {base + "/{seatID}/state", "zz", R"({"state":"done"})", 404, "seat not found: zz"},
           {base + "/{seatID}/state", "s1", R"({"state":"done"})", 200, ""},
           {base + "/{seatID}/state", "s1", R"({"state":"in-progress"})", 200, ""},
       }) {
    auto a = node->Call(c.pattern, {{"taskID", "t"}, {"seatID", c.seat}}, c.body);
    EXPECT_EQ(a.status, c.status) << c.pattern << " " << c.body << a.body;
    if (!c.message.empty()) EXPECT_EQ(a.body["message"], c.message);
  }
  auto seats = node->Call("GET " + kBB + "/{taskID}/seats", {{"taskID", "t"}}).body;
  ASSERT_EQ(seats.size(), 1u);
  EXPECT_EQ(seats[0]["assignee"], id.DID);
  EXPECT_EQ(seats[0]["state"], "in-progress");
  // Invitations on an active board make one seat per invitee.
  for (const char* d : {"did:key:zOne", "did:key:zTwo"}) {
    auto a = node->Call("POST " + kBB + "/{taskID}/invite", {{"taskID", "t"}},
                        json{{"target_did", d}}.dump());
    EXPECT_EQ(a.body["seat_id"], std::string("invited-") + d);
  }
  EXPECT_EQ(node->Call("GET " + kBB + "/{taskID}/seats", {{"taskID", "t"}}).body.size(), 3u);
  auto noTarget = node->Call("POST " + kBB + "/{taskID}/invite", {{"taskID", "t"}}, "{}");
  EXPECT_EQ(noTarget.body["message"], "target_did required");
  node->Call("POST " + kBB + "/{taskID}/leave", {{"taskID", "t"}});
  auto notMember = node->Call("POST " + kBB + "/{taskID}/invite", {{"taskID", "t"}},
                              R"({"target_did":"did:key:zX"})");
  EXPECT_EQ(notMember.status, 403);
  EXPECT_EQ(notMember.body["message"], "only BB members can invite");
}


// The invitation gate reads the task's own creation envelope and contract: a targeted task
// needs an invitation, a contract that cannot be read refuses the join, another task's
// envelope is never taken for this one's.
TEST_F(BrainRoutes, InvitationGate) {
  SetReputation(50);
  ts.st->DB().Exec("INSERT INTO peers (did) VALUES ('did:key:zPub')");
  for (const char* t : {"gt", "gu", "gv"}) {
    ts.st->DB().Exec("INSERT INTO tasks (id, title, publisher, reward) VALUES (?, 'T', 'did:key:zPub', 0)", t);
  }
  auto por = std::make_shared<protocol::POR>(nullptr);
  auto env = [](const std::string& task, const std::string& ccp) {
    return protocol::Object(nlohmann::ordered_json{
        {"type", "task.create"}, {"payload", {{"task_id", task}, {"ccp_cid", ccp}}}});
  };
  protocol::ccp::Contract targeted;
  targeted.Participation = protocol::ccp::Participation{.Mode = "targeted"};
  por->Store("ccp:bafytargeted", targeted);
  por->Store("clmp:bafyenv-gt", env("gt", "bafytargeted"));
  por->Store("clmp:bafyenv-gu", env("gu", "bafymissing"));
  node->svc().Provide(por);
  node->svc().Provide(std::make_shared<tasks::TaskStore>(*ts.st));
  for (const char* t : {"gt", "gu", "gv"}) Open(t);
  struct Case {
    std::string task;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"gt", 403, "targeted/private task requires invite before joining"},
           {"gu", 403, "task contract cannot be read: join refused"},
           {"gv", 200, ""}}) {
    auto a = node->Call("POST " + kBB + "/{taskID}/join", {{"taskID", c.task}});
    EXPECT_EQ(a.status, c.status) << c.task << a.body;
    if (!c.message.empty()) EXPECT_EQ(a.body["message"], c.message);
  }
  BrainStore(*ts.st).AddParticipant("gt", id.DID, "invited", "did:key:zPub");
  EXPECT_EQ(node->Call("POST " + kBB + "/{taskID}/join", {{"taskID", "gt"}}).status, 200);
  // The task's projection for a board this node does not hold.
  auto p = node->Call("GET " + kBB + "/{taskID}", {{"taskID", "gw"}});
  EXPECT_EQ(p.status, 404);
  ts.st->DB().Exec("INSERT INTO tasks (id, title, publisher, reward) VALUES ('gw', 'T', 'did:key:zPub', 0)");
  p = node->Call("GET " + kBB + "/{taskID}", {{"taskID", "gw"}});
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body["task"]["publisher"], "did:key:zPub");
}

TEST_F(BrainRoutes, StatusGCAndEmptyReads) {
  auto st = node->Call("GET /api/brain/status");
  EXPECT_EQ(st.body["active_blackboards"], 0);
  EXPECT_FALSE(st.body.contains("blackboard_ttl_avg_seconds"));
  auto gc = node->Call("POST /api/brain/gc");
  EXPECT_EQ(gc.body, (json{{"removed", 0}, {"remaining", 0}}));
  EXPECT_EQ(node->Call("GET /api/tasks/{taskID}/participants", {{"taskID", "q"}}).body, json(nullptr));
  auto c = node->Call("GET " + kBB + "/{taskID}/contributions", {{"taskID", "q"}});
  EXPECT_EQ(c.body, (json{{"task_id", "q"}, {"receipts", nullptr}, {"splits", nullptr}}));
  Open("t");
  auto st2 = node->Call("GET /api/brain/status").body;
  EXPECT_EQ(st2["active_blackboards"], 1);
  EXPECT_EQ(st2["blackboard_ttl_avg_seconds"], 300.0);
  EXPECT_EQ(node->Call("GET /api/intent/feed").body["active_boards"].size(), 1u);
  EXPECT_EQ(node->Call("GET " + kBB + "/{taskID}/alignment", {{"taskID", "t"}}).body["task_id"], "t");
  auto reopen = node->Call("POST " + kBB + "/{taskID}/reopen", {{"taskID", "t"}});
  EXPECT_EQ(reopen.status, 409);
  EXPECT_EQ(reopen.body["message"], "cannot reopen from phase forming (must be concluded)");
}

}  // namespace
}  // namespace velk::brain

namespace velk::brain {
namespace {

TEST_F(BrainRoutes, DeliberateAdmitsAndRefuses) {
  const std::string route = "POST " + kBB + "/{taskID}/deliberate";
  Open("t");
  ASSERT_EQ(Post("t", Claim("sky", 0.8)).status, 201);
  auto d = node->Call(route, {{"taskID", "t"}});
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.body["phase"], "concluded");
  EXPECT_EQ(d.body["plasma_admitted"], true);
  EXPECT_EQ(d.body["voter_count"], 1);
  EXPECT_EQ(d.body["errors"], json::array());
  EXPECT_EQ(d.body["conclusion"]["id"], "cog:conclusion:t");
  BrainStore bs(*ts.st);
  auto stored = bs.PlasmaGetByCID("cog:conclusion:t");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Author, id.DID);
  EXPECT_NEAR(stored->Importance, 0.8, 1e-9);
  EXPECT_NO_THROW(stored->Verify(identity::DIDToPublicKey(id.DID)));
  ASSERT_EQ(bs.SearchPlasma("sky", 5).size(), 1u);
  // Concluded: a second deliberation is refused and changes nothing.
  auto again = node->Call(route, {{"taskID", "t"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["message"], "cannot deliberate from phase concluded");

  // A weak conclusion concludes the board but is not knowledge.
  Open("weak");
  Post("weak", Claim("fog", 0.4));
  auto w = node->Call(route, {{"taskID", "weak"}});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body["plasma_admitted"], false);
  EXPECT_EQ(w.body["phase"], "concluded");
  EXPECT_FALSE(bs.PlasmaGetByCID("cog:conclusion:weak"));

  Open("f");
  auto f = node->Call(route, {{"taskID", "f"}});
  EXPECT_EQ(f.status, 409);
  EXPECT_EQ(f.body["message"], "cannot deliberate from phase forming");
  EXPECT_EQ(node->Call(route, {{"taskID", "none"}}).status, 404);

  // Only a member deliberates, and the board stays as it was.
  Open("m");
  Post("m", Claim("sun", 0.9));
  node->Call("POST " + kBB + "/{taskID}/leave", {{"taskID", "m"}});
  auto before = node->Call("GET " + kBB + "/{taskID}", {{"taskID", "m"}}).body["phase"];
  auto m = node->Call(route, {{"taskID", "m"}});
  EXPECT_EQ(m.status, 403);
  EXPECT_EQ(m.body["message"], "not a member of this blackboard");
  EXPECT_EQ(node->Call("GET " + kBB + "/{taskID}", {{"taskID", "m"}}).body["phase"], before);
  EXPECT_FALSE(bs.PlasmaGetByCID("cog:conclusion:m"));
}

// A task stored here with a claimant is deliberated only on the claimant's node; the board of a
// task claimed elsewhere stays active and no knowledge is stored.
TEST_F(BrainRoutes, DeliberateOnlyOnTheClaimantsNode) {
  const std::string route = "POST " + kBB + "/{taskID}/deliberate";
  ts.st->DB().Exec("INSERT INTO peers (did) VALUES ('did:key:zPub'), ('did:key:zElse')");
  SetReputation(0);
  ts.st->DB().Exec("INSERT INTO tasks (id, title, publisher, reward, state, claimant) VALUES "
                   "('other', 'T', 'did:key:zPub', 0, 'claimed', 'did:key:zElse')");
  ts.st->DB().Exec("INSERT INTO tasks (id, title, publisher, reward, state, claimant) VALUES "
                   "('mine', 'T', 'did:key:zPub', 0, 'claimed', ?)",
                   id.DID);
  node->svc().Provide(std::make_shared<tasks::TaskStore>(*ts.st));
  for (const char* t : {"other", "mine"}) {
    Open(t);
    ASSERT_EQ(Post(t, Claim("sky", 0.8)).status, 201);
  }
  auto o = node->Call(route, {{"taskID", "other"}});
  EXPECT_EQ(o.status, 403);
  EXPECT_EQ(o.body["message"], "only the claimant's node deliberates this task");
  EXPECT_EQ(node->Call("GET " + kBB + "/{taskID}", {{"taskID", "other"}}).body["phase"], "active");
  EXPECT_FALSE(BrainStore(*ts.st).PlasmaGetByCID("cog:conclusion:other"));
  auto m = node->Call(route, {{"taskID", "mine"}});
  EXPECT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(m.body["plasma_admitted"], true);
}

}  // namespace
}  // namespace velk::brain

namespace velk::brain {
namespace {

// The marketplace's submission as a fake that records the calls; the first two meet a busy
// database.
struct fakeSubmitter : tasks::TaskSubmitter {
  tasks::TaskStore& ts;
  int calls = 0, busy = 2;
  std::vector<std::string> results, broadcasts;
  explicit fakeSubmitter(tasks::TaskStore& t) : ts(t) {}
  tasks::Task SubmitForClaimant(const std::string& id, const std::string& claimant,
                                const std::string& result) override {
    if (++calls <= busy) throw Error("submit task: database is locked");
    results.push_back(result);
    return ts.SubmitTaskWithRun(id, claimant, 0, result);
  }
  void BroadcastTask(const std::string& id, const std::string& action) override {
    broadcasts.push_back(action + " " + id);
  }
};

TEST_F(BrainRoutes, DeliberationSubmitsTheClaimedTask) {
  const std::string route = "POST " + kBB + "/{taskID}/deliberate";
  ts.st->DB().Exec("INSERT INTO peers (did) VALUES ('did:key:zPub')");
  SetReputation(0);
  auto task = [&](const std::string& tid, const std::string& state, const std::string& claimant) {
    ts.st->DB().Exec(
        "INSERT INTO tasks (id, title, publisher, reward, state, claimant) VALUES (?, 'T', "
        "'did:key:zPub', 0, ?, ?)",
        tid, state, claimant);
  };
  task("aaaaaaaa-1", "claimed", id.DID);
  task("aaaaaaaa-2", "claimed", id.DID);
  task("aaaaaaaa-3", "accepted", id.DID);
  auto store = std::make_shared<tasks::TaskStore>(*ts.st);
  auto sub = std::make_shared<fakeSubmitter>(*store);
  node->svc().Provide(store);
  node->svc().Provide<tasks::TaskSubmitter>(sub);
  store->SetTaskBundle("aaaaaaaa-2", "PIT\x01held", "h");

  json big = Claim("report", 0.9);
  big["content"]["object"] = std::string(5000, 'x');
  for (const char* t : {"aaaaaaaa-1", "aaaaaaaa-2", "aaaaaaaa-3"}) {
    Open(t);
    ASSERT_EQ(Post(t, t == std::string("aaaaaaaa-1") ? big : Claim("sky", 0.9)).status, 201);
  }
  testsupport::LogCapture logs;
  auto d = node->Call(route, {{"taskID", "aaaaaaaa-1"}});
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.body["errors"], json::array()) << d.body;
  ASSERT_EQ(sub->results.size(), 1u);
  EXPECT_EQ(sub->results[0].size(), 4003u);  // retried past two busy answers
  EXPECT_EQ(store->FindTask("aaaaaaaa-1")->State, "submitted");
  auto bundle = store->GetTaskBundle("aaaaaaaa-1");
  ASSERT_TRUE(bundle);
  EXPECT_TRUE(logs.Has("[brain] BB bundle built for task aaaaaaaa (" +
                       std::to_string(bundle->first.size()) +
                       " bytes, hash=" + bundle->second.substr(0, 16) + ")"));
  EXPECT_TRUE(
      logs.Has("[brain] P0-3: synced task aaaaaaaa state claimed→submitted (BB concluded)"));
  ASSERT_TRUE(d.body["contribution_receipts"].is_array());
  EXPECT_EQ(d.body["contribution_receipts"][0]["contributor_did"], id.DID);
  EXPECT_FALSE(d.body["contribution_receipts"][0]["signatures"].empty());
  ASSERT_TRUE(d.body["payout_splits"].is_array());
  EXPECT_EQ(sub->broadcasts, std::vector<std::string>{"submitted aaaaaaaa-1"});

  // A task with a bundle keeps it.
  sub->busy = 0;
  ASSERT_EQ(node->Call(route, {{"taskID", "aaaaaaaa-2"}}).status, 200);
  EXPECT_EQ(store->GetTaskBundle("aaaaaaaa-2")->first, "PIT\x01held");
  EXPECT_EQ(store->FindTask("aaaaaaaa-2")->State, "submitted");
  // An accepted task is neither submitted nor given receipts.
  auto acc = node->Call(route, {{"taskID", "aaaaaaaa-3"}});
  ASSERT_EQ(acc.status, 200);
  EXPECT_EQ(sub->results.size(), 2u);
  EXPECT_TRUE(acc.body["contribution_receipts"].is_null());
  EXPECT_TRUE(acc.body["payout_splits"].is_null());
}

TEST_F(BrainRoutes, KnowledgeAndIntentRoutes) {
  Open("t");
  Post("t", Claim("机器学习", 0.9));
  ASSERT_EQ(node->Call("POST " + kBB + "/{taskID}/deliberate", {{"taskID", "t"}}).status, 200);
  auto one = node->Call("GET /api/brain/plasma/unit/{cid}", {{"cid", "cog:conclusion:t"}});
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body["author"], id.DID);
  EXPECT_EQ(node->Call("GET /api/brain/plasma/unit/{cid}", {{"cid", "cog:x"}}).body["message"],
            "conclusion not found");
  auto stats = node->Call("GET /api/brain/plasma/stats");
  EXPECT_EQ(stats.body["total_conclusions"], 1);
  EXPECT_EQ(stats.body["active_blackboards"], 1);
  auto cite = node->Call("POST /api/brain/plasma/cite", {}, R"({"cid":"cog:conclusion:t"})");
  EXPECT_EQ(cite.body, (json{{"status", "cited"}, {"cid", "cog:conclusion:t"}}));
  EXPECT_EQ(node->Call("POST /api/brain/plasma/cite", {}, R"({"cid":""})").body["message"],
            "cid required");
  EXPECT_EQ(node->Call("POST /api/brain/plasma/cite", {}, "{").status, 400);
  EXPECT_EQ(BrainStore(*ts.st).PlasmaGetByCID("cog:conclusion:t")->CiteCount, 1);
  EXPECT_TRUE(node->Call("GET /api/brain/plasma/recent").body.is_array());

  struct IntentCase {
    std::string body;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<IntentCase>{
           {R"({"task_id":"","tags":["a"]})", 400, "task_id and tags are required"},
           {R"({"task_id":"t","tags":[]})", 400, "task_id and tags are required"},
           {R"({"task_id":"t","tags":"a"})", 400, ""},
           {"[", 400, ""},
           {R"({"task_id":"t","tags":["a","b"]})", 200, ""}}) {
    auto r = node->Call("POST /api/brain/intent", {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (!c.message.empty()) EXPECT_EQ(r.body["message"], c.message);
    if (c.status == 200) {
      EXPECT_EQ(
          r.body,
          (json{{"intent_id", "cog:intent:t"}, {"tags", {"a", "b"}}, {"status", "broadcast"}}));
    }
  }

  // What the task routes ask: related knowledge of a new task, and phantom references noted
  // after a submission.
  auto* related = node->svc().Find<tasks::PlasmaSearch>();
  ASSERT_TRUE(related);
  EXPECT_EQ(related->SearchPlasma("fix OR 学 OR nothing", 5),
            std::vector<std::string>{"cog:conclusion:t"});
  EXPECT_TRUE(related->SearchPlasma("OR", 5).empty());
  ts.st->DB().Exec("INSERT INTO peers (did) VALUES ('did:key:zPub')");
  SetReputation(0);
  ts.st->DB().Exec(
      "INSERT INTO tasks (id, title, publisher, reward, state, claimant) VALUES ('bbbbbbbb-1', "
      "'T', 'did:key:zPub', 0, 'submitted', ?)",
      id.DID);
  auto store = std::make_shared<tasks::TaskStore>(*ts.st);
  node->svc().Provide(store);
  tasks::Task t = *store->FindTask("bbbbbbbb-1");
  t.Result = "see cog:conclusion:t and cog:conclusion:gone";
  node->svc().Events().SetExecutor([](std::function<void()> job) { job(); });
  node->svc().Publish(tasks::TaskMoved{.Action = "submitted", .Task = t});
  bool noted = false;
  for (const auto& e : store->ListEvents("bbbbbbbb-1", 10)) {
    if (e.Kind != "phantom_plasma_ref") continue;
    noted = true;
    EXPECT_EQ(json::parse(e.Payload),
              (json{{"phantoms", {"cog:conclusion:gone"}}, {"scanned", 2}}));
  }
  EXPECT_TRUE(noted);
  // The board's bundle for a submission without one: its strongest unit as the conclusion.
  auto* bundler = node->svc().Find<tasks::BlackboardBundler>();
  ASSERT_TRUE(bundler);
  EXPECT_FALSE(bundler->BuildBlackboardBundle("none"));
  auto built = bundler->BuildBlackboardBundle("t");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->second.size(), 64u);
}

}  // namespace
}  // namespace velk::brain
