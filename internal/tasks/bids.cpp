// Bids on open tasks, the board summaries two nodes compare, and the newest signed message of
// each task, which board sync hands on with the task's copy.
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "internal/base/timefmt.h"
#include "internal/credits/credits.h"
#include "internal/store/store.h"
#include "internal/tasks/step.h"
#include "internal/tasks/tasks.h"

namespace velk::tasks {
namespace {

using store::sql::Row;

using detail::step;

struct bidTarget {
  std::string Publisher, State, Tier;
  int64_t Reward = 0;
};

std::optional<bidTarget> targetOf(store::Store& st, std::string_view task_id) {
  auto r =
      st.DB().QueryRow("SELECT publisher, state, tier, reward FROM tasks WHERE id = ?", task_id);
  if (!r) return std::nullopt;
  return bidTarget{r->Text(0), r->Text(1), r->Text(2), r->Int(3)};
}

// The checks every bid passes, placed here or received: an open task, not the publisher's own,
// at least the tier minimum. Returns the amount stored: at most the reward.
int64_t checkedAmount(const bidTarget& t, std::string_view bidder, int64_t amount) {
  if (t.State != "created") throw Error(ErrInvalidStateTransition);
  if (bidder == t.Publisher) throw Error(ErrPublisherCannotClaimOwn);
  const int64_t min = TierMinimum(t.Tier);
  if (amount < min) throw Errorf("bid {} below tier {} minimum {}", amount, t.Tier, min);
  return std::min(amount, t.Reward);
}

void upsertBid(store::Store& st, const TaskBid& b) {
  st.DB().Exec(
      "INSERT INTO task_bids (id, task_id, bidder, amount, message, created_at) VALUES (?, ?, ?, "
      "?, ?, ?) ON CONFLICT(task_id, bidder) DO UPDATE SET amount = excluded.amount, message = "
      "excluded.message, created_at = excluded.created_at",
      b.ID, b.TaskID, b.Bidder, b.Amount,
      b.Message.empty() ? std::nullopt : std::optional<std::string>(b.Message), b.CreatedAt);
}

void checkMessage(std::string_view message) {
  if (message.size() > kMaxBidMessage) {
    throw Errorf("bid message too long (max {} characters)", kMaxBidMessage);
  }
}

}  // namespace

nlohmann::ordered_json ToJSON(const TaskBid& b) {
  nlohmann::ordered_json j;
  j["id"] = b.ID;
  j["task_id"] = b.TaskID;
  j["bidder"] = b.Bidder;
  j["amount"] = b.Amount;
  if (!b.Message.empty()) j["message"] = b.Message;
  j["created_at"] = b.CreatedAt;
  return j;
}

TaskBid TaskBidFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) throw Error("bid is not a JSON object");
  TaskBid b;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) throw Errorf("bid member {} has the wrong type", key);
    out = it->get<std::string>();
  };
  text("id", b.ID);
  text("task_id", b.TaskID);
  text("bidder", b.Bidder);
  text("message", b.Message);
  text("created_at", b.CreatedAt);
  if (auto it = j.find("amount"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() &&
         it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
      throw Error("bid member amount has the wrong type");
    }
    b.Amount = it->get<int64_t>();
  }
  return b;
}

TaskBid TaskStore::PlaceBid(std::string_view task_id, std::string_view bidder, int64_t amount,
                            std::string_view message) {
  checkMessage(message);
  std::unique_lock lock(st_.Mutex());
  auto t = step("get task", [&] { return targetOf(st_, task_id); });
  if (!t) throw Error(ErrTaskNotFound);
  TaskBid b{.ID = credits::NewUUID(),
            .TaskID = std::string(task_id),
            .Bidder = std::string(bidder),
            .Amount = checkedAmount(*t, bidder, amount),
            .Message = std::string(message),
            .CreatedAt = NowRFC3339()};
  step("place bid", [&] { upsertBid(st_, b); });
  return b;
}

