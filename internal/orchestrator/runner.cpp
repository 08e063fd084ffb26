// The runner: one card through one run of a local agent runtime.
#include <fmt/format.h>

#include <cmath>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/kanban/kanban.h"
#include "internal/orchestrator/orchestrator.h"
#include "internal/store/sqlite.h"

namespace velk::orchestrator {
namespace {

constexpr size_t kMinCheckpoint = 20;
constexpr size_t kMaxArtifacts = 64;

// Variables a run may not be given: they change how the loader and the shell start the
// runtime, or they are the runner's own.
bool refusedEnvName(std::string_view name) {
  static const std::vector<std::string_view> exact = {"PATH",
                                                      "IFS",
                                                      "ENV",
                                                      "BASH_ENV",
                                                      "SHELLOPTS",
                                                      "BASHOPTS",
                                                      "PS4",
                                                      "CDPATH",
                                                      "GLOBIGNORE",
                                                      "PROMPT_COMMAND",
                                                      "GCONV_PATH",
                                                      "LOCPATH",
                                                      "NLSPATH",
                                                      "HOSTALIASES",
                                                      "RESOLV_HOST_CONF",
                                                      "MALLOC_CONF",
                                                      "VELK_TASK_ID",
                                                      "VELK_BOARD_ID",
                                                      "VELK_ADAPTER",
                                                      "VELK_RUN_ID",
                                                      "VELK_CLAIMANT",
                                                      "VELK_TOOL_WHITELIST"};
  static const std::vector<std::string_view> prefixes = {"LD_", "DYLD_", "BASH_FUNC_"};
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
    return true;
  }
  for (auto e : exact) {
    if (name == e) return true;
  }
  for (auto p : prefixes) {
    if (name.substr(0, p.size()) == p) return true;
  }
  return false;
}

nlohmann::json payloadOf(const ParsedEvent& ev) {
  if (ev.Payload.empty()) return nlohmann::json::object();
  nlohmann::json j = ParseJSONOrDiscard(ev.Payload);
  return j.is_object() ? j : nlohmann::json::object();
}

int64_t truncated(const nlohmann::json& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::string textOf(const nlohmann::json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct artifact {
  std::string path, description;
};

// What the runtime reported as its work: its last message and the artifacts it named.
std::string reportedWork(const std::string& message, const std::vector<artifact>& artifacts) {
  std::string out = message;
  if (!artifacts.empty()) {
    if (!out.empty()) out += "\n\n";
    out += "Artifacts:";
    for (const auto& a : artifacts) {
      out += "\n- " + a.path;
      if (!a.description.empty()) out += " (" + a.description + ")";
    }
  }
  return out;
}

}  // namespace

struct Runner::active {
  std::shared_ptr<AgentAdapter> adapter;
  std::string task_id;
  std::stop_source stop;
};

void to_json(nlohmann::json& j, const RunTaskResult& r) {
  j = nlohmann::json{{"RunID", r.RunID},     {"Status", r.Status}, {"Summary", r.Summary},
                     {"Aborted", r.Aborted}, {"Events", r.Events}, {"Duration", r.Duration}};
}

std::string_view StoredRunStatus(std::string_view s) {
  if (s == "completed_self_reported") return "completed";
  if (s == "failed" || s == "aborted" || s == "timed_out" || s == "iter_exhausted") return s;
  return "unknown";
}

Runner::Runner(Registry& registry, Workshop& workshop, store::sql::DB& db, KanbanOps& ops,
               RunnerOptions opts)
    : registry_(registry), workshop_(workshop), db_(db), ops_(ops), opts_(std::move(opts)) {}

int64_t Runner::now() const {
  if (opts_.Now) return opts_.Now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Runner::AbortRuns(const std::string& task_id, const std::vector<int64_t>& run_ids,
                       const std::string& reason) {
  std::vector<std::pair<int64_t, std::shared_ptr<active>>> found;
  {
    std::lock_guard lock(mu_);
    for (int64_t id : run_ids) {
      auto it = active_.find(id);
      if (it != active_.end() && it->second->task_id == task_id) found.emplace_back(id, it->second);
    }
  }
  for (auto& [id, a] : found) {
    a->stop.request_stop();
    a->adapter->Abort(id, reason);
  }
}

RunTaskResult Runner::RunTask(std::stop_token stop, const RunTaskReq& req) {
  if (req.TaskID.empty() || req.Claimant.empty()) {
    throw Error("RunTask: task_id and claimant required");
  }
  for (const auto& [name, value] : req.EnvOverride) {
    if (refusedEnvName(name)) throw Errorf("RunTask: env override {} not allowed", Quote(name));
  }
  std::shared_ptr<AgentAdapter> adapter;
  try {
    adapter = registry_.Get(req.AdapterID);
  } catch (const std::exception& e) {
    throw Error::Wrap("RunTask", e);
  }
  std::optional<store::sql::Row> card;
  try {
    card = db_.QueryRow("SELECT COALESCE(claimant, ''), column_key FROM tasks WHERE id = ?",
                        req.TaskID);
  } catch (const std::exception& e) {
    throw Error::Wrap("RunTask lookup", e);
  }
  if (!card) throw Errorf("RunTask: task {} not found", req.TaskID);
  if (card->Text(0) != req.Claimant) {
    throw Errorf("RunTask: claimant mismatch (db={}, req={})", Quote(card->Text(0)),
                 Quote(req.Claimant));
  }
  if (card->Text(1) != "in_progress") {
    throw Errorf("RunTask: card in column {}, must be in_progress", Quote(card->Text(1)));
  }
  auto activeRuns = [&](auto& ex) -> int64_t {
    try {
      return ex
          .QueryRow("SELECT COUNT(*) FROM task_runs WHERE task_id = ? AND status = 'running'",
                    req.TaskID)
          ->Int(0);
    } catch (const std::exception&) {
      return 0;
    }
  };
  if (int64_t n = activeRuns(db_); n > 0) {
    throw Errorf("RunTask: {} run(s) already active for {}", n, req.TaskID);
  }
  WorkshopContext ctx;
  try {
    ctx = workshop_.BuildContext(req.TaskID, req.Claimant);
  } catch (const std::exception& e) {
    throw Error::Wrap("RunTask context", e);
  }

  // The check and the insert are one step (the write lock is taken at BEGIN), so that a card
  // never has two running runs however many requests come at once.
  const int64_t started = now();
  int64_t run_id = 0;
  {
    std::optional<store::sql::Tx> tx;
    try {
      tx.emplace(db_.Begin());
    } catch (const std::exception& e) {
      throw Error::Wrap("RunTask insert run", e);
    }
    if (int64_t n = activeRuns(*tx); n > 0) {
      throw Errorf("RunTask: {} run(s) already active for {}", n, req.TaskID);
    }
    try {
      run_id =
          tx->Exec(
                "INSERT INTO task_runs (task_id, claimant, status, started_at, last_heartbeat,\n"
                "last_output_at, material_progress_at, adapter_id, workdir)\n"
                "VALUES (?, ?, 'running', ?, ?, ?, ?, ?, ?)",
                req.TaskID, req.Claimant, started, started, started, started, req.AdapterID,
                req.Workdir)
              .LastInsertID;
      tx->Commit();
    } catch (const std::exception& e) {
      throw Error::Wrap("RunTask insert run", e);
    }
  }

  ExecutionContext ec{.TaskID = req.TaskID,
                      .RunID = run_id,
                      .Spec = ctx.Spec,
                      .Workdir = req.Workdir,
                      .ParentTaskID = ctx.Self.ParentTaskID};
  ec.Env["VELK_TASK_ID"] = req.TaskID;
  ec.Env["VELK_BOARD_ID"] = ctx.Self.BoardID;
  ec.Env["VELK_ADAPTER"] = adapter->ID();
  ec.Env["VELK_RUN_ID"] = std::to_string(run_id);
  ec.Env["VELK_CLAIMANT"] = req.Claimant;
  if (ctx.Spec && !ctx.Spec->ToolWhitelist.empty()) {
    std::string joined;
    for (size_t i = 0; i < ctx.Spec->ToolWhitelist.size(); ++i) {
      if (i) joined += ",";
      joined += ctx.Spec->ToolWhitelist[i];
    }
    ec.Env["VELK_TOOL_WHITELIST"] = joined;
  }
  for (const auto& [k, v] : req.EnvOverride) ec.Env[k] = v;

  // The run stops when the caller goes away or when the run is aborted (an intervention, a
  // hand-off).
  auto run = std::make_shared<active>();
  run->adapter = adapter;
  run->task_id = req.TaskID;
  std::stop_callback forward(stop, [run] { run->stop.request_stop(); });
  {
    std::lock_guard lock(mu_);
    active_[run_id] = run;
  }

  EventChannel events(32);
  std::mutex stats_mu;
  int event_count = 0;
  std::string last_message;
  std::vector<artifact> artifacts;

  std::thread reader([&] {
    while (auto ev = events.Receive()) {
      const int64_t t = now();
      try {
        db_.Exec("UPDATE task_runs SET last_output_at = ?, last_heartbeat = ?\nWHERE id = ?", t, t,
                 run_id);
      } catch (const std::exception&) {
      }
      nlohmann::json p;
      if (ev->Kind == "cost" || ev->Kind == "artifact" || ev->Kind == "message") p = payloadOf(*ev);
      std::string summary;
      nlohmann::json meta;
      if (ev->Kind == "cost") {
        const int64_t in = truncated(p, "tokens_in"), out = truncated(p, "tokens_out");
        summary = fmt::format("cost: {} tokens in, {} tokens out", in, out);
        meta = {{"tokens_in", in}, {"tokens_out", out}, {"tokens_used", in + out}};
      } else if (ev->Kind == "artifact") {
        std::string desc = textOf(p, "description");
        if (desc.empty()) desc = "artifact produced";
        const std::string path = textOf(p, "path");
        summary = fmt::format("artifact: {} ({})", desc, path);
        meta = p;
        std::lock_guard lock(stats_mu);
        if (artifacts.size() < kMaxArtifacts && !path.empty()) {
          artifacts.push_back({path, textOf(p, "description")});
        }
      } else if (ev->Kind == "message") {
        std::lock_guard lock(stats_mu);
        last_message = textOf(p, "text");
      } else if (ev->Kind == "max_turns_reached") {
        try {
          db_.Exec("UPDATE task_runs SET material_progress_at = ? WHERE id = ?", t, run_id);
        } catch (const std::exception&) {
        }
      }
      if (summary.size() >= kMinCheckpoint) {
        try {
          ops_.SubmitCheckpoint(CheckpointArg{.TaskID = req.TaskID,
                                              .Claimant = req.Claimant,
                                              .Summary = summary,
                                              .Metadata = meta});
        } catch (const std::exception&) {
        }
      }
      std::lock_guard lock(stats_mu);
      ++event_count;
    }
  });

  std::mutex hb_mu;
  std::condition_variable hb_cv;
  bool hb_done = false;
  std::thread heartbeat([&] {
    std::unique_lock lock(hb_mu);
    for (;;) {
      if (hb_cv.wait_for(lock, opts_.HeartbeatEvery, [&] { return hb_done; })) return;
      if (stop.stop_requested()) return;
      lock.unlock();
      try {
        ops_.HeartbeatRun(run_id);
      } catch (const std::exception&) {
      }
      lock.lock();
    }
  });

  ExecutionResult res;
  try {
    res = adapter->Execute(run->stop.get_token(), events, ec);
  } catch (const std::exception& e) {
    res = ExecutionResult{.Status = "failed", .Err = std::string(e.what())};
  }
  events.Close();  // the adapter closed it already; a misbehaving one must not hang the reader
  {
    std::lock_guard lock(hb_mu);
    hb_done = true;
  }
  hb_cv.notify_all();
  heartbeat.join();
  reader.join();
  {
    std::lock_guard lock(mu_);
    active_.erase(run_id);
  }

  // Finalise. A row that was aborted meanwhile stays "aborted": only the run's account is added.
  const int64_t ended = now();
  const std::string outcome =
      res.Err ? "error" : (res.Status == "completed_self_reported" ? "ok" : res.Status);
  std::string summary = res.Summary, error = res.Err.value_or("");
  kanban::RedactSecrets(summary);
  kanban::RedactSecrets(error);
  bool row_aborted = false;
  try {
    auto r = db_.Exec(
        "UPDATE task_runs\nSET status = ?, ended_at = ?, outcome = ?, error = ?, summary = ?,\n"
        "session_id = COALESCE(NULLIF(?,''), session_id),\ntokens_in = ?, tokens_out = ?\n"
        "WHERE id = ? AND status = 'running'",
        StoredRunStatus(res.Status), ended, outcome, error, summary, res.SessionID, res.TokensIn,
        res.TokensOut, run_id);
    if (r.RowsAffected == 0) {
      row_aborted = true;
      db_.Exec(
          "UPDATE task_runs SET summary = ?, session_id = COALESCE(NULLIF(?,''), session_id),\n"
          "tokens_in = ?, tokens_out = ? WHERE id = ?",
          summary, res.SessionID, res.TokensIn, res.TokensOut, run_id);
    }
  } catch (const std::exception&) {
  }

  auto failureRow = [&](const char* kind, const std::string& why) {
    nlohmann::json payload{{"error", why}, {"run_id", run_id}};
    try {
      db_.Exec(
          "INSERT INTO task_events (task_id, kind, payload, actor_did, created_at)\n"
          "VALUES (?, ?, ?, 'system', ?)",
          req.TaskID, kind, payload.dump(), now());
    } catch (const std::exception&) {
    }
  };
  if (!row_aborted && res.Status == "iter_exhausted") {
    try {
      ops_.MarkIterExhausted(req.TaskID, run_id);
    } catch (const std::exception& e) {
      failureRow("task.iter_exhausted_finalize_failed", e.what());
    }
  }
  if (!row_aborted && res.Status == "completed_self_reported" && !res.Err) {
    std::string column;
    try {
      auto r = db_.QueryRow("SELECT column_key FROM tasks WHERE id = ?", req.TaskID);
      if (r) column = r->Text(0);
    } catch (const std::exception&) {
    }
    if (column == "in_progress" || column == "blocked") {
      nlohmann::json meta = nlohmann::json::object();
      if (!res.Metadata.empty()) {
        auto m = ParseJSONOrDiscard(res.Metadata);
        if (m.is_object()) meta = std::move(m);
      }
      std::string work;
      {
        std::lock_guard lock(stats_mu);
        work = reportedWork(last_message, artifacts);
      }
      if (work.empty()) work = res.Summary;
      kanban::RedactSecrets(work);
      kanban::RedactSecretsJSON(meta);
      try {
        ops_.SubmitCard(SubmitCardArg{
            .TaskID = req.TaskID, .Claimant = req.Claimant, .Result = work, .Metadata = meta});
      } catch (const std::exception& e) {
        failureRow("task.auto_submit_failed", e.what());
      }
    }
  }
  RunTaskResult out{.RunID = run_id,
                    .Status = res.Status,
                    .Summary = res.Summary,
                    .Aborted = res.Status == "aborted" || row_aborted,
                    .Duration = res.DurationMs,
                    .Err = res.Err};
  std::lock_guard lock(stats_mu);
  out.Events = event_count;
  return out;
}

// ---- KanbanOps over the kanban Manager ----

namespace {

class managerOps : public KanbanOps {
 public:
  explicit managerOps(kanban::Manager& m) : m_(m) {}
  void HeartbeatRun(int64_t run_id) override { m_.HeartbeatRun(run_id); }
  void MarkIterExhausted(const std::string& task_id, int64_t run_id) override {
    m_.MarkIterExhausted(task_id, run_id);
  }
  void SubmitCard(const SubmitCardArg& a) override {
    m_.SubmitCard(kanban::SubmitCardReq{.TaskID = a.TaskID,
                                        .Claimant = a.Claimant,
                                        .Result = a.Result,
                                        .ClaimedSpawned = a.ClaimedSpawned,
                                        .Metadata = a.Metadata});
  }
  std::pair<int64_t, std::string> SubmitCheckpoint(const CheckpointArg& a) override {
    auto r = m_.SubmitCheckpoint(kanban::CheckpointReq{
        .TaskID = a.TaskID, .Claimant = a.Claimant, .Summary = a.Summary, .Metadata = a.Metadata});
    return {r.Seq, r.CID};
  }

 private:
  kanban::Manager& m_;
};

}  // namespace

std::unique_ptr<KanbanOps> NewManagerOps(kanban::Manager& m) {
  return std::make_unique<managerOps>(m);
}

}  // namespace velk::orchestrator
