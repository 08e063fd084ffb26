#include "internal/observability/span.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace velk::observability {
namespace {

TEST(Span, RootsAndChildren) {
  auto a = NewSpan("GET /a");
  auto b = NewSpan("GET /b");
  EXPECT_NE(a->TraceID, b->TraceID);
  EXPECT_NE(a->SpanID, b->SpanID);
  EXPECT_EQ(a->ParentID, SpanID{});
  EXPECT_EQ(a->Name, "GET /a");
  EXPECT_EQ(a->Kind, 0);
  EXPECT_EQ(a->Status, 0);
  EXPECT_TRUE(a->AttributesSnapshot().empty());
  EXPECT_TRUE(a->Events.empty());

  auto child = NewSpan("child", a->Context());
  EXPECT_EQ(child->TraceID, a->TraceID);
  EXPECT_EQ(child->ParentID, a->SpanID);
  EXPECT_NE(child->SpanID, a->SpanID);
}

// Ids come from a per-thread block of random bytes: across many refills and threads no two
// spans share an id.
TEST(Span, IdsStayDistinctAcrossThreadsAndRefills) {
  std::mutex mu;
  std::set<SpanID> spans;
  std::set<TraceID> traces;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; i++) {
        auto s = NewSpan("x");
        std::lock_guard lock(mu);
        spans.insert(s->SpanID);
        traces.insert(s->TraceID);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(spans.size(), 2000u);
  EXPECT_EQ(traces.size(), 2000u);
  EXPECT_EQ(spans.count(SpanID{}), 0u);
}

TEST(Span, FirstEndWins) {
  auto s = NewSpan("op");
  EXPECT_FALSE(s->Ended());
  EXPECT_EQ(s->EndTimeSnapshot(), TimePoint{});
  s->End();
  const TimePoint first = s->EndTimeSnapshot();
  EXPECT_TRUE(s->Ended());
  EXPECT_GE(first, s->StartTime);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // so a second End would differ
  s->End();
  EXPECT_EQ(s->EndTimeSnapshot(), first);
}

TEST(Span, AttributesReplace) {
  auto s = NewSpan("op");
  s->SetAttribute("http.status", "200");
  s->SetAttribute("http.status", "404");
  s->SetAttribute("route", "/x");
  EXPECT_EQ(s->AttributesSnapshot(),
            (std::map<std::string, std::string>{{"http.status", "404"}, {"route", "/x"}}));
}

TEST(Span, ConcurrentAttributesAndEnd) {
  auto s = NewSpan("op");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 200; ++i) s->SetAttribute("k" + std::to_string(t), std::to_string(i));
      s->End();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s->AttributesSnapshot().size(), 4u);
  EXPECT_EQ(s->AttributesSnapshot().at("k2"), "199");
  EXPECT_TRUE(s->Ended());
}

TEST(Span, RandomFailureNamesTheIdentifier) {
  struct Case {
    int fail_on_call;  // 1: the span id, 2: the trace id
    bool with_parent;
    std::string want;  // empty: success
  };
  const std::vector<Case> cases = {
      {1, false, "generate span id: entropy gone"},
      {2, false, "generate trace id: entropy gone"},
      {1, true, "generate span id: entropy gone"},
      {2, true, ""},  // a child draws only its span id
  };
  for (const auto& c : cases) {
    int calls = 0;
    setRandomSourceForTest([&calls, &c](std::span<uint8_t> out) {
      if (++calls == c.fail_on_call) throw Error("entropy gone");
      std::fill(out.begin(), out.end(), uint8_t{7});
    });
    std::string got;
    try {
      auto s = NewSpan("op", c.with_parent ? std::optional(SpanContext{}) : std::nullopt);
      EXPECT_NE(s, nullptr);
    } catch (const Error& e) {
      got = e.what();
    }
    setRandomSourceForTest(nullptr);
    EXPECT_EQ(got, c.want) << c.fail_on_call << " " << c.with_parent;
  }
}

}  // namespace
}  // namespace velk::observability
