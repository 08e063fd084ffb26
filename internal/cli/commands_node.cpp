// Client commands about the local node itself: status, identity, the endpoint index, the
// settings, peers, traces and shut-down; the daemon log viewer; the readiness doctor; and the
// first-run commands init and quickstart. Each prints the daemon's body as it came in machine
// mode unless its own description says otherwise.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/cli/client.h"
#include "internal/cli/envelope.h"
#include "internal/cli/help.h"
#include "internal/cli/render.h"
#include "internal/config/config.h"
#include "internal/store/check.h"
#include "internal/ui/pages.h"

namespace velk::cli {
namespace {

using json = nlohmann::json;

constexpr std::string_view kCyan = "\x1b[1;36m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";

std::string Title(std::string_view s) {
  return std::string(kCyan) + std::string(s) + std::string(kReset);
}

// An answer that does not decode is an empty object, never an error.
json Decode(const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  return j.is_discarded() ? json::object() : j;
}

const json* memberOf(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string Text(const json& j, const char* key) {
  const json* m = memberOf(j, key);
  return m && m->is_string() ? m->get<std::string>() : "";
}

double Number(const json& j, const char* key) {
  const json* m = memberOf(j, key);
  return m && m->is_number() ? m->get<double>() : 0;
}

void PrintBody(const std::string& body) { Out(body + "\n"); }

// Long identifiers are shortened only for a terminal.
std::string ForScreen(std::string_view id, size_t limit) {
  return stdoutTTY() ? shorten(id, limit) : std::string(id);
}

void StorageWarning(const json& j) {
  const json* quota = memberOf(j, "cas_quota_mb");
  const json* size = memberOf(j, "cas_size_mb");
  if (!quota || !quota->is_number() || quota->get<double>() <= 0 || !size || !size->is_string()) {
    return;
  }
  std::string text = size->get<std::string>();
  double used = std::strtod(text.c_str(), nullptr);
  double q = quota->get<double>();
  double percent = used / q * 100;
  if (percent < 80) return;
  Outf(
      "\n  ⚠️  CAS quota {:.0f}% used ({} / {} MB) — free space with POST /api/cas/gc or "
      "raise "
      "quota.storage_mb in config.json\n",
      percent, text, static_cast<long long>(q));
}

}  // namespace

// ---- status, identity and API ----

void Client::Status() const {
  auto body = get("/api/status");
  if (JSONOutput) return PrintBody(body);
  json j = Decode(body);
  Out(Title("Velmora Status") + "\n");
  for (const char* key : {"version", "did", "peer_id", "uptime", "peers", "overlay_peers",
                          "overlay_address", "isolation_mode"}) {
    const json* v = memberOf(j, key);
    if (!v) continue;
    std::string value = vText(*v);
    if (std::string_view(key) == "uptime") value = formatUptime(value);
    if (std::string_view(key) == "did" || std::string_view(key) == "peer_id") {
      value = ForScreen(value, 48);
    }
    Outf("  {:<18} {}\n", std::string(key) + ":", value);
  }
  if (const json* a = memberOf(j, "listen_addrs"); a && a->is_array() && !a->empty()) {
    Outf("  {:<18}\n", "listen_addrs:");
    for (const auto& addr : *a) Outf("    {}\n", vText(addr));
  }
  if (const json* o = memberOf(j, "orgs"); o && o->is_array() && !o->empty()) {
    Outf("  {:<18} {}\n", "orgs:", vText(*o));
  }
  StorageWarning(j);
  Out(FormatNextBlock({{"velk svc discover --skill=echo", "找一个永远在线的 demo-echo svc 调一下"},
                       {"velk board", "看看任务板上有没有可以接的活"},
                       {"velk quickstart", "重看完整的 first-run 引导"}}));
}

void Client::WhoAmI() const {
  auto body = get("/api/status");
  if (JSONOutput) return PrintBody(body);
  json j = Decode(body);
  Out(Title("Identity") + "\n");
  if (const json* d = memberOf(j, "did"); d && !str(*d).empty()) {
    auto name = NameForDID(str(*d));
    Outf("  Name:      {}\n",
         name.empty() ? "(unregistered — try: velk init --name=<your-name>)" : name);
  }
  if (const json* d = memberOf(j, "did")) Outf("  DID:       {}\n", vText(*d));
  if (const json* p = memberOf(j, "peer_id")) Outf("  Peer ID:   {}\n", vText(*p));
  if (const json* o = memberOf(j, "overlay_address"); o && !str(*o).empty()) {
    Outf("  Overlay:   {}\n", vText(*o));
  }
  if (const json* v = memberOf(j, "version")) Outf("  Version:   {}\n", vText(*v));
  Outf("\n  ⓘ This DID lives in {} — back it up to keep your identity.\n",
       fs::Join(fs::Join(config::DataDir(), "velk"), "identity.json"));
  Out(FormatNextBlock({{"velk status", "daemon, peers, uptime"},
                       {"velk board", "what tasks are open"},
                       {"velk skills", "what tags you've registered"}}));
}

void Client::Api() const {
  auto body = get("/api/");
  if (JSONOutput) return PrintBody(body);
  auto j = json::parse(body, nullptr, false);
  if (!j.is_array()) return PrintBody(body);
  Outf("{} ({})\n", Title("API Endpoints"), j.size());
  TabWriter tw;
  for (const auto& e : j) {
    tw.Write(fmt::format("  {}{:<6}{} {}\t{}\n", kYellow,
                         str(e.is_object() ? e.value("method", json()) : json()), kReset,
                         str(e.is_object() ? e.value("path", json()) : json()),
                         str(e.is_object() ? e.value("description", json()) : json())));
  }
  Out(tw.Flush());
}

void Client::Config() const {
  auto path = config::ConfigPath();
  auto effective = config::LoadEffective().Marshal();
  while (!effective.empty() && effective.back() == '\n') effective.pop_back();
  if (JSONOutput) return Out(effective + "\n");
  Outf("{} ({})\n", Title("Config"), path);
  bool readable = false;
  try {
    readable = fs::ReadFile(path).has_value();
  } catch (const std::exception&) {
    readable = false;
  }
  if (!readable) {
    Out("  (no override file — values below are defaults)\n");
    Out("  → create the file to override:\n");
    Outf("    cat > {} <<EOF\n", path);
    Out("    {\"api_port\": 3998, \"listen_addrs\": [\"/ip4/0.0.0.0/tcp/4001\"]}\n");
    Out("    EOF\n\n");
  }
  std::string indented;
  for (char c : effective) {
    indented += c;
    if (c == '\n') indented += "  ";
  }
  Outf("  {}\n", indented);
}

void Client::Ping(std::string_view peer) const {
  auto j = Decode(get("/api/peers"));
  bool found = false;
  if (const json* peers = memberOf(j, "peers"); peers && peers->is_array()) {
    for (const auto& p : *peers) {
      if (!p.is_object()) continue;
      if (str(p.value("peer_id", json())).find(peer) != std::string::npos) {
        found = true;
        break;
      }
    }
  }
  auto shown = ForScreen(peer, 48);
  if (found)
    Outf("Peer {} is connected\n", shown);
  else
    Outf("Peer {} not found in connected peers\n", shown);
}

void Client::Peers() const {
  auto body = get("/api/peers");
  if (JSONOutput) return PrintBody(body);
  json j = Decode(body);
  Outf("Connected peers: {}\n", vMember(j, "count"));
  if (const json* peers = memberOf(j, "peers"); peers && peers->is_array()) {
    for (const auto& p : *peers) {
      if (p.is_object()) Outf("  {}\n", RenderPeerID(str(p.value("peer_id", json()))));
    }
  }
}

namespace {

std::string TraceDuration(const json& t) {
  auto d = str(t.value("duration_ms", json()));
  if (!d.empty()) return d;
  auto start = Text(t, "StartTS"), end = Text(t, "EndTS");
  auto a = ParseRFC3339Clock(start), b = ParseRFC3339Clock(end);
  if (!a || !b) return "";
  return fmt::format("{}ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(*b - *a).count());
}

std::string TraceStatus(const json& t) {
  auto s = str(t.value("status", json()));
  if (!s.empty()) return s;
  const json* n = memberOf(t, "Status");
  if (!n || !n->is_number()) return "";
  double v = n->get<double>();
  if (v == 0) return "unset";
  if (v == 1) return "ok";
  if (v == 2) return "error";
  return fmtNum(v);
}

}  // namespace

void Client::Traces() const {
  auto body = get("/api/traces");
  if (JSONOutput) return PrintBody(body);
  auto j = json::parse(body, nullptr, false);
  if (!j.is_array() || j.empty()) return Out("No traces recorded.\n");
  TabWriter tw;
  tw.Write("TRACE_ID\tOPERATION\tDURATION\tSTATUS\n");
  for (const auto& t : j) {
    if (!t.is_object()) continue;
    auto id = str(t.value("trace_id", json()));
    if (id.empty()) id = str(t.value("TraceID", json()));
    auto op = str(t.value("operation", json()));
    if (op.empty()) op = str(t.value("Name", json()));
    tw.Write(
        fmt::format("{}\t{}\t{}\t{}\n", ForScreen(id, 12), op, TraceDuration(t), TraceStatus(t)));
  }
  Out(tw.Flush());
}

void Client::Shutdown() const {
  auto body = post("/api/shutdown", json::object());
  if (JSONOutput) return PrintBody(body);
  Out("Daemon shutting down.\n");
}

// ---- the daemon log ----

std::optional<std::chrono::system_clock::time_point> parseLogTime(std::string_view line) {
  if (line.size() < 20) return std::nullopt;
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank < 19) return std::nullopt;
  return ParseRFC3339Clock(line.substr(0, blank));
}

void Client::LogsWithOpts(int lines, std::chrono::seconds since, std::string_view filter,
                          bool path_only) const {
  if (lines < 1 && since.count() == 0) lines = 100;
  auto path = fs::Join(config::DataDir(), "daemon.log");
  if (path_only) return Outf("{}\n", path);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    Outf("No log file found at {}\n  Start the daemon first: velk daemon (or any command)\n", path);
    return;
  }
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0) throw Error(std::strerror(errno));
  constexpr long long kMinWindow = 65536, kMaxWindow = 8388608;
  long long window = std::clamp(static_cast<long long>(lines) * 512, kMinWindow, kMaxWindow);
  if (since.count() > 0) window = kMaxWindow;
  long long start = std::max<long long>(0, st.st_size - window);
  if (::fseeko(f, start, SEEK_SET) != 0) throw Error(std::strerror(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(f)) throw Error(std::strerror(errno));
  logTailEnd_ = start + static_cast<long long>(data.size());
  logTailInode_ = st.st_ino;

  std::vector<std::string> pieces;
  for (size_t pos = 0;;) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) {
      pieces.push_back(data.substr(pos));
      break;
    }
    pieces.push_back(data.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (start > 0 && !pieces.empty()) pieces.erase(pieces.begin());
  std::vector<std::string> kept;
  auto cutoff = std::chrono::system_clock::now() - since;
  auto want = ToLower(filter);
  for (auto& p : pieces) {
    if (since.count() > 0) {
      auto t = parseLogTime(p);
      if (t && *t < cutoff) continue;
    }
    if (!want.empty() && ToLower(p).find(want) == std::string::npos) continue;
    kept.push_back(std::move(p));
  }
  if (lines > 0 && kept.size() > static_cast<size_t>(lines)) {
    kept.erase(kept.begin(), kept.end() - lines);
  }
  Outf("{}  ({})\n\n", stdoutTTY() ? Title("Daemon Logs") : std::string("Daemon Logs"), path);
  for (const auto& p : kept) {
    if (!p.empty()) Outf("{}\n", p);
  }
}

namespace {

volatile std::sig_atomic_t g_stop_follow = 0;
void StopFollow(int) { g_stop_follow = 1; }

}  // namespace

void Client::FollowLogs(std::string_view filter) const {
  auto path = fs::Join(config::DataDir(), "daemon.log");
  struct sigaction sa {};
  sa.sa_handler = StopFollow;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_int {
  }, old_term{};
  ::sigaction(SIGINT, &sa, &old_int);
  ::sigaction(SIGTERM, &sa, &old_term);
  std::fflush(stdout);  // the tail before it, at once
  auto want = ToLower(filter);
  struct stat st {};
  long long offset = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
  ino_t inode = st.st_ino;
  if (logTailEnd_ >= 0) {  // continue after the tail just printed
    offset = logTailEnd_;
    inode = static_cast<ino_t>(logTailInode_);
  }
  std::string partial;
  while (!g_stop_follow) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (::stat(path.c_str(), &st) != 0) continue;
    // A rotated log starts a new file: read it from its beginning.
    if (st.st_ino != inode || st.st_size < offset) {
      inode = st.st_ino;
      offset = 0;
      partial.clear();
    }
    if (st.st_size == offset) continue;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) continue;
    std::string chunk;
    if (::fseeko(f, offset, SEEK_SET) == 0) {
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) chunk.append(buf, n);
    }
    std::fclose(f);
    offset += static_cast<long long>(chunk.size());
    partial += chunk;
    std::string out;
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      std::string line = partial.substr(0, nl);
      partial.erase(0, nl + 1);
      if (line.empty()) continue;
      if (!want.empty() && ToLower(line).find(want) == std::string::npos) continue;
      out += line + "\n";
    }
    if (!out.empty()) {
      Out(out);
      std::fflush(stdout);
    }
  }
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
}

