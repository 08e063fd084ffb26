// The board and card routes of the local API: boards created, listed, read and archived, and
// cards created, listed, read, moved, paused, resumed, submitted, reviewed, commented on,
// checkpointed, heartbeaten and handed off, each as this node. Kanban errors answer through
// mapKanbanError; broadcasts, watch events and organisation routing go through the Outbound
// interfaces (outbound.h). The routes hold no state of their own and are safe for concurrent
// use; the Outbound is shared and must outlive them.
#pragma once

#include <memory>
#include <string_view>

#include "internal/daemon/feature.h"
#include "internal/kanban/outbound.h"

namespace velk::kanban {

class Routes {
 public:
  explicit Routes(std::shared_ptr<Outbound> out);
  void Register(daemon::Registrar& r);

  // Announces the dependants of a card that has just reached done which are now ready; logs
  // its failures and never throws.
  void firePromotedChildren(const daemon::Services& s, std::string_view card_id) const;

 private:
  using S = daemon::Services;
  using Q = daemon::Request;
  using A = daemon::Response;
  Manager& manager(const S& s) const;
  void handleBoardCreate(const S& s, const Q& q, A& a) const;
  void handleBoardList(const S& s, const Q& q, A& a) const;
  void handleBoardGet(const S& s, const Q& q, A& a) const;
  void handleBoardArchive(const S& s, const Q& q, A& a) const;
  void handleBoardSubscribe(const S& s, const Q& q, A& a) const;
  void handleBoardUnsubscribe(const S& s, const Q& q, A& a) const;
  void handleBoardListSubs(const S& s, const Q& q, A& a) const;
  void handleBoardGetSub(const S& s, const Q& q, A& a) const;
  void handleBoardCheckWIP(const S& s, const Q& q, A& a) const;
  void handleCardSpawnBatch(const S& s, const Q& q, A& a) const;
  void handleCardCreate(const S& s, const Q& q, A& a) const;
  void handleCardList(const S& s, const Q& q, A& a) const;
  void handleCardGet(const S& s, const Q& q, A& a) const;
  void handleCardMove(const S& s, const Q& q, A& a) const;
  void handleCardPause(const S& s, const Q& q, A& a) const;
  void handleCardResume(const S& s, const Q& q, A& a) const;
  void handleCardSubmit(const S& s, const Q& q, A& a) const;
  void handleCardReview(const S& s, const Q& q, A& a) const;
  void handleCardAddComment(const S& s, const Q& q, A& a) const;
  void handleCardListComments(const S& s, const Q& q, A& a) const;
  void handleCardCheckpoint(const S& s, const Q& q, A& a) const;
  void handleCardListCheckpoints(const S& s, const Q& q, A& a) const;
  void handleCardHeartbeat(const S& s, const Q& q, A& a) const;
  void handleCardHandoff(const S& s, const Q& q, A& a) const;
  void handleCardHandoffAccept(const S& s, const Q& q, A& a) const;
  void handleCardHandoffDecline(const S& s, const Q& q, A& a) const;
  void handleCardRelease(const S& s, const Q& q, A& a) const;
  void handleCardRunAbort(const S& s, const Q& q, A& a) const;

  std::shared_ptr<Outbound> out_;
};

// The task diagnostics route (diagnostics.h), for marketplace tasks and cards alike.
void RegisterDiagnostics(daemon::Registrar& r);

}  // namespace velk::kanban
