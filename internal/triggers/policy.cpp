#include "internal/triggers/policy.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <ctime>

#include "internal/base/strings.h"
#include "internal/base/timefmt.h"

namespace velk::triggers {

bool QuietHours::ActiveAtHour(int h) const {
  if (!Enabled) return false;
  if (StartHour < EndHour) return StartHour <= h && h < EndHour;
  return h >= StartHour || h < EndHour;
}

bool QuietHours::Active(TimePoint t) const {
  if (!Enabled) return false;
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return ActiveAtHour(tm.tm_hour);
}

Seconds PolicyConfig::Cooldown(const std::string& cls) const {
  auto it = Cooldowns.find(cls);
  return it == Cooldowns.end() ? Seconds(0) : it->second;
}

bool PolicyConfig::AllowsClass(const std::string& cls) const {
  return AllowedClasses.empty() ||
         std::find(AllowedClasses.begin(), AllowedClasses.end(), cls) != AllowedClasses.end();
}

PolicyConfig DefaultPolicyConfig() {
  PolicyConfig c;
  c.Cooldowns = {{"dm.received", Seconds(60)},
                 {"task.created", Seconds(1800)},
                 {"task.updated", Seconds(7200)},
                 {"room.mention", Seconds(600)},
                 {"task.resurfaced", Seconds(86400)},
                 {"bb.unit.posted", Seconds(300)},
                 {"bb.seat.opened", Seconds(900)},
                 {"bb.deliberation.completed", Seconds(3600)},
                 {"task.collab.settlement", Seconds(86400)}};
  return c;
}

bool IsDigestClass(const std::string& cls) {
  return cls == "bb.stalled" || cls == "bb.unit.posted" || cls == "task.resurfaced" ||
         cls == "dm.received.unknown" || cls == "task.collab.settlement" ||
         cls == "bb.deliberation.completed";
}

std::string TargetOf(const WatchEvent& e) {
  return !e.TaskID.empty() ? e.TaskID : !e.RoomID.empty() ? e.RoomID : e.PeerDID;
}

void MemDedup::Mark(const std::string& key, TimePoint until) {
  std::lock_guard lock(mu_);
  marks_[key] = until;
}

bool MemDedup::Seen(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = marks_.find(key);
  if (it == marks_.end()) return false;
  if (Clock::now() < it->second) return true;
  marks_.erase(it);
  return false;
}

bool MemDedup::Peek(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = marks_.find(key);
  return it != marks_.end() && Clock::now() < it->second;
}

nlohmann::ordered_json ToJSON(const Decision& d) {
  return {{"action", static_cast<int>(d.Act)},
          {"outcome", d.Outcome},
          {"reason", d.Reason},
          {"score", d.Score},
          {"threshold", d.Threshold},
          {"batch_until", d.BatchUntil == TimePoint{}
                              ? FormatRFC3339Nano(Time{})
                              : FormatRFC3339Nano(Time::FromSystem(d.BatchUntil))}};
}

TokenBucket::TokenBucket(double capacity, std::chrono::nanoseconds refill, TimePoint now)
    : tokens_(capacity), cap_(capacity), refill_(refill), last_(now) {}

TokenBucket::TokenBucket(const TokenBucket& o) {
  std::lock_guard lock(o.mu_);
  tokens_ = o.tokens_;
  cap_ = o.cap_;
  refill_ = o.refill_;
  last_ = o.last_;
}

bool TokenBucket::Allow(TimePoint now) {
  std::lock_guard lock(mu_);
  if (now > last_) {
    if (refill_.count() > 0) {
      double add = std::chrono::duration<double>(now - last_).count() /
                   std::chrono::duration<double>(refill_).count();
      tokens_ = std::min(cap_, tokens_ + add);
    }
    last_ = now;
  }
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return true;
  }
  return false;
}

void Trigger::Validate() const {
  if (Name.empty()) throw Error("trigger missing Name");
  if (Patterns.empty()) throw Errorf("trigger {} has no patterns", Quote(Name));
  if (!Handler) throw Errorf("trigger {} has nil handler", Quote(Name));
}

