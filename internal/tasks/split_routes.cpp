// The split-task routes: creating a split task, the slot moves in this node's name, the slot
// list and the end of a split task. A slot of another node's task is claimed, delivered and
// abandoned through slot messages to the publisher's node; the publisher's settlements reach
// the claimant's node the same way.
#include "internal/tasks/split_routes.h"

#include <charconv>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/daemon/http.h"
#include "internal/identity/identity.h"

namespace velk::tasks {
namespace {

using daemon::Request;
using daemon::Response;
using daemon::Services;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::optional<int64_t> slotIndex(const Request& q) {
  const std::string raw = q.PathValue("idx");
  int64_t v = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (raw.empty() || ec != std::errc() || p != raw.data() + raw.size()) return std::nullopt;
  return v;
}

// The announced copy of an ended split task names no claimant: its slots had many, and no node
// settles a split task from a task message.
Task announced(Task t) {
  t.Claimant.clear();
  return t;
}

struct createBody {
  std::string title, description, tier, tags;
  int64_t per_claim_reward = 0, max_claims = 0, min_claims = 0;
  std::map<std::string, int64_t> timeouts;
};

std::optional<createBody> parseCreate(const std::string& raw) {
  json j = velk::ParseJSONBody(raw);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  createBody b;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto number = [&](const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))) {
      return false;
    }
    out = it->get<int64_t>();
    return true;
  };
  if (!text("title", b.title) || !text("description", b.description) || !text("tier", b.tier) ||
      !text("tags", b.tags) || !number("per_claim_reward", b.per_claim_reward) ||
      !number("max_claims", b.max_claims) || !number("min_claims", b.min_claims)) {
    return std::nullopt;
  }
  if (auto it = j.find("timeouts"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [k, v] : it->items()) {
      if (!v.is_number_integer()) return std::nullopt;
      b.timeouts[k] = v.get<int64_t>();
    }
  }
  return b;
}

}  // namespace

SplitNode::SplitNode(store::Store& st, TaskStore& tasks, credits::Accounts& accounts,
                     const identity::Identity& id, Send send)
    : id_(id),
      slots_(st, id.DID),
      gossip_(slots_, tasks, accounts, id.DID),
      send_(std::move(send)) {}

void SplitNode::SendTo(const std::string& did, splitSlotMsg m) {
  if (id_.DID.empty() || did.empty() || did == id_.DID) return;
  try {
    SignSlotMsg(m, id_.PrivateKey, id_.DID);
  } catch (const std::exception& e) {
    log::Linef("[tasks] JWS sign error: {}", e.what());
    return;
  }
  log::Linef("[tasks] slot {} for task {} to {}", m.Action, Prefix(m.TaskID, 8), Prefix(did, 16));
  send_(did, EncodeSlotMsg(m), "slot_" + m.Action, m.TaskID);
}

void SplitNode::Receive(const std::string& data) {
  splitSlotMsg m;
  try {
    m = DecodeSlotMsg(data);
  } catch (const std::exception& e) {
    log::Linef("[tasks] slot message decode: {}", e.what());
    return;
  }
  SplitGossip::Handled h = gossip_.Handle(m);
  if (h.applied) {
    log::Linef("[tasks] applied slot {} for task {} from {}", m.Action, Prefix(m.TaskID, 8),
               Prefix(m.Sender, 16));
  } else {
    log::Linef("[tasks] ✗ refused slot {} for task {} from {}: {}", m.Action, Prefix(m.TaskID, 8),
               Prefix(m.Sender, 16), h.why);
  }
  if (h.reply) SendTo(m.Sender, *h.reply);
}

