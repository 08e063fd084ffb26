#include "internal/reputation/reputation.h"

#include <cmath>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/credits/credits.h"
#include "internal/protocol/domains.h"
#include "internal/store/store.h"

namespace velk::reputation {
namespace {

using nlohmann::json;
using std::chrono::hours;
using store::sql::Row;
using store::sql::Tx;

constexpr hours kWindow{24 * 90};
constexpr double kGlobalFloor = 10.0;

template <typename F>
auto wrap(std::string_view context, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    throw Error::Wrap(context, e);
  }
}

Tx begin(store::Store& st) {
  return wrap("begin", [&] { return st.DB().Begin(); });
}

void commit(Tx& tx) {
  wrap("commit", [&] { tx.Commit(); });
}

template <typename Q>
std::map<std::string, double> topicsTx(Q& tx, std::string_view did) {
  std::map<std::string, double> out;
  auto rows = wrap("query topics", [&] {
    return tx.Query("SELECT topic, score FROM reputation_topics WHERE did = ?", did);
  });
  wrap("scan", [&] {
    for (const Row& r : rows) out[r.Text(0)] = r.Double(1);
  });
  return out;
}

bool anyTopicAtLeast(const std::map<std::string, double>& topics, double min) {
  for (const auto& [_, s] : topics) {
    if (s >= min) return true;
  }
  return false;
}

Attestation attestationOf(const Row& r) {
  return Attestation{.ID = r.Text(0),
                     .Subject = r.Text(1),
                     .Attester = r.Text(2),
                     .Topic = r.Text(3),
                     .RefType = r.Text(4),
                     .RefID = r.Text(5),
                     .Signal = r.Double(6),
                     .DimQuality = r.Double(7),
                     .DimTimeliness = r.Double(8),
                     .DimCommunication = r.Double(9),
                     .DimAccuracy = r.Double(10),
                     .Comment = r.Text(11),
                     .Timestamp = r.Text(12)};
}

constexpr std::string_view kAttestationColumns =
    "id, subject, attester, topic, ref_type, ref_id, signal, dim_quality, dim_timeliness, "
    "dim_communication, dim_accuracy, comment, timestamp";

std::string textOf(const json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return "";
  if (!j[key].is_string()) throw Errorf("{}: not a string", key);
  return j[key].get<std::string>();
}

double numberOf(const json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return 0;
  if (!j[key].is_number()) throw Errorf("{}: not a number", key);
  return j[key].get<double>();
}

std::optional<double> optDim(double v) {
  if (v == 0) return std::nullopt;
  return v;
}

}  // namespace

std::string Short(std::string_view did) { return std::string(did.substr(0, 16)); }

nlohmann::ordered_json ToJSON(const Attestation& a) {
  nlohmann::ordered_json j;
  j["id"] = a.ID;
  j["subject"] = a.Subject;
  j["attester"] = a.Attester;
  j["topic"] = a.Topic;
  j["ref_type"] = a.RefType;
  j["ref_id"] = a.RefID;
  j["signal"] = a.Signal;
  if (a.DimQuality != 0) j["dim_quality"] = a.DimQuality;
  if (a.DimTimeliness != 0) j["dim_timeliness"] = a.DimTimeliness;
  if (a.DimCommunication != 0) j["dim_communication"] = a.DimCommunication;
  if (a.DimAccuracy != 0) j["dim_accuracy"] = a.DimAccuracy;
  if (!a.Comment.empty()) j["comment"] = a.Comment;
  j["timestamp"] = a.Timestamp;
  return j;
}

Attestation AttestationFromJSON(const json& j) {
  if (!j.is_object()) throw Error("not a JSON object");
  return Attestation{.ID = textOf(j, "id"),
                     .Subject = textOf(j, "subject"),
                     .Attester = textOf(j, "attester"),
                     .Topic = textOf(j, "topic"),
                     .RefType = textOf(j, "ref_type"),
                     .RefID = textOf(j, "ref_id"),
                     .Signal = numberOf(j, "signal"),
                     .DimQuality = numberOf(j, "dim_quality"),
                     .DimTimeliness = numberOf(j, "dim_timeliness"),
                     .DimCommunication = numberOf(j, "dim_communication"),
                     .DimAccuracy = numberOf(j, "dim_accuracy"),
                     .Comment = textOf(j, "comment"),
                     .Timestamp = textOf(j, "timestamp")};
}

