#include "internal/cli/typed_flow.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/cli/bundle.h"
#include "internal/cli/envelope.h"
#include "internal/cli/render.h"
#include "internal/cli/tasks.h"
#include "internal/config/config.h"

namespace velk::cli {
namespace {

using json = nlohmann::json;

constexpr std::string_view kEvidenceUsage =
    "Usage: velk evidence <command> [args]\n\nCommands:\n  post <task-id> [--description "
    "\"...\"] [--type deliverable] [--artifact-cid CID] [--format text/plain]\n        Submit an "
    "EvidencePackage to the local POR. The returned CID is\n        stashed under "
    "<data-dir>/.cli-state/<task-id>.json so that the\n        next 'velk task submit <id>' "
    "threads it into the submit body.\n\nLifecycle (worker side):\n  1. velk task claim <id>\n  "
    "2. velk evidence post <id> --description \"what I did\"\n  3. velk task bundle-json <id> "
    "--result \"the answer\"   (optional)\n  4. velk task submit <id>\n  5. (publisher) velk "
    "task accept <id>";

std::string flowCut(std::string_view s, size_t limit) {
  return stdoutTTY() ? shorten(s, limit) : std::string(s);
}
std::string firstBytes(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }
std::string flowText(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return {};
  return j[key].is_string() ? j[key].get<std::string>() : str(j[key]);
}
void printBody(const std::string& body) { Out(std::string(TrimSpace(body)) + "\n"); }

// The value of a flag in the "--flag value" or "--flag=value" form after the identifier; the
// last one wins, and a trailing "--flag" without its value is ignored.
std::string flowFlag(const std::vector<std::string>& a, std::string_view name) {
  std::string out;
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] == name) {
      if (i + 1 < a.size()) out = a[++i];
    } else if (a[i].size() > name.size() && a[i].starts_with(name) && a[i][name.size()] == '=') {
      out = a[i].substr(name.size() + 1);
    }
  }
  return out;
}

// The full id of a task given by id or prefix: the evidence record and the state file are
// keyed by the full id, so that every step of one task finds the others' stash.
std::string fullTaskID(Client& c, const std::string& id) {
  if (id.size() == 36 || !IsValidTaskID(id)) return id;
  std::string full;
  try {
    full = flowText(json::parse(c.get("/api/tasks/" + id), nullptr, false), "id");
  } catch (const std::exception&) {
  }
  return full.empty() ? id : full;
}

// Standard output sent to the null device for the life of the object, and machine mode off;
// both come back however the scope ends.
class quiet {
 public:
  explicit quiet(Client& c) : c_(c), json_(c.JSONOutput) {
    c_.JSONOutput = false;
    std::fflush(stdout);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ >= 0) ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~quiet() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
    c_.JSONOutput = json_;
  }
  quiet(const quiet&) = delete;
  quiet& operator=(const quiet&) = delete;

 private:
  Client& c_;
  bool json_;
  int saved_ = -1;
};

}  // namespace

std::string cliStateDir() { return fs::Join(config::DataDir(), ".cli-state"); }

std::string taskStatePath(const std::string& task_id) {
  if (!IsValidTaskID(task_id)) throw Errorf("invalid task id for the state file: {}", task_id);
  return fs::Join(cliStateDir(), task_id + ".json");
}

taskState loadTaskState(const std::string& task_id) {
  std::optional<std::string> data = fs::ReadFile(taskStatePath(task_id));
  taskState st;
  if (!data) return st;
  json j = json::parse(*data, nullptr, false);
  if (!j.is_object()) return st;
  st.EvidenceCID = flowText(j, "evidence_cid");
  st.BundleHash = flowText(j, "bundle_hash");
  st.UpdatedAt = flowText(j, "updated_at");
  return st;
}

void saveTaskState(const std::string& task_id, taskState& st) {
  const std::string path = taskStatePath(task_id);
  st.UpdatedAt = NowRFC3339();
  json j = json::object();
  if (!st.EvidenceCID.empty()) j["evidence_cid"] = st.EvidenceCID;
  if (!st.BundleHash.empty()) j["bundle_hash"] = st.BundleHash;
  j["updated_at"] = st.UpdatedAt;
  fs::MkdirAll(cliStateDir(), 0700);
  // Written beside the file and moved into place, so two commands never leave half a file.
  fs::WriteFileAtomic(path, j.dump(2), 0600);
}

