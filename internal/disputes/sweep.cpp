// The dispute time-out sweep: seven steps in a fixed order over one transaction, each due row in
// a savepoint of its own, so that a row whose move fails is left as it was, reported with its
// failure, and the sweep goes on.
#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "internal/base/timefmt.h"
#include "internal/disputes/disputes.h"
#include "internal/disputes/store_impl.h"
#include "internal/store/store.h"
#include "internal/tasks/tasks.h"

namespace velk::disputes {

using namespace detail;
using store::sql::Row;
using store::sql::Tx;

namespace {

// One row's move in a savepoint: its action text when it worked, else the text with the failure.
void act(Tx& tx, std::vector<std::string>& out, const std::string& text,
         const std::function<void()>& move) {
  tx.Exec("SAVEPOINT dispute_timeout");
  try {
    move();
    tx.Exec("RELEASE dispute_timeout");
    out.push_back(text);
  } catch (const std::exception& e) {
    tx.Exec("ROLLBACK TO dispute_timeout");
    tx.Exec("RELEASE dispute_timeout");
    out.push_back(fmt::format("{} failed: {}", text, e.what()));
  }
}

std::vector<std::vector<std::string>> due(Tx& tx, std::string_view sql, const std::string& limit,
                                          int columns) {
  std::vector<std::vector<std::string>> rows;
  for (const Row& r : tx.Query(sql, limit)) {
    std::vector<std::string> row;
    for (int i = 0; i < columns; ++i) row.push_back(r.IsNull(i) ? "" : r.Text(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string stateAfterWindow(std::string_view outcome) {
  if (outcome == "split") return "split_settled";
  if (outcome == "favor-disputant") return "released";
  if (outcome == "favor-respondent") return "slashed";
  return "final";
}

}  // namespace

std::vector<std::string> DisputeStore::CheckDisputeTimeouts(
    std::chrono::system_clock::time_point at) {
  using std::chrono::hours;
  settledScope told(settled_);
  std::unique_lock lock(st_.Mutex());
  tasks::OwnAccountsScope own(own_);
  Tx tx = begin(st_);
  const std::string now = FormatRFC3339(at);
  auto limit = [&](int h) {
    return FormatRFC3339(
        at - std::chrono::duration_cast<std::chrono::system_clock::duration>(DisputeHour() * h));
  };
  std::vector<std::string> out;

  for (const auto& r : due(tx,
                           "SELECT dispute_id FROM disputes WHERE state = 'filed' AND filed_at < ? "
                           "ORDER BY filed_at, dispute_id",
                           limit(72), 1)) {
    act(tx, out, fmt::format("dispute {}: panel timeout → auto-split 50/50", r[0]),
        [&] { autoSplitTx(tx, r[0], now); });
  }
  // A task "disputed" here whose filing never reached this node (or was never made) ends as an
  // unpanelled dispute does, by the split of the panel time-out, counted from its move to
  // "disputed"; its escrow is never left locked.
  for (const auto& r :
       due(tx,
           "SELECT id FROM tasks t WHERE state = 'disputed' AND state_entered_at < ? "
           "AND NOT EXISTS (SELECT 1 FROM disputes d WHERE d.task_id = t.id) "
           "ORDER BY state_entered_at, id",
           limit(72), 1)) {
    act(tx, out, fmt::format("task {}: no dispute held → auto-split 50/50", r[0]),
        [&] { settleTaskTx(tx, r[0], "split", 0.5, now); });
  }
  for (const auto& r : due(tx,
                           "SELECT dispute_id FROM disputes WHERE state = 'appeal_window' AND "
                           "verdict_at < ? ORDER BY verdict_at, dispute_id",
                           limit(48), 1)) {
    Dispute d = getDisputeTx(tx, r[0]);
    const std::string next = stateAfterWindow(d.Outcome);
    act(tx, out, fmt::format("dispute {}: appeal window expired → {}", d.DisputeID, next), [&] {
      endWithOutcomeTx(tx, d, d.Outcome, now);
      closeDisputeTx(tx, d.DisputeID, next, d.Outcome, now);
    });
  }
  for (const auto& r : due(tx,
                           "SELECT dispute_id FROM disputes WHERE state = 'paneled' AND "
                           "paneled_at < ? ORDER BY paneled_at, dispute_id",
                           limit(72), 1)) {
    act(tx, out, fmt::format("dispute {}: evidence timeout → proceeding", r[0]), [&] {
      tx.Exec(
          "UPDATE disputes SET state = 'evidence_collected', evidence_close_at = ? WHERE "
          "dispute_id = ?",
          now, r[0]);
    });
  }
  for (const auto& r : due(tx,
                           "SELECT appeal_id FROM dispute_appeals WHERE state = 'filed' AND "
                           "filed_at < ? ORDER BY filed_at, appeal_id",
                           limit(72), 1)) {
    act(tx, out, fmt::format("appeal {}: panel timeout → auto-uphold", r[0]), [&] {
      auto row = tx.QueryRow(
          "SELECT appeal_id, dispute_id, appellant, appeal_fee FROM dispute_appeals WHERE "
          "appeal_id = ?",
          r[0]);
      Appeal a{.AppealID = row->Text(0),
               .DisputeID = row->Text(1),
               .Appellant = row->Text(2),
               .AppealFee = row->Int(3)};
      endAppealTx(tx, a, "upheld", true, now);
    });
  }
  for (const auto& r : due(tx,
                           "SELECT dispute_id FROM disputes WHERE state = 'evidence_collected' AND "
                           "evidence_close_at < ? ORDER BY evidence_close_at, dispute_id",
                           limit(48), 1)) {
    act(tx, out, fmt::format("dispute {}: commit timeout → forcing deliberation", r[0]),
        [&] { tx.Exec("UPDATE disputes SET state = 'deliberating' WHERE dispute_id = ?", r[0]); });
  }
  for (const auto& r : due(tx,
                           "SELECT dispute_id FROM disputes WHERE state = 'deliberating' AND "
                           "evidence_close_at < ? ORDER BY evidence_close_at, dispute_id",
                           limit(24), 1)) {
    act(tx, out,
        fmt::format("dispute {}: reveal timeout → auto-verdict with available votes", r[0]),
        [&] { settleTx(tx, r[0], now); });
  }
  std::vector<std::string> reopened;
  tx.Exec("SAVEPOINT dispute_timeout");
  try {
    reopened = tasks::ReopenUndisputedRejectionsTx(tx, limit(48), now);
    tx.Exec("RELEASE dispute_timeout");
  } catch (const std::exception& e) {
    tx.Exec("ROLLBACK TO dispute_timeout");
    tx.Exec("RELEASE dispute_timeout");
    out.push_back(fmt::format("dispute filing timeout failed: {}", e.what()));
  }
  for (const auto& id : reopened) {
    out.push_back(fmt::format("task {}: dispute filing timeout → re-opened", id));
  }
  commit(tx);
  return out;
}

}  // namespace velk::disputes
