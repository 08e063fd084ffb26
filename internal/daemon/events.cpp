#include "internal/daemon/events.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal/base/log.h"

namespace velk::daemon {
namespace {

using Clock = std::chrono::steady_clock;
using Event = std::shared_ptr<const void>;

// Events one job delivers before it queues itself again behind the other observers' jobs.
constexpr int kBatch = 16;
constexpr auto kWarnEvery = std::chrono::seconds(10);

// An exception's message for a log line: one line, bounded.
std::string oneLine(std::string_view text) {
  std::string out(text.substr(0, 200));
  std::replace_if(
      out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
  return out;
}

struct observer {
  std::string name;
  std::string_view event;
  std::function<void(const void*)> fn;

  std::mutex mu;  // guards what follows
  std::deque<Event> queue;
  bool scheduled = false;  // a job owns the queue: queued on the pool or running
  uint64_t lost = 0, threw = 0;
  Clock::time_point lostSaid{}, threwSaid{};
};

// Whether a rate-limited line is due, and the count it reports; under the observer's lock.
bool due(uint64_t& count, Clock::time_point& said, uint64_t& report) {
  ++count;
  const auto now = Clock::now();
  if (said != Clock::time_point{} && now - said < kWarnEvery) return false;
  said = now;
  report = count;
  count = 0;
  return true;
}

}  // namespace

struct EventBus::Impl {
  size_t limit;

  mutable std::mutex mu;  // guards the observer lists, the executor and stopping
  std::unordered_map<std::type_index, std::vector<std::shared_ptr<observer>>> byType;
  std::vector<std::shared_ptr<observer>> all;
  Executor run;
  std::vector<std::function<void()>> flushes;
  bool stopping = false;
  std::atomic<size_t> observers{0};  // the lock-free answer when no one observes anything

  // Taken after an observer's lock, never before it.
  std::mutex idleMu;
  std::condition_variable idle;
  size_t busy = 0;  // observers whose queue a job owns

  std::atomic<uint64_t> published{0}, delivered{0}, threw{0}, dropped{0};

  explicit Impl(size_t l) : limit(l) {}

  void setBusy(int delta) {
    std::lock_guard lock(idleMu);
    busy += delta;
    if (busy == 0) idle.notify_all();
  }

  Executor executor() {
    std::lock_guard lock(mu);
    return run;
  }

  // Hands the observer's queue to a job on the pool; the caller set `scheduled`.
  static void schedule(const std::shared_ptr<Impl>& self, const std::shared_ptr<observer>& ob,
                       const Executor& run) {
    run([self, ob] { self->drain(self, ob); });
  }

  // One job: up to kBatch events, then the job goes behind the other observers' jobs.
  void drain(const std::shared_ptr<Impl>& self, const std::shared_ptr<observer>& ob) {
    for (int i = 0; i < kBatch; ++i) {
      Event e;
      {
        std::lock_guard lock(ob->mu);
        if (ob->queue.empty()) return release(*ob);
        e = std::move(ob->queue.front());
        ob->queue.pop_front();
      }
      call(*ob, e.get());
    }
    {
      std::lock_guard lock(ob->mu);
      if (ob->queue.empty()) return release(*ob);
    }
    Executor run = executor();
    if (!run) {
      std::lock_guard lock(ob->mu);
      return release(*ob);
    }
    schedule(self, ob, run);
  }

  // Under the observer's lock: the queue is empty and no job owns it any more.
  void release(observer& ob) {
    ob.scheduled = false;
    setBusy(-1);
  }