std::pair<std::string, std::string> PostEvidencePackage(Client& c, const std::string& task_id,
                                                        const std::string& type,
                                                        const std::string& description,
                                                        const std::string& artifact_cid,
                                                        const std::string& format) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  json body{{"task_id", task_id},
            {"type", type.empty() ? "deliverable" : type},
            {"submitted_at", std::chrono::duration_cast<std::chrono::seconds>(now).count()},
            {"content",
             {{"artifact_cid",
               artifact_cid.empty()
                   ? fmt::format("evidence-{}",
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(now).count())
                   : artifact_cid},
              {"description",
               description.empty() ? "evidence for task " + flowCut(task_id, 12) : description},
              {"format", format.empty() ? "text/plain" : format}}}};
  std::string answer;
  try {
    answer = c.post("/api/protocol/evidence", body);
  } catch (const std::exception& e) {
    throw Error::Wrap("evidence post", e);
  }
  json j = json::parse(answer, nullptr, false);
  if (!j.is_object()) throw Error("evidence post: bad response: not a JSON object");
  if (flowText(j, "cid").empty()) throw Error("evidence post: no CID in response");
  return {flowText(j, "cid"), answer};
}

void EvidencePost(Client& c, const std::string& given_id, const std::string& type,
                  const std::string& description, const std::string& artifact_cid,
                  const std::string& format) {
  if (given_id.empty()) throw Error("task_id required");
  const std::string task_id = fullTaskID(c, given_id);
  auto [cid, answer] = PostEvidencePackage(c, task_id, type, description, artifact_cid, format);
  try {
    taskState st = loadTaskState(task_id);
    st.EvidenceCID = cid;
    saveTaskState(task_id, st);
  } catch (const std::exception& e) {
    Errf("[evidence] warning: could not stash state: {}\n", e.what());
  }
  if (c.JSONOutput) return printBody(answer);
  Outf("Evidence posted.\n  cid:  {}\n  type: {}\n", cid,
       flowText(json::parse(answer, nullptr, false), "type"));
  Outf("  → stashed for task {}; 'velk task submit {}' will auto-use it.\n", task_id, task_id);
}

void TaskBundleJSON(Client& c, const std::string& given_id, const std::string& title,
                    const std::string& summary, const std::string& result,
                    const std::string& format) {
  if (given_id.empty()) throw Error("task_id required");
  const std::string task_id = fullTaskID(c, given_id);
  if (title.empty() && summary.empty() && result.empty()) {
    throw Error("bundle JSON invalid: empty bundle — provide at least --result");
  }
  const std::string t = firstBytes(title.empty() ? "result" : title, 200);
  const std::string s = firstBytes(summary, 500);
  json body{
      {"pithcase_version", "0.2"},
      {"task", {{"title", t}, {"summary", s}}},
      {"knowledge_dag",
       {{"nodes", {{{"intent", firstBytes(s.empty() ? t : s, 200)}}}}, {"edges", json::array()}}},
      {"deliverable",
       {{"format", format.empty() ? "text/plain" : format},
        {"content", firstBytes(result, 4000)}}}};
  std::string answer;
  try {
    answer = c.post("/api/tasks/" + task_id + "/bundle", body);
  } catch (const std::exception& e) {
    throw Error::Wrap("bundle-json", e);
  }
  if (c.JSONOutput) return printBody(answer);
  const std::string hash = flowText(json::parse(answer, nullptr, false), "hash");
  Outf("Bundle uploaded for task {}.\n", task_id);
  if (!hash.empty()) Outf("  hash: {}\n", flowCut(hash, 16));
  if (!hash.empty()) {
    try {
      taskState st = loadTaskState(task_id);
      st.BundleHash = hash;
      if (st.EvidenceCID.empty()) st.EvidenceCID = hash;
      saveTaskState(task_id, st);
    } catch (const std::exception&) {
    }
  }
  Outf("  → next: velk task submit {}   (auto-uses stashed evidence CID)\n", task_id);
}

