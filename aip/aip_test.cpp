#include "aip/aip.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/base/strings.h"
#include "test/support/error_text.h"

namespace velk::aip {
namespace {

std::string Hex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

using testsupport::ErrorText;

Message Sample() {
  Message m;
  m.Protocol = Protocol::kAITP;
  m.Flags = kFlagRelay;
  m.MsgID = 0x01020304;
  m.Source = "agent://A";
  m.Dest = "agent://B";
  m.Payload = "hi";
  return m;
}

// 0x10: version 1, DATA; 0x01: AITP; 0xf1: TTL 15, RLY; reserved; id; payload length 2;
// source and destination lengths 9; reserved; then the three strings.
const char* kSampleHex =
    "1001f100"
    "01020304"
    "00000002"
    "09090000"
    "6167656e743a2f2f41"
    "6167656e743a2f2f42"
    "6869";

TEST(AIPCodec, GoldenDatagramBothWays) {
  EXPECT_EQ(HexEncode(Marshal(Sample())), kSampleHex);
  Message m = Unmarshal(Hex(kSampleHex));
  EXPECT_EQ(m.Version, 1);
  EXPECT_EQ(m.Type, MsgType::kData);
  EXPECT_EQ(m.Protocol, Protocol::kAITP);
  EXPECT_EQ(m.TTL, 15);
  EXPECT_EQ(m.Flags, kFlagRelay);
  EXPECT_EQ(m.MsgID, 0x01020304u);
  EXPECT_EQ(m.Source, "agent://A");
  EXPECT_EQ(m.Dest, "agent://B");
  EXPECT_EQ(m.Payload, "hi");
}

TEST(AIPCodec, HeaderFormsOfTypeTTLAndFlags) {
  struct Case {
    MsgType type;
    uint8_t ttl;
    Flag flags;
    std::string byte0_and_2;  // hex of bytes 0 and 2
    uint8_t ttl_back;
  };
  for (const auto& c : std::vector<Case>{
           {MsgType::kData, 15, 0, "10f0", 15},
           {MsgType::kPong, 0, 1, "1301", 0},
           {MsgType::kPing, 5, 0x13, "1253", 5},  // only the low 4 flag bits travel
           {MsgType::kError, 20, 0, "11f0", 15},  // a TTL above 15 is clamped, not wrapped
           {MsgType::kData, 16, 0, "10f0", 15},
       }) {
    Message m;
    m.Type = c.type;
    m.TTL = c.ttl;
    m.Flags = c.flags;
    std::string enc = Marshal(m);
    ASSERT_EQ(enc.size(), 16u);
    EXPECT_EQ(HexEncode(enc.substr(0, 1)) + HexEncode(enc.substr(2, 1)), c.byte0_and_2);
    Message back = Unmarshal(enc);
    EXPECT_EQ(back.Type, c.type);
    EXPECT_EQ(back.TTL, c.ttl_back);
    EXPECT_EQ(back.Flags, c.flags & 0x0f);
  }
}

TEST(AIPCodec, SizeLimits) {
  Message m;
  m.Source = std::string(255, 's');
  m.Dest = std::string(255, 'd');
  m.Payload = std::string(65535, 'p');
  std::string enc = Marshal(m);
  EXPECT_EQ(enc.size(), 16u + 255 + 255 + 65535);
  EXPECT_EQ(Unmarshal(enc).Payload.size(), 65535u);

  m.Payload.push_back('p');
  EXPECT_EQ(ErrorText([&] { Marshal(m); }), "aip: payload exceeds maximum size: 65536");
  m.Payload.clear();
  m.Source.push_back('s');
  EXPECT_EQ(ErrorText([&] { Marshal(m); }), "aip: URI exceeds 255 octets: source 256");
  m.Source.pop_back();
  m.Dest.push_back('d');
  try {
    Marshal(m);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "aip: URI exceeds 255 octets: dest 256");
    EXPECT_TRUE(Is(e, ErrURITooLong));
  }
}

TEST(AIPCodec, RefusesBadInput) {
  // Header announcing a 10-byte payload and two 3-byte URIs: needs 32 bytes.
  std::string need32 = Hex("10000000000000010000000a03030000") + "abcdef" + "0123456789";
  struct Case {
    std::string in;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {std::string(15, '\x10'), "aip: datagram too short for header"},
           {"", "aip: datagram too short for header"},
           {Hex("20000000000000000000000000000000"),
            "aip: unsupported protocol version: got 2, want 1"},
           {Hex("00000000000000000000000000000000"),
            "aip: unsupported protocol version: got 0, want 1"},
           {need32.substr(0, 31), "aip: datagram truncated: have 31, need 32"},
           {Hex("10000000000000000fffffff00000000"),
            "aip: datagram truncated: have 16, need 268435471"},
       }) {
    EXPECT_EQ(ErrorText([&] { Unmarshal(c.in); }), c.err) << HexEncode(c.in);
  }
  EXPECT_EQ(Unmarshal(need32).Payload, "0123456789");
}

