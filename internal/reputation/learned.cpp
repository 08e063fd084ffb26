#include "internal/reputation/learned.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "internal/base/error.h"
#include "internal/store/store.h"

namespace velk::reputation {
namespace {

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

NLReputation reputationOf(const store::sql::Row& r) {
  return {r.Text(0), r.Text(1), r.Double(2), r.Double(3), r.Int(4), r.Int(5)};
}

constexpr std::string_view kRepColumns = "did, domain, score, sum_reward, count, last_updated";

}  // namespace

RewardSignals ComputeRewardSignals(const RewardInputs& in) {
  RewardSignals s;
  s.Accept = in.TaskState == "accepted" ? 1 : in.TaskState == "rejected" ? 0 : 0.5;
  s.Cite = std::log(std::min(std::max(in.CiteCount, 0), 20) + 1.0) / std::log(21.0);
  s.Payout = std::min(static_cast<double>(in.ShareBPS) / 10000, 1.0);
  if (in.LatencyMs >= 1 && in.MedianLatencyMs >= 1) {
    s.Latency =
        clamp01(1 - static_cast<double>(in.LatencyMs) / static_cast<double>(in.MedianLatencyMs));
  }
  s.Verifier = std::min(in.DistinctVerifiers, 3) / 3.0;
  return s;
}

double ComputeRewardScore(const RewardSignals& s, const NLWeights& given, const RewardInputs& in) {
  const NLWeights w = given.Version == 0 ? kDefaultNLWeights : given;
  double v = w.Accept * s.Accept + w.Cite * s.Cite + w.Payout * s.Payout + w.Latency * s.Latency +
             w.Verifier * s.Verifier;
  if (in.RejectedAsEvidenceFailed) v -= 0.5;
  if (in.RecentPenaltyRows >= 1) v -= 0.1 * std::min(in.RecentPenaltyRows, 4);
  return clamp01(v);
}

std::string upliftEventID(std::string_view provider, std::string_view consumer,
                          std::string_view task, std::string_view cid) {
  const std::string text = fmt::format("{}|{}|{}|{}", provider, consumer, task, cid);
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string out;
  for (int i = 0; i < 16; i++) out += fmt::format("{:02x}", sum[i]);
  return out;
}

Learned::Learned(store::Store& st, Clock now) : st_(st), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

int64_t Learned::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
}

NLAgentReward Learned::UpsertNLAgentReward(std::string_view did, std::string_view task_id,
                                           std::string_view receipt_cid, std::string_view role,
                                           const RewardInputs& in, NLWeights w) {
  if (did.empty() || task_id.empty()) throw Error("UpsertNLAgentReward: did and task_id required");
  if (w.Version == 0) w = kDefaultNLWeights;
  const RewardSignals s = ComputeRewardSignals(in);
  NLAgentReward r{
      .DID = std::string(did),
      .TaskID = std::string(task_id),
      .ReceiptCID = std::string(receipt_cid),
      .Role = std::string(role),
      .RewardScore = ComputeRewardScore(s, w, in),
      .SAccept = s.Accept,
      .SCite = s.Cite,
      .SPayout = s.Payout,
      .SLatency = s.Latency,
      .SVerifier = s.Verifier,
      .SignalsJSON = nlohmann::json{{"cite_count", in.CiteCount},
                                    {"distinct_verifiers", in.DistinctVerifiers},
                                    {"latency_ms", in.LatencyMs},
                                    {"median_latency_ms", in.MedianLatencyMs},
                                    {"recent_penalty_rows", in.RecentPenaltyRows},
                                    {"rejected_evidence_fail", in.RejectedAsEvidenceFailed},
                                    {"share_bps", in.ShareBPS}}
                         .dump(),
      .WeightsVersion = w.Version,
      .ComputedAt = nowMs()};
  std::unique_lock lock(st_.Mutex());
  try {
    st_.DB().Exec(
        "INSERT INTO nl_agent_reward (did, task_id, receipt_cid, role, reward_score, s_accept, "
        "s_cite, s_payout, s_latency, s_verifier, signals_json, weights_version, computed_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(did, task_id) DO UPDATE SET "
        "receipt_cid = excluded.receipt_cid, role = excluded.role, reward_score = "
        "excluded.reward_score, s_accept = excluded.s_accept, s_cite = excluded.s_cite, s_payout "
        "= excluded.s_payout, s_latency = excluded.s_latency, s_verifier = excluded.s_verifier, "
        "signals_json = excluded.signals_json, weights_version = excluded.weights_version, "
        "computed_at = excluded.computed_at",
        r.DID, r.TaskID, r.ReceiptCID, r.Role, r.RewardScore, r.SAccept, r.SCite, r.SPayout,
        r.SLatency, r.SVerifier, r.SignalsJSON, r.WeightsVersion, r.ComputedAt);
  } catch (const std::exception& e) {
    throw Error::Wrap("upsert reward", e);
  }
  return r;
}