int Trigger::Matches(const WatchEvent& e) const {
  for (size_t i = 0; i < Patterns.size(); i++) {
    const auto& p = Patterns[i];
    if (!p) continue;
    if (RE2::PartialMatch(e.Title, *p) || RE2::PartialMatch(e.Snippet, *p)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::vector<std::shared_ptr<re2::RE2>> CompilePatterns(const std::vector<std::string>& pats) {
  std::vector<std::shared_ptr<re2::RE2>> out;
  for (const auto& p : pats) {
    auto re = std::make_shared<re2::RE2>(p, RE2::Quiet);
    if (!re->ok()) throw Errorf("bad pattern {}: {}", Quote(p), re->error());
    out.push_back(std::move(re));
  }
  return out;
}

void TriggerRegistry::Add(Trigger t) {
  t.Validate();
  std::unique_lock lock(mu_);
  triggers_.push_back(std::move(t));
}

std::vector<Trigger> TriggerRegistry::ListSnapshot() const {
  std::shared_lock lock(mu_);
  return triggers_;
}

std::pair<std::optional<Trigger>, int> TriggerRegistry::FindTrigger(const WatchEvent& e) const {
  for (auto& t : ListSnapshot()) {
    int i = t.Matches(e);
    if (i >= 0) return {std::move(t), i};
  }
  return {std::nullopt, -1};
}

namespace {

int rateFor(const PolicyConfig& cfg, const Capabilities& caps) {
  int rate = cfg.RatePerHour;
  if (caps.MaxQPS > 0) {
    double qps = caps.MaxQPS * 3600;
    int capped = qps >= 2147483647.0 ? 2147483647 : static_cast<int>(qps);
    if (capped > 0 && capped < rate) rate = capped;
  }
  return rate <= 0 ? 500 : rate;
}

// Go's duration text for whole seconds: 1h0m5s, 29m59s, 45s, 0s.
std::string durationText(std::chrono::seconds d) {
  int64_t s = d.count();
  int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

}  // namespace

Policy::Policy(std::shared_ptr<DedupStore> dedup, PolicyConfig cfg, Capabilities caps, NowFn now)
    : cfg_(std::move(cfg)),
      caps_(std::move(caps)),
      dedup_(dedup ? std::move(dedup) : std::make_shared<MemDedup>()),
      rate_(rateFor(cfg_, caps_)),
      bucket_(cfg_.BurstSize <= 0 ? 50.0 : static_cast<double>(cfg_.BurstSize),
              std::chrono::nanoseconds(std::chrono::hours(1)) / rate_, now ? now() : Clock::now()),
      now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {}

Decision Policy::Decide(const WatchEvent& e, const Relevance& r, bool dry) {
  const TimePoint now = now_();
  Decision d{.Score = r.Score, .Threshold = r.Threshold};
  auto stop = [&](Action a, std::string outcome, std::string reason) {
    d.Act = a;
    d.Outcome = std::move(outcome);
    d.Reason = std::move(reason);
    return d;
  };
  double threshold = r.Threshold;
  bool pass = r.Pass;
  if (cfg_.MinScore) {
    if (auto it = cfg_.MinScore->find(e.Class); it != cfg_.MinScore->end()) {
      threshold = it->second;
      pass = r.Score >= threshold;
    }
  }
  if (!pass) {
    d.Threshold = threshold;
    return stop(Action::kSuppress, "suppressed",
                fmt::format("score {:.3f} < threshold {:.3f}", r.Score, threshold));
  }
  if (!cfg_.AllowsClass(e.Class)) {
    return stop(Action::kSuppress, "suppressed_unsupported_class",
                "binding does not accept class " + e.Class);
  }
  if (!caps_.AcceptsClass(e.Class)) {
    return stop(Action::kSuppress, "suppressed_unsupported_class",
                "connector does not accept class " + e.Class);
  }
  bool seen = false;
  try {
    seen = dry ? dedup_->Peek(e.Key) : dedup_->Seen(e.Key);
  } catch (const std::exception&) {
    seen = false;  // a store that errs lets the event through
  }
  if (seen) return stop(Action::kSuppress, "suppressed", "duplicate within dedup window");
  {
    std::lock_guard lock(mu_);
    auto it = cooldowns_.find(e.Class + "|" + TargetOf(e));
    if (it != cooldowns_.end() && now < it->second) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(it->second - now);
      return stop(Action::kSuppress, "suppressed", "cooldown " + durationText(left) + " remaining");
    }
  }
  const bool high = e.Level == Urgency::kHigh;
  if (cfg_.Quiet.Active(now) && !high && e.Class != "bb.vote.requested") {
    return stop(Action::kSuppress, "suppressed", "quiet hours active");
  }
  const bool digest = IsDigestClass(e.Class);
  if (!high) {
    bool ok;
    if (dry) {
      TokenBucket copy(bucket_);
      ok = copy.Allow(now);
    } else {
      ok = bucket_.Allow(now);
    }
    if (!ok) {
      if (digest && caps_.SupportsBatch) {
        d.BatchUntil = now + cfg_.DigestInterval;
        return stop(Action::kDigest, "noted_into_digest", "rate limit reached, batched");
      }
      return stop(Action::kSuppress, "suppressed", "rate limit reached");
    }
  }
  if (digest && !high) {
    if (!caps_.SupportsBatch) {
      return stop(Action::kSuppress, "suppressed_no_batch",
                  "connector does not support batch and class is digest-only");
    }
    d.BatchUntil = now + cfg_.DigestInterval;
    return stop(Action::kDigest, "noted_into_digest", "batch-eligible class digested");
  }
  return stop(Action::kWake, "wake_decided", "passed all gates");
}

void Policy::CommitCooldown(const WatchEvent& e) {
  Seconds cd = cfg_.Cooldown(e.Class);
  if (cd.count() <= 0) return;
  std::lock_guard lock(mu_);
  cooldowns_[e.Class + "|" + TargetOf(e)] = now_() + cd;
}

void Policy::CommitDedup(const WatchEvent& e) {
  Seconds cd = cfg_.Cooldown(e.Class);
  Seconds life = cd.count() > 0 ? cd : cfg_.DedupWindow;
  dedup_->Mark(e.Key, now_() + life);
}

std::pair<Decision, bool> Policy::TryTrigger(const WatchEvent& e) {
  auto [t, i] = triggers_.FindTrigger(e);
  if (!t) return {Decision{}, false};
  Decision d;
  try {
    std::string text = t->Handler(e);
    d.Act = Action::kWake;
    d.Outcome = "dispatched";
    d.Reason = fmt::format("trigger:{} pattern={} ok: {}", t->Name, i, text);
  } catch (const std::exception& err) {
    d.Act = Action::kSuppress;
    d.Outcome = "suppressed";
    d.Reason = fmt::format("trigger:{} pattern={} failed: {}", t->Name, i, err.what());
  }
  return {d, true};
}

}  // namespace velk::triggers
