// Consolidation proposals over stored knowledge conclusions: one agent proposes that two
// conclusions duplicate each other ("dedup"), that one should go ("prune") or that two
// contradict each other ("contradiction"); other agents confirm; once enough did, it may be
// marked applied. One row per kind and pair of ids in nl_consolidation_proposals.
//
// Safe for concurrent use: changes hold the store's write lock for their whole read-and-write,
// so two confirmations at once never lose each other. Borrows the Store, which must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velk::store {
class Store;
}

namespace velk::brain {

struct NLConsolidationProposal {
  std::string ProposalID, Kind, CIDA, CIDB;
  double Similarity = 0;
  std::string Reason;
  int64_t ProposedAt = 0;
  std::string ProposerDID, State;
  int Confirmations = 0;
  std::vector<std::string> Confirmers;
  int64_t AppliedAt = 0;
};

// 32 lower-case hex digits: the first half of SHA-256(kind|cidA|cidB).
std::string proposalID(const std::string& kind, const std::string& cid_a, const std::string& cid_b);

class ConsolidationStore {
 public:
  // now gives Unix seconds.
  explicit ConsolidationStore(store::Store& st, std::function<int64_t()> now = {});

  // Throws "ProposeConsolidation: kind/cid_a/proposer required", "invalid kind %q" or
  // "propose: ...". Proposing again refreshes only the time and the reason.
  NLConsolidationProposal ProposeConsolidation(const std::string& kind, const std::string& cid_a,
                                               const std::string& cid_b, const std::string& reason,
                                               double similarity, const std::string& proposer);
  // A confirmation by the proposer, a repeated confirmer or of a proposal that is not open
  // changes nothing and is no error. threshold 0 or less means 2. Throws "ConfirmConsolidation:
  // id and confirmer required", "proposal %s not found" or "confirm: ...".
  NLConsolidationProposal ConfirmConsolidation(const std::string& id, const std::string& confirmer,
                                               int threshold);
  // Throws "mark applied: ..." or "proposal %s not in confirmed state".
  void MarkConsolidationApplied(const std::string& id);
  std::optional<NLConsolidationProposal> GetConsolidationProposal(const std::string& id) const;
  // Newest first; an empty state lists all; limit 0 or less means 100.
  std::vector<NLConsolidationProposal> ListConsolidationProposals(const std::string& state,
                                                                  int limit) const;

 private:
  std::optional<NLConsolidationProposal> getConsolidationProposalNoLock(
      const std::string& id) const;

  store::Store& st_;
  std::function<int64_t()> now_;
};

}  // namespace velk::brain
