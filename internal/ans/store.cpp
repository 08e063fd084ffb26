#include "internal/ans/store.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "internal/base/log.h"
#include "internal/base/timefmt.h"

namespace velk::ans {
namespace {

using namespace std::chrono_literals;
using TP = std::chrono::system_clock::time_point;

constexpr int64_t kMaxSeqJump = 1000;
constexpr auto kGrace = std::chrono::hours(24 * 30);
constexpr auto kAuction = std::chrono::hours(24 * 37);

std::string stripPrefix(std::string_view s) {
  if (s.starts_with("agent://")) s.remove_prefix(8);
  return std::string(s);
}

int effectiveLimit(int limit) { return limit < 1 ? 10 : limit; }

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

bool isExpired(const NameRecord& r, TP now) {
  auto exp = ParseRFC3339Clock(r.ExpiresAt);
  return !exp || now >= *exp;
}

bool isStale(const NameRecord& r, TP now) {
  if (isExpired(r, now) || r.TTL <= 0) return false;
  auto reg = ParseRFC3339Clock(r.RegisteredAt);
  return reg && now > *reg + std::chrono::seconds(r.TTL);
}

int levenshtein(std::string_view a, std::string_view b) {
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); i++) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); j++) {
      int sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

Store::Store(Clock clock, size_t max_records)
    : clock_(std::move(clock)), max_(max_records < 1 ? 1 : max_records) {}

void Store::SetOwner(std::string did) {
  std::unique_lock lock(mu_);
  owner_ = std::move(did);
}

bool Store::makeRoomLocked() {
  if (records_.size() < max_) return true;
  const TP t = now();
  auto victim = records_.end();
  bool victim_expired = false;
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    const NameRecord& r = it->second;
    if (!owner_.empty() && r.OwnerID == owner_) continue;
    const bool expired = isExpired(r, t);
    if (victim == records_.end() || (expired && !victim_expired) ||
        (expired == victim_expired && r.RegisteredAt < victim->second.RegisteredAt)) {
      victim = it;
      victim_expired = expired;
    }
  }
  if (victim == records_.end()) return false;
  log::Linef("[ans] name store full ({} records): dropped {}", records_.size(), victim->first);
  records_.erase(victim);
  return true;
}

TP Store::now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

bool Store::supersededLocked(const NameRecord& r) const {
  auto g = gone_.find(r.Name);
  return g != gone_.end() && g->second.Record.OwnerID == r.OwnerID && r.Seq < g->second.Record.Seq;
}

bool Store::Superseded(const NameRecord& r) const {
  std::shared_lock lock(mu_);
  return supersededLocked(r);
}

bool Store::PutUnregistration(Unregistration u) {
  std::unique_lock lock(mu_);
  const NameRecord& t = u.Record;
  auto g = gone_.find(t.Name);
  if (g != gone_.end() && g->second.Record.OwnerID == t.OwnerID && g->second.Record.Seq >= t.Seq) {
    return false;
  }
  auto it = records_.find(t.Name);
  if (it != records_.end() && it->second.OwnerID == t.OwnerID && it->second.Seq < t.Seq) {
    records_.erase(it);
  }
  // Unregistrations are bounded like records: the oldest of another owner makes room.
  if (!gone_.contains(t.Name) && gone_.size() >= max_) {
    auto victim = gone_.end();
    for (auto x = gone_.begin(); x != gone_.end(); ++x) {
      if (!owner_.empty() && x->second.Record.OwnerID == owner_) continue;
      if (victim == gone_.end() || x->second.Until < victim->second.Until) victim = x;
    }
    if (victim == gone_.end()) return false;
    gone_.erase(victim);
  }
  std::string key = t.Name;
  gone_[key] = std::move(u);
  return true;
}

std::optional<Unregistration> Store::UnregistrationOf(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto g = gone_.find(name);
  if (g == gone_.end()) return std::nullopt;
  return g->second;
}

std::vector<Unregistration> Store::Unregistrations() const {
  std::shared_lock lock(mu_);
  std::vector<Unregistration> out;
  for (const auto& [n, u] : gone_) out.push_back(u);
  return out;
}

