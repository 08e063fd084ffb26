#include "lib/multiformats/varint.h"

#include <gtest/gtest.h>

#include "lib/multiformats/base.h"

namespace mf {
namespace {

struct VarintCase {
  uint64_t value;
  const char* hex;
};

// The examples of the unsigned-varint specification, plus the largest value that fits 9 bytes.
const VarintCase kVarints[] = {
    {0, "00"},
    {1, "01"},
    {127, "7f"},
    {128, "8001"},
    {255, "ff01"},
    {300, "ac02"},
    {16384, "808001"},
    {0x301C2A, "aab8c001"},
    {(1ull << 63) - 1, "ffffffffffffffff7f"},
};

TEST(Varint, PublishedVectorsBothWays) {
  for (const auto& c : kVarints) {
    EXPECT_EQ(Base16Encode(Uvarint(c.value)), c.hex) << c.value;
    const auto r = ReadUvarint(Base16Decode(c.hex));
    ASSERT_TRUE(r) << c.hex;
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(r->length, std::string_view(c.hex).size() / 2);
  }
}

TEST(Varint, ReadsOnlyTheFrontAndSaysHowMuch) {
  const auto r = ReadUvarint(Base16Decode("ac02ff"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, 300u);
  EXPECT_EQ(r->length, 2u);
}

TEST(Varint, RefusesTruncatedOverlongAndNonMinimal) {
  const char* bad[] = {
      "",                      // nothing
      "80",                    // continuation with nothing after
      "ffff",                  // truncated
      "8000",                  // 0 with a redundant zero group
      "ff00",                  // 127 with a redundant zero group
      "ffffffffffffffff80",    // ninth byte asks for a tenth
      "ffffffffffffffffff01",  // ten bytes
  };
  for (const char* h : bad) EXPECT_FALSE(ReadUvarint(Base16Decode(h))) << h;
}

}  // namespace
}  // namespace mf
