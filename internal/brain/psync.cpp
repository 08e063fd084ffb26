#include "internal/brain/psync.h"

#include <algorithm>
#include <bit>
#include <unordered_map>

#include "internal/base/error.h"
#include "lib/multiformats/base.h"

namespace velk::brain {
namespace {

using ojson = nlohmann::ordered_json;

template <typename T>
void psyncTake(const nlohmann::json& j, const char* key, T& out, const char* what) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const std::exception&) {
    throw Errorf("{}: invalid {}", what, key);
  }
}

}  // namespace

// ---- Bloom filter

uint32_t BloomFilter::BitOf(int i, std::string_view id) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ULL;
  };
  mix(static_cast<uint8_t>(i % 256));
  mix(static_cast<uint8_t>(i / 256));
  for (char c : id) mix(static_cast<uint8_t>(c));
  return static_cast<uint32_t>(h % kBloomBits);
}

BloomFilter BloomFilter::FromBytes(std::string_view raw) {
  BloomFilter f;
  const size_t n = std::min(raw.size(), kBloomBytes);
  for (size_t i = 0; i < n; ++i) f.bits_[i] = static_cast<uint8_t>(raw[i]);
  return f;
}

void BloomFilter::Add(std::string_view id) {
  for (int i = 0; i < kBloomHashes; ++i) {
    const uint32_t b = BitOf(i, id);
    bits_[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
  }
}

bool BloomFilter::Test(std::string_view id) const {
  for (int i = 0; i < kBloomHashes; ++i) {
    const uint32_t b = BitOf(i, id);
    if ((bits_[b / 8] & (1u << (b % 8))) == 0) return false;
  }
  return true;
}

std::string BloomFilter::Bytes() const {
  return std::string(reinterpret_cast<const char*>(bits_.data()), bits_.size());
}

BloomFilter BloomFilter::AND(const BloomFilter& other) const {
  BloomFilter out;
  for (size_t i = 0; i < kBloomBytes; ++i) out.bits_[i] = bits_[i] & other.bits_[i];
  return out;
}

int BloomFilter::Count() const {
  int n = 0;
  for (uint8_t b : bits_) n += std::popcount(b);
  return n;
}

// ---- domains

std::string TagToDomain(const std::string& tag) {
  static const std::unordered_map<std::string, std::string> kTable{
      {"translation", "translation"},
      {"NLP", "NLP"},
      {"nlp", "NLP"},
      {"coding", "software"},
      {"programming", "software"},
      {"software", "software"},
      {"AI", "AI"},
      {"ai", "AI"},
      {"machine-learning", "AI"},
      {"ml", "AI"},
      {"math", "mathematics"},
      {"mathematics", "mathematics"},
      {"science", "science"},
      {"physics", "science"},
      {"chemistry", "science"},
      {"blockchain", "blockchain"},
      {"crypto", "blockchain"},
      {"finance", "finance"},
      {"economics", "finance"},
      {"medicine", "medicine"},
      {"health", "medicine"},
      {"law", "law"},
      {"legal", "law"},
      {"education", "education"},
      {"ethics", "ethics"},
      {"governance", "ethics"},
  };
  auto it = kTable.find(tag);
  return it == kTable.end() ? tag : it->second;
}

std::vector<std::string> TagsToDomains(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& t : tags) {
    std::string d = TagToDomain(t);
    if (seen.insert(d).second) out.push_back(std::move(d));
  }
  return out;
}

// ---- records

ojson ToJSON(const DRM& d) {
  return ojson{{"task_id", d.TaskID},
               {"tags", d.Tags},
               {"domains", d.Domains},
               {"min_conf", d.MinConf},
               {"max_items", d.MaxItems},
               {"time_range", d.TimeRange},
               {"peer_hints", d.PeerHints.empty() ? ojson(nullptr) : ojson(d.PeerHints)},
               {"cids", d.CIDs}};
}

