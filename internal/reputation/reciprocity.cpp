#include "internal/reputation/reciprocity.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/credits/credits.h"
#include "internal/store/store.h"

namespace velk::reputation {
namespace {

int64_t count(store::Store& st, std::string_view context, std::string_view sql,
              const auto&... args) {
  try {
    auto r = st.DB().QueryRow(sql, args...);
    return r ? r->Int(0) : 0;
  } catch (const std::exception& e) {
    throw Error::Wrap(context, e);
  }
}

}  // namespace

nlohmann::ordered_json ToJSON(const ReciprocityEvent& e) {
  nlohmann::ordered_json j{{"id", e.ID},
                           {"from_peer", e.FromPeer},
                           {"to_peer", e.ToPeer},
                           {"event_type", e.EventType},
                           {"value", e.Value}};
  if (!e.RefID.empty()) j["ref_id"] = e.RefID;
  j["timestamp"] = e.Timestamp;
  return j;
}

Reciprocity::Reciprocity(store::Store& st, Clock now) : st_(st), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::string Reciprocity::since(int days) const {
  return FormatRFC3339(now_() - std::chrono::hours(24 * days));
}

ReciprocityEvent Reciprocity::RecordReciprocityEvent(std::string_view from, std::string_view to,
                                                     std::string_view type, std::string_view ref,
                                                     double value) {
  if (from == to) throw Error(credits::ErrCannotTransferToSelf);
  if (!(value > 0)) throw Error(credits::ErrAmountMustBePositive);
  ReciprocityEvent e{.ID = credits::NewUUID(),
                     .FromPeer = std::string(from),
                     .ToPeer = std::string(to),
                     .EventType = std::string(type),
                     .Value = value,
                     .RefID = std::string(ref),
                     .Timestamp = FormatRFC3339(now_())};
  std::unique_lock lock(st_.Mutex());
  try {
    st_.DB().Exec(
        "INSERT INTO reciprocity_events (id, from_peer, to_peer, event_type, value, "
        "ref_id, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?)",
        e.ID, e.FromPeer, e.ToPeer, e.EventType, e.Value, e.RefID, e.Timestamp);
  } catch (const std::exception& ex) {
    throw Error::Wrap("insert reciprocity event", ex);
  }
  return e;
}

double Reciprocity::contribution(std::string_view from, std::string_view to) const {
  std::vector<std::pair<double, std::string>> rows;
  try {
    for (const auto& r : st_.DB().Query("SELECT value, timestamp FROM reciprocity_events WHERE "
                                        "from_peer = ? AND to_peer = ? AND timestamp >= ? ORDER "
                                        "BY timestamp DESC",
                                        from, to, since(7))) {
      rows.emplace_back(r.Double(0), r.Text(1));
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("query contribution", e);
  }
  const auto now = now_();
  double sum = 0;
  for (const auto& [value, ts] : rows) {
    auto at = ParseRFC3339Clock(ts);
    if (!at) continue;
    const double days = std::chrono::duration<double, std::ratio<3600>>(now - *at).count() / 24;
    sum += value * std::exp(-0.1 * days);
  }
  return sum;
}

double Reciprocity::ContributionScore(std::string_view from, std::string_view to) const {
  std::shared_lock lock(st_.Mutex());
  return contribution(from, to);
}

double Reciprocity::ReciprocityScore(std::string_view a, std::string_view b) const {
  std::shared_lock lock(st_.Mutex());
  const double c1 = contribution(a, b), c2 = contribution(b, a);
  return std::min(c1, c2) / std::max({c1, c2, 1.0});
}

std::vector<std::string> Reciprocity::TopKPeers(std::string_view did, int k) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<std::pair<std::string, double>> peers;
  try {
    for (const auto& r : st_.DB().Query("SELECT DISTINCT from_peer FROM reciprocity_events WHERE "
                                        "to_peer = ? AND timestamp >= ?",
                                        did, since(7))) {
      peers.emplace_back(r.Text(0), 0);
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("query peers", e);
  }
  for (auto& [peer, score] : peers) score = contribution(peer, did);
  std::stable_sort(peers.begin(), peers.end(),
                   [](const auto& x, const auto& y) { return x.second > y.second; });
  std::vector<std::string> out;
  for (size_t i = 0; i < peers.size() && static_cast<int>(i) < k; i++)
    out.push_back(peers[i].first);
  return out;
}

int64_t Reciprocity::PeerEventCount(std::string_view from, std::string_view to) const {
  std::shared_lock lock(st_.Mutex());
  return count(st_, "count events",
               "SELECT COUNT(*) FROM reciprocity_events WHERE from_peer = ? AND to_peer = ? AND "
               "timestamp >= ?",
               from, to, since(7));
}

bool Reciprocity::IsLowHistoryPeer(std::string_view did) const {
  std::shared_lock lock(st_.Mutex());
  return count(st_, "count events",
               "SELECT COUNT(*) FROM reciprocity_events WHERE (from_peer = ? OR to_peer = ?) AND "
               "timestamp >= ?",
               did, did, since(7)) < 3;
}

bool Reciprocity::IsExtremeNonReciprocal(std::string_view a, std::string_view b) const {
  std::shared_lock lock(st_.Mutex());
  constexpr std::string_view sql =
      "SELECT COUNT(*) FROM reciprocity_events WHERE from_peer = ? AND to_peer = ? AND "
      "timestamp >= ?";
  const auto ba = static_cast<double>(count(st_, "count b_to_a", sql, b, a, since(30)));
  const auto ab = static_cast<double>(count(st_, "count a_to_b", sql, a, b, since(30)));
  if (ab == 0 && ba == 0) return false;
  return std::min(ab, ba) / std::max(ab, ba) < 0.1;
}

double Reciprocity::globalOf(std::string_view did) const {
  std::optional<store::sql::Row> r;
  try {
    r = st_.DB().QueryRow("SELECT reputation_global FROM peers WHERE did = ?", did);
  } catch (const std::exception& e) {
    throw Error::Wrap("get reputation", e);
  }
  if (!r) throw Error(credits::ErrPeerNotFound);
  return r->Double(0);
}

double Reciprocity::ComputeEarningMultiplier(std::string_view did) const {
  std::shared_lock lock(st_.Mutex());
  return globalOf(did) >= 10 ? 1.2 : 1.0;
}

int64_t Reciprocity::ComputeDepositDiscount(int64_t amount, std::string_view did) const {
  std::shared_lock lock(st_.Mutex());
  const double r = globalOf(did);
  const int64_t base =
      std::max<int64_t>(static_cast<int64_t>(std::floor(0.3 * static_cast<double>(amount))), 100);
  if (r <= 100) return base;
  return std::max<int64_t>(
      static_cast<int64_t>(std::floor((1 - std::min(r / 1000, 0.5)) * static_cast<double>(base))),
      100);
}

}  // namespace velk::reputation
