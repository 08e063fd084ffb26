// Hostile envelopes: truncated, flipped and random JSON texts, wrong member types and deep
// payloads through the reader, the shape checks, the signing input and the payload records.
// Every case ends in an envelope or a velk::Error (or the JSON reader's own refusal), never a
// crash or another exception, within a bounded number of rounds.
#include <gtest/gtest.h>

#include <random>

#include "internal/base/json.h"
#include "internal/clmp/envelope.h"

namespace velk::clmp {
namespace {

// Runs one text through everything a body meets before a task is read.
void exercise(const std::string& text) {
  json j;
  try {
    j = velk::ParseJSON(text);
  } catch (const json::exception&) {
    return;
  } catch (const Error&) {
    return;
  }
  try {
    Envelope e = Envelope::FromJSON(j);
    try {
      ValidateEnvelope(e, 1760000000000);
    } catch (const Error&) {
    }
    (void)SignableBytes(e);
    (void)CID(e);
    try {
      Verify(e, std::string(32, '\0'));
    } catch (const Error&) {
    }
    for (auto read :
         {+[](const json& p) { (void)ReadCreate(p); }, +[](const json& p) { (void)ReadAccept(p); },
          +[](const json& p) { (void)ReadReject(p); },
          +[](const json& p) { (void)ReadSupersede(p); }}) {
      try {
        read(e.Payload);
      } catch (const Error&) {
      }
    }
  } catch (const Error&) {
  }
}

TEST(EnvelopeFuzz, MutatedAndRandomBodies) {
  const std::string seed =
      R"({"id":"e","type":"task.accept","from":"did:key:z6Mk","to":"t","payload":{"task_id":"x",)"
      R"("verification_results":[{"accept_type":"a","result":"r"}],"failed_criteria":["c"],"n":1.5},)"
      R"("sig":"00ff","ts":1760000000000,"clock":3,"ack":true,"refs":[{"type":"tsir","cid":"c",)"
      R"("inline":"AAEC"}]})";
  std::mt19937 rng(7);
  exercise(seed);
  for (int round = 0; round < 4000; ++round) {
    std::string m = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      const size_t at = rng() % m.size();
      switch (rng() % 4) {
        case 0:
          m[at] = static_cast<char>(rng() % 256);
          break;
        case 1:
          m.erase(at, 1 + rng() % 8);
          break;
        case 2:
          m.insert(at, std::string(1 + rng() % 3, "[{\"0:,}]"[rng() % 8]));
          break;
        default:
          m.resize(at);
      }
      if (m.empty()) m = "{";
    }
    exercise(m);
  }
  for (int round = 0; round < 500; ++round) {
    std::string r(rng() % 200, '\0');
    for (auto& c : r) c = static_cast<char>(rng() % 256);
    exercise(r);
  }
  // Deep payloads stop at the reader's nesting limit; the deepest it takes still encodes.
  exercise(R"({"id":"i","payload":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  exercise(R"({"id":"i","payload":)" + std::string(60, '[') + std::string(60, ']') + "}");
  // Wrong types in every member.
  for (const char* key : {"id", "type", "from", "to", "sig", "ts", "clock", "ack", "refs"}) {
    for (const char* v : {"1", "\"x\"", "true", "[]", "{}", "-1e999", "18446744073709551616"}) {
      exercise(fmt::format(R"({{"{}":{}}})", key, v));
    }
  }
}

}  // namespace
}  // namespace velk::clmp
