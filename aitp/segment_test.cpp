#include "aitp/segment.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/base/strings.h"
#include "test/support/error_text.h"

namespace velk::aitp {
namespace {

using testsupport::ErrorText;

// A request for "hello" with a 1,500 ms time-out option and a 10-byte JSON body.
const char* kWorkedExample =
    "10000000"               // version 1 REQUEST, status 0, flags 0
    "00000007"               // request ID
    "0000000a"               // body length 10
    "05080010"               // method length 5, options 8, window 16
    "68656c6c6f000000"       // "hello" + 3 zero bytes
    "0104000005dc0000"       // option 1, 4 bytes, 1500; padded to 8
    "7b2261223a313233347d";  // {"a":1234}

Segment WorkedExample() {
  Segment s;
  s.ReqID = 7;
  s.Method = "hello";
  s.Options.push_back(Option{kOptTimeout, std::string("\x00\x00\x05\xdc", 4)});
  s.Body = R"({"a":1234})";
  s.Window = 16;
  return s;
}

TEST(AITPCodec, WorkedExampleBothWays) {
  std::string enc = Marshal(WorkedExample());
  EXPECT_EQ(enc.size(), 42u);
  EXPECT_EQ(HexEncode(enc), kWorkedExample);
  Segment s = Unmarshal(enc);
  EXPECT_EQ(s.Type, SegType::kRequest);
  EXPECT_EQ(s.ReqID, 7u);
  EXPECT_EQ(s.Method, "hello");
  ASSERT_EQ(s.Options.size(), 1u);
  EXPECT_EQ(s.Options[0], WorkedExample().Options[0]);
  EXPECT_EQ(s.Body, R"({"a":1234})");
  EXPECT_EQ(s.BodyLen, 10u);
  EXPECT_EQ(s.Window, 16);
}

TEST(AITPCodec, ResponseHeaderFields) {
  Segment s;
  s.Type = SegType::kResponse;
  s.Status = StatusCode::kNotFound;
  s.Flags = kFlagACK;
  s.ReqID = 0xdeadbeef;
  EXPECT_EQ(HexEncode(Marshal(s)), "11020001deadbeef0000000000000000");
  Segment back = Unmarshal(Marshal(s));
  EXPECT_EQ(back.Status, StatusCode::kNotFound);
  EXPECT_EQ(back.Flags, kFlagACK);
  EXPECT_TRUE(back.Options.empty());
  EXPECT_TRUE(back.Body.empty());
}

TEST(AITPCodec, OptionAreaLimits) {
  Segment s;
  s.Options.push_back(Option{9, std::string(250, 'x')});  // 252 bytes
  std::string enc = Marshal(s);
  EXPECT_EQ(static_cast<uint8_t>(enc[13]), 252);
  EXPECT_EQ(Unmarshal(enc).Options, s.Options);
  s.Options[0].Data.push_back('x');  // 253 bytes, padded 256
  EXPECT_EQ(ErrorText([&] { Marshal(s); }), "aitp: options exceed 255 octets: 256");
  s.Options = {Option{1, std::string(300, 'x')}};
  EXPECT_TRUE(ErrorText([&] { Marshal(s); }).starts_with("aitp: options exceed 255 octets"));

  s.Options.clear();
  s.Method = std::string(256, 'm');
  EXPECT_EQ(ErrorText([&] { Marshal(s); }), "aitp: method name exceeds 255 octets: 256");
}

TEST(AITPCodec, OptionWalkStopsAtTypeZeroAndOverruns) {
  struct Case {
    std::string area;  // hex, a multiple of 4 bytes
    size_t want;
  };
  for (const auto& c : std::vector<Case>{
           {"01020a0b00000000", 1},  // type 0 ends the list
           {"0000000001020a0b", 0},
           {"0107aabbccdd", 0},  // announced data runs past the area
           {"01000200", 2},      // two empty options
           {"0101aa05", 1},      // a lone type byte at the end is ignored
       }) {
    std::string area;
    for (size_t i = 0; i + 1 < c.area.size(); i += 2) {
      area.push_back(static_cast<char>(std::stoi(c.area.substr(i, 2), nullptr, 16)));
    }
    area.resize((area.size() + 3) & ~size_t{3}, '\0');
    std::string seg(16, '\0');
    seg[0] = '\x10';
    seg[13] = static_cast<char>(area.size());
    Segment s = Unmarshal(seg + area);
    EXPECT_EQ(s.Options.size(), c.want) << c.area;
    for (const auto& o : s.Options) EXPECT_NE(o.Type, 0);
  }
}

TEST(AITPCodec, CompressedBodies) {
  Segment s;
  s.Flags = kFlagCOMPR;
  s.Body = std::string(5000, 'a') + "tail";
  std::string enc = Marshal(s);
  Segment back = Unmarshal(enc);
  EXPECT_EQ(back.Body, s.Body);
  EXPECT_TRUE(Has(back.Flags, kFlagCOMPR));
  EXPECT_LT(back.BodyLen, 100u);
  EXPECT_EQ(back.BodyLen, enc.size() - 16);
  // The wire body is raw DEFLATE, readable without any zlib or gzip header.
  EXPECT_EQ(Inflate(enc.substr(16), 1 << 20), s.Body);

  s.Body.clear();
  back = Unmarshal(Marshal(s));
  EXPECT_TRUE(back.Body.empty());
  EXPECT_TRUE(Has(back.Flags, kFlagCOMPR));
}

TEST(AITPCodec, InflatedBodyLimit) {
  Segment s;
  s.Flags = kFlagCOMPR;
  s.Body = std::string(kMaxInflatedBody, '\0');
  EXPECT_EQ(Unmarshal(Marshal(s)).Body.size(), kMaxInflatedBody);
  s.Body.push_back('\0');
  std::string enc = Marshal(s);
  try {
    Unmarshal(enc);
    FAIL() << "an over-long body must not be cut silently";
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrDecompress));
    EXPECT_EQ(e.message(), "aitp: failed to decompress body: inflated body exceeds 10485760 bytes");
  }
}