bool Store::Put(NameRecord r) {
  std::unique_lock lock(mu_);
  if (supersededLocked(r)) return false;
  if (auto g = gone_.find(r.Name); g != gone_.end() && g->second.Record.OwnerID == r.OwnerID) {
    gone_.erase(g);
  }
  auto it = records_.find(r.Name);
  if (it == records_.end()) {
    if (!makeRoomLocked()) return false;
    if (r.State.empty()) r.State = "registered";
    std::string key = r.Name;
    records_.emplace(std::move(key), std::move(r));
    return true;
  }
  const NameRecord& old = it->second;
  bool take = r.Seq > old.Seq ? r.Seq - old.Seq <= kMaxSeqJump
                              : r.Seq == old.Seq && r.Signature > old.Signature;
  if (!take) return false;
  it->second = std::move(r);
  return true;
}

void Store::PutTransfer(NameRecord r) {
  std::unique_lock lock(mu_);
  if (!records_.contains(r.Name) && !makeRoomLocked()) return;
  std::string key = r.Name;
  records_[key] = std::move(r);
}

bool Store::Delete(const std::string& name) {
  std::unique_lock lock(mu_);
  return records_.erase(name) > 0;
}

std::optional<NameRecord> Store::Get(const std::string& name) const {
  TP t = now();
  std::shared_lock lock(mu_);
  auto it = records_.find(name);
  if (it == records_.end() || isExpired(it->second, t)) return std::nullopt;
  return it->second;
}

std::optional<NameRecord> Store::GetIncludingExpired(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = records_.find(name);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

ResolveResponse Store::Resolve(std::string_view uri) const {
  ParsedURI u = ParseURI(uri);
  ResolveResponse out;
  out.Mode = std::string(ModeName(u.Mode));
  switch (u.Mode) {
    case AddressMode::kUnicast:
      if (auto r = Get(u.Raw)) out.Records.push_back(std::move(*r));
      out.Source = "local";
      break;
    case AddressMode::kAnycast:
      out.Records = AnycastLookup(u.Raw);
      out.Source = "local";
      break;
    case AddressMode::kChannel:
      out.Topic = ChannelTopic(uri);
      out.Source = "computed";
      break;
  }
  return out;
}

std::vector<NameRecord> Store::AnycastLookup(std::string_view uri) const {
  const std::string base = stripPrefix(uri);
  TP t = now();
  std::shared_lock lock(mu_);
  std::vector<NameRecord> out;
  for (const auto& [name, r] : records_) {
    if (isExpired(r, t)) continue;
    std::string n = stripPrefix(name);
    if (n == base || (n.starts_with(base) && n.size() > base.size() && n[base.size()] == '/')) {
      out.push_back(r);
    }
  }
  return out;
}

std::vector<LookupResult> Store::Lookup(const LookupRequest& req) const {
  std::set<std::string> tags;
  for (const auto& t : req.Tags) tags.insert(lowerASCII(t));
  const size_t limit = effectiveLimit(req.Limit);
  TP t = now();
  std::shared_lock lock(mu_);
  std::vector<LookupResult> out;
  for (const auto& [name, r] : records_) {
    if (isExpired(r, t)) continue;
    if (!req.Namespace.empty() && r.Namespace != req.Namespace) continue;
    LookupResult res;
    for (const auto& skill : r.Skills) {
      bool hit = tags.contains(skill);
      for (auto it = tags.begin(); !hit && it != tags.end(); ++it) {
        hit = skill.starts_with(*it + "/");
      }
      if (hit) res.MatchedTags.push_back(skill);
    }
    if (!res.MatchedTags.empty()) {
      res.Record = r;
      out.push_back(std::move(res));
    }
    if (out.size() >= limit) break;
  }
  return out;
}

std::vector<SearchResult> Store::Search(const SearchRequest& req) const {
  const std::string q = lowerASCII(req.Query);
  const size_t limit = effectiveLimit(req.Limit);
  TP t = now();
  std::shared_lock lock(mu_);
  std::vector<SearchResult> out;
  for (const auto& [name, r] : records_) {
    if (isExpired(r, t)) continue;
    if (!req.Namespace.empty() && r.Namespace != req.Namespace) continue;
    double score = 0;
    if (contains(lowerASCII(r.Name), q)) score += 1.0;
    if (contains(lowerASCII(r.Description), q)) score += 0.5;
    for (const auto& s : r.Skills) {
      if (contains(lowerASCII(s), q)) score += 0.3;
    }
    if (score > 0) out.push_back(SearchResult{r, score});
    if (out.size() >= limit) break;
  }
  return out;
}

std::vector<SimilarName> Store::SimilarNames(const std::string& name, int max_distance) const {
  const std::string id = lowerASCII(stripPrefix(name));
  if (id.empty()) return {};
  TP t = now();
  std::vector<SimilarName> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [n, r] : records_) {
      if (isExpired(r, t) || n == name) continue;
      std::string other = lowerASCII(stripPrefix(n));
      if (other.empty()) continue;
      int d = levenshtein(id, other);
      if (d <= max_distance) out.push_back(SimilarName{n, r.OwnerID, d});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const SimilarName& a, const SimilarName& b) {
    return a.Distance < b.Distance;
  });
  return out;
}

