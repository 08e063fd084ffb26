// Random and mutated input fed to every decoder: each must either succeed or throw mf::Error,
// never crash, hang or throw anything else. Under ASan/UBSan this also catches out-of-bounds
// reads. The seed is fixed so that a failure reproduces.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>

#include "lib/multiformats/base.h"
#include "lib/multiformats/cid.h"
#include "lib/multiformats/error.h"
#include "lib/multiformats/multiaddr.h"
#include "lib/multiformats/multihash.h"
#include "lib/multiformats/peerid.h"
#include "lib/multiformats/varint.h"

namespace mf {
namespace {

using Decoder = std::function<void(std::string_view)>;

struct Named {
  const char* name;
  Decoder decode;
};

const std::vector<Named>& Decoders() {
  static const std::vector<Named> d = {
      {"varint", [](std::string_view in) { ReadUvarint(in); }},
      {"base58", [](std::string_view in) { Base58Decode(in); }},
      {"base36", [](std::string_view in) { Base36Decode(in); }},
      {"base32", [](std::string_view in) { Base32Decode(in); }},
      {"base64", [](std::string_view in) { Base64Decode(in); }},
      {"base64raw", [](std::string_view in) { Base64RawDecode(in); }},
      {"base64url", [](std::string_view in) { Base64URLDecode(in); }},
      {"base16", [](std::string_view in) { Base16Decode(in); }},
      {"multibase", [](std::string_view in) { MultibaseDecode(in); }},
      {"multihash", [](std::string_view in) { DecodeMultihash(in); }},
      {"read-multihash",
       [](std::string_view in) {
         size_t n = 0;
         ReadMultihash(in, n);
         EXPECT_LE(n, in.size());
       }},
      {"cid-bytes", [](std::string_view in) { Cid::FromBytes(in).ToString(); }},
      {"cid-text", [](std::string_view in) { Cid::Parse(in).Bytes(); }},
      {"public-key", [](std::string_view in) { UnmarshalPublicKey(in); }},
      {"peer-bytes", [](std::string_view in) { PeerId::FromBytes(in).ExtractPublicKey(); }},
      {"peer-text", [](std::string_view in) { PeerId::Parse(in).ToCidString(); }},
      {"peer-proto", [](std::string_view in) { PeerId::FromPublicKeyProto(in); }},
      {"multiaddr-bytes",
       [](std::string_view in) {
         // What decodes must print and parse back to itself.
         const Multiaddr m = Multiaddr::FromBytes(in);
         EXPECT_EQ(Multiaddr::Parse(m.ToString()), m);
       }},
      {"multiaddr-text", [](std::string_view in) { Multiaddr::Parse(in).Components(); }},
  };
  return d;
}

// Good inputs whose truncations and bit flips reach deep into the decoders.
const std::vector<std::string>& Seeds() {
  static const std::vector<std::string> s = {
      Base16Decode("0401020304060fa1a503260024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3c"
                   "acf6010f0e42d474fce27ea202a503221220d52ebb89d85b02a284948203a62ff28389c57c9f42"
                   "beec4ec20db76a68911c0b"),
      Base16Decode("0401020304910204d29802d203221220c3ab8ff13720e8ad9047dd39466b3c8974e592c2fa38"
                   "3d4a3960714caef0c4f2"),
      Base16Decode("aab8c0011ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"),
      Base16Decode("360b6578616d706c652e636f6d0601bbdd03"),
      Base16Decode("01551220b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9"),
      Base16Decode("0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"),
      "/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
      "/ip6/2001:db8::1/udp/1/webrtc-direct/certhash/"
      "uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g",
      "/dns4/example.com/tcp/443/wss/p2p-circuit",
      "/velk-overlay/35JsqSqeZ4gADoccwfy8z9N7jcRvjJppf5Dp6neDX76u",
      "bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e",
      "QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n",
      "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6",
      "k2cwued9o1pvrt3q271rrqbo49x30tbxwpoeaq75z14e5ui2rzygpbe1",
      "mAVUSILlNJ7mTTT4IpS5S19p9q/rEhO/jelOA7pCI96zi783p",
      "Zm9vYmE=",
      "ffffffffffffffff7f",
  };
  return s;
}

void Feed(const Named& d, std::string_view in) {
  try {
    d.decode(in);
  } catch (const Error&) {
    // a refusal is the expected answer to garbage
  }
}

const Named& DecoderNamed(std::string_view name) {
  for (const auto& d : Decoders()) {
    if (d.name == name) return d;
  }
  throw std::logic_error("no decoder " + std::string(name));
}

// What the decoder says to in: "" when it takes it.
std::string Refusal(std::string_view decoder, std::string_view in) {
  try {
    DecoderNamed(decoder).decode(in);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// After a run of bad input the decoders still read good input, and read it right.
void ExpectGoodInputStillDecodes() {
  const std::string addr =
      "/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
  EXPECT_EQ(Multiaddr::Parse(addr).ToString(), addr);
  EXPECT_EQ(Multiaddr::FromBytes(Multiaddr::Parse(addr).Bytes()).ToString(), addr);
  const std::string cid = "bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e";
  EXPECT_EQ(Cid::Parse(cid).ToString(), cid);
  EXPECT_EQ(Cid::FromBytes(Cid::Parse(cid).Bytes()).ToString(), cid);
  EXPECT_EQ(PeerId::Parse("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq").ToString(),
            "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  EXPECT_EQ(Base64Decode("Zm9vYmE="), "fooba");
  EXPECT_EQ(Base58Decode("2NEpo7TZRRrLZSi2U"), "Hello World!");
  EXPECT_EQ(Base16Decode("ffffffffffffffff7f"), std::string(8, '\xff') + "\x7f");
  for (const auto& d : Decoders()) {
    for (const auto& s : Seeds()) Feed(d, s);  // and nothing of the run is left in them
  }
}

TEST(Fuzz, TruncationsOfGoodInput) {
  for (const auto& d : Decoders()) {
    for (const auto& s : Seeds()) {
      for (size_t n = 0; n <= s.size(); ++n) Feed(d, std::string_view(s).substr(0, n));
    }
  }
  ExpectGoodInputStillDecodes();
}

TEST(Fuzz, GarbageTable) {
  const std::vector<std::string> garbage = {
      std::string(1, '\0'),
      std::string(64, '\0'),
      std::string(64, '\xff'),
      std::string(200, '/'),
      "//////",
      "/ip4/////",
      std::string(100, '1'),
      std::string("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80", 10),
      "\xa5\x03\xff\xff\xff\x0f",
      std::string("\x36\xff\xff\xff\xff\x0f", 6),
      "\xed\x01",
      "=====",
      "u====",
      "z0OIl",
      "/ip6/::ffff:999.1.1.1",
      "/tcp/99999999999999999999",
      "/p2p/" + std::string(300, 'z'),
      "/velk-overlay/" + std::string(200000, '2'),
      "/p2p/Qm" + std::string(200000, 'z'),
      "/certhash/z" + std::string(200000, '2'),
      "Qm" + std::string(200000, 'z'),
      std::string(4096, 'z'),
      "z" + std::string(4095, 'z'),
  };
  for (const auto& d : Decoders()) {
    for (const auto& g : garbage) Feed(d, g);
  }
  // Oversized text must be refused before a quadratic decoder sees it, and by its length.
  struct Oversized {
    const char* decoder;
    std::string in;
  };
  const std::string huge_z(200000, 'z'), huge_2(200000, '2');
  for (const auto& c : std::vector<Oversized>{
           {"multiaddr-text", "/velk-overlay/" + huge_2},
           {"multiaddr-text", "/p2p/Qm" + huge_z},
           {"multiaddr-text", "/certhash/z" + huge_2},
           {"base58", "Qm" + huge_z},
           {"base36", huge_z},
           {"multibase", "z" + huge_z},
           {"cid-text", "z" + huge_z},
           {"peer-text", "Qm" + huge_z},
           {"base58", std::string(4097, 'z')},
       }) {
    EXPECT_NE(Refusal(c.decoder, c.in).find("too long"), std::string::npos)
        << c.decoder << " " << c.in.substr(0, 20) << ": " << Refusal(c.decoder, c.in);
  }
  // Up to the limit, big-base text is decoded.
  EXPECT_EQ(Refusal("base58", std::string(4096, 'z')), "");
  EXPECT_EQ(Refusal("multibase", "z" + std::string(4095, 'z')), "");
  ExpectGoodInputStillDecodes();
}

TEST(Fuzz, RandomAndMutatedBytes) {
  std::mt19937 rng(0x5eed);
  std::uniform_int_distribution<int> byte(0, 255);
  constexpr int kRounds = 3000;
  for (const auto& d : Decoders()) {
    for (int i = 0; i < kRounds; ++i) {
      std::string in;
      if (i % 2 == 0) {
        in.resize(rng() % 80);
        for (char& c : in) c = static_cast<char>(byte(rng));
      } else {
        in = Seeds()[rng() % Seeds().size()];
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips && !in.empty(); ++f) {
          in[rng() % in.size()] = static_cast<char>(byte(rng));
        }
        if (rng() % 3 == 0) in.resize(rng() % (in.size() + 1));
      }
      Feed(d, in);
    }
  }
  ExpectGoodInputStillDecodes();
}

}  // namespace
}  // namespace mf