void RegisterSplitRoutes(daemon::Registrar& r, SplitRouteDeps deps) {
  auto d = std::make_shared<SplitRouteDeps>(std::move(deps));
  using Handler =
      std::function<void(SplitNode&, TaskStore&, const Services&, const Request&, Response&)>;
  auto route = [&](const char* pattern, bool needs_identity, Handler h) {
    r.Route(pattern, [d, h, needs_identity](const Services& s, const Request& q, Response& a) {
      TaskStore* st = d->store();
      SplitNode* node = d->node();
      if (!st || !node) return a.Error(503, "store not initialized");
      if (needs_identity && s.Identity.DID.empty()) {
        return a.Error(503, "identity not initialized");
      }
      h(*node, *st, s, q, a);
    });
  };
  // A slot route on the path's task, with its slot index when the pattern has one.
  using SlotHandler = std::function<void(SplitNode&, const Task&, int64_t idx, const Services&,
                                         const Request&, Response&)>;
  auto slotRoute = [&](const char* pattern, bool has_idx, SlotHandler h) {
    route(pattern, true,
          [d, h, has_idx](SplitNode& n, TaskStore& st, const Services& s, const Request& q,
                          Response& a) {
            auto id = d->resolve(q, a);
            if (!id) return;
            int64_t idx = 0;
            if (has_idx) {
              auto v = slotIndex(q);
              if (!v) return a.Error(400, "invalid slot index");
              idx = *v;
            }
            auto t = st.FindTask(*id);
            if (!t) return a.Error(400, "task not found");
            try {
              h(n, *t, idx, s, q, a);
            } catch (const std::exception& e) {
              a.Error(400, e.what());
            }
          });
  };

  route("POST /api/tasks/split", true,
        [d](SplitNode& n, TaskStore&, const Services& s, const Request& q, Response& a) {
          auto b = parseCreate(q.Body);
          if (!b) return a.Error(400, "invalid request body");
          if (b->title.empty() || b->per_claim_reward <= 0) {
            return a.Error(400, "title and positive per_claim_reward required");
          }
          if (b->max_claims == 0) b->max_claims = 5;
          if (b->min_claims == 0) b->min_claims = 1;
          if (b->tier.empty()) b->tier = "T0";
          Task t;
          try {
            t = n.Slots().CreateSplitTask(CreateSplitParams{.Publisher = s.Identity.DID,
                                                            .Title = b->title,
                                                            .Description = b->description,
                                                            .Tier = b->tier,
                                                            .Tags = b->tags,
                                                            .PerClaimReward = b->per_claim_reward,
                                                            .MaxClaims = b->max_claims,
                                                            .MinClaims = b->min_claims,
                                                            .Timeouts = b->timeouts});
          } catch (const std::exception& e) {
            return a.Error(400, e.what());
          }
          d->announce(s, "created", t);
          a.JSON(201, ToJSON(t));
        });

  slotRoute(
      "POST /api/tasks/{id}/claim-slot", false,
      [](SplitNode& n, const Task& t, int64_t, const Services& s, const Request&, Response& a) {
        if (t.Mode == "split" && t.Publisher != s.Identity.DID) {
          // The slots are the publisher's; its node answers with the slot it gives.
          if (n.Slots().OwnSlot(t.ID)) {
            return a.Error(400, "claimant already holds a slot on this task");
          }
          n.SendTo(t.Publisher, n.Gossip().NewClaim(t.ID));
          return a.JSON(202, json{{"task_id", t.ID},
                                  {"state", "requested"},
                                  {"message", "slot claim sent to the publisher's node"}});
        }
        a.JSON(200, ToJSON(n.Slots().ClaimSplitSlot(t.ID, s.Identity.DID)));
      });

  slotRoute(
      "POST /api/tasks/{id}/submit-slot", false,
      [](SplitNode& n, const Task& t, int64_t, const Services& s, const Request& q, Response& a) {
        json body = velk::ParseJSONBody(q.Body);
        auto it = body.is_object() ? body.find("result") : body.end();
        if (!body.is_object() || (it != body.end() && !it->is_null() && !it->is_string())) {
          return a.Error(400, "invalid request body");
        }
        const std::string result = it != body.end() && it->is_string() ? *it : "";
        if (result.size() > 50000) {
          return a.Error(400, "result too long (max 50000 characters)");
        }
        SplitSlot slot = n.Slots().SubmitSplitSlot(t.ID, s.Identity.DID, result);
        if (t.Publisher != s.Identity.DID) {
          n.SendTo(
              t.Publisher,
              splitSlotMsg{
                  .Action = "submit", .TaskID = t.ID, .SlotIdx = slot.SlotIdx, .Result = result});
        }
        a.JSON(200, ToJSON(slot));
      });

  slotRoute(
      "POST /api/tasks/{id}/accept-slot/{idx}", true,
      [d](SplitNode& n, const Task& t, int64_t idx, const Services& s, const Request&,
          Response& a) {
        SplitStore::Accepted done = n.Slots().AcceptSplitSlot(t.ID, s.Identity.DID, idx);
        n.SendTo(
            done.slot.Claimant,
            splitSlotMsg{.Action = "accepted", .TaskID = t.ID, .Slot = done.slot, .SlotIdx = idx});
        if (done.ended) d->announce(s, done.task.State, announced(done.task));
        SplitSlot out = done.slot;
        out.ClaimedAt.clear();
        a.JSON(200, ToJSON(out));
      });

  slotRoute("POST /api/tasks/{id}/reject-slot/{idx}", true,
            [](SplitNode& n, const Task& t, int64_t idx, const Services& s, const Request& q,
               Response& a) {
              json body = velk::ParseJSONBody(q.Body);  // no body: no reason
              std::string reason;
              if (body.is_object() && body.contains("reason") && body["reason"].is_string()) {
                reason = body["reason"];
              }
              SplitSlot slot = n.Slots().RejectSplitSlot(t.ID, s.Identity.DID, idx, reason);
              n.SendTo(
                  slot.Claimant,
                  splitSlotMsg{.Action = "rejected", .TaskID = t.ID, .Slot = slot, .SlotIdx = idx});
              a.JSON(200, ToJSON(slot));
            });

  slotRoute(
      "POST /api/tasks/{id}/abandon-slot/{idx}", true,
      [](SplitNode& n, const Task& t, int64_t idx, const Services& s, const Request&, Response& a) {
        SplitSlot slot = n.Slots().AbandonSplitSlot(t.ID, s.Identity.DID, idx);
        if (t.Publisher != s.Identity.DID) {
          n.SendTo(t.Publisher, splitSlotMsg{.Action = "abandon", .TaskID = t.ID, .SlotIdx = idx});
        }
        a.JSON(200, ToJSON(slot));
      });

  route("GET /api/tasks/{id}/slots", false,
        [d](SplitNode& n, TaskStore&, const Services&, const Request& q, Response& a) {
          auto id = d->resolve(q, a);
          if (!id) return;
          try {
            ojson out = ojson::array();
            for (const auto& slot : n.Slots().ListSplitSlots(*id)) out.push_back(ToJSON(slot));
            a.JSON(200, out);
          } catch (const std::exception& e) {
            a.Error(500, e.what());
          }
        });

  slotRoute(
      "POST /api/tasks/{id}/end-split", false,
      [d](SplitNode& n, const Task& t, int64_t, const Services& s, const Request&, Response& a) {
        Task ended = n.Slots().EndSplitTask(t.ID, s.Identity.DID);
        d->announce(s, ended.State, announced(ended));
        a.JSON(200, ToJSON(ended));
      });

  r.Index({"POST",
           "/api/tasks/split",
           "Publish a split task: equal paid slots, reward x slots + 5% locked",
           {{.Name = "title", .Type = "string", .Required = true},
            {.Name = "per_claim_reward", .Type = "integer", .Required = true},
            {.Name = "max_claims", .Type = "integer", .Description = "2-20", .Default = "5"},
            {.Name = "min_claims", .Type = "integer", .Default = "1"},
            {.Name = "tier", .Type = "string", .Default = "T0"}}});
  r.Index({"POST", "/api/tasks/{id}/claim-slot", "Claim the lowest open slot of a split task", {}});
  r.Index({"POST", "/api/tasks/{id}/submit-slot", "Deliver the result of this node's slot", {}});
  r.Index({"POST", "/api/tasks/{id}/accept-slot/{idx}", "Accept and pay a delivered slot", {}});
  r.Index({"POST", "/api/tasks/{id}/reject-slot/{idx}", "Reject a delivered slot", {}});
  r.Index({"POST", "/api/tasks/{id}/abandon-slot/{idx}", "Give up this node's slot", {}});
  r.Index({"GET", "/api/tasks/{id}/slots", "The slots of a split task", {}});
  r.Index(
      {"POST", "/api/tasks/{id}/end-split", "End a split task; the rest of escrow returns", {}});
}

}  // namespace velk::tasks
