#include "internal/pithcase/feature.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/pithcase/executor.h"
#include "internal/pithcase/pithcase.h"
#include "internal/pithcase/protocol.h"
#include "internal/store/errors.h"
#include "internal/tasks/tasks.h"

namespace velk::pithcase {
namespace {

using daemon::Request;
using daemon::Response;
using daemon::Services;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr const char* kInterrupted =
    "interrupted: the daemon stopped while the run was in progress";

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; callers need the rest.
std::string decoderText(const std::exception& e) {
  std::string_view msg = e.what();
  if (!msg.empty() && msg.front() == '[') {
    auto end = msg.find("] ");
    if (end != std::string_view::npos) msg.remove_prefix(end + 2);
  }
  return std::string(msg);
}

json parseBody(const Request& q) {
  json j = ParseJSON(q.Body);
  if (!j.is_object()) throw Error("the body must be a JSON object");
  return j;
}

std::string textOf(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  if (!it->is_string()) throw Errorf("{} must be a string", key);
  return it->get<std::string>();
}

int64_t budgetOf(const json& body) {
  auto it = body.find("budget");
  if (it == body.end() || it->is_null()) return 0;
  if (!it->is_number_integer() ||
      (it->is_number_unsigned() &&
       it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
    throw Error("budget must be an integer");
  }
  return it->get<int64_t>();
}

// A run for a task whose manifest is another, or not the copy the task carries, is refused:
// the owner runs what the publisher published, nothing else in its name. Returns the answer
// already given, or nothing when the run may go ahead; task_id becomes the full id.
bool refuseForTask(const Services& s, std::string& task_id, std::string& manifest_id,
                   const PithcaseManifest* inline_manifest, const Store& st, Response& a) {
  if (task_id.empty()) return false;
  auto* tasks = s.Find<tasks::TaskStore>();
  if (!tasks) return false;
  std::optional<tasks::Task> t;
  try {
    t = tasks->FindTask(tasks->ResolveTaskID(task_id));
  } catch (const std::exception&) {
  }
  if (!t) {
    a.Error(404, "task not found");
    return true;
  }
  task_id = t->ID;
  if (t->ManifestID.empty()) return false;
  if (manifest_id.empty()) manifest_id = t->ManifestID;
  if (manifest_id != t->ManifestID) {
    a.Error(409, fmt::format("manifest {} is not the manifest of task {} ({})", manifest_id, t->ID,
                             t->ManifestID));
    return true;
  }
  PithcaseManifest carried;
  try {
    carried = ManifestFromJSON(ParseJSON(t->ManifestJSON));
  } catch (const std::exception&) {
    a.Error(409, fmt::format("the manifest copy of task {} does not decode", t->ID));
    return true;
  }
  PithcaseManifest stored;
  try {
    stored = inline_manifest ? *inline_manifest : st.GetManifest(manifest_id);
  } catch (const std::exception&) {
    return false;  // answered by the caller's own lookup
  }
  if (carried.ID != stored.ID || !SameContent(carried, stored)) {
    a.Error(409, fmt::format("pithcase: manifest {} differs from the copy task {} carries",
                             manifest_id, t->ID));
    return true;
  }
  return false;
}

class feature : public daemon::Feature {
 public:
  std::string_view Name() const override { return "pithcase"; }

  ~feature() override { stopAll(); }

  void Register(daemon::Registrar& r) override {
    r.OnStart(daemon::Phase::kBundles, [this](Services& s) { start(s); });
    r.OnStop([this](Services&) { stopAll(); });
    auto route = [&](const char* pattern,
                     void (feature::*fn)(const Services&, const Request&, Response&)) {
      daemon::RegisterRootOnly(pattern);
      r.Route(pattern, [this, fn](const Services& s, const Request& q, Response& a) {
        if (!st_ || !exec_) return a.Error(503, "store not initialized");
        (this->*fn)(s, q, a);
      });
    };
    route("POST /api/pithcase/manifests", &feature::handleCreateManifest);
    route("GET /api/pithcase/manifests", &feature::handleListManifests);
    route("GET /api/pithcase/manifests/{id}", &feature::handleGetManifest);
    route("POST /api/pithcase/run", &feature::handlePithcaseRun);
    route("GET /api/pithcase/runs", &feature::handleListPithcaseRuns);
    route("GET /api/pithcase/runs/{id}", &feature::handleGetPithcaseRun);
    route("POST /api/pithcase/runs/{id}/cancel", &feature::handleCancelPithcaseRun);
    route("GET /api/pithcase/runs/{id}/replay", &feature::handlePithcaseReplay);
    route("POST /api/pithcase/inline", &feature::handlePithcaseInline);
    r.Index({"POST", "/api/pithcase/manifests", "Store an execution manifest (root token)", {}});
    r.Index({"GET", "/api/pithcase/manifests", "The stored execution manifests, newest first", {}});
    r.Index({"GET", "/api/pithcase/manifests/{id}", "One execution manifest", {}});
    r.Index({"POST",
             "/api/pithcase/run",
             "Run a stored manifest in the background (root token)",
             {{.Name = "manifest_id", .Type = "string", .Required = true},
              {.Name = "task_id", .Type = "string"},
              {.Name = "budget", .Type = "integer"}}});
    r.Index({"GET", "/api/pithcase/runs", "Manifest runs, newest first (query: status)", {}});
    r.Index({"GET", "/api/pithcase/runs/{id}", "A run with its node runs", {}});
    r.Index({"POST", "/api/pithcase/runs/{id}/cancel", "Cancel a run and kill its processes", {}});
    r.Index({"GET", "/api/pithcase/runs/{id}/replay", "The replay report of a run", {}});
    r.Index({"POST", "/api/pithcase/inline", "Store and run a manifest at once (root token)", {}});
  }

 private:
  void start(Services& s) {
    if (!s.Store) return;
    st_ = std::make_unique<Store>(*s.Store);
    scratch_ = fs::Join(fs::Join(s.DataDir, "pithcase"), "scratch");
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);  // left by a daemon that did not stop cleanly
    fs::MkdirAll(scratch_, 0700);
    try {
      for (const auto& id : st_->FailInterruptedRuns(kInterrupted)) {
        log::Linef("[pithcase] run {} was left running by a stopped daemon; marked failed", id);
      }
    } catch (const std::exception& e) {
      log::Linef("[pithcase] WARN: marking interrupted runs: {}", e.what());
    }
    if (auto why = SandboxUnavailable()) {
      log::Linef("[pithcase] WARN: {}; nodes will fail instead of running unconfined", *why);
    } else if (SandboxUnavailable(false, true)) {
      log::Line(
          "[pithcase] landlock is not enabled on this kernel; node processes run in private "
          "mount namespaces that cover the data folder");
    }
    const Services* sp = &s;
    Executor::Options o{.DataDir = s.DataDir,
                        .ScratchRoot = scratch_,
                        .RemotePeer = [sp](const std::string& id) { return RemotePeerOf(*sp, id); },
                        .Dispatch =
                            [sp](const std::string& peer, const ExecRequest& req,
                                 const std::function<bool()>& stopping) {
                              return DispatchToRemotePeer(*sp, peer, req, stopping);
                            }};
    exec_ = std::make_unique<Executor>(*st_, std::move(o));
    auto server = std::make_shared<ExecServer>();
    const std::vector<std::string> allowed = s.Config.PithcaseExecPeers;
    if (!allowed.empty()) {
      log::Linef("[pithcase] {} peer(s) may run manifest nodes on this node", allowed.size());
    }
    server->Allowed = [allowed](const std::string& peer) {
      return std::find(allowed.begin(), allowed.end(), peer) != allowed.end();
    };
    server->Run = [this, data = s.DataDir](const ExecRequest& req) {
      return runForPeer(req, data);
    };
    server->Spawn = [this](std::function<void()> fn) { spawn(std::move(fn)); };
    StartPithcaseProtocol(s, server);
  }

  // A peer's request runs like a local node, in a scratch folder of its own.
  ExecResponse runForPeer(const ExecRequest& req, const std::string& data_dir) {
    const std::string dir = fs::Join(scratch_, "peer-" + NewUUID());
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    ExecResponse r =
        executeNodeLocal(req, LocalRun{.DataDir = data_dir, .Scratch = dir, .Cancelled = [this] {
                                         return stopping_.load();
                                       }});
    std::filesystem::remove_all(dir, ec);
    return r;
  }

  void spawn(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      ++served_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      --served_;
      cv_.notify_all();
    }).detach();
  }