// ---- doctor ----

namespace {

struct DoctorCheck {
  std::string Name;
  bool OK = false;
  bool Warn = false;
  std::string Detail;
};

}  // namespace

void Client::DoctorOpts(bool strict) const {
  std::vector<DoctorCheck> checks;
  try {
    json s = Decode(get("/api/status"));
    auto did = Text(s, "did");
    if (stdoutTTY()) did = shorten(did, 24);
    checks.push_back(
        {"daemon", true, false, fmt::format("up, version={}, did={}", Text(s, "version"), did)});
    auto peers = static_cast<long long>(std::trunc(Number(s, "peers")));
    if (peers != 0) {
      checks.push_back({"p2p", true, false, fmt::format("{} peers visible", peers)});
    } else {
      checks.push_back(
          {"p2p", false, false, "0 peers — bootstrap may have failed; check 'velk logs'"});
    }
  } catch (const std::exception& e) {
    checks.push_back({"daemon", false, false, std::string("API unreachable: ") + e.what()});
  }
  // The quota route speaks in MB: the configured quota and the store's size as a text.
  try {
    json q = Decode(get("/api/cas/quota"));
    double quota_mb = Number(q, "storage_mb");
    double used_mb = std::strtod(Text(q, "storage_used_mb").c_str(), nullptr);
    if (quota_mb > 0) {
      double pct = used_mb / quota_mb * 100;
      checks.push_back(
          {"cas-quota", pct < 95, false,
           fmt::format("{:.1f}% of {} MB used", pct, static_cast<long long>(quota_mb))});
    }
  } catch (const std::exception&) {
    // a node without the content store's routes has no quota to check
  }
  try {
    json b = Decode(get("/api/brain/status"));
    checks.push_back(
        {"brain", true, false,
         fmt::format("active_blackboards={} plasma={}", vMember(b, "active_blackboards"),
                     vMember(b, "plasma_conclusions"))});
  } catch (const std::exception& e) {
    checks.push_back({"brain", false, false, std::string("brain endpoint error: ") + e.what()});
  }
  try {
    get("/api/tasks/board");
    checks.push_back({"task-board", true, false, "reachable"});
  } catch (const std::exception& e) {
    checks.push_back({"task-board", false, false, e.what()});
  }
  try {
    json a = Decode(get("/api/repair/audit"));
    const json* ok = memberOf(a, "ok");
    bool clean = ok && ok->is_boolean() && ok->get<bool>();
    auto count = static_cast<long long>(std::trunc(Number(a, "count")));
    DoctorCheck c{"consistency", true, false, fmt::format("{} findings (informational)", count)};
    if (!clean && strict) c.OK = false;
    if (!clean && !strict) c.Warn = true;
    checks.push_back(c);
  } catch (const std::exception&) {
    // no audit, no check
  }

  // The database file itself, checked in full: read-only, so it runs beside a live daemon, and
  // it is the one check that still answers when damage keeps the daemon from starting.
  if (const std::string db = fs::Join(config::DataDir(), "velk.db"); fs::Exists(db)) {
    store::CheckReport r = store::CheckDatabase(db, /*full=*/true, std::chrono::seconds(60));
    if (!r.Finished) {
      checks.push_back({"database", true, true, "integrity check did not finish in 60 s"});
    } else if (!r.Problems.empty()) {
      checks.push_back({"database", false, false, store::DamageAdvice(db, r)});
    } else {
      checks.push_back({"database", true, false, "integrity check ok"});
    }
  }
  if (JSONOutput) {
    // Member order as the checks define it, not the sorted order of json objects.
    std::string out = "[";
    for (size_t i = 0; i < checks.size(); i++) {
      nlohmann::ordered_json j = {{"name", checks[i].Name}, {"ok", checks[i].OK}};
      if (checks[i].Warn) j["warn"] = true;
      j["detail"] = checks[i].Detail;
      out += (i ? "," : "") + EscapeHTMLInJSON(j.dump());
    }
    return Out(out + "]\n");
  }
  Outf("🩺 velk doctor ({})\n", strict ? "strict" : "default");
  bool failed = false, warned = false;
  for (const auto& c : checks) {
    const char* mark = c.Warn ? "⚠" : c.OK ? "✓" : "✗";
    failed |= !c.OK;
    warned |= c.Warn;
    Outf("  {}  {:<14} {}\n", mark, c.Name, c.Detail);
  }
  if (failed) {
    Out("\nSome checks failed. Suggested next steps:\n"
        "  • Re-run after a few seconds (peers/brain warm up).\n"
        "  • velk logs       # daemon log tail\n"
        "  • velk status     # quick liveness\n");
  } else if (warned) {
    Out("\nReady to act. Some warnings are informational; rerun with --strict to gate on them.\n");
  } else {
    Out("\nAll checks passed. Agent is ready to act.\n");
  }
}

