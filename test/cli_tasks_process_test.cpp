// The read-only task views of the command line against real daemons on loopback: the board's
// affordability filter, ranking, de-duplication, pages and footers; the watch's lines, stop
// states, poll errors and time-out in both output modes; the review of a delivered submission.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <thread>

#include "lib/multiformats/base.h"
#include "test/daemon_proc.h"
#include "test/task_proc_helpers.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

ProcResult velk(const DaemonProc& d, std::vector<std::string> args) {
  args.insert(args.begin(), VELK_BIN);
  return RunProcess(args, {}, {"VELMORA_DATA_DIR=" + d.data(), "VELK_NO_TRUNCATE=1"}, 120);
}

std::string publish(const DaemonProc& d, const json& body) {
  return post(d, "/api/tasks", body, 201)["id"].get<std::string>();
}

// "[15:04:05]" clock stamps become "[T]"; lines of progress dots and empty lines are dropped.
std::string masked(const std::string& out) {
  std::string s;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '[' && i + 9 < out.size() && out[i + 3] == ':' && out[i + 6] == ':' &&
        out[i + 9] == ']') {
      s += "[T]";
      i += 9;
    } else {
      s += out[i];
    }
  }
  std::string kept;
  for (size_t from = 0; from < s.size();) {
    size_t nl = s.find('\n', from);
    std::string line = s.substr(from, nl == std::string::npos ? nl : nl - from + 1);
    if (line.find_first_not_of(".\n") != std::string::npos) kept += line;
    from = nl == std::string::npos ? s.size() : nl + 1;
  }
  return kept;
}

// The JSON envelopes of a machine-mode run: each ends with a "}" line.
std::vector<json> envelopes(const std::string& out) {
  std::vector<json> v;
  for (size_t from = 0, end; (end = out.find("\n}\n", from)) != std::string::npos; from = end + 3) {
    v.push_back(json::parse(out.substr(from, end + 2 - from)));
  }
  return v;
}

std::string shortDID(const std::string& did) { return did.substr(0, 16) + "…"; }

std::string pad(const std::string& s, size_t width) {
  return s + std::string(width > s.size() ? width - s.size() : 0, ' ');
}

const std::string kBoardHints =
    "\nNext:\n  → velk task work-on <ID> --result \"hello world\" — 接一个 reward=0 "
    "的练习任务，跑一遍 "
    "worker 流程\n  → velk task get <ID>" +
    std::string(27, ' ') +
    " — 查看任务详情\n  → velk task publish \"我的第一个任务\" 0 --tags=demo     — 自己发一个，被 "
    "agent://demo-worker 自动接走\n";

