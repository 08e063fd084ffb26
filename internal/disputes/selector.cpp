// Arbitrator eligibility and the ranking of candidates for a panel.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "internal/base/timefmt.h"
#include "internal/disputes/disputes.h"
#include "internal/disputes/store_impl.h"
#include "internal/store/store.h"

namespace velk::disputes {

using namespace detail;

namespace {

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

std::string dateDaysAgo(int days) {
  auto t = std::chrono::system_clock::now() - std::chrono::hours(24 * days);
  return FormatRFC3339(t).substr(0, 10);
}

// A network too young to hold a large panel of mediators of standing: mediation standing comes
// only from disputes, so without this no first panel could ever form.
bool founding(store::sql::DB& db) {
  auto n = wrapped("count mediators", [&] {
    return db.QueryRow(
        "SELECT COUNT(*) FROM reputation_topics WHERE topic = 'mediation' AND score >= 5");
  });
  return n && n->Int(0) < PanelSize(kLargePanelReward + 1);
}

// A peer that delivered work its publisher accepted, as this node's board shows it: the
// standing a founding network seats arbitrators by.
bool settledAsClaimant(store::sql::DB& db, std::string_view did) {
  return wrapped("check settled tasks", [&] {
    return db.QueryRow("SELECT 1 FROM tasks WHERE claimant = ? AND state = 'accepted' LIMIT 1", did)
        .has_value();
  });
}

}  // namespace

double ScoreOf(const ArbCandidate& c, double r) {
  return 0.25 * clamp01(c.RepGlobal / 100) + 0.25 * clamp01(c.MedScore / 100) +
         0.2 * c.AccuracyRate + 0.2 * c.DiversityScore + 0.1 * r;
}

Eligibility DisputeStore::CheckArbitratorEligibility(std::string_view did,
                                                     std::string_view dispute_id) const {
  std::shared_lock lock(st_.Mutex());
  auto& db = st_.DB();
  auto peer = wrapped("get peer", [&] {
    return db.QueryRow(
        "SELECT reputation_global, penalty_count, shell_balance FROM peers WHERE did = ?", did);
  });
  if (!peer) return {false, "peer not found"};
  const double rep = peer->Double(0);
  const int64_t penalties = peer->Int(1), balance = peer->Int(2);
  if (rep < 10) return {false, fmt::format("reputation_global {:.1f} < {:.1f}", rep, 10.0)};
  auto med = wrapped("get mediation score", [&] {
    return db.QueryRow("SELECT score FROM reputation_topics WHERE did = ? AND topic = 'mediation'",
                       did);
  });
  const double score = med ? med->Double(0) : 0.0;
  if (score < 5 && !(founding(db) && settledAsClaimant(db, did))) {
    return {false, fmt::format("mediation score {:.1f} < {:.1f}", score, 5.0)};
  }
  if (!dispute_id.empty()) {
    auto d =
        db.QueryRow("SELECT disputant, respondent FROM disputes WHERE dispute_id = ?", dispute_id);
    if (d) {
      const std::string a = d->Text(0), b = d->Text(1);
      if (did == a || did == b) return {false, "peer is a party to the dispute"};
      const std::string since =
          FormatRFC3339(std::chrono::system_clock::now() - std::chrono::hours(720));
      auto shared = wrapped("check shared disputes", [&] {
        return db.QueryRow(
            "SELECT COUNT(*) FROM dispute_panel p JOIN disputes d ON d.dispute_id = p.dispute_id "
            "WHERE p.arbitrator = ? AND d.dispute_id != ? AND d.filed_at >= ? AND (d.disputant "
            "IN (?, ?) OR d.respondent IN (?, ?))",
            did, dispute_id, since, a, b, a, b);
      });
      if (shared && shared->Int(0) > 0)
        return {false, "shared dispute with a party in last 30 days"};
    }
  }
  // Another node keeps its own account: that node refuses the seat when it cannot lock.
  if ((own_.empty() || did == own_) && balance < kArbitratorDeposit) {
    return {false, fmt::format("balance {} < {}", balance, kArbitratorDeposit)};
  }
  try {
    auto up = db.QueryRow(
        "SELECT COUNT(*), COALESCE(SUM(CASE WHEN qualified THEN 1 ELSE 0 END), 0) FROM "
        "uptime_evaluations WHERE peer_id = ? AND epoch >= ?",
        did, dateDaysAgo(7));
    if (up && up->Int(0) > 0) {
      const double share = static_cast<double>(up->Int(1)) / static_cast<double>(up->Int(0));
      if (share < 0.8) {
        return {false, fmt::format("uptime {:.0f}% < {:.0f}%", share * 100, 80.0)};
      }
    }
  } catch (const std::exception&) {
    // an unreadable uptime record does not bar a peer
  }
  if (penalties > 5) return {false, "peer is graylisted"};
  return {true, ""};
}

ArbCandidate DisputeStore::scoreArbCandidate(std::string_view did) const {
  std::shared_lock lock(st_.Mutex());
  auto& db = st_.DB();
  auto peer = db.QueryRow("SELECT reputation_global FROM peers WHERE did = ?", did);
  if (!peer) throw Error("peer not found");
  ArbCandidate c{.DID = std::string(did), .RepGlobal = peer->Double(0)};
  auto med =
      db.QueryRow("SELECT score FROM reputation_topics WHERE did = ? AND topic = 'mediation'", did);
  c.MedScore = med ? med->Double(0) : 0.0;
  auto acc = db.QueryRow(
      "SELECT COUNT(*), COALESCE(SUM(CASE WHEN in_majority = 1 THEN 1 ELSE 0 END), 0) FROM "
      "dispute_panel WHERE arbitrator = ? AND verdict_type IS NOT NULL AND verdict_type != ''",
      did);
  c.AccuracyRate = acc->Int(0) > 0 ? static_cast<double>(acc->Int(1)) / acc->Int(0) : 0.5;
  try {
    auto div = db.QueryRow(
        "SELECT COUNT(DISTINCT CASE WHEN d.disputant = ? THEN d.respondent ELSE d.disputant END) "
        "FROM dispute_panel p JOIN disputes d ON d.dispute_id = p.dispute_id WHERE p.arbitrator "
        "= ?",
        did, did);
    c.DiversityScore = std::min(1.0, static_cast<double>(div->Int(0)) / 10.0);
  } catch (const std::exception&) {
    c.DiversityScore = 0;
  }
  return c;
}

std::vector<std::string> DisputeStore::SelectArbitrationPanel(std::string_view dispute_id,
                                                              int count) const {
  std::vector<std::string> dids;
  {
    std::shared_lock lock(st_.Mutex());
    wrapped("list peers", [&] {
      for (const auto& r : st_.DB().Query("SELECT did FROM peers ORDER BY did")) {
        dids.push_back(r.Text(0));
      }
    });
  }
  std::vector<ArbCandidate> cands;
  for (const auto& did : dids) {
    try {
      if (!CheckArbitratorEligibility(did, dispute_id).Eligible) continue;
      cands.push_back(scoreArbCandidate(did));
    } catch (const std::exception&) {
    }
  }
  if (static_cast<int>(cands.size()) < count) {
    throw Errorf("insufficient eligible candidates: need {}, have {}", count, cands.size());
  }
  std::mt19937_64 rng(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  for (auto& c : cands) c.Score = ScoreOf(c, uni(rng));
  std::sort(cands.begin(), cands.end(),
            [](const ArbCandidate& a, const ArbCandidate& b) { return a.Score > b.Score; });
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(cands[i].DID);
  return out;
}

}  // namespace velk::disputes
