#include "internal/pithcase/executor.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/timefmt.h"

namespace velk::pithcase {
namespace {

using json = nlohmann::json;

std::string evidenceJSON(const std::vector<bundle::EvidenceRecord>& ev) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : ev) list.push_back(ToJSON(e));
  return list.dump(-1, ' ', false, json::error_handler_t::replace);
}

ExecResponse stoppedAnswer(const char* why) {
  ExecResponse r;
  r.Error = why;
  return r;
}

}  // namespace

struct Executor::runState {
  std::atomic<bool> cancelled{false};
  std::mutex mu;  // guards outputs, spent and failed, and serialises node-run writes
  std::map<std::string, std::string> outputs;
  int64_t spent = 0;
  bool failed = false;
};

Executor::Executor(Store& st, Options o) : st_(st), o_(std::move(o)) {}

Executor::~Executor() { Stop(); }

bool Executor::Start(PithcaseManifest m, PithcaseRun r,
                     std::function<void(const std::string&)> done) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    ++active_;
  }
  std::thread([this, m = std::move(m), r = std::move(r), done = std::move(done)] {
    std::string result;
    try {
      result = ExecuteManifest(m, r);
    } catch (const std::exception& e) {
      result = e.what();
    }
    if (done) done(result);
    std::lock_guard lock(mu_);
    --active_;
    cv_.notify_all();
  }).detach();
  return true;
}

void Executor::Cancel(const std::string& run_id) {
  std::lock_guard lock(mu_);
  if (auto it = runs_.find(run_id); it != runs_.end()) it->second->cancelled = true;
  cv_.notify_all();
}

void Executor::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return active_ == 0; });
}

bool Executor::pause(runState& rs, std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_.load() || rs.cancelled.load(); });
}

bool Executor::cancelledNow(runState& rs, const std::string& run_id) {
  if (rs.cancelled) return true;
  try {
    if (st_.GetPithcaseRun(run_id).Status == "cancelled") rs.cancelled = true;
  } catch (const std::exception&) {
  }
  return rs.cancelled;
}

std::string Executor::ExecuteManifest(const PithcaseManifest& m, const PithcaseRun& r) {
  auto rs = std::make_shared<runState>();
  {
    std::lock_guard lock(mu_);
    runs_[r.ID] = rs;
  }
  const std::string scratch = o_.ScratchRoot + "/" + r.ID;
  struct cleanup {
    Executor* ex;
    std::string id, dir;
    ~cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      std::lock_guard lock(ex->mu_);
      ex->runs_.erase(id);
    }
  } done{this, r.ID, scratch};

  try {
    if (!st_.AdvanceRunStatus(r.ID, "running")) return "run cancelled";
  } catch (const std::exception& e) {
    return std::string("start run: ") + e.what();
  }
  std::error_code ec;
  std::filesystem::create_directories(scratch, ec);
  ::chmod(scratch.c_str(), 0700);
  const int64_t layers = static_cast<int64_t>(m.Layers.size());
  for (int64_t i = 0; i < layers; ++i) {
    if (stopping_) return "executor stopped";
    if (cancelledNow(*rs, r.ID)) return "run cancelled";
    try {
      st_.UpdateRunProgress(r.ID, i, rs->spent);
    } catch (const std::exception&) {
    }
    std::vector<std::thread> workers;
    for (const auto& id : m.Layers[static_cast<size_t>(i)]) {
      const bundle::ExecutionNode* node = m.NodeByID(id);
      if (!node) continue;
      std::string input;
      {
        std::lock_guard lock(rs->mu);
        input = ResolveNodeInput(m, id, rs->outputs);
      }
      NodeRun nr{.ID = NewUUID(),
                 .RunID = r.ID,
                 .NodeID = id,
                 .Intent = node->Intent,
                 .Status = "running",
                 .InputJSON = input,
                 .StartedAt = NowRFC3339()};
      try {
        st_.CreateNodeRun(nr);
      } catch (const std::exception& e) {
        // A node that leaves no record would leave no evidence either: its layer fails.
        log::Linef("[pithcase] create node run: {}", e.what());
        std::lock_guard lock(rs->mu);
        rs->failed = true;
        continue;
      }
      workers.emplace_back([this, &m, node, nr, rs, &scratch, &r, i]() mutable {
        ExecResponse resp = executeNode(m, *node, nr, *rs, scratch);
        if (stopping_) return;  // left running; marked failed at the next start
        std::lock_guard lock(rs->mu);
        nr.Status = resp.Success ? "success" : "failed";
        if (resp.Success) {
          nr.OutputJSON = resp.Output;
          rs->outputs[nr.NodeID] = resp.Output;
        } else {
          nr.Error = resp.Error;
          rs->failed = true;
        }
        if (!resp.Evidence.empty()) nr.EvidenceJSON = evidenceJSON(resp.Evidence);
        nr.CapsuleJSON = ToJSON(resp.Capsule).dump(-1, ' ', false, json::error_handler_t::replace);
        nr.Cost = std::max<int64_t>(resp.Cost, 0);  // a peer's negative cost counts as none
        rs->spent += nr.Cost;
        try {
          st_.UpdateNodeRun(nr);
        } catch (const std::exception& e) {
          log::Linef("[pithcase] update node run: {}", e.what());
          rs->failed = true;
        }
        try {
          st_.UpdateRunProgress(r.ID, i, rs->spent);
        } catch (const std::exception&) {
        }
      });
    }
    for (auto& w : workers) w.join();
    if (stopping_) return "executor stopped";
    if (cancelledNow(*rs, r.ID)) return "run cancelled";
    bool failed;
    int64_t spent;
    {
      std::lock_guard lock(rs->mu);
      failed = rs->failed;
      spent = rs->spent;
    }
    if (failed) {
      try {
        st_.UpdateRunProgress(r.ID, i, spent);
        st_.AdvanceRunStatus(r.ID, "failed");
      } catch (const std::exception&) {
      }
      return fmt::format("layer {} failed", i);
    }
  }
  try {
    st_.UpdateRunProgress(r.ID, layers, rs->spent);
    if (!st_.AdvanceRunStatus(r.ID, "completed")) return "run cancelled";
  } catch (const std::exception&) {
  }
  return "";
}

