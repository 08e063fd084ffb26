// Comments on cards, the mentions in them, and the mention outbox the mention worker drains.
#include <re2/re2.h>

#include <algorithm>

#include "internal/base/log.h"
#include "internal/kanban/kanban.h"
#include "internal/store/sqlite.h"

namespace velk::kanban {
namespace {

constexpr size_t kSnippetBytes = 200;
constexpr int64_t kMentionAttempts = 24;
constexpr int64_t kFirstRetrySeconds = 30;
constexpr int64_t kMaxRetrySeconds = 3600;

const RE2& mentionPattern() {
  static const RE2 re(R"(@(did:[a-zA-Z0-9]+:[A-Za-z0-9._\-:]+))");
  return re;
}

bool trailingPunctuation(char c) {
  return std::string_view(".,;:!?)]}\"'").find(c) != std::string_view::npos;
}

CommentRow readComment(const store::sql::Row& r) {
  return CommentRow{.ID = r.Int(0),
                    .TaskID = r.Text(1),
                    .Author = r.Text(2),
                    .Body = r.Text(3),
                    .CreatedAt = r.Int(4)};
}

}  // namespace

void to_json(nlohmann::json& j, const CommentRow& c) {
  j = nlohmann::json{{"id", c.ID},
                     {"task_id", c.TaskID},
                     {"author", c.Author},
                     {"body", c.Body},
                     {"created_at", c.CreatedAt}};
}

std::string_view CutUTF8(std::string_view text, size_t n) {
  if (text.size() <= n) return text;
  size_t end = n;
  // Step back over continuation bytes to the start of the character the cut would split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::vector<std::string> ParseMentions(std::string_view body) {
  std::vector<std::string> out;
  re2::StringPiece input(body.data(), body.size());
  std::string did;
  while (RE2::FindAndConsume(&input, mentionPattern(), &did)) {
    while (!did.empty() && trailingPunctuation(did.back())) did.pop_back();
    if (did.empty()) continue;
    if (std::find(out.begin(), out.end(), did) == out.end()) out.push_back(did);
  }
  return out;
}

std::pair<CommentRow, int> Manager::AddComment(const AddCommentReq& req) {
  if (req.TaskID.empty() || req.Author.empty() || req.Body.empty()) {
    throw Error("AddComment: task_id, author, body all required");
  }
  GetCard(req.TaskID);
  std::optional<store::sql::Tx> tx;
  try {
    tx.emplace(db_.Begin());
  } catch (const std::exception& e) {
    throw Error::Wrap("AddComment: begin", e);
  }
  const int64_t now = Now();
  int64_t comment_id = 0;
  try {
    comment_id = tx->Exec(
                       "INSERT INTO task_comments (task_id, author, body, created_at) "
                       "VALUES (?, ?, ?, ?)",
                       req.TaskID, req.Author, req.Body, now)
                     .LastInsertID;
  } catch (const std::exception& e) {
    throw Error::Wrap("AddComment insert", e);
  }
  std::vector<std::string> mentions = ParseMentions(req.Body);
  std::erase(mentions, req.Author);
  std::string snippet(CutUTF8(req.Body, kSnippetBytes));
  if (snippet.size() < req.Body.size()) snippet += "\u2026";
  txEventCollector events;
  for (const auto& did : mentions) {
    try {
      tx->Exec(
          "INSERT INTO task_mention_outbox (task_id, comment_id, mentioner_did, mentioned_did, "
          "attempts, next_try_at) VALUES (?, ?, ?, ?, 0, ?)",
          req.TaskID, comment_id, req.Author, did, now);
    } catch (const std::exception& e) {
      throw Error::Wrapf(e, "AddComment enqueue mention to {}: ", did);
    }
    events.append(*tx, req.TaskID, "card.mention", req.Author,
                  {{"mentioned_did", did}, {"comment_id", comment_id}, {"snippet", snippet}}, now);
  }
  try {
    commitTx(std::move(*tx), events);
  } catch (const std::exception& e) {
    throw Error::Wrap("AddComment commit", e);
  }
  return {CommentRow{.ID = comment_id,
                     .TaskID = req.TaskID,
                     .Author = req.Author,
                     .Body = req.Body,
                     .CreatedAt = now},
          static_cast<int>(mentions.size())};
}

std::vector<CommentRow> Manager::ListComments(std::string_view task_id, int limit) {
  if (task_id.empty()) throw Error("ListComments: task_id required");
  if (limit <= 0) limit = 50;
  std::optional<store::sql::Rows> rows;
  try {
    rows.emplace(db_.Query(
        "SELECT id, task_id, author, body, created_at FROM task_comments WHERE task_id = ? "
        "ORDER BY created_at DESC, id DESC LIMIT ?",
        task_id, int64_t{limit}));
  } catch (const std::exception& e) {
    throw Error::Wrap("ListComments", e);
  }
  std::vector<CommentRow> out;
  try {
    for (const auto& r : *rows) out.push_back(readComment(r));
  } catch (const std::exception& e) {
    throw Error::Wrap("ListComments scan", e);
  }
  return out;
}

std::vector<MentionOutboxRow> Manager::PendingMentions(int limit) {
  if (limit <= 0) limit = 50;
  std::optional<store::sql::Rows> rows;
  try {
    rows.emplace(db_.Query(
        "SELECT id, task_id, comment_id, mentioner_did, mentioned_did, attempts, next_try_at, "
        "delivered_at, abandoned_at, last_error FROM task_mention_outbox "
        "WHERE delivered_at = 0 AND abandoned_at = 0 AND next_try_at <= ? "
        "ORDER BY next_try_at, id LIMIT ?",
        Now(), int64_t{limit}));
  } catch (const std::exception& e) {
    throw Error::Wrap("PendingMentions", e);
  }
  std::vector<MentionOutboxRow> out;
  try {
    for (const auto& r : *rows) {
      out.push_back(MentionOutboxRow{.ID = r.Int(0),
                                     .TaskID = r.Text(1),
                                     .CommentID = r.Int(2),
                                     .MentionerDID = r.Text(3),
                                     .MentionedDID = r.Text(4),
                                     .Attempts = r.Int(5),
                                     .NextTryAt = r.Int(6),
                                     .DeliveredAt = r.Int(7),
                                     .AbandonedAt = r.Int(8),
                                     .LastError = r.Text(9)});
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("PendingMentions scan", e);
  }
  return out;
}

void Manager::MarkMentionDelivered(int64_t id) {
  db_.Exec("UPDATE task_mention_outbox SET delivered_at = ?, last_error = '' WHERE id = ?", Now(),
           id);
}

void Manager::MarkMentionFailed(int64_t id, std::string_view error_text) {
  auto row = db_.QueryRow("SELECT attempts FROM task_mention_outbox WHERE id = ?", id);
  if (!row) throw Error(ErrNotFound);
  const int64_t attempts = row->Int(0);
  if (attempts + 1 >= kMentionAttempts) return abandonMention(id, error_text);
  // 30 s doubled per earlier failure, capped at an hour; the shift stays far from overflow.
  const int64_t delay =
      attempts >= 7 ? kMaxRetrySeconds : std::min(kFirstRetrySeconds << attempts, kMaxRetrySeconds);
  db_.Exec(
      "UPDATE task_mention_outbox SET attempts = ?, next_try_at = ?, last_error = ? WHERE id = ?",
      attempts + 1, Now() + delay, error_text, id);
}

void Manager::abandonMention(int64_t id, std::string_view error_text) {
  auto row =
      db_.QueryRow("SELECT task_id, mentioned_did FROM task_mention_outbox WHERE id = ?", id);
  if (!row) throw Error(ErrNotFound);
  db_.Exec("UPDATE task_mention_outbox SET abandoned_at = ?, last_error = ? WHERE id = ?", Now(),
           error_text, id);
  AppendEvent(row->Text(0), "card.mention_undelivered", "system",
              {{"mentioned_did", row->Text(1)}, {"last_error", std::string(error_text)}});
}

bool Manager::PeerKnown(std::string_view did) {
  try {
    return db_.QueryRow("SELECT count(*) FROM peers WHERE did = ?", did)->Int(0) > 0;
  } catch (const std::exception& e) {
    throw Error::Wrap("PeerKnown", e);
  }
}

int MentionWorker::RunOnce() {
  auto rows = m_.PendingMentions(batch_);
  for (const auto& r : rows) processOne(r);
  return static_cast<int>(rows.size());
}

void MentionWorker::processOne(const MentionOutboxRow& row) {
  bool known = false;
  try {
    known = m_.PeerKnown(row.MentionedDID);
  } catch (const std::exception& e) {
    try {
      m_.MarkMentionFailed(row.ID, std::string("peer lookup: ") + e.what());
    } catch (const std::exception&) {
    }
    return;
  }
  if (known) {
    try {
      m_.MarkMentionDelivered(row.ID);
    } catch (const std::exception& e) {
      log::Linef("[mention-worker] mark delivered {}: {}", row.ID, e.what());
    }
    return;
  }
  try {
    m_.MarkMentionFailed(row.ID, "mentioned peer not yet in peers table");
  } catch (const std::exception&) {
    // Tried again on a later pass.
  }
}

}  // namespace velk::kanban
