// Frames round-trip through their codecs, and random or mutated input to every decoder either
// decodes or throws mesh::Error: never a crash or an out-of-bounds read (checked under ASan).
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "lib/mesh/wire.h"

namespace mesh::wire {
namespace {

Key key(char c) { return Key(32, c); }

TEST(MeshWire, RoundTrips) {
  Announce a{.Root = key('r'),
             .Seq = 77,
             .Sig = std::string(64, 's'),
             .Path = {{key('r'), 3}, {key('b'), 9}}};
  EXPECT_EQ(DecodeAnnounce(EncodeAnnounce(a).substr(1)), a);
  Lookup l{.Hops = 5, .Src = key('a'), .SrcCoords = {1, 2}, .Dest = key('d')};
  EXPECT_EQ(DecodeLookup(EncodeLookup(l).substr(1)), l);
  LookupResponse r{.Hops = 4,
                   .DestCoords = {1},
                   .Dest = key('a'),
                   .Src = key('d'),
                   .Root = key('r'),
                   .SrcCoords = {7, 8, 9},
                   .Sig = std::string(64, 'x')};
  EXPECT_EQ(DecodeLookupResponse(EncodeLookupResponse(r).substr(1)), r);
  Traffic t{.Hops = 3,
            .DestCoords = {},
            .Dest = key('d'),
            .Src = key('a'),
            .SrcCoords = {2},
            .Nonce = std::string(24, 'n'),
            .Box = std::string(40, 'b')};
  EXPECT_EQ(DecodeTraffic(EncodeTraffic(t).substr(1)), t);
  Bloom b;
  b.Add("k1");
  EXPECT_EQ(DecodeBloom(EncodeBloom(b).substr(1)), b);
  EXPECT_TRUE(b.Test("k1"));
  EXPECT_FALSE(b.Test("k2"));
  EXPECT_EQ(DecodePing(EncodePing(kPing, 42).substr(1)), 42u);
  EXPECT_EQ(DecodeHello(EncodeHello().substr(1)), kVersion);
}

TEST(MeshWire, RefusesMalformed) {
  struct Case {
    const char* name;
    std::function<void()> decode;
  };
  std::string deep(1, static_cast<char>(kMaxDepth + 1));
  Announce a{.Root = key('r'), .Seq = 1, .Sig = std::string(64, 's'), .Path = {{key('x'), 1}}};
  std::string wrongRoot = EncodeAnnounce(a).substr(1);
  for (const auto& c : std::vector<Case>{
           {"empty lookup", [] { DecodeLookup(""); }},
           {"deep coords", [&] { DecodeLookup(std::string(1, 1) + key('a') + deep); }},
           {"path not from root", [&] { DecodeAnnounce(wrongRoot); }},
           {"trailing bytes", [] { DecodePing(std::string(9, 0)); }},
           {"short box",
            [&] {
              DecodeTraffic(std::string(1, 1) + std::string(1, 0) + key('d') + key('a') +
                            std::string(1, 0) + std::string(24, 'n') + "short");
            }},
           {"bloom truncated", [] { DecodeBloom(std::string(1023, 0)); }},
       }) {
    EXPECT_THROW(c.decode(), Error) << c.name;
  }
}

TEST(MeshWire, FuzzDecoders) {
  std::vector<std::function<void(std::string_view)>> decoders = {
      [](std::string_view in) { DecodeHello(in); },
      [](std::string_view in) { DecodeAnnounce(in); },
      [](std::string_view in) { DecodeBloom(in); },
      [](std::string_view in) { DecodeLookup(in); },
      [](std::string_view in) { DecodeLookupResponse(in); },
      [](std::string_view in) { DecodeTraffic(in); },
      [](std::string_view in) { DecodePing(in); },
  };
  std::vector<std::string> seeds = {
      EncodeAnnounce({key('r'), 1, std::string(64, 's'), {{key('r'), 1}}}).substr(1),
      EncodeLookup({5, key('a'), {1, 2}, key('d')}).substr(1),
      EncodeLookupResponse({1, {1}, key('a'), key('d'), key('r'), {2}, std::string(64, 'x')})
          .substr(1),
      EncodeTraffic({1, {1}, key('d'), key('a'), {}, std::string(24, 'n'), std::string(20, 'b')})
          .substr(1),
  };
  std::mt19937 rng(7);
  for (int i = 0; i < 4000; ++i) {
    std::string in;
    if (i % 2) {
      in = seeds[i % seeds.size()];
      for (int m = 0; m < 3; ++m) {
        if (in.empty()) break;
        in[rng() % in.size()] = static_cast<char>(rng());
      }
      in.resize(rng() % (in.size() + 8));
    } else {
      in.resize(rng() % 300);
      for (auto& c : in) c = static_cast<char>(rng());
    }
    for (auto& d : decoders) {
      try {
        d(in);
      } catch (const Error&) {
      }
    }
  }
}

TEST(MeshWire, TreeDistance) {
  struct Case {
    Coords a, b;
    size_t want;
  };
  for (const auto& c :
       std::vector<Case>{{{}, {}, 0}, {{1}, {}, 1}, {{1, 2}, {1, 3}, 2}, {{1, 2, 3}, {4}, 4}}) {
    EXPECT_EQ(TreeDistance(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace mesh::wire
