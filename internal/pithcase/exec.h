// Running one node of a manifest on this machine: the request and answer records (also the
// messages of the peer protocol), the local runtimes "cli" (/bin/sh -c) and "python"
// (python3 -c), and the confinement every node process runs under.
//
// A node process is confined before it runs a byte of the node's program: its working folder
// and HOME are a scratch folder of its own, the node's data folder (identity key, tokens,
// database) and the raw disks are out of its reach by Landlock, or where the kernel has no
// Landlock by a private mount and PID namespace in which tmpfs covers the data folder and /dev,
// the rest of the root file system is read-only and no capability is left (this needs the
// daemon to run as root). Its environment is an allow-list, its output is bounded and its whole
// process group is killed at its time limit. Where neither confinement works, the node fails
// "sandbox unavailable: ..." and nothing runs.
//
// Thread-safety: executeNodeLocal may run on many threads at once; each call owns its process,
// buffers and time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/bundle/graph.h"

namespace velk::pithcase {

struct ExecRequest {
  std::string RunID{}, NodeID{}, Intent{}, Input{};
  bundle::ExecutionContext Context{};
  bundle::OutputContract Output{};
  std::string Sender{};  // the dispatching peer; empty for local execution
};
nlohmann::ordered_json ToJSON(const ExecRequest& r);
// Throws for members of the wrong type; unknown members are ignored.
ExecRequest ExecRequestFromJSON(const nlohmann::json& j);

struct ExecResponse {
  bool Success = false;
  std::string Output{};  // output_json
  std::vector<bundle::EvidenceRecord> Evidence{};
  bundle::ReplayCapsule Capsule{};
  std::string Error{};
  int64_t Cost = 0;
};
nlohmann::ordered_json ToJSON(const ExecResponse& r);
ExecResponse ExecResponseFromJSON(const nlohmann::json& j);

// The bounds of a local execution.
inline constexpr int64_t kDefaultTimeoutSeconds = 60;
inline constexpr int64_t kMaxLocalTimeoutSeconds = 3600;
inline constexpr size_t kMaxNodeOutput = 64u << 20;  // stdout and stderr together

struct LocalRun {
  // The folder node processes must not reach (the node's data folder).
  std::string DataDir{};
  // The node's scratch folder: its working folder and HOME; it must exist.
  std::string Scratch{};
  // Checked while the process runs: true kills its process group ("cancelled").
  std::function<bool()> Cancelled{};
  std::string Version = "1.1.15";  // tool_versions["velk"]
  // Tests: act as on a kernel without Landlock, and without private mount namespaces either.
  bool NoLandlock = false, NoMountNamespace = false;
  size_t MaxOutput = kMaxNodeOutput;
};

// Runs the request's intent with its runtime and answers what happened; never throws.
ExecResponse executeNodeLocal(const ExecRequest& req, const LocalRun& run);

// The environment of a node process: PATH (the daemon's), HOME (the scratch folder),
// LANG=en_US.UTF-8, then the node's own entries. A name the allow-list refuses gives its error
// text (the node then fails before it runs).
struct SandboxEnv {
  std::vector<std::string> Vars{};  // "NAME=value"
  std::string Error{};
};
SandboxEnv buildSandboxEnv(const std::map<std::string, std::string>& env, const std::string& home);

// Why node processes cannot be confined here, or nullopt when they can.
std::optional<std::string> SandboxUnavailable(bool no_landlock = false,
                                              bool no_mount_namespace = false);

// "text" cut at n bytes with the marker "\n... [truncated]" when longer.
std::string CutText(const std::string& text, size_t n);

}  // namespace velk::pithcase