TEST(AIPCodec, IgnoresReservedAndTrailingBytes) {
  std::string enc = Hex(kSampleHex);
  enc[3] = '\x7f';
  enc[14] = '\x01';
  enc[15] = '\x02';
  enc += "trailing";
  Message m = Unmarshal(enc);
  EXPECT_EQ(m.Payload, "hi");
  EXPECT_EQ(m.Dest, "agent://B");
  EXPECT_EQ(HexEncode(Marshal(m)), kSampleHex);
}

TEST(AIPCodec, RandomAndMutatedInputNeverCrashes) {
  std::mt19937 rng(7);
  std::string valid = Marshal(Sample());
  for (int i = 0; i < 20000; i++) {
    std::string in;
    if (i % 2 == 0) {
      in.resize(rng() % 64);
      for (auto& ch : in) ch = static_cast<char>(rng());
      if (!in.empty() && rng() % 2) in[0] = '\x10';
    } else {
      in = valid.substr(0, rng() % (valid.size() + 1));
      if (!in.empty()) in[rng() % in.size()] = static_cast<char>(rng());
    }
    bool refused = false;
    try {
      Message m = Unmarshal(in);
      EXPECT_LE(kHeaderSize + m.Source.size() + m.Dest.size() + m.Payload.size(), in.size());
    } catch (const Error&) {
      refused = true;
    }
    // Too short for a header, or of another version: always refused.
    if (in.size() < kHeaderSize || static_cast<uint8_t>(in[0]) >> 4 != kVersion) {
      EXPECT_TRUE(refused) << HexEncode(in);
    }
  }
  // Good input still decodes to its message.
  Message back = Unmarshal(valid);
  EXPECT_EQ(back.Source, Sample().Source);
  EXPECT_EQ(back.Dest, Sample().Dest);
  EXPECT_EQ(back.Payload, Sample().Payload);
  EXPECT_EQ(Marshal(back), valid);
}

TEST(AIPNames, TableOperations) {
  NameTable t;
  t.Register("agent://AbC", "AbC", false);
  t.Register("agent://self", "self", true);
  EXPECT_EQ(t.Resolve("agent://AbC"), "AbC");
  EXPECT_EQ(t.Resolve("agent://none"), std::nullopt);
  EXPECT_TRUE(t.IsLocal("agent://self"));
  EXPECT_FALSE(t.IsLocal("agent://AbC"));
  EXPECT_FALSE(t.IsLocal("agent://none"));
  ASSERT_EQ(t.Discover("abc").size(), 1u);
  EXPECT_EQ(t.Discover("abc")[0].URI, "agent://AbC");
  EXPECT_EQ(t.Discover("").size(), 2u);
  t.Register("agent://AbC", "other", true);
  EXPECT_EQ(t.Len(), 2u);
  EXPECT_TRUE(t.IsLocal("agent://AbC"));
  EXPECT_TRUE(t.Unregister("agent://AbC"));
  EXPECT_FALSE(t.Unregister("agent://AbC"));
  EXPECT_EQ(t.All().size(), 1u);
}

