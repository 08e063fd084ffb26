// The board and card routes of the local API. Every route acts as this node: its DID publishes,
// moves, submits, reviews and pauses; no route takes the acting DID from the request.
#include "internal/kanban/routes.h"

#include <map>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/identity/identity.h"
#include "internal/kanban/audit.h"
#include "internal/kanban/kanban.h"
#include "internal/kanban/runtime.h"
#include "internal/orchestrator/orchestrator.h"
#include "internal/store/dberror.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"

namespace velk::kanban {
namespace {

using daemon::HTTPError;
using daemon::Reply;
using daemon::Request;
using daemon::Response;
using daemon::Services;
using json = nlohmann::json;

constexpr std::string_view kBadJSON = "invalid JSON: ";

json decodeBody(const Request& q) {
  json v;
  try {
    v = json::parse(q.Body);
  } catch (const json::exception& e) {
    throw HTTPError(400, std::string(kBadJSON) + e.what());
  }
  if (!v.is_object()) throw HTTPError(400, std::string(kBadJSON) + "body must be a JSON object");
  return v;
}

template <class T>
T member(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return T{};
  try {
    return it->get<T>();
  } catch (const json::exception& e) {
    throw HTTPError(400, fmt::format("{}{}: {}", kBadJSON, name, e.what()));
  }
}

json listOrNull(const std::vector<std::string>& v) { return v.empty() ? json(nullptr) : json(v); }

template <class T>
json arrayOrNull(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  json out = json::array();
  for (const auto& x : v) out.push_back(json(x));
  return out;
}

void answer(Response& a, std::optional<Response> routed) { a = std::move(*routed); }

}  // namespace

void mapKanbanError(Response& res, const std::exception& e) {
  struct entry {
    const Sentinel* s;
    int status;
  };
  if (const auto* err = dynamic_cast<const Error*>(&e)) {
    for (const entry& m : {entry{&ErrNotFound, 404}, entry{&ErrAlreadyExists, 409},
                           entry{&ErrPermissionDenied, 403}, entry{&ErrPeerQuarantined, 403},
                           entry{&ErrWIPLimitReached, 429}, entry{&ErrCardDone, 409}}) {
      if (Is(*err, *m.s)) return res.Error(m.status, e.what());
    }
    // A store that fails is no fault of the request.
    if (Is(*err, store::sql::ErrDatabase)) return res.Error(500, e.what());
  }
  res.Error(400, e.what());
}

Routes::Routes(std::shared_ptr<Outbound> out) : out_(std::move(out)) {}

Manager& Routes::manager(const Services& s) const {
  if (auto* m = s.Find<Manager>()) return *m;
  throw HTTPError(503, "kanban: no database");
}

void Routes::firePromotedChildren(const Services& s, std::string_view card_id) const {
  Manager& m = manager(s);
  std::vector<std::string> ids;
  try {
    for (const auto& r :
         m.DB().Query("SELECT l.child_id FROM task_links l JOIN tasks t ON t.id = l.child_id "
                      "WHERE l.parent_id = ? AND l.rel = 'depends_on' AND t.column_key = 'ready'",
                      card_id)) {
      ids.push_back(r.Text(0));
    }
  } catch (const std::exception& e) {
    log::Linef("[kanban] firePromotedChildren query: {}", e.what());
    return;
  }
  for (const auto& id : ids) {
    Card child;
    try {
      child = m.GetCard(id);
    } catch (const std::exception&) {
      continue;
    }
    out_->Broadcast->BroadcastCard("card.moved", child, nullptr);
    out_->Watch->CardCreated(child, child.Claimant == s.Identity.DID);
    log::Linef("[kanban] promoted child {} (deps satisfied by {})", Prefix(id, 16),
               Prefix(card_id, 16));
  }
}

void handleCardRun(const Services& s, const Request& q, Reply reply);

void Routes::Register(daemon::Registrar& r) {
  auto route = [&](const char* pattern,
                   void (Routes::*h)(const Services&, const Request&, Response&) const) {
    r.Route(pattern,
            [this, h](const Services& s, const Request& q, Response& a) { (this->*h)(s, q, a); });
  };
  route("POST /api/board", &Routes::handleBoardCreate);
  route("GET /api/board", &Routes::handleBoardList);
  route("GET /api/board/{id}", &Routes::handleBoardGet);
  route("POST /api/board/{id}/archive", &Routes::handleBoardArchive);
  route("POST /api/board/{id}/subscribe", &Routes::handleBoardSubscribe);
  route("DELETE /api/board/{id}/subscribe", &Routes::handleBoardUnsubscribe);
  route("GET /api/board/{id}/subs", &Routes::handleBoardListSubs);
  route("GET /api/board/{id}/subs/{peer_did}", &Routes::handleBoardGetSub);
  route("GET /api/board/{id}/wip/{peer_did}", &Routes::handleBoardCheckWIP);
  route("POST /api/board/{id}/cards", &Routes::handleCardCreate);
  route("GET /api/board/{id}/cards", &Routes::handleCardList);
  route("GET /api/cards/{id}", &Routes::handleCardGet);
  route("POST /api/cards/{id}/move", &Routes::handleCardMove);
  route("POST /api/cards/{id}/pause", &Routes::handleCardPause);
  route("POST /api/cards/{id}/resume", &Routes::handleCardResume);
  route("POST /api/cards/{id}/spawn-batch", &Routes::handleCardSpawnBatch);
  route("POST /api/cards/{id}/submit", &Routes::handleCardSubmit);
  route("POST /api/cards/{id}/review", &Routes::handleCardReview);
  route("POST /api/cards/{id}/comments", &Routes::handleCardAddComment);
  route("GET /api/cards/{id}/comments", &Routes::handleCardListComments);
  route("POST /api/cards/{id}/checkpoint", &Routes::handleCardCheckpoint);
  route("GET /api/cards/{id}/checkpoints", &Routes::handleCardListCheckpoints);
  route("POST /api/cards/{id}/heartbeat", &Routes::handleCardHeartbeat);
  route("POST /api/cards/{id}/handoff", &Routes::handleCardHandoff);
  route("POST /api/cards/{id}/handoff/accept", &Routes::handleCardHandoffAccept);
  route("POST /api/cards/{id}/handoff/decline", &Routes::handleCardHandoffDecline);
  route("POST /api/cards/{id}/release", &Routes::handleCardRelease);
  route("POST /api/cards/{id}/run/abort", &Routes::handleCardRunAbort);
  r.AsyncRoute("POST /api/cards/{id}/run", [](const Services& s, const Request& q, Reply reply) {
    handleCardRun(s, q, std::move(reply));
  });
}

// ---- boards

void Routes::handleBoardCreate(const Services& s, const Request& q, Response& a) const {
  json body = decodeBody(q);
  CreateBoardReq req{.ID = member<std::string>(body, "id"),
                     .Name = member<std::string>(body, "name"),
                     .Scope = member<std::string>(body, "scope"),
                     .Description = member<std::string>(body, "description"),
                     .ColumnsJSON = member<std::string>(body, "columns_json"),
                     .OwnerDID = s.Identity.DID};
  Manager& m = manager(s);
  try {
    a.JSON(201, json(m.CreateBoard(req)));
  } catch (const std::exception& e) {
    mapKanbanError(a, e);
  }
}

void Routes::handleBoardList(const Services& s, const Request& q, Response& a) const {
  ListBoardsFilter f{.Scope = q.Query("scope").value_or(""),
                     .IncludeArchived = q.Query("include_archived").value_or("") == "1"};
  Manager& m = manager(s);
  try {
    a.JSON(200, arrayOrNull(m.ListBoards(f)));
  } catch (const std::exception& e) {
    a.Error(500, e.what());
  }
}

void Routes::handleBoardGet(const Services& s, const Request& q, Response& a) const {
  Manager& m = manager(s);
  try {
    a.JSON(200, json(m.GetBoard(q.PathValue("id"))));
  } catch (const std::exception& e) {
    mapKanbanError(a, e);
  }
}

void Routes::handleBoardArchive(const Services& s, const Request& q, Response& a) const {
  Manager& m = manager(s);
  try {
    m.ArchiveBoard(q.PathValue("id"), s.Identity.DID);
    a.JSON(200, json{{"status", "archived"}});
  } catch (const std::exception& e) {
    mapKanbanError(a, e);
  }
}

void Routes::handleBoardSubscribe(const Services& s, const Request& q, Response& a) const {
  json body = json::object();
  if (!q.Body.empty()) body = decodeBody(q);
  SubscribeReq req{.BoardID = q.PathValue("id"),
                   .PeerDID = s.Identity.DID,
                   .Roles = member<std::vector<std::string>>(body, "roles"),
                   .Skills = member<std::vector<std::string>>(body, "skills"),
                   .MaxInProgress = member<int64_t>(body, "max_in_progress"),
                   .AutoClaim = member<bool>(body, "auto_claim")};
  Manager& m = manager(s);
  try {
    a.JSON(200, json(m.Subscribe(req)));
  } catch (const std::exception& e) {
    mapKanbanError(a, e);
  }
}

void Routes::handleBoardUnsubscribe(const Services& s, const Request& q, Response& a) const {
  Manager& m = manager(s);
  try {
    m.Unsubscribe(q.PathValue("id"), s.Identity.DID);
    a.JSON(200, json{{"status", "unsubscribed"}});
  } catch (const std::exception& e) {
    a.Error(500, e.what());
  }
}

void Routes::handleBoardListSubs(const Services& s, const Request& q, Response& a) const {
  Manager& m = manager(s);
  try {
    a.JSON(200, arrayOrNull(m.ListSubs(q.PathValue("id"))));
  } catch (const std::exception& e) {
    a.Error(500, e.what());
  }
}

void Routes::handleBoardGetSub(const Services& s, const Request& q, Response& a) const {
  Manager& m = manager(s);
  try {
    a.JSON(200, json(m.GetSub(q.PathValue("id"), q.PathValue("peer_did"))));
  } catch (const std::exception& e) {
    mapKanbanError(a, e);
  }
}

void Routes::handleBoardCheckWIP(const Services& s, const Request& q, Response& a) const {
  Manager& m = manager(s);
  try {
    a.JSON(200, json(m.CheckWIP(q.PathValue("id"), q.PathValue("peer_did"))));
  } catch (const std::exception& e) {
    mapKanbanError(a, e);
  }
}

// ---- cards

void Routes::handleCardCreate(const Services& s, const Request& q, Response& a) const {
  json body = decodeBody(q);
  const std::string board = q.PathValue("id");
  CreateCardReq req{.BoardID = board,
                    .Publisher = s.Identity.DID,
                    .Title = member<std::string>(body, "title"),
                    .Description = member<std::string>(body, "description"),
                    .BundleCID = member<std::string>(body, "bundle_cid"),
                    .ParentTaskID = member<std::string>(body, "parent_task_id"),
                    .DependsOn = member<std::vector<std::string>>(body, "depends_on"),
                    .Reward = member<int64_t>(body, "reward"),
                    .DecompositionKey = member<std::string>(body, "decomposition_key")};
  json spec = body.value("spec", json(nullptr));
  if (!spec.is_null()) {
    try {
      req.Spec = SpecFromJSON(spec);
    } catch (const std::exception& e) {
      throw HTTPError(400, std::string(kBadJSON) + e.what());
    }
  }
  if (auto it = body.find("bundle"); it != body.end() && !it->is_null()) req.Bundle = *it;
  json payload{{"board_id", board},
               {"title", req.Title},
               {"description", req.Description},
               {"spec", spec},
               {"bundle_cid", req.BundleCID},
               {"parent_task_id", req.ParentTaskID},
               {"depends_on", listOrNull(req.DependsOn)},
               {"reward", req.Reward},
               {"decomposition_key", req.DecompositionKey}};
  if (auto routed = out_->Org->RouteByBoard(board, "cards.create", payload, 201)) {
    return answer(a, std::move(routed));
  }
  Manager& m = manager(s);
  Card card;
  try {
    card = m.CreateCard(req);
  } catch (const std::exception& e) {
    return mapKanbanError(a, e);
  }
  out_->Broadcast->BroadcastCard("card.created", card, nullptr);
  out_->Watch->CardCreated(card, true);
  a.JSON(201, json(card));
}

void Routes::handleCardList(const Services& s, const Request& q, Response& a) const {
  ListCardsFilter f{.BoardID = q.PathValue("id"),
                    .ColumnKey = q.Query("column").value_or(""),
                    .Claimant = q.Query("claimant").value_or("")};
  Manager& m = manager(s);
  try {
    a.JSON(200, arrayOrNull(m.ListCards(f)));
  } catch (const std::exception& e) {
    a.Error(500, e.what());
  }
}

void Routes::handleCardGet(const Services& s, const Request& q, Response& a) const {
  Manager& m = manager(s);
  try {
    a.JSON(200, json(m.GetCard(q.PathValue("id"))));
  } catch (const std::exception& e) {
    mapKanbanError(a, e);
  }
}

void Routes::handleCardMove(const Services& s, const Request& q, Response& a) const {
  json body = decodeBody(q);
  MoveColumnReq req{.TaskID = q.PathValue("id"),
                    .ToColumn = member<std::string>(body, "to_column"),
                    .Mover = s.Identity.DID,
                    .Reason = member<std::string>(body, "reason")};
  json payload{{"task_id", req.TaskID}, {"to_column", req.ToColumn}, {"reason", req.Reason}};
  if (auto routed = out_->Org->RouteByCard(req.TaskID, "cards.move", payload, 200)) {
    return answer(a, std::move(routed));
  }
  Manager& m = manager(s);
  Card card;
  try {
    card = m.MoveColumn(req);
  } catch (const std::exception& e) {
    return mapKanbanError(a, e);
  }
  out_->Broadcast->BroadcastCard("card.moved", card, nullptr);
  if (card.ColumnKey == "in_progress" && card.Claimant == s.Identity.DID) {
    out_->Watch->CardAssigned(card);
  } else if (card.ColumnKey == "in_review") {
    out_->Watch->CardReviewReady(card);
  }
  a.JSON(200, json(card));
}

void Routes::handleCardPause(const Services& s, const Request& q, Response& a) const {
  json body = decodeBody(q);
  const std::string reason = member<std::string>(body, "reason");
  Manager& m = manager(s);
  Card card;
  try {
    card = m.PauseCard(q.PathValue("id"), s.Identity.DID, reason);
  } catch (const std::exception& e) {
    return mapKanbanError(a, e);
  }
  out_->Broadcast->BroadcastCard("card.paused", card, nullptr);
  a.JSON(200, json(card));
}

void Routes::handleCardResume(const Services& s, const Request& q, Response& a) const {
  Manager& m = manager(s);
  Card card;
  try {
    card = m.ResumeCard(q.PathValue("id"), s.Identity.DID);
  } catch (const std::exception& e) {
    return mapKanbanError(a, e);
  }
  out_->Broadcast->BroadcastCard("card.resumed", card, nullptr);
  a.JSON(200, json(card));
}

void Routes::handleCardSpawnBatch(const Services& s, const Request& q, Response& a) const {
  json body = decodeBody(q);
  SpawnBatchReq req{
      .ParentID = q.PathValue("id"), .Publisher = s.Identity.DID, .CallerDID = s.Identity.DID};
  json items = body.value("items", json(nullptr));
  if (!items.is_null() && !items.is_array()) {
    throw HTTPError(400, std::string(kBadJSON) + "items: must be a list");
  }
  for (const auto& it : items.is_array() ? items : json::array()) {
    if (!it.is_object()) throw HTTPError(400, std::string(kBadJSON) + "items: entry not an object");
    SpawnBatchItem item{.Label = member<std::string>(it, "label"),
                        .Title = member<std::string>(it, "title"),
                        .Description = member<std::string>(it, "description"),
                        .DependsOn = member<std::vector<std::string>>(it, "depends_on"),
                        .AssigneeHint = member<std::string>(it, "assignee_hint"),
                        .Reward = member<int64_t>(it, "reward")};
    if (auto sp = it.find("spec"); sp != it.end() && !sp->is_null()) {
      try {
        item.Spec = SpecFromJSON(*sp);
      } catch (const std::exception& e) {
        throw HTTPError(400, std::string(kBadJSON) + e.what());
      }
    }
    req.Items.push_back(std::move(item));
  }
  json payload{{"parent_id", req.ParentID}, {"items", items}};
  if (auto routed = out_->Org->RouteByCard(req.ParentID, "cards.spawn_batch", payload, 201)) {
    return answer(a, std::move(routed));
  }
  Manager& m = manager(s);
  SpawnBatchResult res;
  try {
    res = m.SpawnBatch(req);
  } catch (const std::exception& e) {
    return mapKanbanError(a, e);
  }
  for (const auto& [label, id] : res.IDsByLabel) {
    try {
      Card child = m.GetCard(id);
      out_->Broadcast->BroadcastCard("card.created", child, nullptr);
      out_->Watch->CardCreated(child, false);
    } catch (const std::exception&) {
    }
  }
  try {
    out_->Broadcast->BroadcastCard("card.spawn_batch", m.GetCard(req.ParentID), nullptr);
  } catch (const std::exception&) {
  }
  a.JSON(201, json(res));
}

void Routes::handleCardSubmit(const Services& s, const Request& q, Response& a) const {
  json body = decodeBody(q);
  const std::string id = q.PathValue("id");
  Manager& m = manager(s);
  try {
    checkRequiredArtifacts(m.DB(), id);
  } catch (const std::exception& e) {
    try {
      out_->Watch->CardSubmitRejected(m.GetCard(id), e.what());
    } catch (const std::exception&) {
    }
    return a.JSON(422, json{{"error", std::string("artifact gate: ") + e.what()},
                            {"code", "missing-artifact"}});
  }
  SubmitCardReq req{.TaskID = id,
                    .Claimant = s.Identity.DID,
                    .Result = member<std::string>(body, "result"),
                    .ClaimedSpawned = member<std::vector<std::string>>(body, "claimed_spawned")};
  if (auto it = body.find("metadata"); it != body.end() && it->is_object()) req.Metadata = *it;
  json payload{{"task_id", id},
               {"result", req.Result},
               {"claimed_spawned", listOrNull(req.ClaimedSpawned)},
               {"metadata", req.Metadata}};
  if (auto routed = out_->Org->RouteByCard(id, "cards.submit", payload, 200)) {
    return answer(a, std::move(routed));
  }
  std::optional<AuditResult> audit;
  Card card;
  try {
    card = m.SubmitCard(req, &audit);
  } catch (const std::exception& e) {
    return a.JSON(422, json{{"error", e.what()}, {"audit", audit ? json(*audit) : json(nullptr)}});
  }
  out_->Broadcast->BroadcastCard("card.submitted", card, nullptr);
  if (card.ColumnKey == "in_review") {
    out_->Watch->CardReviewReady(card);
  } else if (card.ColumnKey == "done") {
    out_->Watch->CardDone(card);
    firePromotedChildren(s, card.ID);
  }
  a.JSON(200, json{{"card", json(card)}, {"audit", audit ? json(*audit) : json(nullptr)}});
}

void Routes::handleCardReview(const Services& s, const Request& q, Response& a) const {
  json body = decodeBody(q);
  ReviewCardReq req{.TaskID = q.PathValue("id"),
                    .Reviewer = s.Identity.DID,
                    .Verdict = member<std::string>(body, "verdict"),
                    .Rationale = member<std::string>(body, "rationale")};
  json payload{{"task_id", req.TaskID}, {"verdict", req.Verdict}, {"rationale", req.Rationale}};
  if (auto routed = out_->Org->RouteByCard(req.TaskID, "cards.review", payload, 200)) {
    return answer(a, std::move(routed));
  }
  Manager& m = manager(s);
  Card card;
  try {
    card = m.ReviewCard(req);
  } catch (const std::exception& e) {
    return mapKanbanError(a, e);
  }
  const bool reject = req.Verdict == "reject";
  out_->Broadcast->BroadcastCard(reject ? "card.rejected" : "card.accepted", card, nullptr);
  if (req.Verdict == "accept") {
    out_->Watch->CardDone(card);
    // Dependants freed by a reviewed acceptance are announced as after an immediate one.
    firePromotedChildren(s, card.ID);
  } else if (card.ColumnKey == "ready") {
    out_->Watch->CardCreated(card, false);
  }
  a.JSON(200, json(card));
}

void Routes::handleCardAddComment(const Services& s, const Request& q, Response& a) const {
  json body = decodeBody(q);
  AddCommentReq req{.TaskID = q.PathValue("id"),
                    .Author = s.Identity.DID,
                    .Body = member<std::string>(body, "body")};
  if (req.Body.empty()) return a.Error(400, "body required");
  Manager& m = manager(s);
  try {
    auto [comment, mentions] = m.AddComment(req);
    a.JSON(201, json{{"comment", json(comment)}, {"mention_count", mentions}});
  } catch (const std::exception& e) {
    mapKanbanError(a, e);
  }
}

void Routes::handleCardListComments(const Services& s, const Request& q, Response& a) const {
  Manager& m = manager(s);
  try {
    a.JSON(200, arrayOrNull(m.ListComments(q.PathValue("id"), 50)));
  } catch (const std::exception& e) {
    mapKanbanError(a, e);
  }
}

void Routes::handleCardCheckpoint(const Services& s, const Request& q, Response& a) const {
  json body = decodeBody(q);
  CheckpointReq req{.TaskID = q.PathValue("id"),
                    .Claimant = s.Identity.DID,
                    .Summary = member<std::string>(body, "summary"),
                    .BodyCID = member<std::string>(body, "body_cid")};
  if (auto it = body.find("metadata"); it != body.end() && it->is_object()) req.Metadata = *it;
  Manager& m = manager(s);
  CheckpointResult res;
  try {
    res = m.SubmitCheckpoint(req);
  } catch (const std::exception& e) {
    return a.JSON(422, json{{"error", e.what()}});
  }
  try {
    Card card = m.GetCard(req.TaskID);
    TaskEventRow ev{.TaskID = req.TaskID,
                    .Kind = "card.checkpoint",
                    .Actor = s.Identity.DID,
                    .Payload = req.Metadata};
    out_->Broadcast->BroadcastCard("card.checkpoint", card, &ev);
  } catch (const std::exception&) {
  }
  a.JSON(200, json{{"seq", res.Seq}, {"cid", res.CID}});
}

void Routes::handleCardListCheckpoints(const Services& s, const Request& q, Response& a) const {
  Manager& m = manager(s);
  try {
    auto list = m.ListCheckpoints(q.PathValue("id"), 24);
    a.JSON(200, list.empty() ? json(nullptr) : json(list));
  } catch (const std::exception& e) {
    mapKanbanError(a, e);
  }
}

void Routes::handleCardHeartbeat(const Services& s, const Request& q, Response& a) const {
  json body = decodeBody(q);
  const int64_t run_id = member<int64_t>(body, "run_id");
  if (run_id == 0) return a.Error(400, "run_id required");
  Manager& m = manager(s);
  try {
    // Only a run of this card that this node holds: a caller cannot keep another's run alive.
    m.HeartbeatRun(run_id, q.PathValue("id"), s.Identity.DID);
  } catch (const std::exception& e) {
    return a.Error(404, e.what());
  }
  a.JSON(200, json{{"status", "heartbeat_ok"}});
}

void Routes::handleCardHandoff(const Services& s, const Request& q, Response& a) const {
  json body = decodeBody(q);
  Manager& m = manager(s);
  Card card;
  try {
    card = m.HandoffCard(q.PathValue("id"), s.Identity.DID, member<std::string>(body, "to_did"),
                         member<std::string>(body, "partial_cid"),
                         member<std::string>(body, "reason"));
  } catch (const HTTPError&) {
    throw;
  } catch (const std::exception& e) {
    return mapKanbanError(a, e);
  }
  out_->Broadcast->BroadcastCard("card.handoff", card, nullptr);
  a.JSON(200, json(card));
}

void Routes::handleCardHandoffAccept(const Services& s, const Request& q, Response& a) const {
  Manager& m = manager(s);
  Card card;
  try {
    card = m.HandoffAccept(q.PathValue("id"), s.Identity.DID);
  } catch (const std::exception& e) {
    return mapKanbanError(a, e);
  }
  out_->Broadcast->BroadcastCard("card.handoff_accepted", card, nullptr);
  out_->Watch->CardAssigned(card);
  a.JSON(200, json(card));
}

void Routes::handleCardHandoffDecline(const Services& s, const Request& q, Response& a) const {
  std::string rationale;
  if (!q.Body.empty()) {
    // A body that does not read declines without a rationale.
    try {
      json body = json::parse(q.Body);
      if (body.is_object()) rationale = body.value("rationale", "");
    } catch (const json::exception&) {
    }
  }
  Manager& m = manager(s);
  Card card;
  try {
    card = m.HandoffDecline(q.PathValue("id"), s.Identity.DID, rationale);
  } catch (const std::exception& e) {
    return mapKanbanError(a, e);
  }
  out_->Broadcast->BroadcastCard("card.handoff_declined", card, nullptr);
  a.JSON(200, json(card));
}

// The card goes back to ready; the event hook announces it once the release is recorded.
void Routes::handleCardRelease(const Services& s, const Request& q, Response& a) const {
  const std::string id(q.PathValue("id"));
  if (id.empty()) return a.Error(400, "task_id required");
  Manager& m = manager(s);
  try {
    m.ReleaseCard(id, s.Identity.DID);
  } catch (const std::exception& e) {
    if (Is(e, ErrNotFound)) return a.Error(404, "card not found");
    return mapKanbanError(a, e);
  }
  a.JSON(200, json{{"released", id}});
}

// The answer is given when the run has ended; the run holds no request thread meanwhile.
// Ends the runs this node drives of the card (an interrupted `velk board card run`): the rows
// become "aborted" with error "interrupted" and their runtimes are stopped; the waiting run
// request then answers with the aborted run. Only the kanban's runs of this node are touched,
// never a marketplace claim's run. The card keeps its column and claimant.
void Routes::handleCardRunAbort(const Services& s, const Request& q, Response& a) const {
  const std::string id(q.PathValue("id"));
  Manager& m = manager(s);
  std::vector<int64_t> ids;
  try {
    if (m.MarketplaceTask(id)) return a.Error(404, "card not found");
    for (const auto& r : m.DB().Query(
             "SELECT id FROM task_runs WHERE task_id = ? AND claimant = ? AND status = 'running' "
             "AND adapter_id IS NOT NULL AND adapter_id != '' ORDER BY id",
             id, s.Identity.DID)) {
      const int64_t run = r.Int(0);
      if (m.DB()
              .Exec("UPDATE task_runs SET status = 'aborted', ended_at = ?, "
                    "error = COALESCE(NULLIF(error,''), 'interrupted') "
                    "WHERE id = ? AND status = 'running'",
                    m.Now(), run)
              .RowsAffected > 0) {
        ids.push_back(run);
      }
    }
  } catch (const std::exception& e) {
    if (Is(e, ErrNotFound)) return a.Error(404, "card not found");
    return mapKanbanError(a, e);
  }
  if (!ids.empty()) m.AbortRuntimes(id, ids, "interrupted");
  a.JSON(200, json{{"task_id", id}, {"aborted", ids}});
}

void handleCardRun(const Services& s, const Request& q, Reply reply) {
  auto fail = [&reply](int status, std::string text) {
    Response a;
    a.Error(status, std::move(text));
    reply(std::move(a));
  };
  auto* rt = s.Find<Runtime>();
  if (!rt || !rt->HasRunner()) return fail(503, "orchestrator runner not started");
  orchestrator::RunTaskReq req{.TaskID = std::string(q.PathValue("id")),
                               .Claimant = s.Identity.DID};
  try {
    json body = decodeBody(q);
    req.AdapterID = member<std::string>(body, "adapter_id");
    req.Workdir = member<std::string>(body, "workdir");
    req.EnvOverride = member<std::map<std::string, std::string>>(body, "env");
  } catch (const HTTPError& e) {
    return fail(400, e.what());
  }
  if (req.AdapterID.empty()) req.AdapterID = "hermes";
  auto shared = std::make_shared<Reply>(std::move(reply));
  const bool started =
      rt->StartRun(req, [shared](const orchestrator::RunTaskResult* r, const std::string& err) {
        Response a;
        if (r) {
          a.JSON(200, json(*r));
        } else {
          a.JSON(422, json{{"error", err}, {"result", nullptr}});
        }
        (*shared)(std::move(a));
      });
  if (!started) {
    Response a;
    a.Error(503, "orchestrator runner not started");
    (*shared)(std::move(a));
  }
}

}  // namespace velk::kanban