void TaskStore::ImportBid(const TaskBid& b) {
  checkMessage(b.Message);
  if (b.ID.size() != 36 || !WellFormedTaskID(b.ID)) throw Error("import bid: bad bid id");
  if (b.Bidder.empty()) throw Error("import bid: no bidder");
  // A received time is kept only when it reads as one and is not ahead of this clock, so a
  // bidder cannot sort itself before the others.
  TaskBid kept = b;
  auto at = ParseRFC3339Clock(b.CreatedAt);
  if (!at || *at > std::chrono::system_clock::now()) kept.CreatedAt = NowRFC3339();
  std::unique_lock lock(st_.Mutex());
  std::optional<bidTarget> t;
  try {
    t = targetOf(st_, b.TaskID);
  } catch (const std::exception& e) {
    throw Error::Wrap("import bid: task not found", e);
  }
  if (!t) throw Error(ErrTaskNotFound, "import bid: task not found");
  kept.Amount = checkedAmount(*t, b.Bidder, b.Amount);
  step("import bid", [&] { upsertBid(st_, kept); });
}

std::vector<TaskBid> TaskStore::ListBids(std::string_view task_id) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<TaskBid> out;
  auto rows = step("list bids", [&] {
    return st_.DB().Query(
        "SELECT id, task_id, bidder, amount, COALESCE(message, ''), created_at FROM task_bids "
        "WHERE task_id = ? ORDER BY amount ASC, created_at ASC",
        task_id);
  });
  for (const Row& r : rows) {
    out.push_back(TaskBid{.ID = r.Text(0),
                          .TaskID = r.Text(1),
                          .Bidder = r.Text(2),
                          .Amount = r.Int(3),
                          .Message = r.Text(4),
                          .CreatedAt = r.Text(5)});
  }
  return out;
}

std::vector<TaskSyncEntry> TaskStore::ListTaskSyncEntries(int64_t limit) const {
  std::shared_lock lock(st_.Mutex());
  std::vector<TaskSyncEntry> out;
  for (const Row& r : st_.DB().Query("SELECT id, state, COALESCE(state_entered_at, '') FROM "
                                     "tasks ORDER BY created_at DESC LIMIT ?",
                                     limit)) {
    out.push_back(TaskSyncEntry{r.Text(0), r.Text(1), r.Text(2)});
  }
  return out;
}

void TaskStore::SaveSignedMessage(std::string_view task_id, int64_t clock, std::string_view data) {
  SaveSignedMessage(task_id, clock, data, nullptr);
}

void TaskStore::SaveSignedMessage(std::string_view task_id, int64_t clock, std::string_view data,
                                  const std::function<void(store::sql::Tx&)>& with) {
  std::unique_lock lock(st_.Mutex());
  store::sql::Tx tx = step("save signed message begin", [&] { return st_.DB().Begin(); });
  SaveSignedMessageTx(tx, task_id, clock, data);
  if (with) with(tx);
  step("save signed message commit", [&] { tx.Commit(); });
}

void TaskStore::SaveSignedMessageTx(store::sql::Tx& tx, std::string_view task_id, int64_t clock,
                                    std::string_view data) {
  step("save signed message", [&] {
    tx.Exec(
        "INSERT INTO task_signed_messages (task_id, lamport_clock, data) VALUES (?, ?, ?) "
        "ON CONFLICT(task_id) DO UPDATE SET lamport_clock = excluded.lamport_clock, data = "
        "excluded.data WHERE excluded.lamport_clock >= task_signed_messages.lamport_clock",
        task_id, clock, data);
  });
}

std::optional<std::string> TaskStore::SignedMessage(std::string_view task_id) const {
  std::shared_lock lock(st_.Mutex());
  auto r = st_.DB().QueryRow("SELECT data FROM task_signed_messages WHERE task_id = ?", task_id);
  if (!r) return std::nullopt;
  return r->Text(0);
}

}  // namespace velk::tasks