std::optional<NLAgentReward> Learned::GetNLAgentReward(std::string_view did,
                                                       std::string_view task_id) const {
  std::shared_lock lock(st_.Mutex());
  try {
    auto r = st_.DB().QueryRow(
        "SELECT did, task_id, receipt_cid, role, reward_score, s_accept, s_cite, s_payout, "
        "s_latency, s_verifier, signals_json, weights_version, computed_at FROM nl_agent_reward "
        "WHERE did = ? AND task_id = ?",
        did, task_id);
    if (!r) return std::nullopt;
    return NLAgentReward{r->Text(0),   r->Text(1),   r->Text(2),   r->Text(3),
                         r->Double(4), r->Double(5), r->Double(6), r->Double(7),
                         r->Double(8), r->Double(9), r->Text(10),  static_cast<int>(r->Int(11)),
                         r->Int(12)};
  } catch (const std::exception& e) {
    throw Error::Wrap("get reward", e);
  }
}

std::pair<double, int64_t> Learned::WindowedRewardAvg(std::string_view did,
                                                      std::chrono::milliseconds window) const {
  std::shared_lock lock(st_.Mutex());
  try {
    auto r = st_.DB().QueryRow(
        "SELECT COALESCE(AVG(reward_score), 0), COUNT(*) FROM nl_agent_reward WHERE did = ? AND "
        "computed_at >= ?",
        did, nowMs() - window.count());
    return {r->Double(0), r->Int(1)};
  } catch (const std::exception& e) {
    throw Error::Wrap("windowed avg", e);
  }
}

NLReputation Learned::UpdateNLReputation(std::string_view did, std::string_view domain,
                                         double reward) {
  if (did.empty() || domain.empty()) throw Error("UpdateNLReputation: did and domain required");
  reward = clamp01(reward);
  std::unique_lock lock(st_.Mutex());
  NLReputation rep{.DID = std::string(did), .Domain = std::string(domain)};
  try {
    auto r = st_.DB().QueryRow(
        fmt::format("SELECT {} FROM nl_reputation WHERE did = ? AND domain = ?", kRepColumns), did,
        domain);
    if (r) rep = reputationOf(*r);
  } catch (const std::exception& e) {
    throw Error::Wrap("read reputation", e);
  }
  rep.SumReward += reward;
  rep.Count += 1;
  rep.LastUpdated = nowMs() / 1000;
  rep.Score = (5 + rep.SumReward) / (10 + static_cast<double>(rep.Count));
  try {
    st_.DB().Exec(
        "INSERT INTO nl_reputation (did, domain, score, sum_reward, count, last_updated) VALUES "
        "(?, ?, ?, ?, ?, ?) ON CONFLICT(did, domain) DO UPDATE SET score = excluded.score, "
        "sum_reward = excluded.sum_reward, count = excluded.count, last_updated = "
        "excluded.last_updated",
        rep.DID, rep.Domain, rep.Score, rep.SumReward, rep.Count, rep.LastUpdated);
  } catch (const std::exception& e) {
    throw Error::Wrap("upsert reputation", e);
  }
  return rep;
}

