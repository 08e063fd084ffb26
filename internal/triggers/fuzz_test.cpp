// Bounded-time fuzz of the decoders of outside input: request bodies of the trigger routes,
// stored payloads and binding objects, and texts from peers.
#include <gtest/gtest.h>

#include <random>

#include "internal/triggers/api.h"
#include "internal/triggers/dispatcher.h"
#include "internal/triggers/openai.h"
#include "internal/triggers/probe.h"
#include "internal/triggers/text.h"
#include "internal/triggers/tmpl.h"

namespace velk::triggers {
namespace {

using nlohmann::json;

std::string randomBytes(std::mt19937& rng, size_t max) {
  std::uniform_int_distribution<size_t> len(0, max);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(len(rng), '\0');
  for (auto& c : s) c = static_cast<char>(byte(rng));
  return s;
}

json randomJSON(std::mt19937& rng, int depth = 0) {
  static const char* keys[] = {"class",          "title",
                               "snippet",        "tags",
                               "urgency",        "direct",
                               "meta",           "event",
                               "max_body_chars", "accepts_classes",
                               "quiet_hours",    "cooldowns",
                               "min_score",      "claim_filter",
                               "rate_per_hour",  "idempotency_key",
                               "sent_at",        "start",
                               "auto_claim",     "id",
                               "choices",        "message",
                               "content",        "output",
                               "output_text",    "text",
                               "data",           "model",
                               "max_tokens",     "extra_headers",
                               "timeout_ms",     "system",
                               "stream"};
  std::uniform_int_distribution<int> kind(0, depth > 3 ? 4 : 6);
  switch (kind(rng)) {
    case 0:
      return nullptr;
    case 1:
      return std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    case 2:
      return std::uniform_real_distribution<double>(-1e12, 1e12)(rng);
    case 3:
      return ValidUTF8(randomBytes(rng, 20));
    case 4:
      return static_cast<int64_t>(rng());
    case 5: {
      json a = json::array();
      for (int i = std::uniform_int_distribution<int>(0, 4)(rng); i > 0; i--)
        a.push_back(randomJSON(rng, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      for (int i = std::uniform_int_distribution<int>(0, 6)(rng); i > 0; i--)
        o[keys[rng() % (sizeof keys / sizeof *keys)]] = randomJSON(rng, depth + 1);
      return o;
    }
  }
}

TEST(TriggerFuzz, DecodersNeverCrashAndTextsStayValid) {
  std::mt19937 rng(20261217);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < end && rounds < 20000) {
    rounds++;
    json j = randomJSON(rng);
    if (j.is_object()) {
      try {
        DryRunToEvent(j);
      } catch (const daemon::HTTPError& e) {
        EXPECT_EQ(e.Status(), 400);
      }
      PayloadFromJSON(j);
      CapsFromMap(j);
      PolicyConfig cfg = DefaultPolicyConfig();
      ApplyPolicyOverrides(cfg, j);
      ParseClaimFilter(j);
      AckBudget(j);
    }
    std::string raw = randomBytes(rng, 700);
    std::string clean = SanitizeBody(raw, static_cast<int>(rng() % 600));
    EXPECT_EQ(ValidUTF8(clean), clean);
    std::string cut(CutUTF8(ValidUTF8(raw), rng() % 300));
    EXPECT_EQ(ValidUTF8(cut), cut);
    EXPECT_NO_THROW(json(CutDots(raw, 80)).dump());
    EXPECT_NO_THROW(json(CutReason(raw)).dump());
  }
  EXPECT_GT(rounds, 100);
}

// Templates come from binding configurations and answers from model servers: random and
// mutated inputs are refused or handled, never a crash.
TEST(TriggerFuzz, TemplatesAndModelAnswers) {
  std::mt19937 rng(1217);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  static const char* pieces[] = {"{{",    "}}",  "{{-",    " -}}",       ".Title", ".Meta.x",
                                 ".Tags", "if ", "range ", "$i, $t := ", "$t",     "$",
                                 "else",  "end", "/*",     "*/",         " ",      "\n",
                                 "x",     ".",   ".Nope",  ",",          ":="};
  auto chat = OpenAIConnector::NewChat(OpenAIConfig{}, Capabilities{});
  auto resp = OpenAIConnector::NewResponses(OpenAIConfig{}, Capabilities{});
  WakeupPayload p{.Title = "t", .Tags = {"a", "b"}, .Meta = {{"x", "1"}}};
  int rounds = 0;
  while (std::chrono::steady_clock::now() < end && rounds < 20000) {
    rounds++;
    std::string t;
    for (int i = std::uniform_int_distribution<int>(0, 12)(rng); i > 0; i--) {
      t += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    }
    if (rng() % 4 == 0) t += randomBytes(rng, 30);
    try {
      auto tpl = Template::Parse("fuzz", t, rng() % 2 == 0);
      std::string out = tpl->Execute(p, rng() % 2 == 0);
      (void)out;
    } catch (const Error&) {
    }
    json j = randomJSON(rng);
    std::string body = rng() % 3 == 0 ? randomBytes(rng, 200) : j.dump();
    WakeupResult r;
    chat->ParseResponse(body, r);
    resp->ParseResponse(body, r);
    EXPECT_LE(r.BackendMsg.size(), 203u);
    ParseModelIDs(body);
    OpenAIConfigFromMap("http://h", "", j);
  }
  EXPECT_GT(rounds, 100);
}

}  // namespace
}  // namespace velk::triggers
