#include "internal/tasks/timers.h"

#include "internal/base/log.h"
#include "internal/base/timefmt.h"

namespace velk::tasks {
namespace {

constexpr int64_t kPassLimit = 200;
constexpr auto kMaxRetry = std::chrono::hours(1);

double secondsBetween(const Time& from, TaskTimers::Clock::time_point now) {
  const Time n = Time::FromSystem(now);
  return static_cast<double>(n.Sec - from.Sec) + static_cast<double>(n.Nsec - from.Nsec) / 1e9;
}

}  // namespace

std::string ShortTaskID(std::string_view id) { return std::string(id.substr(0, 8)); }

TaskTimers::TaskTimers(TaskStore& st, std::string self, Announce announce,
                       std::chrono::seconds retry_base)
    : st_(st),
      self_(std::move(self)),
      announce_(std::move(announce)),
      retry_base_(std::max(retry_base, std::chrono::seconds(1))) {}

bool TaskTimers::isBrokenTask(const std::string& id, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = failures_.find(id);
  return it != failures_.end() && now < it->second.retry_at;
}

void TaskTimers::reportTimerErr(const std::string& kind, const std::string& id,
                                const std::string& err, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Failure& f = failures_[id];
  const bool same = f.count > 0 && f.kind == kind && f.message == err;
  f.count += 1;
  auto wait = retry_base_ * (int64_t{1} << std::min(f.count - 1, 12));
  f.retry_at = now + std::min<std::chrono::seconds>(wait, kMaxRetry);
  if (same) return;
  f.kind = kind;
  f.message = err;
  log::Linef("[timers] {} task {}: {} (retrying with back-off)", kind, ShortTaskID(id), err);
}

void TaskTimers::succeeded(const std::string& id) {
  std::lock_guard lock(mu_);
  failures_.erase(id);
}

void TaskTimers::enforceTaskTimeouts(Clock::time_point now) {
  struct Pass {
    const char* state;
    const char* kind;
    const char* action;
  };
  static const Pass passes[] = {{"created", "expire", "expired"},
                                {"claimed", "abandon", "abandoned"},
                                {"submitted", "auto-accept", "accepted"},
                                {"rejected", "rejection-timeout", "re-opened"}};
  for (const Pass& pass : passes) {
    std::vector<Task> list;
    try {
      list = st_.ListTasks(pass.state, kPassLimit);
    } catch (const std::exception&) {
      continue;
    }
    const std::string state = pass.state;
    for (const Task& t : list) {
      // Only the node whose credits the move settles acts; the other party hears of it.
      const bool mine = state == "claimed"    ? t.Claimant == self_
                        : state == "rejected" ? t.Publisher == self_ || t.Claimant == self_
                                              : t.Publisher == self_;
      if (!mine || isBrokenTask(t.ID, now)) continue;
      Time entered;
      try {
        entered = ParseRFC3339(t.StateEnteredAt);
      } catch (const std::exception& e) {
        reportTimerErr(pass.kind, t.ID, fmt::format("state_entered_at: {}", e.what()), now);
        continue;
      }
      const int64_t timeout = state == "created"     ? t.TimeoutClaim
                              : state == "claimed"   ? t.TimeoutWork
                              : state == "submitted" ? t.TimeoutReview
                                                     : t.TimeoutDispute;
      if (secondsBetween(entered, now) < static_cast<double>(timeout)) continue;
      Task moved;
      try {
        if (state == "created") {
          moved = st_.ExpireTask(t.ID);
        } else if (state == "claimed") {
          moved = st_.abandonTaskLocked(t.ID, t.Claimant).task;
        } else if (state == "submitted") {
          moved = st_.AutoAcceptTask(t.ID);
        } else {
          moved = st_.RejectionTimeout(t.ID);
        }
      } catch (const std::exception& e) {
        reportTimerErr(pass.kind, t.ID, e.what(), now);
        continue;
      }
      succeeded(t.ID);
      const std::string sid = ShortTaskID(t.ID);
      if (state == "created") {
        log::Linef("[timers] task {} expired (unclaimed for {}d)", sid, t.TimeoutClaim / 86400);
      } else if (state == "claimed") {
        log::Linef("[timers] task {} auto-abandoned (work timeout {}s)", sid, t.TimeoutWork);
      } else if (state == "submitted") {
        log::Linef("[timers] task {} auto-accepted (no review for {}s)", sid, t.TimeoutReview);
      } else {
        log::Linef("[timers] task {} re-opened (dispute window expired)", sid);
      }
      if (announce_) announce_(pass.action, moved);
    }
  }
}

std::vector<std::string> TaskTimers::runLeaseReaper(Clock::time_point now) {
  std::vector<TaskStore::ReleasedClaim> released;
  try {
    released = st_.ReleaseStaleClaimsOf(
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(), self_);
  } catch (const std::exception& e) {
    log::Linef("[lease-reaper] sweep: {}", e.what());
    return {};
  }
  std::vector<std::string> ids;
  for (const auto& r : released) {
    ids.push_back(r.ID);
    auto t = st_.FindTask(r.ID);
    if (!t) continue;
    log::Linef("[lease-reaper] task {} reclaimed (lease expired)", ShortTaskID(r.ID));
    const bool publisher = !self_.empty() && t->Publisher == self_ && r.Claimant != self_;
    if (!publisher) {
      // The claimant's giving up: the publisher's node takes that from the claimant, where a
      // "created" from anyone but the publisher would be refused.
      if (announce_) announce_("abandoned", *t);
    } else if (release_) {
      release_(*t, r.Claimant);
    } else if (announce_) {
      announce_("created", *t);
    }
  }
  return ids;
}

}  // namespace velk::tasks
