// Card messages: their JSON text, signature and checks, and applying one to this node's store.
#include "internal/kanban/remote.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <set>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/identity/identity.h"
#include "internal/kanban/cards_internal.h"
#include "internal/store/sqlite.h"
#include "jws/jws.h"

namespace velk::kanban {
namespace {

using json = nlohmann::json;

constexpr size_t kMaxTitle = 1024;
constexpr size_t kMaxDescription = 16 * 1024;
constexpr size_t kMaxSpec = 64 * 1024;
constexpr size_t kMaxShort = 256;
constexpr size_t kMaxPayload = 64 * 1024;

const std::set<std::string, std::less<>>& cardActions() {
  static const std::set<std::string, std::less<>> kActions{
      "card.created",   "card.spawn_batch",      "card.moved",
      "card.paused",    "card.resumed",          "card.submitted",
      "card.accepted",  "card.rejected",         "card.released",
      "card.handoff",   "card.handoff_accepted", "card.handoff_declined",
      "card.checkpoint"};
  return kActions;
}

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw Errorf("card message: {} must be a string", key);
  return it->get<std::string>();
}

int64_t integer(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw Errorf("card message: {} must be an integer", key);
  return it->get<int64_t>();
}

json cardJSON(const Card& c) { return json(c); }

Card cardFromJSON(const json& j) {
  if (!j.is_object()) throw Error("card message: card must be an object");
  Card c{.ID = text(j, "id"),
         .Title = text(j, "title"),
         .Description = text(j, "description"),
         .Publisher = text(j, "publisher"),
         .Claimant = text(j, "claimant"),
         .BoardID = text(j, "board_id"),
         .ColumnKey = text(j, "column_key"),
         .State = text(j, "state"),
         .BundleCID = text(j, "bundle_cid"),
         .TemplateCID = text(j, "template_cid"),
         .ParentTaskID = text(j, "parent_task_id"),
         .AcceptanceMode = text(j, "acceptance_mode"),
         .ReviewerDID = text(j, "reviewer_did"),
         .DepsCountRemaining = integer(j, "deps_count_remaining"),
         .HandoffTarget = text(j, "handoff_target"),
         .RunPauseReason = text(j, "run_pause_reason"),
         .FailureCount = integer(j, "failure_count"),
         .CreatedAt = text(j, "created_at")};
  if (auto it = j.find("spec"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw Error("card message: spec must be an object");
    if (it->dump().size() > kMaxSpec) throw Error("card message: spec too large");
    try {
      c.Spec = SpecFromJSON(*it);
    } catch (const std::exception& e) {
      throw Error::Wrap("card message: spec", e);
    }
  }
  return c;
}

json eventJSON(const TaskEventRow& e) {
  return json{{"ID", e.ID},       {"TaskID", e.TaskID},   {"Kind", e.Kind},
              {"Actor", e.Actor}, {"Payload", e.Payload}, {"CreatedAt", e.CreatedAt}};
}

TaskEventRow eventFromJSON(const json& j) {
  if (!j.is_object()) throw Error("card message: event must be an object");
  TaskEventRow e{.ID = integer(j, "ID"),
                 .TaskID = text(j, "TaskID"),
                 .Kind = text(j, "Kind"),
                 .Actor = text(j, "Actor"),
                 .CreatedAt = integer(j, "CreatedAt")};
  if (auto it = j.find("Payload"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw Error("card message: event payload must be an object");
    e.Payload = *it;
  }
  return e;
}

json unsignedJSON(const cardGossipMsg& m) {
  json j{{"action", m.Action},
         {"card", cardJSON(m.Card)},
         {"event", eventJSON(m.Event)},
         {"sender", m.Sender},
         {"version", m.Version}};
  if (!m.BoardScope.empty()) j["board_scope"] = m.BoardScope;
  return j;
}

bool isCardID(std::string_view id) {
  if (id.size() != 14 || id.substr(0, 2) != "t_") return false;
  return std::all_of(id.begin() + 2, id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isBoardID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == '-' || c == '.';
  });
}

void requireDID(std::string_view what, std::string_view did, bool may_be_empty) {
  if (did.empty()) {
    if (may_be_empty) return;
    throw Errorf("card message: {} required", what);
  }
  bool ok = did.size() <= 128 && did.substr(0, 9) == "did:key:z";
  if (ok) {
    try {
      ok = identity::DIDToPublicKey(did).size() == 32 &&
           identity::PublicKeyToDID(identity::DIDToPublicKey(did)) == did;
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok) throw Errorf("card message: {} is not a did:key DID", what);
}

void bounded(std::string_view what, std::string_view v, size_t max) {
  if (v.size() > max) throw Errorf("card message: {} longer than {} bytes", what, max);
}

bool isOrgScope(std::string_view scope) { return scope.substr(0, 4) == "org:"; }

std::string specText(const std::optional<TaskSpec>& s) {
  return s ? jws::Canonicalize(json::parse(ToJSONValue(*s).dump())) : "";
}

// "auto" is what an empty acceptance mode means everywhere.
std::string modeOf(std::string_view m) { return m.empty() ? "auto" : std::string(m); }

[[noreturn]] void deny(std::string_view why) { throw Error(ErrPermissionDenied, std::string(why)); }

}  // namespace

std::string_view RemoteAppliedName(RemoteApplied r) {
  switch (r) {
    case RemoteApplied::kApplied:
      return "applied";
    case RemoteApplied::kEventOnly:
      return "event only";
    case RemoteApplied::kStale:
      return "stale";
  }
  return "";
}

std::string EncodeCardMsg(const cardGossipMsg& m) {
  json j = unsignedJSON(m);
  if (!m.Sig.empty()) j["sig"] = m.Sig;
  return j.dump();
}

cardGossipMsg DecodeCardMsg(std::string_view data) {
  if (data.size() > kMaxCardMessage) throw Error("card message: longer than 1 MiB");
  json j = ParseJSONOrDiscard(data);
  if (j.is_discarded() || !j.is_object()) throw Error("card message: not a JSON object");
  cardGossipMsg m;
  m.Action = text(j, "action");
  auto card = j.find("card");
  if (card == j.end()) throw Error("card message: card required");
  m.Card = cardFromJSON(*card);
  if (auto ev = j.find("event"); ev != j.end() && !ev->is_null()) m.Event = eventFromJSON(*ev);
  m.BoardScope = text(j, "board_scope");
  m.Sender = text(j, "sender");
  m.Version = integer(j, "version");
  m.Sig = text(j, "sig");
  return m;
}

std::string cardSignedPayload(const cardGossipMsg& m) { return jws::Canonicalize(unsignedJSON(m)); }

void SignCardMsg(cardGossipMsg& m, std::string_view private_key, std::string_view did) {
  m.Sender = std::string(did);
  m.Sig = jws::Sign(private_key, did, cardSignedPayload(m));
}

void VerifyCardMsg(const cardGossipMsg& m) {
  if (m.Sig.empty()) throw Error("unsigned");
  const std::string sender = m.Sender;
  jws::KeyResolverFunc resolver([&sender](std::string_view kid) -> std::string {
    if (kid != sender) throw Errorf("key id {} is not the sender", Quote(std::string(kid)));
    requireDID("sender", sender, false);
    return identity::DIDToPublicKey(sender);
  });
  jws::Verify(m.Sig, cardSignedPayload(m), resolver);
}

void validateCardMsg(const cardGossipMsg& m) {
  if (!cardActions().contains(m.Action)) {
    throw Errorf("card message: unknown action {}", Quote(CutUTF8(m.Action, 64)));
  }
  const Card& c = m.Card;
  if (!isCardID(c.ID)) throw Error("card message: card id is not a card ID");
  if (!isBoardID(c.BoardID)) throw Error("card message: board_id malformed");
  requireDID("sender", m.Sender, false);
  requireDID("publisher", c.Publisher, false);
  requireDID("claimant", c.Claimant, true);
  requireDID("reviewer_did", c.ReviewerDID, true);
  requireDID("handoff_target", c.HandoffTarget, true);
  if (!c.ParentTaskID.empty() && !isCardID(c.ParentTaskID)) {
    throw Error("card message: parent_task_id is not a card ID");
  }
  if (!AllowedTargets(c.ColumnKey)) throw Error("card message: unknown column");
  if (StateForColumn(c.ColumnKey) != c.State) {
    throw Error("card message: state does not belong to the column");
  }
  if (!c.Spec) throw Error("card message: card carries no spec");
  bounded("title", c.Title, kMaxTitle);
  bounded("description", c.Description, kMaxDescription);
  for (auto [what, v] : {std::pair{"bundle_cid", &c.BundleCID},
                         {"template_cid", &c.TemplateCID},
                         {"acceptance_mode", &c.AcceptanceMode},
                         {"created_at", &c.CreatedAt},
                         {"run_pause_reason", &c.RunPauseReason}}) {
    bounded(what, *v, kMaxShort);
  }
  if (!c.RunPauseReason.empty()) {
    const auto& reasons = PauseReasons();
    if (std::find(reasons.begin(), reasons.end(), c.RunPauseReason) == reasons.end()) {
      throw Error("card message: unknown pause reason");
    }
  }
  if (c.DepsCountRemaining < 0 || c.DepsCountRemaining > 100000 || c.FailureCount < 0 ||
      c.FailureCount > 100000) {
    throw Error("card message: counter out of range");
  }
  if (isOrgScope(m.BoardScope)) throw Error("card message: organisation boards are not supported");
  bounded("board_scope", m.BoardScope, kMaxShort);
  if (m.Version <= 0) throw Error("card message: version required");
  const TaskEventRow& e = m.Event;
  if (e.TaskID != c.ID || e.Kind != m.Action || e.Actor != m.Sender) {
    throw Error("card message: event is not the sender's event of this card and action");
  }
  if (e.CreatedAt <= 0) throw Error("card message: event time required");
  if (!e.Payload.is_null() && e.Payload.dump().size() > kMaxPayload) {
    throw Error("card message: event payload too large");
  }
}

void checkRemoteChange(const std::optional<Card>& local, const cardGossipMsg& m) {
  const Card& in = m.Card;
  const std::string& s = m.Sender;
  if (!local) {
    if (s != in.Publisher) deny("a new card is taken only from its publisher");
    return;
  }
  const Card& l = *local;
  const bool publisher = s == l.Publisher;
  const bool claimant = !l.Claimant.empty() && s == l.Claimant;
  const bool reviewer = s == (l.ReviewerDID.empty() ? l.Publisher : l.ReviewerDID);
  const bool target = !l.HandoffTarget.empty() && s == l.HandoffTarget;
  // A claim: a ready, unclaimed card taken by the sender for itself.
  const bool claims = l.Claimant.empty() && in.Claimant == s && l.ColumnKey == "ready";
  if (!publisher && !claimant && !reviewer && !target && !claims) {
    deny("the sender holds no role on this card");
  }
  if (in.Publisher != l.Publisher || in.BoardID != l.BoardID) {
    deny("publisher and board never change");
  }
  if (!publisher &&
      (in.Title != l.Title || in.Description != l.Description ||
       modeOf(in.AcceptanceMode) != modeOf(l.AcceptanceMode) || in.ReviewerDID != l.ReviewerDID ||
       specText(in.Spec) != specText(l.Spec) || in.DepsCountRemaining != l.DepsCountRemaining)) {
    deny("title, spec, acceptance mode, reviewer and dependencies change only by the publisher");
  }
  if (m.Action == "card.checkpoint" && !claimant) deny("only the claimant checkpoints");
  if (in.Claimant != l.Claimant) {
    const bool to_self = in.Claimant == s;
    const bool cleared = in.Claimant.empty() && (publisher || claimant || reviewer);
    if (!(to_self && (claims || target)) && !cleared) {
      deny("a claim is taken only by the sender for itself");
    }
  }
  if (in.HandoffTarget != l.HandoffTarget) {
    const bool offer = l.HandoffTarget.empty() && claimant && in.HandoffTarget != s;
    const bool settle = in.HandoffTarget.empty() && (target || claimant);
    if (!offer && !settle) deny("only the claimant offers a hand-off, only its target settles it");
  }
  if (in.RunPauseReason != l.RunPauseReason && !publisher && !claimant) {
    deny("only the publisher or the claimant pauses a card");
  }
  if (in.ColumnKey != l.ColumnKey) {
    CardRoles roles{.Publisher = l.Publisher,
                    .Claimant = claims || (target && in.Claimant == s) ? s : l.Claimant,
                    .Reviewer = l.ReviewerDID};
    // The claimant's node accepts a card of automatic acceptance by itself.
    const bool auto_accept = l.ColumnKey == "in_review" && in.ColumnKey == "done" && claimant &&
                             modeOf(l.AcceptanceMode) == "auto";
    if (!auto_accept) checkMover(roles, l.ColumnKey, in.ColumnKey, s);
  }
}

// ---- applying ----

void Manager::ensureCardTables() {
  std::call_once(card_tables_once_, [this] {
    db_.Exec(
        "CREATE TABLE IF NOT EXISTS card_versions (task_id TEXT PRIMARY KEY, "
        "version INTEGER NOT NULL DEFAULT 0)");
    db_.Exec(
        "CREATE TABLE IF NOT EXISTS card_messages_seen (task_id TEXT NOT NULL, sender TEXT NOT "
        "NULL, version INTEGER NOT NULL, PRIMARY KEY (task_id, sender, version))");
  });
}

int64_t Manager::NextCardVersion(std::string_view card_id) {
  ensureCardTables();
  try {
    auto row = db_.QueryRow(
        "INSERT INTO card_versions (task_id, version) VALUES (?, 1) ON CONFLICT(task_id) DO "
        "UPDATE SET version = version + 1 RETURNING version",
        card_id);
    return row ? row->Int(0) : 1;
  } catch (const std::exception& e) {
    throw Error::Wrap("NextCardVersion", e);
  }
}

RemoteApplied Manager::ApplyRemoteCardEvent(const cardGossipMsg& m) {
  validateCardMsg(m);
  ensureCardTables();
  const Card& in = m.Card;
  std::optional<store::sql::Tx> tx;
  try {
    tx.emplace(db_.Begin());
  } catch (const std::exception& e) {
    throw Error::Wrap("ApplyRemoteCardEvent: begin", e);
  }
  std::optional<Card> local;
  int64_t stored_version = 0;
  std::string stored_spec;
  try {
    if (auto r = tx->QueryRow(std::string(kCardColumns) + " WHERE id = ?", in.ID)) {
      local = readCard(*r);
    }
    if (auto r = tx->QueryRow("SELECT spec_json FROM tasks WHERE id = ?", in.ID)) {
      stored_spec = r->Text(0);
    }
    if (auto r = tx->QueryRow("SELECT version FROM card_versions WHERE task_id = ?", in.ID)) {
      stored_version = r->Int(0);
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("ApplyRemoteCardEvent: read", e);
  }
  if (local && stored_spec == "{}") {
    deny("a marketplace task changes only through the task routes");
  }
  checkRemoteChange(local, m);

  bool seen = false;
  try {
    seen =
        tx->QueryRow(
              "SELECT 1 FROM card_messages_seen WHERE task_id = ? AND sender = ? AND version = ?",
              in.ID, m.Sender, m.Version)
            .has_value();
  } catch (const std::exception& e) {
    throw Error::Wrap("ApplyRemoteCardEvent: dedup check", e);
  }
  const bool newer = m.Version > stored_version;
  if (!newer && seen) return RemoteApplied::kStale;

  const int64_t now = Now();
  const std::string now_text = utcText(now);
  if (newer) {
    try {
      auto board = tx->QueryRow("SELECT owner_did FROM boards WHERE id = ?", in.BoardID);
      if (!board) {
        if (m.Sender != in.Publisher) deny("a board is created only for its owner");
        tx->Exec(
            "INSERT INTO boards (id, name, owner_did, scope, description, columns_json, "
            "created_at, archived_at) VALUES (?, ?, ?, ?, '', ?, ?, 0)",
            in.BoardID, in.BoardID, m.Sender, m.BoardScope, kDefaultColumnsJSON, now);
      }
      for (const std::string* did :
           {&in.Publisher, &in.Claimant, &in.HandoffTarget, &in.ReviewerDID}) {
        if (!did->empty()) tx->Exec("INSERT OR IGNORE INTO peers (did) VALUES (?)", *did);
      }
      const std::string spec = ToJSON(*in.Spec);
      std::optional<std::string> claimant;
      if (!in.Claimant.empty()) claimant = in.Claimant;
      if (!local) {
        tx->Exec(
            "INSERT INTO tasks (id, title, description, publisher, claimant, reward, mode, state, "
            "board_id, column_key, spec_json, bundle_cid, template_cid, parent_task_id, "
            "acceptance_mode, reviewer_did, deps_count_remaining, handoff_target, "
            "run_pause_reason, failure_count, state_entered_at, created_at) "
            "VALUES (?, ?, ?, ?, ?, 0, '', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            in.ID, in.Title, in.Description, in.Publisher, claimant, in.State, in.BoardID,
            in.ColumnKey, spec, in.BundleCID, in.TemplateCID, in.ParentTaskID,
            modeOf(in.AcceptanceMode), in.ReviewerDID, in.DepsCountRemaining, in.HandoffTarget,
            in.RunPauseReason, in.FailureCount, now_text,
            in.CreatedAt.empty() ? now_text : in.CreatedAt);
      } else {
        const bool moved = local->ColumnKey != in.ColumnKey || local->State != in.State;
        tx->Exec(
            "UPDATE tasks SET claimant = ?, state = ?, column_key = ?, spec_json = ?, "
            "acceptance_mode = ?, reviewer_did = ?, deps_count_remaining = ?, handoff_target = ?, "
            "run_pause_reason = ?, failure_count = MAX(failure_count, ?), "
            "state_entered_at = CASE WHEN ? THEN ? ELSE state_entered_at END WHERE id = ?",
            claimant, in.State, in.ColumnKey, spec, modeOf(in.AcceptanceMode), in.ReviewerDID,
            in.DepsCountRemaining, in.HandoffTarget, in.RunPauseReason, in.FailureCount,
            moved ? 1 : 0, now_text, in.ID);
      }
      tx->Exec(
          "INSERT INTO card_versions (task_id, version) VALUES (?, ?) ON CONFLICT(task_id) DO "
          "UPDATE SET version = excluded.version",
          in.ID, m.Version);
    } catch (const Error& e) {
      if (Is(e, ErrPermissionDenied)) throw;
      throw Error::Wrap("ApplyRemoteCardEvent: upsert card", e);
    } catch (const std::exception& e) {
      throw Error::Wrap("ApplyRemoteCardEvent: upsert card", e);
    }
  } else if (!local) {
    return RemoteApplied::kStale;  // cannot happen: a stored version has its card
  }

  TaskEventRow ev = m.Event;
  ev.ID = 0;
  txEventCollector events;
  if (!seen) {
    try {
      tx->Exec("INSERT INTO card_messages_seen (task_id, sender, version) VALUES (?, ?, ?)", in.ID,
               m.Sender, m.Version);
      tx->Exec(
          "INSERT INTO task_events (task_id, run_id, kind, payload, actor_did, created_at) "
          "VALUES (?, 0, ?, ?, ?, ?)",
          ev.TaskID, ev.Kind, ev.Payload.is_null() ? std::string("{}") : EncodePayload(ev.Payload),
          ev.Actor, ev.CreatedAt);
      auto id = tx->QueryRow("SELECT last_insert_rowid()");
      ev.ID = id ? id->Int(0) : 0;
    } catch (const std::exception& e) {
      throw Error::Wrap("ApplyRemoteCardEvent: insert event", e);
    }
  }
  try {
    tx->Commit();
  } catch (const std::exception& e) {
    throw Error::Wrap("ApplyRemoteCardEvent: commit", e);
  }
  if (ev.ID != 0) {
    TaskEventRow hooked = ev;
    hooked.CreatedAt = 0;
    deliver(hooked);
  }
  return newer ? RemoteApplied::kApplied : RemoteApplied::kEventOnly;
}

}  // namespace velk::kanban
