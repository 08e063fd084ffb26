// The catching up of a node that was away: the request and answer of the dispute sync and what
// each side does with them. The stream around them lives with the feature.
#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/disputes/exchange.h"

namespace velk::disputes {
namespace {

using json = nlohmann::json;

// Room left in an answer frame for its own members.
constexpr size_t kAnswerSlack = 1024;

json parsedObject(std::string_view data, size_t max, const char* what) {
  if (data.size() > max) throw Errorf("{} too large", what);
  json j = velk::ParseJSONOrDiscard(data);
  if (j.is_discarded() || !j.is_object()) throw Errorf("{} is not a JSON object", what);
  return j;
}

std::string id36(const json& v, const char* what) {
  if (!v.is_string() || v.get_ref<const std::string&>().size() != 36) {
    throw Errorf("{} id is not 36 characters", what);
  }
  return v.get<std::string>();
}

}  // namespace

std::string EncodeSyncRequest(const syncRequest& r) {
  json disputes = json::array();
  for (const auto& [id, held] : r.Disputes) {
    disputes.push_back(json{{"dispute_id", id}, {"held", held}});
  }
  return json{{"did", r.DID}, {"disputes", disputes}, {"tasks", r.Tasks}}.dump();
}

syncRequest DecodeSyncRequest(std::string_view data) {
  json j = parsedObject(data, kMaxSyncRequest, "sync request");
  syncRequest r;
  auto did = j.find("did");
  if (did == j.end() || !did->is_string() || did->get_ref<const std::string&>().empty()) {
    throw Error("sync request without its DID");
  }
  r.DID = did->get<std::string>();
  const json disputes = j.value("disputes", json::array());
  const json tasks = j.value("tasks", json::array());
  if (!disputes.is_array() || !tasks.is_array()) throw Error("sync request lists are not lists");
  if (disputes.size() + tasks.size() > kMaxSyncItems) throw Error("sync request names too much");
  size_t held = 0;
  for (const auto& d : disputes) {
    if (!d.is_object()) throw Error("sync request dispute is not an object");
    const std::string id = id36(d.value("dispute_id", json()), "dispute");
    auto& ids = r.Disputes[id];
    const json list = d.value("held", json::array());
    if (!list.is_array()) throw Error("sync request held ids are not a list");
    held += list.size();
    if (held > kMaxSyncHeld) throw Error("sync request lists too many message ids");
    for (const auto& m : list) {
      if (!m.is_string() || m.get_ref<const std::string&>().empty() ||
          m.get_ref<const std::string&>().size() > 64) {
        throw Error("sync request message id is not a short text");
      }
      ids.insert(m.get<std::string>());
    }
  }
  for (const auto& t : tasks) r.Tasks.insert(id36(t, "task"));
  return r;
}

std::string EncodeSyncAnswer(const syncAnswer& a) {
  return json{{"messages", a.Messages}, {"more", a.More}}.dump();
}

syncAnswer DecodeSyncAnswer(std::string_view data) {
  json j = parsedObject(data, kMaxSyncAnswer, "sync answer");
  syncAnswer a;
  const json msgs = j.value("messages", json::array());
  if (!msgs.is_array()) throw Error("sync answer messages are not a list");
  if (msgs.size() > kMaxSyncMessages) throw Error("sync answer carries too many messages");
  for (const auto& m : msgs) {
    if (!m.is_string()) throw Error("sync answer message is not a text");
    a.Messages.push_back(m.get<std::string>());
  }
  auto more = j.find("more");
  a.More = more != j.end() && more->is_boolean() && more->get<bool>();
  return a;
}

syncRequest Exchange::SyncRequestFor(const std::string& peer_did) {
  syncRequest r{.DID = d_.self};
  if (d_.self.empty() || peer_did == d_.self) return r;
  size_t held = 0;
  try {
    for (const auto& id : d_.store->SharedDisputes(peer_did, true)) {
      if (r.Disputes.size() >= kMaxSyncItems) break;
      std::set<std::string> ids;
      for (const auto& k : d_.store->KeptMessages(id)) ids.insert(k.MsgID);
      // A dispute whose ids do not fit waits for a later round.
      if (held + ids.size() > kMaxSyncHeld) continue;
      held += ids.size();
      r.Disputes[id] = std::move(ids);
    }
    // A filing this node lacks comes from the task's other party, the one that filed it.
    for (const auto& t : d_.store->DisputedWithoutFiling()) {
      if (r.Disputes.size() + r.Tasks.size() >= kMaxSyncItems) break;
      const bool ours = t.Publisher == d_.self || t.Claimant == d_.self;
      const bool theirs = t.Publisher == peer_did || t.Claimant == peer_did;
      if (ours && theirs) r.Tasks.insert(t.TaskID);
    }
  } catch (const std::exception& e) {
    log::Linef("[disputes] sync request for {}: {}", Prefix(peer_did, 16), e.what());
  }
  return r;
}

syncAnswer Exchange::AnswerSync(const std::string& peer_did, const syncRequest& req) {
  syncAnswer a;
  if (peer_did.empty() || peer_did != req.DID || peer_did == d_.self) return a;
  // Only the disputes the asker takes part in, as this node holds them, ended ones included: a
  // node that missed the last moves learns how its dispute ended.
  std::vector<std::pair<std::string, const std::set<std::string>*>> wanted;
  static const std::set<std::string> none;
  const std::vector<std::string> shared = d_.store->SharedDisputes(peer_did, false);
  for (const auto& [id, held] : req.Disputes) {
    if (std::find(shared.begin(), shared.end(), id) != shared.end()) wanted.emplace_back(id, &held);
  }
  for (const auto& task : req.Tasks) {
    for (const auto& id : d_.store->DisputesOfTaskFor(task, peer_did)) {
      if (!req.Disputes.contains(id)) wanted.emplace_back(id, &none);
    }
  }
  size_t bytes = 0;
  for (const auto& [id, held] : wanted) {
    for (const auto& k : d_.store->KeptMessages(id)) {
      if (held->contains(k.MsgID)) continue;
      // Its size inside the answer, quotes escaped; one that could never fit is left out.
      const size_t size = json(k.Data).dump().size() + 1;
      if (size + kAnswerSlack > kMaxSyncAnswer || k.Data.size() > kMaxDisputeMessage) continue;
      if (a.Messages.size() >= kMaxSyncMessages || bytes + size + kAnswerSlack > kMaxSyncAnswer) {
        a.More = true;
        return a;
      }
      bytes += size;
      a.Messages.push_back(k.Data);
    }
  }
  return a;
}

SyncCounts Exchange::ApplySyncAnswer(const syncRequest& asked, const syncAnswer& answer,
                                     const std::string& peer_did, syncRequest& next) {
  SyncCounts n;
  std::set<std::string> allowed;
  for (const auto& [id, _] : asked.Disputes) allowed.insert(id);
  std::map<std::string, std::set<std::string>> got;
  for (const auto& data : answer.Messages) {
    disputeMsg m;
    try {
      m = DecodeDisputeMsg(data);
    } catch (const std::exception&) {
      ++n.Refused;
      continue;
    }
    // A filing of a task asked for opens its dispute to the rest of the answer; anything of a
    // dispute not asked for is not looked at.
    if (!allowed.contains(m.DisputeID) && m.Type == "filed" && m.Body.is_object() &&
        asked.Tasks.contains(m.Body.value("task_id", std::string()))) {
      allowed.insert(m.DisputeID);
    }
    if (!allowed.contains(m.DisputeID)) {
      ++n.Ignored;
      continue;
    }
    got[m.DisputeID].insert(m.MsgID);
    switch (Handle(data, false)) {
      case Applied::kApplied:
        ++n.Applied;
        break;
      case Applied::kRefused:
        ++n.Refused;
        break;
      default:
        ++n.Known;
    }
  }
  next = syncRequest{.DID = d_.self};
  if (!answer.More) return n;
  next = SyncRequestFor(peer_did);
  // What the answer brought and this node did not keep (refused, or waiting for its record) is
  // not asked for again on this stream.
  size_t held = 0;
  for (const auto& [_, ids] : next.Disputes) held += ids.size();
  for (auto& [id, ids] : got) {
    auto it = next.Disputes.find(id);
    if (it == next.Disputes.end()) continue;
    for (const auto& x : ids) {
      if (held >= kMaxSyncHeld) break;
      if (it->second.insert(x).second) ++held;
    }
  }
  return n;
}

}  // namespace velk::disputes
