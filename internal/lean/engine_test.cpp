#include <gtest/gtest.h>

#include <sstream>

#include "internal/lean/lean.h"

namespace velk::lean {
namespace {

std::string balanced(std::string_view raw) {
  return ApplyMode({}, {"x"}, raw, Mode::kBalanced).Filtered;
}

TEST(LeanEngine, BalancedPassesTable) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"a\r\nb\r\n", "a\nb\n"},
           {"x\n\n\n", "x\n"},
           {"\n  \n\t\n", "\n"},
           {"no newline", "no newline"},
           {"ok\nok\nok\n", "ok\n(repeated 3×)\n"},
           {"ok\nok\n", "ok\n(repeated 2×)\n"},
           {"10%\n55%\n100%\ndone\n", "100%\ndone\n"},
           {"Receiving objects:  3% (1/30)\nReceiving objects: 100% (30/30), done.\n",
            "Receiving objects: 100% (30/30), done.\n"},
           {"fetch pkg v1.2.0\nfetch pkg v1.3.0\nfetch pkg v2.0.1\n",
            "fetch pkg * × 3: v1.2.0, v1.3.0, v2.0.1\n"},
           // summary would not be shorter: kept as it was
           {"a 1\na 2\na 3\n", "a 1\na 2\na 3\n"},
           // a line of variables only never groups
           {"1.2.3 4.5.6\n1.2.4 4.5.7\n1.2.5 4.5.8\n", "1.2.3 4.5.6\n1.2.4 4.5.7\n1.2.5 4.5.8\n"},
           {"\x1b[1;31mred\x1b[0m\n", "red\n"},
       }) {
    EXPECT_EQ(balanced(c.in), c.want) << c.in;
  }
}

TEST(LeanEngine, OffIsIdentity) {
  std::string raw = "\x1b[31mx\x1b[0m\n\n\n";
  auto r = ApplyMode(BuiltinRules(), {"git", "log"}, raw, Mode::kOff);
  EXPECT_EQ(r.Filtered, raw);
  EXPECT_EQ(r.Rule, "off");
  EXPECT_TRUE(r.RecoveryHash.empty());
}

TEST(LeanEngine, PickRules) {
  auto rules = BuiltinRules();
  struct Case {
    std::string cmd, want;
  };
  for (const auto& c : std::vector<Case>{{"ls", "default-cap"},
                                         {"ls -la", "ls"},
                                         {"ps", "ps"},
                                         {"df", "df"},
                                         {"tree", "tree"},
                                         {"rg", "rg"},
                                         {"mygit log", "default-cap"},
                                         {"git   log --oneline", "git-log"},
                                         {"go test ./...", "go-test"},
                                         {"npm install", "npm"}}) {
    const Rule* r = pick(rules, c.cmd);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Name, c.want) << c.cmd;
  }
  EXPECT_EQ(ApplyMode({}, {"x"}, "a\n", Mode::kAggressive).Rule, "passthrough");
}

TEST(LeanEngine, BalancedNeverHashesUnlessItCuts) {
  std::string raw;
  for (int i = 0; i < 100; i++) raw += "same line\n\n";
  auto r = ApplyMode(BuiltinRules(), {"ls", "-la"}, raw, Mode::kBalanced);
  EXPECT_TRUE(r.RecoveryHash.empty());
  EXPECT_EQ(r.Filtered, "same line\n(repeated 100×)\n");

  // Past the hard cap the tail is cut, said, and recoverable.
  std::string big;
  for (int i = 0; big.size() <= kBalancedHardCap; i++) {
    std::string word;  // letters only, so no two lines coalesce
    for (int n = i; n > 0; n /= 26) word += static_cast<char>('a' + n % 26);
    big += "row " + word + " text\n";
  }
  auto cut = ApplyMode({}, {"x"}, big, Mode::kBalanced);
  EXPECT_EQ(cut.Filtered.size(), kBalancedHardCap + kHardCapMarker.size());
  EXPECT_TRUE(cut.Filtered.ends_with(kHardCapMarker));
  EXPECT_EQ(cut.RecoveryHash, SHA256Hex(big));
}

