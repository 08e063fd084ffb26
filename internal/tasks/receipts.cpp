#include "internal/tasks/receipts.h"

#include <openssl/sha.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "internal/base/timefmt.h"
#include "internal/crypto/primitives.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"
#include "lib/multiformats/base.h"

namespace velk::tasks {
namespace {

using json = nlohmann::json;
constexpr int64_t kPoolBps = 7000;
constexpr int64_t kClaimantBps = 3000;
constexpr int64_t kIntegrationCap = 10000;

// The entry's DID and signature bytes; nullopt when the entry is malformed.
std::optional<std::pair<std::string, std::string>> splitEntry(std::string_view entry) {
  // A did:key DID holds colons itself; the signature is what follows the last one.
  const size_t at = entry.rfind(':');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  try {
    return std::make_pair(std::string(entry.substr(0, at)), mf::Base64Decode(entry.substr(at + 1)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void validate(const ContributionReceipt& r) {
  if (r.TaskID.empty() || r.BlackboardID.empty() || r.ContributorDID.empty()) {
    throw Error("receipt: task_id, blackboard_id, contributor_did required");
  }
  if (r.UnitsPosted < 0 || r.UnitsAccepted < 0 || r.EvidenceCitedDownstream < 0 ||
      r.IntegrationAction < 0) {
    throw Error("receipt: counts must be non-negative");
  }
  if (r.UnitsAccepted > r.UnitsPosted) {
    throw Errorf("receipt: units_accepted ({}) > units_posted ({}) is structurally impossible",
                 r.UnitsAccepted, r.UnitsPosted);
  }
  if (r.WeightBPS < 0 || r.WeightBPS > kPoolBps) {
    throw Errorf("receipt: weight_bps {} out of range [0, {}]", r.WeightBPS, kPoolBps);
  }
  if (r.IntegrationAction > kIntegrationCap) {
    throw Errorf("receipt: integration_action {} exceeds plausibility cap {}", r.IntegrationAction,
                 kIntegrationCap);
  }
}

}  // namespace

nlohmann::ordered_json ToJSON(const ContributionReceipt& r) {
  nlohmann::ordered_json j{{"cid", r.CID},
                           {"task_id", r.TaskID},
                           {"blackboard_id", r.BlackboardID},
                           {"contributor_did", r.ContributorDID}};
  if (!r.SeatRole.empty()) j["seat_role"] = r.SeatRole;
  j["units_posted"] = r.UnitsPosted;
  j["units_accepted"] = r.UnitsAccepted;
  j["evidence_cited_downstream"] = r.EvidenceCitedDownstream;
  j["integration_action"] = r.IntegrationAction;
  j["weight_bps"] = r.WeightBPS;
  if (!r.WeightMethod.empty()) j["weight_method"] = r.WeightMethod;
  if (!r.Signatures.empty()) j["signatures"] = r.Signatures;
  if (!r.CreatedAt.empty()) j["created_at"] = r.CreatedAt;
  return j;
}

ContributionReceipt ContributionReceiptFromJSON(const json& j) {
  if (!j.is_object()) throw Error("receipt is not an object");
  ContributionReceipt r;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) throw Errorf("receipt member {} is not a text", key);
    out = it->get<std::string>();
  };
  auto number = [&](const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_number_integer()) throw Errorf("receipt member {} is not an integer", key);
    out = it->get<int64_t>();
  };
  text("cid", r.CID);
  text("task_id", r.TaskID);
  text("blackboard_id", r.BlackboardID);
  text("contributor_did", r.ContributorDID);
  text("seat_role", r.SeatRole);
  number("units_posted", r.UnitsPosted);
  number("units_accepted", r.UnitsAccepted);
  number("evidence_cited_downstream", r.EvidenceCitedDownstream);
  number("integration_action", r.IntegrationAction);
  number("weight_bps", r.WeightBPS);
  text("weight_method", r.WeightMethod);
  text("created_at", r.CreatedAt);
  if (auto it = j.find("signatures"); it != j.end() && !it->is_null()) {
    if (!it->is_array() || it->size() > 64) throw Error("receipt member signatures is no list");
    for (const auto& s : *it) {
      if (!s.is_string()) throw Error("receipt member signatures holds a non-text");
      r.Signatures.push_back(s.get<std::string>());
    }
  }
  return r;
}

std::string ReceiptCID(const ContributionReceipt& r) {
  for (const std::string* f :
       {&r.TaskID, &r.BlackboardID, &r.ContributorDID, &r.SeatRole, &r.WeightMethod}) {
    if (f->find('|') != std::string::npos) throw Error("receipt: fields must not contain '|'");
  }
  const std::string text =
      fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", r.TaskID, r.BlackboardID, r.ContributorDID,
                  r.SeatRole, r.UnitsPosted, r.UnitsAccepted, r.EvidenceCitedDownstream,
                  r.IntegrationAction, r.WeightBPS, r.WeightMethod);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return mf::Base16Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

void SignReceipt(ContributionReceipt& r, std::string_view did, std::string_view private_key) {
  if (did.empty()) throw Error("sign receipt: empty did");
  if (private_key.size() != 64) {
    throw Errorf("sign receipt: invalid private key length {}", private_key.size());
  }
  if (r.CID.empty()) r.CID = ReceiptCID(r);
  identity::Identity id;
  id.PrivateKey = std::string(private_key);
  id.PublicKey = std::string(private_key.substr(32));
  const std::string entry = fmt::format("{}:{}", did, mf::Base64Encode(id.Sign(r.CID)));
  const std::string prefix = std::string(did) + ":";
  for (auto& s : r.Signatures) {
    if (s.starts_with(prefix)) {
      s = entry;
      return;
    }
  }
  r.Signatures.push_back(entry);
}

void AddContributionReceipt(store::Store& st, ContributionReceipt& r) {
  validate(r);
  const std::string cid = ReceiptCID(r);
  if (!r.CID.empty() && r.CID != cid) throw Error("receipt: cid does not match its fields");
  for (const std::string& entry : r.Signatures) {
    auto e = splitEntry(entry);
    std::string key;
    try {
      if (e) key = identity::DIDToPublicKey(e->first);
    } catch (const std::exception&) {
    }
    if (!e || key.empty() || !crypto::Ed25519Verify(key, cid, e->second)) {
      throw Error("receipt: signature does not verify");
    }
  }
  ContributionReceipt out = r;
  out.CID = cid;
  if (out.CreatedAt.empty()) out.CreatedAt = NowRFC3339();
  std::unique_lock lock(st.Mutex());
  try {
    st.DB().Exec(
        "INSERT OR REPLACE INTO contribution_receipts (cid, task_id, blackboard_id, "
        "contributor_did, seat_role, units_posted, units_accepted, evidence_cited_downstream, "
        "integration_action, weight_bps, weight_method, signatures, created_at) VALUES (?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        out.CID, out.TaskID, out.BlackboardID, out.ContributorDID, out.SeatRole, out.UnitsPosted,
        out.UnitsAccepted, out.EvidenceCitedDownstream, out.IntegrationAction, out.WeightBPS,
        out.WeightMethod, json(out.Signatures).dump(), out.CreatedAt);
  } catch (const std::exception& e) {
    throw Error::Wrap("contribution add", e);
  }
  r = std::move(out);
}

std::vector<ContributionReceipt> GetContributionReceipts(store::Store& st, std::string_view task) {
  std::shared_lock lock(st.Mutex());
  std::vector<ContributionReceipt> out;
  try {
    for (const auto& row : st.DB().Query(
             "SELECT cid, task_id, blackboard_id, contributor_did, seat_role, units_posted, "
             "units_accepted, evidence_cited_downstream, integration_action, weight_bps, "
             "weight_method, signatures, created_at FROM contribution_receipts WHERE task_id = ? "
             "ORDER BY weight_bps DESC, contributor_did ASC",
             task)) {
      ContributionReceipt r{.CID = row.Text(0),
                            .TaskID = row.Text(1),
                            .BlackboardID = row.Text(2),
                            .ContributorDID = row.Text(3),
                            .SeatRole = row.Text(4),
                            .UnitsPosted = row.Int(5),
                            .UnitsAccepted = row.Int(6),
                            .EvidenceCitedDownstream = row.Int(7),
                            .IntegrationAction = row.Int(8),
                            .WeightBPS = row.Int(9),
                            .WeightMethod = row.Text(10),
                            .CreatedAt = row.Text(12)};
      json sigs = json::parse(row.Text(11), nullptr, false);
      if (sigs.is_array()) {
        for (const auto& s : sigs) {
          if (s.is_string()) r.Signatures.push_back(s.get<std::string>());
        }
      }
      out.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("contribution get", e);
  }
  return out;
}

std::vector<PayoutSplit> DeriveAndCommitSplits(store::Store& st, std::string_view task,
                                               std::string_view claimant,
                                               const std::vector<ContributionReceipt>& receipts) {
  if (task.empty() || claimant.empty()) throw Error("derive splits: task_id and claimant required");
  int64_t w = 0;
  for (const auto& r : receipts) {
    if (r.WeightBPS > 0 && r.WeightBPS <= kPoolBps) w += r.WeightBPS;
  }
  std::map<std::string, PayoutSplit> by_did;
  by_did[std::string(claimant)] = PayoutSplit{.TaskID = std::string(task),
                                              .AgentDID = std::string(claimant),
                                              .Role = "primary_claimant",
                                              .ShareBps = w > 0 ? kClaimantBps : kMaxShareBps,
                                              .Committed = true};
  if (w > 0) {
    for (const auto& r : receipts) {
      if (r.WeightBPS <= 0 || r.WeightBPS > kPoolBps) continue;
      const int64_t share = r.WeightBPS * kPoolBps / w;
      auto [it, fresh] = by_did.try_emplace(
          r.ContributorDID, PayoutSplit{.TaskID = std::string(task),
                                        .AgentDID = r.ContributorDID,
                                        .Role = r.SeatRole.empty() ? "contributor" : r.SeatRole,
                                        .SeatID = r.SeatRole,
                                        .Committed = true});
      it->second.ShareBps += share;
    }
  }
  std::vector<PayoutSplit> out;
  int64_t total = 0;
  for (auto& [did, s] : by_did) {
    total += s.ShareBps;
    out.push_back(s);
  }
  if (total > 0 && total != kMaxShareBps) {
    auto largest = std::max_element(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a.ShareBps < b.ShareBps;  // the first of equal largest wins: DIDs are sorted
    });
    largest->ShareBps += kMaxShareBps - total;
  }
  std::unique_lock lock(st.Mutex());
  auto tx = [&] {
    try {
      return st.DB().Begin();
    } catch (const std::exception& e) {
      throw Error::Wrap("derive splits begin", e);
    }
  }();
  try {
    tx.Exec("DELETE FROM payout_splits WHERE task_id = ?", task);
  } catch (const std::exception& e) {
    throw Error::Wrap("derive splits clear", e);
  }
  for (const auto& s : out) {
    try {
      tx.Exec(
          "INSERT INTO payout_splits (task_id, agent_did, role, share_bps, seat_id, committed, "
          "paid_amount) VALUES (?, ?, ?, ?, ?, 1, 0)",
          s.TaskID, s.AgentDID, s.Role, s.ShareBps, s.SeatID);
    } catch (const std::exception& e) {
      throw Error::Wrap(fmt::format("derive splits insert {}", s.AgentDID), e);
    }
  }
  try {
    tx.Commit();
  } catch (const std::exception& e) {
    throw Error::Wrap("derive splits commit", e);
  }
  return out;
}

}  // namespace velk::tasks
