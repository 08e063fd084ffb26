#include "internal/p2p/records.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "internal/identity/identity.h"
#include "internal/p2p/testutil.h"

namespace velk::p2p {
namespace {

using testing::Author;

KeyResolver Resolver() {
  return [](const std::string& did) { return identity::DIDToPublicKey(did); };
}

std::string ErrorOf(const libp2p::kad::Validator& v, const std::string& key,
                    const std::string& value) {
  try {
    v.Validate(key, value);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(IdentityValidator, RefusesFaultyRecords) {
  ASSERT_GE(sodium_init(), 0);
  Author a(1), b(2);
  IdentityValidator v(Resolver());
  std::string key = IdentityRecordKey(a.did);
  auto with = [&](auto edit) {
    SignedAgentRecord r = DecodeSignedAgentRecord(a.Record(1, key));
    edit(r);
    return EncodeSignedAgentRecord(r);
  };
  struct Case {
    std::string key, value, want_prefix;
  };
  std::vector<Case> cases = {
      {key, a.Record(1, key), ""},
      {key, a.Record(1, key, 63), "invalid signature length: 63"},
      {key, a.Record(1, key, 65), "invalid signature length: 65"},
      {key, "garbage", "invalid identity record: "},
      {key, with([](auto& r) { r.CID = "nope"; }), "invalid CID in identity record: "},
      {key, with([](auto& r) { r.Author = ""; }), "empty author DID in identity record"},
      {key, with([](auto& r) { r.Author = "did:key:zBad"; }), "cannot resolve author DID: "},
      {key, with([](auto& r) { r.Seq = 2; }), "invalid signature on identity DHT record"},
      // Signed by B for A's key: the key does not belong to B.
      {key, b.Record(1, key), "identity record key does not belong to author "},
  };
  for (const auto& c : cases) {
    std::string got = ErrorOf(v, c.key, c.value);
    if (c.want_prefix.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << got << " / want " << c.want_prefix;
    }
  }
  // Truncations of a valid record never pass and never crash.
  std::string good = a.Record(1, key);
  for (size_t n = 0; n < good.size(); n++) EXPECT_NE(ErrorOf(v, key, good.substr(0, n)), "");
}

TEST(IdentityValidator, SelectKeepsFirstAuthorsNewest) {
  Author a(1), b(2);
  IdentityValidator v(Resolver());
  std::string key = IdentityRecordKey(a.did);
  EXPECT_EQ(v.Select(key, {a.Record(3, key), a.Record(7, key), a.Record(7, key)}), 1u);
  EXPECT_EQ(v.Select(key, {"junk", a.Record(1, key), b.Record(9, key), a.Record(2, key)}), 3u);
  EXPECT_EQ(v.Select(key, {"junk", "more junk"}), 0u);
}

TEST(RecordValidator, NamespaceTable) {
  Author a(1);
  std::string key = IdentityRecordKey(a.did);
  auto with = MakeRecordValidator(Resolver());
  auto without = MakeRecordValidator(nullptr);
  EXPECT_EQ(ErrorOf(*with, "/velk-ans/bob", "anything"), "");
  EXPECT_EQ(ErrorOf(*with, "/velk-rep/x", ""), "");
  EXPECT_EQ(ErrorOf(*with, key, a.Record(1, key)), "");
  EXPECT_NE(ErrorOf(*without, key, a.Record(1, key)), "");
  EXPECT_NE(ErrorOf(*with, "/other/x", "v"), "");
  EXPECT_EQ(with->Select("/velk-ans/bob", {"a", "b"}), 0u);
}

}  // namespace
}  // namespace velk::p2p