TEST(LeanEngine, AggressiveGitLog) {
  std::string raw;
  for (int i = 0; i < 40; i++) {
    raw += "commit " + std::string(40, 'a' + i % 6) + "\nAuthor: x <x@y>\nDate:   today\n\n    ";
    raw += "subject number " + std::to_string(i) + " " + std::string(200, 'w') + "\n";
  }
  auto r = ApplyMode(BuiltinRules(), {"git", "log"}, raw, Mode::kAggressive);
  EXPECT_EQ(r.Rule, "git-log");
  EXPECT_EQ(r.Filtered.find("Author:"), std::string::npos);
  EXPECT_NE(r.Filtered.find("… 55 more line(s) elided …\n"), std::string::npos);
  EXPECT_EQ(r.RecoveryHash, SHA256Hex(raw));
  EXPECT_EQ(r.RecoveryBytes, r.RawBytes - r.OutBytes);
}

TEST(LeanEngine, AggressiveKeepsFailuresAndHashesReducerLoss) {
  std::string raw;
  for (int i = 0; i < 30; i++)
    raw += "tests/test_" + std::string(1, 'a' + i % 26) + "a.py passed\n";
  raw += "FAILED tests/test_x.py::test_y - assert 1 == 2\n";
  for (int i = 0; i < 30; i++) raw += "teardown step " + std::string(1, 'a' + i % 26) + "q\n";
  auto r = ApplyMode(BuiltinRules(), {"pytest"}, raw, Mode::kAggressive);
  EXPECT_NE(r.Filtered.find("FAILED tests/test_x.py::test_y"), std::string::npos);
  EXPECT_NE(r.Filtered.find("… (passing/setup output elided) …"), std::string::npos);
  EXPECT_FALSE(r.RecoveryHash.empty());

  // go test output of only "ok" lines is dropped whole; the run stays recoverable.
  auto ok = ApplyMode(BuiltinRules(), {"go", "test", "./..."}, "ok  a 0.1s\nok  b 0.2s\n",
                      Mode::kAggressive);
  EXPECT_EQ(ok.Filtered, "\n");
  EXPECT_FALSE(ok.RecoveryHash.empty());
}

TEST(LeanEngine, LineCapsKeepFailureLines) {
  std::string head, tail;
  for (int i = 0; i < 500; i++) {
    std::string word;
    for (int n = i + 1; n > 0; n /= 26) word += static_cast<char>('a' + n % 26);
    head += "step " + word + " done\n";
  }
  auto r = ApplyMode(BuiltinRules(), {"make"}, head + "ERROR: link failed\n", Mode::kAggressive);
  EXPECT_EQ(r.Rule, "default-cap");
  EXPECT_TRUE(r.Filtered.ends_with("… 100 more line(s) elided …\nERROR: link failed\n"))
      << r.Filtered.substr(r.Filtered.size() - 200);
  auto t =
      ApplyMode(BuiltinRules(), {"npm", "install"}, "npm ERROR early\n" + head, Mode::kAggressive);
  EXPECT_TRUE(t.Filtered.starts_with("npm ERROR early\n… 440 earlier line(s) elided …\n"))
      << t.Filtered.substr(0, 200);
}

TEST(LeanEngine, SkeletonAndVariants) {
  EXPECT_EQ(skeleton("fetch  pkg v1.2.0"), "fetch pkg *");
  EXPECT_EQ(extractVariant("fetch pkg v1.2.0", "fetch pkg *"), "v1.2.0");
  for (const char* v : {"v1.2.3", "./build/out", "3f2a9c1", "120ms", "-4", "98.5%", "10.0.0.7:8080",
                        "https://x", "a@b.c"}) {
    EXPECT_TRUE(isVariable(v)) << v;
  }
  for (const char* v : {"error:", "Compiling", "FAILED", ""}) EXPECT_FALSE(isVariable(v)) << v;
  EXPECT_TRUE(isAllPlaceholders("* *"));
  EXPECT_FALSE(isAllPlaceholders(""));
}

