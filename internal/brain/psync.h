// Partial synchronisation of a board's knowledge: what a node keeps in memory while a board's
// members agree on the stored conclusions that matter for its task. The coordinator's domain
// relevance map (DRM) names those conclusions; every member reports what it holds as a Bloom
// filter (CKSReport); the coordinator intersects the filters. Per task the node keeps one
// SyncState with its PlasmaView, its fetch accounting and its ReceiptLedger of serve receipts.
// Nothing here is persisted.
//
// Thread-safety: BloomFilter and DRM are plain values (a DRM is immutable once built and shared
// read-only). PlasmaView, SyncState and ReceiptLedger each lock themselves; no operation holds
// two of their locks at once, so they are safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/brain/cogunit.h"
#include "internal/brain/crdt.h"
#include "internal/brain/receipt.h"

namespace velk::brain {

inline constexpr size_t kBloomBytes = 1024;
inline constexpr size_t kBloomBits = kBloomBytes * 8;
inline constexpr int kBloomHashes = 7;

class BloomFilter {
 public:
  BloomFilter() { bits_.fill(0); }
  // The first 1,024 bytes of raw; a shorter text leaves the rest zero.
  static BloomFilter FromBytes(std::string_view raw);
  // The bit number of hash i (0..6) of id.
  static uint32_t BitOf(int i, std::string_view id);

  void Add(std::string_view id);
  bool Test(std::string_view id) const;
  std::string Bytes() const;
  BloomFilter AND(const BloomFilter& other) const;
  int Count() const;
  bool operator==(const BloomFilter&) const = default;

 private:
  std::array<uint8_t, kBloomBytes> bits_;
};

// Exact, case-sensitive; an unknown tag is its own domain.
std::string TagToDomain(const std::string& tag);
// Each domain once, in the order of first appearance.
std::vector<std::string> TagsToDomains(const std::vector<std::string>& tags);

struct DRM {
  std::string TaskID;
  std::vector<std::string> Tags, Domains;
  double MinConf = 0;
  int MaxItems = 0;
  std::array<int64_t, 2> TimeRange{0, 0};  // Unix milliseconds
  std::vector<std::string> PeerHints;      // never filled
  std::vector<std::string> CIDs;
};
nlohmann::ordered_json ToJSON(const DRM& d);
// Throws velk::Error for members of the wrong type; missing members keep their zero value.
DRM DRMFromJSON(const nlohmann::json& j);

struct CKSReport {
  std::string PeerID;  // the reporting member's DID
  std::string Filter;  // raw bytes; base64 in JSON
  int64_t Count = 0;
  bool Ready = false;
};
nlohmann::ordered_json ToJSON(const CKSReport& r);
// Throws velk::Error for members of the wrong type or a filter that is not base64.
CKSReport CKSReportFromJSON(const nlohmann::json& j);

inline constexpr int64_t kViewRefreshMs = 300 * 1000;
inline constexpr int64_t kFetchSpacingMs = 30 * 1000;

class PlasmaView {
 public:
  PlasmaView(std::string task, std::vector<std::string> domains, NowFunc now = SystemNowMs);
  const std::string& TaskID() const { return taskID_; }
  const std::vector<std::string>& Domains() const { return domains_; }

  void AddCID(const std::string& id);
  void SetRefreshed();
  bool Contains(const std::string& id) const;
  bool NeedsRefresh() const;
  size_t Len() const;
  std::vector<std::string> CIDList() const;

 private:
  const std::string taskID_;
  const std::vector<std::string> domains_;
  NowFunc now_;
  mutable std::shared_mutex mu_;
  std::set<std::string> cids_;
  int64_t lastRefresh_;
};

class ReceiptLedger {
 public:
  // False for an empty issuer or a receipt not newer than the issuer's held one.
  bool Add(const ServeReceipt& r);
  bool HasFrom(const std::string& did) const;
  std::vector<std::string> ServedTo(const std::string& did) const;
  int64_t ServedRows(const std::string& did) const;
  std::pair<size_t, size_t> Stats() const;  // issuers, distinct servers

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ServeReceipt> receipts_;
};

struct SyncStatus {
  size_t DRMCIDs = 0, Pulled = 0, Reports = 0;
  bool CKSReady = false;
  int CKSBits = 0;
  int64_t ElapsedMs = 0;
};

class SyncState {
 public:
  explicit SyncState(std::shared_ptr<const DRM> drm, NowFunc now = SystemNowMs);

  const DRM& Map() const { return *drm_; }
  std::shared_ptr<const DRM> MapPtr() const { return drm_; }
  PlasmaView& View() { return view_; }
  ReceiptLedger& Ledger() { return ledger_; }
  int64_t StartedAtMs() const { return startedAt_; }

  bool InDRM(const std::string& id) const;
  bool CanFetch(const std::string& did) const;
  void RecordFetch(const std::string& did, int n);
  int64_t ServedCount(const std::string& did) const;
  std::map<std::string, int64_t> ServedBySnapshot() const;
  std::vector<std::string> PulledCIDList() const;
  size_t PulledCount() const;
  void AddReport(const CKSReport& r);
  bool AllReady(size_t n) const;
  BloomFilter ComputeCKS();
  // The set bits of the CKS; 0 before one was computed.
  int CKSBits() const;
  void MarkPulled(const std::string& id);
  BloomFilter BuildLocalBloom() const;
  int64_t ElapsedMs() const { return now_() - startedAt_; }
  SyncStatus Status() const;

 private:
  const std::shared_ptr<const DRM> drm_;
  NowFunc now_;
  const int64_t startedAt_;
  const std::set<std::string> drmCIDSet_;
  mutable std::shared_mutex mu_;
  std::map<std::string, CKSReport> reports_;
  std::optional<BloomFilter> cks_;
  bool cksReady_ = false;
  std::set<std::string> pulled_;
  std::map<std::string, int64_t> servedBy_;
  std::map<std::string, int64_t> lastFetchAt_;
  PlasmaView view_;
  ReceiptLedger ledger_;
};

std::shared_ptr<SyncState> NewSyncState(std::shared_ptr<const DRM> drm, NowFunc now = SystemNowMs);

// The node's own relevance-map and coverage units ("cog:drm:", "cog:cks:", domain "system").
bool IsSyncSystemUnit(const Unit& u);

// The lowest Count a member's report may carry: a fifth of the map's ids, rounded up; 1 for an
// empty map.
int64_t FreeRidingFloor(size_t drm_ids);

}  // namespace velk::brain