std::optional<NegativeEventImpact> ImpactOf(std::string_view kind) {
  static const std::map<std::string, NegativeEventImpact, std::less<>> impacts = {
      {"task_abandoned", {-5.0, -2.0, 1}},    {"dispute_lost", {-10.0, -5.0, 1}},
      {"deposit_forfeited", {-3.0, -1.0, 1}}, {"spam_confirmed", {0, -10.0, 2}},
      {"low_quality", {-2.0, -0.5, 0}},       {"poi_cheat", {-5.0, -3.0, 2}},
      {"rejection_abuse", {0, -3.0, 1}}};
  auto it = impacts.find(kind);
  if (it == impacts.end()) return std::nullopt;
  return it->second;
}

int TierRank(std::string_view tier) {
  if (tier == kRelayExcluded) return 1;
  if (tier == kMarketLimited) return 2;
  if (tier == kFullService) return 3;
  return 0;
}

std::string evaluateTierFromValues(double global, int64_t penalties,
                                   const std::map<std::string, double>* topics) {
  if (global < 0 || penalties > 5) return std::string(kGraylisted);
  if (global < 20) return std::string(kRelayExcluded);
  if (topics && anyTopicAtLeast(*topics, 30)) return std::string(kFullService);
  return std::string(kMarketLimited);
}

TierQuota QuotaOfTier(std::string_view tier) {
  if (tier == kFullService) return {0, true, true, true, true, true};
  if (tier == kMarketLimited) return {5000, false, true, true, true, true};
  if (tier == kRelayExcluded) return {500, false, false, true, true, false};
  return {};
}

std::string TaskTier(std::string_view stored_tier, double global, int64_t penalty_count) {
  if (global < 0 || penalty_count > 5) return std::string(kGraylisted);
  if (global < 20) return std::string(kRelayExcluded);
  if (stored_tier == kFullService) return std::string(kFullService);
  return std::string(kMarketLimited);
}

// The domain table of proof of intelligence is the one source of these numbers.
POICoupling CouplingOf(std::string_view topic) {
  const protocol::POIDomainValues v = protocol::POIValuesFor(topic);
  return {v.Gain(), v.Loss(), v.Reward(), v.Fee};
}

ANSPrice PriceOfName(std::string_view name) {
  int64_t fee = name.size() <= 3    ? 100000
                : name.size() <= 6  ? 10000
                : name.size() <= 12 ? 1000
                                    : 500;
  return {fee, static_cast<int64_t>(static_cast<double>(fee) * 0.3)};
}

Reputation::Reputation(store::Store& st, Clock now) : st_(st), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::string Reputation::nowText() const { return FormatRFC3339(now_()); }

std::string Reputation::cutoffText(hours back) const { return FormatRFC3339(now_() - back); }

// ---- attestations ----

void Reputation::RecordAttestation(Attestation& a) { recordAttestation(a, false); }

void Reputation::ReplaceAttestation(Attestation& a) { recordAttestation(a, true); }

