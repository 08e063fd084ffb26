// The invitations to sit on a panel this node was sent, and how it answers them: the operator's
// setting "auto", "ask" or "off", kept in the database. An invitation asked about waits here,
// locking nothing, until the operator joins.
#include <mutex>
#include <shared_mutex>

#include "internal/base/timefmt.h"
#include "internal/disputes/disputes.h"
#include "internal/disputes/store_impl.h"
#include "internal/store/store.h"

namespace velk::disputes {

using store::sql::Row;

namespace detail {

void createInvitationTables(store::Store& st) {
  std::unique_lock lock(st.Mutex());
  st.DB().Exec(
      "CREATE TABLE IF NOT EXISTS dispute_invitations (dispute_id TEXT PRIMARY KEY, inviter TEXT "
      "NOT NULL, message TEXT NOT NULL, received_at TEXT NOT NULL)");
  st.DB().Exec(
      "CREATE TABLE IF NOT EXISTS dispute_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
}

}  // namespace detail

bool IsInvitationMode(std::string_view mode) {
  return mode == kInvitationsAuto || mode == kInvitationsAsk || mode == kInvitationsOff;
}

std::string DisputeStore::InvitationMode() const {
  std::shared_lock lock(st_.Mutex());
  auto row = st_.DB().QueryRow("SELECT value FROM dispute_settings WHERE key = 'invitations'");
  if (!row || !IsInvitationMode(row->Text(0))) return std::string(kInvitationsAsk);
  return row->Text(0);
}

void DisputeStore::SetInvitationMode(std::string_view mode) {
  if (!IsInvitationMode(mode)) {
    throw Errorf("invitations must be auto, ask or off, got {}", mode);
  }
  std::unique_lock lock(st_.Mutex());
  st_.DB().Exec(
      "INSERT INTO dispute_settings (key, value) VALUES ('invitations', ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      mode);
}

void DisputeStore::RecordInvitation(std::string_view dispute_id, std::string_view inviter,
                                    std::string_view message) {
  std::unique_lock lock(st_.Mutex());
  st_.DB().Exec(
      "INSERT INTO dispute_invitations (dispute_id, inviter, message, received_at) VALUES (?, ?, "
      "?, ?) ON CONFLICT(dispute_id) DO NOTHING",
      dispute_id, inviter, message, NowRFC3339());
}

std::optional<Invitation> DisputeStore::FindInvitation(std::string_view dispute_id) const {
  std::shared_lock lock(st_.Mutex());
  auto row = st_.DB().QueryRow(
      "SELECT dispute_id, inviter, message, received_at FROM dispute_invitations WHERE "
      "dispute_id = ?",
      dispute_id);
  if (!row) return std::nullopt;
  return Invitation{.DisputeID = row->Text(0),
                    .Inviter = row->Text(1),
                    .Message = row->Text(2),
                    .ReceivedAt = row->Text(3)};
}

void DisputeStore::DropInvitation(std::string_view dispute_id) {
  std::unique_lock lock(st_.Mutex());
  st_.DB().Exec("DELETE FROM dispute_invitations WHERE dispute_id = ?", dispute_id);
}

int64_t DisputeStore::OpenSeats(std::string_view did) const {
  std::shared_lock lock(st_.Mutex());
  return st_.DB()
      .QueryRow(
          "SELECT COUNT(*) FROM dispute_panel p JOIN disputes d ON d.dispute_id = p.dispute_id "
          "WHERE p.arbitrator = ? AND d.state NOT IN ('released', 'slashed', 'split_settled', "
          "'final')",
          did)
      ->Int(0);
}

}  // namespace velk::disputes
