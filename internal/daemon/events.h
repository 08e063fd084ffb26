// Events between features. A feature that committed a change publishes a plain struct saying
// what changed (tasks::TaskMoved, credits::CreditMoved, ...; each declared in an events.h of
// its publishing package); every feature that observes that type is told of it later, on the
// daemon's event pool, never on the publisher's thread. Observers are keyed by the event's
// type, the way Services::Provide and Find key services. Features reach the bus through
// Services::Observe and Services::Publish (feature.h).
//
//   s.Observe<tasks::TaskMoved>("brain", [](const tasks::TaskMoved& e) { ... });
//   s.Publish(tasks::TaskMoved{.Action = "claimed", .Task = t});
//
// What a publisher and an observer can count on:
//   - Publish returns at once. The event is queued for each observer of its type in the order
//     the observers registered; nothing is copied when no one observes the type. A publisher
//     publishes only after its change committed, so an observer that reads the store finds it.
//   - Each observer has a queue of its own (at most queue_limit events), drained by one job at
//     a time, so it sees the events in publish order, one call at a time. A slow observer holds
//     up only its own queue: not the other observers, not the publisher, not an HTTP answer.
//     Observers share the pool, so one that waits for long should hand that work off.
//   - An observer whose queue is full loses the new event; the losses are counted and said in
//     one WARN line at most every 10 s per observer. An observer that throws is logged in one
//     line (its name, the event type and the exception's message, never the event) and goes
//     on with its next event.
//   - Events published before the executor is set wait in the queues until it is.
//   - Stop runs the publishers' flushes (BeforeStop), refuses new events and lets the queues
//     drain for up to its timeout; what is left then is dropped. The daemon stops the bus before
//     the features' stop steps, so observers never run against closed stores.
//
// Thread-safety: every method may be called from any thread. An observer must not call Stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

namespace velk::daemon {

// The name an event type goes by in log lines: its kEventName when it has one.
template <class E>
constexpr std::string_view EventName() {
  if constexpr (requires { E::kEventName; }) {
    return E::kEventName;
  } else {
    return "event";
  }
}

class EventBus {
 public:
  // Runs a job on the pool that drains the queues; a job never throws.
  using Executor = std::function<void(std::function<void()>)>;
  static constexpr size_t kQueueLimit = 1024;

  explicit EventBus(size_t queue_limit = kQueueLimit);
  ~EventBus();  // drops what is still queued; jobs already running finish on their own
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Adds an observer of events of type E under a name for the log. An observer added after an
  // event was published does not see it.
  template <class E>
  void Observe(std::string name, std::function<void(const E&)> fn) {
    observe(typeid(E), EventName<E>(), std::move(name),
            [fn = std::move(fn)](const void* e) { fn(*static_cast<const E*>(e)); });
  }
  // Queues the event for every observer of its type; a no-op when there is none or after Stop.
  template <class E>
  void Publish(E event) {
    if (!observed(typeid(E))) return;
    publish(typeid(E), std::make_shared<const E>(std::move(event)));
  }
  // Whether any observer of E exists, for a publisher whose event is costly to build.
  template <class E>
  bool Observed() const {
    return observed(typeid(E));
  }

  // Where the queues drain; set once by the daemon when its pools exist.
  void SetExecutor(Executor run);
  // For a publisher that holds events back (it reads them from a log on a ticker): flush runs
  // first in Stop, while events are still taken, so that it can publish what it holds. A throw
  // is logged.
  void BeforeStop(std::function<void()> flush);
  // Refuses new events and waits until every queue is empty and no observer runs, or timeout
  // passed; then drops what is left. True when everything was delivered. Idempotent.
  bool Stop(std::chrono::milliseconds timeout);

  struct Counts {
    uint64_t Published = 0;  // events queued for at least one observer
    uint64_t Delivered = 0;  // observer calls that returned
    uint64_t Threw = 0;      // observer calls that threw
    uint64_t Dropped = 0;    // events an observer lost to a full queue or to Stop
  };
  Counts Totals() const;

  struct Impl;

 private:
  void observe(std::type_index type, std::string_view event, std::string name,
               std::function<void(const void*)> fn);
  bool observed(std::type_index type) const;
  void publish(std::type_index type, std::shared_ptr<const void> event);

  std::shared_ptr<Impl> impl_;  // shared with the jobs on the pool
};

}  // namespace velk::daemon
