#include "internal/protocol/esdp.h"

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/identity/identity.h"
#include "lib/multiformats/base.h"

namespace velk::protocol::esdp {
namespace {

std::string errorText(const std::function<void()>& f) {
  try {
    f();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

EvidencePackage read(const std::string& text) {
  return EvidencePackage::UnmarshalJSON(json::parse(text));
}

EvidencePackage deliverable() {
  return read(R"({"id":"e1","task_id":"t1","submitter":"did:key:zX","type":"deliverable",
                  "content":{"artifact_cid":"a"},"submitted_at":5})");
}

TEST(ESDP, Validation) {
  struct Case {
    std::string json;
    std::string want;
  };
  const std::string head = R"("id":"e","task_id":"t","submitter":"s","submitted_at":1,)";
  for (const auto& c : std::vector<Case>{
           {R"({"task_id":"t","submitter":"s","submitted_at":1})", "esdp: id must not be empty"},
           {R"({"id":"e","submitter":"s","submitted_at":1})", "esdp: task_id must not be empty"},
           {R"({"id":"e","task_id":"t","submitted_at":1})", "esdp: submitter must not be empty"},
           {R"({"id":"e","task_id":"t","submitter":"s"})", "esdp: submitted_at must not be zero"},
           {"{" + head + R"("content":{}})", "esdp: deliverable requires artifact_cid"},
           {"{" + head + R"("type":"check","content":{}})", "esdp: check requires pass field"},
           {"{" + head + R"("type":"check","content":{"pass":false}})", ""},
           {"{" + head + R"("type":2,"content":{"statement":"ok"}})",
            "esdp: attestation rating must be 1-5, got 0"},
           {"{" + head + R"("type":"attestation","content":{"statement":"ok","rating":5}})", ""},
           {"{" + head + R"("type":"attestation","content":{"statement":"ok","rating":6}})",
            "esdp: attestation rating must be 1-5, got 6"},
           {"{" + head + R"("type":"attestation","content":{"rating":3}})",
            "esdp: attestation requires statement"},
           {"{" + head + R"("type":"bundle","content":{}})", "esdp: bundle requires bundle_hash"},
           {"{" + head + R"("type":7,"content":{}})", "esdp: unknown evidence type 7"},
       }) {
    EXPECT_EQ(errorText([&] { Validate(read(c.json)); }), c.want) << c.json;
  }
  EXPECT_EQ(errorText([&] { read(R"({"type":"review"})"); }), R"(unknown evidence type "review")");
  EXPECT_NE(errorText([&] { read(R"({"type":256})"); }), "");
  EXPECT_NE(errorText([&] { read(R"({"type":true})"); }), "");
  EXPECT_NE(errorText([&] { read(R"({"content":"text"})"); }), "");
  EXPECT_EQ(TypeString(9), "unknown(9)");
}

TEST(ESDP, CIDCoversContentAloneInItsJSONForm) {
  EvidencePackage a = deliverable(), b = deliverable();
  b.Submitter = "did:key:zOther";
  b.SubmittedAt = 99;
  EXPECT_EQ(ComputeCID(a), ComputeCID(b));
  EXPECT_EQ(a.CID, b.CID);

  Content c;
  c.ArtifactCID = "a";
  c.Description = "<b> & \"q\"\n\x01\xe2\x80\xa8\xff";
  c.Pass = false;
  c.Rating = 3;
  EXPECT_EQ(ContentJSON(c),
            R"({"artifact_cid":"a","description":"\u003cb\u003e \u0026 \"q\"\n\u0001\u2028\ufffd",)"
            R"("pass":false,"rating":3})");
  EvidencePackage p = deliverable();
  p.Content = c;
  EXPECT_EQ(ComputeCID(p), SHA256Hex(ContentJSON(c)));
}

TEST(ESDP, SignaturesAndForms) {
  identity::Identity key = identity::Generate();
  EvidencePackage p = deliverable();
  p.Submitter = key.DID;
  p.MilestoneID = "m1";
  ComputeCID(p);
  std::string signable = SignableBytes(p);
  p.Sig = HexEncode(key.Sign(signable));
  EXPECT_EQ(errorText([&] { Verify(p, key.PublicKey); }), "");
  // cid and sig are outside the signing input.
  EvidencePackage q = p;
  q.CID = "x";
  EXPECT_EQ(SignableBytes(q), signable);
  for (auto& ch : q.Sig) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(errorText([&] { Verify(q, key.PublicKey); }), "");

  struct Case {
    std::string sig;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"", "esdp verify: empty signature"},
           {"zz", "esdp verify: hex decode sig: encoding/hex: invalid byte: U+007A 'z'"},
           {"abc", "esdp verify: hex decode sig: encoding/hex: odd length hex string"},
           {"abcd", "esdp verify: bad sig length 2"},
           {std::string(128, '0'), "esdp verify: invalid signature"}}) {
    EvidencePackage bad = p;
    bad.Sig = c.sig;
    EXPECT_EQ(errorText([&] { Verify(bad, key.PublicKey); }), c.want);
  }
  EvidencePackage tampered = p;
  tampered.TaskID = "t2";
  EXPECT_EQ(errorText([&] { Verify(tampered, key.PublicKey); }), "esdp verify: invalid signature");

  EXPECT_EQ(EvidencePackage::UnmarshalCBOR(p.MarshalCBOR()), p);
  EXPECT_EQ(EvidencePackage::UnmarshalJSON(json::parse(p.MarshalJSON().dump())), p);
  EXPECT_EQ(p.MarshalJSON()["type"], "deliverable");
  EXPECT_EQ(p.String(), "ESDP[e1] task=t1 type=deliverable submitter=" + key.DID);
  // The signing input: a map of 7 (milestone present), keys in ascending order.
  EXPECT_EQ(static_cast<unsigned char>(signable[0]), 0xa7);
  EXPECT_EQ(signable[1], 1);
}

}  // namespace
}  // namespace velk::protocol::esdp
