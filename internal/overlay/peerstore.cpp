#include "internal/overlay/peerstore.h"

#include <mutex>

#include "internal/store/sqlite.h"
#include "internal/store/store.h"

namespace velk::overlay {
namespace {

using std::chrono::system_clock;

int64_t toMillis(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

system_clock::time_point fromMillis(int64_t ms) {
  return system_clock::time_point(std::chrono::milliseconds(ms));
}

class sqlPeerStore : public PeerStore {
 public:
  explicit sqlPeerStore(store::Store& st) : st_(st) {
    std::unique_lock lock(st_.Mutex());
    st_.DB().Exec(
        "CREATE TABLE IF NOT EXISTS overlay_peers (address TEXT PRIMARY KEY, source TEXT NOT "
        "NULL DEFAULT '', alive INTEGER NOT NULL DEFAULT 0, last_seen INTEGER NOT NULL DEFAULT "
        "0, last_attempt INTEGER NOT NULL DEFAULT 0, consec_fails INTEGER NOT NULL DEFAULT 0, "
        "total_conns INTEGER NOT NULL DEFAULT 0)");
  }

  std::map<std::string, PeerState> LoadOverlayPeers() override {
    std::shared_lock lock(st_.Mutex());
    std::map<std::string, PeerState> out;
    for (const auto& r : st_.DB().Query(
             "SELECT address, source, alive, last_seen, last_attempt, consec_fails, total_conns "
             "FROM overlay_peers ORDER BY consec_fails, last_seen DESC LIMIT ?",
             static_cast<int64_t>(PeerManager::kMaxRecords))) {
      PeerState p{.Address = r.Text(0),
                  .Source = r.Text(1),
                  .Alive = r.Bool(2),
                  .LastSeen = fromMillis(r.Int(3)),
                  .LastAttempt = fromMillis(r.Int(4)),
                  .ConsecFails = r.Int(5),
                  .TotalConns = r.Int(6)};
      out[p.Address] = p;
    }
    return out;
  }

  void SaveOverlayPeers(const std::map<std::string, PeerState>& peers) override {
    std::unique_lock lock(st_.Mutex());
    auto tx = st_.DB().Begin();
    tx.Exec("DELETE FROM overlay_peers");
    for (const auto& [addr, p] : peers) {
      tx.Exec(
          "INSERT INTO overlay_peers (address, source, alive, last_seen, last_attempt, "
          "consec_fails, total_conns) VALUES (?, ?, ?, ?, ?, ?, ?)",
          addr, p.Source, p.Alive ? 1 : 0, toMillis(p.LastSeen), toMillis(p.LastAttempt),
          p.ConsecFails, p.TotalConns);
    }
    tx.Commit();
  }

 private:
  store::Store& st_;
};

}  // namespace

std::shared_ptr<PeerStore> NewSQLPeerStore(store::Store& st) {
  return std::make_shared<sqlPeerStore>(st);
}

}  // namespace velk::overlay
