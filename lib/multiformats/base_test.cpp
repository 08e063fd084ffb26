#include "lib/multiformats/base.h"

#include <gtest/gtest.h>

#include <random>

#include "lib/multiformats/error.h"

namespace mf {
namespace {

using std::string_literals::operator""s;

// The multibase test vectors ("yes mani !" with none, one and two leading zero bytes) for the
// encodings this library speaks.
struct MultibaseCase {
  std::string input;
  Multibase base;
  const char* text;
};
const MultibaseCase kMultibase[] = {
    {"yes mani !", Multibase::kBase16, "f796573206d616e692021"},
    {"yes mani !", Multibase::kBase32, "bpfsxgidnmfxgsibb"},
    {"yes mani !", Multibase::kBase36, "k2lcpzo5yikidynfl"},
    {"yes mani !", Multibase::kBase58btc, "z7paNL19xttacUY"},
    {"yes mani !", Multibase::kBase64, "meWVzIG1hbmkgIQ"},
    {"yes mani !", Multibase::kBase64URL, "ueWVzIG1hbmkgIQ"},
    {"\0yes mani !"s, Multibase::kBase16, "f00796573206d616e692021"},
    {"\0yes mani !"s, Multibase::kBase32, "bab4wk4zanvqw42jaee"},
    {"\0yes mani !"s, Multibase::kBase36, "k02lcpzo5yikidynfl"},
    {"\0yes mani !"s, Multibase::kBase58btc, "z17paNL19xttacUY"},
    {"\0yes mani !"s, Multibase::kBase64, "mAHllcyBtYW5pICE"},
    {"\0yes mani !"s, Multibase::kBase64URL, "uAHllcyBtYW5pICE"},
    {"\0\0yes mani !"s, Multibase::kBase16, "f0000796573206d616e692021"},
    {"\0\0yes mani !"s, Multibase::kBase32, "baaahszltebwwc3tjeaqq"},
    {"\0\0yes mani !"s, Multibase::kBase36, "k002lcpzo5yikidynfl"},
    {"\0\0yes mani !"s, Multibase::kBase58btc, "z117paNL19xttacUY"},
    {"\0\0yes mani !"s, Multibase::kBase64, "mAAB5ZXMgbWFuaSAh"},
    {"\0\0yes mani !"s, Multibase::kBase64URL, "uAAB5ZXMgbWFuaSAh"},
    {"", Multibase::kBase32, "b"},
};

TEST(Multibase, PublishedVectorsBothWays) {
  for (const auto& c : kMultibase) {
    EXPECT_EQ(MultibaseEncode(c.base, c.input), c.text);
    const MultibaseDecoded d = MultibaseDecode(c.text);
    EXPECT_EQ(d.base, c.base) << c.text;
    EXPECT_EQ(d.bytes, c.input) << c.text;
  }
}

TEST(Multibase, CaseInsensitiveBasesDecodeMixedCase) {
  // The multibase "differently cased" vectors of "hello world".
  for (const char* t : {"f68656c6c6f20776F726C64", "bnbswy3dpeB3W64TMMQ", "kfUvrsIvVnfRbjWaJo"}) {
    EXPECT_EQ(MultibaseDecode(t).bytes, "hello world") << t;
  }
}

TEST(Multibase, RefusesUnknownPrefixAndEmptyText) {
  for (const char* t : {"", "Z7Pznk19XTTzBtx", "QmaozNR7DZHQK1ZcU9p7QdrshMvXqWK6gpu5rmrkPdT3L4",
                        "MeWVzIG1hbmkgIQ==", "z"}) {
    EXPECT_THROW(MultibaseDecode(t), Error) << t;
  }
}

// RFC 4648 section 10 and the base58 examples of the base58 draft.
struct PlainCase {
  std::string input;
  const char* base32;
  const char* base64;
  const char* base64url;
  const char* base58;
};
const PlainCase kPlain[] = {
    {"", "", "", "", ""},
    {"f", "my", "Zg==", "Zg", "2m"},
    {"fo", "mzxq", "Zm8=", "Zm8", "8o8"},
    {"foo", "mzxw6", "Zm9v", "Zm9v", "bQbp"},
    {"foob", "mzxw6yq", "Zm9vYg==", "Zm9vYg", "3csAg9"},
    {"fooba", "mzxw6ytb", "Zm9vYmE=", "Zm9vYmE", "CZJRhmz"},
    {"foobar", "mzxw6ytboi", "Zm9vYmFy", "Zm9vYmFy", "t1Zv2yaZ"},
    {"Hello World!", "jbswy3dpeblw64tmmqqq", "SGVsbG8gV29ybGQh", "SGVsbG8gV29ybGQh",
     "2NEpo7TZRRrLZSi2U"},
    {"\x00\x00\x28\x7f\xb4\xcd"s, "aaacq75uzu", "AAAof7TN", "AAAof7TN", "11233QC4"},
    {"\xfb\xff\xbf"s, "7p736", "+/+/", "-_-_", "2TeLW"},
};

TEST(Bases, RFC4648AndBase58VectorsBothWays) {
  for (const auto& c : kPlain) {
    EXPECT_EQ(Base32Encode(c.input), c.base32);
    EXPECT_EQ(Base64Encode(c.input), c.base64);
    EXPECT_EQ(Base64URLEncode(c.input), c.base64url);
    EXPECT_EQ(Base58Encode(c.input), c.base58);
    EXPECT_EQ(Base32Decode(c.base32), c.input);
    EXPECT_EQ(Base64Decode(c.base64), c.input);
    EXPECT_EQ(Base64URLDecode(c.base64url), c.input);
    if (!c.input.empty()) {
      EXPECT_EQ(Base58Decode(c.base58), c.input);
    }
  }
  EXPECT_EQ(Base32Decode("MZXW6YTBOI"), "foobar");  // upper case is accepted
}

TEST(Bases, DecodersRefuseBadAlphabetPaddingAndLength) {
  struct Bad {
    std::string (*decode)(std::string_view);
    const char* text;
  };
  const Bad bad[] = {
      {Base58Decode, ""},      {Base58Decode, "0OIl"},     {Base58Decode, "2NEp o7"},
      {Base32Decode, "m"},     {Base32Decode, "mzx"},      {Base32Decode, "mzxw6y"},
      {Base32Decode, "mz=="},  {Base32Decode, "m1"},       {Base32Decode, "mz"},  // mz: bits
      {Base64Decode, "Zg"},    {Base64Decode, "Zg="},      {Base64Decode, "Z==="},
      {Base64Decode, "Zh=="},  {Base64Decode, "Zm9v-_=="}, {Base64Decode, "===="},
      {Base64URLDecode, "Z"},  {Base64URLDecode, "Zg=="},  {Base64URLDecode, "+/+/"},
      {Base64URLDecode, "Zh"}, {Base16Decode, "abc"},      {Base16Decode, "zz"},
      {Base36Decode, "k-"},    {Base64RawDecode, "Zm9vY"},
  };
  for (const auto& b : bad) EXPECT_THROW(b.decode(b.text), Error) << b.text;
}

// The digit-at-a-time conversion that the limb-wise one must agree with, on every number.
std::string slowEncode(std::string_view bytes, std::string_view alphabet) {
  const uint32_t base = static_cast<uint32_t>(alphabet.size());
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::string digits;
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = static_cast<uint8_t>(bytes[i]);
    for (char& d : digits) {
      carry += static_cast<uint32_t>(static_cast<uint8_t>(d)) << 8;
      d = static_cast<char>(carry % base);
      carry /= base;
    }
    for (; carry > 0; carry /= base) digits.push_back(static_cast<char>(carry % base));
  }
  std::string out(zeros, alphabet[0]);
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
  return out;
}

TEST(Bases, BigBasesAgreeWithDigitAtATimeConversion) {
  const std::string_view b58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  const std::string_view b36 = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string in(rng() % 3, '\0');  // leading zero bytes
    const size_t n = rng() % 80;
    for (size_t i = 0; i < n; ++i) in.push_back(static_cast<char>(rng()));
    if (round % 7 == 0 && !in.empty()) in.back() = '\0';  // zeros inside and at the end too
    const std::string t58 = Base58Encode(in), t36 = Base36Encode(in);
    ASSERT_EQ(t58, slowEncode(in, b58)) << round;
    ASSERT_EQ(t36, slowEncode(in, b36)) << round;
    if (!in.empty()) ASSERT_EQ(Base58Decode(t58), in) << round;
    if (!in.empty()) ASSERT_EQ(Base36Decode(t36), in) << round;
  }
  // Text of any digits decodes to the number that encodes back to it.
  for (int round = 0; round < 500; ++round) {
    std::string text(1 + rng() % 60, '1');
    for (char& c : text) c = b58[rng() % b58.size()];
    ASSERT_EQ(Base58Encode(Base58Decode(text)), text) << text;
  }
  // A bad character is named by its offset, also past the first limb.
  try {
    Base58Decode("2NEp7abcdefgh0");
    ADD_FAILURE() << "decoded a 0";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("offset 13"), std::string::npos) << e.what();
  }
}

TEST(Bases, Base58KeepsEveryLeadingZero) {
  EXPECT_EQ(Base58Decode(std::string(4096, '1')), std::string(4096, '\0'));
  EXPECT_THROW(Base58Decode(std::string(4097, '2')), Error);
  EXPECT_THROW(Base36Decode(std::string(4097, '2')), Error);
  for (size_t zeros = 0; zeros < 5; ++zeros) {
    const std::string in = std::string(zeros, '\0') + "\x01\xff"s;
    const std::string text = Base58Encode(in);
    EXPECT_EQ(text.substr(0, zeros), std::string(zeros, '1'));
    EXPECT_EQ(Base58Decode(text), in);
  }
  EXPECT_EQ(Base58Decode("111"), std::string(3, '\0'));
}

}  // namespace
}  // namespace mf