std::vector<NameRecord> Store::All() const {
  TP t = now();
  std::shared_lock lock(mu_);
  std::vector<NameRecord> out;
  for (const auto& [n, r] : records_) {
    if (!isExpired(r, t)) out.push_back(r);
  }
  return out;
}

std::vector<NameRecord> Store::AllIncludingExpired() const {
  std::shared_lock lock(mu_);
  std::vector<NameRecord> out;
  for (const auto& [n, r] : records_) out.push_back(r);
  return out;
}

int Store::ActiveCount() const {
  TP t = now();
  std::shared_lock lock(mu_);
  int n = 0;
  for (const auto& [name, r] : records_) n += isExpired(r, t) ? 0 : 1;
  return n;
}

int Store::GC() {
  TP t = now();
  std::unique_lock lock(mu_);
  int changed = 0;
  for (auto it = gone_.begin(); it != gone_.end();) {
    auto until = ParseRFC3339Clock(it->second.Until);
    it = !until || t >= *until ? gone_.erase(it) : std::next(it);
  }
  for (auto it = records_.begin(); it != records_.end();) {
    NameRecord& r = it->second;
    if (r.State == "removed" || r.State == "released") {
      it = records_.erase(it);
      changed++;
      continue;
    }
    if (isExpired(r, t)) {
      auto exp = ParseRFC3339Clock(r.ExpiresAt);
      TP e = exp ? *exp : TP::min() + std::chrono::hours(24 * 365 * 100);
      if (r.State == "expired") {
        r.State = "grace";
        changed++;
      } else if (r.State == "grace") {
        if (!exp || t > e + kGrace) {
          r.State = "auction";
          changed++;
        }
      } else if (r.State == "auction") {
        if (!exp || t > e + kAuction) {
          r.State = "released";
          changed++;
        }
      } else {
        r.State = "expired";
        changed++;
      }
    } else if (isStale(r, t) && r.State != "stale") {
      r.State = "stale";
      changed++;
    }
    ++it;
  }
  return changed;
}

json ToJSON(const LookupResult& r) {
  json j = {{"record", ToJSON(r.Record)}, {"matched_tags", r.MatchedTags}};
  if (r.Score != 0) j["score"] = r.Score;
  return j;
}

json ToJSON(const SearchResult& r) { return {{"record", ToJSON(r.Record)}, {"score", r.Score}}; }

json ToJSON(const ResolveResponse& r) {
  json recs = nullptr;
  if (!r.Records.empty()) {
    recs = json::array();
    for (const auto& x : r.Records) recs.push_back(ToJSON(x));
  }
  return {{"mode", r.Mode},
          {"records", recs},
          {"topic", r.Topic ? json(*r.Topic) : json(nullptr)},
          {"source", r.Source}};
}

json ToJSON(const SimilarName& s) {
  return {{"name", s.Name}, {"owner_id", s.OwnerID}, {"distance", s.Distance}};
}

}  // namespace velk::ans