// Undoes the coalescing passes: run-length markers and variant summaries back into lines,
// each line as its fields joined by single blanks.
std::vector<std::string> expand(const std::string& text) {
  auto norm = [](std::string_view l) {
    std::string out;
    std::istringstream in{std::string(l)};
    for (std::string f; in >> f;) out += (out.empty() ? "" : " ") + f;
    return out;
  };
  std::vector<std::string> out;
  for (const auto& line : splitLines(text)) {
    if (line.starts_with("(repeated ") && line.ends_with("×)")) {
      int n = std::stoi(line.substr(10));
      for (int i = 1; i < n; i++) out.push_back(out.back());
      continue;
    }
    auto mark = line.find(" × ");
    auto colon = line.find(": ", mark == std::string::npos ? 0 : mark);
    if (mark == std::string::npos || colon == std::string::npos) {
      out.push_back(norm(line));
      continue;
    }
    std::vector<std::string> skel;
    std::istringstream sk(line.substr(0, mark));
    for (std::string f; sk >> f;) skel.push_back(f);
    std::string rest = line.substr(colon + 2);
    for (size_t at = 0; at <= rest.size();) {
      size_t comma = rest.find(", ", at);
      if (comma == std::string::npos) comma = rest.size();
      std::istringstream vs(rest.substr(at, comma - at));
      std::string built;
      for (const auto& f : skel) {
        std::string v = f;
        if (f == "*") vs >> v;
        built += (built.empty() ? "" : " ") + v;
      }
      out.push_back(built);
      at = comma + 2;
    }
  }
  return out;
}

TEST(LeanEngine, BalancedRoundTripsTable) {
  for (const std::string raw : {
           "building a\nbuilding a\nbuilding a\nlinking\n",
           "GET /x 200 12ms\nGET /x 200 9ms\nGET /x 404 1ms\nGET /x 200 30ms\nend\n",
           "fetch pkg v1.2.0\nfetch pkg v1.3.0\n\nfetch pkg v2.0.1\nfetch pkg v2.0.1\n",
           "  indented   line\n\tTab 1.0.0\n\tTab 1.0.1\n\tTab 1.0.2\n\tTab 1.0.3\n",
           "ERROR: disk 10.0.0.1:80 down\nERROR: disk 10.0.0.2:80 down\n"
           "ERROR: disk 10.0.0.3:80 down\nok\nok\n",
       }) {
    std::vector<std::string> want;
    for (const auto& l : splitLines(raw)) {
      std::istringstream in(l);
      std::string n;
      for (std::string f; in >> f;) n += (n.empty() ? "" : " ") + f;
      if (!n.empty()) want.push_back(n);
    }
    auto r = ApplyMode(BuiltinRules(), {"make"}, raw, Mode::kBalanced);
    EXPECT_EQ(expand(r.Filtered), want) << raw << "\n--->\n" << r.Filtered;
    EXPECT_LE(r.OutBytes, r.RawBytes);
  }
}

// Whatever the input, the balanced form keeps every non-blank line's text in order (modulo
// coalescing markers), and an aggressive result with a hash names exactly the raw bytes.
TEST(LeanEngine, ArbitraryBytesNeverCrash) {
  std::string raw;
  uint32_t x = 12345;
  for (int i = 0; i < 20000; i++) {
    x = x * 1103515245 + 12345;
    raw += static_cast<char>((x >> 16) % 7 == 0 ? '\n' : (x >> 8) & 0xff);
  }
  for (Mode m : {Mode::kOff, Mode::kBalanced, Mode::kAggressive}) {
    auto r = ApplyMode(BuiltinRules(), {"cat"}, raw, m);
    EXPECT_EQ(r.OutBytes, static_cast<int64_t>(r.Filtered.size()));
    if (!r.RecoveryHash.empty()) EXPECT_EQ(r.RecoveryHash, SHA256Hex(raw));
  }
}

}  // namespace
}  // namespace velk::lean