void Reputation::recordAttestation(Attestation& a, bool replace) {
  if (a.Attester == a.Subject) throw Error(ErrSelfAttestation);
  if (!(a.Signal >= kMinSignal && a.Signal <= kMaxSignal)) {
    throw Errorf("signal out of range [0, 1]: {:.6f}", a.Signal);
  }
  if (a.ID.empty()) a.ID = credits::NewUUID();
  if (a.Timestamp.empty()) a.Timestamp = nowText();
  // A date ahead of the clock would weigh more than a fresh rating; one that does not parse
  // would never count. Both are refused at the one write path.
  Time at;
  try {
    at = ParseRFC3339(a.Timestamp);
  } catch (const std::exception&) {
    throw Errorf("invalid attestation timestamp {:?}", a.Timestamp);
  }
  if (at.Sec > std::chrono::system_clock::to_time_t(now_() + kMaxClockSkew)) {
    throw Errorf("attestation timestamp {} is in the future", a.Timestamp);
  }

  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  if (replace) {
    wrap("remove replaced attestation", [&] {
      tx.Exec("DELETE FROM attestations WHERE attester = ? AND subject = ? AND ref_id = ?",
              a.Attester, a.Subject, a.RefID);
    });
  }
  auto dup = wrap("check duplicate", [&] {
    return tx.QueryRow(
        "SELECT 1 FROM attestations WHERE attester = ? AND subject = ? AND ref_id = ?", a.Attester,
        a.Subject, a.RefID);
  });
  if (dup) throw Error(ErrDuplicateAttestation);
  wrap("insert attestation", [&] {
    tx.Exec(
        "INSERT INTO attestations (id, subject, attester, topic, ref_type, ref_id, signal, "
        "dim_quality, dim_timeliness, dim_communication, dim_accuracy, comment, timestamp) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        a.ID, a.Subject, a.Attester, a.Topic, a.RefType, a.RefID, a.Signal, optDim(a.DimQuality),
        optDim(a.DimTimeliness), optDim(a.DimCommunication), optDim(a.DimAccuracy),
        a.Comment.empty() ? std::nullopt : std::optional<std::string>(a.Comment), a.Timestamp);
  });
  double topic =
      wrap("compute topic rep", [&] { return computeTopicReputationTx(tx, a.Subject, a.Topic); });
  wrap("upsert topic", [&] {
    tx.Exec(
        "INSERT INTO reputation_topics (did, topic, score) VALUES (?, ?, ?) "
        "ON CONFLICT(did, topic) DO UPDATE SET score = excluded.score",
        a.Subject, a.Topic, topic);
  });
  double global =
      wrap("compute global rep", [&] { return computeGlobalReputationTx(tx, a.Subject); });
  wrap("update global",
       [&] { tx.Exec("UPDATE peers SET reputation_global = ? WHERE did = ?", global, a.Subject); });
  tx.Commit();
}

double Reputation::computeTopicReputationTx(Tx& tx, std::string_view subject,
                                            std::string_view topic) const {
  struct sample {
    double signal;
    std::string attester, ts;
  };
  std::vector<sample> rows;
  {
    auto q = wrap("query attestations", [&] {
      return tx.Query(
          "SELECT signal, attester, timestamp FROM attestations WHERE subject = ? AND "
          "topic = ? AND timestamp >= ? ORDER BY timestamp ASC",
          subject, topic, cutoffText(kWindow));
    });
    wrap("scan", [&] {
      for (const Row& r : q) rows.push_back({r.Double(0), r.Text(1), r.Text(2)});
    });
  }
  const auto now = now_();
  double weight_sum = 0, total = 0;
  int counted = 0;
  std::map<std::string, double, std::less<>> weights;  // one lookup per attester
  for (const auto& s : rows) {
    auto at = ParseRFC3339Clock(s.ts);
    if (!at) continue;
    auto it = weights.find(s.attester);
    if (it == weights.end())
      it = weights.emplace(s.attester, attesterWeightTx(tx, s.attester)).first;
    const double age_h = std::chrono::duration<double, std::ratio<3600>>(now - *at).count();
    const double w = std::exp(-(age_h / 24) / 90) * it->second;
    weight_sum += w;
    total += s.signal * w;
    counted++;
  }
  auto prior_row = wrap("get prior", [&] {
    return tx.QueryRow("SELECT score FROM reputation_topics WHERE did = ? AND topic = ?", subject,
                       topic);
  });
  const double prior = prior_row ? prior_row->Double(0) : 0;
  if (counted == 0 || weight_sum == 0) return prior;
  return 0.7 * prior + 0.3 * (100 * total / weight_sum);
}

