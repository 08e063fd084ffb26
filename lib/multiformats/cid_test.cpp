#include "lib/multiformats/cid.h"

#include <gtest/gtest.h>

#include "lib/multiformats/error.h"

namespace mf {
namespace {

const char* kHelloSha256 = "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";

TEST(Multihash, Sha256AndIdentityVectors) {
  const Multihash h = Sum(kSha2_256, "hello world");
  EXPECT_EQ(h.code, kSha2_256);
  EXPECT_EQ(Base16Encode(h.Bytes()), std::string("1220") + kHelloSha256);
  EXPECT_EQ(DecodeMultihash(h.Bytes()), h);
  EXPECT_EQ(Base16Encode(Sum(kIdentity, "abc").Bytes()), "0003616263");
  EXPECT_THROW(Sum(0x13, "x"), Error);  // sha2-512 is not offered
}

TEST(Multihash, ReadTakesOnlyTheFront) {
  size_t n = 0;
  const Multihash h = ReadMultihash(Base16Decode("0003616263ffff"), n);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(h.digest, "abc");
  EXPECT_THROW(DecodeMultihash(Base16Decode("0003616263ff")), Error);  // trailing byte
}

struct CidCase {
  const char* text;
  uint64_t version;
  uint64_t codec;
  const char* hex;
};
// Published examples: the v0/v1 pair of the CID specification and the raw CID of
// "hello world".
const CidCase kCids[] = {
    {"QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n", 0, kCodecDagPB,
     "1220e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"bafybeihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku", 1, kCodecDagPB,
     "01701220e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e", 1, kCodecRaw,
     "01551220b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9"},
    {"QmaozNR7DZHQK1ZcU9p7QdrshMvXqWK6gpu5rmrkPdT3L4", 0, kCodecDagPB,
     "1220b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9"},
};

TEST(Cid, PublishedVectorsBothWays) {
  for (const auto& c : kCids) {
    const Cid cid = Cid::Parse(c.text);
    EXPECT_EQ(cid.Version(), c.version) << c.text;
    EXPECT_EQ(cid.Codec(), c.codec) << c.text;
    EXPECT_EQ(Base16Encode(cid.Bytes()), c.hex) << c.text;
    EXPECT_EQ(cid.ToString(), c.text);
    EXPECT_EQ(Cid::FromBytes(Base16Decode(c.hex)), cid);
    EXPECT_TRUE(cid.Defined());
  }
}

TEST(Cid, SumAndOtherBases) {
  const Cid c = Cid::Sum(kCodecRaw, "hello world");
  EXPECT_EQ(c.ToString(), "bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e");
  const struct {
    Multibase base;
    const char* text;
  } forms[] = {
      {Multibase::kBase58btc, "zb2rhj7crUKTQYRGCRATFaQ6YFLTde2YzdqbbhAASkL9uRDXn"},
      {Multibase::kBase36, "k2cwued9o1pvrt3q271rrqbo49x30tbxwpoeaq75z14e5ui2rzygpbe1"},
      {Multibase::kBase64, "mAVUSILlNJ7mTTT4IpS5S19p9q/rEhO/jelOA7pCI96zi783p"},
      {Multibase::kBase64URL, "uAVUSILlNJ7mTTT4IpS5S19p9q_rEhO_jelOA7pCI96zi783p"},
  };
  for (const auto& f : forms) {
    EXPECT_EQ(c.ToString(f.base), f.text);
    EXPECT_EQ(Cid::Parse(f.text), c);
  }
  EXPECT_FALSE(Cid().Defined());
  EXPECT_THROW(Cid::Parse(kCids[0].text).ToString(Multibase::kBase32), Error);
}

TEST(Cid, RefusesBadVersionsCodecsAndHashes) {
  const char* bad_hex[] = {
      "",
      "00",  // version 0 must be a bare multihash
      "02701220e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",  // version 2
      "0170",                                                                      // no multihash
      "01701220e3b0",  // truncated digest
      "01701220e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b85500",  // trailing
      "1220e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b8",          // short v0
  };
  for (const char* h : bad_hex) EXPECT_THROW(Cid::FromBytes(Base16Decode(h)), Error) << h;
  // A v0 hash written as multibase is not a CID text; neither is garbage.
  for (const char* t : {"", "b", "zQmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n",
                        "QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR10", "bafy!"}) {
    EXPECT_THROW(Cid::Parse(t), Error) << t;
  }
  EXPECT_THROW(Cid(0, kCodecRaw, Sum(kSha2_256, "x")), Error);
  EXPECT_THROW(Cid(0, kCodecDagPB, Sum(kIdentity, "x")), Error);
}

}  // namespace
}  // namespace mf