ExecResponse Executor::executeNode(const PithcaseManifest& m, const bundle::ExecutionNode& node,
                                   const NodeRun& nr, runState& rs, const std::string& scratch) {
  ExecRequest req{.RunID = nr.RunID,
                  .NodeID = node.ID,
                  .Intent = node.Intent,
                  .Input = nr.InputJSON,
                  .Context = node.Context,
                  .Output = node.Output};
  std::optional<std::string> peer;
  if (!node.Context.PeerID.empty() && o_.RemotePeer && o_.Dispatch) {
    peer = o_.RemotePeer(node.Context.PeerID);
  }
  if (peer) {
    constexpr int kAttempts = 3;
    for (int k = 1; k <= kAttempts; ++k) {
      try {
        ExecResponse resp = o_.Dispatch(
            *peer, req, [this, &rs] { return stopping_.load() || rs.cancelled.load(); });
        if (resp.Cost < 0) resp.Cost = 0;
        return resp;
      } catch (const std::exception& e) {
        log::Linef("[pithcase] remote dispatch attempt {} failed for node {}: {}", k, node.ID,
                   e.what());
      }
      if (k == kAttempts) break;
      if (!pause(rs, 2 * k * o_.RetryUnit) || cancelledNow(rs, nr.RunID)) {
        return stoppedAnswer("run cancelled");
      }
    }
    return stoppedAnswer("remote dispatch failed after 3 attempts");
  }

  const std::string dir = scratch + "/" + nr.ID;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  LocalRun run{.DataDir = o_.DataDir,
               .Scratch = dir,
               .Cancelled = [this, &rs] { return stopping_.load() || rs.cancelled.load(); },
               .Version = o_.Version,
               .NoLandlock = o_.NoLandlock};
  // A node with side effects runs once; only an idempotent one may be run again.
  const int attempts = node.Output.Idempotent ? 4 : 1;
  ExecResponse resp;
  for (int a = 1; a <= attempts; ++a) {
    resp = executeNodeLocal(req, run);
    if (resp.Success) return resp;
    if (a == attempts) break;
    log::Linef("[pithcase] node {} failed (attempt {} of {}); running it again: {}", node.ID, a,
               attempts, resp.Error.substr(0, resp.Error.find('\n')));
    if (a < 3 && !pause(rs, a * o_.RetryUnit)) return resp;
    if (cancelledNow(rs, nr.RunID)) return resp;
  }
  if (attempts == 1) {
    log::Linef("[pithcase] node {} failed; it is not idempotent, so it is not run again", node.ID);
  }
  (void)m;
  return resp;
}

}  // namespace velk::pithcase
