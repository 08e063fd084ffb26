#include "internal/config/damaged.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/config/config_internal.h"

namespace velk::config {
namespace {

using nlohmann::json;

TEST(SplitJSONArray, KeepsEveryEntryThatParses) {
  struct Case {
    std::string text;
    std::vector<json> want;
    size_t problems;
  };
  const std::vector<Case> cases = {
      {"", {}, 0},
      {" \n ", {}, 0},
      {"[]", {}, 0},
      {R"([{"a": 1}, 2])", {json{{"a", 1}}, 2}, 0},
      {"garbage", {}, 1},
      {"{}", {}, 1},
      {"null", {}, 1},
      {std::string("\0\xff", 2), {}, 1},
      // cut files: complete entries before the cut stay
      {R"([{"a": 1}, {"b": [2, 3)", {json{{"a", 1}}}, 1},
      {R"([{"a": 1}, {"b": 2})", {json{{"a", 1}}, json{{"b", 2}}}, 1},
      {R"([{"a": "x,]}"},)", {json{{"a", "x,]}"}}}, 1},
      {"[", {}, 1},
      // a bad entry costs only itself
      {R"([1, {"a": }, 3])", {1, 3}, 1},
      {R"([1, , 3])", {1, 3}, 1},
      {R"([1, {"s": "\"]"}, tru, 4])", {1, json{{"s", "\"]"}}, 4}, 1},
      {R"([1, 2] tail)", {1, 2}, 1},
  };
  for (const auto& c : cases) {
    ArrayEntries got = splitJSONArray(c.text);
    EXPECT_EQ(got.Items, c.want) << c.text;
    EXPECT_EQ(got.Problems.size(), c.problems) << c.text;
    for (const auto& p : got.Problems) {
      EXPECT_EQ(p.find("\"a\""), std::string::npos) << "quotes the document: " << p;
    }
  }
}

TEST(DamagedName, UTCStampAndNeverAnExistingName) {
  char tmpl[] = "/tmp/velk-damaged-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/scoped_tokens.json";
  const std::time_t t = 1797339600;  // 2026-12-15 13:00:00 UTC
  EXPECT_EQ(DamagedName(path, t), path + ".damaged-20261215T130000Z");
  fs::WriteFile(path + ".damaged-20261215T130000Z", "x", 0600);
  EXPECT_EQ(DamagedName(path, t), path + ".damaged-20261215T130000Z-2");
  fs::WriteFile(path + ".damaged-20261215T130000Z-2", "x", 0600);
  EXPECT_EQ(DamagedName(path, t), path + ".damaged-20261215T130000Z-3");
  std::filesystem::remove_all(dir);
}

struct Lines {
  std::vector<std::pair<std::string, bool>> got;
  Lines() {
    log::SetSink([this](std::string_view l, bool err) { got.emplace_back(l, err); });
  }
  ~Lines() { log::SetSink(nullptr); }
};

TEST(LoadJSONArrayFile, DamageIsSetAsideAndSaidOnStandardError) {
  char tmpl[] = "/tmp/velk-damaged-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto take = [](std::vector<int>& into) {
    return [&into](const json& j) {
      if (!j.is_number_integer()) throw Error("not a number");
      into.push_back(j.get<int>());
    };
  };
  struct Case {
    std::string text;
    std::vector<int> want;
    bool damaged;
  };
  for (const auto& c : std::vector<Case>{{"[1, 2]", {1, 2}, false},
                                         {"", {}, false},
                                         {"[1, \"x\", 3]", {1, 3}, true},
                                         {"[1, 2", {1, 2}, true},
                                         {"secret-garbage", {}, true}}) {
    const std::string path = dir + "/list.json";
    fs::WriteFile(path, c.text, 0600);
    std::vector<int> got;
    Lines lines;
    ArrayFileLoad r = LoadJSONArrayFile(path, "[test]", take(got));
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(r.Kept, c.want.size());
    EXPECT_EQ(r.Damaged, c.damaged) << c.text;
    EXPECT_TRUE(r.Writable());
    if (!c.damaged) {
      EXPECT_TRUE(lines.got.empty());
      EXPECT_EQ(*fs::ReadFile(path), c.text);
      continue;
    }
    EXPECT_EQ(r.Aside.rfind(path + ".damaged-", 0), 0u) << r.Aside;
    EXPECT_EQ(*fs::ReadFile(r.Aside), c.text);
    EXPECT_FALSE(fs::Exists(path));
    ASSERT_EQ(lines.got.size(), 1u);
    EXPECT_TRUE(lines.got[0].second) << "not on standard error";
    const std::string& line = lines.got[0].first;
    EXPECT_EQ(line.rfind("[test] WARN: " + path + " is damaged (", 0), 0u) << line;
    EXPECT_NE(line.find(fmt::format("kept {} readable entries", c.want.size())), line.npos);
    EXPECT_TRUE(line.ends_with("the damaged file is kept as " + r.Aside)) << line;
    EXPECT_EQ(line.find("secret-garbage"), line.npos) << line;
    std::filesystem::remove(r.Aside);
  }
  std::filesystem::remove_all(dir);
}

TEST(LoadJSONArrayFile, DamagedFileThatCannotBeRenamedStaysAndIsNotWritable) {
  char tmpl[] = "/tmp/velk-damaged-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // A name so long that the damaged name is past the file system's limit: the rename fails.
  const std::string path = dir + "/" + std::string(240, 'n');
  fs::WriteFile(path, "[1, oops", 0600);
  Lines lines;
  ArrayFileLoad r = LoadJSONArrayFile(path, "[test]", [](const json&) {});
  EXPECT_TRUE(r.Damaged);
  EXPECT_TRUE(r.Aside.empty());
  EXPECT_FALSE(r.Writable());
  EXPECT_EQ(*fs::ReadFile(path), "[1, oops");
  ASSERT_EQ(lines.got.size(), 1u);
  EXPECT_NE(lines.got[0].first.find("could not be set aside"), std::string::npos);
  EXPECT_TRUE(lines.got[0].first.ends_with("so it stays as it is and is not rewritten"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velk::config