double Reputation::attesterWeightTx(Tx& tx, std::string_view attester) const {
  try {
    auto p =
        tx.QueryRow("SELECT reputation_global, penalty_count FROM peers WHERE did = ?", attester);
    if (!p) return 0;
    const double r = p->Double(0);
    const int64_t pen = p->Int(1);
    auto n = tx.QueryRow(
        "SELECT COUNT(DISTINCT subject) FROM attestations WHERE attester = ? AND "
        "timestamp >= ?",
        attester, cutoffText(kWindow));
    const double breadth = std::min(static_cast<double>(n ? n->Int(0) : 0) / 10, 1.0);
    // A negative reputation has no logarithm: such an attester carries no weight.
    double w = r > -1 ? std::log2(r + 1) * breadth : 0;
    if (w < 0) w = 0;
    if (r < 0 || pen > 5) w *= 0.5;
    return w;
  } catch (const std::exception&) {
    return 0;
  }
}

double Reputation::computeGlobalReputationTx(Tx& tx, std::string_view did) const {
  std::map<std::string, double> topics = topicsTx(tx, did);
  const std::string cutoff = cutoffText(kWindow);
  double sum = 0;
  int n = 0;
  for (const auto& [topic, score] : topics) {
    int64_t count = 0;
    try {
      auto r = tx.QueryRow(
          "SELECT COUNT(*) FROM attestations WHERE subject = ? AND topic = ? AND "
          "timestamp >= ?",
          did, topic, cutoff);
      count = r ? r->Int(0) : 0;
    } catch (const std::exception&) {
    }
    if (count > 2) {
      sum += score;
      n++;
    }
  }
  auto p = tx.QueryRow("SELECT reputation_global, penalty_count FROM peers WHERE did = ?", did);
  if (n == 0) return p ? p->Double(0) : 50.0;
  const double factor = std::max(0.5, 1 - 0.05 * static_cast<double>(p ? p->Int(1) : 0));
  return std::max(sum / n * factor, kGlobalFloor);
}

std::vector<std::string> Reputation::GetVerifiedTopics(std::string_view did) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<std::string> out;
  auto rows = wrap("query verified topics", [&] {
    return st_.DB().Query(
        "SELECT topic FROM attestations WHERE subject = ? AND timestamp >= ? "
        "GROUP BY topic HAVING COUNT(*) >= 3",
        did, cutoffText(kWindow));
  });
  wrap("scan", [&] {
    for (const Row& r : rows) out.push_back(r.Text(0));
  });
  return out;
}

std::vector<Attestation> Reputation::GetAttestationsForPeer(std::string_view did) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<Attestation> out;
  auto rows = wrap("query", [&] {
    return st_.DB().Query(fmt::format("SELECT {} FROM attestations WHERE subject = ? ORDER BY "
                                      "timestamp DESC",
                                      kAttestationColumns),
                          did);
  });
  wrap("scan", [&] {
    for (const Row& r : rows) out.push_back(attestationOf(r));
  });
  return out;
}

std::vector<Attestation> Reputation::GetAttestationsForTopic(std::string_view did,
                                                             std::string_view topic) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<Attestation> out;
  auto rows = wrap("query", [&] {
    return st_.DB().Query(fmt::format("SELECT {} FROM attestations WHERE subject = ? AND topic = ? "
                                      "ORDER BY timestamp DESC",
                                      kAttestationColumns),
                          did, topic);
  });
  wrap("scan", [&] {
    for (const Row& r : rows) out.push_back(attestationOf(r));
  });
  return out;
}

// ---- tiers and penalties ----

std::string Reputation::EvaluateReputationTier(std::string_view did) const {
  std::shared_lock lock(st_.Mutex());
  auto p = wrap("get peer", [&] {
    return st_.DB().QueryRow("SELECT reputation_global, penalty_count FROM peers WHERE did = ?",
                             did);
  });
  if (!p) throw Error(credits::ErrPeerNotFound);
  auto topics = topicsTx(st_.DB(), did);
  return evaluateTierFromValues(p->Double(0), p->Int(1), &topics);
}

