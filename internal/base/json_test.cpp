// The JSON reader against texts from outside: nested, wide, long strings, invalid UTF-8 and
// random bytes. Each must parse, be refused as too deep, or be refused as not JSON - never
// crash, and never parse into a value deeper than the limit. The seed is fixed so that a
// failure reproduces; the run stops after a bounded number of texts.
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>

namespace velk {
namespace {

using json = nlohmann::json;

int depthOf(const json& j) {
  if (!j.is_structured()) return 0;
  int d = 0;
  for (const auto& v : j) d = std::max(d, depthOf(v));
  return d + 1;
}

TEST(ParseJSON, RefusesDeepNestingBeforeParsing) {
  struct Case {
    std::string name, text;
    bool too_deep;
  };
  const int max = JSONMaxDepth();
  auto nest = [](int n, char open, char close) {
    return std::string(n, open) + std::string(n, close);
  };
  for (const auto& c : std::vector<Case>{
           {"at the limit", nest(max, '[', ']'), false},
           {"one past", nest(max + 1, '[', ']'), true},
           {"objects", "{\"a\":{\"b\":[{}]}}", false},
           {"a megabyte of brackets", std::string(1 << 20, '['), true},
           {"brackets inside strings", "[\"" + std::string(1000, '[') + "\"]", false},
           {"escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]",
            false},
           {"unclosed nested", "{\"a\":" + std::string(max + 1, '['), true},
       }) {
    try {
      json j = ParseJSON(c.text);
      EXPECT_FALSE(c.too_deep) << c.name;
      EXPECT_LE(depthOf(j), max) << c.name;
    } catch (const Error& e) {
      EXPECT_TRUE(c.too_deep) << c.name << ": " << e.what();
      EXPECT_TRUE(Is(e, ErrJSONTooDeep)) << c.name;
      EXPECT_STREQ(e.what(), "JSON nested too deeply");
    } catch (const json::parse_error&) {
      EXPECT_FALSE(c.too_deep) << c.name;
    }
    EXPECT_EQ(ParseJSONOrDiscard(c.text).is_discarded(), c.too_deep || !json::accept(c.text))
        << c.name;
    if (c.too_deep) {
      EXPECT_THROW(ParseJSONBody(c.text), Error) << c.name;
    } else {
      EXPECT_EQ(ParseJSONBody(c.text).is_discarded(), !json::accept(c.text)) << c.name;
    }
  }
}

TEST(ParseJSON, LimitIsASetting) {
  const std::string three = "[[[1]]]";
  SetJSONMaxDepth(2);
  EXPECT_THROW(ParseJSON(three), Error);
  SetJSONMaxDepth(3);
  EXPECT_EQ(ParseJSON(three)[0][0][0], 1);
  SetJSONMaxDepth(0);
  EXPECT_EQ(JSONMaxDepth(), kDefaultJSONMaxDepth);
}

// Texts built from pieces that stress a parser, then cut or mutated at random.
std::string randomText(std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(0, 9), small(0, 100), byte(0, 255);
  std::string s;
  std::function<void(int)> value = [&](int depth) {
    switch (depth > 150 ? 9 : pick(rng)) {
      case 0:  // deep
        for (int n = small(rng) * 2; n > 0; n--) s += rng() % 2 ? '[' : '{';
        break;
      case 1: {  // wide
        s += '[';
        for (int n = small(rng) * 10; n > 0; n--) s += "0,";
        s += "0]";
        break;
      }
      case 2:  // a long string
        s += '"' + std::string(static_cast<size_t>(small(rng)) * 500, 'x') + '"';
        break;
      case 3:  // invalid UTF-8 and control bytes inside a string
        s += "\"\xc3\x28\xff\xfe\xed\xa0\x80\x01\"";
        break;
      case 4:
        s += '[';
        value(depth + 1);
        s += rng() % 8 ? "]" : "";
        break;
      case 5:
        s += "{\"k\":";
        value(depth + 1);
        s += rng() % 8 ? "}" : "";
        break;
      case 6:
        s += "\"\\u00e9\\\"\\\\\"";
        break;
      case 7:
        for (int n = small(rng); n > 0; n--) s += static_cast<char>(byte(rng));
        break;
      case 8:
        s += "[1,-2.5e3,true,null,{\"a\":[]}]";
        break;
      default:
        s += "1";
        break;
    }
  };
  value(0);
  if (!s.empty() && rng() % 4 == 0) s[rng() % s.size()] = static_cast<char>(byte(rng));
  if (!s.empty() && rng() % 4 == 0) s.resize(rng() % s.size());
  return s;
}

TEST(ParseJSONFuzz, EveryTextParsesOrIsRefused) {
  std::mt19937 rng(20261217);
  const int max = JSONMaxDepth();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < until; i++) {
    const std::string text = randomText(rng);
    const bool deep = JSONDepth(text, max) > max;
    try {
      json j = ParseJSON(text);
      ASSERT_FALSE(deep) << i;
      ASSERT_LE(depthOf(j), max) << i;
      ASSERT_EQ(json::parse(j.dump(-1, ' ', false, json::error_handler_t::replace)), j) << i;
    } catch (const Error& e) {
      ASSERT_TRUE(deep) << i;
      ASSERT_TRUE(Is(e, ErrJSONTooDeep)) << i;
    } catch (const json::parse_error&) {
      ASSERT_FALSE(deep) << i;
      ASSERT_FALSE(json::accept(text)) << i;
    }
  }
}

}  // namespace
}  // namespace velk
