// Transaction-level steps of the dispute store shared by its files (the store, the time-out
// sweep, the panel selector). The caller holds the store's exclusive lock and owns tx.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/disputes/disputes.h"
#include "internal/store/sqlite.h"

namespace velk::store {
class Store;
}

namespace velk::disputes::detail {

// Runs a step, wrapping its failure in the step's name.
template <typename F>
auto wrapped(std::string_view context, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    throw Error::Wrap(context, e);
  }
}

store::sql::Tx begin(store::Store& st);
void createSeenTable(store::Store& st);
void createInvitationTables(store::Store& st);
void commit(store::sql::Tx& tx);
std::optional<Dispute> findDisputeTx(store::sql::Tx& tx, std::string_view id);
Dispute getDisputeTx(store::sql::Tx& tx, std::string_view id);
std::vector<PanelMember> panelTx(store::sql::Tx& tx, std::string_view id);
Tally tallyTx(store::sql::Tx& tx, std::string_view id);
Dispute settleTx(store::sql::Tx& tx, const std::string& id, const std::string& now);
Dispute autoSplitTx(store::sql::Tx& tx, const std::string& id, const std::string& now);
// Sends a task still waiting in "disputed" to its end by a task verdict.
void settleTaskTx(store::sql::Tx& tx, const std::string& task_id, const std::string& verdict,
                  double ratio, const std::string& now);
// Settles the dispute's task by an outcome, when the task still waits in "disputed".
void endWithOutcomeTx(store::sql::Tx& tx, const Dispute& d, std::string_view outcome,
                      const std::string& now);
// Closes an appeal and its dispute and settles the task by the verdict (upheld) or the verdict
// reversed (overturned). An appeal closed by time-out costs no reputation and keeps the
// dispute's outcome.
void endAppealTx(store::sql::Tx& tx, const Appeal& a, std::string_view outcome, bool by_timeout,
                 const std::string& now);
// Notes a task a move of the running store call sent to its end; the call's settledScope tells
// the store's listener of it once the call committed.
void noteSettledTask(const std::string& task_id);

// Collects the tasks one store call settles and tells them to told (may be empty) when the call
// returns normally: declared before the call takes the store's lock, so that told runs after the
// lock is released and may read the store. A call that throws committed nothing and tells
// nothing; a throw of told is swallowed.
class settledScope {
 public:
  explicit settledScope(const std::function<void(const std::string&)>& told);
  ~settledScope();
  settledScope(const settledScope&) = delete;
  settledScope& operator=(const settledScope&) = delete;

 private:
  const std::function<void(const std::string&)>& told_;
  std::vector<std::string> ids_;
  std::vector<std::string>* outer_;
  int uncaught_;
};

void closeDisputeTx(store::sql::Tx& tx, const std::string& id, std::string_view state,
                    std::string_view outcome, const std::string& now);

}  // namespace velk::disputes::detail
