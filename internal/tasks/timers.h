// The task timers: the time-out enforcement that expires unclaimed tasks, abandons silent
// claims, accepts unreviewed submissions and returns undisputed rejections to the market, and
// the lease reaper that releases claims whose lease ran out. The daemon calls the passes on its
// tickers; every state change is handed to the announce callback with its action.
//
// A task acts only where this node is the party whose credits the move settles: expiry and
// auto-acceptance on the publisher's node, the work time-out on the claimant's node, the
// rejection time-out on either. A failing task is retried with a back-off that doubles from one
// interval up to an hour, and a failure is logged once per kind of failure, not on every pass.
//
// Thread-safety: one pass at a time per instance (the daemon's ticker runs them in turn); the
// failure book has its own mutex. Borrows the store, which must outlive it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/tasks/tasks.h"

namespace velk::tasks {

class TaskTimers {
 public:
  using Announce = std::function<void(const std::string& action, const Task& t)>;
  using Clock = std::chrono::system_clock;

  // retry_base: the first back-off after a failure (the enforcement interval).
  TaskTimers(TaskStore& st, std::string self, Announce announce,
             std::chrono::seconds retry_base = std::chrono::seconds(60));

  // One pass over the four waiting states, at most 200 newest tasks each.
  void enforceTaskTimeouts(Clock::time_point now = Clock::now());
  // One lease sweep over the claims of tasks this node is a party to; the ids reaped. A claim
  // on this node's own task is ended by its publisher: announced "created" (and told to the
  // former claimant through release, when set), so that the claimant's node and every copy
  // take the task back to the market. This node's own claim on another's task is announced
  // "abandoned", the claimant's word the publisher's node takes.
  std::vector<std::string> runLeaseReaper(Clock::time_point now = Clock::now());
  using AnnounceRelease = std::function<void(const Task& t, const std::string& former_claimant)>;
  // Set before the first sweep.
  void SetReleaseAnnounce(AnnounceRelease release) { release_ = std::move(release); }

  // Whether the task is waiting out a back-off after a failure at now.
  bool isBrokenTask(const std::string& id, Clock::time_point now = Clock::now()) const;
  void reportTimerErr(const std::string& kind, const std::string& id, const std::string& err,
                      Clock::time_point now);

 private:
  struct Failure {
    std::string kind, message;
    int count = 0;
    Clock::time_point retry_at;
  };
  void succeeded(const std::string& id);

  TaskStore& st_;
  std::string self_;
  Announce announce_;
  AnnounceRelease release_;
  std::chrono::seconds retry_base_;
  mutable std::mutex mu_;
  std::map<std::string, Failure> failures_;
};

// The first 8 characters of a task id (the whole id when shorter).
std::string ShortTaskID(std::string_view id);

}  // namespace velk::tasks