std::string Reputation::UpdateTierEpoch(std::string_view did) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  auto p = wrap("get peer", [&] {
    auto r = tx.QueryRow(
        "SELECT reputation_global, penalty_count, current_tier, "
        "consecutive_above_relay, consecutive_above_market FROM peers WHERE did = ?",
        did);
    if (!r) throw Error(credits::ErrPeerNotFound);
    return *r;
  });
  const double r = p.Double(0);
  const int64_t pen = p.Int(1);
  const std::string current = p.Text(2);
  int64_t above_relay = p.Int(3), above_market = p.Int(4);
  auto topics = topicsTx(tx, did);
  const std::string target = evaluateTierFromValues(r, pen, &topics);

  above_relay = (r >= 20 && pen <= 5 && r >= 0) ? above_relay + 1 : 0;
  above_market = (above_relay > 0 && anyTopicAtLeast(topics, 30)) ? above_market + 1 : 0;

  std::string next = current;
  const int rc = TierRank(current), rt = TierRank(target);
  if (rc > rt) {
    log::Linef("[tier] {} demoted {}→{} (rep={:.2f}, penalty={}, topics={})", Short(did), current,
               target, r, pen, topics.size());
    next = target;
    if (rt < 1) above_relay = 0;
    if (rt < 2) above_market = 0;
  } else if (rc < rt) {
    if (rc == 0 && above_relay >= 3) {
      next = kRelayExcluded;
      above_relay = 0;
    } else if (rc == 1 && above_market >= 3) {
      next = kMarketLimited;
      above_market = 0;
    } else if (rc == 2 && above_market >= 3) {
      next = kFullService;
      above_market = 0;
    }
  }
  wrap("update tier", [&] {
    tx.Exec(
        "UPDATE peers SET current_tier = ?, consecutive_above_relay = ?, "
        "consecutive_above_market = ? WHERE did = ?",
        next, above_relay, above_market, did);
  });
  commit(tx);
  return next;
}

void Reputation::ApplyNegativeEvent(std::string_view did, std::string_view kind,
                                    std::string_view topic) {
  auto impact = ImpactOf(kind);
  if (!impact) throw Errorf("unknown negative event type: {}", kind);
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  if (impact->TopicDelta != 0 && !topic.empty()) {
    auto cur = wrap("get topic score", [&] {
      return tx.QueryRow("SELECT score FROM reputation_topics WHERE did = ? AND topic = ?", did,
                         topic);
    });
    const double score = std::max((cur ? cur->Double(0) : 0) + impact->TopicDelta, 0.0);
    wrap("update topic", [&] {
      tx.Exec(
          "INSERT INTO reputation_topics (did, topic, score) VALUES (?, ?, ?) "
          "ON CONFLICT(did, topic) DO UPDATE SET score = excluded.score",
          did, topic, score);
    });
  }
  wrap("update global", [&] {
    tx.Exec("UPDATE peers SET reputation_global = reputation_global + ? WHERE did = ?",
            impact->GlobalDelta, did);
  });
  if (impact->PenaltyIncrement > 0) {
    wrap("update penalty", [&] {
      tx.Exec("UPDATE peers SET penalty_count = penalty_count + ? WHERE did = ?",
              impact->PenaltyIncrement, did);
    });
    wrap("record penalty", [&] {
      tx.Exec("INSERT INTO penalty_history (id, did, event_type, timestamp) VALUES (?, ?, ?, ?)",
              credits::NewUUID(), did, kind, nowText());
    });
  }
  tx.Commit();
}

int Reputation::ExpirePenalties(std::string_view did) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  struct pen {
    std::string id, ts, kind;
  };
  std::vector<pen> old;
  {
    auto rows = wrap("query penalties", [&] {
      return tx.Query(
          "SELECT id, timestamp, event_type FROM penalty_history WHERE did = ? AND "
          "timestamp < ? ORDER BY timestamp ASC",
          did, cutoffText(kWindow));
    });
    wrap("scan", [&] {
      for (const Row& r : rows) old.push_back({r.Text(0), r.Text(1), r.Text(2)});
    });
  }
  int expired = 0;
  int64_t taken_back = 0;
  for (const auto& p : old) {
    auto at = ParseRFC3339Clock(p.ts);
    if (!at) continue;
    auto later = wrap("check recent", [&] {
      return tx.QueryRow(
          "SELECT COUNT(*) FROM penalty_history WHERE did = ? AND id != ? AND "
          "timestamp > ? AND timestamp <= ?",
          did, p.id, p.ts, FormatRFC3339(*at + kWindow));
    });
    if (later && later->Int(0) > 0) continue;
    wrap("delete penalty", [&] { tx.Exec("DELETE FROM penalty_history WHERE id = ?", p.id); });
    expired++;
    // The count falls by what the penalty raised it by, so a double penalty leaves nothing.
    auto impact = ImpactOf(p.kind);
    taken_back += impact && impact->PenaltyIncrement > 0 ? impact->PenaltyIncrement : 1;
  }
  if (expired > 0) {
    wrap("decrement penalty", [&] {
      tx.Exec("UPDATE peers SET penalty_count = MAX(penalty_count - ?, 0) WHERE did = ?",
              taken_back, did);
    });
  }
  commit(tx);
  return expired;
}

