#include "internal/ui/pages.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include "lib/multiformats/base.h"

namespace velk::ui {
namespace {

std::string hashSource(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return "'sha256-" + mf::Base64Encode(std::string(reinterpret_cast<char*>(md), len)) + "'";
}

// The bodies of every <tag>...</tag> element in the document.
std::vector<std::string> bodies(const std::string& html, const std::string& tag) {
  std::vector<std::string> out;
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  for (size_t at = html.find(open); at != std::string::npos; at = html.find(open, at)) {
    size_t start = at + open.size(), end = html.find(close, start);
    out.push_back(html.substr(start, end - start));
    at = end;
  }
  return out;
}

TEST(EscapeHTML, EscapesTheFiveSpecialCharacters) {
  EXPECT_EQ(EscapeHTML(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  EXPECT_EQ(EscapeHTML("plain — text"), "plain — text");
}

TEST(Pages, EachPageIsWholeAndItsPolicyAllowsExactlyItsOwnInlineCode) {
  struct Case {
    std::string key, title, heading;
  };
  for (const auto& c :
       std::vector<Case>{{"board", "Task Board", "<h1>Task Board</h1>"},
                         {"cards", "Agents", "<h1>Agents</h1>"},
                         {"directory", "Directory", "<h1>Directory</h1>"},
                         {"publish", "Publish Agent Card", "<h1>Publish Agent Card</h1>"}}) {
    const Document* d = Page(c.key);
    ASSERT_NE(d, nullptr) << c.key;
    const std::string& html = d->HTML;
    EXPECT_EQ(html.rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u) << c.key;
    EXPECT_NE(html.find("<title>" + c.title + " — Velmora</title>"), std::string::npos);
    EXPECT_NE(html.find(c.heading), std::string::npos) << c.key;
    // The nav marks this page's link, and only it.
    EXPECT_NE(html.find("class=\"tarn-link active\" href=\"/ui/" + c.key + "\""),
              std::string::npos);
    EXPECT_EQ(std::count(html.begin(), html.end(), '\0'), 0);
    size_t actives = 0;
    for (size_t at = html.find("tarn-link active"); at != std::string::npos;
         at = html.find("tarn-link active", at + 1)) {
      actives++;
    }
    EXPECT_EQ(actives, 1u) << c.key;

    // Every inline style and script is allowed by hash, nothing else is.
    auto styles = bodies(html, "style"), scripts = bodies(html, "script");
    ASSERT_EQ(styles.size(), 2u);
    ASSERT_EQ(scripts.size(), 2u);
    std::string want = "default-src 'none'; script-src " + hashSource(scripts[0]) + " " +
                       hashSource(scripts[1]) + "; style-src " + hashSource(styles[0]) + " " +
                       hashSource(styles[1]) +
                       "; connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
                       "form-action 'none'; frame-ancestors 'none'";
    EXPECT_EQ(d->CSP, want) << c.key;

    // Nothing from another origin, no inline handlers or style attributes, no markup built
    // from strings.
    EXPECT_EQ(html.find("http://"), std::string::npos) << c.key;
    EXPECT_EQ(html.find("https://"), std::string::npos) << c.key;
    EXPECT_FALSE(RE2::PartialMatch(html, R"(<[^>]*\son[a-z]+\s*=)")) << c.key;
    EXPECT_FALSE(RE2::PartialMatch(html, R"(<[^>]*\sstyle\s*=)")) << c.key;
    for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                             "eval(", "new Function"}) {
      EXPECT_EQ(html.find(sink), std::string::npos) << c.key << " " << sink;
    }
  }
  EXPECT_EQ(Page("admin"), nullptr);
}

TEST(PageAddress, PutsTheTokenInTheFragmentEncoded) {
  EXPECT_EQ(PageAddress(3998, "board", "ab12"), "http://127.0.0.1:3998/ui/board#token=ab12");
  EXPECT_EQ(PageAddress(4000, "cards", ""), "http://127.0.0.1:4000/ui/cards");
  EXPECT_EQ(PageAddress(1, "board", "a b&c#"), "http://127.0.0.1:1/ui/board#token=a%20b%26c%23");
}

}  // namespace
}  // namespace velk::ui
