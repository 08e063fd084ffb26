#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "jws/jws.h"

namespace velk::jws {
namespace {

using nlohmann::json;

TEST(Canonicalize, CaseTable) {
  struct Case {
    std::string name;
    json in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"key order is byte-wise", json{{"b", 1}, {"a", 2}, {"B", 3}}, R"({"B":3,"a":2,"b":1})"},
      {"objects in arrays sorted, arrays kept",
       json::array({json{{"z", 1}, {"y", 2}}, 3, json::array({2, 1})}),
       R"([{"y":2,"z":1},3,[2,1]])"},
      {"non-ASCII keys after ASCII", json{{"\xc3\xa9", 1}, {"z", 2}}, "{\"z\":2,\"\xc3\xa9\":1}"},
      {"empty containers", json{{"a", json::array()}, {"o", json::object()}}, R"({"a":[],"o":{}})"},
      {"literals", json{{"n", nullptr}, {"t", true}, {"f", false}},
       R"({"f":false,"n":null,"t":true})"},
      {"html characters", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"accented letter kept", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"short escapes", "\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
      {"other controls", std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"DEL and emoji kept", "\x7f\xf0\x9f\x98\x80", "\"\x7f\xf0\x9f\x98\x80\""},
      {"line separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate half", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"lone continuation",
       "\x80"
       "x",
       R"("\ufffdx")"},
      {"escaped key", json{{"<k>", 1}}, R"({"\u003ck\u003e":1})"},
      {"int one", 1, "1"},
      {"float one", json::parse("1.0"), "1"},
      {"exponent one", json::parse("1e0"), "1"},
      {"one tenth", 0.1, "0.1"},
      {"half", 0.5, "0.5"},
      {"negative fraction", -1.25, "-1.25"},
      {"1e-7", json::parse("1e-7"), "0.0000001"},
      {"1e21", json::parse("1e21"), "1000000000000000000000"},
      {"minus zero", -0.0, "0"},
      {"2^53+1 loses precision", int64_t{9007199254740993}, "9007199254740992"},
      {"2^53+1 as text", json::parse("9007199254740993"), "9007199254740992"},
      {"-2^63 exact", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"2^63 shortest digits", uint64_t{9223372036854775808u}, "9223372036854776000"},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), "18446744073709552000"},
      {"big float", 1.5e300, "15" + std::string(299, '0')},
      {"smallest subnormal", 5e-324, "0." + std::string(323, '0') + "5"},
      {"fraction above 2^53", 123456.789, "123456.789"},
      {"negative integer", -42, "-42"},
  };
  for (const auto& c : cases) EXPECT_EQ(Canonicalize(c.in), c.want) << c.name;
}

TEST(Canonicalize, TypedValuesUseTheirJSONForm) {
  std::map<std::string, std::vector<int>> m{{"b", {1, 2}}, {"a", {}}};
  EXPECT_EQ(Canonicalize(m), R"({"a":[],"b":[1,2]})");
}

TEST(Canonicalize, NonFiniteNumbersFail) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    try {
      Canonicalize(json{{"x", json::array({v})}});
      ADD_FAILURE() << v;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("jws: canonicalize marshal: ", 0), 0u) << e.what();
    }
  }
}

// Shortest round-trip digits: every written number reads back to the same double.
TEST(Canonicalize, NumbersReadBack) {
  uint64_t state = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double v;
    std::memcpy(&v, &state, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string text = Canonicalize(json(v));
    ASSERT_EQ(text.find_first_of("eE+"), std::string::npos) << text;
    const double back = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(back, v == 0 ? 0.0 : v) << text;
  }
}

}  // namespace
}  // namespace velk::jws
