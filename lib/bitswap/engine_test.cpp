// The serving engine: answers per want type, kept wants, and the bounds a peer cannot pass.
#include "lib/bitswap/engine.h"

#include <gtest/gtest.h>

#include <memory>

namespace bitswap {
namespace {

using namespace std::chrono_literals;

struct MapSource : BlockSource {
  std::map<std::string, std::string> blocks;  // by CID bytes
  std::optional<std::string> Get(const mf::Cid& c) override {
    auto it = blocks.find(c.Bytes());
    if (it == blocks.end()) return std::nullopt;
    return it->second;
  }
  bool Has(const mf::Cid& c) override { return blocks.contains(c.Bytes()); }
  mf::Cid Add(std::string data) {
    auto c = mf::Cid::Sum(mf::kCodecRaw, data);
    blocks[c.Bytes()] = std::move(data);
    return c;
  }
};

Message Wants(std::vector<Entry> e) {
  Message m;
  m.Wantlist = std::move(e);
  return m;
}

mf::Cid Missing(int i) { return mf::Cid::Sum(mf::kCodecRaw, "missing" + std::to_string(i)); }

TEST(Engine, AnswersEachWantType) {
  MapSource src;
  auto have = src.Add("have");
  Engine eng(EngineOptions{}, &src);
  auto t = Clock::now();
  struct Case {
    const char* name;
    Entry want;
    size_t blocks;
    std::vector<Presence> presences;
    size_t kept;
  };
  const std::vector<Case> cases = {
      {"block held", {.Cid = have}, 1, {}, 0},
      {"block missing, quiet", {.Cid = Missing(1)}, 0, {}, 1},
      {"block missing, dont-have",
       {.Cid = Missing(2), .SendDontHave = true},
       0,
       {{Missing(2), false}},
       1},
      {"have held", {.Cid = have, .Type = WantType::kHave}, 0, {{have, true}}, 0},
      {"have missing, dont-have",
       {.Cid = Missing(3), .Type = WantType::kHave, .SendDontHave = true},
       0,
       {{Missing(3), false}},
       1},
  };
  for (const auto& c : cases) {
    auto out = eng.HandleWants(c.name, Wants({c.want}), t);
    size_t blocks = 0;
    std::vector<Presence> presences;
    for (const auto& m : out) {
      blocks += m.Blocks.size();
      presences.insert(presences.end(), m.Presences.begin(), m.Presences.end());
    }
    EXPECT_EQ(blocks, c.blocks) << c.name;
    EXPECT_EQ(presences, c.presences) << c.name;
    EXPECT_EQ(eng.WantlistSize(c.name), c.kept) << c.name;
    if (c.blocks == 1) {
      EXPECT_EQ(out[0].Blocks[0].Data, "have");
      EXPECT_EQ(DecodePrefix(out[0].Blocks[0].Prefix), PrefixOf(have));
    }
  }
}

// A source freed after Detach is never touched again (ASan reports any use of it).
TEST(Engine, DetachedSourceIsNeverCalled) {
  auto src = std::make_unique<MapSource>();
  auto held = src->Add("held");
  Engine eng(EngineOptions{}, src.get());
  eng.Detach();
  src.reset();
  for (WantType type : {WantType::kBlock, WantType::kHave}) {
    auto out = eng.HandleWants("p", Wants({{.Cid = held, .Type = type, .SendDontHave = true}}),
                               Clock::now());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].Blocks.empty());
    EXPECT_EQ(out[0].Presences, (std::vector<Presence>{{held, false}}));
  }
  for (const auto& [peer, m] : eng.BlocksAdded({held}, Clock::now())) {
    EXPECT_TRUE(m.Blocks.empty()) << peer;
  }
}

TEST(Engine, KeptWantIsServedWhenTheBlockArrivesUnlessCancelledOrExpired) {
  MapSource src;
  EngineOptions o;
  o.WantTTL = 1min;
  Engine eng(o, &src);
  auto t = Clock::now();
  auto later = mf::Cid::Sum(mf::kCodecRaw, "later");
  eng.HandleWants("p", Wants({{.Cid = later}}), t);
  eng.HandleWants("q", Wants({{.Cid = later}}), t);
  eng.HandleWants("q", Wants({{.Cid = later, .Cancel = true}}), t);
  eng.HandleWants("r", Wants({{.Cid = later}}), t - 2min);  // expired by now
  src.Add("later");
  auto out = eng.BlocksAdded({later}, t + 1s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, "p");
  EXPECT_EQ(out[0].second.Blocks.at(0).Data, "later");
  EXPECT_EQ(eng.WantlistSize("p"), 0u);
  EXPECT_TRUE(eng.BlocksAdded({later}, t + 2s).empty());
}

TEST(Engine, FullWantlistReplacesTheOldOne) {
  MapSource src;
  Engine eng(EngineOptions{}, &src);
  auto t = Clock::now();
  eng.HandleWants("p", Wants({{.Cid = Missing(1)}, {.Cid = Missing(2)}}), t);
  Message full = Wants({{.Cid = Missing(3)}});
  full.Full = true;
  eng.HandleWants("p", full, t);
  EXPECT_EQ(eng.WantlistSize("p"), 1u);
}

TEST(Engine, FloodsAreBounded) {
  MapSource src;
  auto held = src.Add(std::string(600 << 10, 'x'));
  auto held2 = src.Add(std::string(600 << 10, 'y'));
  EngineOptions o;
  o.MaxWantlistEntries = 10;
  o.MaxPeers = 3;
  o.WantBurst = 50;
  o.WantsPerSecond = 10;
  Engine eng(o, &src);
  auto t = Clock::now();

  // Wants beyond the burst are dropped and counted; the kept list stays at its bound.
  std::vector<Entry> flood;
  for (int i = 0; i < 200; i++) flood.push_back({.Cid = Missing(i), .SendDontHave = true});
  auto out = eng.HandleWants("flooder", Wants(flood), t);
  size_t presences = 0;
  for (const auto& m : out) presences += m.Presences.size();
  EXPECT_EQ(presences, 50u);
  EXPECT_EQ(eng.Stats().WantsThrottled, 150u);
  EXPECT_EQ(eng.WantlistSize("flooder"), 10u);
  // One second later the bucket holds ten more wants, no more.
  out = eng.HandleWants("flooder", Wants(flood), t + 1s);
  presences = 0;
  for (const auto& m : out) presences += m.Presences.size();
  EXPECT_EQ(presences, 10u);

  // Answers are split to stay within the byte bound.
  out = eng.HandleWants("reader", Wants({{.Cid = held}, {.Cid = held2}, {.Cid = Missing(901)}}), t);
  EXPECT_EQ(out.size(), 2u);

  // The ledger table is bounded: a fourth peer is not served while three hold live wants.
  eng.HandleWants("third", Wants({{.Cid = Missing(900)}}), t);
  EXPECT_TRUE(eng.HandleWants("fourth", Wants({{.Cid = held}}), t).empty());
  EXPECT_EQ(eng.Peers(), 3u);
  eng.PeerDisconnected("third");
  EXPECT_EQ(eng.HandleWants("fourth", Wants({{.Cid = held}}), t).size(), 1u);
}

}  // namespace
}  // namespace bitswap
