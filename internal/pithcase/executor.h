// The executor: one run of a manifest, layer by layer. All nodes of a layer run side by side,
// each on this machine (confined, exec.h) or on the peer its execution context names; the
// outputs of finished nodes feed the inputs of later ones; the run's status, progress and node
// runs are written to the store as they change.
//
// A cancelled run stays cancelled: the executor reads the stored status between layers and
// before each retry, kills the processes of a run cancelled through Cancel at once, starts
// nothing more and never writes another status over the cancellation. A failing local node is
// run again only when its output contract says it is idempotent. When the executor stops (the
// daemon shuts down) its processes are killed, its waits end, and the runs it leaves are marked
// failed at the next start (Store::FailInterruptedRuns).
//
// Thread-safety: an Executor is safe for concurrent use; it borrows the store, which must
// outlive it. Stop (also run by the destructor) waits for every run it started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/pithcase/exec.h"
#include "internal/pithcase/pithcase.h"

namespace velk::pithcase {

class Executor {
 public:
  struct Options {
    std::string DataDir{};      // out of the node processes' reach
    std::string ScratchRoot{};  // one folder per run below it, removed when the run ends
    std::string Version = "1.1.15";
    // The peer a node with this peer_id goes to, or nullopt to run it here (no peer-to-peer
    // node, an id that does not parse, this node's own id).
    std::function<std::optional<std::string>(const std::string& peer_id)> RemotePeer{};
    // One request to a peer; throws when no answer came. Gets the executor's stop check.
    std::function<ExecResponse(const std::string& peer, const ExecRequest& req,
                               const std::function<bool()>& stopping)>
        Dispatch{};
    // The unit of the waits between attempts (1 s; the tests keep it).
    std::chrono::milliseconds RetryUnit{1000};
    bool NoLandlock = false;
  };

  Executor(Store& st, Options o);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs the run in the background; done gets "" on completion, else the error text. Refused
  // (false) once stopping.
  bool Start(PithcaseManifest m, PithcaseRun r, std::function<void(const std::string&)> done);
  // Runs the whole run on this thread: "" on completion, "start run: ...", "layer %d failed",
  // "run cancelled" or "executor stopped".
  std::string ExecuteManifest(const PithcaseManifest& m, const PithcaseRun& r);
  // The run is cancelled (its stored status already says so): its processes are killed and
  // nothing more of it starts. Not an error for a run this executor does not run.
  void Cancel(const std::string& run_id);
  // Kills every process, ends every wait and waits for the runs started with Start.
  void Stop();
  bool Stopping() const { return stopping_.load(); }

 private:
  struct runState;
  ExecResponse executeNode(const PithcaseManifest& m, const bundle::ExecutionNode& node,
                           const NodeRun& nr, runState& rs, const std::string& scratch);
  bool cancelledNow(runState& rs, const std::string& run_id);
  // Waits d; false when the run was cancelled or the executor stopped meanwhile.
  bool pause(runState& rs, std::chrono::milliseconds d);

  Store& st_;
  Options o_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<runState>> runs_;
  int active_ = 0;
};

}  // namespace velk::pithcase
