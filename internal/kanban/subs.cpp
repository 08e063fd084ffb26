// Board subscriptions with their advisory work-in-progress limit, and spawn batches.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "internal/base/strings.h"
#include "internal/kanban/kanban.h"
#include "internal/store/sqlite.h"

namespace velk::kanban {
namespace {

constexpr const char* kSubColumns =
    "SELECT board_id, peer_did, roles_json, skills_json, max_in_progress, auto_claim, "
    "quarantined_until, intervention_optout_json, created_at FROM board_subs";

BoardSub readSub(const store::sql::Row& r) {
  return BoardSub{.BoardID = r.Text(0),
                  .PeerDID = r.Text(1),
                  .RolesJSON = r.Text(2),
                  .SkillsJSON = r.Text(3),
                  .MaxInProgress = r.Int(4),
                  .AutoClaim = r.Int(5) != 0,
                  .QuarantinedUntil = r.Int(6),
                  .InterventionOptoutJSON = r.Text(7),
                  .CreatedAt = r.Int(8)};
}

int64_t subNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<BoardSub> listSubs(store::sql::DB& db, std::string_view op, std::string_view column,
                               std::string_view value) {
  std::optional<store::sql::Rows> rows;
  try {
    rows.emplace(db.Query(
        fmt::format("{} WHERE {} = ? ORDER BY created_at DESC, rowid DESC", kSubColumns, column),
        value));
  } catch (const std::exception& e) {
    throw Error::Wrap(op, e);
  }
  std::vector<BoardSub> out;
  try {
    for (const auto& r : *rows) out.push_back(readSub(r));
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "{} scan: ", op);
  }
  return out;
}

}  // namespace

const std::vector<std::string>& SubscriptionRoles() {
  static const std::vector<std::string> r = {"worker", "reviewer", "observer", "orchestrator"};
  return r;
}

std::vector<std::string> BoardSub::Roles() const {
  if (RolesJSON.empty()) return {};
  try {
    return nlohmann::json::parse(RolesJSON).get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    throw Error::Wrap("BoardSub.Roles decode", e);
  }
}

bool BoardSub::HasRole(std::string_view role) const {
  try {
    auto roles = Roles();
    return std::find(roles.begin(), roles.end(), role) != roles.end();
  } catch (const std::exception&) {
    return false;
  }
}

void to_json(nlohmann::json& j, const BoardSub& s) {
  j = nlohmann::json{{"board_id", s.BoardID},
                     {"peer_did", s.PeerDID},
                     {"max_in_progress", s.MaxInProgress},
                     {"created_at", s.CreatedAt}};
  if (!s.RolesJSON.empty()) j["roles_json"] = s.RolesJSON;
  if (!s.SkillsJSON.empty()) j["skills_json"] = s.SkillsJSON;
  if (s.AutoClaim) j["auto_claim"] = true;
  if (s.QuarantinedUntil) j["quarantined_until"] = s.QuarantinedUntil;
  if (!s.InterventionOptoutJSON.empty()) j["intervention_optout_json"] = s.InterventionOptoutJSON;
}

void to_json(nlohmann::json& j, const CheckWIPResult& r) {
  j = nlohmann::json{{"BoardID", r.BoardID},
                     {"PeerDID", r.PeerDID},
                     {"InProgressNow", r.InProgressNow},
                     {"Max", r.Max},
                     {"Over", r.Over}};
}

void to_json(nlohmann::json& j, const SpawnBatchResult& r) {
  j = nlohmann::json{{"ids_by_label", r.IDsByLabel}, {"order", r.Order}};
}

