// The wake-up events the brain raises for local agents. The brain builds each event and hands
// it to a WatchPublisher that the wake-up triggers provide (Services::Provide); until one is
// provided, raising an event does nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velk::brain {

struct WatchEvent {
  std::string Key, Class, Source, PeerDID, TaskID, RoomID;
  std::vector<std::string> Tags;
  std::string Title, Snippet;
  int64_t CreatedAt = 0;  // filled by the bus when 0
  int Urgency = 0;
  bool Direct = false, MentionsSelf = false;
  std::string Raw;
};

class WatchPublisher {
 public:
  virtual ~WatchPublisher() = default;
  // Never blocks; a full bus drops the event.
  virtual void PublishWatchEvent(const WatchEvent& e) = 0;
};

// The events of board activity, as the triggers expect them. Each cuts long texts with "...".
WatchEvent BBUnitPosted(const std::string& task, const std::string& author,
                        const std::string& summary, const std::vector<std::string>& tags);
WatchEvent BBSeatOpened(const std::string& task, const std::string& seat, const std::string& role);
WatchEvent BBSeatAssignedSelf(const std::string& task, const std::string& seat,
                              const std::string& role);
WatchEvent BBInvitation(const std::string& task, const std::string& self,
                        const std::string& message);
WatchEvent BBDeliberationStarted(const std::string& task);
WatchEvent BBDeliberationCompleted(const std::string& task, const std::string& summary);
WatchEvent TaskCollabSettled(const std::string& task, const std::string& summary);

}  // namespace velk::brain
