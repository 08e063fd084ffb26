// Contribution receipts: one contributor's part in a collaborative task (units posted and
// accepted, citations, integration actions, a weight), content-addressed by a CID over those
// fields and signed by the nodes that vouch for it, and the payout splits derived from them.
//
// A receipt's CID is always recomputed here, never taken from outside: a receipt whose CID does
// not match its fields is refused, and so is one with a text field holding the "|" that
// separates the fields of the hashed text, so two different receipts never share a CID. Every
// signature entry is checked against the key of the DID it names.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/tasks/tasks.h"

namespace velk::store {
class Store;
}

namespace velk::tasks {

struct ContributionReceipt {
  std::string CID{}, TaskID{}, BlackboardID{}, ContributorDID{}, SeatRole{};
  int64_t UnitsPosted = 0, UnitsAccepted = 0, EvidenceCitedDownstream = 0, IntegrationAction = 0;
  int64_t WeightBPS = 0;
  std::string WeightMethod{};
  std::vector<std::string> Signatures{};  // "<did>:<base64 signature of the CID text>"
  std::string CreatedAt{};
};
nlohmann::ordered_json ToJSON(const ContributionReceipt& r);
// Throws velk::Error naming the member on a wrong type.
ContributionReceipt ContributionReceiptFromJSON(const nlohmann::json& j);

// The lower-case hex SHA-256 of the "|"-joined fields; throws when a text field holds "|".
std::string ReceiptCID(const ContributionReceipt& r);
// Adds or replaces did's signature entry; private_key is the 64-byte Ed25519 key.
void SignReceipt(ContributionReceipt& r, std::string_view did, std::string_view private_key);

// Validates (fields, CID, signatures), fills an empty CID and CreatedAt, and stores the receipt,
// replacing one with the same CID. Throws on a refusal; nothing is stored then.
void AddContributionReceipt(store::Store& st, ContributionReceipt& r);
// Heaviest first, then by contributor DID.
std::vector<ContributionReceipt> GetContributionReceipts(store::Store& st, std::string_view task);
// The claimant keeps 3000 bps, the contributors share 7000 by weight; replaces the task's
// splits in one transaction; ordered by agent DID.
std::vector<PayoutSplit> DeriveAndCommitSplits(store::Store& st, std::string_view task,
                                               std::string_view claimant,
                                               const std::vector<ContributionReceipt>& receipts);

}  // namespace velk::tasks
