#include "internal/store/tables.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace velk::store {
namespace {

using namespace std::chrono_literals;

TEST(Tables, OutboxLifetime) {
  EXPECT_EQ(OutboxLifetime("dm"), 7 * 24h);
  EXPECT_EQ(OutboxLifetime("task"), 30 * 24h);
  EXPECT_EQ(OutboxLifetime("credit"), 30 * 24h);
  EXPECT_EQ(OutboxLifetime("attest"), 7 * 24h);
  EXPECT_EQ(OutboxLifetime("anything"), 7 * 24h);
}

TEST(Tables, Patterns) {
  ASSERT_TRUE(CogRefPattern().ok());
  std::string ref;
  EXPECT_TRUE(
      RE2::PartialMatch("see cog:claim:abc_1.2 here", "(" + CogRefPattern().pattern() + ")", &ref));
  EXPECT_EQ(ref, "cog:claim:abc_1.2");
  EXPECT_FALSE(RE2::PartialMatch("xcog:claim:abc", CogRefPattern()));

  EXPECT_EQ(AnchorNamespacePrefixes().at("custom"), "");
  EXPECT_EQ(AnchorNamespacePrefixes().at("schema.org"), "schema.org/");
  EXPECT_EQ(AnchorURIPattern("custom"), nullptr);
  struct Case {
    std::string ns, uri;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"wikidata", "wikidata:Q42", true},
                                         {"wikidata", "wikidata:X42", false},
                                         {"doi", "doi:10.1000/xyz", true},
                                         {"doi", "doi:10.10/xyz", false},
                                         {"arxiv", "arxiv:2101.00001v2", true},
                                         {"arxiv", "arxiv:21.1", false},
                                         {"schema.org", "schema.org/Person", true},
                                         {"schema.org", "schema.org/1x", false},
                                         {"oasf", "oasf:a/b", true},
                                         {"oasf", "oasf: a", false}}) {
    const RE2* p = AnchorURIPattern(c.ns);
    ASSERT_NE(p, nullptr) << c.ns;
    ASSERT_TRUE(p->ok()) << c.ns;
    EXPECT_EQ(RE2::FullMatch(c.uri, *p), c.ok) << c.uri;
  }
}

}  // namespace
}  // namespace velk::store
