// The task views that read without changing anything: the worker's board of open tasks, the
// publisher's review of a submission, and the watch that follows a task's state.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/bundle/pit.h"
#include "internal/cli/client.h"
#include "internal/cli/envelope.h"
#include "internal/cli/render.h"
#include "internal/cli/tasks.h"
#include "lib/multiformats/base.h"

namespace velk::cli {
namespace {

using json = nlohmann::json;

bool isTrue(const json& j, const char* key) {
  return j.is_object() && j.value(key, json()).is_boolean() && j[key].get<bool>();
}

void flush() { std::fflush(stdout); }

// ---- board ----

constexpr size_t kBoardPage = 10;

// The board answer as a list of objects; anything else is an empty board.
std::vector<json> boardEntries(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_array()) return {};
  std::vector<json> out;
  for (const auto& e : j) {
    if (e.is_null()) {
      out.push_back(json::object());
    } else if (e.is_object()) {
      out.push_back(e);
    } else {
      return {};
    }
  }
  return out;
}

// Anchor agents' tasks and practice tasks go first: they are what a newcomer can finish.
bool featured(const json& t) {
  const std::string tags = field(t, "tags");
  return isAnchorDID(field(t, "publisher")) || tags.find("velk-practice") != std::string::npos ||
         tags.find("starter") != std::string::npos || tags.find("demo") != std::string::npos;
}

// Open tasks the balance covers (a balance of 0 or less filters nothing), featured first, one
// posting per publisher and title; hidden counts what was left out.
std::vector<json> openAffordable(std::vector<json> tasks, double balance, size_t& hidden) {
  std::vector<json> open;
  for (auto& t : tasks) {
    const json reward = t.value("reward", json());
    if (field(t, "state") != "created" ||
        (balance > 0 && reward.is_number() && reward.get<double>() > balance)) {
      hidden++;
      continue;
    }
    open.push_back(std::move(t));
  }
  std::stable_partition(open.begin(), open.end(), featured);
  std::vector<json> out;
  std::set<std::string> seen;
  for (auto& t : open) {
    if (!seen.insert(field(t, "publisher") + "|" + field(t, "title")).second) {
      hidden++;
      continue;
    }
    out.push_back(std::move(t));
  }
  return out;
}

void printEmptyBoard() {
  Out("No tasks on the board yet — your local view is fresh, gossip is still\n"
      "converging from the rest of the network (typically 1–2 min after start).\n\n"
      "The official agent://practice-board anchor always has one perpetual\n"
      "reward=0 practice task. If you don't see it, it just hasn't reached you yet.\n");
  printNextTo(stdout, {{"velk board", "再试一次（gossip 收敛后会出现练习任务）"},
                       {"velk task publish \"我的第一个任务\" 0 --tags=demo",
                        "自己发一个，60s 后会被 agent://demo-worker 接走"},
                       {"velk peers", "确认 mesh 是否已连上"}});
}

// ---- review ----

// The answer that a worker's bundle carries, as the daemon extracted it.
struct InlineResult {
  std::string ResultText, Summary, Title, BundleHash, ExtractedAt;
  bool Truncated = false;
};

std::optional<InlineResult> inlineResult(const std::string& run_evidence) {
  if (run_evidence.empty()) return std::nullopt;
  json j = json::parse(run_evidence, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  InlineResult r{text("result_text"), text("summary"),      text("title"),
                 text("bundle_hash"), text("extracted_at"), isTrue(j, "truncated")};
  if (r.ResultText.empty() && r.Summary.empty() && r.Title.empty()) return std::nullopt;
  return r;
}

// The entry names of the task's stored bundle; nothing when it cannot be fetched or read.
std::vector<std::string> bundleEntries(const Client& c, const std::string& id) {
  try {
    const std::string data = c.get("/api/tasks/" + PathEscape(id) + "/bundle");
    if (data.empty()) return {};
    size_t at = 0;
    // Read from memory: the bundle needs no temporary file to be listed.
    auto read = [&](char* buf, size_t n) {
      n = std::min(n, data.size() - at);
      std::copy_n(data.data() + at, n, buf);
      at += n;
      return n;
    };
    return bundle::InspectReader(read, bundle::kMemoryLimits).Names;
  } catch (const std::exception&) {
    return {};
  }
}

void printInline(const Client& c, const std::string& id, const InlineResult& r) {
  Out("\n  --- submitted answer (inline) ---\n");
  if (!r.Title.empty()) Outf("  Title:   {}\n", r.Title);
  if (!r.Summary.empty()) Outf("  Summary: {}\n", r.Summary);
  if (!r.ResultText.empty()) {
    Out("  Result:\n");
    const std::string head = r.ResultText.substr(0, 1200);
    for (size_t from = 0;;) {
      const size_t nl = head.find('\n', from);
      Outf("    {}\n", head.substr(from, nl == std::string::npos ? nl : nl - from));
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
    if (r.ResultText.size() > 1200 || r.Truncated) Out("    … (truncated)\n");
  }
  Outf("  (extracted_at={}, bundle_hash={})\n", r.ExtractedAt,
       stdoutTTY() ? shorten(r.BundleHash, 12) : r.BundleHash);
  if (r.BundleHash.empty()) return;
  const auto names = bundleEntries(c, id);
  if (names.empty()) return;
  Outf("  Files ({}):\n", names.size());
  for (size_t i = 0; i < names.size() && i < 20; i++) Outf("    • {}\n", names[i]);
  if (names.size() > 20) Outf("    … and {} more\n", names.size() - 20);
}

// The evidence block from the content store, pulled from peers when it is not held here.
void printEvidence(const Client& c, const std::string& result) {
  const std::string path = "/api/cas/blocks/" + PathEscape(result);
  std::optional<std::string> block;
  try {
    block = c.get(path);
  } catch (const std::exception& miss) {
    Outf("  (local CAS miss: {}) — attempting P2P quorum pull…\n", miss.what());
    try {
      c.get("/api/cas/quorum/" + PathEscape(result) + "?k=1");
      try {
        block = c.get(path);
      } catch (const std::exception& e) {
        Outf("  Block still not local after pull: {}\n", e.what());
      }
    } catch (const std::exception& e) {
      Outf("  P2P pull failed: {}\n", e.what());
    }
  }
  if (!block) return;
  Outf("  --- evidence preview ---\n{}\n", block->substr(0, 800));
  if (block->size() > 800) Outf("  … ({} more bytes)\n", block->size() - 800);
}

void printBlackboard(const Client& c, const std::string& id, const char* word) {
  try {
    json b = json::parse(c.get("/api/brain/blackboard/" + PathEscape(id)), nullptr, false);
    if (!b.is_object() || !b.value("phase", json()).is_string() || field(b, "phase").empty())
      return;
    const json units = b.value("units", json());
    Outf("\n  🧠 Blackboard for this task: phase={}, units={}\n     Inspect: velk brain {} {}\n",
         field(b, "phase"), units.is_array() ? units.size() : 0, word, id);
  } catch (const std::exception&) {
  }
}

// ---- watch ----

bool finalState(const std::string& s) {
  return s == "accepted" || s == "rejected" || s == "cancelled" || s == "disputed" ||
         s == "expired";
}

}  // namespace

void Client::BoardWithOpts(int page, bool all) const {
  const std::string body = get("/api/tasks/board");
  if (JSONOutput) return Out(std::string(TrimSpace(body)) + "\n");
  std::vector<json> tasks = boardEntries(body);
  const size_t total = tasks.size();
  size_t hidden = 0;
  if (!all) tasks = openAffordable(std::move(tasks), fetchMyBalance(), hidden);
  if (tasks.empty()) return printEmptyBoard();
  const int n = static_cast<int>(tasks.size());
  const int pages = (n + 9) / 10;
  page = std::clamp(page, 1, pages);
  TabWriter tw;
  tw.Write("ID\tTITLE\tSTATE\tREWARD\tDEPOSIT\tPUBLISHER\n");
  for (size_t i = (page - 1) * kBoardPage; i < std::min<size_t>(n, page * kBoardPage); i++) {
    const json& t = tasks[i];
    const std::string reward = field(t, "reward"), title = field(t, "title");
    tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", field(t, "id"),
                         stdoutTTY() ? shorten(title, 30) : title, field(t, "state"), reward,
                         isTrue(t, "require_deposit") ? reward + " × 30%" : "none",
                         RenderDID(field(t, "publisher"))));
  }
  Out(tw.Flush());
  if (pages > 1) {
    std::string line = fmt::format("\nPage {} of {} ({} tasks shown", page, pages, n);
    if (hidden > 0) line += fmt::format(", {} hidden — --all to show", hidden);
    line += ")";
    if (page < pages) line += fmt::format("  →  velk board --page {}", page + 1);
    Out(line + "\n");
  } else if (hidden > 0) {
    Outf("\n({} task{} hidden — pass --all to show all states / over-budget tasks. total={})\n",
         hidden, hidden == 1 ? "" : "s", total);
  }
  printNextTo(stdout, {{"velk task work-on <ID> --result \"hello world\"",
                        "接一个 reward=0 的练习任务，跑一遍 worker 流程"},
                       {"velk task get <ID>", "查看任务详情"},
                       {"velk task publish \"我的第一个任务\" 0 --tags=demo",
                        "自己发一个，被 agent://demo-worker 自动接走"}});
}

