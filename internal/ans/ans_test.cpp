#include <gtest/gtest.h>

#include "internal/ans/ans.h"
#include "internal/ans/testutil.h"

namespace velk::ans {
namespace {

using namespace std::chrono_literals;
using testing::Signed;

TEST(ParseURI, CanonicalFormsAndModes) {
  struct Case {
    std::string in, raw, mode, ns, name, instance, version;
  };
  for (const auto& c : std::vector<Case>{
           {"agent://Alice_Bot", "agent://alice-bot", "anycast", "", "alice-bot", "", ""},
           {"agent://acme/chat/", "agent://acme/chat/", "channel", "acme", "chat", "", ""},
           {"agent://chat/", "agent://chat/", "channel", "", "chat", "", ""},
           {"agent://acme/chat", "agent://acme/chat", "anycast", "acme", "chat", "", ""},
           {"agent://a/b/c/d", "agent://a/b/c", "unicast", "a", "b", "c", ""},
           {"agent://svc/echo@2", "agent://svc/echo@2", "anycast", "svc", "echo", "", "2"},
           {"agent://bob \t\r\n", "agent://bob", "anycast", "", "bob", "", ""},
           {"agent://\xE2\x84\xAA"
            "elvin",
            "agent://kelvin", "anycast", "", "kelvin", "", ""},
       }) {
    ParsedURI u = ParseURI(c.in);
    EXPECT_EQ(u.Raw, c.raw) << c.in;
    EXPECT_EQ(ModeName(u.Mode), c.mode) << c.in;
    EXPECT_EQ(u.Namespace, c.ns) << c.in;
    EXPECT_EQ(u.Name, c.name) << c.in;
    EXPECT_EQ(u.Instance, c.instance) << c.in;
    EXPECT_EQ(u.Version, c.version) << c.in;
  }
}

TEST(ParseURI, Refusals) {
  const std::string seg63(63, 'a'), seg64(64, 'a');
  std::string path255;
  while (path255.size() + 64 <= 255) path255 += seg63 + "/";
  path255 += std::string(255 - path255.size(), 'b');
  EXPECT_NO_THROW(ParseURI("agent://" + path255));
  EXPECT_NO_THROW(ParseURI("agent://" + seg63));
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"agnt://x", "missing agent:// prefix"},
           {"Agent://x", "missing agent:// prefix"},
           {"agent://", "empty path"},
           {"agent://" + std::string(256, 'a'), "path exceeds 255 octets"},
           {"agent://" + seg64, "invalid segment \"" + seg64 + "\": exceeds 63 octets"},
           {"agent://-ab", "invalid segment \"-ab\": must not start or end with hyphen"},
           {"agent://ab-", "invalid segment \"ab-\": must not start or end with hyphen"},
           {"agent://a.b", "invalid segment \"a.b\": invalid character '.' (only a-z, 0-9, -)"},
           {"agent://a//b", "invalid segment \"\": empty identifier"},
           {"agent://x\xff",
            "invalid segment \"x\\xff\": invalid character '\\xff' (only a-z, 0-9, -)"},
       }) {
    try {
      ParseURI(c.in);
      ADD_FAILURE() << "accepted " << c.in;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.want) << c.in;
    }
  }
}

TEST(ParseURI, ChannelTopicAndNameParts) {
  EXPECT_EQ(ChannelTopic("agent://acme/chat/"), "/velk/channel/acme/chat");
  EXPECT_EQ(ChannelTopic("agent://Lobby/"), "/velk/channel/lobby");
  try {
    ChannelTopic("agent://acme/chat");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "not a channel URI: agent://acme/chat");
  }
  EXPECT_EQ(ExtractNamespace("agent://Acme/translator"), "Acme");
  EXPECT_EQ(ExtractNamespace("agent://solo"), "");
  EXPECT_EQ(ExtractNamespace("agent://acme/chat/@v1"), "acme");
  EXPECT_EQ(nameSegment("agent://abcd/abcdef"), "abcdef");
  EXPECT_EQ(nameSegment("agent://abcd"), "abcd");
}

TEST(NamePolicy, SegmentLength) {
  for (std::string ok : {"agent://abcde", "agent://abcd/abcdef", "agent://ink", "agent://x/ink"}) {
    EXPECT_FALSE(CheckNamePolicy(ok)) << ok;
  }
  for (std::string bad : {"agent://abcd", "agent://acme/abcd", "agent://inky"}) {
    auto e = CheckNamePolicy(bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e->Code, "ANS-1010");
    EXPECT_EQ(e->Title, "name-too-short");
    EXPECT_EQ(e->Name, bad);
  }
}

TEST(Skills, NormaliseAndCanonicalText) {
  EXPECT_EQ(normalizeSkills({"Translate", "translate", "Review"}),
            (std::vector<std::string>{"translate", "review"}));
  EXPECT_EQ(canonicalSkillsJSON({}), "[]");
  EXPECT_EQ(canonicalSkillsJSON({"c", "b", "a"}), "[\"a\",\"b\",\"c\"]");
  EXPECT_EQ(ErrorTitle("ANS-1011"), "unknown");
  EXPECT_EQ(ErrorTitle("ANS-1099"), "unknown");
  EXPECT_EQ(ErrorTitle("ANS-1004"), "stale-seq");
}

TEST(Validate, SignedRecordPassesAndSkillsAreNormalised) {
  auto id = identity::Generate();
  NameRecord r = Signed(id, "agent://acme/translator", 1, {"writing/legal", "review"});
  EXPECT_FALSE(Validate(r, nullptr, DIDKeyLookup()));
  EXPECT_EQ(r.Signature.size(), 86u);
  // The signing input is the eleven-line text form.
  EXPECT_EQ(SigningInput(r), fmt::format("agent://acme/translator\n12D3KooWTestPeer\nacme\n"
                                         "[\"review\",\"writing/legal\"]\n\n\n3600\n{}\n{}\n{}\n1",
                                         r.RegisteredAt, r.ExpiresAt, id.DID));
}

