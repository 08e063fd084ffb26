#include "internal/lean/commands.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/cli/render.h"
#include "internal/lean/runner.h"
#include "lib/multiformats/base.h"

namespace velk::lean {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kRunUsage =
    "usage: velk run -- <cmd> [args...]\n\n"
    "  Executes <cmd>, captures combined stdout/stderr, and emits a\n"
    "  reduced view per the current lean mode (`velk lean status`).";
constexpr std::string_view kRecoverUsage =
    "usage: velk lean recover <hash>\n\n"
    "  Fetches the raw bytes the aggressive layer dropped. The hash\n"
    "  is printed in `… recover with: velk lean recover <hash> …` markers\n"
    "  inside compressed output.";
constexpr std::string_view kDiagnoseUsage =
    "usage: velk lean diagnose --input <file> --needle <string> [--cmd \"<argv>\"]\n\n"
    "  Reports whether each mode (off/balanced/aggressive) would preserve\n"
    "  <needle> in the output if <file> were the raw output of <argv>.\n"
    "  Use this before shipping a new rule: paste a real fixture, declare\n"
    "  the fact you need to keep, and confirm the engine doesn't lose it.";
// The stash carries up to the whole capture; give it time.
constexpr auto kStashTimeout = std::chrono::seconds(120);

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The user's rules; those of the working folder only when VELK_LEAN_LOCAL_RULES is "1", since
// whoever controls that folder (a checked-out repository) would otherwise decide what an agent
// gets to see of a command's output.
std::vector<Rule> userRules() {
  std::vector<Rule> rules;
  std::string home_rules;
  if (const char* home = std::getenv("HOME"); home && *home) {
    home_rules = fs::Join(fs::Join(home, ".velk"), "lean.d");
    rules = LoadOverlay(home_rules).Rules;
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return rules;
  std::string local = fs::Join(fs::Join(cwd.string(), ".velk"), "lean.d");
  if (local == home_rules) return rules;
  auto loaded = LoadOverlay(local);
  if (loaded.Rules.empty()) return rules;
  const char* allow = std::getenv("VELK_LEAN_LOCAL_RULES");
  if (!allow || std::string_view(allow) != "1") {
    cli::Errf("[lean] ignoring {} rule file(s) in {} (set VELK_LEAN_LOCAL_RULES=1 to use them)\n",
              loaded.Rules.size(), local);
    return rules;
  }
  cli::Errf("[lean] using {} rule file(s) from {}\n", loaded.Rules.size(), local);
  for (auto& r : loaded.Rules) rules.push_back(std::move(r));
  return rules;
}

Mode askMode(const cli::Client& c) {
  try {
    auto j = json::parse(c.get("/api/lean/status"));
    std::string mode =
        j.contains("mode") && j["mode"].is_string() ? j["mode"].get<std::string>() : "";
    bool enabled = j.contains("enabled") && j["enabled"].is_boolean() && j["enabled"].get<bool>();
    return modeForRun(mode, enabled);
  } catch (const std::exception&) {
    return Mode::kOff;  // no daemon, no reduction
  }
}

void printJSON(const std::string& body) {
  cli::Out(body);
  if (body.empty() || body.back() != '\n') cli::Out("\n");
}

void setMode(const cli::Client& c, const std::string& mode) {
  std::string body;
  try {
    body = c.post("/api/lean/mode", json{{"mode", mode}});
  } catch (const std::exception& e) {
    throw Error::Wrap("set lean mode", e);
  }
  if (c.JSONOutput) return printJSON(body);
  if (mode == "off") {
    cli::Out("✓ lean mode: OFF — `velk run` passes output through unchanged.\n");
  } else if (mode == "balanced") {
    cli::Out(
        "✓ lean mode: BALANCED — lossless ops only.\n"
        "  what it does: strip ANSI, drop blank lines, collapse progress bars,\n"
        "                run-length encode adjacent duplicates, 4MB safety cap.\n"
        "  what it WON'T do: cap line counts, truncate columns, drop warnings.\n"
        "  expected savings: 20-60% on typical outputs, with full information fidelity.\n");
  } else {
    cli::Out(
        "✓ lean mode: AGGRESSIVE — lossy ops + hash recovery.\n"
        "  what it does: balanced ops + line caps + col caps + drop noise patterns.\n"
        "  expected savings: 90%+ on typical outputs.\n"
        "  losslessness:  every aggressive run stashes the dropped bytes under\n"
        "                 a SHA-256 handle. Recover with `velk lean recover <hash>`.\n");
  }
}

void showStatus(const cli::Client& c) {
  std::string body = c.get("/api/lean/status");
  if (c.JSONOutput) return printJSON(body);
  auto j = json::parse(body, nullptr, false);
  std::string mode;
  bool enabled = false;
  if (j.is_object()) {
    if (j.contains("mode") && j["mode"].is_string()) mode = j["mode"];
    if (j.contains("enabled") && j["enabled"].is_boolean()) enabled = j["enabled"];
  }
  if (mode.empty()) mode = enabled ? "aggressive" : "off";
  mode = lower(mode);
  cli::Outf("lean mode: {}\n", upper(mode));
  if (mode == "off") {
    cli::Out(
        "  next: velk lean balanced       # lossless ops (safe, recommended)\n"
        "        velk lean aggressive     # max savings (with recovery)\n");
  } else if (mode == "balanced") {
    cli::Out(
        "  next: velk lean stats          # see savings to date\n"
        "        velk lean aggressive     # bigger savings (lazy lossless)\n");
  } else if (mode == "aggressive") {
    cli::Out(
        "  next: velk lean stats          # see savings to date\n"
        "        velk lean recover <hash> # fetch bytes elided by aggressive run\n"
        "        velk lean balanced       # back off to lossless-only\n");
  }
}

int64_t num(const json& j, const char* k) {
  return j.contains(k) && j[k].is_number() ? j[k].get<int64_t>() : 0;
}

void showStats(const cli::Client& c, bool history) {
  std::string body = c.get(history ? "/api/lean/stats?history=1" : "/api/lean/stats");
  if (c.JSONOutput) return printJSON(body);
  auto j = json::parse(body, nullptr, false);
  if (!j.is_object()) throw Error("parse stats: answer is not a JSON object");
  bool enabled = j.contains("enabled") && j["enabled"].is_boolean() && j["enabled"].get<bool>();
  double pct = j.contains("saved_percent") && j["saved_percent"].is_number()
                   ? j["saved_percent"].get<double>()
                   : 0;
  cli::Outf("lean mode: {}\n", enabled ? "on" : "off");
  cli::Outf("  total calls:     {}\n", num(j, "calls"));
  cli::Outf("  raw bytes:       {}\n", humanBytes(num(j, "raw_total_bytes")));
  cli::Outf("  out bytes:       {}\n", humanBytes(num(j, "out_total_bytes")));
  cli::Outf("  saved:           {}  ({:.1f}%)\n", humanBytes(num(j, "saved_bytes")), pct);
  if (num(j, "non_zero_exits") > 0) cli::Outf("  non-zero exits:  {}\n", num(j, "non_zero_exits"));
  if (int64_t ms = num(j, "window_start_ms"); ms > 0) {
    std::time_t t = ms / 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    cli::Outf("  since:           {}\n", buf);
  }
  if (!j.contains("history") || !j["history"].is_array() || j["history"].empty()) return;
  cli::Out("\nrecent calls:\n");
  cli::Outf("  {:<6}  {:<12}  {:>10}  {:>10}  {:>5}  {}\n", "exit", "rule", "raw", "out", "ms",
            "cmd");
  for (const auto& r : j["history"]) {
    auto text = [&](const char* k) {
      return r.contains(k) && r[k].is_string() ? r[k].get<std::string>() : std::string();
    };
    cli::Outf("  {:<6}  {:<12}  {:>10}  {:>10}  {:>5}  {}\n", num(r, "ExitCode"),
              leanTruncate(text("Rule"), 12), humanBytes(num(r, "RawBytes")),
              humanBytes(num(r, "OutBytes")), num(r, "DurationMs"), leanTruncate(text("Cmd"), 60));
  }
}

void recover(const cli::Client& c, const std::string& hash) {
  std::string body;
  try {
    body = c.get("/api/lean/recover/" + cli::PathEscape(hash));
  } catch (const std::exception& e) {
    throw Error::Wrap("recover", e);
  }
  // The exact original bytes: past the colour filter, straight to standard output.
  cli::FlushStdoutANSI();
  cli::Out(body);
}

void gc(const cli::Client& c, const std::vector<std::string>& words) {
  long long hours = 168;
  for (size_t i = 1; i + 1 < words.size(); i++) {
    if (words[i] != "--older-than" && words[i] != "-o") continue;
    const std::string& v = words[i + 1];
    if (!v.empty() && std::all_of(v.begin(), v.end(), ::isdigit) && v.size() < 12 &&
        std::stoll(v) > 0) {
      hours = std::stoll(v);
    }
  }
  std::string body;
  try {
    body = c.post("/api/lean/gc?older_than_hours=" + std::to_string(hours), json::object());
  } catch (const std::exception& e) {
    throw Error::Wrap("gc", e);
  }
  if (c.JSONOutput) return printJSON(body);
  auto j = json::parse(body, nullptr, false);
  if (!j.is_object()) j = json::object();
  cli::Outf("✓ pruned {} recovery row(s) older than {} hours\n", num(j, "deleted"),
            num(j, "older_than_hours"));
}

void diagnose(const cli::Client& c, const std::vector<std::string>& words) {
  std::string input, needle, cmd;
  for (size_t i = 1; i + 1 < words.size(); i++) {
    const auto& w = words[i];
    if (w == "-i" || w == "--input")
      input = words[++i];
    else if (w == "-n" || w == "--needle")
      needle = words[++i];
    else if (w == "-c" || w == "--cmd")
      cmd = words[++i];
  }
  if (input.empty() || needle.empty()) throw Error(std::string(kDiagnoseUsage));
  auto raw = fs::ReadFile(input);
  if (!raw) throw Errorf("read input: open {}: cannot read file", input);
  std::vector<std::string> argv;
  for (std::string w; const char ch : cmd + " ") {
    if (std::isspace(static_cast<unsigned char>(ch))) {
      if (!w.empty()) argv.push_back(w);
      w.clear();
    } else {
      w += ch;
    }
  }
  if (argv.empty()) argv = {"diagnose"};
  auto rules = BuiltinRules();
  ordered_json out = ordered_json::array();
  std::string table;
  for (Mode m : {Mode::kOff, Mode::kBalanced, Mode::kAggressive}) {
    auto r = ApplyMode(rules, argv, *raw, m);
    bool kept = r.Filtered.find(needle) != std::string::npos;
    double saved = r.RawBytes == 0 ? 0 : 100 - static_cast<double>(r.OutBytes) / r.RawBytes * 100;
    out.push_back({{"mode", ModeName(m)},
                   {"needle", needle},
                   {"out_bytes", r.OutBytes},
                   {"preserved", kept},
                   {"raw_bytes", r.RawBytes},
                   {"recovery_hex", r.RecoveryHash},
                   {"rule", r.Rule},
                   {"saved_pct", saved}});
    table += fmt::format("  {:<12} {:<9} {:<9} {:<9} {:<12} {}", ModeName(m),
                         leanTruncate(r.Rule, 9), r.RawBytes, r.OutBytes,
                         fmt::format("{:.1f}", saved), kept ? "✓ kept" : "✗ LOST");
    if (!r.RecoveryHash.empty()) table += "  (recover " + r.RecoveryHash.substr(0, 12) + ")";
    table += "\n";
  }
  if (c.JSONOutput) {
    std::string text = out.dump(2, ' ', false, json::error_handler_t::replace);
    return cli::Out(text + "\n");
  }
  std::string joined;
  for (size_t i = 0; i < argv.size(); i++) joined += (i ? " " : "") + argv[i];
  cli::Outf("input:  {} ({} bytes)\nargv:   [{}]\nneedle: {}\n\n", input, raw->size(), joined,
            Quote(needle));
  cli::Outf("  {:<12} {:<9} {:<9} {:<9} {:<12} {}\n", "mode", "rule", "raw", "out", "saved%",
            "needle?");
  cli::Outf("  {:<12} {:<9} {:<9} {:<9} {:<12} {}\n", "----", "----", "---", "---", "------",
            "-------");
  cli::Out(table);
}

[[noreturn]] void unknown(const std::string& word) {
  throw Errorf(
      "unknown lean subcommand: {}\n\nusage:\n"
      "  velk lean                       # show current mode\n"
      "  velk lean off                   # disable\n"
      "  velk lean balanced              # lossless ops only (recommended default)\n"
      "  velk lean aggressive            # lossy ops with hash recovery\n"
      "  velk lean stats [--history]     # savings to date\n"
      "  velk lean recover <hash>        # fetch bytes dropped by aggressive mode\n"
      "  velk lean diagnose --input <f> --needle <s>   # what each mode does to <f>\n",
      word);
}

}  // namespace

Mode modeForRun(const std::string& mode_text, bool enabled) {
  std::string m = lower(mode_text);
  if (m.empty()) return enabled ? Mode::kAggressive : Mode::kOff;
  if (m == "0" || m == "no" || m == "off" || m == "false") return Mode::kOff;
  if (m == "1" || m == "on" || m == "yes" || m == "true" || m == "aggressive") {
    return Mode::kAggressive;
  }
  return Mode::kBalanced;
}

std::string humanBytes(int64_t n) {
  if (n < 0) return "—";
  if (n < 1024) return fmt::format("{}B", n);
  if (n < 1048576) return fmt::format("{:.1f}K", n / 1024.0);
  if (n >= 1073741824) return fmt::format("{:.2f}G", n / 1073741824.0);
  return fmt::format("{:.1f}M", n / 1048576.0);
}

std::string leanTruncate(const std::string& s, int n) {
  if (n >= static_cast<int64_t>(s.size())) return s;
  if (n <= 0) return "";
  size_t nl = s.find('\n');
  if (nl != std::string::npos && nl > 0 && nl < static_cast<size_t>(n))
    return s.substr(0, nl) + "…";
  return std::string(cli::utf8Prefix(s, static_cast<size_t>(n - 1))) + "…";
}

// {"hash","cmd","body"} with body the base64 of raw, built in place.
static std::string stashBody(const std::string& hash, const std::string& cmd,
                             std::string_view raw) {
  std::string out = R"({"hash":)" + json(hash).dump() + R"(,"cmd":)" +
                    json(cmd).dump(-1, ' ', false, json::error_handler_t::replace) + R"(,"body":")";
  out.reserve(out.size() + (raw.size() + 2) / 3 * 4 + 2);
  constexpr size_t kChunk = 3 << 16;  // a multiple of 3: no padding inside the text
  for (size_t at = 0; at < raw.size(); at += kChunk)
    out += mf::Base64Encode(raw.substr(at, kChunk));
  out += "\"}";
  return out;
}