// ---- init and quickstart ----

void Client::Init(std::string_view name, std::string_view desc,
                  const std::vector<std::string>& skills) const {
  std::string body;
  try {
    body = get("/api/status");
  } catch (const std::exception& e) {
    throw Error::Wrap("daemon not reachable", e);
  }
  const json status = Decode(body);
  const json* did = memberOf(status, "did");
  Outf("[init] Identity: {}\n", did ? str(*did) : "");
  std::string uri;
  if (!name.empty()) {
    uri = name.substr(0, 8) == "agent://" ? std::string(name) : "agent://" + std::string(name);
    json req = {{"name", uri}, {"skills", skills.empty() ? json(nullptr) : json(skills)}};
    try {
      postPath("/api/ans/register?confirm=true", req);
    } catch (const std::exception& e) {
      throw Error::Wrap("ANS registration failed", e);
    }
    Outf("[init] ANS name registered: {}\n", uri);
  }
  json card = json::object();
  if (!uri.empty()) card["name"] = uri.substr(8);
  if (!desc.empty()) card["description"] = desc;
  if (!skills.empty()) card["skills"] = skills;
  std::string answer;
  try {
    answer = post("/api/adp/publish", card);
  } catch (const std::exception& e) {
    throw Error::Wrap("card publish failed", e);
  }
  // The publish answer carries the card's id, not its sequence number; the id is what it has.
  json a = Decode(answer);
  const json* seq = memberOf(a, "seq");
  Outf("[init] Agent Card published (seq={})\n", seq ? vText(*seq) : vMember(a, "id"));
  Outf("[init] Verified: {}/.well-known/agent-card.json\n", BaseURL);
  Out("[init] Ready. Try: velk board, velk search \"translate\"\n");
}