TEST(AITPCodec, RefusesBadInput) {
  std::string valid = Marshal(WorkedExample());
  std::string compressed;
  {
    Segment s;
    s.Flags = kFlagCOMPR;
    s.Body = std::string(1000, 'z') + "123456789";
    compressed = Marshal(s);
  }
  std::string corrupt = compressed;
  corrupt[16] = '\xff';
  struct Case {
    std::string in;
    std::string err_prefix;
  };
  for (const auto& c : std::vector<Case>{
           {"", "aitp: segment too short for header"},
           {valid.substr(0, 15), "aitp: segment too short for header"},
           {"\x24" + valid.substr(1), "aitp: unsupported protocol version: got 2, want 1"},
           {valid.substr(0, 41), "aitp: segment truncated: have 41, need 42"},
           {valid.substr(0, 20), "aitp: segment truncated: have 20, need 42"},
           {corrupt, "aitp: failed to decompress body: "},
       }) {
    EXPECT_TRUE(ErrorText([&] { Unmarshal(c.in); }).starts_with(c.err_prefix))
        << HexEncode(c.in) << " -> " << ErrorText([&] { Unmarshal(c.in); });
  }
  // A compressed body cut short (header patched to the shorter length) is refused.
  std::string cut = compressed.substr(0, compressed.size() - 4);
  uint32_t n = static_cast<uint32_t>(cut.size() - 16);
  for (int i = 0; i < 4; i++) cut[8 + i] = static_cast<char>(n >> (24 - 8 * i));
  EXPECT_TRUE(ErrorText([&] { Unmarshal(cut); }).starts_with("aitp: failed to decompress body: "));
  // Trailing bytes beyond the announced length are ignored.
  EXPECT_EQ(Unmarshal(valid + "xyz").Body, R"({"a":1234})");
}

TEST(AITPCodec, RandomAndMutatedInputNeverCrashes) {
  std::mt19937 rng(11);
  Segment cs;
  cs.Flags = kFlagCOMPR;
  cs.Method = "m";
  cs.Options = {Option{1, "abcd"}};
  cs.Body = std::string(300, 'q') + "end";
  const std::vector<std::string> seeds = {Marshal(WorkedExample()), Marshal(cs)};
  for (int i = 0; i < 20000; i++) {
    std::string in;
    if (i % 3 == 0) {
      in.resize(rng() % 80);
      for (auto& ch : in) ch = static_cast<char>(rng());
      if (!in.empty()) in[0] = '\x10';
    } else {
      const std::string& seed = seeds[i % 2];
      in = seed.substr(0, rng() % (seed.size() + 1));
      for (int k = rng() % 3; k >= 0 && !in.empty(); k--) {
        in[rng() % in.size()] = static_cast<char>(rng());
      }
    }
    bool refused = false;
    try {
      Segment s = Unmarshal(in);
      EXPECT_LE(s.BodyLen + 16u, in.size());
    } catch (const Error&) {
      refused = true;
    }
    // Too short for a header, or of another version: always refused.
    if (in.size() < kHeaderSize || static_cast<uint8_t>(in[0]) >> 4 != kVersion) {
      EXPECT_TRUE(refused) << HexEncode(in);
    }
  }
  // Good input still decodes to its segment.
  for (const auto& seed : seeds) EXPECT_EQ(Marshal(Unmarshal(seed)), seed);
  EXPECT_EQ(Unmarshal(seeds[1]).Body, cs.Body);
}

TEST(AITPStrings, Names) {
  EXPECT_EQ(FlagString(0x0045), "ACK|INIT|COMPR");
  EXPECT_EQ(FlagString(0x0100), "0");
  EXPECT_EQ(FlagString(0), "0");
  EXPECT_EQ(FlagString(kFlagCBTRIP | kFlagSIGNED), "SIGNED|CBTRIP");
  EXPECT_EQ(String(SegType::kControl), "CONTROL");
  EXPECT_EQ(String(SegType{7}), "SEGTYPE(7)");
  EXPECT_EQ(String(StatusCode::kServiceShutdown), "SERVICE_SHUTDOWN");
  EXPECT_EQ(String(StatusCode::kInvalidRequest), "INVALID_REQUEST");
  EXPECT_EQ(String(StatusCode{10}), "STATUS(10)");
  EXPECT_TRUE(IsSuccess(StatusCode::kOK));
  EXPECT_FALSE(IsSuccess(StatusCode::kTimeout));
}

}  // namespace
}  // namespace velk::aitp
