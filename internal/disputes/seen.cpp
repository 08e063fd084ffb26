// The ids of the messages between nodes that this node has applied or refused for good, kept in
// the database so that a message replayed after a restart is still a duplicate; and the signed
// messages it applied or sent, which it hands to a node of the dispute that missed them.
#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "internal/disputes/disputes.h"
#include "internal/disputes/store_impl.h"
#include "internal/store/store.h"

namespace velk::disputes {
namespace {

int64_t millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

namespace detail {

void createSeenTable(store::Store& st) {
  std::unique_lock lock(st.Mutex());
  st.DB().Exec(
      "CREATE TABLE IF NOT EXISTS dispute_seen_messages (msg_id TEXT PRIMARY KEY, dispute_id "
      "TEXT NOT NULL, expires_at INTEGER NOT NULL)");
  st.DB().Exec(
      "CREATE TABLE IF NOT EXISTS dispute_messages (msg_id TEXT PRIMARY KEY, dispute_id TEXT NOT "
      "NULL, data TEXT NOT NULL)");
  st.DB().Exec(
      "CREATE INDEX IF NOT EXISTS idx_dispute_messages_dispute ON dispute_messages(dispute_id)");
}

}  // namespace detail

std::chrono::nanoseconds SeenMessageKeep() { return DisputeHour() * 24 * 14; }

bool DisputeStore::SeenMessage(std::string_view msg_id) const {
  std::shared_lock lock(st_.Mutex());
  return st_.DB()
      .QueryRow("SELECT 1 FROM dispute_seen_messages WHERE msg_id = ?", msg_id)
      .has_value();
}

void DisputeStore::RecordSeenMessage(std::string_view msg_id, std::string_view dispute_id,
                                     std::chrono::system_clock::time_point expires) {
  std::unique_lock lock(st_.Mutex());
  st_.DB().Exec(
      "INSERT INTO dispute_seen_messages (msg_id, dispute_id, expires_at) VALUES (?, ?, ?) "
      "ON CONFLICT(msg_id) DO NOTHING",
      msg_id, dispute_id, millis(expires));
}

int64_t DisputeStore::ExpireSeenMessages(std::chrono::system_clock::time_point now) {
  std::unique_lock lock(st_.Mutex());
  // A dispute still open takes evidence, seats and votes, so the ids of its messages stay
  // however old they are; once it has ended (or was never held) the store refuses them anyway.
  const int64_t n = st_.DB()
                        .Exec(
                            "DELETE FROM dispute_seen_messages WHERE expires_at < ? AND dispute_id "
                            "NOT IN (SELECT dispute_id FROM disputes WHERE state NOT IN "
                            "('released', 'slashed', 'split_settled', 'final'))",
                            millis(now))
                        .RowsAffected;
  // A kept message goes with its id: past that, a replay of it would be applied anew.
  st_.DB().Exec(
      "DELETE FROM dispute_messages WHERE msg_id NOT IN (SELECT msg_id FROM "
      "dispute_seen_messages)");
  return n;
}

bool DisputeStore::KeepMessage(std::string_view msg_id, std::string_view dispute_id,
                               std::string_view data) {
  std::unique_lock lock(st_.Mutex());
  auto held =
      st_.DB().QueryRow("SELECT COUNT(*) FROM dispute_messages WHERE dispute_id = ?", dispute_id);
  if (held && held->Int(0) >= kMaxKeptMessages) return false;
  return st_.DB()
             .Exec(
                 "INSERT INTO dispute_messages (msg_id, dispute_id, data) VALUES (?, ?, ?) ON "
                 "CONFLICT(msg_id) DO NOTHING",
                 msg_id, dispute_id, data)
             .RowsAffected == 1;
}

std::vector<KeptMessage> DisputeStore::KeptMessages(std::string_view dispute_id) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<KeptMessage> out;
  for (const auto& r : st_.DB().Query(
           "SELECT msg_id, data FROM dispute_messages WHERE dispute_id = ? ORDER BY rowid",
           dispute_id)) {
    out.push_back(KeptMessage{.MsgID = r.Text(0), .Data = r.Text(1)});
  }
  return out;
}

std::vector<std::string> DisputeStore::SharedDisputes(std::string_view did, bool open_only) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<std::string> out;
  const std::string sql = fmt::format(
      "SELECT dispute_id FROM disputes d WHERE {} (disputant = ?1 OR respondent = ?1 OR "
      "EXISTS (SELECT 1 FROM dispute_panel p WHERE p.dispute_id = d.dispute_id AND "
      "p.arbitrator = ?1)) ORDER BY filed_at, dispute_id",
      open_only ? "state NOT IN ('released', 'slashed', 'split_settled', 'final') AND" : "");
  for (const auto& r : st_.DB().Query(sql, did)) out.push_back(r.Text(0));
  return out;
}

std::vector<std::string> DisputeStore::DisputesOfTaskFor(std::string_view task_id,
                                                         std::string_view did) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<std::string> out;
  for (const auto& r :
       st_.DB().Query("SELECT dispute_id FROM disputes WHERE task_id = ?1 AND (disputant = ?2 OR "
                      "respondent = ?2) ORDER BY filed_at, dispute_id",
                      task_id, did)) {
    out.push_back(r.Text(0));
  }
  return out;
}

std::vector<UnfiledTask> DisputeStore::DisputedWithoutFiling() const {
  std::shared_lock lock(st_.Mutex());
  std::vector<UnfiledTask> out;
  for (const auto& r : st_.DB().Query(
           "SELECT id, COALESCE(publisher, ''), COALESCE(claimant, '') FROM tasks t WHERE state "
           "= 'disputed' AND NOT EXISTS (SELECT 1 FROM disputes d WHERE d.task_id = t.id) "
           "ORDER BY state_entered_at, id")) {
    out.push_back(UnfiledTask{.TaskID = r.Text(0), .Publisher = r.Text(1), .Claimant = r.Text(2)});
  }
  return out;
}

}  // namespace velk::disputes
