// Reciprocity: acts of giving between peers (`reciprocity_events`), the time-decayed
// contribution of one peer to another over the last week, the symmetric score of a pair, the
// top contributors to a peer, history tests, and the earning multiplier and deposit that the
// global reputation gives.
//
// Thread-safety: `Reciprocity` is safe for concurrent use; it borrows the store. Failures throw
// velk::Error with the context prefixes of each operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velk::store {
class Store;
}

namespace velk::reputation {

struct ReciprocityEvent {
  std::string ID{}, FromPeer{}, ToPeer{}, EventType{};
  double Value = 0;
  std::string RefID{}, Timestamp{};
};
nlohmann::ordered_json ToJSON(const ReciprocityEvent& e);

class Reciprocity {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit Reciprocity(store::Store& st, Clock now = {});

  // ErrCannotTransferToSelf for from == to, then ErrAmountMustBePositive for value <= 0.
  ReciprocityEvent RecordReciprocityEvent(std::string_view from, std::string_view to,
                                          std::string_view type, std::string_view ref,
                                          double value);
  double ContributionScore(std::string_view from, std::string_view to) const;
  // min(c1, c2) / max(c1, c2, 1): between 0 and 1.
  double ReciprocityScore(std::string_view a, std::string_view b) const;
  // The DIDs that gave most to did in the last week, highest first; k <= 0 gives none.
  std::vector<std::string> TopKPeers(std::string_view did, int k) const;
  int64_t PeerEventCount(std::string_view from, std::string_view to) const;
  bool IsLowHistoryPeer(std::string_view did) const;
  bool IsExtremeNonReciprocal(std::string_view a, std::string_view b) const;
  // 1.2 from a global reputation of 10 up, else 1.0; ErrPeerNotFound without an account.
  double ComputeEarningMultiplier(std::string_view did) const;
  // 30% of amount, at least 100, lowered by up to half above a global reputation of 100.
  int64_t ComputeDepositDiscount(int64_t amount, std::string_view did) const;

 private:
  double contribution(std::string_view from, std::string_view to) const;  // no lock
  double globalOf(std::string_view did) const;                            // no lock
  std::string since(int days) const;

  store::Store& st_;
  Clock now_;
};

}  // namespace velk::reputation