TEST(Validate, FirstFailureWins) {
  auto id = identity::Generate();
  auto other = identity::Generate();
  const NameRecord good = Signed(id, "agent://alpha-bot", 3);
  NameRecord stored = good;
  stored.Seq = 3;
  struct Case {
    std::string what;
    std::function<void(NameRecord&)> edit;
    const NameRecord* stored;
    std::string code, detail;
  };
  auto resign = [&](NameRecord& r) { SignRecord(r, id.PrivateKey); };
  for (const auto& c : std::vector<Case>{
           {"bad name", [](NameRecord& r) { r.Name = "agent://a.b"; }, nullptr, "ANS-1001",
            "invalid segment \"a.b\": invalid character '.' (only a-z, 0-9, -)"},
           {"channel", [](NameRecord& r) { r.Name = "agent://acme/chat/"; }, nullptr, "ANS-1007",
            "channel URIs cannot be registered"},
           {"no peer", [](NameRecord& r) { r.PeerID = ""; }, nullptr, "ANS-1006",
            "peer_id is empty"},
           {"no owner", [](NameRecord& r) { r.OwnerID = ""; }, nullptr, "ANS-1006",
            "owner_id is empty"},
           {"other owner", [&](NameRecord& r) { r.OwnerID = other.DID; }, &stored, "ANS-1003",
            fmt::format("owner_id \"{}\" does not match stored \"{}\"", other.DID, id.DID)},
           {"bad reg", [](NameRecord& r) { r.RegisteredAt = "yesterday"; }, nullptr, "ANS-1006",
            "invalid registered_at timestamp"},
           {"bad exp", [](NameRecord& r) { r.ExpiresAt = "2026-13-01T00:00:00Z"; }, nullptr,
            "ANS-1006", "invalid expires_at timestamp"},
           {"exp == reg", [](NameRecord& r) { r.ExpiresAt = r.RegisteredAt; }, nullptr, "ANS-1006",
            "expires_at must be after registered_at"},
           {"expired",
            [](NameRecord& r) {
              r.RegisteredAt = testing::at(-48h);
              r.ExpiresAt = testing::at(-1h);
            },
            nullptr, "ANS-1005", "expires_at is in the past"},
           {"ttl 0", [](NameRecord& r) { r.TTL = 0; }, nullptr, "ANS-1006", "ttl must be > 0"},
           {"seq 0", [](NameRecord& r) { r.Seq = 0; }, nullptr, "ANS-1006", "seq must be >= 1"},
           {"stale seq", [](NameRecord&) {}, &stored, "ANS-1004", "seq 3 <= stored seq 3"},
           {"namespace", [](NameRecord& r) { r.Name = "agent://Acme/translator"; }, nullptr,
            "ANS-1006", "namespace \"\" does not match expected \"acme\""},
           {"line feed",
            [&](NameRecord& r) {
              r.Description = "a\nb";
              resign(r);
            },
            nullptr, "ANS-1006", "fields must not contain line breaks"},
           {"skill quote",
            [&](NameRecord& r) {
              r.Skills = {"a\",\"b"};
              resign(r);
            },
            nullptr, "ANS-1006", "fields must not contain line breaks"},
           {"no key", [](NameRecord& r) { r.OwnerID = "did:web:example"; }, nullptr, "ANS-1002",
            "unable to resolve public key for owner_id"},
           {"tampered", [](NameRecord& r) { r.Description = "changed"; }, nullptr, "ANS-1002",
            "Ed25519 signature verification failed"},
           {"upper-case skills signed",
            [&](NameRecord& r) {
              r.Skills = {"Translate"};
              resign(r);
            },
            nullptr, "ANS-1002", "Ed25519 signature verification failed"},
           {"short signature", [](NameRecord& r) { r.Signature.resize(84); }, nullptr, "ANS-1002",
            "Ed25519 signature verification failed"},
       }) {
    NameRecord r = good;
    c.edit(r);
    auto e = Validate(r, c.stored, DIDKeyLookup());
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->Code, c.code) << c.what;
    EXPECT_EQ(e->Detail, c.detail) << c.what;
    EXPECT_EQ(e->Title, ErrorTitle(c.code)) << c.what;
  }
  auto e = ANSError{"ANS-1004", "stale-seq", "seq 3 <= stored seq 3", ""};
  EXPECT_EQ(e.Text(), "ANS-1004 (stale-seq): seq 3 <= stored seq 3");
}

TEST(RecordJSON, RoundTripAndOmissions) {
  auto id = identity::Generate();
  NameRecord r = Signed(id, "agent://abcde");
  json j = ToJSON(r);
  for (const char* k : {"namespace", "skills", "description", "version", "state", "extensions"}) {
    EXPECT_FALSE(j.contains(k)) << k;
  }
  r.Extensions = json{{"x", 1}};
  NameRecord back = RecordFromJSON(ToJSON(r));
  EXPECT_EQ(SigningInput(back), SigningInput(r));
  EXPECT_EQ(back.Extensions, r.Extensions);
  // Wrong types are refused, not coerced.
  for (const char* bad : {R"({"name":1})", R"({"seq":"1"})", R"({"skills":"a"})",
                          R"({"skills":[1]})", R"([])", R"("x")"}) {
    EXPECT_THROW(RecordFromJSON(json::parse(bad)), std::exception) << bad;
  }
}

}  // namespace
}  // namespace velk::ans