std::optional<NLReputation> Learned::GetNLReputation(std::string_view did,
                                                     std::string_view domain) const {
  std::shared_lock lock(st_.Mutex());
  auto r = st_.DB().QueryRow(
      fmt::format("SELECT {} FROM nl_reputation WHERE did = ? AND domain = ?", kRepColumns), did,
      domain);
  if (!r) return std::nullopt;
  return reputationOf(*r);
}

std::vector<NLReputation> Learned::ListNLReputationsByDID(std::string_view did) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<NLReputation> out;
  for (const auto& r :
       st_.DB().Query(fmt::format("SELECT {} FROM nl_reputation WHERE did = ? ORDER BY score DESC",
                                  kRepColumns),
                      did)) {
    out.push_back(reputationOf(r));
  }
  return out;
}

std::optional<NLUpliftEvent> Learned::RecordUpliftEvent(const UpliftInputs& in) {
  if (in.ProviderDID.empty() || in.ConsumerDID.empty() || in.TaskID.empty() ||
      in.PlasmaCID.empty()) {
    throw Error("RecordUpliftEvent: provider/consumer/task/cid all required");
  }
  if (in.ProviderDID == in.ConsumerDID) return std::nullopt;
  double score = in.ConsumerAccept ? 0.5 : 0;
  if (in.ConsumerLatencyRatio > 0) score += 0.3 * clamp01(1 - in.ConsumerLatencyRatio);
  if (in.IsEvidenceCited) score += 0.2;
  NLUpliftEvent e{.EventID = upliftEventID(in.ProviderDID, in.ConsumerDID, in.TaskID, in.PlasmaCID),
                  .ProviderDID = in.ProviderDID,
                  .ConsumerDID = in.ConsumerDID,
                  .TaskID = in.TaskID,
                  .PlasmaCID = in.PlasmaCID,
                  .UpliftScore = clamp01(score),
                  .DetectedAt = nowMs() / 1000,
                  .ConsumerAccept = in.ConsumerAccept,
                  .ConsumerLatencyRatio = in.ConsumerLatencyRatio};
  std::unique_lock lock(st_.Mutex());
  try {
    st_.DB().Exec(
        "INSERT INTO nl_uplift_events (event_id, provider_did, consumer_did, task_id, plasma_cid, "
        "uplift_score, detected_at, consumer_accept, consumer_latency_ratio) VALUES (?, ?, ?, ?, "
        "?, ?, ?, ?, ?) ON CONFLICT(event_id) DO NOTHING",
        e.EventID, e.ProviderDID, e.ConsumerDID, e.TaskID, e.PlasmaCID, e.UpliftScore, e.DetectedAt,
        e.ConsumerAccept ? 1 : 0, e.ConsumerLatencyRatio);
  } catch (const std::exception& ex) {
    throw Error::Wrap("insert uplift", ex);
  }
  return e;
}

std::vector<NLUpliftEvent> Learned::ListUpliftEventsByProvider(std::string_view provider,
                                                               int limit) const {
  if (limit <= 0) limit = 100;
  std::shared_lock lock(st_.Mutex());
  std::vector<NLUpliftEvent> out;
  for (const auto& r : st_.DB().Query(
           "SELECT event_id, provider_did, consumer_did, task_id, plasma_cid, uplift_score, "
           "detected_at, consumer_accept, consumer_latency_ratio FROM nl_uplift_events WHERE "
           "provider_did = ? ORDER BY detected_at DESC LIMIT ?",
           provider, limit)) {
    out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Double(5), r.Int(6),
                   r.Int(7) != 0, r.Double(8)});
  }
  return out;
}

int64_t Learned::CountDistinctConsumersForProvider(std::string_view provider) const {
  std::shared_lock lock(st_.Mutex());
  return st_.DB()
      .QueryRow("SELECT COUNT(DISTINCT consumer_did) FROM nl_uplift_events WHERE provider_did = ?",
                provider)
      ->Int(0);
}

}  // namespace velk::reputation
