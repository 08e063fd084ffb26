// The ids of the messages between nodes that this node has applied or refused for good, kept in
// the database so that a message replayed after a restart is still a duplicate.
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
  return st_.DB()
      .Exec(
          "DELETE FROM dispute_seen_messages WHERE expires_at < ? AND dispute_id NOT IN "
          "(SELECT dispute_id FROM disputes WHERE state NOT IN ('released', 'slashed', "
          "'split_settled', 'final'))",
          millis(now))
      .RowsAffected;
}

}  // namespace velk::disputes
