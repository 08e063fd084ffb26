// The task commands of the command line (`velk task <word> ...`) and the store of last-used task
// identifiers behind `--last`. The dispatcher checks identifiers, resolves `--last` and asks the
// task-id write gate before it sends anything to the daemon; every failure throws velk::Error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/cli/client.h"

namespace velk::cli {

inline const Sentinel ErrNoPriorTask{
    "no prior task found in ~/.velk/state/last.json — run `velk task publish ...` or `velk task "
    "get <id>` first"};

// The words after "task" (at least one).
void HandleTaskSubcommand(Client& c, const std::vector<std::string>& args);
void PrintTaskUsage();
// Refuses anything but a full lower-case 8-4-4-4-12 task id, before any request is made.
void CheckFullTaskID(const std::string& id);
// A task id or a prefix of at least 8 hex digits, as the daemon resolves on its own tasks.
void CheckTaskIDOrPrefix(const std::string& id);
// The words around a task's execution (runs, events, heartbeat, reopen, reclaim, reassign, link,
// unlink, links, ready); false when the word is none of them.
bool HandleTaskRuntimeWord(Client& c, const std::string& word, const std::vector<std::string>& a);

// Last-used identifiers in <data>/state/last.json. RecordLast never fails; an empty value does
// nothing. The lookups answer the empty text when nothing is remembered.
void RecordLast(std::string_view kind, std::string_view value);
std::string LookupLast(std::string_view kind);
std::string ResolveLastTaskID();
std::string ResolveLastTaskIDByKind(std::string_view word);

}  // namespace velk::cli
