// Quorum reads over scripted answers: voting, acceptance checks and healing of the local copy.
#include "internal/cas/quorum.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/cas/testutil.h"

namespace velk::cas {
namespace {

using namespace testing;

// Answers attempt i with answers[i] (nullopt: a failed fetch), from another thread.
struct Scripted : BlockFetcher {
  std::vector<std::optional<std::string>> answers;
  int calls = 0;
  void FetchAsync(const mf::Cid&, int attempt, std::chrono::milliseconds,
                  std::function<void(std::optional<std::string>)> done) override {
    calls++;
    auto a = attempt < static_cast<int>(answers.size()) ? answers[attempt] : std::nullopt;
    std::thread([a, done] { done(a); }).detach();
  }
};

struct Fixture {
  TempDir dir;
  std::unique_ptr<Store> store = Store::NewStore(dir.path());
  Key key = NewKey();
  Envelope good, stripped, other;
  mf::Cid cid;
  explicit Fixture(bool resolver = true) {
    if (resolver) store->SetKeyResolver(testing::DIDKeyResolver());
    good = NewEnvelope(BlockType(1), key.did, "payload");
    good.Sign(key.priv);
    cid = good.ComputeCID().first;
    stripped = good;  // same fields and CID, signature removed
    stripped.Signature.clear();
    other = NewEnvelope(BlockType(1), key.did, "other");
    other.Sign(key.priv);
  }
};

TEST(Quorum, VotesAndAcceptance) {
  enum Ans { kNone, kA, kB, kJunk, kStripped };
  struct Case {
    const char* name;
    bool local;
    std::vector<Ans> answers;
    int votes, total;
    bool has_block;
    std::string err;  // a prefix of the error; empty: none
  };
  const std::vector<Case> cases = {
      {"no answers, no local",
       false,
       {},
       0,
       0,
       false,
       "quorum read: no peers responded and no local copy"},
      {"no answers, local", true, {}, 0, 0, true, ""},
      {"three equal to local", true, {kA, kA, kA}, 3, 3, true, ""},
      {"A A B, no local", false, {kA, kA, kB}, 2, 3, true, ""},
      {"A B C: no winner",
       false,
       {kA, kB, kJunk},
       0,
       3,
       false,
       "quorum read: no majority (split brain, 3 responses)"},
      {"A B of two: no winner",
       false,
       {kA, kB, kNone},
       0,
       2,
       false,
       "quorum read: no majority (split brain, 2 responses)"},
      {"majority of another CID",
       true,
       {kB, kB, kB},
       3,
       3,
       false,
       "quorum read: CID mismatch (quorum data does not hash to requested CID)"},
      {"majority without signature",
       true,
       {kStripped, kStripped, kNone},
       2,
       2,
       false,
       "TAMPER DETECTED: block from "},
      {"majority not an envelope",
       false,
       {kJunk, kJunk, kA},
       2,
       3,
       false,
       "quorum read: unmarshal winner: "},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.local) f.store->Put(f.good);
    Scripted s;
    for (Ans a : c.answers) {
      switch (a) {
        case kNone:
          s.answers.push_back(std::nullopt);
          break;
        case kA:
          s.answers.push_back(f.good.Marshal());
          break;
        case kB:
          s.answers.push_back(f.other.Marshal());
          break;
        case kJunk:
          s.answers.push_back("not an envelope");
          break;
        case kStripped:
          s.answers.push_back(f.stripped.Marshal());
          break;
      }
    }
    auto r = QuorumRead(*f.store, s, f.cid, 0);
    EXPECT_EQ(s.calls, 3) << c.name;
    EXPECT_EQ(r.Votes, c.votes) << c.name;
    EXPECT_EQ(r.Total, c.total) << c.name;
    EXPECT_EQ(r.Block.has_value(), c.has_block) << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(r.Err, "") << c.name;
    } else {
      EXPECT_EQ(r.Err.rfind(c.err, 0), 0u) << c.name << ": " << r.Err;
    }
    EXPECT_EQ(r.Trusted, std::string(c.name) == "three equal to local") << c.name;
    // A failed read leaves the local copy as it was.
    if (c.local) EXPECT_EQ(f.store->GetRaw(f.cid).Data, f.good.Marshal()) << c.name;
  }
}

TEST(Quorum, HealsADifferingLocalCopyAndKeepsNoRescueBlock) {
  Fixture f(/*resolver=*/false);
  f.store->RawBlockstore().Put(Block{f.cid, f.stripped.Marshal()});  // readable, but altered
  Scripted s;
  s.answers = {f.good.Marshal(), f.good.Marshal(), f.good.Marshal()};
  auto r = QuorumRead(*f.store, s, f.cid, 3);
  EXPECT_EQ(r.Err, "");
  EXPECT_TRUE(r.LocalCID.has_value());
  EXPECT_FALSE(r.Trusted);
  EXPECT_EQ(r.Votes, 3);
  EXPECT_EQ(f.store->GetRaw(f.cid).Data, f.good.Marshal());
  EXPECT_EQ(f.store->AllKeys().size(), 1u);  // the rescue copy is gone

  // A copy with a member the decoder skips reads and re-encodes to the winner, yet its stored
  // bytes differ: it is not trusted and is replaced.
  Fixture h;
  std::string padded = h.good.Marshal();
  padded[0] = static_cast<char>(padded[0] + 1);
  padded += std::string("\x18\x63\x01", 3);
  ASSERT_EQ(UnmarshalEnvelope(padded).Marshal(), h.good.Marshal());
  h.store->RawBlockstore().Put(Block{h.cid, padded});
  s.answers = {h.good.Marshal(), h.good.Marshal(), h.good.Marshal()};
  r = QuorumRead(*h.store, s, h.cid, 3);
  EXPECT_EQ(r.Err, "");
  EXPECT_TRUE(r.LocalCID.has_value());
  EXPECT_FALSE(r.Trusted);
  EXPECT_EQ(h.store->GetRaw(h.cid).Data, h.good.Marshal());
  r = QuorumRead(*h.store, s, h.cid, 3);
  EXPECT_TRUE(r.Trusted);

  // An unreadable local copy is replaced by an accepted winner.
  Fixture g;
  g.store->RawBlockstore().Put(Block{g.cid, "garbage"});
  s.answers = {g.good.Marshal(), g.good.Marshal(), std::nullopt};
  r = QuorumRead(*g.store, s, g.cid, 3);
  EXPECT_EQ(r.Err, "");
  EXPECT_FALSE(r.LocalCID.has_value());
  EXPECT_EQ(g.store->GetRaw(g.cid).Data, g.good.Marshal());
}

}  // namespace
}  // namespace velk::cas
