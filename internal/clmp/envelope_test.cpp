// The envelope on its own: the shape checks as a table against a fixed clock, the signature
// over the signing input (numbers as floats, members length-first, a missing payload as null),
// the CID's dependence on the signature text, the role, state and Lamport tables, and the
// replay guard in memory and in the store, across a restart and under concurrent checks.
#include "internal/clmp/envelope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "internal/base/strings.h"
#include "internal/identity/identity.h"
#include "internal/store/testutil.h"
#include "lib/cbor/cbor.h"
#include "test/support/error_text.h"

namespace velk::clmp {
namespace {

constexpr int64_t kNow = 1760000000000;

Envelope signedEnvelope(const identity::Identity& key, json payload, int64_t ts = kNow) {
  Envelope e{.ID = "e-1",
             .Type = "task.claim",
             .From = key.DID,
             .Payload = std::move(payload),
             .TS = ts,
             .Clock = 3};
  e.Sig = HexEncode(key.Sign(SignableBytes(e)));
  return e;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Envelope, ValidationTable) {
  struct Case {
    const char* name;
    std::function<void(Envelope&)> change;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid", [](Envelope&) {}, ""},
      {"no id", [](Envelope& e) { e.ID.clear(); }, "clmp: envelope id must not be empty"},
      {"no type", [](Envelope& e) { e.Type.clear(); }, "clmp: envelope type must not be empty"},
      {"no from", [](Envelope& e) { e.From.clear(); }, "clmp: envelope from must not be empty"},
      {"no sig", [](Envelope& e) { e.Sig.clear(); }, "clmp: envelope sig must not be empty"},
      {"ts zero", [](Envelope& e) { e.TS = 0; }, "clmp: envelope ts must not be zero"},
      {"ts zero and unknown type",
       [](Envelope& e) {
         e.TS = 0;
         e.Type = "task.fly";
       },
       "clmp: envelope ts must not be zero"},
      {"unknown type", [](Envelope& e) { e.Type = "task.fly"; },
       "clmp: unknown message type \"task.fly\""},
      {"5 minutes early", [](Envelope& e) { e.TS = kNow - 300000; }, ""},
      {"5 minutes late", [](Envelope& e) { e.TS = kNow + 300000; }, ""},
      {"1 ms too early", [](Envelope& e) { e.TS = kNow - 300001; },
       "clmp: timestamp drift 5m0.001s exceeds 5m0s"},
      {"1 ms too late", [](Envelope& e) { e.TS = kNow + 300001; },
       "clmp: timestamp drift 5m0.001s exceeds 5m0s"},
      {"ts at the end of the range", [](Envelope& e) { e.TS = INT64_MIN; },
       "clmp: timestamp drift 2562047h47m16.854775807s exceeds 5m0s"},
      {"inline at the limit",
       [](Envelope& e) {
         e.Refs = {{"tsir", "c", std::string(8192, 'x')}};
       },
       ""},
      {"inline over the limit",
       [](Envelope& e) {
         e.Refs = {{"tsir", "c", std::string(8193, 'x')}};
       },
       "clmp: ref[0] inline 8193 bytes exceeds max 8192"},
      {"second ref without type",
       [](Envelope& e) {
         e.Refs = {{"tsir", "c", ""}, {"", "d", ""}};
       },
       "clmp: ref[1] type must not be empty"},
      {"ref without cid",
       [](Envelope& e) {
         e.Refs = {{"ccp", "", ""}};
       },
       "clmp: ref[0] cid must not be empty"},
  };
  for (const auto& c : cases) {
    Envelope e{.ID = "i", .Type = "task.claim", .From = "did:key:z", .Sig = "00", .TS = kNow};
    c.change(e);
    EXPECT_EQ(testsupport::ErrorText([&] { ValidateEnvelope(e, kNow); }), c.want) << c.name;
  }
}

TEST(Envelope, SignatureCoversTheSigningInputOnly) {
  const auto key = identity::Generate();
  const auto other = identity::Generate();
  const Envelope good = signedEnvelope(key, json{{"task_id", "abc"}, {"n", 5}});
  struct Case {
    const char* name;
    std::function<void(Envelope&)> change;
    std::string public_key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"as signed", [](Envelope&) {}, key.PublicKey, ""},
      {"upper-case hex", [](Envelope& e) { e.Sig = upper(e.Sig); }, key.PublicKey, ""},
      {"126 digits", [](Envelope& e) { e.Sig.resize(126); }, key.PublicKey,
       "clmp verify: bad sig length 63"},
      {"not hex", [](Envelope& e) { e.Sig[0] = 'z'; }, key.PublicKey,
       "clmp verify: hex decode sig: encoding/hex: invalid byte: U+007A 'z'"},
      {"empty", [](Envelope& e) { e.Sig.clear(); }, key.PublicKey, "clmp verify: empty signature"},
      {"changed payload", [](Envelope& e) { e.Payload["n"] = 6; }, key.PublicKey,
       "clmp verify: invalid signature"},
      {"5 written as 5.0", [](Envelope& e) { e.Payload["n"] = 5.0; }, key.PublicKey, ""},
      {"changed clock", [](Envelope& e) { e.Clock++; }, key.PublicKey,
       "clmp verify: invalid signature"},
      {"another key", [](Envelope&) {}, other.PublicKey, "clmp verify: invalid signature"},
  };
  for (const auto& c : cases) {
    Envelope e = good;
    c.change(e);
    EXPECT_EQ(testsupport::ErrorText([&] { Verify(e, c.public_key); }), c.want) << c.name;
  }
  Envelope shouted = good;
  shouted.Sig = upper(shouted.Sig);
  EXPECT_NE(CID(shouted), CID(good)) << "the CID covers the signature text as sent";
  EXPECT_EQ(SignableBytes(shouted), SignableBytes(good));
  EXPECT_EQ(CID(good).size(), 64u);
}

TEST(Envelope, PayloadNumbersAreFloatsAndMembersGoLengthFirst) {
  Envelope e{.ID = "i", .Type = "task.claim", .From = "f", .Sig = "00", .TS = 7, .Clock = -2};
  e.Payload = json::parse(R"({"bb":1,"c":[2,0.5],"a":{"zz":true,"y":null}})");
  cbor::Value v = cbor::Decode(SignableBytes(e));
  std::vector<uint64_t> keys;
  for (const auto& en : v.Entries()) keys.push_back(en.key.AsUnsigned());
  EXPECT_EQ(keys, (std::vector<uint64_t>{1, 2, 3, 5, 7, 8}));
  EXPECT_EQ(v.Find(7)->AsInt64(), 7);
  EXPECT_EQ(v.Find(8)->AsInt64(), -2);
  const cbor::Value& p = *v.Find(5);
  std::vector<std::string> names;
  for (const auto& en : p.Entries()) names.push_back(en.key.AsText());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "bb"}));
  const cbor::Value& bb = *p.Find("bb");
  ASSERT_EQ(bb.kind(), cbor::Kind::kFloat);
  EXPECT_EQ(bb.Width(), cbor::FloatWidth::k64);
  EXPECT_EQ(bb.AsDouble(), 1.0);
  EXPECT_EQ(p.Find("c")->Items()[0].Width(), cbor::FloatWidth::k64);
  // The CBOR of the whole envelope holds the signature as text under key 6.
  cbor::Value whole = cbor::Decode(MarshalCBOR(e));
  EXPECT_EQ(whole.Find(6)->AsText(), "00");

  Envelope bare{.ID = "i", .Type = "task.claim", .From = "f", .Sig = "00", .TS = 7};
  cbor::Value b = cbor::Decode(SignableBytes(bare));
  ASSERT_NE(b.Find(5), nullptr);
  EXPECT_TRUE(b.Find(5)->IsNull()) << "a missing payload is signed as null";
  EXPECT_EQ(b.Find(4), nullptr);
  EXPECT_EQ(b.Find(9), nullptr);
  EXPECT_EQ(b.Find(10), nullptr);
  bare.To = "x";
  bare.Ack = true;
  bare.Refs = {{"tsir", "c", "\x01"}};
  b = cbor::Decode(SignableBytes(bare));
  EXPECT_EQ(b.Find(4)->AsText(), "x");
  EXPECT_TRUE(b.Find(9)->AsBool());
  EXPECT_EQ(b.Find(10)->Items()[0].Find(3)->AsBytes(), "\x01");
}

