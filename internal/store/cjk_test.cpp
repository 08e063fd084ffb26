#include "internal/store/cjk.h"

#include <gtest/gtest.h>

namespace velk::store {
namespace {

TEST(SegmentCJK, SeparatesEveryCJKCharacter) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"deploy the service", "deploy the service"},
           {"部署服务", "部 署 服 务"},
           {"deploy部署now", "deploy 部 署 now"},
           {"部署 now", "部 署 now"},  // a blank after CJK is not doubled
           {"a 部", "a  部"},          // a blank before CJK still is
           {"部 署", "部  署"},
           {"ひらがなカタカナ", "ひ ら が な カ タ カ ナ"},
           {"한국어 text", "한 국 어 text"},
           {"完成。OK", "完 成 。 OK"},  // U+3002 counts as CJK
           {"\xff部", "\xff 部"},        // invalid bytes pass through as non-CJK
           {"部\xe9", "部 \xe9"},
           {"😀部", "😀 部"},
           {"\xe4\xb8", "\xe4\xb8"},  // truncated sequence kept as it was
       }) {
    EXPECT_EQ(segmentCJK(c.in), c.want) << c.in;
  }
}

TEST(SegmentCJK, RangeEdges) {
  struct Case {
    char32_t c;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{0x4E00, true},
                                         {0x9FFF, true},
                                         {0x4DFF, false},
                                         {0x3400, true},
                                         {0x4DBF, true},
                                         {0xF900, true},
                                         {0xFAFF, true},
                                         {0xFB00, false},
                                         {0x3000, true},
                                         {0x30FF, true},
                                         {0x3100, false},
                                         {0xAC00, true},
                                         {0xD7AF, true},
                                         {0xD7B0, false},
                                         {0x2FFF, false}}) {
    EXPECT_EQ(isCJK(c.c), c.want) << std::hex << static_cast<uint32_t>(c.c);
  }
}

}  // namespace
}  // namespace velk::store

namespace velk::store {
namespace {

std::string WithoutBlanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// Arbitrary bytes (truncated and overlong sequences, surrogates, lone continuation bytes): the
// result only ever adds blanks, never loses or reorders a byte.
TEST(SegmentCJK, GarbageKeepsEveryByte) {
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245 + 12345; };
  const std::string pieces[] = {
      "部", "\xe4\xb8", "\xed\xa0\x80",    "\xc0\xaf", "\x80", "\xff", " ", "a",
      "한", "😀",        "\xf4\x90\x80\x80"};
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    int n = next() % 12;
    for (int i = 0; i < n; ++i) {
      if (next() % 3 == 0) {
        in.push_back(static_cast<char>(next() >> 8));
      } else {
        in += pieces[(next() >> 4) % std::size(pieces)];
      }
    }
    std::string out = segmentCJK(in);
    ASSERT_EQ(WithoutBlanks(out), WithoutBlanks(in));
    ASSERT_GE(out.size(), in.size());
    ASSERT_LE(out.size(), 2 * in.size());
  }
}

}  // namespace
}  // namespace velk::store
