// Package p2p, peer journal: the peers this node has reached, remembered across restarts and
// ranked by how reliably and how recently they answered.
//
// PeerJournal keeps its table in memory and writes "peer-journal.json" in the data folder on
// Flush (every 10 minutes once the flush loop runs, and on Close), through a temporary file and
// a rename so that a crash never leaves half a file. One mutex guards everything; every method
// is safe to call from any thread. Nothing here throws. A damaged file keeps every entry that
// can be read: it is renamed aside ("peer-journal.json.damaged-<UTC time>", said on standard
// error) and the readable entries are written back; one that cannot be renamed is left alone
// and never overwritten. Write failures keep the previous file.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib/multiformats/multiaddr.h"
#include "lib/multiformats/peerid.h"

namespace velk::p2p {

struct PeerEntry {
  std::string PeerID;              // base58 text form; the key of the entry
  std::vector<std::string> Addrs;  // at most 5
  int64_t LastConnected = 0;       // Unix seconds
  int64_t LastFailed = 0;          // Unix seconds; omitted from the file when 0
  int ConnectCount = 0;
  int FailCount = 0;   // failures since the last success
  std::string Source;  // "dht", "pex", "https-seed", "manual"; fixed at creation

  // From 0 to 1 (above 1 only when LastConnected lies in the future), at Unix time now.
  double Score(int64_t now) const;
};

struct JournalPeer {
  mf::PeerId ID;
  std::vector<mf::Multiaddr> Addrs;
};

class PeerJournal {
 public:
  using NowFn = std::function<int64_t()>;  // Unix seconds
  static constexpr size_t kMaxEntries = 200;
  static constexpr size_t kMaxAddrs = 5;

  // Loads <data_dir>/peer-journal.json. now gives the time (tests pass their own clock).
  explicit PeerJournal(const std::string& data_dir, NowFn now = {});
  ~PeerJournal();
  PeerJournal(const PeerJournal&) = delete;
  PeerJournal& operator=(const PeerJournal&) = delete;

  void RecordConnected(const mf::PeerId& peer, const std::vector<mf::Multiaddr>& addrs,
                       const std::string& source);
  // Failures never create entries: an unknown peer is ignored.
  void RecordFailed(const mf::PeerId& peer);
  // Up to n peers, best first; skips entries with over 50 failures, a score below 0.01, an
  // undecodable ID or no parseable address.
  std::vector<JournalPeer> BestPeers(size_t n) const;
  size_t Count() const;
  std::vector<PeerEntry> Entries() const;  // best first

  // Flushes every interval until Close; a second call does nothing.
  void StartFlushLoop(std::chrono::milliseconds interval = std::chrono::minutes(10));
  // Prunes stale entries, keeps the best 200 and writes the file.
  void Flush();
  // Stops the flush loop and flushes once more. Idempotent.
  void Close();

  const std::string& path() const { return path_; }

 private:
  std::vector<PeerEntry> rankLocked(size_t k) const;

  std::string dir_;
  std::string path_;
  NowFn now_;
  bool locked_ = false;  // a damaged file is still in place: Flush leaves it alone
  mutable std::mutex mu_;
  std::map<std::string, PeerEntry> peers_;
  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool closed_ = false;
  std::thread loop_;
};

// Peer journal file codec, shared with tests. DecodeJournal throws velk::Error on a document
// that is not an array of entries.
std::string EncodeJournal(const std::vector<PeerEntry>& entries);
std::vector<PeerEntry> DecodeJournal(const std::string& text);
// One entry; throws velk::Error for anything but an object with a peer_id and fields of the
// right types.
PeerEntry DecodeJournalEntry(const nlohmann::json& j);

}  // namespace velk::p2p