TEST(Envelope, JSONFormReadsBackAndRefusesWrongTypes) {
  Envelope e{.ID = "i",
             .Type = "task.invite",
             .From = "f",
             .To = "t",
             .Payload = json{{"task_id", "x"}},
             .Sig = "ab",
             .TS = 5,
             .Clock = 6,
             .Ack = true,
             .Refs = {{"tsir", "c", "bytes"}}};
  json j = json::parse(e.ToJSON().dump());
  EXPECT_EQ(j["refs"][0]["inline"], "Ynl0ZXM=");
  j["unknown"] = 1;
  Envelope back = Envelope::FromJSON(j);
  EXPECT_EQ(back.ToJSON(), e.ToJSON());
  EXPECT_EQ(e.String(), "CLMP[task.invite] i from=f clock=6");
  EXPECT_EQ(e.FindRef("tsir")->CID, "c");
  EXPECT_FALSE(e.FindRef("ccp"));
  EXPECT_TRUE(Envelope::FromJSON(json::parse(R"({"id":"i"})")).Payload.is_null());
  for (const char* bad :
       {R"([])", R"({"id":5})", R"({"ts":1.5})", R"({"ts":"1"})", R"({"ack":1})", R"({"refs":{}})",
        R"({"refs":[{"inline":"!!"}]})", R"({"clock":18446744073709551615})"}) {
    try {
      Envelope::FromJSON(json::parse(bad));
      ADD_FAILURE() << bad << " was read";
    } catch (const Error& x) {
      EXPECT_TRUE(Is(x, ErrShape)) << bad << ": " << x.what();
    }
  }
}