// ---- decay and maintenance ----

int64_t Reputation::ApplyBalanceDecay(std::string_view did) {
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  credits::PeerState p = credits::getPeerTx(tx, did);
  auto since = ParseRFC3339Clock(p.LastActivityTS);
  if (!since) {
    throw Errorf("parse last_activity_ts: parsing time {:?}: not RFC 3339", p.LastActivityTS);
  }
  const auto now = now_();
  const int64_t idle_days = std::chrono::duration_cast<hours>(now - *since).count() / 24;
  if (idle_days < 30) return 0;
  const int64_t excess = p.ShellBalance - 1000;
  if (excess <= 0) return 0;
  const int64_t periods = idle_days / 30;
  // Periods already decayed since the last activity: each decay's reference names the idle
  // stretch it belongs to and how many periods of it were decayed by then.
  const std::string stretch = "decay:" + p.LastActivityTS + ":";
  int64_t done = 0;
  auto last = wrap("read last decay", [&] {
    return tx.QueryRow(
        "SELECT ref_id FROM credit_events INDEXED BY idx_credit_events_peer WHERE peer = ? AND "
        "type = 'decay.balance' "
        "AND substr(ref_id, 1, ?) = ? ORDER BY timestamp DESC, rowid DESC LIMIT 1",
        did, static_cast<int64_t>(stretch.size()), stretch);
  });
  if (last) done = std::strtoll(last->Text(0).substr(stretch.size()).c_str(), nullptr, 10);
  const int64_t fresh = periods - done;
  if (fresh <= 0) return 0;
  // The small margin keeps a whole result whole (1 - 0.99^2 is a hair below 0.0199 in binary).
  const auto decay = static_cast<int64_t>(std::floor(
      static_cast<double>(excess) * (1 - std::pow(0.99, static_cast<double>(fresh))) + 1e-6));
  if (decay < 1) return 0;
  credits::CreditEvent e{
      .ID = credits::NewUUID(),
      .Type = "decay.balance",
      .Peer = std::string(did),
      .Counterparty = {},
      .Amount = decay,
      .Reason = fmt::format("Inactivity decay ({} periods, {} days)", fresh, idle_days),
      .RefID = stretch + std::to_string(periods),
      .Timestamp = FormatRFC3339(now),
      .ShellBefore = p.ShellBalance,
      .ShellAfter = p.ShellBalance - decay,
      .LockedBefore = p.LockedShell,
      .LockedAfter = p.LockedShell};
  wrap("apply decay", [&] {
    tx.Exec("UPDATE peers SET shell_balance = shell_balance - ? WHERE did = ?", decay, did);
  });
  wrap("decay event", [&] { credits::insertEventTx(tx, e); });
  commit(tx);
  return decay;
}