BoardSub Manager::Subscribe(const SubscribeReq& req) {
  if (req.BoardID.empty() || req.PeerDID.empty()) {
    throw Error("Subscribe: board_id and peer_did required");
  }
  GetBoard(req.BoardID);
  std::vector<std::string> roles =
      req.Roles.empty() ? std::vector<std::string>{"worker"} : req.Roles;
  const auto& valid = SubscriptionRoles();
  for (const auto& r : roles) {
    if (std::find(valid.begin(), valid.end(), r) == valid.end()) {
      throw Errorf("Subscribe: invalid role {}", Quote(r));
    }
  }
  const std::string roles_json = nlohmann::json(roles).dump();
  const std::string skills_json = nlohmann::json(req.Skills).dump();
  const int64_t limit = req.MaxInProgress == 0 ? 3 : req.MaxInProgress;
  try {
    // The upsert keeps the first subscription time, the quarantine and the opt-outs.
    db_.Exec(
        "INSERT INTO board_subs (board_id, peer_did, roles_json, skills_json, max_in_progress, "
        "auto_claim, created_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (board_id, peer_did) "
        "DO UPDATE SET roles_json = excluded.roles_json, skills_json = excluded.skills_json, "
        "max_in_progress = excluded.max_in_progress, auto_claim = excluded.auto_claim",
        req.BoardID, req.PeerDID, roles_json, skills_json, limit, int64_t{req.AutoClaim ? 1 : 0},
        subNowMs());
  } catch (const std::exception& e) {
    throw Error::Wrap("Subscribe", e);
  }
  return GetSub(req.BoardID, req.PeerDID);
}

void Manager::Unsubscribe(std::string_view board_id, std::string_view peer_did) {
  if (board_id.empty() || peer_did.empty()) {
    throw Error("Unsubscribe: board_id and peer_did required");
  }
  try {
    db_.Exec("DELETE FROM board_subs WHERE board_id = ? AND peer_did = ?", board_id, peer_did);
  } catch (const std::exception& e) {
    throw Error::Wrap("Unsubscribe", e);
  }
}

BoardSub Manager::GetSub(std::string_view board_id, std::string_view peer_did) {
  std::optional<store::sql::Row> row;
  try {
    row = db_.QueryRow(std::string(kSubColumns) + " WHERE board_id = ? AND peer_did = ?", board_id,
                       peer_did);
  } catch (const std::exception& e) {
    throw Error::Wrap("GetSub", e);
  }
  if (!row) throw Error(ErrNotFound);
  return readSub(*row);
}

std::vector<BoardSub> Manager::ListSubs(std::string_view board_id) {
  return listSubs(db_, "ListSubs", "board_id", board_id);
}

std::vector<BoardSub> Manager::ListSubsByPeer(std::string_view peer_did) {
  return listSubs(db_, "ListSubsByPeer", "peer_did", peer_did);
}

CheckWIPResult Manager::CheckWIP(std::string_view board_id, std::string_view peer_did) {
  BoardSub sub = GetSub(board_id, peer_did);
  int64_t n = 0;
  try {
    n = db_.QueryRow(
               "SELECT count(*) FROM tasks WHERE board_id = ? AND column_key = 'in_progress' "
               "AND claimant = ?",
               board_id, peer_did)
            ->Int(0);
  } catch (const std::exception& e) {
    throw Error::Wrap("CheckWIP count", e);
  }
  return CheckWIPResult{.BoardID = std::string(board_id),
                        .PeerDID = std::string(peer_did),
                        .InProgressNow = n,
                        .Max = sub.MaxInProgress,
                        .Over = sub.MaxInProgress > 0 && n >= sub.MaxInProgress};
}

// ---- spawn batches

std::vector<std::string> topoSortLabels(const std::vector<SpawnBatchItem>& items) {
  std::map<std::string, int> open;
  std::map<std::string, std::set<std::string>> dependents;
  for (const auto& it : items) {
    std::set<std::string> deps(it.DependsOn.begin(), it.DependsOn.end());
    open[it.Label] = static_cast<int>(deps.size());
    for (const auto& d : deps) dependents[d].insert(it.Label);
  }
  std::set<std::string> ready;
  for (const auto& [label, n] : open) {
    if (n == 0) ready.insert(label);
  }
  std::vector<std::string> order;
  while (!ready.empty()) {
    std::string next = *ready.begin();
    ready.erase(ready.begin());
    order.push_back(next);
    for (const auto& d : dependents[next]) {
      if (--open[d] == 0) ready.insert(d);
    }
  }
  if (order.size() < items.size()) {
    throw Errorf("SpawnBatch: dependency cycle detected (sorted {} of {})", order.size(),
                 items.size());
  }
  return order;
}