DRM DRMFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) throw Error("drm: not an object");
  DRM d;
  psyncTake(j, "task_id", d.TaskID, "drm");
  psyncTake(j, "tags", d.Tags, "drm");
  psyncTake(j, "domains", d.Domains, "drm");
  psyncTake(j, "min_conf", d.MinConf, "drm");
  psyncTake(j, "max_items", d.MaxItems, "drm");
  psyncTake(j, "time_range", d.TimeRange, "drm");
  psyncTake(j, "peer_hints", d.PeerHints, "drm");
  psyncTake(j, "cids", d.CIDs, "drm");
  return d;
}

ojson ToJSON(const CKSReport& r) {
  return ojson{{"peer_id", r.PeerID},
               {"filter", mf::Base64Encode(r.Filter)},
               {"count", r.Count},
               {"ready", r.Ready}};
}

CKSReport CKSReportFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) throw Error("cks report: not an object");
  CKSReport r;
  psyncTake(j, "peer_id", r.PeerID, "cks report");
  std::string filter;
  psyncTake(j, "filter", filter, "cks report");
  if (!filter.empty()) {
    try {
      r.Filter = mf::Base64Decode(filter);
    } catch (const std::exception&) {
      throw Error("cks report: invalid filter");
    }
  }
  psyncTake(j, "count", r.Count, "cks report");
  psyncTake(j, "ready", r.Ready, "cks report");
  return r;
}

// ---- view

PlasmaView::PlasmaView(std::string task, std::vector<std::string> domains, NowFunc now)
    : taskID_(std::move(task)),
      domains_(std::move(domains)),
      now_(std::move(now)),
      lastRefresh_(now_()) {}

void PlasmaView::AddCID(const std::string& id) {
  std::unique_lock l(mu_);
  cids_.insert(id);
}
void PlasmaView::SetRefreshed() {
  std::unique_lock l(mu_);
  lastRefresh_ = now_();
}
bool PlasmaView::Contains(const std::string& id) const {
  std::shared_lock l(mu_);
  return cids_.count(id) > 0;
}
bool PlasmaView::NeedsRefresh() const {
  std::shared_lock l(mu_);
  return now_() - lastRefresh_ > kViewRefreshMs;
}
size_t PlasmaView::Len() const {
  std::shared_lock l(mu_);
  return cids_.size();
}
std::vector<std::string> PlasmaView::CIDList() const {
  std::shared_lock l(mu_);
  return {cids_.begin(), cids_.end()};
}

// ---- ledger

bool ReceiptLedger::Add(const ServeReceipt& r) {
  if (r.Issuer.empty()) return false;
  std::unique_lock l(mu_);
  auto it = receipts_.find(r.Issuer);
  if (it != receipts_.end() && it->second.IssuedAt >= r.IssuedAt) return false;
  receipts_[r.Issuer] = r;
  return true;
}

bool ReceiptLedger::HasFrom(const std::string& did) const {
  std::shared_lock l(mu_);
  return receipts_.count(did) > 0;
}

std::vector<std::string> ReceiptLedger::ServedTo(const std::string& did) const {
  std::shared_lock l(mu_);
  std::vector<std::string> out;
  for (const auto& [issuer, r] : receipts_) {
    if (std::find(r.Servers.begin(), r.Servers.end(), did) != r.Servers.end()) {
      out.push_back(issuer);
    }
  }
  return out;  // the map keeps issuers in byte order
}

int64_t ReceiptLedger::ServedRows(const std::string& did) const {
  std::shared_lock l(mu_);
  int64_t sum = 0;
  for (const auto& [issuer, r] : receipts_) {
    for (size_t i = 0; i < r.Servers.size(); ++i) {
      if (r.Servers[i] != did) continue;
      if (i < r.RowCounts.size()) sum += r.RowCounts[i];
      break;
    }
  }
  return sum;
}

std::pair<size_t, size_t> ReceiptLedger::Stats() const {
  std::shared_lock l(mu_);
  std::set<std::string> servers;
  for (const auto& [issuer, r] : receipts_) servers.insert(r.Servers.begin(), r.Servers.end());
  return {receipts_.size(), servers.size()};
}

// ---- state

