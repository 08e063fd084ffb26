#include "internal/cas/envelope.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/base/strings.h"
#include "internal/cas/testutil.h"
#include "lib/cbor/cbor.h"
#include "test/support/error_text.h"

namespace velk::cas {
namespace {

using testing::NewKey;

std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Envelope Example() {
  Envelope e;
  e.Type = 1;
  e.Author = "a";
  e.Payload = "{}";
  e.Timestamp = 0;
  return e;
}

using testsupport::ErrorText;

TEST(Envelope, WorkedExampleEncodesToTwelveBytesAndItsCID) {
  Envelope e = Example();
  EXPECT_EQ(HexEncode(e.Marshal()), "a4010102616103427b7d0400");
  EXPECT_EQ(e.signable(), e.Marshal());
  auto [cid, bytes] = e.ComputeCID();
  EXPECT_EQ(bytes, e.signable());
  EXPECT_EQ(HexEncode(cid.Bytes()),
            "01711220b06e03852ca44e325546257835f728618e39f202486bdfea306797883700d15d");
  EXPECT_EQ(cid.ToString().substr(0, 1), "b");
}

TEST(Envelope, SigningKeepsTheCIDAndIsDeterministic) {
  auto key = NewKey();
  Envelope e = NewEnvelope(kTypeEvent, key.did, "payload");
  mf::Cid before = e.ComputeCID().first;
  e.Sign(key.priv);
  EXPECT_EQ(e.ComputeCID().first, before);
  std::string full = e.Marshal();
  EXPECT_EQ(HexEncode(full.substr(0, 2)), "a501");
  EXPECT_NE(HexEncode(full).find("065840" + HexEncode(e.Signature)), std::string::npos);
  // A present-day time stamp takes the 8-byte head.
  EXPECT_NE(HexEncode(full).find("041b"), std::string::npos);
  std::string sig = e.Signature;
  e.Sign(key.priv);
  EXPECT_EQ(e.Signature, sig);
  EXPECT_EQ(e.Marshal(), full);
  EXPECT_TRUE(e.Verify(key.pub));
}

TEST(Envelope, EveryFieldButTheSignatureTakesPartInTheCID) {
  Envelope base = Example();
  mf::Cid link = mf::Cid::Sum(mf::kCodecDagCBOR, "x");
  std::vector<std::function<void(Envelope&)>> changes = {
      [](Envelope& e) { e.Type = 2; },
      [](Envelope& e) { e.Author = "b"; },
      [](Envelope& e) { e.Payload = "{ }"; },
      [](Envelope& e) { e.Timestamp = 1; },
      [&](Envelope& e) { e.Links = {link.Bytes()}; },
      [](Envelope& e) { e.Metadata = "m"; },
      [](Envelope& e) { e.PayloadAbsent = true; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    Envelope e = base;
    changes[i](e);
    EXPECT_NE(e.ComputeCID().first, base.ComputeCID().first) << "change " << i;
  }
  Envelope signed_one = base;
  signed_one.Signature = std::string(64, 'x');
  EXPECT_EQ(signed_one.ComputeCID().first, base.ComputeCID().first);
}

TEST(Envelope, VerifyOutcomes) {
  auto key = NewKey(), other = NewKey();
  Envelope e = NewEnvelope(kTypeEvent, key.did, "p");
  EXPECT_EQ(ErrorText([&] { e.Verify(key.pub); }), "invalid signature length: 0");
  e.Sign(other.priv);
  EXPECT_FALSE(e.Verify(key.pub));
  EXPECT_TRUE(e.Verify(other.pub));
  EXPECT_FALSE(e.Verify(other.pub.substr(0, 31)));
}

TEST(Envelope, DecodingSkipsUnknownKeysAndKeepsTheCID) {
  Envelope e = Example();
  // {1:1, 2:"a", 3:h'7b7d', 4:0, 99:"extra", "k":[1]}
  std::string with_extra = Unhex("a6010102616103427b7d04001863656578747261616b8101");
  Envelope got = UnmarshalEnvelope(with_extra);
  EXPECT_EQ(got.ComputeCID().first, e.ComputeCID().first);
  // Non-shortest heads and indefinite lengths decode to the same fields and CID.
  Envelope long_form =
      UnmarshalEnvelope(Unhex("bf18010102780161035f427b7dff041b0000000000000000ff"));
  EXPECT_EQ(long_form.ComputeCID().first, e.ComputeCID().first);
}

TEST(Envelope, NullAndEmptyPayloadsStayApart) {
  Envelope null_payload = UnmarshalEnvelope(Unhex("a4010102616103f60400"));
  EXPECT_TRUE(null_payload.PayloadAbsent);
  EXPECT_EQ(HexEncode(null_payload.Marshal()), "a4010102616103f60400");
  Envelope empty = UnmarshalEnvelope(Unhex("a4010102616103400400"));
  EXPECT_FALSE(empty.PayloadAbsent);
  EXPECT_NE(empty.ComputeCID().first, null_payload.ComputeCID().first);
}

TEST(Envelope, TypeNames) {
  EXPECT_EQ(BlockTypeName(0), "unknown(0)");
  EXPECT_EQ(BlockTypeName(13), "unknown(13)");
  EXPECT_EQ(BlockTypeName(1), "event");
  EXPECT_EQ(BlockTypeName(6), "ontology_patch");
  EXPECT_EQ(BlockTypeName(12), "cognitive_unit");
}

TEST(Envelope, LinkCIDsStopsAtTheFirstBadLink) {
  mf::Cid a = mf::Cid::Sum(mf::kCodecDagCBOR, "a");
  Envelope e = NewEnvelope(kTypeCheckpoint, "x", "p", {a});
  EXPECT_EQ(e.LinkCIDs(), std::vector<mf::Cid>{a});
  e.Links.push_back("not a cid");
  std::string err = ErrorText([&] { e.LinkCIDs(); });
  EXPECT_EQ(err.rfind("parse link cid: ", 0), 0u) << err;
}

// Decoding is the boundary to peers' bytes: every bad input is an error, never a crash.
TEST(Envelope, DecoderRefusesBadInput) {
  std::string example = Example().Marshal();
  struct Case {
    std::string bytes;
    const char* why;
  };
  std::vector<Case> cases = {
      {"", "empty"},
      {Unhex("80"), "an array"},
      {Unhex("01"), "an integer"},
      {example + Unhex("00"), "trailing byte"},
      {Unhex("a20101"
             "0101"),
       "duplicate key 1"},
      {Unhex("a10161"), "key 1 text"},
      {Unhex("a1011901"
             "00"),
       "key 1 is 256"},
      {Unhex("a10120"), "key 1 negative"},
      {Unhex("a1024161"), "key 2 bytes"},
      {Unhex("a10301"), "key 3 integer"},
      {Unhex("a1036161"), "key 3 text"},
      {Unhex("a1046161"), "key 4 text"},
      {Unhex("a1041bffffffffffffffff"), "key 4 above int64"},
      {Unhex("a1043bffffffffffffffff"), "key 4 below int64"},
      {Unhex("a10541"
             "61"),
       "key 5 bytes"},
      {Unhex("a1058101"), "key 5 array of integers"},
      {Unhex("a1066161"), "key 6 text"},
      {Unhex("a10701"), "key 7 integer"},
      {Unhex("a1035affffffff"), "payload longer than input"},
      {Unhex("a1059bffffffffffffffff"), "links longer than input"},
      {Unhex("a20340"), "map cut short"},
      {Unhex("a1186361ff"), "invalid UTF-8 in an unknown value"},
  };
  std::string deep = Unhex("a11863");
  for (int i = 0; i < 40; ++i) deep += Unhex("81");
  cases.push_back({deep + Unhex("00"), "deep nesting in an unknown key"});
  for (size_t n = 0; n < example.size(); ++n) cases.push_back({example.substr(0, n), "truncated"});
  for (const auto& c : cases) {
    std::string err = ErrorText([&] { UnmarshalEnvelope(c.bytes); });
    EXPECT_EQ(err.rfind("cbor decode: ", 0), 0u) << c.why << ": " << err;
  }
  // Random and mutated bytes.
  std::mt19937_64 rng(9101);
  auto key = NewKey();
  Envelope signed_one = NewEnvelope(kTypeEvent, key.did, "payload", {mf::Cid::Sum(0x71, "l")});
  signed_one.Metadata = "meta";
  signed_one.Sign(key.priv);
  std::string base = signed_one.Marshal();
  for (int i = 0; i < 5000; ++i) {
    std::string in = base;
    for (int j = 0; j < 1 + static_cast<int>(rng() % 3); ++j) {
      in[rng() % in.size()] = static_cast<char>(rng());
    }
    if (rng() % 4 == 0) in.resize(rng() % in.size());
    try {
      Envelope e = UnmarshalEnvelope(in);
      (void)e.ComputeCID();
      (void)e.Verify(key.pub);
    } catch (const Error&) {
    }
  }
  // The unchanged bytes still decode to the signed envelope.
  Envelope back = UnmarshalEnvelope(base);
  EXPECT_TRUE(back.Verify(key.pub));
  EXPECT_EQ(back.Payload, "payload");
  EXPECT_EQ(back.Metadata, "meta");
  EXPECT_EQ(back.ComputeCID().first, signed_one.ComputeCID().first);
  EXPECT_EQ(back.Marshal(), base);
}

}  // namespace
}  // namespace velk::cas
