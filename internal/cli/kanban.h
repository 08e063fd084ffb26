// The kanban commands of the command line: `velk board <create|list|info|subscribe|unsub|archive>`
// for boards and `velk board card <word>` for cards. Each word sends one request to the board and
// card routes and prints a short rendering, or the daemon's body in machine mode (--json) for the
// words that answer a record or a list. Usage errors are thrown before anything is sent; every
// failure throws velk::Error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/client.h"

namespace velk::cli {

// Whether `velk board <word>` is a kanban word rather than the task-board view.
bool IsKanbanBoardWord(std::string_view word);
// The words after "board", starting with the kanban word.
void dispatchKanbanBoardSubcommand(Client& c, const std::vector<std::string>& args);
// The words after "board card", starting with the card word.
void dispatchKanbanCardSubcommand(Client& c, const std::vector<std::string>& args);

// Comma-separated items, each trimmed, empty ones dropped, order kept.
std::vector<std::string> splitCSVNoEmpty(std::string_view text);
// A board or card ID as one path segment: letters, digits and -_.~$&+:=@ stay, every other byte
// is written %XX.
std::string KanbanSegment(std::string_view id);

}  // namespace velk::cli
