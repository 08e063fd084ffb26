// The bundle commands of the command line: the local words of `velk bundle` (init, pack,
// unpack, inspect, validate, check, diff, schema), which work on files only and need no
// daemon, and the commands that carry bundles between the disk and the daemon (deliver,
// publish, `velk task bundle`). Each throws velk::Error; validate and check in text mode end
// the process with status 1 when the bundle has errors.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/cli/client.h"

namespace velk::cli {

// The words after "bundle"; empty prints the usage text.
void HandleBundleSubcommand(Client& c, const std::vector<std::string>& args);
void PrintBundleUsage();
// True for the bundle words that need no daemon (all but publish and a real deliver, and the
// old "pack" and "unpack"): the dispatcher runs them without starting one.
bool IsLocalBundleCommand(const std::string& cmd, const std::vector<std::string>& args);

void BundleInit(const std::string& dir);
void TaskSubmitBundle(Client& c, const std::string& task_id, const std::string& path);
void BundleDeliverDryRun(const Client& c, const std::string& task_id, const std::string& path);
void BundlePublish(const Client& c, const std::string& dir, const std::string& title,
                   long long reward, bool deposit);
// `velk task bundle <id> [--unpack <dir>]`; an empty folder inspects only.
void TaskBundle(const Client& c, const std::string& task_id, const std::string& unpack_dir);

// The steps of a delivery after the upload: recording the evidence (by default a "deliverable"
// evidence package whose artifact is the bundle's hash; it answers the evidence id) and
// submitting the task with that id as its result (set by the task commands).
struct DeliveryHooks {
  std::function<std::string(Client&, const std::string& task_id, const std::string& description,
                            const std::string& artifact_cid)>
      PostEvidence;
  std::function<void(Client&, const std::string& task_id, const std::string& result)> Submit;
};
DeliveryHooks& Delivery();

// A task id as the daemon takes it: 8 to 36 of lower-case hex digits and "-", at least 8
// digits. Ids that go into paths and file names are checked with it.
bool IsValidTaskID(std::string_view id);

}  // namespace velk::cli
