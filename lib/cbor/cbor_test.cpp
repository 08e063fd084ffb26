#include "lib/cbor/cbor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "lib/multiformats/base.h"

namespace cbor {
namespace {

std::string Hex(std::string_view b) { return mf::Base16Encode(b); }

// Hex with optional spaces between bytes, as the vectors are written.
std::string Unhex(std::string_view h) {
  std::string digits;
  for (char c : h) {
    if (c != ' ') digits.push_back(c);
  }
  return mf::Base16Decode(digits);
}

struct Vector {
  const char* hex;
  const char* diag;
};

// RFC 8949 Appendix A, in preferred serialization (diagnostic text in this library's notation:
// floats in their shortest round-trip decimal form).
const std::vector<Vector> kAppendixA = {
    {"00", "0"},
    {"01", "1"},
    {"0a", "10"},
    {"17", "23"},
    {"1818", "24"},
    {"1819", "25"},
    {"1864", "100"},
    {"1903e8", "1000"},
    {"1a000f4240", "1000000"},
    {"1b000000e8d4a51000", "1000000000000"},
    {"1bffffffffffffffff", "18446744073709551615"},
    {"c249010000000000000000", "2(h'010000000000000000')"},
    {"3bffffffffffffffff", "-18446744073709551616"},
    {"c349010000000000000000", "3(h'010000000000000000')"},
    {"20", "-1"},
    {"29", "-10"},
    {"3863", "-100"},
    {"3903e7", "-1000"},
    {"f90000", "0.0"},
    {"f98000", "-0.0"},
    {"f93c00", "1.0"},
    {"fb3ff199999999999a", "1.1"},
    {"f93e00", "1.5"},
    {"f97bff", "65504.0"},
    {"fa47c35000", "100000.0"},
    {"fa7f7fffff", "3.4028234663852886e+38"},
    {"fb7e37e43c8800759c", "1e+300"},
    {"f90001", "5.9604644775390625e-08"},
    {"f90400", "6.103515625e-05"},
    {"f9c400", "-4.0"},
    {"fbc010666666666666", "-4.1"},
    {"f97c00", "Infinity"},
    {"f97e00", "NaN"},
    {"f9fc00", "-Infinity"},
    {"fa7f800000", "Infinity"},
    {"fa7fc00000", "NaN"},
    {"faff800000", "-Infinity"},
    {"fb7ff0000000000000", "Infinity"},
    {"fb7ff8000000000000", "NaN"},
    {"fbfff0000000000000", "-Infinity"},
    {"f4", "false"},
    {"f5", "true"},
    {"f6", "null"},
    {"f7", "undefined"},
    {"f0", "simple(16)"},
    {"f8ff", "simple(255)"},
    {"c074323031332d30332d32315432303a30343a30305a", "0(\"2013-03-21T20:04:00Z\")"},
    {"c11a514b67b0", "1(1363896240)"},
    {"c1fb41d452d9ec200000", "1(1363896240.5)"},
    {"d74401020304", "23(h'01020304')"},
    {"d818456449455446", "24(h'6449455446')"},
    {"d82076687474703a2f2f7777772e6578616d706c652e636f6d", "32(\"http://www.example.com\")"},
    {"40", "h''"},
    {"4401020304", "h'01020304'"},
    {"60", "\"\""},
    {"6161", "\"a\""},
    {"6449455446", "\"IETF\""},
    {"62225c", "\"\\\"\\\\\""},
    {"62c3bc", "\"\xc3\xbc\""},
    {"63e6b0b4", "\"\xe6\xb0\xb4\""},
    {"64f0908591", "\"\xf0\x90\x85\x91\""},
    {"80", "[]"},
    {"83010203", "[1, 2, 3]"},
    {"8301820203820405", "[1, [2, 3], [4, 5]]"},
    {"98190102030405060708090a0b0c0d0e0f101112131415161718181819",
     "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, "
     "25]"},
    {"a0", "{}"},
    {"a201020304", "{1: 2, 3: 4}"},
    {"a26161016162820203", "{\"a\": 1, \"b\": [2, 3]}"},
    {"826161a161626163", "[\"a\", {\"b\": \"c\"}]"},
    {"a56161614161626142616361436164614461656145",
     "{\"a\": \"A\", \"b\": \"B\", \"c\": \"C\", \"d\": \"D\", \"e\": \"E\"}"},
};

// The indefinite-length vectors of Appendix A and the definite form each re-encodes to.
const std::vector<Vector> kAppendixAIndefinite = {
    {"5f42010243030405ff", "4501020304 05"},
    {"7f657374726561646d696e67ff", "6973747265616d696e67"},
    {"9fff", "80"},
    {"9f018202039f0405ffff", "8301820203820405"},
    {"9f01820203820405ff", "8301820203820405"},
    {"83018202039f0405ff", "8301820203820405"},
    {"83019f0203ff820405", "8301820203820405"},
    {"9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff",
     "98190102030405060708090a0b0c0d0e0f101112131415161718181819"},
    {"bf61610161629f0203ffff", "a26161016162820203"},
    {"826161bf61626163ff", "826161a161626163"},
    {"bf6346756ef563416d7421ff", "a26346756ef563416d7421"},
};

TEST(AppendixA, DecodesAndReencodesEveryVector) {
  for (const auto& v : kAppendixA) {
    std::string bytes = Unhex(v.hex);
    Value got = Decode(bytes);
    EXPECT_EQ(Diagnostic(got), v.diag) << v.hex;
    EXPECT_EQ(Hex(Encode(got, EncodeOptions::Preserve())), v.hex) << v.diag;
  }
}

TEST(AppendixA, IndefiniteLengthsDecodeOnlyWhenAllowed) {
  DecodeOptions allow;
  allow.allow_indefinite = true;
  for (const auto& v : kAppendixAIndefinite) {
    std::string bytes = Unhex(v.hex);
    EXPECT_THROW(Decode(bytes), Error) << v.hex;
    Value got = Decode(bytes, allow);
    EXPECT_EQ(Hex(Encode(got)), Hex(Unhex(v.diag))) << v.hex;
  }
}

TEST(AppendixA, EncodesBuiltValuesInPreferredForm) {
  struct Case {
    Value v;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {Value(uint64_t{0}), "00"},
      {Value(int64_t{24}), "1818"},
      {Value(uint64_t{1000000000000}), "1b000000e8d4a51000"},
      {Value(UINT64_MAX), "1bffffffffffffffff"},
      {Value::Negative(UINT64_MAX), "3bffffffffffffffff"},
      {Value(INT64_MIN), "3b7fffffffffffffff"},
      {Value(-1000), "3903e7"},
      {Value(0.0), "f90000"},
      {Value(-0.0), "f98000"},
      {Value(1.1), "fb3ff199999999999a"},
      {Value(1.5), "f93e00"},
      {Value(65504.0), "f97bff"},
      {Value(100000.0), "fa47c35000"},
      {Value(3.4028234663852886e+38), "fa7f7fffff"},
      {Value(1.0e+300), "fb7e37e43c8800759c"},
      {Value(5.960464477539063e-8), "f90001"},
      {Value(0.00006103515625), "f90400"},
      {Value(-4.0), "f9c400"},
      {Value(-4.1), "fbc010666666666666"},
      {Value(INFINITY), "f97c00"},
      {Value(NAN), "f97e00"},
      {Value(-INFINITY), "f9fc00"},
      {Value::Simple(16), "f0"},
      {Value::Simple(255), "f8ff"},
      {Value::Undefined(), "f7"},
      {Value::Tag(1, Value(1363896240.5)), "c1fb41d452d9ec200000"},
      {Value::Bytes(Unhex("01020304")), "4401020304"},
      {Value("\xf0\x90\x85\x91"), "64f0908591"},
      {Value::Array({1, Value::Array({2, 3}), Value::Array({4, 5})}), "8301820203820405"},
      {Value::Map({{"a", 1}, {"b", Value::Array({2, 3})}}), "a26161016162820203"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Encode(c.v, EncodeOptions::Canonical())), c.hex) << Diagnostic(c.v);
  }
}

TEST(AppendixA, EveryTruncationIsRefused) {
  for (const auto* table : {&kAppendixA, &kAppendixAIndefinite}) {
    for (const auto& v : *table) {
      std::string bytes = Unhex(v.hex);
      DecodeOptions allow;
      allow.allow_indefinite = true;
      for (size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_THROW(Decode(bytes.substr(0, n), allow), Error) << v.hex << " cut at " << n;
      }
    }
  }
}

// Signed records of the brain are canonical CBOR (RFC 7049 section 3.9): keys by encoded length
// then byte-wise, shortest floats. This conclusion's bytes are fixed by its format.
TEST(Canonical, ConclusionSignableWorkedExample) {
  Value m = Value::Map();
  // Inserted out of order: the canonical mode sorts.
  // The record sorts its tags before it encodes them.
  m.Add(10, 1000).Add(9, "x").Add(8, Value::Array({"a", "b"})).Add(7, "d").Add(6, 0.5);
  m.Add(5, "o").Add(4, "p").Add(3, "s").Add(2, "t").Add(1, "c");
  EXPECT_EQ(Hex(Encode(m, EncodeOptions::Canonical())),
            "aa01616302617403617304617005616f06f93800076164088261616162096178"
            "0a1903e8");
  // With no tags, key 8 holds null.
  m.MutableEntries()[2].value = nullptr;
  std::string no_tags = Encode(m, EncodeOptions::Canonical());
  EXPECT_NE(Hex(no_tags).find("08f609"), std::string::npos) << Hex(no_tags);
}

TEST(Canonical, ShortestFloatWidths) {
  EXPECT_EQ(Encode(Value(0.5), EncodeOptions::Canonical()).size(), 3u);
  EXPECT_EQ(Encode(Value(0.1), EncodeOptions::Canonical()).size(), 9u);
  EXPECT_EQ(Hex(Encode(Value(std::nan("7")), EncodeOptions::Canonical())), "f97e00");
}

TEST(Canonical, LengthFirstAndBytewiseOrdersDiffer) {
  // 256 encodes as 19 01 00 (3 bytes), "a" as 61 61 (2 bytes).
  Value m = Value::Map({{256, 1}, {"a", 2}});
  EXPECT_EQ(Hex(Encode(m, EncodeOptions::Canonical())),
            "a2616102190100"
            "01");
  EXPECT_EQ(Hex(Encode(m, EncodeOptions::CoreDeterministic())),
            "a2190100016161"
            "02");
  EXPECT_EQ(Hex(Encode(m, EncodeOptions::FieldOrder())),
            "a2190100016161"
            "02");
}

TEST(Canonical, SortsNestedMapsAndRefusesDuplicateKeys) {
  Value inner = Value::Map({{"bb", 1}, {"a", 2}});
  Value outer = Value::Map({{2, inner}, {1, nullptr}});
  EXPECT_EQ(Hex(Encode(outer, EncodeOptions::Canonical())),
            "a201f602a2616102626262"
            "01");
  // Field order keeps every level as given.
  EXPECT_EQ(Hex(Encode(outer, EncodeOptions::FieldOrder())), "a202a26262620161610201f6");
  EXPECT_THROW(Encode(Value::Map({{1, 1}, {1, 2}}), EncodeOptions::Canonical()), Error);
}

TEST(SortMapKeys, FixesTheOrderOfOneMapOnly) {
  Value hints = Value::Map({{"zeta", 1}, {"b", Value::Map({{"y", 1}, {"x", 2}})}, {"aa", 3}});
  SortMapKeys(hints, KeyOrder::kBytewise);
  // "b" (61 62) < "aa" (62 61 61) < "zeta" (64 ...): the text head puts shorter keys first.
  EXPECT_EQ(Diagnostic(hints), "{\"b\": {\"y\": 1, \"x\": 2}, \"aa\": 3, \"zeta\": 1}");
  Value dup = Value::Map({{1, 1}, {1, 2}});
  EXPECT_THROW(SortMapKeys(dup, KeyOrder::kBytewise), Error);
  Value not_map = Value::Array();
  EXPECT_THROW(SortMapKeys(not_map, KeyOrder::kBytewise), Error);
}

// Task documents, identity documents and lifecycle envelopes: integer keys in field order,
// shortest heads, every number that is a float written as an 8-byte double, true as f5.
TEST(FieldOrder, DoublesAreNeverShortened) {
  Value doc = Value::Map({{1, "1.0"}, {2, 5.0}, {3, true}, {4, nullptr}, {5, Value::Array()}});
  EXPECT_EQ(Hex(Encode(doc, EncodeOptions::FieldOrder())),
            "a5016331"
            "2e3002fb4014000000000000"
            "03f504f60580");
  // The integer 5 and the float 5.0 are different bytes, so a signature over one does not
  // verify over the other.
  EXPECT_NE(Encode(Value(5)), Encode(Value(5.0)));
}

TEST(Writer, WritesShortestHeads) {
  struct Case {
    uint64_t arg;
    const char* hex;
  };
  for (const auto& c : std::vector<Case>{{23, "17"},
                                         {24, "1818"},
                                         {255, "18ff"},
                                         {256, "190100"},
                                         {65535, "19ffff"},
                                         {65536, "1a00010000"},
                                         {4294967295, "1affffffff"},
                                         {4294967296, "1b0000000100000000"}}) {
    std::string out;
    Writer(out).Unsigned(c.arg);
    EXPECT_EQ(Hex(out), c.hex);
  }
  std::string out;
  Writer w(out);
  w.Int(-1);
  w.Int(INT64_MIN);
  EXPECT_EQ(Hex(out), "203b7fffffffffffffff");
}

TEST(Value, AccessorsCheckKindAndRange) {
  EXPECT_EQ(Value(int64_t{-5}).AsInt64(), -5);
  EXPECT_EQ(Value(INT64_MIN).AsInt64(), INT64_MIN);
  EXPECT_THROW(Value(UINT64_MAX).AsInt64(), Error);
  EXPECT_THROW(Value::Negative(UINT64_MAX).AsInt64(), Error);
  EXPECT_THROW(Value("x").AsBytes(), Error);
  EXPECT_THROW(Value::Simple(24), Error);
  Value m = Value::Map({{1, "one"}, {"k", 2}});
  EXPECT_EQ(m.Find(1)->AsText(), "one");
  EXPECT_EQ(m.Find("k")->AsUnsigned(), 2u);
  EXPECT_EQ(m.Find(2), nullptr);
  EXPECT_EQ(Value(1).Find(1), nullptr);
}

TEST(Encode, RefusesInvalidText) {
  EXPECT_THROW(Encode(Value(std::string("\xc3\x28"))), Error);
  EXPECT_THROW(Encode(Value(std::string("\xed\xa0\x80"))), Error);  // a surrogate
}

TEST(Decode, StrictnessOptions) {
  EXPECT_THROW(Decode(Unhex("0000")), Error);
  DecodeOptions trailing;
  trailing.allow_trailing = true;
  EXPECT_EQ(Decode(Unhex("0000"), trailing), Value(0));
  size_t used = 0;
  EXPECT_EQ(DecodePrefix(Unhex("1818ff"), used), Value(24));
  EXPECT_EQ(used, 2u);

  DecodeOptions shortest;
  shortest.require_shortest = true;
  EXPECT_EQ(Decode(Unhex("1817")), Value(23));
  EXPECT_THROW(Decode(Unhex("1817"), shortest), Error);
  EXPECT_THROW(Decode(Unhex("1900ff"), shortest), Error);
  EXPECT_THROW(Decode(Unhex("5a0000000100"), shortest), Error);
  EXPECT_EQ(Decode(Unhex("190100"), shortest), Value(256));

  DecodeOptions dups;
  dups.allow_duplicate_keys = true;
  EXPECT_THROW(Decode(Unhex("a201020103")), Error);
  EXPECT_EQ(Decode(Unhex("a201020103"), dups).Entries().size(), 2u);

  DecodeOptions small;
  small.max_size = 3;
  EXPECT_THROW(Decode(Unhex("1a00010000"), small), Error);
  small.max_size = 64;
  small.max_items = 3;
  EXPECT_NO_THROW(Decode(Unhex("820102"), small));
  EXPECT_THROW(Decode(Unhex("83010203"), small), Error);
}

TEST(Decode, DuplicateKeysInLargeMaps) {
  Value m = Value::Map();
  for (int i = 0; i < 40; ++i) m.Add(i, i);
  std::string bytes = Encode(m);
  EXPECT_NO_THROW(Decode(bytes));
  bytes[bytes.size() - 3] = 0x26;  // the last key, 39, becomes 38 again
  EXPECT_THROW(Decode(bytes), Error);
}

std::string Nested(const std::string& open, size_t depth, const std::string& leaf) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  return s + leaf;
}