void TaskSubmitTyped(Client& c, const std::string& given_id, const std::string& evidence_cid,
                     const std::string& result) {
  if (given_id.empty()) throw Error("task_id required");
  const std::string task_id = fullTaskID(c, given_id);
  std::string value(TrimSpace(evidence_cid));
  if (value.empty()) {
    try {
      value = loadTaskState(task_id).EvidenceCID;
    } catch (const std::exception&) {
    }
  }
  const bool is_evidence = !value.empty();
  if (value.empty()) value = result;
  if (value.empty()) {
    throw Error(
        "no evidence CID stashed and --result not given; run 'velk evidence post <task-id> "
        "--description ...' first");
  }
  std::string answer;
  try {
    answer = c.post("/api/tasks/" + task_id + "/submit", json{{"result", value}});
  } catch (const std::exception& e) {
    throw Error::Wrap("submit", e);
  }
  if (c.JSONOutput) return printBody(answer);
  Outf("Submitted task {} (result={}).\n", task_id, flowCut(value, 24));
  if (is_evidence) {
    Out("  → publisher will verify evidence and accept/reject.\n");
    Outf("  → next: publisher runs 'velk task accept {}'\n", task_id);
  }
}

void TaskWorkOn(Client& c, const std::string& given_id, const std::string& result,
                const std::string& description, const std::string& summary,
                const std::string& title, const std::string& format) {
  if (given_id.empty()) throw Error("task_id required");
  if (result.empty()) throw Error("--result required");
  const std::string task_id = fullTaskID(c, given_id);
  const std::string desc = description.empty() ? firstBytes(result, 200) : description;
  const std::string fmt_ = format.empty() ? "text/plain" : format;
  json outcome{{"task_id", task_id}, {"action", "work-on"}};
  {
    quiet q(c);
    auto step = [&](const char* name, const char* member, auto fn) {
      try {
        fn();
      } catch (const std::exception& e) {
        throw Error::Wrap(std::string("work-on: ") + name, e);
      }
      outcome[member] = "ok";
    };
    step("claim", "claim", [&] {
      c.post("/api/tasks/" + task_id + "/claim", json::object());
      RecordLast("task.claimed", task_id);
    });
    step("evidence", "evidence", [&] { EvidencePost(c, task_id, "", desc, "", fmt_); });
    step("bundle", "bundle", [&] {
      TaskBundleJSON(c, task_id, title.empty() ? "result" : title, summary, result, fmt_);
    });
    step("submit", "submit", [&] { TaskSubmitTyped(c, task_id, "", ""); });
    outcome["state"] = "submitted";
  }
  taskState st;
  try {
    st = loadTaskState(task_id);
  } catch (const std::exception&) {
  }
  if (c.JSONOutput) {
    if (!st.EvidenceCID.empty()) outcome["evidence_cid"] = st.EvidenceCID;
    if (!st.BundleHash.empty()) outcome["bundle_hash"] = st.BundleHash;
    return Out(outcome.dump() + "\n");
  }
  if (st.BundleHash.empty()) {
    Outf("✓ work-on done  task={}  state=submitted\n", task_id);
  } else {
    Outf("✓ work-on done  task={}  state=submitted  bundle={}\n", task_id,
         flowCut(st.BundleHash, 12));
  }
  std::fflush(stdout);
  printNextTo(stdout, {{"velk task publish \"我的第一个任务\" 0 --tags=demo",
                        "切换到 publisher 视角，60s 后被 agent://demo-worker 接走"},
                       {"velk task get " + task_id,
                        "看这个任务的 publisher 是否已 accept (practice-board 会自动 accept)"},
                       {"velk board", "回到任务板"}});
}

void HandleEvidenceSubcommand(Client& c, const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "help") return Out(std::string(kEvidenceUsage) + "\n");
  if (args[0] != "post") {
    throw Errorf("unknown evidence sub-command: {} (try 'velk evidence' for help)", args[0]);
  }
  std::vector<std::string> a(args.begin() + 1, args.end());
  if (a.empty()) {
    throw Error(
        "usage: velk evidence post <task-id> [--description ...] [--type ...] [--artifact-cid "
        "...] [--format ...]");
  }
  EvidencePost(c, a[0], flowFlag(a, "--type"), flowFlag(a, "--description"),
               flowFlag(a, "--artifact-cid"), flowFlag(a, "--format"));
}

}  // namespace velk::cli
