#include "internal/brain/consolidation.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "internal/base/error.h"
#include "internal/crypto/sha256.h"
#include "internal/store/store.h"

namespace velk::brain {
namespace {

constexpr const char* kProposalCols =
    "SELECT proposal_id, kind, cid_a, cid_b, similarity, reason,\n"
    "proposed_at, proposer_did, state, confirmations, confirmers_json, applied_at\n";

NLConsolidationProposal scanProposal(const store::sql::Row& r) {
  NLConsolidationProposal p;
  p.ProposalID = r.Text(0);
  p.Kind = r.Text(1);
  p.CIDA = r.Text(2);
  p.CIDB = r.Text(3);
  p.Similarity = r.Double(4);
  p.Reason = r.Text(5);
  p.ProposedAt = r.Int(6);
  p.ProposerDID = r.Text(7);
  p.State = r.Text(8);
  p.Confirmations = static_cast<int>(r.Int(9));
  auto j = nlohmann::json::parse(r.Text(10), nullptr, false);
  if (j.is_array()) {
    for (const auto& d : j) {
      if (!d.is_string()) {
        p.Confirmers.clear();
        break;
      }
      p.Confirmers.push_back(d.get<std::string>());
    }
  }
  p.AppliedAt = r.Int(11);
  return p;
}

int64_t proposalNowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string proposalID(const std::string& kind, const std::string& cid_a,
                       const std::string& cid_b) {
  const std::string sum = crypto::SHA256(kind + "|" + cid_a + "|" + cid_b);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    const auto c = static_cast<unsigned char>(sum[i]);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

ConsolidationStore::ConsolidationStore(store::Store& st, std::function<int64_t()> now)
    : st_(st), now_(now ? std::move(now) : std::function<int64_t()>(proposalNowSec)) {}

NLConsolidationProposal ConsolidationStore::ProposeConsolidation(
    const std::string& kind, const std::string& cid_a, const std::string& cid_b,
    const std::string& reason, double similarity, const std::string& proposer) {
  if (kind.empty() || cid_a.empty() || proposer.empty()) {
    throw Error("ProposeConsolidation: kind/cid_a/proposer required");
  }
  if (kind != "dedup" && kind != "prune" && kind != "contradiction") {
    throw Errorf("invalid kind \"{}\"", kind);
  }
  const std::string id = proposalID(kind, cid_a, cid_b);
  std::unique_lock l(st_.Mutex());
  try {
    st_.DB().Exec(
        "INSERT INTO nl_consolidation_proposals\n"
        "(proposal_id, kind, cid_a, cid_b, similarity, reason,\n"
        "proposed_at, proposer_did, state, confirmations, confirmers_json)\n"
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, '[]')\n"
        "ON CONFLICT(proposal_id) DO UPDATE SET\n"
        "proposed_at=excluded.proposed_at,\n"
        "reason=excluded.reason",
        id, kind, cid_a, cid_b, similarity, reason, now_(), proposer, "open");
  } catch (const std::exception& e) {
    throw Error::Wrap("propose", e);
  }
  auto p = getConsolidationProposalNoLock(id);
  if (!p) throw Errorf("proposal {} not found", id);
  return *p;
}

NLConsolidationProposal ConsolidationStore::ConfirmConsolidation(const std::string& id,
                                                                 const std::string& confirmer,
                                                                 int threshold) {
  if (id.empty() || confirmer.empty()) {
    throw Error("ConfirmConsolidation: id and confirmer required");
  }
  if (threshold <= 0) threshold = 2;
  std::unique_lock l(st_.Mutex());
  auto p = getConsolidationProposalNoLock(id);
  if (!p) throw Errorf("proposal {} not found", id);
  if (p->State != "open" || confirmer == p->ProposerDID) return *p;
  for (const auto& c : p->Confirmers)
    if (c == confirmer) return *p;
  p->Confirmers.push_back(confirmer);
  p->Confirmations = static_cast<int>(p->Confirmers.size());
  if (p->Confirmations >= threshold) p->State = "confirmed";
  try {
    st_.DB().Exec(
        "UPDATE nl_consolidation_proposals\n"
        "SET confirmations = ?, confirmers_json = ?, state = ?\n"
        "WHERE proposal_id = ?",
        p->Confirmations, nlohmann::json(p->Confirmers).dump(), p->State, id);
  } catch (const std::exception& e) {
    throw Error::Wrap("confirm", e);
  }
  return *p;
}

void ConsolidationStore::MarkConsolidationApplied(const std::string& id) {
  std::unique_lock l(st_.Mutex());
  store::sql::Result res;
  try {
    res = st_.DB().Exec(
        "UPDATE nl_consolidation_proposals\n"
        "SET state = ?, applied_at = ?\n"
        "WHERE proposal_id = ? AND state = ?",
        "applied", now_(), id, "confirmed");
  } catch (const std::exception& e) {
    throw Error::Wrap("mark applied", e);
  }
  if (res.RowsAffected != 1) throw Errorf("proposal {} not in confirmed state", id);
}

std::optional<NLConsolidationProposal> ConsolidationStore::GetConsolidationProposal(
    const std::string& id) const {
  std::shared_lock l(st_.Mutex());
  return getConsolidationProposalNoLock(id);
}

std::optional<NLConsolidationProposal> ConsolidationStore::getConsolidationProposalNoLock(
    const std::string& id) const {
  auto r = st_.DB().QueryRow(
      std::string(kProposalCols) + "FROM nl_consolidation_proposals WHERE proposal_id = ?", id);
  if (!r) return std::nullopt;
  return scanProposal(*r);
}

std::vector<NLConsolidationProposal> ConsolidationStore::ListConsolidationProposals(
    const std::string& state, int limit) const {
  if (limit <= 0) limit = 100;
  std::shared_lock l(st_.Mutex());
  std::vector<NLConsolidationProposal> out;
  if (state.empty()) {
    for (const auto& r :
         st_.DB().Query(std::string(kProposalCols) +
                            "FROM nl_consolidation_proposals\nORDER BY proposed_at DESC LIMIT ?",
                        limit))
      out.push_back(scanProposal(r));
  } else {
    for (const auto& r : st_.DB().Query(std::string(kProposalCols) +
                                            "FROM nl_consolidation_proposals WHERE state = ?\n"
                                            "ORDER BY proposed_at DESC LIMIT ?",
                                        state, limit))
      out.push_back(scanProposal(r));
  }
  return out;
}

}  // namespace velk::brain
