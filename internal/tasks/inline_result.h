// The inline result of a delivered bundle: the answer a worker put in the bundle's deliverable
// (and the manifest's title and summary), kept as the task's run_evidence so that it travels
// with the task and the publisher sees it without unpacking anything.
#pragma once

#include <string>
#include <string_view>

namespace velk::tasks {

class TaskStore;

inline constexpr size_t kMaxInlineResult = 8192;

// The inline result JSON of bundle bytes, or empty when the bytes are no bundle or hold neither
// a deliverable nor a manifest title or summary. Never throws; reads at most 65536 bytes of the
// manifest and keeps at most 8192 of the deliverable.
std::string ExtractInlineResult(std::string_view bundle, const std::string& bundle_hash);

// Stores the inline result of the task's bundle as its run_evidence when that is blank. Failures
// are logged; it never throws.
void HydrateInlineResultIfEmpty(TaskStore& st, const std::string& task_id);

}  // namespace velk::tasks