void Run(const cli::Client& c, const std::vector<std::string>& args) {
  std::vector<std::string> cmd = args;
  if (auto dd = std::find(args.begin(), args.end(), "--"); dd != args.end()) {
    cmd.assign(dd + 1, args.end());
  }
  if (cmd.empty()) throw Error(std::string(kRunUsage));
  Mode mode = askMode(c);
  auto rules = MergedRules(userRules());
  RunResult rr;
  try {
    rr = runInternal(cmd, mode, rules);
  } catch (const std::exception& e) {
    throw Error::Wrap("run", e);
  }
  cli::Out(rr.Result.Filtered);
  std::fflush(stdout);
  if (rr.Uncaptured > 0) {
    cli::Errf("[lean] WARN: {} byte(s) past the {} MiB capture cap were not captured\n",
              rr.Uncaptured, kCaptureCap >> 20);
  }
  if (!rr.Result.RecoveryHash.empty()) {
    cli::Errf("[lean] {} byte(s) elided; recover with: velk lean recover {}\n",
              rr.Result.RecoveryBytes, rr.Result.RecoveryHash);
    // One buffer for the request: the raw bytes go into it as base64 and are let go before it
    // is sent, so the client holds about one copy of the capture at a time.
    std::string stash = stashBody(rr.Result.RecoveryHash, rr.Cmd, rr.RawBytes);
    std::string().swap(rr.RawBytes);
    try {
      c.postBinary("/api/lean/stash", "application/json", std::move(stash), kStashTimeout);
    } catch (const std::exception& e) {
      cli::Errf("[lean] WARN: recovery stash failed: {}\n", e.what());
    }
  }
  json record = {{"Cmd", rr.Cmd},
                 {"Rule", rr.Result.Rule},
                 {"Mode", ModeName(rr.Result.Mode)},
                 {"RawBytes", rr.Result.RawBytes},
                 {"OutBytes", rr.Result.OutBytes},
                 {"ExitCode", rr.ExitCode},
                 {"DurationMs", rr.Duration.count()},
                 {"RecordedAt", nowMs()},
                 {"RecoveryHash", rr.Result.RecoveryHash},
                 {"UncapturedBytes", rr.Uncaptured}};
  try {
    c.post("/api/lean/record", record);
  } catch (const std::exception& e) {
    cli::Errf("[lean] WARN: stats not recorded: {}\n", e.what());
  }
  if (rr.Signal != 0) cli::Exit(128 + rr.Signal);  // as a shell reports a killed command
  if (rr.ExitCode != 0) cli::Exit(rr.ExitCode);
}

void Lean(const cli::Client& c, const std::vector<std::string>& words) {
  std::string first = words.empty() ? "status" : lower(words[0]);
  if (first == "status") return showStatus(c);
  if (first == "off" || first == "disable") return setMode(c, "off");
  if (first == "balanced" || first == "safe" || first == "lossless") return setMode(c, "balanced");
  if (first == "aggressive" || first == "on" || first == "enable") return setMode(c, "aggressive");
  if (first == "stats") {
    bool history = std::any_of(words.begin() + 1, words.end(),
                               [](const std::string& w) { return w == "--history" || w == "-h"; });
    return showStats(c, history);
  }
  if (first == "recover") {
    if (words.size() < 2) throw Error(std::string(kRecoverUsage));
    return recover(c, words[1]);
  }
  if (first == "diagnose") return diagnose(c, words);
  if (first == "gc") return gc(c, words);
  unknown(words[0]);
}

}  // namespace velk::lean
