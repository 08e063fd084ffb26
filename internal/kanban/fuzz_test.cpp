// Random and mangled texts from outside fed to the kanban's decoders (the stored or sent task
// spec, comment bodies, event payloads): each must decode, or be refused, in bounded time and
// without a crash. The seed is fixed so that a failure reproduces.
#include <gtest/gtest.h>

#include <random>

#include "internal/kanban/kanban.h"
#include "test/support/mutate.h"

namespace velk::kanban {
namespace {

const std::string kSeedSpec =
    R"({"schema":"velk.taskspec.v1","goal":"g","must_do":["a"],"required_artifacts":)"
    R"([{"path":"p","min_bytes":3,"must_contain":["x"]}],"mcp_servers":[{"name":"n","url":"u"}],)"
    R"("budget":{"tokens":5,"max_turns":2},"deadline_ms":9,"max_retries":2,)"
    R"("context":[{"cid":"c","kind":"k"}]})";

std::string mangle(std::string s, std::mt19937& rng) {
  static const std::string bytes = "{}[]\":,0123456789-e.truefalsn \\u\xff\xc3\xa9@did:key:z";
  return testsupport::MutateWith(std::move(s), rng, bytes, 6);
}

TEST(KanbanFuzz, SpecDecodingNeverCrashesAndRoundTrips) {
  std::mt19937 rng(59);
  for (int i = 0; i < 3000; ++i) {
    std::string text = mangle(kSeedSpec, rng);
    auto spec = DecodeStoredSpec(text);
    if (!spec) continue;
    // Whatever decodes encodes again to a text that decodes to the same spec.
    auto again = DecodeStoredSpec(ToJSON(*spec));
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(*again, *spec) << text;
    (void)Check(*spec);
  }
}

TEST(KanbanFuzz, MentionsSnippetsAndPayloadsTakeAnyBytes) {
  std::mt19937 rng(1059);
  std::string body = "see @did:key:zA, @did:web:x.y:z. and (@did:key:zB)";
  for (int i = 0; i < 3000; ++i) {
    body = mangle(body, rng);
    if (body.size() > 400) body.resize(100);
    for (const auto& did : ParseMentions(body)) {
      EXPECT_EQ(did.rfind("did:", 0), 0u) << body;
      EXPECT_FALSE(did.empty());
    }
    std::string_view cut = CutUTF8(body, 200);
    EXPECT_LE(cut.size(), 200u);
    std::string payload = EncodePayload(nlohmann::json{{"snippet", std::string(cut)}});
    EXPECT_EQ(payload.find('<'), std::string::npos);
    EXPECT_FALSE(nlohmann::json::parse(payload, nullptr, false).is_discarded()) << payload;
  }
}

}  // namespace
}  // namespace velk::kanban