TEST(Decode, BadInputTable) {
  struct Case {
    std::string bytes;
    const char* why;
  };
  DecodeOptions indef;
  indef.allow_indefinite = true;
  const std::vector<Case> cases = {
      {"", "empty"},
      {Unhex("1c"), "reserved additional information 28"},
      {Unhex("1f"), "indefinite unsigned"},
      {Unhex("3f"), "indefinite negative"},
      {Unhex("df00"), "indefinite tag"},
      {Unhex("fc"), "reserved simple 28"},
      {Unhex("ff"), "stray break"},
      {Unhex("f818"), "two-byte simple below 32"},
      {Unhex("f800"), "two-byte simple 0"},
      {Unhex("1b00000000"), "truncated argument"},
      {Unhex("5affffffff00"), "byte string longer than input"},
      {Unhex("7bffffffffffffffff41"), "text longer than input"},
      {Unhex("9bffffffffffffffff00"), "array longer than input"},
      {Unhex("bbffffffffffffffff0000"), "map longer than input"},
      {Unhex("a3010203"), "map missing values"},
      {Unhex("a1"), "map missing key"},
      {Unhex("62c328"), "bad continuation byte"},
      {Unhex("62c0af"), "overlong slash"},
      {Unhex("63eda080"), "surrogate"},
      {Unhex("64f4908080"), "above U+10FFFF"},
      {Unhex("61ff"), "0xff in text"},
      {Unhex("a2616101616102"), "duplicate text keys"},
      {Nested(Unhex("81"), 65, Unhex("00")), "65 nested arrays"},
      {Nested(Unhex("a101"), 65, Unhex("00")), "65 nested maps"},
      {Nested(Unhex("c1"), 65, Unhex("00")), "65 nested tags"},
      {Nested(Unhex("81"), 100000, Unhex("00")), "very deep nesting"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(Decode(c.bytes), Error) << c.why;
    EXPECT_THROW(Decode(c.bytes, indef), Error) << c.why;
  }
  const std::vector<Case> indef_cases = {
      {Unhex("5f01ff"), "integer chunk in byte string"},
      {Unhex("5f6161ff"), "text chunk in byte string"},
      {Unhex("7f4161ff"), "byte chunk in text string"},
      {Unhex("5f5f4101ffff"), "nested indefinite chunk"},
      {Unhex("5f4101"), "unterminated byte string"},
      {Unhex("9f01"), "unterminated array"},
      {Unhex("bf0102"), "unterminated map"},
      {Unhex("bf01ff"), "map break after key"},
      {Unhex("7f62c3ff"), "chunk cut inside a code point"},
      {Nested(Unhex("9f"), 65, Unhex("00")), "65 nested indefinite arrays"},
  };
  for (const auto& c : indef_cases) EXPECT_THROW(Decode(c.bytes, indef), Error) << c.why;
  EXPECT_NO_THROW(Decode(Nested(Unhex("81"), 64, Unhex("00"))));
}

// Random and mutated input must give a value or a cbor::Error: never a crash, a hang or another
// exception (the sanitizers watch the rest).
TEST(Decode, RandomBytesNeverCrash) {
  std::mt19937_64 rng(8949);
  DecodeOptions indef;
  indef.allow_indefinite = true;
  auto attempt = [&](const std::string& in) {
    const DecodeOptions* modes[] = {&indef, nullptr};
    for (const auto* o : modes) {
      try {
        Value v = o ? Decode(in, *o) : Decode(in);
        // Whatever decodes must encode again.
        (void)Encode(v, EncodeOptions::Preserve());
      } catch (const Error&) {
      }
    }
  };
  for (int i = 0; i < 20000; ++i) {
    std::string in(rng() % 48, '\0');
    for (auto& c : in) c = static_cast<char>(rng());
    attempt(in);
  }
  for (const auto& v : kAppendixAIndefinite) {
    std::string base = Unhex(v.hex);
    for (int i = 0; i < 500; ++i) {
      std::string in = base;
      in[rng() % in.size()] = static_cast<char>(rng());
      attempt(in);
    }
  }
  // Good input still decodes to its value afterwards.
  for (const auto& v : kAppendixA) {
    Value got = Decode(Unhex(v.hex));
    EXPECT_EQ(Diagnostic(got), v.diag) << v.hex;
    EXPECT_EQ(Hex(Encode(got, EncodeOptions::Preserve())), v.hex) << v.diag;
  }
}

TEST(Half, RoundTripsEveryHalfValue) {
  for (uint32_t h = 0; h <= 0xffff; ++h) {
    double d = FromHalf(static_cast<uint16_t>(h));
    uint16_t back;
    ASSERT_TRUE(ToHalf(d, back)) << h;
    if (std::isnan(d)) {
      EXPECT_EQ(back, 0x7e00);
    } else {
      EXPECT_EQ(back, h);
    }
  }
  uint16_t out;
  EXPECT_FALSE(ToHalf(65520.0, out));
  EXPECT_FALSE(ToHalf(1.0 / 3, out));
  EXPECT_FALSE(ToHalf(std::ldexp(1.0, -25), out));
}

}  // namespace
}  // namespace cbor
