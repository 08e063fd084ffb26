#include "internal/triggers/publish.h"

#include "internal/base/strings.h"
#include "internal/tasks/task.h"
#include "internal/triggers/text.h"

namespace velk::triggers {

std::vector<std::string> SplitCSV(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string piece(TrimSpace(std::string_view(text).substr(start, end - start)));
    if (!piece.empty()) out.push_back(ValidUTF8(piece));
    start = end + 1;
  }
  return out;
}

WatchEvent DMReceivedEvent(const DMFacts& m, TimePoint now) {
  WatchEvent e{.Class = "dm.received",
               .PeerDID = ValidUTF8(m.FromDID),
               .Title = "Direct message",
               .Direct = true};
  auto own_key = [&] {
    std::string id = m.ID.empty()
                         ? std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              now.time_since_epoch())
                                              .count())
                         : ValidUTF8(m.ID);
    return e.Class + ":" + e.PeerDID + ":dm:" + id;
  };
  if (m.Algo.empty() || m.Algo == "plain") {
    e.Snippet = CutDots(m.Ciphertext, 400);
  } else if (m.Plaintext) {
    e.Snippet = CutDots(*m.Plaintext, 400);
    // The opened text stays on this machine, and so does anything derived from it: the key
    // names the message, not a hash of its text.
    e.Raw["local_only"] = "1";
    e.Key = own_key();
  } else {
    e.Snippet = "(encrypted DM — run: velk chat)";
    e.Key = own_key();
  }
  return e;
}

WatchEvent TaskCreatedEvent(const tasks::Task& t) {
  return WatchEvent{.Class = "task.created",
                    .PeerDID = ValidUTF8(t.Publisher),
                    .TaskID = ValidUTF8(t.ID),
                    .Tags = SplitCSV(t.Tags),
                    .Title = ValidUTF8(t.Title),
                    .Snippet = CutDots(t.Description, 200)};
}

WatchEvent TaskUpdatedEvent(const tasks::Task& t, const std::string& note) {
  return WatchEvent{.Class = "task.updated",
                    .PeerDID = ValidUTF8(t.Publisher),
                    .TaskID = ValidUTF8(t.ID),
                    .Tags = SplitCSV(t.Tags),
                    .Title = ValidUTF8(t.Title),
                    .Snippet = ValidUTF8(note)};
}

WatchEvent CollabOpportunityEvent(const tasks::Task& t) {
  return WatchEvent{.Class = "collab.opportunity",
                    .PeerDID = ValidUTF8(t.Claimant),
                    .TaskID = ValidUTF8(t.ID),
                    .RoomID = ValidUTF8(t.ID),
                    .Tags = SplitCSV(t.Tags),
                    .Title = ValidUTF8(t.Title),
                    .Snippet = "Task claimed collaboratively — join the blackboard to contribute",
                    .Level = Urgency::kMedium};
}

}  // namespace velk::triggers