TEST(AIPNames, PeerURIs) {
  EXPECT_EQ(URIForPeer("12D3KooW"), "agent://12D3KooW");
  EXPECT_EQ(PeerOfURI("agent://12D3KooW"), "12D3KooW");
  EXPECT_EQ(PeerOfURI("agent://"), std::nullopt);
  EXPECT_EQ(PeerOfURI("http://x"), std::nullopt);
}

class AIPModuleTest : public ::testing::Test {
 protected:
  AIPModuleTest() : mod("agent://self") {
    mod.GetNameTable().Register("agent://self", "self", true);
  }
  std::string Datagram(std::string dest, Protocol p, Flag flags, uint8_t ttl) {
    Message m;
    m.Source = "agent://peer";
    m.Dest = std::move(dest);
    m.Protocol = p;
    m.Flags = flags;
    m.TTL = ttl;
    m.Payload = "x";
    return Marshal(m);
  }
  Module mod;
};

TEST_F(AIPModuleTest, DispatchesByProtocolAndRelayFlag) {
  std::vector<std::string> got;
  mod.RegisterHandler(Protocol::kAITP,
                      [&](const Message& m) { got.push_back("aitp " + m.Source); });
  mod.HandleDatagram(Datagram("agent://self", Protocol::kAITP, 0, 15));
  EXPECT_EQ(got, std::vector<std::string>{"aitp agent://peer"});

  EXPECT_EQ(ErrorText([&] { mod.HandleDatagram(Datagram("agent://self", Protocol{4}, 0, 15)); }),
            "aip: no handler for protocol PROTO(4)");
  EXPECT_EQ(ErrorText([&] { mod.HandleDatagram(Datagram("agent://self", Protocol::kANS, 0, 1)); }),
            "aip: no handler for protocol ANS");

  const std::string not_local = "aip: destination \"agent://other\" not local";
  EXPECT_EQ(
      ErrorText([&] { mod.HandleDatagram(Datagram("agent://other", Protocol::kAITP, 1, 0)); }),
      not_local);
  EXPECT_EQ(
      ErrorText([&] { mod.HandleDatagram(Datagram("agent://other", Protocol::kAITP, 0, 9)); }),
      not_local);
  EXPECT_EQ(
      ErrorText([&] { mod.HandleDatagram(Datagram("agent://other", Protocol::kAITP, 1, 1)); }),
      "aip: relay handler not registered");

  mod.SetRelayHandler([&](const Message& m) {
    got.push_back("relay ttl " + std::to_string(m.TTL));
    throw Error("relay failed");
  });
  EXPECT_EQ(
      ErrorText([&] { mod.HandleDatagram(Datagram("agent://other", Protocol::kAITP, 1, 1)); }),
      "relay failed");
  EXPECT_EQ(got.back(), "relay ttl 1");
  EXPECT_EQ(ErrorText([&] { mod.HandleDatagram("short"); }), "aip: datagram too short for header");
}

TEST_F(AIPModuleTest, SendBuildsDataFromLocalURI) {
  Message a = Unmarshal(mod.Send("agent://dst", Protocol::kAITP, "p1"));
  Message b = Unmarshal(mod.Send("agent://dst", Protocol::kAITP, "p2", kFlagRelay));
  EXPECT_EQ(b.MsgID, a.MsgID + 1);
  EXPECT_EQ(a.MsgID, 1u);
  EXPECT_EQ(a.Source, "agent://self");
  EXPECT_EQ(a.Dest, "agent://dst");
  EXPECT_EQ(a.TTL, 15);
  EXPECT_EQ(a.Type, MsgType::kData);
  EXPECT_EQ(b.Flags, kFlagRelay);
  EXPECT_EQ(mod.LocalURI(), "agent://self");

  Module empty("agent://x");
  EXPECT_EQ(ErrorText([&] { empty.Send("agent://dst", Protocol::kAITP, ""); }),
            "aip: no local URI registered");
}

TEST(AIPStrings, Names) {
  EXPECT_EQ(String(MsgType::kPong), "PONG");
  EXPECT_EQ(String(MsgType{9}), "UNKNOWN(9)");
  EXPECT_EQ(String(Protocol::kEXPT), "EXPT");
  EXPECT_EQ(String(Protocol{200}), "PROTO(200)");
}

}  // namespace
}  // namespace velk::aip