void Client::TaskReview(std::string_view given) const {
  const std::string body = get("/api/tasks/" + PathEscape(given));
  json t = json::parse(body, nullptr, false);
  if (!t.is_object()) {
    throw Error::Wrap("parse task", Error(t.is_discarded() ? "invalid JSON" : "not an object"));
  }
  const std::string id = field(t, "id"), result = field(t, "result"), state = field(t, "state");
  if (JSONOutput) {
    if (result.size() > 9) {
      try {
        t["evidence_block_b64"] = mf::Base64Encode(get("/api/cas/blocks/" + PathEscape(result)));
      } catch (const std::exception&) {
      }
    }
    return Out(EscapeHTMLInJSON(t.dump(-1, ' ', false, json::error_handler_t::replace)) + "\n");
  }
  Outf("📋 Review: {}\n  ID:        {}\n  State:     {}\n  Publisher: {}\n  Claimant:  {}\n",
       field(t, "title"), id, state, RenderDID(field(t, "publisher")),
       RenderDID(field(t, "claimant")));
  Outf("  Reward:    {} shells\n", field(t, "reward"));
  if (!field(t, "description").empty()) Outf("  Desc:      {}\n", field(t, "description"));
  if (result.empty()) return Out("\n  No submission yet — nothing to review.\n");
  const auto decide = [&] {
    if (state == "submitted") {
      Outf("\n  Decide:  velk task accept {}   OR   velk task reject {}\n", id, id);
    }
  };
  if (auto r = inlineResult(field(t, "run_evidence"))) {
    printInline(*this, id, *r);
    Outf("\n  Evidence CID: {}\n", result);
    Outf("  Inspect bundle:  velk task bundle {}            (or --unpack ./out)\n", id);
    decide();
    return printBlackboard(*this, id, "inspect");
  }
  Outf("\n  Evidence CID: {}\n", result);
  printEvidence(*this, result);
  decide();
  printBlackboard(*this, id, "show");
}

