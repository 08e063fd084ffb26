#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/strings.h"

namespace velk {
namespace {

const Sentinel kErrA{"a happened"};
const Sentinel kErrB{"b happened"};

TEST(Error, WrapKeepsSentinelThroughLayers) {
  Error inner(kErrA);
  Error outer = Error::Wrap("store open", Error::Wrap("ping", inner));
  EXPECT_STREQ(outer.what(), "store open: ping: a happened");
  EXPECT_TRUE(Is(outer, kErrA));
  EXPECT_FALSE(Is(outer, kErrB));
  EXPECT_FALSE(Is(std::runtime_error("x"), kErrA));
  EXPECT_STREQ(Error::Wrapf(inner, "read {}: ", "f").what(), "read f: a happened");
}

TEST(Quote, EscapesLikeGoLiterals) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"plain", "\"plain\""},
                                         {"a\"b\\c", "\"a\\\"b\\\\c\""},
                                         {"tab\tnl\n", "\"tab\\tnl\\n\""},
                                         {std::string("\x01", 1), "\"\\x01\""},
                                         {"\xff", "\"\\xff\""},
                                         {"h\xc3\xa9", "\"h\xc3\xa9\""},
                                         {"\xe2\x80\xa8", "\"\\u2028\""}}) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(JSONStructure, SkipsStringContents) {
  struct Case {
    std::string in, structure;  // the bytes Outside says are structure
  };
  for (const auto& c : std::vector<Case>{
           {R"({"a": [1, 2]})", "{: [1, 2]}"},
           {R"(["[", "\"]", "\\"] x)", "[, , ] x"},
           {R"("unterminated [ {)", ""},
           {R"({"k":"v\u005d"}])", "{:}]"},
           {"", ""},
       }) {
    JSONStructure js;
    std::string got;
    for (char ch : c.in) {
      if (js.Outside(ch)) got += ch;
    }
    EXPECT_EQ(got, c.structure) << c.in;
  }
}

TEST(SafeJoin, RefusesEscapes) {
  EXPECT_EQ(fs::SafeJoin("/d", "a/b"), "/d/a/b");
  EXPECT_EQ(fs::SafeJoin("/d", "a..b"), "/d/a..b");
  for (const std::string& bad : std::vector<std::string>{"/etc/passwd", "..", "a/../../x", "a/..",
                                                         std::string("a\0b", 3), ""}) {
    EXPECT_THROW(fs::SafeJoin("/d", bad), Error) << bad;
  }
}

TEST(Files, AtomicWriteReplacesWholeFileWithMode) {
  char tmpl[] = "/tmp/velk-base-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = fs::Join(dir, "sub/f.json");
  fs::MkdirAll(fs::Dir(path), 0700);
  fs::WriteFileAtomic(path, "one", 0600);
  fs::WriteFileAtomic(path, "two", 0600);
  EXPECT_EQ(fs::ReadFile(path).value(), "two");
  EXPECT_FALSE(fs::Exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::ReadFile(fs::Join(dir, "missing")).has_value());
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

TEST(Strings, HexDecode) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"00fF7a", std::string("\x00\xff\x7a", 3)},
                                         {"abc", std::nullopt},
                                         {"zz", std::nullopt}}) {
    EXPECT_EQ(HexDecode(c.in), c.want) << c.in;
  }
  EXPECT_EQ(EscapeHTMLInJSON(R"(["<a>&"])"), R"(["\u003ca\u003e\u0026"])");
}

// Lower-case digits, two a byte, every byte value; decoding gives the bytes back.
TEST(Strings, HexEncode) {
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x7a\x09", 4)), "00ff7a09");
  std::string all;
  for (int b = 0; b < 256; b++) all.push_back(static_cast<char>(b));
  const std::string hex = HexEncode(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(504), "fcfdfeff");
  EXPECT_EQ(HexDecode(hex), all);
}

}  // namespace
}  // namespace velk