  void stopAll() {
    stopping_ = true;
    if (exec_) exec_->Stop();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return served_ == 0; });
  }

  std::optional<std::string> resolve(const Request& q, Response& a, bool run) {
    const std::string raw = q.PathValue("id");
    if (raw.empty()) {
      a.Error(400, run ? "run id required" : "manifest id required");
      return std::nullopt;
    }
    try {
      return run ? st_->ResolveRunID(raw) : st_->ResolveManifestID(raw);
    } catch (const std::exception& e) {
      a.Error(404, e.what());
      return std::nullopt;
    }
  }

  // A pending run of m stored and started, or nullopt once the failure is answered.
  std::optional<PithcaseRun> createAndStart(const PithcaseManifest& m, const std::string& task_id,
                                            int64_t budget, bool inline_run, Response& a) {
    PithcaseRun run{.ID = NewUUID(),
                    .ManifestID = m.ID,
                    .TaskID = task_id,
                    .Status = "pending",
                    .Budget = budget != 0 ? budget : m.Budget};
    try {
      st_->CreatePithcaseRun(run);
    } catch (const std::exception& e) {
      a.Error(500, std::string("create run: ") + e.what());
      return std::nullopt;
    }
    startRun(m, run, inline_run);
    return run;
  }

  void startRun(const PithcaseManifest& m, const PithcaseRun& run, bool inline_run) {
    const std::string id = run.ID;
    exec_->Start(m, run, [id, inline_run](const std::string& err) {
      if (!err.empty() && inline_run) {
        log::Linef("[pithcase] inline run {} failed: {}", id, err);
      } else if (!err.empty()) {
        log::Linef("[pithcase] run {} failed: {}", id, err);
      } else if (!inline_run) {
        log::Linef("[pithcase] run {} completed", id);
      }
    });
  }

  void handleCreateManifest(const Services&, const Request& q, Response& a) {
    PithcaseManifest m;
    try {
      m = ManifestFromJSON(parseBody(q));
    } catch (const std::exception& e) {
      return a.Error(400, "invalid manifest JSON: " + decoderText(e));
    }
    if (m.ID.empty()) m.ID = NewUUID();
    if (m.Version.empty()) m.Version = "1.0";
    try {
      m.Validate();
    } catch (const std::exception& e) {
      return a.Error(400, e.what());
    }
    try {
      st_->SaveManifest(m);
    } catch (const std::exception& e) {
      return a.Error(500, std::string("save manifest: ") + e.what());
    }
    log::Linef("[pithcase] manifest saved: {} ({} nodes, {} edges, {} layers)", m.ID,
               m.Nodes.size(), m.Edges.size(), m.Layers.size());
    a.JSON(201, ojson{{"id", m.ID},
                      {"name", m.Name},
                      {"version", m.Version},
                      {"nodes", m.Nodes.size()},
                      {"edges", m.Edges.size()},
                      {"layers", m.Layers.size()}});
  }

  void handleListManifests(const Services&, const Request&, Response& a) {
    ojson out = ojson::array();
    try {
      for (const auto& m : st_->ListManifests()) out.push_back(ToJSON(m));
    } catch (const std::exception& e) {
      return a.Error(500, e.what());
    }
    a.JSON(200, out);
  }

  void handleGetManifest(const Services&, const Request& q, Response& a) {
    auto id = resolve(q, a, false);
    if (!id) return;
    try {
      a.JSON(200, ToJSON(st_->GetManifest(*id)));
    } catch (const std::exception& e) {
      if (Is(e, store::ErrManifestNotFound)) return a.Error(404, "manifest not found");
      a.Error(500, e.what());
    }
  }

  void handlePithcaseRun(const Services& s, const Request& q, Response& a) {
    std::string manifest_id, task_id;
    int64_t budget = 0;
    try {
      json body = parseBody(q);
      manifest_id = textOf(body, "manifest_id");
      task_id = textOf(body, "task_id");
      budget = budgetOf(body);
    } catch (const std::exception& e) {
      return a.Error(400, "invalid request: " + decoderText(e));
    }
    if (refuseForTask(s, task_id, manifest_id, nullptr, *st_, a)) return;
    if (manifest_id.empty()) return a.Error(400, "manifest id required");
    PithcaseManifest m;
    try {
      manifest_id = st_->ResolveManifestID(manifest_id);
    } catch (const std::exception& e) {
      return a.Error(404, e.what());
    }
    try {
      m = st_->GetManifest(manifest_id);
    } catch (const std::exception& e) {
      if (Is(e, store::ErrManifestNotFound)) return a.Error(404, "manifest not found");
      return a.Error(500, e.what());
    }
    // A manifest that came with a task from a peer was stored as it came: its graph is checked
    // and its layers computed here, before anything runs.
    try {
      m.Validate();
    } catch (const std::exception& e) {
      return a.Error(400, e.what());
    }
    auto made = createAndStart(m, task_id, budget, false, a);
    if (!made) return;
    const PithcaseRun& run = *made;
    a.JSON(202, ojson{{"run_id", run.ID},
                      {"manifest_id", run.ManifestID},
                      {"status", "pending"},
                      {"budget", run.Budget},
                      {"nodes", m.Nodes.size()},
                      {"layers", m.Layers.size()}});
  }

  void handleListPithcaseRuns(const Services&, const Request& q, Response& a) {
    ojson out = ojson::array();
    try {
      for (const auto& r : st_->ListPithcaseRuns(q.Query("status").value_or(""))) {
        out.push_back(ToJSON(r));
      }
    } catch (const std::exception& e) {
      return a.Error(500, e.what());
    }
    a.JSON(200, out);
  }

  void handleGetPithcaseRun(const Services&, const Request& q, Response& a) {
    auto id = resolve(q, a, true);
    if (!id) return;
    try {
      auto d = st_->GetRunWithDetails(*id);
      ojson nodes = ojson::array();
      for (const auto& n : d.Nodes) nodes.push_back(ToJSON(n));
      a.JSON(200, ojson{{"run", ToJSON(d.Run)}, {"nodes", std::move(nodes)}});
    } catch (const std::exception& e) {
      if (Is(e, store::ErrRunNotFound)) return a.Error(404, "run not found");
      a.Error(500, e.what());
    }
  }

  void handleCancelPithcaseRun(const Services&, const Request& q, Response& a) {
    auto id = resolve(q, a, true);
    if (!id) return;
    try {
      st_->CancelPithcaseRun(*id);
    } catch (const std::exception& e) {
      if (Is(e, store::ErrRunNotFound)) return a.Error(404, "run not found");
      if (Is(e, store::ErrRunFinished)) return a.Error(409, e.what());
      return a.Error(500, e.what());
    }
    exec_->Cancel(*id);
    log::Linef("[pithcase] run {} cancelled", *id);
    a.JSON(200, ojson{{"status", "cancelled"}});
  }

  void handlePithcaseReplay(const Services&, const Request& q, Response& a) {
    auto id = resolve(q, a, true);
    if (!id) return;
    try {
      a.JSON(200, st_->BuildReplayReport(*id));
    } catch (const std::exception& e) {
      if (Is(e, store::ErrRunNotFound)) return a.Error(404, "run not found");
      a.Error(500, e.what());
    }
  }

  void handlePithcaseInline(const Services& s, const Request& q, Response& a) {
    PithcaseManifest m;
    std::string task_id;
    int64_t budget = 0;
    try {
      json body = parseBody(q);
      auto it = body.find("manifest");
      m = ManifestFromJSON(it == body.end() ? json::object() : *it);
      task_id = textOf(body, "task_id");
      budget = budgetOf(body);
    } catch (const std::exception& e) {
      return a.Error(400, "invalid request: " + decoderText(e));
    }
    if (m.ID.empty()) m.ID = NewUUID();
    if (m.Version.empty()) m.Version = "1.0";
    try {
      m.Validate();
    } catch (const std::exception& e) {
      return a.Error(400, e.what());
    }
    std::string manifest_id = m.ID;
    if (refuseForTask(s, task_id, manifest_id, &m, *st_, a)) return;
    try {
      st_->SaveManifest(m);
    } catch (const std::exception& e) {
      return a.Error(500, std::string("save manifest: ") + e.what());
    }
    auto made = createAndStart(m, task_id, budget, true, a);
    if (!made) return;
    const PithcaseRun& run = *made;
    a.JSON(202, ojson{{"manifest_id", m.ID},
                      {"run_id", run.ID},
                      {"status", "pending"},
                      {"nodes", m.Nodes.size()},
                      {"layers", m.Layers.size()}});
  }

  std::unique_ptr<Store> st_;
  std::unique_ptr<Executor> exec_;
  std::string scratch_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int served_ = 0;
};

}  // namespace

std::unique_ptr<daemon::Feature> NewFeature() { return std::make_unique<feature>(); }

}  // namespace velk::pithcase
