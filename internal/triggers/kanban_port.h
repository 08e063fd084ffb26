// The triggers' side of the kanban, as the daemon runs it: KanbanPort over the kanban runtime's
// Manager and organisation interface, and the card watch events the card routes and card
// messages raise, published on the trigger bus.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/kanban/outbound.h"
#include "internal/triggers/kanban_hooks.h"
#include "internal/triggers/watch.h"

namespace velk::kanban {
class Manager;
}

namespace velk::triggers {

// The port over one Manager. orgs is the kanban's organisation interface (it may be null: then
// every board is this node's own). Both must outlive the port.
class ManagerPort : public KanbanPort {
 public:
  ManagerPort(kanban::Manager& m, std::shared_ptr<kanban::Outbound> out, std::string self_did);
  std::optional<GateCard> Card(const std::string& id) override;
  void MoveToInProgress(const std::string& id, const std::string& reason) override;
  OrgClaim ClaimThroughOrg(const GateCard& card, const std::string& reason) override;
  int64_t OpenRun(const std::string& task_id, const std::string& claimant) override;
  void HeartbeatRun(int64_t run_id) override;
  std::optional<std::string> RunningTaskOf(int64_t run_id) override;
  bool CloseRun(int64_t run_id, const std::string& status, const std::string& error) override;
  std::optional<std::pair<int64_t, std::string>> LatestRunningRun(
      const std::string& claimant) override;
  void AppendRunFailed(const std::string& task_id, const nlohmann::json& payload) override;

 private:
  kanban::Manager& m_;
  std::shared_ptr<kanban::Outbound> out_;
  std::string self_;
};

// The card watch events of one card, as the bus gets them.
WatchEvent CardCreatedEvent(const kanban::Card& c, bool direct);
WatchEvent CardReleasedEvent(const kanban::Card& c, bool direct, int64_t now_unix_nanos);
WatchEvent CardAssignedEvent(const kanban::Card& c);
WatchEvent CardHandoffEvent(const kanban::Card& c, const std::string& from_did);
WatchEvent CardCheckpointEvent(const kanban::Card& c, const std::string& note);
WatchEvent CardReviewReadyEvent(const kanban::Card& c);
WatchEvent CardDoneEvent(const kanban::Card& c);
WatchEvent CardSubmitRejectedEvent(const kanban::Card& c, const std::string& reason);

// The kanban's watch interface publishing on the bus through publish (never throws).
class CardWatchEvents : public kanban::CardWatch {
 public:
  explicit CardWatchEvents(std::function<void(WatchEvent)> publish)
      : publish_(std::move(publish)) {}
  void CardCreated(const kanban::Card& card, bool direct) override;
  void CardAssigned(const kanban::Card& card) override;
  void CardReviewReady(const kanban::Card& card) override;
  void CardDone(const kanban::Card& card) override;
  void CardSubmitRejected(const kanban::Card& card, std::string_view reason) override;
  void CardReleased(const kanban::Card& card) override;
  void CardHandoff(const kanban::Card& card, std::string_view from_did) override;
  void CardCheckpoint(const kanban::Card& card, std::string_view summary) override;

 private:
  void send(WatchEvent e) noexcept;
  std::function<void(WatchEvent)> publish_;
};

}  // namespace velk::triggers