TEST(Envelope, RolesStatesAndClock) {
  struct Auth {
    std::string type, from, want;
  };
  const std::string pub = "did:P", cl = "did:C";
  for (const auto& c : std::vector<Auth>{
           {"task.claim", "did:X", ""},
           {"task.submit", "did:X", "clmp: task.submit requires claimant, got did:X"},
           {"task.submit", cl, ""},
           {"task.accept", cl, "clmp: task.accept requires publisher, got did:C"},
           {"task.accept", pub, ""},
           {"task.invite", cl, ""},
           {"task.invite", "did:X", "clmp: task.invite requires publisher or claimant, got did:X"},
           {"task.fly", pub, "clmp: unknown type \"task.fly\""},
       }) {
    Envelope e{.ID = "i", .Type = c.type, .From = c.from};
    EXPECT_EQ(testsupport::ErrorText([&] { CheckAuthorization(e, pub, cl); }), c.want)
        << c.type << c.from;
  }
  struct State {
    std::string type, state, want;
  };
  for (const auto& c : std::vector<State>{
           {"task.claim", "created", ""},
           {"task.claim", "claimed",
            "clmp: task.claim requires state \"created\", current is "
            "\"claimed\""},
           {"task.negotiate", "accepted", ""},
           {"task.invite", "disputed", ""},
           {"task.supersede", "re-opened", ""},
           {"task.supersede", "claimed",
            "clmp: task.supersede requires state in [created re-opened], current is \"claimed\""},
           {"task.reopen", "rejected", ""},
       }) {
    EXPECT_EQ(testsupport::ErrorText([&] { CheckTransition(c.type, c.state); }), c.want)
        << c.type << c.state;
  }
  EXPECT_EQ(testsupport::ErrorText([] { LamportCheck(4, 4); }),
            "clmp: lamport clock 4 <= last seen 4");
  EXPECT_EQ(testsupport::ErrorText([] { LamportCheck(5, 4); }), "");
}

TEST(ReplayGuard, WindowPerSenderInMemoryAndInTheStore) {
  store::testing::TempDB db;
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "store" : "memory");
    int64_t now = 1000000;
    auto clock = [&] { return now; };
    auto guard = std::make_unique<ReplayGuard>(
        stored ? db.st.get() : nullptr, std::chrono::minutes(10), std::chrono::minutes(5), clock);
    const std::string id = stored ? "id-s" : "id-m";
    guard->Check("A", id);
    EXPECT_EQ(testsupport::ErrorText([&] { guard->Check("A", id); }),
              "clmp: replay detected for envelope " + id);
    EXPECT_EQ(testsupport::ErrorText([&] { guard->Check("B", id); }), "")
        << "another sender's id is its own";
    now += 10 * 60 * 1000 - 1;
    EXPECT_NE(testsupport::ErrorText([&] { guard->Check("A", id); }), "");
    now += 1;
    EXPECT_EQ(testsupport::ErrorText([&] { guard->Check("A", id); }), "")
        << "a whole window later it passes";
    if (stored) {
      // A restart keeps the window.
      guard = std::make_unique<ReplayGuard>(db.st.get(), std::chrono::minutes(10),
                                            std::chrono::minutes(5), clock);
      EXPECT_NE(testsupport::ErrorText([&] { guard->Check("A", id); }), "");
      now += 11 * 60 * 1000;  // past the clean-up period: old entries go
      guard->Check("C", "other");
      EXPECT_EQ(db.st->DB().QueryRow("SELECT COUNT(*) FROM clmp_replay")->Int(0), 1);
    }
  }
}

TEST(ReplayGuard, ConcurrentChecksLetOneThrough) {
  store::testing::TempDB db;
  for (store::Store* st : {static_cast<store::Store*>(nullptr), db.st.get()}) {
    ReplayGuard guard(st);
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) {
      threads.emplace_back([&] {
        try {
          guard.Check("A", "same");
          ++passed;
        } catch (const Error& e) {
          EXPECT_TRUE(Is(e, ErrReplay)) << e.what();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed.load(), 1);
  }
}

TEST(Envelope, DurationTexts) {
  for (const auto& [ms, want] : std::vector<std::pair<int64_t, std::string>>{
           {300000, "5m0s"}, {300001, "5m0.001s"}, {0, "0s"}, {1, "1ms"}, {3600000, "1h0m0s"}}) {
    EXPECT_EQ(DurationText(ms), want) << ms;
  }
}

}  // namespace
}  // namespace velk::clmp