  void call(observer& ob, const void* e) {
    std::string what;
    try {
      ob.fn(e);
      delivered++;
      return;
    } catch (const std::exception& ex) {
      what = oneLine(ex.what());
    } catch (...) {
      what = "unknown exception";
    }
    threw++;
    uint64_t n = 0;
    {
      std::lock_guard lock(ob.mu);
      if (!due(ob.threw, ob.threwSaid, n)) return;
    }
    const std::string times = n > 1 ? fmt::format(" ({} times since the last line)", n) : "";
    log::Linef("[events] WARN: observer {} threw on a {} event{}: {}", ob.name, ob.event, times,
               what);
  }
};

EventBus::EventBus(size_t queue_limit) : impl_(std::make_shared<Impl>(queue_limit)) {}

EventBus::~EventBus() {
  std::lock_guard lock(impl_->mu);
  impl_->stopping = true;
  for (const auto& ob : impl_->all) {
    std::lock_guard ol(ob->mu);
    ob->queue.clear();
  }
}

void EventBus::observe(std::type_index type, std::string_view event, std::string name,
                       std::function<void(const void*)> fn) {
  auto ob = std::make_shared<observer>();
  ob->name = std::move(name);
  ob->event = event;
  ob->fn = std::move(fn);
  std::lock_guard lock(impl_->mu);
  impl_->byType[type].push_back(ob);
  impl_->all.push_back(std::move(ob));
  impl_->observers++;
}

bool EventBus::observed(std::type_index type) const {
  if (impl_->observers.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard lock(impl_->mu);
  auto it = impl_->byType.find(type);
  return it != impl_->byType.end() && !it->second.empty();
}

void EventBus::publish(std::type_index type, Event event) {
  Impl& im = *impl_;
  std::vector<std::shared_ptr<observer>> start;
  Executor run;
  {
    // One lock over the whole round, so that every observer sees the same order.
    std::lock_guard lock(im.mu);
    if (im.stopping) return;
    auto it = im.byType.find(type);
    if (it == im.byType.end()) return;
    im.published++;
    for (const auto& ob : it->second) {
      uint64_t n = 0;
      bool warn = false;
      {
        std::lock_guard ol(ob->mu);
        if (ob->queue.size() >= im.limit) {
          im.dropped++;
          warn = due(ob->lost, ob->lostSaid, n);
        } else {
          ob->queue.push_back(event);
          if (!ob->scheduled && im.run) {
            ob->scheduled = true;
            im.setBusy(+1);
            start.push_back(ob);
          }
        }
      }
      if (warn) {
        log::Linef("[events] WARN: observer {} fell behind; {} {} events dropped", ob->name, n,
                   ob->event);
      }
    }
    run = im.run;
  }
  for (const auto& ob : start) Impl::schedule(impl_, ob, run);
}

void EventBus::SetExecutor(Executor run) {
  std::vector<std::shared_ptr<observer>> start;
  {
    std::lock_guard lock(impl_->mu);
    impl_->run = run;
    if (!run) return;
    for (const auto& ob : impl_->all) {
      std::lock_guard ol(ob->mu);
      if (!ob->queue.empty() && !ob->scheduled) {
        ob->scheduled = true;
        impl_->setBusy(+1);
        start.push_back(ob);
      }
    }
  }
  for (const auto& ob : start) Impl::schedule(impl_, ob, run);
}

void EventBus::BeforeStop(std::function<void()> flush) {
  std::lock_guard lock(impl_->mu);
  impl_->flushes.push_back(std::move(flush));
}

bool EventBus::Stop(std::chrono::milliseconds timeout) {
  Impl& im = *impl_;
  std::vector<std::function<void()>> flushes;
  {
    std::lock_guard lock(im.mu);
    if (!im.stopping) flushes.swap(im.flushes);
  }
  for (const auto& flush : flushes) {
    try {
      flush();
    } catch (const std::exception& e) {
      log::Linef("[events] WARN: flush before stop: {}", oneLine(e.what()));
    }
  }
  bool can_drain = false;
  {
    std::lock_guard lock(im.mu);
    im.stopping = true;
    can_drain = static_cast<bool>(im.run);
  }
  bool drained = false;
  if (can_drain) {
    std::unique_lock lock(im.idleMu);
    drained = im.idle.wait_for(lock, timeout, [&] { return im.busy == 0; });
  }
  uint64_t left = 0;
  {
    std::lock_guard lock(im.mu);
    for (const auto& ob : im.all) {
      std::lock_guard ol(ob->mu);
      left += ob->queue.size();
      ob->queue.clear();
    }
  }
  im.dropped += left;
  if (left > 0) log::Linef("[events] WARN: stop: {} events not delivered", left);
  return drained && left == 0;
}

EventBus::Counts EventBus::Totals() const {
  return Counts{.Published = impl_->published.load(),
                .Delivered = impl_->delivered.load(),
                .Threw = impl_->threw.load(),
                .Dropped = impl_->dropped.load()};
}

}  // namespace velk::daemon
