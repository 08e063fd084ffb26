#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>

#include "internal/lean/lean.h"

namespace velk::lean {
namespace {

TEST(LeanRules, ParseErrorsTable) {
  struct Case {
    std::string text, want;
  };
  for (const auto& c : std::vector<Case>{
           {"name: x\nmatch: (\n", "bad match regex \"(\": "},
           {"match: x\n", "rule missing required 'name'"},
           {"Name: x\n", "unknown key \"Name\""},
           {"name: x\njust words\n", "missing ':' in line \"just words\""},
           {"name: x\ndrop: [\n", "bad drop regex \"[\": "},
       }) {
    try {
      parseRule(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.want)) << e.what();
    }
  }
}

TEST(LeanRules, ParseValues) {
  auto r = parseRule(
      "# comment\n\n name : mine \nmatch: ^make\nlines: 30 please\ncols: many\ntail: YES\n"
      "drop: ^a\ndrop: ^b\nstrip_ansi: y\n");
  EXPECT_EQ(r.Name, "mine");
  EXPECT_EQ(r.Lines, 30);
  EXPECT_EQ(r.Cols, 0);
  EXPECT_TRUE(r.Tail);
  EXPECT_FALSE(r.StripANSI);
  EXPECT_EQ(r.Drop.size(), 2u);
  ASSERT_TRUE(r.Match);
  EXPECT_TRUE(RE2::PartialMatch("make all", *r.Match));
  EXPECT_TRUE(parseRule("name: a\ntail: 1\n").Tail);
}

TEST(LeanRules, OverlayLoadsGoodFilesAndReportsBad) {
  namespace stdfs = std::filesystem;
  auto dir = stdfs::temp_directory_path() / ("lean-rules-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  auto put = [&](const char* name, const char* text) { std::ofstream(dir / name) << text; };
  put("b.rules", "name: zeta\nmatch: make\n");
  put("a.lean", "name: alpha\n");
  put("c.rules", "name: x\nmatch: (\n");
  put("ignored.txt", "garbage");
  auto got = LoadOverlay(dir.string());
  ASSERT_EQ(got.Rules.size(), 2u);
  EXPECT_EQ(got.Rules[0].Name, "alpha");
  EXPECT_EQ(got.Rules[1].Name, "zeta");
  ASSERT_EQ(got.Errors.size(), 1u);
  EXPECT_TRUE(got.Errors[0].starts_with("parse c.rules: bad match regex")) << got.Errors[0];
  EXPECT_TRUE(LoadOverlay((dir / "missing").string()).Errors.empty());
  stdfs::remove_all(dir);

  // User rules come first: a user fallback wins over default-cap.
  auto merged = MergedRules({parseRule("name: mine\n")});
  EXPECT_EQ(pick(merged, "unmatched")->Name, "mine");
  EXPECT_EQ(merged.size(), BuiltinRules().size() + 1);
}

}  // namespace
}  // namespace velk::lean
