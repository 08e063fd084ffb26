#include "internal/p2p/journal.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/config/damaged.h"

namespace velk::p2p {

namespace {

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr double kMinScore = 0.01;
constexpr int kMaxFails = 50;
constexpr int64_t kWeek = 7 * 24 * 3600;

}  // namespace

double PeerEntry::Score(int64_t now) const {
  double total = static_cast<double>(ConnectCount) + FailCount;
  if (total <= 0) return 0;
  double success = ConnectCount / total;
  double hours = static_cast<double>(now - LastConnected) / 3600.0;
  double recency = std::max(0.0, 1.0 - hours / 168.0);
  double experience = std::min(1.0, ConnectCount / 10.0);
  return success * recency * experience;
}

std::string EncodeJournal(const std::vector<PeerEntry>& entries) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json j;
    j["peer_id"] = e.PeerID;
    j["addrs"] = e.Addrs;
    j["last_connected"] = e.LastConnected;
    if (e.LastFailed != 0) j["last_failed"] = e.LastFailed;
    j["connect_count"] = e.ConnectCount;
    j["fail_count"] = e.FailCount;
    j["source"] = e.Source;
    arr.push_back(std::move(j));
  }
  return arr.dump(2);
}

PeerEntry DecodeJournalEntry(const nlohmann::json& j) {
  if (!j.is_object()) throw Error("peer journal entry is not an object");
  PeerEntry e;
  try {
    e.PeerID = j.value("peer_id", std::string());
    if (auto it = j.find("addrs"); it != j.end() && !it->is_null()) {
      e.Addrs = it->get<std::vector<std::string>>();
    }
    e.LastConnected = j.value("last_connected", int64_t{0});
    e.LastFailed = j.value("last_failed", int64_t{0});
    e.ConnectCount = j.value("connect_count", 0);
    e.FailCount = j.value("fail_count", 0);
    e.Source = j.value("source", std::string());
  } catch (const std::exception& err) {
    throw Error(err.what());
  }
  if (e.PeerID.empty()) throw Error("peer journal entry has no peer_id");
  if (e.Addrs.size() > PeerJournal::kMaxAddrs) e.Addrs.resize(PeerJournal::kMaxAddrs);
  return e;
}

std::vector<PeerEntry> DecodeJournal(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  if (!doc.is_array()) throw Error("peer journal is not a JSON array");
  std::vector<PeerEntry> out;
  for (const auto& j : doc) out.push_back(DecodeJournalEntry(j));
  return out;
}

PeerJournal::PeerJournal(const std::string& data_dir, NowFn now)
    : dir_(data_dir),
      path_(fs::Join(data_dir, "peer-journal.json")),
      now_(now ? std::move(now) : NowFn(SystemNow)) {
  if (!fs::Exists(path_)) return;
  config::ArrayFileLoad got =
      config::LoadJSONArrayFile(path_, "[journal]", [&](const nlohmann::json& j) {
        PeerEntry e = DecodeJournalEntry(j);
        peers_[e.PeerID] = std::move(e);
      });
  locked_ = !got.Writable();
  log::Linef("[journal] loaded {} peers", peers_.size());
  if (got.Aside.empty()) return;
  // What could be read goes back under the usual name at once; the damaged copy stays aside.
  try {
    std::vector<PeerEntry> all;
    for (const auto& [id, e] : peers_) all.push_back(e);
    fs::WriteFileAtomic(path_, EncodeJournal(all), 0600);
  } catch (const std::exception&) {
    // The next flush tries again.
  }
}

PeerJournal::~PeerJournal() {
  {
    std::lock_guard lock(loop_mu_);
    closed_ = true;
  }
  loop_cv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

void PeerJournal::RecordConnected(const mf::PeerId& peer, const std::vector<mf::Multiaddr>& addrs,
                                  const std::string& source) {
  std::string id = peer.ToString();
  std::lock_guard lock(mu_);
  auto [it, created] = peers_.try_emplace(id);
  PeerEntry& e = it->second;
  if (created) {
    e.PeerID = id;
    e.Source = source;
  }
  e.LastConnected = now_();
  e.ConnectCount++;
  e.FailCount = 0;
  e.Addrs.clear();
  for (size_t i = 0; i < addrs.size() && i < kMaxAddrs; i++) e.Addrs.push_back(addrs[i].ToString());
}

void PeerJournal::RecordFailed(const mf::PeerId& peer) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer.ToString());
  if (it == peers_.end()) return;
  it->second.LastFailed = now_();
  it->second.FailCount++;
}

std::vector<PeerEntry> PeerJournal::rankLocked(size_t k) const {
  int64_t now = now_();
  std::vector<std::pair<double, const PeerEntry*>> scored;
  scored.reserve(peers_.size());
  for (const auto& [id, e] : peers_) scored.emplace_back(e.Score(now), &e);
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<PeerEntry> out;
  for (size_t i = 0; i < scored.size() && i < k; i++) out.push_back(*scored[i].second);
  return out;
}

std::vector<JournalPeer> PeerJournal::BestPeers(size_t n) const {
  std::lock_guard lock(mu_);
  int64_t now = now_();
  std::vector<JournalPeer> out;
  for (const auto& e : rankLocked(n + 20)) {
    if (out.size() >= n) break;
    if (e.FailCount > kMaxFails || e.Score(now) < kMinScore) continue;
    JournalPeer p;
    try {
      p.ID = mf::PeerId::Parse(e.PeerID);
    } catch (const std::exception&) {
      continue;
    }
    for (const auto& a : e.Addrs) {
      try {
        p.Addrs.push_back(mf::Multiaddr::Parse(a));
      } catch (const std::exception&) {
      }
    }
    if (p.Addrs.empty()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

size_t PeerJournal::Count() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

std::vector<PeerEntry> PeerJournal::Entries() const {
  std::lock_guard lock(mu_);
  return rankLocked(peers_.size());
}

void PeerJournal::Flush() {
  std::lock_guard lock(mu_);
  int64_t now = now_();
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (it->second.Score(now) < kMinScore && now - it->second.LastConnected > kWeek) {
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
  auto best = rankLocked(kMaxEntries);
  if (peers_.size() > kMaxEntries) {
    peers_.clear();
    for (const auto& e : best) peers_[e.PeerID] = e;
  }
  if (locked_) return;  // a damaged file that could not be set aside is never overwritten
  try {
    fs::MkdirAll(dir_, 0700);
    fs::WriteFileAtomic(path_, EncodeJournal(best), 0600);
  } catch (const std::exception&) {
    // The previous file stays; the next flush tries again.
  }
}

void PeerJournal::StartFlushLoop(std::chrono::milliseconds interval) {
  std::lock_guard lock(loop_mu_);
  if (loop_.joinable() || closed_) return;
  loop_ = std::thread([this, interval] {
    std::unique_lock lock(loop_mu_);
    while (!loop_cv_.wait_for(lock, interval, [this] { return closed_; })) {
      lock.unlock();
      Flush();
      lock.lock();
    }
  });
}

void PeerJournal::Close() {
  {
    std::lock_guard lock(loop_mu_);
    closed_ = true;
  }
  loop_cv_.notify_all();
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
  Flush();
}

}  // namespace velk::p2p
