#include "internal/reputation/rewards.h"

#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/credits/credits.h"
#include "internal/store/store.h"

namespace velk::reputation {
namespace {

using std::chrono::hours;
using store::sql::Row;
using store::sql::Tx;

int64_t countOf(Tx& tx, std::string_view sql, const auto&... args) {
  try {
    auto r = tx.QueryRow(sql, args...);
    return r ? r->Int(0) : 0;
  } catch (const std::exception& e) {
    // An unknown count must not open a limit.
    throw Error::Wrap("count", e);
  }
}

void addPending(Tx& tx, std::string_view column, std::string_view did, int64_t amount) {
  tx.Exec(fmt::format("INSERT INTO pending_rewards (did, {0}) VALUES (?, ?) ON CONFLICT(did) DO "
                      "UPDATE SET {0} = {0} + excluded.{0}",
                      column),
          did, amount);
}

// "2026-06-01": a real date of the proleptic calendar, four-two-two digits.
std::optional<std::chrono::sys_days> parseEpoch(std::string_view epoch) {
  if (epoch.size() != 10 || epoch[4] != '-' || epoch[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (epoch[i] < '0' || epoch[i] > '9') return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(epoch.substr(at, n))); };
  std::chrono::year_month_day ymd{std::chrono::year(num(0, 4)),
                                  std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                  std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

}  // namespace

nlohmann::ordered_json ToJSON(const RelayReceipt& r) {
  return {{"id", r.ID},
          {"relay_type", r.RelayType},
          {"beneficiary", r.Beneficiary},
          {"origin", r.Origin},
          {"recipient", r.Recipient},
          {"message_hash", r.MessageHash},
          {"priority", r.Priority},
          {"hops", r.Hops},
          {"base_amount", r.BaseAmount},
          {"effective", r.Effective},
          {"diversity_factor", r.DiversityFact},
          {"timestamp", r.Timestamp},
          {"ack_timestamp", r.AckTimestamp},
          {"settled", r.Settled}};
}

nlohmann::ordered_json ToJSON(const KnowledgeReceipt& r) {
  return {{"id", r.ID},
          {"host", r.Host},
          {"requester", r.Requester},
          {"knowledge_id", r.KnowledgeID},
          {"query_hash", r.QueryHash},
          {"sub_type", r.SubType},
          {"base_amount", r.BaseAmount},
          {"effective", r.Effective},
          {"diversity_factor", r.DiversityFact},
          {"timestamp", r.Timestamp},
          {"settled", r.Settled}};
}

nlohmann::ordered_json ToJSON(const UptimeEvaluation& e) {
  return {{"peer_id", e.PeerID},
          {"epoch", e.Epoch},
          {"heartbeat_count", e.HeartbeatCnt},
          {"qualified", e.Qualified},
          {"cold_heartbeats", e.ColdBeats},
          {"cold_relay", e.ColdRelay},
          {"cold_qualified", e.ColdQualif},
          {"uptime_reward", e.UptimeReward},
          {"cold_reward", e.ColdReward}};
}

nlohmann::ordered_json ToJSON(const PendingRewards& p) {
  return {{"did", p.DID},
          {"relay_pending", p.RelayPending},
          {"knowledge_pending", p.KnowledgePend},
          {"uptime_pending", p.UptimePending},
          {"cold_pending", p.ColdPending},
          {"total_pending", p.TotalPending}};
}

int64_t CalculateRelayReward(std::string_view relay_type, int64_t priority, int64_t hops,
                             double diversity) {
  if (relay_type == "critical") return static_cast<int64_t>(std::min(100 * diversity, 400.0));
  const double mult = priority == 2 ? 1.5 : priority == 3 ? 2.0 : 1.0;
  double base = 10;
  if (relay_type == "direct") base = 20;
  if (relay_type == "multihop") base = 30 * static_cast<double>(std::min<int64_t>(hops, 4));
  return std::min<int64_t>(static_cast<int64_t>(diversity * (mult * base)), 400);
}

double DiversityFactor(int64_t n) {
  return n == 0 ? 1.0 : 1.0 / (std::log2(static_cast<double>(n)) + 1);
}

Rewards::Rewards(store::Store& st, Clock now) : st_(st), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::string Rewards::nowText() const { return FormatRFC3339(now_()); }

void Rewards::RecordRelayReceipt(RelayReceipt& r) {
  if (r.Origin == r.Beneficiary || r.Recipient == r.Beneficiary) {
    throw Error("relay: self-relay rejected (origin/recipient = beneficiary)");
  }
  std::unique_lock lock(st_.Mutex());
  Tx tx = st_.DB().Begin();
  const std::string hour_ago = FormatRFC3339(now_() - hours(1));
  const std::string day_ago = FormatRFC3339(now_() - hours(24));
  if (countOf(tx, "SELECT COUNT(*) FROM relay_receipts WHERE beneficiary = ? AND timestamp > ?",
              r.Beneficiary, hour_ago) >= 100) {
    throw Errorf("relay: rate limit exceeded ({}/hr)", 100);
  }
  if (countOf(tx, "SELECT COUNT(*) FROM relay_receipts WHERE message_hash = ? AND beneficiary = ?",
              r.MessageHash, r.Beneficiary) > 0) {
    throw Error("relay: duplicate message hash");
  }
  const int64_t n = countOf(tx,
                            "SELECT COUNT(*) FROM relay_receipts WHERE beneficiary = ? AND "
                            "origin = ? AND timestamp > ?",
                            r.Beneficiary, r.Origin, day_ago);
  const int64_t t =
      countOf(tx, "SELECT COUNT(*) FROM relay_receipts WHERE beneficiary = ? AND timestamp > ?",
              r.Beneficiary, day_ago);
  if (t > 10 && n > 0 && static_cast<double>(n) / static_cast<double>(t) > 0.8) {
    throw Errorf("relay: same-pair ratio {:.0f}% exceeds {}% threshold",
                 static_cast<double>(n) / static_cast<double>(t) * 100, 80);
  }
  r.DiversityFact = DiversityFactor(n);
  r.Effective = CalculateRelayReward(r.RelayType, r.Priority, r.Hops, r.DiversityFact);
  if (r.ID.empty()) r.ID = credits::NewUUID();
  if (r.Timestamp.empty()) r.Timestamp = nowText();
  try {
    tx.Exec(
        "INSERT INTO relay_receipts (id, relay_type, beneficiary, origin, recipient, "
        "message_hash, priority, hops, base_amount, effective, diversity_factor, timestamp, "
        "ack_timestamp, settled) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
        r.ID, r.RelayType, r.Beneficiary, r.Origin, r.Recipient, r.MessageHash, r.Priority, r.Hops,
        r.BaseAmount, r.Effective, r.DiversityFact, r.Timestamp, r.AckTimestamp);
  } catch (const std::exception& e) {
    throw Error::Wrap("relay receipt insert", e);
  }
  addPending(tx, "relay_pending", r.Beneficiary, r.Effective);
  tx.Commit();
}

void Rewards::RecordKnowledgeReceipt(KnowledgeReceipt& r) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = st_.DB().Begin();
  const std::string hour_ago = FormatRFC3339(now_() - hours(1));
  if (countOf(tx, "SELECT COUNT(*) FROM knowledge_receipts WHERE host = ? AND timestamp > ?",
              r.Host, hour_ago) >= 50) {
    throw Errorf("knowledge: rate limit exceeded ({}/hr)", 50);
  }
  if (countOf(tx,
              "SELECT COUNT(*) FROM knowledge_receipts WHERE host = ? AND query_hash = ? AND "
              "requester = ? AND timestamp > ?",
              r.Host, r.QueryHash, r.Requester, hour_ago) > 0) {
    throw Error("knowledge: duplicate query within dedup window");
  }
  r.DiversityFact = 0.5;
  if (countOf(tx, "SELECT COUNT(DISTINCT requester) FROM knowledge_receipts WHERE host = ?",
              r.Host) >= 3) {
    r.DiversityFact = DiversityFactor(
        countOf(tx,
                "SELECT COUNT(*) FROM knowledge_receipts WHERE host = ? AND requester = ? AND "
                "timestamp > ?",
                r.Host, r.Requester, FormatRFC3339(now_() - hours(24))));
  }
  r.Effective = static_cast<int64_t>(static_cast<double>(r.BaseAmount) * r.DiversityFact);
  if (r.ID.empty()) r.ID = credits::NewUUID();
  if (r.Timestamp.empty()) r.Timestamp = nowText();
  if (r.SubType.empty()) r.SubType = "exact";
  try {
    tx.Exec(
        "INSERT INTO knowledge_receipts (id, host, requester, knowledge_id, query_hash, "
        "sub_type, base_amount, effective, diversity_factor, timestamp, settled) VALUES (?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
        r.ID, r.Host, r.Requester, r.KnowledgeID, r.QueryHash, r.SubType, r.BaseAmount, r.Effective,
        r.DiversityFact, r.Timestamp);
  } catch (const std::exception& e) {
    throw Error::Wrap("knowledge receipt insert", e);
  }
  addPending(tx, "knowledge_pending", r.Host, r.Effective);
  tx.Commit();
}

void Rewards::RecordHeartbeat(std::string_view peer, std::string_view epoch, int64_t seq,
                              std::string_view timestamp, int64_t witnesses) {
  if (seq < 0 || seq > 23) throw Errorf("heartbeat: invalid seq {} (must be 0-{})", seq, 23);
  if (witnesses < kMinWitnesses) {
    throw Errorf("heartbeat: insufficient witnesses ({} < {})", witnesses, kMinWitnesses);
  }
  auto day = parseEpoch(epoch);
  if (!day) throw Errorf("heartbeat: invalid epoch {:?} (want YYYY-MM-DD)", epoch);
  const auto slot = *day + hours(seq);
  const auto now = now_();
  if (now < slot || now >= slot + hours(1)) {
    throw Errorf("heartbeat: slot {} of {} is not the current hour", seq, epoch);
  }
  std::unique_lock lock(st_.Mutex());
  Tx tx = st_.DB().Begin();
  if (countOf(tx, "SELECT COUNT(*) FROM heartbeats WHERE peer_id = ? AND epoch = ? AND seq = ?",
              peer, epoch, seq) > 0) {
    throw Errorf("heartbeat: duplicate seq {} for epoch {}", seq, epoch);
  }
  tx.Exec(
      "INSERT INTO heartbeats (peer_id, epoch, seq, timestamp, witnesses) VALUES (?, ?, ?, ?, ?)",
      peer, epoch, seq, timestamp, witnesses);
  tx.Commit();
}

UptimeEvaluation Rewards::EvaluateUptime(std::string_view peer, std::string_view epoch) {
  auto day = parseEpoch(epoch);
  if (!day) throw Errorf("uptime: invalid epoch {:?} (want YYYY-MM-DD)", epoch);
  if (now_() < *day + hours(24)) throw Errorf("uptime: epoch {} has not ended", epoch);
  std::unique_lock lock(st_.Mutex());
  Tx tx = st_.DB().Begin();
  UptimeEvaluation e{.PeerID = std::string(peer), .Epoch = std::string(epoch)};
  if (auto r = tx.QueryRow("SELECT heartbeat_count, qualified, cold_heartbeats, cold_relay, "
                           "cold_qualified, uptime_reward, cold_reward FROM uptime_evaluations "
                           "WHERE peer_id = ? AND epoch = ?",
                           peer, epoch)) {
    e.HeartbeatCnt = r->Int(0);
    e.Qualified = r->Bool(1);
    e.ColdBeats = r->Int(2);
    e.ColdRelay = r->Bool(3);
    e.ColdQualif = r->Bool(4);
    e.UptimeReward = r->Int(5);
    e.ColdReward = r->Int(6);
    return e;  // paid once already
  }
  e.HeartbeatCnt =
      countOf(tx, "SELECT COUNT(*) FROM heartbeats WHERE peer_id = ? AND epoch = ?", peer, epoch);
  e.Qualified = e.HeartbeatCnt >= 20;
  e.ColdBeats = countOf(
      tx,
      "SELECT COUNT(*) FROM heartbeats WHERE peer_id = ? AND epoch = ? AND seq >= 0 AND seq < 6",
      peer, epoch);
  e.ColdRelay =
      countOf(tx,
              "SELECT COUNT(*) FROM relay_receipts WHERE beneficiary = ? AND "
              "timestamp >= ? AND timestamp < ?",
              peer, std::string(epoch) + "T00:00:00Z", std::string(epoch) + "T06:00:00Z") > 0;
  e.ColdQualif = e.Qualified && e.ColdRelay && e.ColdBeats >= 5;
  e.UptimeReward = e.Qualified ? 50 : 0;
  e.ColdReward = e.ColdQualif ? 100 : 0;
  if (e.UptimeReward + e.ColdReward == 0) return e;
  try {
    tx.Exec(
        "INSERT INTO uptime_evaluations (peer_id, epoch, heartbeat_count, qualified, "
        "cold_heartbeats, cold_relay, cold_qualified, uptime_reward, cold_reward) VALUES (?, "
        "?, ?, ?, ?, ?, ?, ?, ?)",
        peer, epoch, e.HeartbeatCnt, e.Qualified, e.ColdBeats, e.ColdRelay, e.ColdQualif,
        e.UptimeReward, e.ColdReward);
  } catch (const std::exception& ex) {
    throw Error::Wrap("uptime eval insert", ex);
  }
  addPending(tx, "uptime_pending", peer, e.UptimeReward);
  addPending(tx, "cold_pending", peer, e.ColdReward);
  tx.Commit();
  return e;
}

PendingRewards Rewards::GetPendingRewards(std::string_view did) const {
  PendingRewards p{.DID = std::string(did)};
  try {
    std::shared_lock lock(st_.Mutex());
    if (auto r = st_.DB().QueryRow("SELECT relay_pending, knowledge_pending, uptime_pending, "
                                   "cold_pending FROM pending_rewards WHERE did = ?",
                                   did)) {
      p.RelayPending = r->Int(0);
      p.KnowledgePend = r->Int(1);
      p.UptimePending = r->Int(2);
      p.ColdPending = r->Int(3);
    }
  } catch (const std::exception&) {
  }
  p.TotalPending = p.RelayPending + p.KnowledgePend + p.UptimePending + p.ColdPending;
  return p;
}

int64_t Rewards::SettlePendingRewards(std::string_view did) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = st_.DB().Begin();
  auto r = tx.QueryRow(
      "SELECT relay_pending, knowledge_pending, uptime_pending, cold_pending "
      "FROM pending_rewards WHERE did = ?",
      did);
  if (!r) return 0;
  const int64_t relay = r->Int(0), know = r->Int(1), up = r->Int(2), cold = r->Int(3);
  const int64_t total = relay + know + up + cold;
  if (total < kSettlementThreshold) {
    throw Errorf("pending {}🔐 below settlement threshold {}", total, kSettlementThreshold);
  }
  // The account opens at zero when missing: a settlement credits what was earned, nothing more.
  tx.Exec(
      "INSERT OR IGNORE INTO peers (did, shell_balance, locked_shell, lifetime_earned, "
      "lifetime_spent, last_activity_ts) VALUES (?, 0, 0, 0, 0, ?)",
      did, nowText());
  credits::PeerState p = credits::getPeerTx(tx, did);
  if (p.ShellBalance + total > credits::kSoftCap) throw Error(credits::ErrBalanceExceedsSoftCap);
  const std::string now = nowText();
  tx.Exec(
      "UPDATE pending_rewards SET relay_pending = 0, knowledge_pending = 0, uptime_pending = "
      "0, cold_pending = 0 WHERE did = ?",
      did);
  tx.Exec("UPDATE relay_receipts SET settled = 1 WHERE beneficiary = ? AND settled = 0", did);
  tx.Exec("UPDATE knowledge_receipts SET settled = 1 WHERE host = ? AND settled = 0", did);
  tx.Exec(
      "UPDATE peers SET shell_balance = shell_balance + ?, lifetime_earned = lifetime_earned "
      "+ ?, last_activity_ts = ? WHERE did = ?",
      total, total, now, did);
  credits::insertEventTx(
      tx, credits::CreditEvent{
              .ID = credits::NewUUID(),
              .Type = "reward.relay_settlement",
              .Peer = std::string(did),
              .Counterparty = {},
              .Amount = total,
              .Reason = fmt::format("Settlement: relay={} knowledge={} uptime={} cold={}", relay,
                                    know, up, cold),
              .RefID = {},
              .Timestamp = now,
              .ShellBefore = p.ShellBalance,
              .ShellAfter = p.ShellBalance + total,
              .LockedBefore = p.LockedShell,
              .LockedAfter = p.LockedShell});
  tx.Commit();
  return total;
}

nlohmann::json Rewards::GetRelayStats(std::string_view did) const {
  nlohmann::json out{{"did", did},
                     {"total_relays", 0},
                     {"total_earned", 0},
                     {"relay_types", nlohmann::json::object()}};
  std::shared_lock lock(st_.Mutex());
  try {
    auto r = st_.DB().QueryRow(
        "SELECT COUNT(*), COALESCE(SUM(effective), 0) FROM relay_receipts WHERE beneficiary = ?",
        did);
    if (r) {
      out["total_relays"] = r->Int(0);
      out["total_earned"] = r->Int(1);
    }
  } catch (const std::exception&) {
  }
  try {
    for (const Row& r : st_.DB().Query("SELECT relay_type, COUNT(*) FROM relay_receipts WHERE "
                                       "beneficiary = ? GROUP BY relay_type",
                                       did)) {
      out["relay_types"][r.Text(0)] = r.Int(1);
    }
  } catch (const std::exception&) {
  }
  return out;
}

double Rewards::RelayScore(std::string_view did) const {
  std::shared_lock lock(st_.Mutex());
  auto one = [&](std::string_view sql, double fallback) {
    try {
      auto r = st_.DB().QueryRow(sql, did);
      return r && !r->IsNull(0) ? r->Double(0) : fallback;
    } catch (const std::exception&) {
      return 0.0;
    }
  };
  const double l = one("SELECT liveness_score FROM peers WHERE did = ?", 0);
  const double rt =
      one("SELECT score FROM reputation_topics WHERE did = ? AND topic = 'routing'", 0);
  const double c = one("SELECT AVG(value) FROM reciprocity_events WHERE to_peer = ?", 0.5);
  const double p =
      one("SELECT poi_passed > 0 FROM capabilities WHERE did = ? AND domain = 'routing'", 0);
  return 1.5 * p + ((0.5 * l + rt) + 0.8 * c);
}

}  // namespace velk::reputation