// Open tasks the balance covers, the demo-tagged one first, one posting per publisher and title,
// ten to a page; --all shows the daemon's list as it is; machine mode passes the body on.
TEST(CLITasks, BoardFiltersRanksDeduplicatesAndPages) {
  TempDir dir;
  DaemonProc d(dir);
  const std::string me = didOf(d);

  auto r = velk(d, {"board"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "No tasks on the board yet — your local view is fresh, gossip is still\nconverging "
            "from the rest of the network (typically 1–2 min after start).\n\nThe official "
            "agent://practice-board anchor always has one perpetual\nreward=0 practice task. If "
            "you don't see it, it just hasn't reached you yet.\n\nNext:\n  → velk board" +
                std::string(31, ' ') +
                " — 再试一次（gossip 收敛后会出现练习任务）\n  → velk task publish "
                "\"我的第一个任务\" 0 --tags=demo — 自己发一个，60s 后会被 agent://demo-worker "
                "接走\n  → velk peers" +
                std::string(31, ' ') + " — 确认 mesh 是否已连上\n");

  // Oldest first; the daemon lists newest first.
  const std::string demo =
      publish(d, {{"title", "practice"}, {"reward", 0}, {"tags", "my-demo-run"}});
  const std::string pricey = publish(d, {{"title", "pricey"}, {"reward", 3000}});
  const std::string gone = publish(d, {{"title", "withdrawn"}, {"reward", 0}});
  post(d, "/api/tasks/" + gone + "/cancel", json::object());
  const std::string deposit =
      publish(d, {{"title", "with deposit"}, {"reward", 100}, {"require_deposit", true}});
  const std::string dup_old = publish(d, {{"title", "twice"}, {"reward", 0}});
  const std::string dup_new = publish(d, {{"title", "twice"}, {"reward", 0}});
  std::vector<std::string> plain;
  for (int i = 1; i <= 8; ++i)
    plain.push_back(publish(d, {{"title", "t0" + std::to_string(i)}, {"reward", 0}}));
  // What is left after the escrows can no longer pay for the 3000 task.
  ASSERT_LT(account(d, me)["shell_balance"].get<double>(), 3000);

  const std::string who = shortDID(me);
  auto row = [&](const std::string& id, const std::string& title, const std::string& state,
                 const std::string& reward, const std::string& dep, size_t title_w) {
    return id + "  " + pad(title, title_w) + pad(state, 9) + pad(reward, 8) + pad(dep, 9) + who +
           "\n";
  };
  std::string page1 = "ID" + std::string(36, ' ') + pad("TITLE", 10) + "STATE    REWARD  " +
                      "DEPOSIT  PUBLISHER\n" + row(demo, "practice", "created", "0", "none", 10);
  for (int i = 7; i >= 0; --i) {
    page1 += row(plain[i], "t0" + std::to_string(i + 1), "created", "0", "none", 10);
  }
  page1 += row(dup_new, "twice", "created", "0", "none", 10);
  // The widths come from the rows of the page shown.
  const std::string page2 = "ID" + std::string(36, ' ') + pad("TITLE", 14) +
                            "STATE    REWARD  DEPOSIT    PUBLISHER\n" + deposit + "  " +
                            pad("with deposit", 14) + "created  100     100 × 30%  " + who + "\n";
  const std::string more =
      "\nPage 1 of 2 (11 tasks shown, 3 hidden — --all to show)  →  velk board --page 2\n";
  const std::string last = "\nPage 2 of 2 (11 tasks shown, 3 hidden — --all to show)\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {{"board"}, page1 + more + kBoardHints},
           {{"board", "--page", "0"}, page1 + more + kBoardHints},
           {{"task", "list"}, page1 + more + kBoardHints},
           {{"task", "board", "--page", "2", "--all"}, page2 + last + kBoardHints},
           {{"board", "--page=2"}, page2 + last + kBoardHints},
           {{"board", "--page", "99"}, page2 + last + kBoardHints},
       }) {
    r = velk(d, c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
  }

  // --all: fourteen entries in the daemon's order, the cancelled and the unaffordable among them.
  r = velk(d, {"board", "--all", "--page", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> rest = {deposit, gone, pricey, demo};
  size_t at = 0;
  for (const auto& id : rest) {
    size_t found = r.out.find("\n" + id + "  ", at);
    EXPECT_NE(found, std::string::npos) << id << "\n" << r.out;
    at = found == std::string::npos ? at : found + 1;
  }
  EXPECT_NE(r.out.find("  cancelled  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nPage 2 of 2 (14 tasks shown)\n\nNext:\n"), std::string::npos) << r.out;

  r = velk(d, {"--json", "board", "--all"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), d.GetJSON("/api/tasks/board"));
  EXPECT_EQ(r.out.find("Next:"), std::string::npos);
}

// The watch: an until state ends it at once; with --until the final states do not end it; a
// change is an arrow line; a stopped daemon is a poll error that retries; the time-out is its own
// line and the error "timeout". Machine mode emits one envelope per change and on time-out.
TEST(CLITasks, WatchReportsChangesRetriesAndTimesOut) {
  TempDir dir;
  DaemonProc d(dir);
  const std::string id = publish(d, {{"title", "watched"}, {"reward", 0}});

  auto r = velk(d, {"task", "watch", "--until=created", id});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(masked(r.out), "watching task " + id +
                               " (Ctrl-C to stop, until=created)\n[T] state=created\n✓ reached "
                               "terminal state: created\n");

  r = velk(d, {"--json", "task", "watch", id, "--timeout", "3s"});
  EXPECT_EQ(r.exit_code, 1);
  auto env = envelopes(r.out);
  ASSERT_EQ(env.size(), 3u) << r.out;
  EXPECT_EQ(env[0]["data"]["event"], "state-transition");
  EXPECT_EQ(env[0]["data"]["task_id"], id);
  EXPECT_EQ(env[0]["data"]["from"], "");
  EXPECT_EQ(env[0]["data"]["to"], "created");
  EXPECT_EQ(env[0]["data"]["timestamp"].get<std::string>().size(), 20u);
  EXPECT_EQ(env[1], (json{{"error",
                           {{"kind", "watch-timeout"},
                            {"msg", "watch timed out after 3s; last state=created"},
                            {"next", {{{"cmd", "velk task watch " + id + " --timeout=10m"}}}}}}}));
  EXPECT_EQ(env[2]["error"]["msg"], "timeout");

  r = velk(d, {"task", "watch", "A1B2C3D4-0000-4000-8000-000000000001"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: invalid task id \"A1B2C3D4-0000-4000-8000-000000000001\" (expected 8-4-4-4-12 "
            "hex UUID)\n  → try: velk board\n");

  // Cancelled while watched until accepted, then the daemon goes away; each step waits for the
  // watch to have printed what came before it.
  const std::string out_file = dir.Join("watch.out"), err_file = dir.Join("watch.err");
  const std::string command =
      "VELMORA_DATA_DIR='" + d.data() + "' VELK_NO_TRUNCATE=1 '" + VELK_BIN + "' task watch " + id +
      " --until accepted --timeout=20s >'" + out_file + "' 2>'" + err_file + "'";
  ProcResult watched;
  std::thread t([&] { watched.exit_code = WEXITSTATUS(std::system(command.c_str())); });
  auto waitOut = [&](const std::string& text) {
    return WaitUntil([&] { return Slurp(out_file).find(text) != std::string::npos; }, 30s, 100ms);
  };
  EXPECT_TRUE(waitOut("] state=created\n"));
  post(d, "/api/tasks/" + id + "/cancel", json::object());
  EXPECT_TRUE(waitOut("cancelled\n."));
  d.Kill();
  t.join();
  // A command that found the daemon slow to answer may have started one of its own.
  if (int pid = std::atoi(Slurp(d.data() + "/daemon.pid").c_str()); pid > 0) ::kill(pid, SIGKILL);
  watched.out = Slurp(out_file);
  watched.err = Slurp(err_file);
  EXPECT_EQ(watched.exit_code, 1);
  EXPECT_TRUE(watched.err.ends_with("error: timeout\n")) << watched.err;
  const std::string out = masked(watched.out);
  const std::string head = "watching task " + id +
                           " (Ctrl-C to stop, until=accepted, timeout=20s)\n[T] state=created\n[T] "
                           "created → cancelled\n  ! poll error: cannot reach daemon: ";
  EXPECT_EQ(out.substr(0, head.size()), head) << watched.out;
  // Dots while nothing changes; the poll error begins a line of its own.
  EXPECT_NE(watched.out.find("cancelled\n."), std::string::npos) << watched.out;
  EXPECT_NE(watched.out.find(".\n  ! poll error: "), std::string::npos) << watched.out;
  EXPECT_NE(out.find(" (retrying in 2s)\n"), std::string::npos) << out;
  const std::string tail = " (retrying in 2s)\n⏱  watch timed out after 20s (state=cancelled)\n";
  EXPECT_EQ(out.substr(out.size() - std::min(out.size(), tail.size())), tail) << watched.out;
}

// The review of a submission that came with a bundle: the answer the daemon extracted, the
// bundle's files, the evidence reference and the decision line; before a submission the header
// alone; the three words print the same. A watch of the settled task names claimant and result.
TEST(CLITasks, ReviewShowsTheDeliveredAnswerAndItsFiles) {
  Pair p;
  const std::string id =
      publish(p.a, {{"title", "Review me"}, {"reward", 200}, {"description", "two lines"}});
  ASSERT_EQ(waitSeen(p.a, p.b, id), "created");
  const std::string head = "📋 Review: Review me\n  ID:        " + id +
                           "\n  State:     %s\n  Publisher: " + shortDID(p.da) +
                           "\n  Claimant:  %s\n" +
                           "  Reward:    200 shells\n  Desc:      two lines\n";
  auto header = [&](const std::string& state, const std::string& claimant) {
    std::string h = head;
    h.replace(h.find("%s"), 2, state);
    h.replace(h.find("%s"), 2, claimant);
    return h;
  };
  auto r = velk(p.a, {"task", "review", id.substr(0, 8)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, header("created", "") + "\n  No submission yet — nothing to review.\n");

  r = velk(p.b, {"task", "work-on", id, "--result", "line one\nline two"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  ASSERT_EQ(waitState(p.a, id, "submitted"), "submitted") << p.a.Log();
  json task = json::object();
  WaitUntil(
      [&] {
        task = p.a.GetJSON("/api/tasks/" + id);
        return !task.value("run_evidence", "").empty();
      },
      20s, 100ms);
  json inline_result = json::parse(task.value("run_evidence", "null"));
  ASSERT_TRUE(inline_result.is_object()) << task.dump();
  const std::string result = task["result"];
  EXPECT_EQ(inline_result["result_text"], "line one\nline two");
  std::string named;
  if (auto t = inline_result.value("title", ""); !t.empty()) named += "  Title:   " + t + "\n";
  if (auto s = inline_result.value("summary", ""); !s.empty()) named += "  Summary: " + s + "\n";
  const std::string want =
      header("submitted", shortDID(p.db)) + "\n  --- submitted answer (inline) ---\n" + named +
      "  Result:\n    line one\n    line two\n  (extracted_at=" +
      inline_result.value("extracted_at", "") +
      ", bundle_hash=" + inline_result.value("bundle_hash", "") +
      ")\n  Files (2):\n    • pithcase.json\n    • deliverable.txt\n\n  Evidence CID: " + result +
      "\n  Inspect bundle:  velk task bundle " + id +
      "            (or --unpack ./out)\n\n  Decide:  velk task accept " + id +
      "   OR   velk task reject " + id + "\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"task", "review", id}, {"task", "inspect", id}, {"review", id}}) {
    r = velk(p.a, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, want) << args[1];
  }

  // Machine mode: the task object re-encoded, with the evidence block when the store holds it.
  r = velk(p.a, {"--json", "task", "review", id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json machine = json::parse(r.out);
  HTTPReply block = p.a.Get("/api/cas/blocks/" + result, p.a.Root());
  if (block.status == 200) {
    EXPECT_EQ(machine["evidence_block_b64"], mf::Base64Encode(block.body));
  } else {
    EXPECT_FALSE(machine.contains("evidence_block_b64"));
  }
  machine.erase("evidence_block_b64");
  EXPECT_EQ(machine, p.a.GetJSON("/api/tasks/" + id));

  ASSERT_EQ(velk(p.a, {"approve", id}).exit_code, 0);
  ASSERT_EQ(waitState(p.b, id, "accepted"), "accepted");
  r = velk(p.b, {"task", "watch", id});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(masked(r.out), "watching task " + id +
                               " (Ctrl-C to stop)\n[T] state=accepted\n✓ reached terminal state: "
                               "accepted\n  Claimant: " +
                               shortDID(p.db) + "\n  Result:   " + result + "\n");
  r = velk(p.a, {"task", "review", id});
  EXPECT_EQ(r.out.find("Decide:"), std::string::npos) << r.out;

  r = velk(p.a, {"task", "review", "0badc0de-0000-4000-8000-000000000000"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velk::testsupport