void Client::Review(std::string_view id) const { TaskReview(id); }

void Client::TaskWatch(std::string_view task_id, std::string_view until,
                       std::chrono::nanoseconds timeout) const {
  const std::string id(task_id);
  CheckFullTaskID(id);
  const auto stops = [&](const std::string& s) {
    return until.empty() ? finalState(s) : s == until;
  };
  const bool deadline = timeout > std::chrono::nanoseconds::zero();
  const auto end = std::chrono::steady_clock::now() + (deadline ? timeout : timeout.zero());
  if (!JSONOutput) {
    std::string head = "watching task " + id + " (Ctrl-C to stop";
    if (!until.empty()) head += ", until=" + std::string(until);
    if (deadline) head += ", timeout=" + FormatDuration(timeout);
    Out(head + ")\n");
  }
  std::string previous;
  int dots = 0;
  const auto endDots = [&] {
    if (dots > 0) Out("\n");
    dots = 0;
  };
  while (!deadline || std::chrono::steady_clock::now() <= end) {
    std::string body;
    try {
      body = get("/api/tasks/" + id);
    } catch (const std::exception& e) {
      if (!JSONOutput) Outf("\n  ! poll error: {} (retrying in 2s)\n", e.what());
      flush();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      continue;
    }
    json t = json::parse(body, nullptr, false);
    const std::string state = field(t, "state");
    if (state == previous) {
      if (!JSONOutput) {
        Out(".");
        if (++dots == 30) endDots();
      }
    } else {
      const std::string clock = FormatLocal(std::chrono::system_clock::now(), "%H:%M:%S");
      endDots();
      if (JSONOutput) {
        EmitEnvelope({.Data = json{{"event", "state-transition"},
                                   {"task_id", id},
                                   {"from", previous},
                                   {"to", state},
                                   {"timestamp", NowRFC3339()}}});
      } else if (previous.empty()) {
        Outf("[{}] state={}\n", clock, state);
      } else {
        Outf("[{}] {} → {}\n", clock, previous, state);
      }
      if (stops(state)) {
        if (JSONOutput) return flush();
        Outf("✓ reached terminal state: {}\n", state);
        if (!field(t, "claimant").empty())
          Outf("  Claimant: {}\n", RenderDID(field(t, "claimant")));
        std::string result = field(t, "result");
        std::replace(result.begin(), result.end(), '\n', ' ');
        if (!result.empty()) Outf("  Result:   {}\n", result);
        return flush();
      }
      previous = state;
    }
    flush();
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  const std::string took = FormatDuration(timeout);
  if (JSONOutput) {
    EmitEnvelope({.Error = EnvelopeError{
                      .Kind = "watch-timeout",
                      .Msg = fmt::format("watch timed out after {}; last state={}", took, previous),
                      .Next = {{"velk task watch " + id + " --timeout=10m", ""}}}});
  } else {
    endDots();
    Outf("⏱  watch timed out after {} (state={})\n", took, previous);
  }
  flush();
  throw Error("timeout");
}

}  // namespace velk::cli
