// The watch events this node raises from what other features tell it (direct messages, task
// moves), built here from their records: classes, titles, snippets, urgencies and keys fixed per
// kind of happening. Pure functions; the feature puts their results on the bus.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/triggers/watch.h"

namespace velk::tasks {
struct Task;
}

namespace velk::triggers {

std::vector<std::string> SplitCSV(const std::string& text);

// A stored direct message as the event needs it; plaintext is the text this node opened, if any.
struct DMFacts {
  std::string ID{}, FromDID{}, Ciphertext{}, Algo{};
  std::optional<std::string> Plaintext{};
};
WatchEvent DMReceivedEvent(const DMFacts& m, TimePoint now = Clock::now());

WatchEvent TaskCreatedEvent(const tasks::Task& t);
WatchEvent TaskUpdatedEvent(const tasks::Task& t, const std::string& note);
WatchEvent CollabOpportunityEvent(const tasks::Task& t);

}  // namespace velk::triggers
