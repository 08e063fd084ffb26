// Cross-checks lib/cbor against cborg, an independent strict CBOR implementation whose default
// encoder writes shortest floats and sorts map keys as RFC 8949's byte-wise order does.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "lib/cbor/cbor.h"
#include "lib/multiformats/base.h"
#include "test/support/process.h"

namespace cbor {
namespace {

std::string Hex(std::string_view b) { return mf::Base16Encode(b); }
std::string Unhex(std::string_view h) { return mf::Base16Decode(h); }

// Runs the check script with input on stdin and returns its output lines.
std::vector<std::string> RunScript(const std::string& mode, const std::string& input) {
  auto r = velk::testsupport::RunNodeScript("cbor_check.mjs", {mode}, input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::istringstream out(r.out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

class Cborg : public testing::Test {
 protected:
  void SetUp() override {
    if (!velk::testsupport::HaveNode()) GTEST_SKIP() << "no node binary in test/interop";
  }
};

std::vector<Value> Table() {
  Value big_array = Value::Array();
  for (uint64_t i = 0; i < 500; ++i) big_array.Add(i * 104729);
  Value deep = 0;
  for (int i = 0; i < 50; ++i) deep = Value::Array({deep});
  return {
      Value(uint64_t{0}),
      Value(uint64_t{23}),
      Value(uint64_t{24}),
      Value(uint64_t{65535}),
      Value(uint64_t{65536}),
      Value(uint64_t{4294967296}),
      Value(UINT64_MAX),
      Value(-1),
      Value(-25),
      Value(INT64_MIN),
      Value::Negative(UINT64_MAX),
      Value(0.5),
      Value(-1.1),
      Value(100000.5),
      Value(1e300),
      Value(5.960464477539063e-8),
      Value(NAN),
      Value(INFINITY),
      Value(-INFINITY),
      Value(true),
      Value(false),
      Value(nullptr),
      Value::Undefined(),
      Value(""),
      Value("\xc3\xbc\xe6\xb0\xb4\xf0\x90\x85\x91"),
      Value(std::string(70000, 'q')),
      Value::Bytes(""),
      Value::Bytes(std::string(300, '\x01')),
      big_array,
      deep,
      // Integer keys out of order, as records in field order would not be.
      Value::Map({{10, "ten"}, {1, "one"}, {256, 0.25}, {24, Value::Map({{"zz", 1}, {"a", 2}})}}),
      // Keys of several major types: byte-wise order puts the major type first.
      Value::Map({{"a", 1}, {256, 2}, {-1, 3}, {Value::Bytes("\x00"), 4}, {1, 5}}),
  };
}

TEST_F(Cborg, AcceptsOurDeterministicEncodingsUnchanged) {
  std::string input;
  std::vector<std::string> want;
  for (const auto& v : Table()) {
    want.push_back(Hex(Encode(v, EncodeOptions::CoreDeterministic())));
    input += want.back() + "\n";
  }
  auto got = RunScript("roundtrip", input);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "value " << i;
}

TEST_F(Cborg, LengthFirstCanonicalFormMatches) {
  std::string input;
  std::vector<std::string> want;
  for (const auto& v : Table()) {
    want.push_back(Hex(Encode(v, EncodeOptions::Canonical())));
    input += want.back() + "\n";
  }
  auto got = RunScript("canonical", input);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "value " << i;
}

TEST_F(Cborg, OurDecoderReadsCborgEncodingsAndReencodesThemByteForByte) {
  auto lines = RunScript("generate", "");
  ASSERT_GT(lines.size(), 40u);
  for (const auto& line : lines) {
    Value v = Decode(Unhex(line));
    EXPECT_EQ(Hex(Encode(v, EncodeOptions::CoreDeterministic())), line) << Diagnostic(v);
  }
}

TEST_F(Cborg, CanonicalAndDeterministicAgreeWhenKeysShareATypeOnly) {
  Value same = Value::Map({{"bbb", 1}, {"a", 2}, {"cc", 3}});
  EXPECT_EQ(Encode(same, EncodeOptions::Canonical()),
            Encode(same, EncodeOptions::CoreDeterministic()));
  Value mixed = Value::Map({{"a", 1}, {256, 2}});
  std::string canonical = Encode(mixed, EncodeOptions::Canonical());
  EXPECT_NE(canonical, Encode(mixed, EncodeOptions::CoreDeterministic()));
  // cborg reads the length-first form too, and writes it back in its own (byte-wise) order.
  auto got = RunScript("roundtrip", Hex(canonical) + "\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Hex(Encode(mixed, EncodeOptions::CoreDeterministic())));
}

TEST_F(Cborg, BothRefuseMalformedInput) {
  // (cborg replaces invalid UTF-8 with U+FFFD where ours refuses it, so that case is not here.)
  const std::vector<std::string> bad = {"1817", "a201020103", "5f4101ff", "5a0000ffff00", "1c"};
  std::string input;
  for (const auto& b : bad) input += b + "\n";
  auto got = RunScript("roundtrip", input);
  ASSERT_EQ(got.size(), bad.size());
  DecodeOptions strict;
  strict.require_shortest = true;
  for (size_t i = 0; i < bad.size(); ++i) {
    EXPECT_EQ(got[i].rfind("ERR", 0), 0u) << bad[i] << ": " << got[i];
    EXPECT_THROW(Decode(Unhex(bad[i]), strict), Error) << bad[i];
  }
}

}  // namespace
}  // namespace cbor