double Reputation::ApplyReputationDecay(std::string_view did, int days) {
  if (days <= 0) return 0;
  std::unique_lock lock(st_.Mutex());
  Tx tx = begin(st_);
  credits::PeerState p = credits::getPeerTx(tx, did);
  double global = p.ReputationGlobal;
  // A negative reputation (graylisted by penalties) is not lifted by the floor; it recovers
  // only when its penalties expire.
  if (global >= 0) global = std::max(global * std::pow(0.998, days), kGlobalFloor);
  wrap("update global rep",
       [&] { tx.Exec("UPDATE peers SET reputation_global = ? WHERE did = ?", global, did); });
  std::vector<std::pair<std::string, double>> topics;
  {
    auto rows = wrap("query topics", [&] {
      return tx.Query("SELECT topic, score FROM reputation_topics WHERE did = ?", did);
    });
    wrap("scan topic", [&] {
      for (const Row& r : rows) topics.emplace_back(r.Text(0), r.Double(1));
    });
  }
  const double f = std::pow(0.999, days);
  for (const auto& [topic, score] : topics) {
    if (score * f < 0) continue;
    wrap("update topic rep", [&] {
      tx.Exec("UPDATE reputation_topics SET score = ? WHERE did = ? AND topic = ?", score * f, did,
              topic);
    });
  }
  for (const auto& [topic, score] : topics) {
    if (score * f >= 0) continue;
    wrap("delete topic rep",
         [&] { tx.Exec("DELETE FROM reputation_topics WHERE did = ? AND topic = ?", did, topic); });
  }
  commit(tx);
  return global;
}

double Reputation::ActivityMultiplier(std::string_view did) const {
  std::shared_lock lock(st_.Mutex());
  try {
    auto r = st_.DB().QueryRow(
        "SELECT COUNT(*) FROM credit_events WHERE peer = ? AND timestamp >= ? "
        "AND type NOT LIKE 'decay.%'",
        did, cutoffText(hours(24 * 7)));
    const double n = static_cast<double>(r ? r->Int(0) : 0);
    return std::min(1 + 0.1 * std::log2(n + 1), 2.0);
  } catch (const std::exception&) {
    return 1.0;
  }
}

void Reputation::SetLastActivityTS(std::string_view did, std::string_view ts) {
  std::unique_lock lock(st_.Mutex());
  st_.DB().Exec("UPDATE peers SET last_activity_ts = ? WHERE did = ?", ts, did);
}

void Reputation::SetReputationTopic(std::string_view did, std::string_view topic, double score) {
  std::unique_lock lock(st_.Mutex());
  st_.DB().Exec(
      "INSERT INTO reputation_topics (did, topic, score) VALUES (?, ?, ?) "
      "ON CONFLICT(did, topic) DO UPDATE SET score = excluded.score",
      did, topic, score);
}

std::optional<double> Reputation::GetReputationTopic(std::string_view did,
                                                     std::string_view topic) const {
  std::shared_lock lock(st_.Mutex());
  auto r = st_.DB().QueryRow("SELECT score FROM reputation_topics WHERE did = ? AND topic = ?", did,
                             topic);
  if (!r) return std::nullopt;
  return r->Double(0);
}

MaintenanceTally Reputation::runReputationMaintenance() {
  MaintenanceTally t;
  std::vector<std::string> dids;
  try {
    std::shared_lock lock(st_.Mutex());
    for (const Row& r : st_.DB().Query("SELECT did FROM peers")) dids.push_back(r.Text(0));
  } catch (const std::exception& e) {
    log::Linef("[rep-decay] list peers: list peers: {}", e.what());
    return t;
  }
  auto step = [](const char* what, const std::string& did, const auto& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      log::Linef("[rep-decay] {} {}: {}", what, Short(did), e.what());
    }
  };
  for (const auto& did : dids) {
    step("balance decay", did, [&] { t.BalanceDecays += ApplyBalanceDecay(did) > 0; });
    step("rep decay", did, [&] {
      ApplyReputationDecay(did, 1);
      t.ReputationDecays++;
    });
    step("tier epoch", did, [&] {
      UpdateTierEpoch(did);
      t.TierUpdates++;
    });
    step("penalty expiry", did, [&] { t.PenaltiesExpired += ExpirePenalties(did); });
  }
  t.Peers = static_cast<int>(dids.size());
  log::Linef(
      "[rep-decay] maintenance: {} peers, {} bal-decay, {} rep-decay, {} tier-update, {} "
      "penalties-expired",
      t.Peers, t.BalanceDecays, t.ReputationDecays, t.TierUpdates, t.PenaltiesExpired);
  return t;
}

// ---- quotas ----

std::string Reputation::TierOf(std::string_view did) const {
  std::shared_lock lock(st_.Mutex());
  try {
    auto r = st_.DB().QueryRow("SELECT current_tier FROM peers WHERE did = ?", did);
    if (r) return r->Text(0);
  } catch (const std::exception&) {
  }
  return "T0";
}

