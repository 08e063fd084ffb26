#include "internal/brain/watch.h"

namespace velk::brain {
namespace {

// Cuts at a UTF-8 character boundary, never inside one.
std::string cut(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end) + "...";
}

}  // namespace

WatchEvent BBUnitPosted(const std::string& task, const std::string& author,
                        const std::string& summary, const std::vector<std::string>& tags) {
  WatchEvent e;
  e.Class = "bb.unit.posted";
  e.PeerDID = author;
  e.TaskID = e.RoomID = task;
  e.Title = "New post on board " + cut(task, 16);
  e.Snippet = cut(summary, 200);
  e.Tags = tags;
  return e;
}

WatchEvent BBSeatOpened(const std::string& task, const std::string& seat, const std::string& role) {
  WatchEvent e;
  e.Class = "bb.seat.opened";
  e.Urgency = 1;
  e.TaskID = e.RoomID = task;
  e.Title = "Seat opened: " + role;
  e.Snippet = "seat " + seat + " awaiting assignment";
  if (!role.empty()) e.Tags = {role};
  return e;
}

WatchEvent BBSeatAssignedSelf(const std::string& task, const std::string& seat,
                              const std::string& role) {
  WatchEvent e;
  e.Class = "bb.seat.assigned_self";
  e.Urgency = 2;
  e.Direct = true;
  e.TaskID = e.RoomID = task;
  e.Title = "You were assigned to seat " + seat;
  e.Snippet = "role: " + role;
  return e;
}

WatchEvent BBInvitation(const std::string& task, const std::string& self,
                        const std::string& message) {
  WatchEvent e;
  e.Class = "bb.invitation";
  e.Direct = true;
  e.PeerDID = self;
  e.TaskID = e.RoomID = task;
  e.Title = "Blackboard invite: " + message;
  return e;
}

WatchEvent BBDeliberationStarted(const std::string& task) {
  WatchEvent e;
  e.Class = "bb.vote.requested";
  e.Urgency = 1;
  e.TaskID = e.RoomID = task;
  e.Title = "Deliberation started on " + cut(task, 16);
  return e;
}

WatchEvent BBDeliberationCompleted(const std::string& task, const std::string& summary) {
  WatchEvent e;
  e.Class = "bb.deliberation.completed";
  e.Urgency = 2;
  e.TaskID = e.RoomID = task;
  e.Title = "Deliberation complete on " + cut(task, 16);
  e.Snippet = cut(summary, 200);
  return e;
}

WatchEvent TaskCollabSettled(const std::string& task, const std::string& summary) {
  WatchEvent e;
  e.Class = "task.collab.settlement";
  e.TaskID = task;
  e.Title = "Settlement on " + cut(task, 16);
  e.Snippet = cut(summary, 200);
  return e;
}

}  // namespace velk::brain
