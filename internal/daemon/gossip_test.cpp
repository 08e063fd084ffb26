#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>

#include "internal/base/log.h"
#include "internal/daemon/gossip.h"
#include "internal/daemon/runtime.h"
#include "internal/observability/metrics.h"

namespace velk::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A subscription that hands out its queued messages, then fails like a broken subscription.
class FakeSub : public GossipSubscription {
 public:
  explicit FakeSub(std::deque<GossipMessage> msgs) : msgs_(std::move(msgs)) {}
  asio::awaitable<GossipMessage> Next() override {
    if (cancelled_ || msgs_.empty()) throw std::runtime_error("subscription closed");
    GossipMessage m = msgs_.front();
    msgs_.pop_front();
    co_return m;
  }
  void Cancel() override { cancelled_ = true; }

 private:
  std::deque<GossipMessage> msgs_;
  bool cancelled_ = false;
};

class FakeSource : public GossipSource {
 public:
  std::deque<GossipMessage> first;
  int join_failures = 0;   // JoinTopic throws this many times (only the first call)
  int resub_failures = 0;  // ResubscribeTopic throws this many times, then succeeds empty
  int resubscribes = 0;
  std::shared_ptr<GossipSubscription> JoinTopic(const std::string&) override {
    if (join_failures > 0) throw std::runtime_error("no router");
    return std::make_shared<FakeSub>(first);
  }
  std::shared_ptr<GossipSubscription> ResubscribeTopic(const std::string&) override {
    resubscribes++;
    if (resub_failures-- > 0) throw std::runtime_error("still no router");
    return std::make_shared<FakeSub>(std::deque<GossipMessage>{});
  }
  std::string LocalPeerID() const override { return "self"; }
};

struct LoopRun {
  std::vector<std::string> handled;
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<std::string> lines;
};

// Runs the loop until it has waited max_waits times, then ends the context.
LoopRun runLoop(FakeSource& src, observability::Counter* counter, int max_waits,
                std::function<void(const GossipMessage&)> extra = {}) {
  asio::io_context io;
  Context ctx(io);
  LoopRun run;
  log::SetSink([&](std::string_view line, bool) { run.lines.emplace_back(line); });
  GossipLoopDeps deps{.source = &src, .ctx = &ctx, .gossipIn = counter};
  deps.sleep = [&](std::chrono::nanoseconds d) -> asio::awaitable<bool> {
    run.waits.push_back(d);
    if (static_cast<int>(run.waits.size()) >= max_waits) ctx.Cancel();
    co_return !ctx.Done();
  };
  asio::co_spawn(io,
                 runGossipLoop(deps, "/velk/test",
                               [&](const GossipMessage& m) {
                                 if (extra) extra(m);
                                 run.handled.push_back(m.Data);
                               }),
                 asio::detached);
  io.run();
  log::SetSink(nullptr);
  return run;
}

