#include "internal/tasks/board.h"

#include <map>

#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace velk::tasks {
namespace {

using json = nlohmann::json;

std::string textOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw Errorf("member {} is not a text", key);
  return it->get<std::string>();
}

// The signature part that travels beside a task's own members.
constexpr const char* kSigned = "signed";

}  // namespace

std::vector<TaskSyncEntry> EntriesFromJSON(const json& msg) {
  if (!msg.is_object()) throw Error("board entries: not a JSON object");
  auto it = msg.find("entries");
  if (it == msg.end() || it->is_null()) return {};
  if (!it->is_array()) throw Error("board entries: entries is not an array");
  std::vector<TaskSyncEntry> out;
  for (const auto& e : *it) {
    if (!e.is_object()) throw Error("board entries: an entry is not an object");
    out.push_back({textOf(e, "id"), textOf(e, "state"), textOf(e, "state_entered_at")});
  }
  return out;
}

json EntriesToJSON(const std::vector<TaskSyncEntry>& entries) {
  json list = json::array();
  for (const auto& e : entries) {
    list.push_back({{"id", e.ID}, {"state", e.State}, {"state_entered_at", e.StateEnteredAt}});
  }
  return json{{"entries", std::move(list)}};
}

json BoardSyncTasks(const TaskStore& st, const std::vector<TaskSyncEntry>& local,
                    const std::vector<TaskSyncEntry>& peer, size_t max_bytes) {
  std::map<std::string, std::string> theirs;
  for (const auto& e : peer) theirs[e.ID] = e.StateEnteredAt;
  json out = json::array();
  size_t bytes = 16;  // {"tasks":[]}
  for (const auto& e : local) {
    if (out.size() >= static_cast<size_t>(kBoardSyncEntries)) break;
    auto it = theirs.find(e.ID);
    if (it != theirs.end() && !(e.StateEnteredAt > it->second)) continue;
    std::optional<Task> t;
    std::optional<std::string> data;
    try {
      t = st.FindTask(e.ID);
      data = st.SignedMessage(e.ID);
    } catch (const std::exception&) {
      continue;
    }
    if (!t || !data || !ParseTaskScope(t->Scope).first.empty()) continue;
    taskGossipMsg m;
    try {
      m = Decode(*data);
    } catch (const std::exception&) {
      continue;
    }
    nlohmann::ordered_json item = ToJSON(m.Task);
    nlohmann::ordered_json sig{{"action", m.Action}, {"sender", m.Sender}, {"sig", m.Sig}};
    if (!m.PayoutSplits.empty()) {
      sig["payout_splits"] = nlohmann::ordered_json::array();
      for (const auto& p : m.PayoutSplits) sig["payout_splits"].push_back(ToJSON(p));
    }
    item[kSigned] = std::move(sig);
    const size_t size = item.dump().size() + 1;
    // What does not fit in this frame goes in a later cycle, once the peer lists the rest.
    if (bytes + size > max_bytes) break;
    bytes += size;
    out.push_back(json(item));
  }
  return out;
}

BoardSyncCounts ApplyBoardSyncTasks(TaskStore& st, TaskGossip& g, const json& tasks) {
  BoardSyncCounts n;
  if (!tasks.is_array()) return n;
  for (const auto& item : tasks) {
    taskGossipMsg m;
    try {
      if (!item.is_object()) throw Error("a task is not an object");
      auto sig = item.find(kSigned);
      if (sig == item.end() || !sig->is_object()) throw Error("copy without its signed message");
      m.Action = textOf(*sig, "action");
      m.Sender = textOf(*sig, "sender");
      m.Sig = textOf(*sig, "sig");
      if (auto p = sig->find("payout_splits"); p != sig->end() && !p->is_null()) {
        if (!p->is_array() || p->size() > 64) throw Error("bad payout splits");
        for (const auto& s : *p) m.PayoutSplits.push_back(PayoutSplitFromJSON(s));
      }
      json body = item;
      body.erase(kSigned);
      m.Task = TaskFromJSON(body);
      if (m.Action.empty() || m.Action == "bid") throw Error("not a task change");
    } catch (const std::exception& e) {
      std::string id = item.is_object() && item.contains("id") && item["id"].is_string()
                           ? item["id"].get<std::string>()
                           : std::string();
      log::Linef("[task-board-sync] ✗ refused copy of task {}: {}", Prefix(id, 16), e.what());
      ++n.Refused;
      continue;
    }
    // A store failure on one copy (a busy database, a bad row) costs that copy only; the rest
    // of the list still applies.
    bool held = false;
    Outcome o = Outcome::kIgnored;
    try {
      held = st.FindTask(m.Task.ID).has_value();
      o = g.Handle(m);
    } catch (const std::exception& e) {
      log::Linef("[task-board-sync] ✗ copy of task {} not applied: {}", Prefix(m.Task.ID, 16),
                 e.what());
      continue;
    }
    if (o == Outcome::kRefused) ++n.Refused;
    if (o != Outcome::kApplied) continue;
    ++(held ? n.Updated : n.Received);
  }
  return n;
}

}  // namespace velk::tasks
