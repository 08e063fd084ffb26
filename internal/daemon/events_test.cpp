#include "internal/daemon/events.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test/support/time_scale.h"

namespace velk::daemon {
namespace {

using namespace std::chrono_literals;

struct Num {
  static constexpr std::string_view kEventName = "number";
  int n = 0;
};
struct Other {
  int n = 0;
};

// Jobs kept until the test runs them, so that the order of calls is the test's to see.
struct ManualPool {
  std::deque<std::function<void()>> jobs;
  EventBus::Executor executor() {
    return [this](std::function<void()> fn) { jobs.push_back(std::move(fn)); };
  }
  void runAll() {
    while (!jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
  }
};

// A real pool of threads.
class ThreadPool {
 public:
  explicit ThreadPool(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~ThreadPool() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  EventBus::Executor executor() {
    return [this](std::function<void()> fn) {
      {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(fn));
      }
      cv_.notify_one();
    };
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

// What observers saw, safe to fill from the pool and to wait on.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;
  void add(std::string s) {
    {
      std::lock_guard lock(mu);
      log.push_back(std::move(s));
    }
    cv.notify_all();
  }
  bool waitFor(size_t n, std::chrono::seconds deadline = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, testsupport::Scaled(deadline), [&] { return log.size() >= n; });
  }
  std::vector<std::string> of(const std::string& who) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& s : log) {
      if (s.starts_with(who + ":")) out.push_back(s.substr(who.size() + 1));
    }
    return out;
  }
};

void observeInto(EventBus& bus, Seen& seen, const std::string& who) {
  bus.Observe<Num>(who, [&seen, who](const Num& e) { seen.add(who + ":" + std::to_string(e.n)); });
}

TEST(EventBus, EachEventGoesToItsTypesObserversInRegistrationOrder) {
  EventBus bus;
  ManualPool pool;
  Seen seen;
  EXPECT_FALSE(bus.Observed<Num>());
  bus.Publish(Num{0});  // no one listens: nothing is kept
  observeInto(bus, seen, "a");
  observeInto(bus, seen, "b");
  bus.Observe<Other>("other", [&](const Other& e) { seen.add("other:" + std::to_string(e.n)); });
  EXPECT_TRUE(bus.Observed<Num>());
  // Published before the pool exists: they wait in the queues.
  bus.Publish(Num{1});
  bus.Publish(Other{7});
  bus.Publish(Num{2});
  EXPECT_TRUE(pool.jobs.empty());
  bus.SetExecutor(pool.executor());
  bus.Publish(Num{3});
  pool.runAll();
  EXPECT_EQ(seen.log,
            (std::vector<std::string>{"a:1", "a:2", "a:3", "b:1", "b:2", "b:3", "other:7"}));
  // One more round: a first, then b, each in publish order.
  seen.log.clear();
  for (int i = 4; i <= 40; ++i) bus.Publish(Num{i});
  pool.runAll();
  std::vector<std::string> want;
  for (int i = 4; i <= 40; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(seen.of("a"), want);
  EXPECT_EQ(seen.of("b"), want);
  EXPECT_EQ(seen.log.front(), "a:4");
  EXPECT_EQ(bus.Totals().Published, 41u);
  EXPECT_EQ(bus.Totals().Delivered, 2 * 40u + 1);
}

TEST(EventBus, AThrowingObserverIsLoggedAndStopsNoOne) {
  EventBus bus;
  ManualPool pool;
  bus.SetExecutor(pool.executor());
  Seen seen;
  observeInto(bus, seen, "a");
  bus.Observe<Num>("thrower", [](const Num& e) {
    if (e.n % 2) throw std::runtime_error("bad\nline");
    throw 42;  // not even an exception class
  });
  observeInto(bus, seen, "b");
  for (int i = 1; i <= 5; ++i) bus.Publish(Num{i});
  pool.runAll();
  const std::vector<std::string> all{"1", "2", "3", "4", "5"};
  EXPECT_EQ(seen.of("a"), all);
  EXPECT_EQ(seen.of("b"), all);
  EXPECT_EQ(bus.Totals().Threw, 5u);
  EXPECT_EQ(bus.Totals().Delivered, 10u);
}

TEST(EventBus, ASlowObserverHoldsUpNeitherThePublisherNorAnotherObserver) {
  EventBus bus;
  ThreadPool pool(2);
  bus.SetExecutor(pool.executor());
  Seen seen;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bus.Observe<Num>("slow", [&seen, released](const Num& e) {
    released.wait();
    seen.add("slow:" + std::to_string(e.n));
  });
  observeInto(bus, seen, "fast");
  // The publisher runs on a thread of its own, so that a publish that waited on the slow
  // observer would show as a missed deadline here rather than as a hung test.
  auto publisher = std::async(std::launch::async, [&] {
    for (int i = 1; i <= 100; ++i) bus.Publish(Num{i});
  });
  ASSERT_EQ(publisher.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(seen.waitFor(100));
  EXPECT_EQ(seen.of("fast").size(), 100u);
  EXPECT_TRUE(seen.of("slow").empty());
  release.set_value();
  ASSERT_TRUE(seen.waitFor(200));
  std::vector<std::string> want;
  for (int i = 1; i <= 100; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(seen.of("slow"), want);
  EXPECT_EQ(seen.of("fast"), want);
}

TEST(EventBus, AFullQueueDropsNewEventsForThatObserverOnly) {
  EventBus bus(3);
  ManualPool pool;
  bus.SetExecutor(pool.executor());
  Seen seen;
  observeInto(bus, seen, "a");
  for (int i = 1; i <= 5; ++i) bus.Publish(Num{i});
  observeInto(bus, seen, "late");  // sees only what comes after it
  bus.Publish(Num{6});
  pool.runAll();
  EXPECT_EQ(seen.of("a"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(seen.of("late"), (std::vector<std::string>{"6"}));
  EXPECT_EQ(bus.Totals().Dropped, 3u);  // 4, 5 and 6 for a
  // Once drained, the queue takes events again.
  bus.Publish(Num{7});
  pool.runAll();
  EXPECT_EQ(seen.of("a").back(), "7");
}

TEST(EventBus, StopDrainsTheQueuesThenRefusesEvents) {
  EventBus bus;
  Seen seen;
  {
    ThreadPool pool(2);
    bus.SetExecutor(pool.executor());
    observeInto(bus, seen, "a");
    observeInto(bus, seen, "b");
    for (int i = 1; i <= 299; ++i) bus.Publish(Num{i});
    // A publisher that holds events back hands them over as the stop begins.
    bus.BeforeStop([&] { bus.Publish(Num{300}); });
    EXPECT_TRUE(bus.Stop(20s));
    EXPECT_EQ(seen.of("a").back(), "300");
    EXPECT_EQ(seen.of("a").size(), 300u);
    EXPECT_EQ(seen.of("b").size(), 300u);
    bus.Publish(Num{301});
  }
  EXPECT_EQ(seen.of("a").size(), 300u);
  EXPECT_EQ(bus.Totals().Published, 300u);
}

TEST(EventBus, StopEndsAfterItsTimeoutWhenAnObserverHangs) {
  EventBus bus;
  ThreadPool pool(2);
  bus.SetExecutor(pool.executor());
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  bus.Observe<Num>("stuck", [&, released](const Num&) {
    if (calls++ == 0) entered.set_value();
    released.wait();
  });
  for (int i = 1; i <= 3; ++i) bus.Publish(Num{i});
  entered.get_future().wait();
  EXPECT_FALSE(bus.Stop(50ms));
  release.set_value();
  EXPECT_EQ(bus.Totals().Dropped, 2u);  // the two behind the call in progress
  // The call in progress ends; nothing after it runs.
  for (int i = 0; i < 200 && bus.Totals().Delivered == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(bus.Totals().Delivered, 1u);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace velk::daemon
