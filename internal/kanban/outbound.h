// What the board and card routes tell others after a change, and where they may hand a request
// instead of serving it here: card broadcasts to other nodes, watch events that wake local
// agents, and the central node of a board's organisation. Each interface does nothing by
// default (every request is served here and nothing leaves the node); the features that carry
// cards between nodes and wake agents install real ones through Routes::SetOutbound.
//
// Implementations are called from request threads, many at a time, and must be safe for
// concurrent use. Their failures never change an answer, so they do not throw.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/daemon/http.h"
#include "internal/kanban/kanban.h"

namespace velk::kanban {

class CardBroadcaster {
 public:
  virtual ~CardBroadcaster() = default;
  // kind is "card.created", "card.moved", ...; event is the stored event it announces, or null.
  virtual void BroadcastCard(std::string_view kind, const Card& card, const TaskEventRow* event) {}
};

class CardWatch {
 public:
  virtual ~CardWatch() = default;
  virtual void CardCreated(const Card& card, bool direct) {}
  virtual void CardAssigned(const Card& card) {}
  virtual void CardReviewReady(const Card& card) {}
  virtual void CardDone(const Card& card) {}
  virtual void CardSubmitRejected(const Card& card, std::string_view reason) {}
  virtual void CardReleased(const Card& card) {}
  virtual void CardHandoff(const Card& card, std::string_view from_did) {}
  virtual void CardCheckpoint(const Card& card, std::string_view summary) {}
};

// The organisation calls of the card paths. This node keeps no organisations, so the default
// knows none: no reference resolves, no organisation has members, and a call to a central node
// fails with the look-up's error. Boards with an "org:" scope are refused where they would be
// made, so these answers are reached only by rows from elsewhere.
struct OrgRow {
  std::string DID;
  bool IsSelfManaged = false;
};
struct OrgCentralReply {
  bool OK = false;
  std::string Error, Code;
  nlohmann::json Payload;
};
class Organisations {
 public:
  virtual ~Organisations() = default;
  // The organisation a reference (DID or name) names; nullopt when none.
  virtual std::optional<OrgRow> lookupOrgByRef(std::string_view ref) { return std::nullopt; }
  // The unrevoked members' DIDs of an organisation, ordered by role, then DID.
  virtual std::vector<std::string> MembershipsByOrg(std::string_view org_did) { return {}; }
  // A method of the organisation's central node. Throws when the organisation is not known.
  virtual OrgCentralReply CallOrgCentral(std::string_view ref, std::string_view method,
                                         const nlohmann::json& payload);
};

class OrgRouter {
 public:
  virtual ~OrgRouter() = default;
  // The answer of the organisation's central node when the board (or the card's board) belongs
  // to an organisation that another node manages; nullopt when this node serves the request.
  virtual std::optional<daemon::Response> RouteByBoard(std::string_view board_id,
                                                       std::string_view method,
                                                       const nlohmann::json& payload,
                                                       int success_status) {
    return std::nullopt;
  }
  virtual std::optional<daemon::Response> RouteByCard(std::string_view card_id,
                                                      std::string_view method,
                                                      const nlohmann::json& payload,
                                                      int success_status) {
    return std::nullopt;
  }
};

struct Outbound {
  std::shared_ptr<CardBroadcaster> Broadcast = std::make_shared<CardBroadcaster>();
  std::shared_ptr<CardWatch> Watch = std::make_shared<CardWatch>();
  std::shared_ptr<OrgRouter> Org = std::make_shared<OrgRouter>();
  std::shared_ptr<Organisations> Orgs = std::make_shared<Organisations>();
};

// The answer for a failed kanban operation: 404, 409, 403, 403 and 429 for the kanban's
// sentinels (looked for through every wrapping), 500 for a database failure, 400 for anything
// else, with the whole text.
void mapKanbanError(daemon::Response& res, const std::exception& e);

}  // namespace velk::kanban