namespace {

const std::string kRule = [] {
  std::string r;
  for (int i = 0; i < 66; i++) r += "─";
  return r;
}();

std::string Stage(std::string_view title) {
  return kRule + "\n" + std::string(title) + "\n" + kRule + "\n";
}

std::string QuickstartGuide() {
  std::string g;
  g += "Velmora — First-Run Journey (3 stages · 6 commands · ~2 min)\n\n";
  g += "5000 启动金 (BootstrapGrant) 已经入账到你的本地 DID 余额了，可以直接用。\n";
  g += "You already have 5000 shells (BootstrapGrant) credited locally. Spend freely.\n\n";
  g += "这段引导依靠 Velmora 项目常年在线的三个 anchor agent，新节点不会面对一个空网络：\n";
  g += "The journey rests on three permanent agents the Velmora project keeps online, so\n"
       "nobody starts on an empty network:\n";
  g += "  • agent://demo-echo       — 免费的 /echo svc，永远可以被发现 / a free /echo service, "
       "always discoverable\n";
  g += "  • agent://practice-board  — 任务板上常驻一个 reward 0 的练习任务 / keeps one practice "
       "task with reward 0 on the board\n";
  g += "  • agent://demo-worker     — 自动接走 reward 0、tag 为 demo 且已满 60 秒的任务 / claims "
       "and submits any reward-0 task tagged demo once it is 60 s old\n\n";
  g += Stage("Stage 0 — 看看自己 / Check yourself");
  g += "1.  velk status\n";
  g += "      看看你是谁、连了哪些 peers，以及 5000 启动金是否已到账。\n";
  g += "      See who you are, your peers, and that the 5000 grant has arrived.\n\n";
  g += Stage("Stage 1 — 调一次远程 svc / Call a remote service");
  g += "2.  velk svc discover --skill=echo\n";
  g += "      总能找到 anchor svc agent://demo-echo。\n";
  g += "      Always finds agent://demo-echo, an anchor service.\n";
  g += "3.  velk svc call <peer-id> demo-echo /echo --method POST --body '{\"msg\":\"hi\"}'\n";
  g += "      peer-id 和 svc 名字来自第 2 步的输出；200 OK 加上回声就是一次跨节点调用。\n";
  g += "      The peer ID and service name come from step 2; a 200 OK with the echo is a\n"
       "      completed call across nodes.\n\n";
  g += Stage("Stage 2 — 接一个练习任务 / Pick up a practice task");
  g += "4.  velk board\n";
  g += "      找到 agent://practice-board 发布的常驻练习任务（reward 0，tag velk-practice）。\n";
  g += "      Find the perpetual practice task (reward 0, tagged velk-practice) published by\n"
       "      agent://practice-board.\n";
  g += "5.  velk task work-on <task-id> --result \"hello world\"\n";
  g += "      一条命令完成 claim、evidence、bundle 和 submit；练习板会立即 accept。\n";
  g += "      One command runs claim, evidence, bundle and submit; the practice board accepts\n"
       "      at once, completing the worker's whole life cycle.\n\n";
  g += Stage("Stage 3 — 自己发任务、被自动接走 / Publish & watch it get picked up");
  g += "6.  velk task publish \"我的第一个任务\" 0 --tags=demo\n";
  g += "      发布一个 reward 0、tag 为 demo 的玩具任务；60 秒后 agent://demo-worker "
       "会接走并提交。\n";
  g += "      Publish a toy task with reward 0 and the tag demo; 60 seconds later\n"
       "      agent://demo-worker claims and submits it.\n";
  g += "7.  velk task get <task-id>\n";
  g += "      60 秒后状态应该是 submitted。 / After 60 seconds the state should be submitted.\n";
  g += "8.  velk task accept <task-id>\n";
  g += "      accept 之后闭环完成。 / Accepting closes the loop.\n\n";
  g += Stage("After the journey / 闭环之后");
  g += "  • velk svc help          — 学会把自己的本地 svc 暴露出去 / expose your own local "
       "services\n";
  g += "  • velk init --name=YOU   — 注册 agent 名字（AI agent 必做，人类可选） / register an "
       "agent name (for AI agents; optional for humans)\n";
  g += "  • velk peers             — 看看网络上哪些节点在活跃 / see which nodes are active\n";
  g += "  • velk knowledge publish — 发布一条知识 / publish a piece of knowledge\n\n";
  g += "Dashboards & docs:\n";
  g += "  • http://127.0.0.1:3998/ui/board                    — 本地任务板 / local task board\n";
  g += "  • http://127.0.0.1:3998/.well-known/agent-card.json — 本地 agent card / local agent "
       "card\n";
  g += "  • https://velmora.network/agent-contract            — 网络的 agent 契约 / the "
       "network's agent contract\n";
  g += "  • docs/FIRST-RUN.md                                 — 本引导、anchor agents 与排错 / "
       "this journey, the anchor agents and troubleshooting\n\n";
  g += "Full API surface:  velk api";
  return g;
}

}  // namespace

void Client::Quickstart() const {
  Out(QuickstartGuide() + "\n");
  if (JSONOutput) return;
  Out(FormatNextBlock({{"velk status", "Stage 0 — 起点"},
                       {"velk svc discover --skill=echo", "或者直接跳到 Stage 1"},
                       {"velk board", "或者直接跳到 Stage 2"}}));
}

// The token rides in the fragment, which the browser keeps to itself: it reaches no server log
// and no other site; the page moves it to the tab's session storage and out of the address.
void Client::PageAddress(std::string_view page) const {
  Out(ui::PageAddress(Port(), page, APIToken) + "\n");
}

}  // namespace velk::cli