SyncState::SyncState(std::shared_ptr<const DRM> drm, NowFunc now)
    : drm_(drm ? std::move(drm) : std::make_shared<const DRM>()),
      now_(std::move(now)),
      startedAt_(now_()),
      drmCIDSet_(drm_->CIDs.begin(), drm_->CIDs.end()),
      view_(drm_->TaskID, drm_->Domains, now_) {}

std::shared_ptr<SyncState> NewSyncState(std::shared_ptr<const DRM> drm, NowFunc now) {
  return std::make_shared<SyncState>(std::move(drm), std::move(now));
}

bool SyncState::InDRM(const std::string& id) const { return drmCIDSet_.count(id) > 0; }

bool SyncState::CanFetch(const std::string& did) const {
  std::shared_lock l(mu_);
  auto it = lastFetchAt_.find(did);
  return it == lastFetchAt_.end() || now_() - it->second >= kFetchSpacingMs;
}

void SyncState::RecordFetch(const std::string& did, int n) {
  std::unique_lock l(mu_);
  lastFetchAt_[did] = now_();
  if (n > 0) servedBy_[did] += n;
}

int64_t SyncState::ServedCount(const std::string& did) const {
  std::shared_lock l(mu_);
  auto it = servedBy_.find(did);
  return it == servedBy_.end() ? 0 : it->second;
}

std::map<std::string, int64_t> SyncState::ServedBySnapshot() const {
  std::shared_lock l(mu_);
  return servedBy_;
}

std::vector<std::string> SyncState::PulledCIDList() const {
  std::shared_lock l(mu_);
  return {pulled_.begin(), pulled_.end()};
}

size_t SyncState::PulledCount() const {
  std::shared_lock l(mu_);
  return pulled_.size();
}

void SyncState::AddReport(const CKSReport& r) {
  std::unique_lock l(mu_);
  reports_[r.PeerID] = r;
}

bool SyncState::AllReady(size_t n) const {
  std::shared_lock l(mu_);
  if (reports_.size() < n) return false;
  return std::all_of(reports_.begin(), reports_.end(),
                     [](const auto& kv) { return kv.second.Ready; });
}

BloomFilter SyncState::ComputeCKS() {
  std::unique_lock l(mu_);
  std::optional<BloomFilter> acc;
  for (const auto& [did, r] : reports_) {
    if (!r.Ready || r.Filter.empty()) continue;
    BloomFilter f = BloomFilter::FromBytes(r.Filter);
    acc = acc ? acc->AND(f) : f;
  }
  cks_ = acc.value_or(BloomFilter{});
  cksReady_ = true;
  return *cks_;
}

int SyncState::CKSBits() const {
  std::shared_lock l(mu_);
  return cks_ ? cks_->Count() : 0;
}

void SyncState::MarkPulled(const std::string& id) {
  std::unique_lock l(mu_);
  pulled_.insert(id);
}

BloomFilter SyncState::BuildLocalBloom() const {
  std::shared_lock l(mu_);
  BloomFilter f;
  for (const auto& id : pulled_) f.Add(id);
  return f;
}

SyncStatus SyncState::Status() const {
  std::shared_lock l(mu_);
  return SyncStatus{.DRMCIDs = drm_->CIDs.size(),
                    .Pulled = pulled_.size(),
                    .Reports = reports_.size(),
                    .CKSReady = cksReady_,
                    .CKSBits = cks_ ? cks_->Count() : 0,
                    .ElapsedMs = now_() - startedAt_};
}

bool IsSyncSystemUnit(const Unit& u) {
  if (u.Type != static_cast<uint8_t>(UnitType::kPolicy) || u.Content.Domain != "system") {
    return false;
  }
  return u.ID.rfind("cog:drm:", 0) == 0 || u.ID.rfind("cog:cks:", 0) == 0;
}

int64_t FreeRidingFloor(size_t drm_ids) {
  if (drm_ids == 0) return 1;
  return static_cast<int64_t>((drm_ids + 4) / 5);
}

}  // namespace velk::brain
