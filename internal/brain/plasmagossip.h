// The receive side of "/velk/plasma": conclusions pushed after a deliberation, citation
// increments, pull requests and their answers, and the one pull the node's loop sends. Every
// record from a peer is checked against its author's key before it is stored; a stored
// conclusion changes only by its own author's verified record, and what a node counts itself
// (importance, citations, expiry, the superseded mark) is never taken from a peer.
//
// Messages are handled one at a time by the topic's loop; Pull may run beside it. The citation
// filter has its own lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/brain/blackboard.h"
#include "internal/brain/replica.h"

namespace velk::brain {

class BrainStore;

struct PlasmaHooks {
  // Publishes data on "/velk/plasma"; false when it could not go out.
  std::function<bool(const std::string& data)> Publish;
  // The claimant of a task stored here, nullopt when none.
  std::function<std::optional<std::string>(const std::string& task)> Claimant;
  // A conclusion of another author for a task was taken: the author counts as having served
  // this node one row of the task's knowledge. Not set: nothing is recorded.
  std::function<void(const std::string& task, const std::string& author)> Served;
};

// The largest pull answer sent as one message; a longer one goes out as several.
inline constexpr size_t kPullAnswerBudget = (1 << 20) - (64 << 10);
inline constexpr int64_t kPlasmaSkewMs = 300 * 1000;
inline constexpr int64_t kCiteWindowMs = 2 * 3600 * 1000;

class PlasmaGossip {
 public:
  // store may be null (nothing is stored then).
  PlasmaGossip(BrainStore* store, std::string self, PlasmaHooks hooks, NowFunc now = SystemNowMs);

  void Handle(const PeerMessage& m);
  // Asks peers for conclusions newer than the newest stored here.
  void Pull();
  size_t CiteFilterSize() const;

 private:
  void conclusion(const nlohmann::json& j, const PeerMessage& m);
  void citeInc(const nlohmann::json& j, const PeerMessage& m);
  void pullRequest(const nlohmann::json& j, const PeerMessage& m);
  void pullResponse(const nlohmann::json& j);
  // Why a verified peer record of cid by author may not be stored, or nullopt.
  std::optional<std::string> claimantFault(const std::string& cid, const std::string& task,
                                           const std::string& author) const;

  BrainStore* store_;
  std::string self_;
  PlasmaHooks hooks_;
  NowFunc now_;
  mutable std::mutex citeMu_;
  std::map<std::string, int64_t> cites_;                   // cid|by|hour -> first seen
  std::deque<std::pair<int64_t, std::string>> citeOrder_;  // the same keys by time seen
};

// A duration as hours, minutes and seconds with a decimal fraction ("5m0.5s").
std::string FormatDuration(int64_t ms);

}  // namespace velk::brain
