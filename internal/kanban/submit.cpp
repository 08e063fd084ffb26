// Submission, review and acceptance of a card, and the required-artifact gate before a
// submission.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/kanban/kanban.h"
#include "internal/store/sqlite.h"

namespace velk::kanban {
namespace {

constexpr size_t kExcerptBytes = 500;
constexpr size_t kArtifactReadBytes = 262144;

int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

nlohmann::json listOrNull(const std::vector<std::string>& items) {
  return items.empty() ? nlohmann::json(nullptr) : nlohmann::json(items);
}

// Settles the newest pending review row of the card; the review stands without it.
void settleReview(store::sql::DB& db, std::string_view task_id, std::string_view verdict,
                  std::string_view rationale, std::string_view reviewer) {
  try {
    db.Exec(
        "UPDATE task_review SET verdict = ?, rationale = ?, reviewer_did = ?, "
        "reviewer_kind = 'human' WHERE id = (SELECT MAX(id) FROM task_review WHERE task_id = ? "
        "AND verdict = 'pending')",
        verdict, rationale, reviewer, task_id);
  } catch (const std::exception& e) {
    log::Linef("[kanban] WARN: review row of {}: {}", Prefix(task_id, 16), e.what());
  }
}

}  // namespace

std::string SubmissionExcerpt(std::string_view result) {
  if (result.size() <= kExcerptBytes) return std::string(result);
  return std::string(CutUTF8(result, kExcerptBytes)) + "\u2026";
}

std::string verifyArtifact(const RequiredArtifact& a) {
  if (a.Path.empty()) return "empty path in required_artifact";
  struct stat st {};
  if (::stat(a.Path.c_str(), &st) != 0) return fmt::format("stat: {}", std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return "expected file, found directory";
  // A FIFO or a device would block the submission or never end; only files count as work.
  if (!S_ISREG(st.st_mode)) return "expected file, found special file";
  if (a.MinBytes > 0 && st.st_size < a.MinBytes) {
    return fmt::format("size {} < min_bytes {}", static_cast<int64_t>(st.st_size), a.MinBytes);
  }
  if (a.MustContain.empty()) return {};
  int fd = ::open(a.Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fmt::format("open: {}", std::strerror(errno));
  struct stat opened {};
  // The path may have been swapped for something else between the two looks.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return "expected file, found special file";
  }
  std::string head(kArtifactReadBytes, '\0');
  size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string reason = fmt::format("read: {}", std::strerror(errno));
      ::close(fd);
      return reason;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  for (const auto& text : a.MustContain) {
    if (head.find(text) == std::string::npos)
      return fmt::format("must_contain {} not found", Quote(text));
  }
  return {};
}

void checkRequiredArtifacts(store::sql::DB& db, std::string_view task_id) {
  if (task_id.empty()) return;
  std::optional<TaskSpec> spec;
  try {
    auto row = db.QueryRow("SELECT COALESCE(spec_json, '') FROM tasks WHERE id = ?", task_id);
    if (!row) return;
    spec = DecodeStoredSpec(row->Text(0));
  } catch (const std::exception&) {
    return;
  }
  if (!spec) return;
  for (const auto& a : spec->RequiredArtifacts) {
    std::string reason = verifyArtifact(a);
    if (!reason.empty()) throw Errorf("required artifact {} failed: {}", Quote(a.Path), reason);
  }
}

Card Manager::SubmitCard(const SubmitCardReq& req, std::optional<AuditResult>* audit_out) {
  if (auto f = flow()) {
    f->SubmitCard(req);
    return GetCard(req.TaskID);
  }
  if (req.TaskID.empty() || req.Claimant.empty()) {
    throw Error("SubmitCard: task_id and claimant required");
  }
  std::optional<store::sql::Row> row;
  try {
    row = db_.QueryRow(
        "SELECT COALESCE(claimant, ''), column_key, COALESCE(spec_json, '') FROM tasks WHERE id = "
        "?",
        req.TaskID);
  } catch (const std::exception& e) {
    throw Error::Wrap("SubmitCard load", e);
  }
  if (!row) throw Error(ErrNotFound);
  const std::string claimant = row->Text(0), column = row->Text(1), spec_json = row->Text(2);
  if (claimant != req.Claimant) {
    throw Errorf("SubmitCard: claimant mismatch (db={}, caller={})", Quote(claimant),
                 Quote(req.Claimant));
  }
  if (column != "in_progress" && column != "blocked") {
    throw Errorf("SubmitCard: card in column {}, must be in_progress or blocked", Quote(column));
  }
  // Results come from agents that may paste keys they saw; nothing below stores them.
  std::string result = req.Result;
  std::vector<std::string> redacted = RedactSecrets(result);

  AuditResult audit;
  try {
    audit = AuditCompletion(db_, req.TaskID, result, req.ClaimedSpawned);
  } catch (const std::exception& e) {
    throw Error::Wrap("SubmitCard audit", e);
  }
  if (audit_out) *audit_out = audit;
  if (!audit.Pass) {
    try {
      AppendEvent(req.TaskID, "task.scope_breach", req.Claimant,
                  nlohmann::json{{"audit_failed_fanout", audit.FailedFanout}});
    } catch (const std::exception&) {
    }
    throw Errorf("SubmitCard: audit failed \u2014 {}", joined(audit.FailedFanout, "; "));
  }
  auto spec = DecodeStoredSpec(spec_json);
  const bool auto_accept = spec && spec->AcceptanceMode == "auto" &&
                           audit.MissingDoneWhen.empty() && audit.HitMustNotDo.empty();
  try {
    MoveColumn(MoveColumnReq{.TaskID = req.TaskID,
                             .ToColumn = "in_review",
                             .Mover = req.Claimant,
                             .Reason = "submission"});
  } catch (const std::exception& e) {
    throw Error::Wrap("SubmitCard move", e);
  }
  try {
    db_.Exec(
        "INSERT INTO task_review (task_id, run_id, reviewer_did, reviewer_kind, verdict, "
        "checklist_json, rationale, created_at) VALUES (?, 0, '', 'pending', 'pending', ?, ?, ?)",
        req.TaskID, nlohmann::json(audit).dump(), result, unixMillis());
  } catch (const std::exception& e) {
    throw Error::Wrap("SubmitCard write review row", e);
  }
  nlohmann::json payload{{"result_excerpt", SubmissionExcerpt(result)},
                         {"audit_missing", listOrNull(audit.MissingDoneWhen)},
                         {"audit_must_not_do", listOrNull(audit.HitMustNotDo)},
                         {"claimed_spawned", req.ClaimedSpawned},
                         {"auto_accept_pending", auto_accept}};
  if (!redacted.empty()) payload["redacted"] = redacted;
  AppendEvent(req.TaskID, "card.submitted", req.Claimant, payload);
  if (!auto_accept) return GetCard(req.TaskID);
  try {
    return acceptInternal(req.TaskID, "system", "auto-accept (clean audit)");
  } catch (const std::exception& e) {
    throw Error::Wrap("SubmitCard auto-accept", e);
  }
}

Card Manager::acceptInternal(std::string_view task_id, std::string_view acceptor,
                             std::string_view rationale) {
  Card card;
  try {
    card = MoveColumn(MoveColumnReq{.TaskID = std::string(task_id),
                                    .ToColumn = "done",
                                    .Mover = std::string(acceptor),
                                    .Reason = "acceptance: " + std::string(rationale)});
  } catch (const std::exception& e) {
    throw Error::Wrap("acceptInternal move", e);
  }
  AppendEvent(task_id, "card.accepted", acceptor, nlohmann::json{{"rationale", rationale}});
  try {
    Reconciler().OnAccepted(task_id);
  } catch (const std::exception& e) {
    try {
      AppendEvent(task_id, "task.reconciler_warn", "system", nlohmann::json{{"error", e.what()}});
    } catch (const std::exception&) {
    }
  }
  return card;
}

Card Manager::ReviewCard(const ReviewCardReq& req) {
  if (req.TaskID.empty() || req.Reviewer.empty()) {
    throw Error("ReviewCard: task_id and reviewer required");
  }
  if (req.Verdict != "accept" && req.Verdict != "reject") {
    throw Errorf("ReviewCard: verdict must be 'accept' or 'reject'; got {}", Quote(req.Verdict));
  }
  std::optional<store::sql::Row> row;
  try {
    row = db_.QueryRow(
        "SELECT COALESCE(claimant, ''), column_key, COALESCE(publisher, ''), "
        "COALESCE(reviewer_did, '') FROM tasks WHERE id = ?",
        req.TaskID);
  } catch (const std::exception& e) {
    throw Error::Wrap("ReviewCard load", e);
  }
  if (!row) throw Error(ErrNotFound);
  const std::string claimant = row->Text(0), column = row->Text(1);
  if (req.Reviewer == claimant) {
    throw Error("ReviewCard: reviewer must not equal claimant (K151 v3 \u00a76.4)");
  }
  if (column != "in_review") {
    throw Errorf("ReviewCard: card in column {}, must be in_review", Quote(column));
  }
  checkMover(CardRoles{.Publisher = row->Text(2), .Claimant = claimant, .Reviewer = row->Text(3)},
             "in_review", req.Verdict == "accept" ? "done" : "ready", req.Reviewer);
  if (req.Verdict == "accept") {
    Card card = acceptInternal(req.TaskID, req.Reviewer, req.Rationale);
    settleReview(db_, req.TaskID, "accept", req.Rationale, req.Reviewer);
    return card;
  }
  try {
    MoveColumn(MoveColumnReq{.TaskID = req.TaskID,
                             .ToColumn = "ready",
                             .Mover = req.Reviewer,
                             .Reason = "rejection: " + req.Rationale});
  } catch (const std::exception& e) {
    throw Error::Wrap("ReviewCard reject move", e);
  }
  try {
    db_.Exec("UPDATE tasks SET claimant = NULL, claim_lock = '', claim_expires = 0 WHERE id = ?",
             req.TaskID);
  } catch (const std::exception& e) {
    throw Error::Wrap("ReviewCard reject clear claim", e);
  }
  try {
    db_.Exec("UPDATE tasks SET failure_count = failure_count + 1 WHERE id = ?", req.TaskID);
  } catch (const std::exception& e) {
    throw Error::Wrap("ReviewCard inc failure_count", e);
  }
  std::optional<Card> card;
  try {
    card = GetCard(req.TaskID);
  } catch (const std::exception&) {
  }
  settleReview(db_, req.TaskID, "reject", req.Rationale, req.Reviewer);
  AppendEvent(req.TaskID, "card.rejected", req.Reviewer,
              nlohmann::json{{"rationale", req.Rationale}});
  if (!card) throw Errorf("ReviewCard: card {} not readable after rejection", req.TaskID);
  return *card;
}

}  // namespace velk::kanban