std::string unique(const std::string& s) {
  static int n = 0;
  return s + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(GossipRate, ClockMinuteWindow) {
  gossipRateLimiter r;
  const int64_t t = 600 * 60;  // start of a minute
  for (int i = 0; i < 100; i++) EXPECT_TRUE(r.allowN("p", 100, t + 10)) << i;
  EXPECT_FALSE(r.allowN("p", 100, t + 59));
  EXPECT_TRUE(r.allowN("q", 100, t + 59)) << "peers are counted apart";
  EXPECT_TRUE(r.allowN("p", 100, t + 60)) << "the next clock minute starts afresh";
  for (int i = 0; i < 9; i++) EXPECT_TRUE(r.allowN("low", 10, t));
  EXPECT_TRUE(r.allowN("low", 10, t));
  EXPECT_FALSE(r.allowN("low", 10, t));
}

TEST(GossipDedup, FiveMinuteWindowAcrossTopics) {
  gossipDedupCache c;
  auto t0 = std::chrono::system_clock::now();
  EXPECT_FALSE(c.isDuplicate("payload", t0));
  EXPECT_TRUE(c.isDuplicate("payload", t0 + 299s));
  EXPECT_FALSE(c.isDuplicate("payload", t0 + 300s)) << "5 minutes or more later: again";
  EXPECT_FALSE(c.isDuplicate("other", t0));
  for (int i = 0; i < 10002; i++) c.isDuplicate("x" + std::to_string(i), t0);
  c.isDuplicate("late", t0 + 301s);
  EXPECT_LE(c.size(), 3u) << "entries older than 5 minutes are swept above 10000";
}

TEST(GossipRate, PeersOfPastMinutesArePrunedAsTheTableGrows) {
  gossipRateLimiter r;
  const int64_t t = 700 * 60;
  for (int i = 0; i < 5000; i++) r.allowN("sybil-" + std::to_string(i), 100, t);
  EXPECT_GT(r.size(), 4000u);
  r.allowN("next-minute", 100, t + 60);
  EXPECT_EQ(r.size(), 1u) << "counters of the minute gone by are dropped";
  EXPECT_TRUE(r.allowN("sybil-1", 100, t + 60));
}

TEST(GossipDedup, UniquePayloadsWithinTheWindowStayBounded) {
  gossipDedupCache c;
  auto t0 = std::chrono::system_clock::now();
  for (int i = 0; i < 200000; i++) {
    c.isDuplicate("u" + std::to_string(i), t0 + std::chrono::milliseconds(i));
  }
  EXPECT_LE(c.size(), (1u << 16) + 1);
  EXPECT_TRUE(c.isDuplicate("u199999", t0 + 200s)) << "the newest entries are kept";
}

TEST(GossipBackoff, JitteredDoublingLevelsOff) {
  for (int i = 0; i < 200; i++) {
    auto a = nextBackoff(2s);
    EXPECT_GE(a, 3s);
    EXPECT_LT(a, 5s);
    auto b = nextBackoff(100s);
    EXPECT_GE(b, 90s);
    EXPECT_LT(b, 150s);
  }
}

TEST(GossipLoop, FloodIsCutAtTheLimitAndDuplicatesHandledOnce) {
  FakeSource src;
  const std::string tag = unique("flood");
  for (int i = 0; i < 150; i++) src.first.push_back({"/velk/test", tag + std::to_string(i), tag});
  const std::string dup = unique("dup");
  src.first.push_back({"/velk/test", dup, "other-" + tag});
  src.first.push_back({"/velk/test", dup, "other-" + tag});
  src.first.push_back({"/velk/test", unique("own"), "self"});
  observability::Registry reg;
  auto& counter = reg.RegisterCounter("velk.gossip.messages.in", "1", "in", {"topic"});
  LoopRun run = runLoop(src, &counter, 1);
  // One clock minute boundary may fall inside the run; the first window still cuts the flood.
  EXPECT_GE(run.handled.size(), 101u);
  EXPECT_LE(run.handled.size(), 101u + 100u);
  EXPECT_EQ(std::count(run.handled.begin(), run.handled.end(), dup), 1);
  EXPECT_EQ(counter.Value({{"topic", "/velk/test"}}), run.handled.size());
  EXPECT_EQ(counter.Value({{"topic", "/velk/test_ratelimited"}}), 150u + 1 - run.handled.size());
}

TEST(GossipLoop, ThrowingHandlerIsLoggedAndTheNextMessageHandled) {
  FakeSource src;
  const std::string a = unique("boom"), b = unique("next");
  src.first = {{"/velk/test", a, "peer-a"}, {"/velk/test", b, "peer-a"}};
  LoopRun run = runLoop(src, nullptr, 1, [&](const GossipMessage& m) {
    if (m.Data == a) throw std::runtime_error("kaboom");
  });
  EXPECT_EQ(run.handled, std::vector<std::string>{b});
  EXPECT_NE(
      std::find(run.lines.begin(), run.lines.end(), "[gossip] /velk/test handler panic: kaboom"),
      run.lines.end());
}

TEST(GossipLoop, ResubscribesWithGrowingJitteredWaits) {
  FakeSource src;
  src.join_failures = 1;
  src.resub_failures = 4;
  LoopRun run = runLoop(src, nullptr, 7);
  ASSERT_EQ(run.waits.size(), 7u);
  EXPECT_EQ(run.waits[0], 2s) << "the first wait is exactly 2 s";
  EXPECT_GE(run.waits[1], 3s);
  EXPECT_LT(run.waits[1], 5s);
  for (size_t i = 2; i < 5; i++) {
    EXPECT_GE(run.waits[i], run.waits[i - 1] * 3 / 2) << i;
    EXPECT_LT(run.waits[i], run.waits[i - 1] * 5 / 2) << i;
  }
  // After a subscription that worked and then failed, the wait lies between 3 and 5 s.
  EXPECT_GE(run.waits[5], 3s);
  EXPECT_LT(run.waits[5], 5s);
  EXPECT_EQ(run.lines.front(), "[gossip] /velk/test initial subscribe failed: no router");
  EXPECT_EQ(run.lines[1], "[gossip] /velk/test resubscribing in 2s");
  EXPECT_EQ(src.resubscribes, 6) << "no resubscription after the context ended";
}

TEST(GossipLoop, CancelEndsAWaitAtOnce) {
  asio::io_context io;
  Context ctx(io);
  FakeSource src;
  src.join_failures = 1;
  bool ended = false;
  log::SetSink([](std::string_view, bool) {});
  GossipLoopDeps deps{.source = &src, .ctx = &ctx};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await runGossipLoop(deps, "/velk/t", [](const GossipMessage&) {});
        ended = true;
      },
      asio::detached);
  asio::steady_timer t(io, 50ms);
  t.async_wait([&](auto) { ctx.Cancel(); });
  io.run_for(5s);
  log::SetSink(nullptr);
  EXPECT_TRUE(ended);
  EXPECT_EQ(src.resubscribes, 0);
}

}  // namespace
}  // namespace velk::daemon
