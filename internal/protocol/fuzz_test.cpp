// Hostile input to the document decoders: truncations, flipped bytes, random bytes, deep
// nesting, lengths beyond the input and wrong types. Every case ends in a decoded value or a
// velk::Error, never a crash, another exception or an allocation the input cannot justify.
#include <gtest/gtest.h>

#include <random>

#include "internal/protocol/ccp.h"
#include "internal/protocol/esdp.h"
#include "internal/protocol/ets.h"
#include "internal/protocol/tsir.h"
#include "lib/multiformats/base.h"

namespace velk::protocol {
namespace {

struct Decoder {
  const char* name;
  std::function<void(std::string_view)> cbor;
  std::function<void(const json&)> json_form;
  std::string sample;  // a valid CBOR form
};

std::vector<Decoder> decoders() {
  tsir::TaskDoc d = tsir::TaskDoc::UnmarshalJSON(json::parse(R"({"tsir":"1.0",
    "meta":[{"name":"a","value":"b"}],"links":[{"rel":"parent","href":"x"}],
    "tasks":[{"id":"t","intent":{"summary":"s","body":"b"},
              "requires":[{"id":"r","necessity":"must"}],
              "accepts":[{"type":"test","outputs":[{"format":"a/b"}],"schema":{"type":"regex","body":"."}}],
              "contexts":[{"key":"k","value":"v"}]}]})"));
  ccp::Contract c = ccp::Contract::UnmarshalJSON(json::parse(R"({"ccp":"1.0",
    "task_ref":{"type":"tsir","cid":"c"},"commercial":{"reward":1000,"fee_rate":0.1,
    "milestones":[{"id":"m","desc":"d","amount":1000}]},"participation":{"mode":"open",
    "require_deposit":true,"deposit_rate":0.5,"max_claimants":2},
    "verifications":[{"accept_type":"t","authority":"poster"}],"terms":[{"kind":"other","body":"b"}],
    "adjudication":{"escalation":[{"from":"a","to":"b","trigger":"t","override":true}]}})"));
  ets::Template t = ets::Template::UnmarshalJSON(json::parse(R"({"ets":"1.0","role":"template",
    "task_ref":{"type":"tsir","cid":"c"},"steps":[{"id":"A","description":"d","hints":{"h":"v"}},
    {"id":"B","after":["A"],"description":"d","task_ref":{"type":"tsir","cid":"c"}}],
    "propagation":[{"context_key":"k","mode":"inherit","target":"all"}]})"));
  esdp::EvidencePackage e = esdp::EvidencePackage::UnmarshalJSON(json::parse(R"({"id":"e",
    "task_id":"t","submitter":"s","type":"check","cid":"c","content":{"pass":true,"rating":3,
    "verified_on":-5,"log":"l"},"milestone_id":"m","submitted_at":9,"sig":"00"})"));
  return {
      {"tsir", [](std::string_view b) { tsir::TaskDoc::UnmarshalCBOR(b); },
       [](const json& j) { tsir::TaskDoc::UnmarshalJSON(j); }, d.MarshalCBOR()},
      {"ccp", [](std::string_view b) { ccp::Contract::UnmarshalCBOR(b); },
       [](const json& j) { ccp::Contract::UnmarshalJSON(j); }, c.MarshalCBOR()},
      {"ets", [](std::string_view b) { ets::Template::UnmarshalCBOR(b); },
       [](const json& j) { ets::Template::UnmarshalJSON(j); }, t.MarshalCBOR()},
      {"esdp", [](std::string_view b) { esdp::EvidencePackage::UnmarshalCBOR(b); },
       [](const json& j) { esdp::EvidencePackage::UnmarshalJSON(j); }, e.MarshalCBOR()},
  };
}

// Runs the decoder: true when it decoded, false for a velk::Error; anything else fails.
bool tryDecode(const Decoder& d, std::string_view in) {
  try {
    d.cbor(in);
    return true;
  } catch (const Error&) {
    return false;
  } catch (const std::exception& e) {
    ADD_FAILURE() << d.name << ": foreign exception " << e.what() << " for "
                  << mf::Base16Encode(in.substr(0, 64));
    return false;
  }
}

TEST(DocumentFuzz, TruncationsAreRefused) {
  for (const auto& d : decoders()) {
    ASSERT_TRUE(tryDecode(d, d.sample)) << d.name;
    for (size_t n = 0; n < d.sample.size(); ++n) {
      EXPECT_FALSE(tryDecode(d, std::string_view(d.sample).substr(0, n))) << d.name << " " << n;
    }
  }
}

TEST(DocumentFuzz, HostileShapes) {
  std::string deep(100000, '\x81');
  deep += '\x00';
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"deep arrays", deep},
      {"deep maps", std::string(5000, '\xa1') + std::string(1, '\x01')},
      {"huge array", mf::Base16Decode("a1049b00000000ffffffff")},
      {"huge text", mf::Base16Decode("a1017b00000000ffffffff61")},
      {"huge map", mf::Base16Decode("bb00000000ffffffff")},
      {"not a map", mf::Base16Decode("83010203")},
      {"text version", mf::Base16Decode("a10101")},
      {"tasks not array", mf::Base16Decode("a20163312e3004a0")},
      {"task not map", mf::Base16Decode("a20163312e30048101")},
      {"bytes for text", mf::Base16Decode("a1014131")},
      {"negative for unsigned", mf::Base16Decode("a10320")},
      {"float for text", mf::Base16Decode("a101fb3ff0000000000000")},
      {"trailing bytes", mf::Base16Decode("a0a0")},
      {"duplicate keys", mf::Base16Decode("a201600160")},
      {"invalid utf8", mf::Base16Decode("a10161ff")},
      {"stray break", mf::Base16Decode("ff")},
      {"indefinite unterminated", mf::Base16Decode("bf01")},
      {"tag", mf::Base16Decode("c0a0")},
      {"empty", ""},
  };
  for (const auto& d : decoders()) {
    for (const auto& c : cases) tryDecode(d, c.bytes);  // any result but a crash
    EXPECT_FALSE(tryDecode(d, deep)) << d.name;
    EXPECT_FALSE(tryDecode(d, cases[2].bytes)) << d.name;
    EXPECT_FALSE(tryDecode(d, cases[5].bytes)) << d.name;
  }
}

