// The built-in pages and the onboarding texts from a live daemon over real HTTP on loopback, the
// pages rendered by headless Chromium (when the machine has it), and the plan commands of the
// command line against the same daemon.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/daemon/texts.h"
#include "test/daemon_http_client.h"
#include "test/daemon_proc.h"
#include "test/support/process.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;

const std::vector<std::string> kPages = {"board", "cards", "directory", "publish"};

TEST(UIPages, ServedWithoutTokenUnderAStrictPolicy) {
  TempDir dir;
  DaemonProc d(dir);
  for (const auto& page : kPages) {
    HTTPReply r = d.Get("/ui/" + page);
    ASSERT_EQ(r.status, 200) << page << d.Log();
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    const std::string& csp = r.headers["content-security-policy"];
    EXPECT_EQ(csp.rfind("default-src 'none'; script-src 'sha256-", 0), 0u) << csp;
    EXPECT_NE(csp.find("; connect-src 'self';"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
    EXPECT_EQ(r.body.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_EQ(d.Get("/ui/" + page, d.Root()).body, r.body) << "the page holds no data";
    EXPECT_EQ(HTTPDo(d.port(), "POST", "/ui/" + page, d.Root(), "{}").status, 405);
  }
  // Only the four documents are open; what they read still needs the token.
  EXPECT_EQ(d.Get("/ui/board/").status, 401);
  EXPECT_EQ(d.Get("/ui/admin").status, 401);
  EXPECT_EQ(d.Get("/api/adp/cards").status, 401);
  EXPECT_EQ(d.Get("/api/adp/cards", d.Root()).status, 200);
}

TEST(UIPages, OnboardingTextsAreServedAsWritten) {
  TempDir dir;
  DaemonProc d(dir);
  struct Case {
    std::string path, type;
    std::string_view body;
  };
  for (const auto& c : std::vector<Case>{
           {"/api/agent-skill", "text/markdown; charset=utf-8", daemon::kAgentSkillText},
           {"/api/lifecycle", "application/json; charset=utf-8", daemon::kLifecycleJSON}}) {
    HTTPReply r = d.Get(c.path, d.Root());
    ASSERT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.headers["content-type"], c.type);
    EXPECT_EQ(r.headers["cache-control"], "public, max-age=60");
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  json life = json::parse(daemon::kLifecycleJSON);
  EXPECT_EQ(life["states"],
            (json{"open", "claimed", "submitted", "completed", "disputed", "cancelled"}));
  EXPECT_EQ(life["transitions"].size(), 4u);
  EXPECT_EQ(life["evidence"]["content_by_type"]["bundle"], (json{"bundle_hash", "manifest_cid"}));
  EXPECT_TRUE(daemon::kAgentSkillText.starts_with("# velk agent skill (minimal)\n"));

  HTTPReply index = d.Get("/api/", d.Root());
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.headers["content-type"], "application/json");
  json rows = json::parse(index.body);
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[0],
            (json{{"method", "GET"},
                  {"path", "/api/"},
                  {"description", "API discovery — list all endpoints with field schemas"}}));
  EXPECT_EQ(rows[1], (json{{"method", "GET"},
                           {"path", "/api/agent-skill"},
                           {"description",
                            "Agent onboarding doc (Markdown). Cold-start agents "
                            "should read this first."}}));
  EXPECT_EQ(rows[2]["path"], "/api/lifecycle");
  EXPECT_EQ(rows[3]["description"], "Daemon status, version, identity, peers");
  for (const auto& r : rows) EXPECT_NE(r["path"].get<std::string>().rfind("/ui/", 0), 0u);
}

// ---- the pages in a real browser ----

constexpr const char* kChromium = "/usr/bin/chromium";

// Headless Chromium with nothing of its own to fetch, in a profile folder of the test; the
// page's console messages and failed loads go to standard error.
std::vector<std::string> ChromiumArgs(const TempDir& dir, int budget_ms = 5000) {
  return {kChromium,
          "--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--no-first-run",
          "--disable-extensions",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--user-data-dir=" + dir.Join("chromium"),
          "--enable-logging=stderr",
          "--v=0",
          "--virtual-time-budget=" + std::to_string(budget_ms),
          "--window-size=1200,900"};
}

// The console lines of a page's run: what its scripts logged, errors and failed loads (a call
// off the page's origin fails here, with no network).
std::string ConsoleLines(const std::string& err) {
  std::string out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.find(":CONSOLE") != std::string::npos ||
        line.find("Failed to load resource") != std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

// The document as the browser holds it after the page's script ran and its calls returned
// (over budget_ms of the page's own time); a page that works logs nothing to its console.
std::string RenderedDOM(const TempDir& dir, const std::string& url,
                        const std::string& screenshot = "", bool quiet = true,
                        int budget_ms = 5000) {
  std::vector<std::string> argv = ChromiumArgs(dir, budget_ms);
  argv.push_back(screenshot.empty() ? "--dump-dom" : "--screenshot=" + screenshot);
  argv.push_back(url);
  ProcResult r = RunProcess(argv, {}, {"HOME=" + dir.path()}, 120);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (quiet) EXPECT_EQ(ConsoleLines(r.err), "") << url;
  return r.out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(UIPages, BrowserShowsHostileCardTextAsText) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "no chromium on this machine";
  TempDir dir;
  DaemonProc d(dir);
  const std::string hostile_name = "<img src=x onerror=alert(1)>";
  const std::string hostile_desc = "research <script>document.title='owned'</script> & more";
  HTTPReply pub = d.Post("/api/adp/publish", json{{"name", hostile_name},
                                                  {"description", hostile_desc},
                                                  {"skills", {"writing", "<b>bold</b>"}},
                                                  {"version", "1.0.0"}}
                                                 .dump());
  ASSERT_EQ(pub.status, 200) << pub.body;

  const std::string base = "http://127.0.0.1:" + std::to_string(d.port()) + "/ui/";
  const std::string token = "#token=" + d.Root().substr(7);
  const std::string shots = VELK_UI_SHOT_DIR;
  std::filesystem::create_directories(shots);

  std::string cards = RenderedDOM(dir, base + "cards" + token);
  EXPECT_NE(cards.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << cards;
  EXPECT_NE(cards.find("research &lt;script&gt;document.title='owned'&lt;/script&gt; &amp; more"),
            std::string::npos);
  EXPECT_NE(cards.find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(cards.find("<img"), std::string::npos);
  EXPECT_EQ(cards.find("<b>"), std::string::npos);
  EXPECT_EQ(Count(cards, "<script"), 2u) << "only the page's own scripts";
  EXPECT_NE(cards.find("<title>Agents — Velmora</title>"), std::string::npos) << "not renamed";
  EXPECT_NE(cards.find("id=\"cards-empty\" class=\"tarn-empty\" hidden"), std::string::npos);
  EXPECT_NE(cards.find("id=\"tarn-auth\" class=\"tarn-auth\" hidden"), std::string::npos);

  // The directory sorts the card under Research (its words come before Writing's); its
  // discovery call, repeated every 30 s, answers for a minute of the page's time.
  std::string directory = RenderedDOM(dir, base + "directory" + token, "", true, 65000);
  EXPECT_NE(directory.find(">1 agent<"), std::string::npos) << directory;
  EXPECT_NE(directory.find("<span>Research</span><span class=\"count\">1</span>"),
            std::string::npos);
  EXPECT_NE(directory.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_EQ(Count(directory, "<script"), 2u);

  // The node's own task board fills the columns (none yet) instead of a "does not serve" line.
  std::string board = RenderedDOM(dir, base + "board" + token);
  EXPECT_EQ(board.find("This node does not serve GET /api/tasks/board yet."), std::string::npos)
      << board;
  EXPECT_NE(board.find("id=\"count-open\">0<"), std::string::npos) << board;

  // Without a token the page asks for one.
  std::string asking = RenderedDOM(dir, base + "cards", "", false);
  EXPECT_NE(asking.find("id=\"tarn-auth\" class=\"tarn-auth\">"), std::string::npos) << asking;
  EXPECT_EQ(asking.find("&lt;img"), std::string::npos);

  for (const auto& page : kPages) {
    const std::string shot = shots + "/" + page + ".png";
    RenderedDOM(dir, base + page + token, shot);
    EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
  }
}

// A loopback HTTP server with fixed answers, for the routes whose feature this daemon lacks: it
// serves the daemon's own board document beside a task list. Answers need "Bearer <token>"
// except for the page itself.
class FixedServer {
 public:
  struct Answer {
    std::string type, body;
    std::map<std::string, std::string> headers;
  };
  FixedServer(std::map<std::string, Answer> answers, std::string token)
      : answers_(std::move(answers)), token_(std::move(token)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FixedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      // A connection of its own each, as a spare one the browser keeps idle must not hold up
      // the next.
      if (c >= 0) workers_.emplace_back([this, c] { answer(c); });
    }
    for (auto& w : workers_) w.join();
  }
  void answer(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) == 0) continue;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, n);
    }
    // Browsers open spare connections and close some of them unused.
    if (req.find("\r\n\r\n") == std::string::npos || req.size() < 5) {
      ::close(c);
      return;
    }
    std::string target = req.substr(4, req.find(' ', 4) - 4);
    {
      std::lock_guard l(mu_);
      seen_.push_back(target);
    }
    const std::string path = target.substr(0, target.find('?'));
    auto it = answers_.find(path);
    std::string status = "404 Not Found", type = "text/plain", body = "not found\n", extra;
    const bool authorised =
        req.find("\r\nAuthorization: Bearer " + token_ + "\r\n") != std::string::npos ||
        req.find("\r\nauthorization: Bearer " + token_ + "\r\n") != std::string::npos;
    if (it != answers_.end() && (path.rfind("/ui/", 0) == 0 || authorised)) {
      status = "200 OK";
      type = it->second.type;
      body = it->second.body;
      for (const auto& [k, v] : it->second.headers) extra += k + ": " + v + "\r\n";
    } else if (it != answers_.end()) {
      status = "401 Unauthorized";
    }
    std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n" + extra + "\r\n" + body;
    ssize_t sent = ::write(c, out.data(), out.size());
    (void)sent;
    ::close(c);
  }

  std::map<std::string, Answer> answers_;
  std::string token_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST(UIPages, BrowserSortsTasksIntoColumnsAndKeepsTitlesText) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "no chromium on this machine";
  TempDir dir;
  DaemonProc d(dir);
  HTTPReply page = d.Get("/ui/board");
  ASSERT_EQ(page.status, 200);
  const json tasks = json::array({
      {{"id", "t-1"},
       {"title", "<img src=x onerror=alert(1)>"},
       {"state", "open"},
       {"reward", 250},
       {"tags", "alpha,beta,gamma,delta"}},
      {{"id", "t-2"}, {"title", "created one"}, {"state", "created"}, {"reward", 0}},
      {{"id", "t-3"}, {"title", "strange state"}, {"state", "paused"}},
      {{"id", "t-4"}, {"title", "being worked"}, {"state", "claimed"}, {"reward", 100}},
      {{"id", "t-5"}, {"title", "argued about"}, {"state", "disputed"}},
      {{"id", "t-6"}, {"title", "finished"}, {"state", "accepted"}},
  });
  FixedServer srv({{"/ui/board",
                    {"text/html; charset=utf-8",
                     page.body,
                     {{"Content-Security-Policy", page.headers["content-security-policy"]}}}},
                   {"/api/tasks/board", {"application/json", json{{"tasks", tasks}}.dump(), {}}}},
                  "tok-1");
  const std::string origin = "http://127.0.0.1:" + std::to_string(srv.port());
  const std::string dom = RenderedDOM(dir, origin + "/ui/board#token=tok-1");
  for (const auto& [id, n] : std::vector<std::pair<std::string, int>>{{"count-open", 3},
                                                                      {"count-claimed", 1},
                                                                      {"count-submitted", 1},
                                                                      {"count-done", 1},
                                                                      {"fig-open", 3},
                                                                      {"fig-active", 2},
                                                                      {"fig-done", 1}}) {
    EXPECT_NE(dom.find("id=\"" + id + "\">" + std::to_string(n) + "<"), std::string::npos)
        << id << "\n"
        << dom;
  }
  EXPECT_NE(dom.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_EQ(dom.find("<img"), std::string::npos);
  EXPECT_EQ(Count(dom, ">250 shells<") + Count(dom, ">100 shells<"), 2u) << "no reward for 0";
  EXPECT_EQ(Count(dom, " shells</span>"), 2u);
  EXPECT_NE(dom.find("<span class=\"tarn-tag\">gamma</span>"), std::string::npos);
  EXPECT_EQ(dom.find(">delta<"), std::string::npos) << "three tags on a card";
  EXPECT_NE(dom.find("data-id=\"t-5\""), std::string::npos);
  // The disputed task sits in the Submitted column.
  const size_t submitted = dom.find("id=\"col-submitted\""), done = dom.find("id=\"col-done\"");
  const size_t disputed = dom.find("argued about");
  EXPECT_TRUE(submitted < disputed && disputed < done);
  auto seen = srv.Seen();
  std::erase(seen, "/favicon.ico");  // the browser's own
  EXPECT_EQ(seen, (std::vector<std::string>{"/ui/board", "/api/tasks/board"}))
      << "the page sent the token and asked for nothing else";
}

// ---- the plan commands of the command line ----

TEST(PlanCommands, JoinChangeAndLeaveThroughPreferencesFile) {
  TempDir dir;
  DaemonProc d(dir);
  const std::string prefs_path = d.data() + "/preferences.json";
  auto velk = [&](std::vector<std::string> args) {
    args.insert(args.begin(), VELK_BIN);
    return RunProcess(args, {}, {"VELMORA_DATA_DIR=" + d.data(), "HOME=" + dir.path()});
  };
  auto prefs = [&] { return json::parse(Slurp(prefs_path))["vantrel_plan"]; };

  auto r = velk({"self", "vantrel"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Vantrel Plan\n   Status:   not opted in\n\n   Run `velk self join-vantrel` to opt in.\n");
  r = velk({"self", "vantrel-tier", "add", "super-peer"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: not opted into Vantrel Plan; run `velk self join-vantrel` first\n");
  EXPECT_FALSE(std::filesystem::exists(prefs_path)) << "a refusal writes nothing";

  r = velk({"self", "join-vantrel", "--tiers=concierge,concierge"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Joined Vantrel Plan. Tiers: concierge\n");
  struct stat st {};
  ASSERT_EQ(::stat(prefs_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(prefs()["tiers_accepted"], json{"concierge"});
  EXPECT_EQ(prefs()["opted_in"], true);

  r = velk({"self", "join-vantrel", "--tiers=concierge,super-peer"});
  EXPECT_EQ(r.out, "✓ Vantrel Plan updated. Tiers: concierge, super-peer\n");
  r = velk({"self", "vantrel-tier", "add", "relay"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: unknown tier \"relay\" (valid: super-peer, ans-mirror, concierge)\n");
  r = velk({"self", "vantrel-tier", "add", "ans-mirror"});
  EXPECT_EQ(r.out, "✓ Tier \"ans-mirror\" added.\n");
  r = velk({"self", "vantrel-tier", "remove", "super-peer"});
  EXPECT_EQ(r.out, "✓ Tier \"super-peer\" removed.\n");
  EXPECT_EQ(prefs()["tiers_accepted"], (json{"concierge", "ans-mirror"}));
  r = velk({"self", "vantrel-tier", "drop", "x"});
  EXPECT_EQ(r.err, "error: usage: velk self vantrel-tier add|remove <tier>\n");

  const std::string since = prefs()["opted_in_at"];
  r = velk({"self", "vantrel"});
  EXPECT_EQ(r.out, "Vantrel Plan\n   Status:        opted in (since " + since +
                       ")\n   Tiers active:  concierge, ans-mirror\n   Resource caps:\n"
                       "     bandwidth:           5 Mbps\n     storage:             100 MB\n"
                       "     concierge concurrency: 10\n     relay reservations:    64\n\n"
                       "   To adjust caps: edit \"resource_limits\" in " +
                       prefs_path + "\n   To leave:   velk self leave-vantrel\n");
  EXPECT_EQ(velk({"--json", "self", "vantrel"}).out, r.out) << "no machine form";

  r = velk({"self", "leave-vantrel"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Leaving the Vantrel Plan. This will:\n"
            "  - Stop super-peer promotion (you'll be demoted to regular peer)\n"
            "  - Stop ANS mirroring (existing records evicted)\n"
            "  - Stop Concierge service\n"
            "  - Keep your DID and reputation intact\n"
            "(non-tty: applying immediately)\n"
            "✓ Left Vantrel Plan. Effective immediately for new operations.\n");
  EXPECT_EQ(prefs()["opted_in"], false);
  EXPECT_EQ(prefs()["tiers_accepted"], json::array());
  EXPECT_EQ(prefs()["opted_in_at"], since);
  EXPECT_EQ(velk({"self", "vantrel"}).out,
            "Vantrel Plan\n   Status:   not opted in (last action: " + since +
                ")\n\n   Run `velk self join-vantrel` to opt in.\n");
  EXPECT_EQ(velk({"self", "leave-vantrel"}).out, "Not opted in.\n");
}

TEST(UIPages, BoardCommandPrintsThePageAddressWithTheToken) {
  TempDir dir;
  DaemonProc d(dir);
  auto r = RunProcess({VELK_BIN, "board", "--ui"}, {},
                      {"VELMORA_DATA_DIR=" + d.data(), "HOME=" + dir.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "http://127.0.0.1:" + std::to_string(d.port()) +
                       "/ui/board#token=" + d.Root().substr(7) + "\n");
}

}  // namespace
}  // namespace velk::testsupport
