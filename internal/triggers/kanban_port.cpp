#include "internal/triggers/kanban_port.h"

#include <chrono>

#include "internal/base/error.h"
#include "internal/kanban/kanban.h"
#include "internal/store/sqlite.h"

namespace velk::triggers {

using nlohmann::json;

namespace {

// The first n bytes and "...", never splitting a character (titles become JSON later).
std::string cut(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "...";
}

std::string first16(std::string_view did) {
  std::string out;
  for (char ch : did.substr(0, 16)) {
    if (ch != '.') out += ch;
  }
  return out;
}

WatchEvent cardEvent(const char* cls, const kanban::Card& c, std::string peer, std::string title,
                     std::string snippet, Urgency level, bool direct) {
  WatchEvent e;
  e.Class = cls;
  e.TaskID = c.ID;
  e.PeerDID = std::move(peer);
  e.Title = std::move(title);
  e.Snippet = std::move(snippet);
  e.Level = level;
  e.Direct = direct;
  return e;
}

}  // namespace

ManagerPort::ManagerPort(kanban::Manager& m, std::shared_ptr<kanban::Outbound> out,
                         std::string self_did)
    : m_(m), out_(std::move(out)), self_(std::move(self_did)) {}

std::optional<GateCard> ManagerPort::Card(const std::string& id) {
  try {
    // Rows the marketplace made share the table but are no cards.
    if (m_.MarketplaceTask(id)) return std::nullopt;
    kanban::Card c = m_.GetCard(id);
    return GateCard{.ID = c.ID,
                    .Title = c.Title,
                    .Column = c.ColumnKey,
                    .Claimant = c.Claimant,
                    .BoardID = c.BoardID};
  } catch (const std::exception& e) {
    if (Is(e, kanban::ErrNotFound)) return std::nullopt;
    throw;
  }
}

void ManagerPort::MoveToInProgress(const std::string& id, const std::string& reason) {
  kanban::Card c =
      m_.MoveColumn({.TaskID = id, .ToColumn = "in_progress", .Mover = self_, .Reason = reason});
  // Other nodes holding the board learn of the claim as they would of a move through the route.
  if (out_) out_->Broadcast->BroadcastCard("card.moved", c, nullptr);
}

OrgClaim ManagerPort::ClaimThroughOrg(const GateCard& card, const std::string& reason) {
  if (!out_ || card.BoardID.empty()) return OrgClaim::kLocal;
  std::string scope;
  try {
    scope = m_.GetBoard(card.BoardID).Scope;
  } catch (const std::exception&) {
    return OrgClaim::kLocal;
  }
  if (!scope.starts_with("org:") || scope.size() <= 4) return OrgClaim::kLocal;
  const std::string ref = scope.substr(4);
  std::optional<kanban::OrgRow> org;
  try {
    org = out_->Orgs->lookupOrgByRef(ref);
  } catch (const std::exception&) {
    return OrgClaim::kFailed;
  }
  if (!org) return OrgClaim::kFailed;  // an organisation this node does not know
  if (org->IsSelfManaged) return OrgClaim::kLocal;
  kanban::OrgCentralReply reply;
  try {
    reply = out_->Orgs->CallOrgCentral(
        ref, "cards.move",
        {{"task_id", card.ID}, {"to_column", "in_progress"}, {"reason", reason}});
  } catch (const std::exception&) {
    return OrgClaim::kFailed;
  }
  if (!reply.OK) return OrgClaim::kFailed;
  if (reply.Payload.is_null() || (reply.Payload.is_object() && reply.Payload.empty())) {
    return OrgClaim::kNoAnswer;
  }
  if (reply.Payload.is_object()) {
    auto ok = reply.Payload.find("ok");
    if (ok != reply.Payload.end() && ok->is_boolean() && !ok->get<bool>()) return OrgClaim::kFailed;
  }
  return OrgClaim::kOk;
}

int64_t ManagerPort::OpenRun(const std::string& task_id, const std::string& claimant) {
  const int64_t now = m_.Now();
  return m_.DB()
      .Exec(
          "INSERT INTO task_runs (task_id, claimant, status, started_at, last_heartbeat, "
          "last_output_at, material_progress_at, adapter_id, workdir) "
          "VALUES (?, ?, 'running', ?, ?, ?, ?, 'k164-exec', '')",
          task_id, claimant, now, now, now, now)
      .LastInsertID;
}

void ManagerPort::HeartbeatRun(int64_t run_id) { m_.HeartbeatRun(run_id); }

std::optional<std::string> ManagerPort::RunningTaskOf(int64_t run_id) {
  auto row =
      m_.DB().QueryRow("SELECT task_id FROM task_runs WHERE id = ? AND status = 'running'", run_id);
  if (!row) return std::nullopt;
  return row->Text(0);
}

bool ManagerPort::CloseRun(int64_t run_id, const std::string& status, const std::string& error) {
  return m_.DB()
             .Exec(
                 "UPDATE task_runs SET status = ?, ended_at = ?, error = ? "
                 "WHERE id = ? AND status = 'running'",
                 status, m_.Now(), error, run_id)
             .RowsAffected > 0;
}

std::optional<std::pair<int64_t, std::string>> ManagerPort::LatestRunningRun(
    const std::string& claimant) {
  // Only the kanban's runs (they name an adapter); a marketplace claim's run is not a session.
  auto row = m_.DB().QueryRow(
      "SELECT id, task_id FROM task_runs WHERE claimant = ? AND status = 'running' "
      "AND adapter_id IS NOT NULL AND adapter_id != '' ORDER BY started_at DESC, id DESC LIMIT 1",
      claimant);
  if (!row) return std::nullopt;
  return std::pair{row->Int(0), row->Text(1)};
}

void ManagerPort::AppendRunFailed(const std::string& task_id, const json& payload) {
  m_.AppendEvent(task_id, "task.run_failed", "system", payload);
}

WatchEvent CardCreatedEvent(const kanban::Card& c, bool direct) {
  return cardEvent("card.created", c, c.Publisher, "Card created: " + cut(c.Title, 80),
                   "board=" + c.BoardID + " column=" + c.ColumnKey,
                   direct ? Urgency::kHigh : Urgency::kMedium, direct);
}

WatchEvent CardReleasedEvent(const kanban::Card& c, bool direct, int64_t now_unix_nanos) {
  WatchEvent e = CardCreatedEvent(c, direct);
  e.Snippet += " release=1";
  e.Key = "card.created:" + c.ID + ":release-" + std::to_string(now_unix_nanos);
  return e;
}

WatchEvent CardAssignedEvent(const kanban::Card& c) {
  return cardEvent("card.assigned", c, c.Publisher, "Assigned: " + cut(c.Title, 80),
                   "board=" + c.BoardID, Urgency::kHigh, true);
}

WatchEvent CardHandoffEvent(const kanban::Card& c, const std::string& from_did) {
  return cardEvent("card.handoff", c, from_did, "Handoff offered: " + cut(c.Title, 80),
                   "from " + first16(from_did), Urgency::kHigh, true);
}

WatchEvent CardCheckpointEvent(const kanban::Card& c, const std::string& note) {
  return cardEvent("card.checkpoint", c, c.Claimant, "Checkpoint: " + cut(c.Title, 80),
                   cut(note, 200), Urgency::kLow, false);
}

WatchEvent CardReviewReadyEvent(const kanban::Card& c) {
  return cardEvent("card.review_ready", c, c.Claimant, "Review requested: " + cut(c.Title, 80),
                   "submitted by " + first16(c.Claimant), Urgency::kHigh, true);
}

WatchEvent CardDoneEvent(const kanban::Card& c) {
  return cardEvent("card.done", c, c.Publisher, "Done: " + cut(c.Title, 80), "board=" + c.BoardID,
                   Urgency::kLow, false);
}

WatchEvent CardSubmitRejectedEvent(const kanban::Card& c, const std::string& reason) {
  return cardEvent("card.submit_rejected", c, c.Claimant, "Submit rejected: " + cut(c.Title, 80),
                   cut(reason, 400), Urgency::kHigh, true);
}

void CardWatchEvents::send(WatchEvent e) noexcept {
  if (e.TaskID.empty()) return;  // an absent card publishes nothing
  try {
    publish_(std::move(e));
  } catch (const std::exception&) {
  }
}

void CardWatchEvents::CardCreated(const kanban::Card& card, bool direct) {
  send(CardCreatedEvent(card, direct));
}
void CardWatchEvents::CardAssigned(const kanban::Card& card) { send(CardAssignedEvent(card)); }
void CardWatchEvents::CardReviewReady(const kanban::Card& card) {
  send(CardReviewReadyEvent(card));
}
void CardWatchEvents::CardDone(const kanban::Card& card) { send(CardDoneEvent(card)); }
void CardWatchEvents::CardSubmitRejected(const kanban::Card& card, std::string_view reason) {
  send(CardSubmitRejectedEvent(card, std::string(reason)));
}
void CardWatchEvents::CardReleased(const kanban::Card& card) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  send(CardReleasedEvent(card, false, ns));
}
void CardWatchEvents::CardHandoff(const kanban::Card& card, std::string_view from_did) {
  send(CardHandoffEvent(card, std::string(from_did)));
}
void CardWatchEvents::CardCheckpoint(const kanban::Card& card, std::string_view summary) {
  send(CardCheckpointEvent(card, std::string(summary)));
}

}  // namespace velk::triggers