TEST(DocumentFuzz, FlippedAndRandomBytes) {
  std::mt19937 rng(20261215);
  for (const auto& d : decoders()) {
    for (int i = 0; i < 3000; ++i) {
      std::string m = d.sample;
      int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) m[rng() % m.size()] = static_cast<char>(rng());
      tryDecode(d, m);
    }
    for (int i = 0; i < 2000; ++i) {
      std::string r(rng() % 64, '\0');
      for (auto& ch : r) ch = static_cast<char>(rng());
      tryDecode(d, r);
    }
  }
}

TEST(DocumentFuzz, JSONOfWrongShapes) {
  const std::vector<const char*> docs = {"null",
                                         "1",
                                         "\"x\"",
                                         "[]",
                                         "{}",
                                         R"({"tasks":[null,1,"x",[]]})",
                                         R"({"steps":[{"hints":[]}]})",
                                         R"({"steps":[{"hints":{"a":1}}]})",
                                         R"({"content":[]})",
                                         R"({"commercial":[]})",
                                         R"({"task_ref":"x"})",
                                         R"({"type":-1})",
                                         R"({"submitted_at":1e300})",
                                         R"({"commercial":{"reward":18446744073709551616}})",
                                         R"({"meta":[{"name":{}}]})",
                                         R"({"adjudication":{"escalation":{}}})",
                                         R"({"steps":[{"after":[1]}]})"};
  for (const auto& d : decoders()) {
    for (const char* text : docs) {
      try {
        d.json_form(json::parse(text));
      } catch (const Error&) {
      } catch (const std::exception& e) {
        ADD_FAILURE() << d.name << " " << text << ": " << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace velk::protocol
