// Envelopes signed by an independent signer (cborg and @libp2p/crypto in Node): they verify
// here, and our signing input and CID equal the signer's byte for byte; the signature's hex
// case keeps an envelope valid and changes its CID; a signer that writes a whole payload number
// as a CBOR integer produces a signature that does not verify.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/strings.h"
#include "internal/clmp/envelope.h"
#include "internal/identity/identity.h"
#include "test/support/process.h"

namespace velk::clmp {
namespace {

using json = nlohmann::json;

struct Signed {
  Envelope envelope;
  std::string signing, cid;
};

std::vector<Signed> signWithNode(const std::vector<json>& requests) {
  std::string input;
  for (const auto& r : requests) input += r.dump() + "\n";
  auto run = testsupport::RunNodeScript("clmp_sign.mjs", {}, input);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<Signed> out;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) {
      ADD_FAILURE() << line;
      continue;
    }
    out.push_back({Envelope::FromJSON(j["envelope"]), j["signing"].get<std::string>(),
                   j["cid"].get<std::string>()});
  }
  EXPECT_EQ(out.size(), requests.size()) << run.out << run.err;
  return out;
}

TEST(ClmpGolden, NodeSignedEnvelopesVerifyWithEqualBytes) {
  if (!testsupport::HaveNode()) GTEST_SKIP() << "no node binary in test/interop";
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string seed = std::string(62, '0') + "2a";
  const json full = {
      {"id", "golden-1"},
      {"type", "task.accept"},
      {"to", "did:key:zSomeone"},
      {"payload",
       {{"task_id", "0123abcd"},
        {"n", 5},
        {"quarter", 0.25},
        {"negative", -3},
        {"big", 12345678901234.0},
        {"text", "\u00fc\u6c34 <&>"},
        {"nested", {{"bb", json::array({1, 2, {{"zz", nullptr}, {"a", true}}})}, {"a", false}}},
        {"verification_results", json::array({{{"accept_type", "t"}, {"result", "r"}}})}}},
      {"ts", now},
      {"clock", 7},
      {"ack", true},
      {"refs", json::array({{{"type", "tsir"}, {"cid", "c1"}, {"inline", "AAECAw=="}},
                            {{"type", "ccp"}, {"cid", "c2"}}})}};
  const json bare = {{"id", "golden-2"}, {"type", "task.claim"}, {"ts", now}, {"clock", 1}};
  const json five = {{"id", "golden-3"},
                     {"type", "task.claim"},
                     {"payload", {{"task_id", "x"}, {"n", 5}}},
                     {"ts", now},
                     {"clock", 1}};
  auto got = signWithNode({{{"seed", seed}, {"envelope", full}},
                           {{"seed", seed}, {"envelope", full}, {"upper", true}},
                           {{"seed", seed}, {"envelope", bare}},
                           {{"seed", seed}, {"envelope", five}},
                           {{"seed", seed}, {"envelope", five}, {"int_numbers", true}}});
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    const Envelope& e = got[i].envelope;
    SCOPED_TRACE(e.ID + (i == 1 ? " upper" : ""));
    EXPECT_EQ(HexEncode(SignableBytes(e)), got[i].signing);
    EXPECT_EQ(CID(e), got[i].cid);
    EXPECT_NO_THROW(Verify(e, identity::DIDToPublicKey(e.From)));
    EXPECT_NO_THROW(ValidateEnvelope(e));
  }
  EXPECT_NE(got[0].cid, got[1].cid) << "the signature's case is part of the CID";
  EXPECT_EQ(got[0].signing, got[1].signing);
  const Envelope& wrong = got[4].envelope;
  EXPECT_NE(HexEncode(SignableBytes(wrong)), got[4].signing);
  try {
    Verify(wrong, identity::DIDToPublicKey(wrong.From));
    ADD_FAILURE() << "an integer-encoded payload number verified";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "clmp verify: invalid signature");
  }
}

}  // namespace
}  // namespace velk::clmp