std::optional<std::string> Reputation::TaskTierOf(std::string_view did) const {
  std::shared_lock lock(st_.Mutex());
  auto r = st_.DB().QueryRow(
      "SELECT reputation_global, penalty_count, current_tier FROM peers WHERE did = ?", did);
  if (!r) return std::nullopt;
  return TaskTier(r->Text(2), r->Double(0), r->Int(1));
}

void Reputation::CheckOperation(std::string_view did, std::string_view operation) const {
  std::string tier;
  {
    std::shared_lock lock(st_.Mutex());
    std::optional<Row> r;
    try {
      r = st_.DB().QueryRow("SELECT current_tier FROM peers WHERE did = ?", did);
    } catch (const std::exception&) {
    }
    if (!r) throw Error(credits::ErrPeerNotFound);
    tier = r->Text(0);
  }
  const TierQuota q = QuotaOfTier(tier);
  struct rule {
    std::string_view op;
    bool TierQuota::*allowed;
    std::string_view what;
  };
  static constexpr rule rules[] = {
      {"swarm", &TierQuota::CanSwarm, "swarm"},
      {"arbitrate", &TierQuota::CanArbitrate, "arbitration"},
      {"ans_register", &TierQuota::CanANSRegister, "ANS registration"},
      {"critical_relay", &TierQuota::CanCriticalRelay, "critical relay"},
      {"priority_request", &TierQuota::CanPriority, "priority requests"}};
  for (const auto& r : rules) {
    if (r.op == operation && !(q.*r.allowed))
      throw Errorf("tier {}: {} not permitted", tier, r.what);
  }
}

void Reputation::CheckCreditRateLimit(std::string_view did, std::string_view event_type) const {
  struct limit {
    std::string_view type;
    int64_t max;
    hours window;
  };
  static constexpr limit limits[] = {{"reward.relay", 100, hours(1)},
                                     {"reward.uptime", 1, hours(24)},
                                     {"credit.transfer", 10, hours(1)},
                                     {"reward.cold_coverage", 1, hours(24)},
                                     {"reward.knowledge_hit", 50, hours(1)}};
  for (const auto& l : limits) {
    if (l.type != event_type) continue;
    int64_t n = 0;
    try {
      std::shared_lock lock(st_.Mutex());
      auto r = st_.DB().QueryRow(
          "SELECT COUNT(*) FROM credit_events WHERE peer = ? AND type = ? AND "
          "timestamp >= ?",
          did, event_type, cutoffText(l.window));
      n = r ? r->Int(0) : 0;
    } catch (const std::exception& e) {
      // An unknown count must not open the limit.
      throw Error::Wrap("rate limit: count events", e);
    }
    if (n >= l.max) {
      throw Errorf("rate limit: {} max {} per {} exceeded", event_type, l.max,
                   FormatDuration(l.window));
    }
    return;
  }
}

double Reputation::GossipSubPeerScore(std::string_view did) const {
  double rep = 0, bal = 0;
  try {
    std::shared_lock lock(st_.Mutex());
    auto r =
        st_.DB().QueryRow("SELECT reputation_global, shell_balance FROM peers WHERE did = ?", did);
    if (r) {
      rep = r->Double(0);
      bal = static_cast<double>(r->Int(1));
    }
  } catch (const std::exception&) {
  }
  const double rn = std::min(rep / 200, 1.0), bn = std::min(bal / 10000000, 1.0);
  return 0.4 * rn + 0.3 * rn + 0.2 * bn + 0.05;
}

std::pair<std::string, int64_t> Reputation::StorageTier(std::string_view did) const {
  try {
    std::shared_lock lock(st_.Mutex());
    auto r =
        st_.DB().QueryRow("SELECT storage_tier, storage_quota_mb FROM peers WHERE did = ?", did);
    if (r) {
      return {r->IsNull(0) ? "free" : r->Text(0), r->IsNull(1) ? 10 : r->Int(1)};
    }
  } catch (const std::exception&) {
  }
  return {"free", 10};
}

}  // namespace velk::reputation
