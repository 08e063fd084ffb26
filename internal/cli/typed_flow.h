// The typed task flow of a worker: an evidence package that describes the output, a small
// bundle built from JSON, and a submission that names the evidence, threaded together by a
// per-task state file under <data>/.cli-state; and `velk task work-on`, which runs the chain
// with the claim as one quiet command. Each operation throws velk::Error with its own prefix.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/cli/client.h"

namespace velk::cli {

// What the client remembers of a task between the steps; empty members are left out.
struct taskState {
  std::string EvidenceCID, BundleHash, UpdatedAt;
};
std::string cliStateDir();
// The file of a task's state. Only task ids (8 to 36 of lower-case hex and "-") name a file,
// so no typed text reaches a path unchecked; another id throws.
std::string taskStatePath(const std::string& task_id);
// A missing or undecodable file gives an empty state; another read failure throws.
taskState loadTaskState(const std::string& task_id);
// Sets UpdatedAt and writes the file (mode 0600, folder 0700). Throws on failure.
void saveTaskState(const std::string& task_id, taskState& st);

// Posts an evidence package of the task (the defaults of EvidencePost filled in) and answers
// its CID and the daemon's answer; stashes and prints nothing.
std::pair<std::string, std::string> PostEvidencePackage(Client& c, const std::string& task_id,
                                                        const std::string& type,
                                                        const std::string& description,
                                                        const std::string& artifact_cid,
                                                        const std::string& format);
void EvidencePost(Client& c, const std::string& task_id, const std::string& type,
                  const std::string& description, const std::string& artifact_cid,
                  const std::string& format);
void TaskBundleJSON(Client& c, const std::string& task_id, const std::string& title,
                    const std::string& summary, const std::string& result,
                    const std::string& format);
void TaskSubmitTyped(Client& c, const std::string& task_id, const std::string& evidence_cid,
                     const std::string& result);
void TaskWorkOn(Client& c, const std::string& task_id, const std::string& result,
                const std::string& description, const std::string& summary,
                const std::string& title, const std::string& format);

// The words after "evidence"; empty or "help" prints the usage text.
void HandleEvidenceSubcommand(Client& c, const std::vector<std::string>& args);

}  // namespace velk::cli