SpawnBatchResult Manager::SpawnBatch(const SpawnBatchReq& req) {
  if (req.ParentID.empty()) throw Error("SpawnBatch: parent_id required");
  if (req.Publisher.empty()) throw Error("SpawnBatch: publisher required");
  if (req.Items.empty()) throw Error("SpawnBatch: items must be non-empty");
  Card parent;
  try {
    parent = GetCard(req.ParentID);
  } catch (const std::exception& e) {
    throw Error::Wrap("SpawnBatch parent", e);
  }
  if (!req.CallerDID.empty()) {
    bool allowed =
        req.CallerDID == parent.Publisher || (parent.Spec && parent.Spec->SpawnSubtaskAllowed);
    if (!allowed) {
      try {
        allowed = GetSub(parent.BoardID, req.CallerDID).HasRole("orchestrator");
      } catch (const std::exception&) {
      }
    }
    if (!allowed) {
      throw Error(ErrPermissionDenied,
                  fmt::format("{}: SpawnBatch requires publisher, spec.spawn_subtask_allowed, or "
                              "orchestrator role on {}",
                              ErrPermissionDenied.text, Quote(parent.BoardID)));
    }
  }
  std::map<std::string, const SpawnBatchItem*> by_label;
  for (size_t i = 0; i < req.Items.size(); ++i) {
    const auto& it = req.Items[i];
    if (it.Label.empty()) throw Errorf("SpawnBatch: item[{}] label required", i);
    if (!by_label.emplace(it.Label, &it).second) {
      throw Errorf("SpawnBatch: duplicate label {}", Quote(it.Label));
    }
  }
  for (const auto& it : req.Items) {
    for (const auto& d : it.DependsOn) {
      if (!by_label.count(d)) {
        throw Errorf("SpawnBatch: {} depends_on unknown label {}", Quote(it.Label), Quote(d));
      }
      if (d == it.Label) throw Errorf("SpawnBatch: {} depends on itself", Quote(it.Label));
    }
  }
  const std::vector<std::string> order = topoSortLabels(req.Items);

  SpawnBatchResult out;
  std::vector<std::string> made;
  try {
    for (const auto& label : order) {
      const SpawnBatchItem& it = *by_label.at(label);
      CreateCardReq c{.BoardID = parent.BoardID,
                      .Publisher = req.Publisher,
                      .Title = it.Title,
                      .Description = it.Description,
                      .Spec = it.Spec,
                      .ParentTaskID = parent.ID,
                      .Reward = it.Reward};
      std::set<std::string> seen;
      for (const auto& d : it.DependsOn) {
        if (!seen.insert(d).second) continue;
        auto id = out.IDsByLabel.find(d);
        if (id == out.IDsByLabel.end()) {
          throw Errorf("SpawnBatch: internal \u2014 dep {} has no id", Quote(d));
        }
        c.DependsOn.push_back(id->second);
      }
      try {
        Card child = CreateCard(c);
        made.push_back(child.ID);
        out.IDsByLabel[label] = child.ID;
        out.Order.push_back(label);
      } catch (const std::exception& e) {
        throw Error::Wrapf(e, "SpawnBatch create {}: ", Quote(label));
      }
    }
  } catch (const std::exception&) {
    // All or nothing: the children made so far go again, with their links and events.
    try {
      store::sql::Tx tx = db_.Begin();
      for (const auto& id : made) {
        tx.Exec("DELETE FROM task_events WHERE task_id = ?", id);
        tx.Exec("DELETE FROM task_links WHERE child_id = ? OR parent_id = ?", id, id);
        tx.Exec("DELETE FROM tasks WHERE id = ?", id);
      }
      tx.Commit();
    } catch (const std::exception&) {
    }
    throw;
  }
  std::vector<std::string> ids;
  for (const auto& label : out.Order) ids.push_back(out.IDsByLabel[label]);
  AppendEvent(
      parent.ID, "card.spawn_batch", req.Publisher,
      nlohmann::json{
          {"labels", out.Order}, {"child_ids", ids}, {"count", static_cast<int64_t>(ids.size())}});
  return out;
}

}  // namespace velk::kanban
