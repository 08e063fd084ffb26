#include "internal/brain/agents.h"

#include <fmt/format.h>

#include <set>

namespace velk::brain {

EphemeralAgent::EphemeralAgent(std::string role, std::string task, std::chrono::milliseconds ttl)
    : role_(std::move(role)),
      task_(std::move(task)),
      started_(std::chrono::system_clock::now()),
      expires_(started_ + ttl),
      id_(fmt::format(
          "eph-{}-{}", role_,
          std::chrono::duration_cast<std::chrono::nanoseconds>(started_.time_since_epoch())
              .count())) {}

bool EphemeralAgent::IsExpired() const { return std::chrono::system_clock::now() > expires_; }

void EphemeralAgent::Submit(EphemeralResult r) { finish(std::move(r)); }

void EphemeralAgent::Expire() {
  finish(EphemeralResult{.Err = fmt::format("ephemeral agent {} expired", id_)});
}

void EphemeralAgent::finish(EphemeralResult r) {
  {
    std::lock_guard l(mu_);
    if (done_) return;
    done_ = true;
    slot_ = std::move(r);
  }
  cv_.notify_all();
}

bool EphemeralAgent::Done() const {
  std::lock_guard l(mu_);
  return done_;
}

bool EphemeralAgent::WaitDone(std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [this] { return done_; });
}

std::optional<EphemeralResult> EphemeralAgent::TakeResult() {
  std::lock_guard l(mu_);
  std::optional<EphemeralResult> r = std::move(slot_);
  slot_.reset();
  return r;
}

bool MatchIntent(const Unit& unit, const std::vector<std::string>& tags) {
  if (unit.Type != static_cast<uint8_t>(UnitType::kIntent) || unit.Content.Tags.empty() ||
      tags.empty()) {
    return false;
  }
  const std::set<std::string> own(unit.Content.Tags.begin(), unit.Content.Tags.end());
  size_t common = 0, all = own.size();
  for (const auto& t : tags) {
    if (own.count(t)) {
      ++common;
    } else {
      ++all;
    }
  }
  return static_cast<double>(common) / static_cast<double>(all) >= 0.3;
}

}  // namespace velk::brain
