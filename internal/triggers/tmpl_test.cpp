#include "internal/triggers/tmpl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/triggers/openai.h"

namespace velk::triggers {
namespace {

using nlohmann::json;

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TimePoint at(int64_t unix_ns) {
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(unix_ns)));
}

// The two payloads the reference outputs were made with.
WakeupPayload payload(const std::string& which) {
  if (which == "full") {
    return WakeupPayload{.IdempotencyKey = "k1",
                         .EventClass = "card.assigned",
                         .Title = "Fix it's \"bug\" $(x) `y`",
                         .Body = "line1\nline2",
                         .ActionHint = "review task",
                         .DeepLink = "velk://tasks/t1",
                         .Tags = {"a", "b", "c"},
                         .Meta = {{"x", "1"}, {"y", "two"}},
                         .TargetDID = "did:key:zT",
                         .SessionID = "s1",
                         .TaskID = "t1",
                         .PeerDID = "did:key:zP",
                         .SentAt = at(1797523984LL * 1000000000LL + 500000000)};
  }
  return WakeupPayload{.IdempotencyKey = "k2",
                       .EventClass = "tick.1min",
                       .Title = "tick",
                       .SentAt = at(1767323045LL * 1000000000LL)};
}

// Every case against the outputs of Go's text/template (testdata/tmplgen writes them).
TEST(Template, MatchesTheReferenceOutputs) {
  const std::string dir = std::string(VELK_SOURCE_DIR) + "/internal/triggers/testdata/";
  json golden = json::parse(readFile(dir + "tmpl_golden.json"));
  ASSERT_GT(golden.size(), 20u);
  for (const auto& c : golden) {
    SCOPED_TRACE(c["name"].get<std::string>() + "/" + c["payload"].get<std::string>());
    WakeupPayload p = payload(c["payload"]);
    std::string out;
    bool failed = false;
    try {
      auto t = Template::Parse("exec", c["template"], c["missing_zero"]);
      out = t->Execute(p, false);
    } catch (const Error&) {
      failed = true;
    }
    EXPECT_EQ(failed, c["error"].get<bool>());
    if (!failed) {
      EXPECT_EQ(out, c["output"].get<std::string>());
    }
  }
}

TEST(Template, TheDefaultPromptIsTheReferenceText) {
  const std::string dir = std::string(VELK_SOURCE_DIR) + "/internal/triggers/testdata/";
  std::string text = readFile(dir + "default_prompt.tmpl");
  text.pop_back();  // the file ends with a line feed, the template does not
  EXPECT_EQ(DefaultPromptTemplate(), text);
}

TEST(Template, BadTextIsRefusedAtParse) {
  for (const char* t : {"{{.Title", "{{if .Title}}x", "{{end}}", "{{foo}}", "{{$x}}",
                        "{{range $i, := .Tags}}{{end}}", "{{.Title 3}}"}) {
    SCOPED_TRACE(t);
    EXPECT_THROW(Template::Parse("exec", t, true), Error);
  }
}

TEST(Template, QuotedValuesAreOneShellWordEach) {
  auto t = Template::Parse("exec", "echo {{.Title}} {{range .Tags}}{{.}} {{end}}", true);
  WakeupPayload p{.Title = "it's", .Tags = {"a b", ""}};
  EXPECT_EQ(t->Execute(p, true), "echo 'it'\\''s' 'a b' '' ");
  EXPECT_EQ(ShellQuote(""), "''");
}

}  // namespace
}  // namespace velk::triggers
