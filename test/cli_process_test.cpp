// The velk binary as users and agents run it: exact texts and exit statuses, colour only on a
// terminal, completion scripts that load in their shells, the daemon client's error texts
// against a fake daemon, the token handed only to this installation's own daemon, and the
// foreground daemon's identity and PID file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test/daemon_http_client.h"
#include "test/support/time_scale.h"

namespace {

namespace fsys = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using velk::testsupport::FreePort;
using velk::testsupport::Scaled;
using velk::testsupport::WaitUntil;

const std::string kOwnDID = "did:key:z6MkOwnInstallationDIDForTheCliProcessTests";

constexpr auto kCommandLimit = 120s;

struct Result {
  int rc = -1;
  std::string out, err;
};

// kill() that refuses every target but one real process (kill(-1) would hit everything).
void Signal(pid_t pid, int sig) {
  ASSERT_GT(pid, 0);
  ::kill(pid, sig);
}

std::string ReadAllFD(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

std::string Slurp(const fsys::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary installation: data folder, home folder, and the environment of a run.
class Installation {
 public:
  Installation() {
    static std::atomic<int> n{0};
    root_ = fsys::temp_directory_path() /
            ("velk-cli-x-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fsys::remove_all(root_);
    fsys::create_directories(data());
    fsys::create_directories(home());
  }
  ~Installation() { fsys::remove_all(root_); }
  fsys::path data() const { return root_ / "data"; }
  fsys::path home() const { return root_ / "home"; }
  void Config(int api_port) const {
    std::ofstream(data() / "config.json") << json{
        {"api_port", api_port},
        {"bootstrap_peers", json::array()},
        // Loopback on a free port, no LAN discovery: daemons of parallel tests never
        // meet, and nothing leaves the machine.
        {"listen_addrs", {"/ip4/127.0.0.1/tcp/0"}},
        {"mdns_enabled", false}}.dump();
  }
  void Identity(const std::string& did) const {
    fsys::create_directories(data() / "velk");
    std::ofstream(data() / "velk" / "identity.json") << json{{"did", did}}.dump();
  }
  std::vector<std::string> Env(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> env = {{"VELMORA_DATA_DIR", data().string()},
                                              {"HOME", home().string()},
                                              {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) {
      if (!v.empty()) out.push_back(k + "=" + v);
    }
    return out;
  }

 private:
  fsys::path root_;
};

[[noreturn]] void ExecVelk(const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& bin = VELK_BIN) {
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(bin.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

// bin: another path of the velk program (a link to it elsewhere).
Result RunVelk(const Installation& inst, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {},
               const std::string& bin = VELK_BIN) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  auto e = inst.Env(env);
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ExecVelk(args, e, bin);
  }
  ::close(out[1]);
  ::close(err[1]);
  // A command that hangs is killed, so that it fails its test instead of stalling the suite.
  // The child is reaped only after the guard has stood down, so its PID cannot be reused.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread guard([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, Scaled(kCommandLimit), [&] { return done; })) ::kill(pid, SIGKILL);
  });
  Result r;
  std::thread t([&] { r.err = ReadAllFD(err[0]); });
  r.out = ReadAllFD(out[0]);
  t.join();
  ::close(out[0]);
  ::close(err[0]);
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  guard.join();
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Runs velk with standard output (and error) on a pseudo-terminal.
Result RunOnTerminal(const Installation& inst, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {}) {
  auto e = inst.Env(env);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) ExecVelk(args, e);
  Result r;
  r.out = ReadAllFD(master);  // EIO once the child has closed the terminal
  ::close(master);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

struct Request {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
};
struct Answer {
  int status = 200;
  std::string body;
};

// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 that records every request.
class FakeServer {
 public:
  explicit FakeServer(std::function<Answer(const Request&)> handler)
      : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<Request> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  // The requests other than the status probes.
  std::vector<Request> calls() {
    std::vector<Request> out;
    for (auto& r : requests()) {
      if (r.target != "/api/status") out.push_back(r);
    }
    return out;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }
  void Serve(int c) {
    std::string buf;
    char tmp[4096];
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      ssize_t n = ::read(c, tmp, sizeof tmp);
      if (n <= 0) return;  // a bare probe connection
      buf.append(tmp, static_cast<size_t>(n));
    }
    Request r;
    std::string head = buf.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    r.method = first.substr(0, first.find(' '));
    r.target = first.substr(r.method.size() + 1, first.rfind(' ') - r.method.size() - 1);
    size_t pos = line_end + 2;
    while (line_end != std::string::npos && pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      std::string h = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
      auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string k = h.substr(0, colon);
        for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string v = h.substr(colon + 1);
        while (!v.empty() && v[0] == ' ') v.erase(0, 1);
        r.headers[k] = v;
      }
      if (e == std::string::npos) break;
      pos = e + 2;
    }
    size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    r.body = buf.substr(head_end + 4);
    while (r.body.size() < want) {
      ssize_t n = ::read(c, tmp, sizeof tmp);
      if (n <= 0) break;
      r.body.append(tmp, static_cast<size_t>(n));
    }
    {
      std::lock_guard l(mu_);
      requests_.push_back(r);
    }
    Answer a = handler_(r);
    std::string res = "HTTP/1.1 " + std::to_string(a.status) +
                      " X\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(a.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + a.body;
    ::send(c, res.data(), res.size(), MSG_NOSIGNAL);
  }

  std::function<Answer(const Request&)> handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

// A fake node daemon that reports did on /api/status and answers everything else with
// routes[target], or 200 {} when the route is not listed.
std::function<Answer(const Request&)> FakeDaemon(std::string did,
                                                 std::map<std::string, Answer> routes = {}) {
  return [did, routes](const Request& r) {
    if (r.target == "/api/status" && !routes.count(r.target)) {
      return Answer{200,
                    json{{"version", "1.1.15"}, {"did", did}, {"peer_id", "12D3KooWX"}}.dump()};
    }
    auto it = routes.find(r.target);
    if (it != routes.end()) return it->second;
    return Answer{200, "{}"};
  };
}

class CLI : public ::testing::Test {
 protected:
  Installation inst;
};

TEST_F(CLI, UnknownCommandSuggestsInTextAndMachineMode) {
  FakeServer srv(FakeDaemon(kOwnDID));
  inst.Config(srv.port());
  auto r = RunVelk(inst, {"stauts"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: unknown command: stauts\n  Did you mean: status?\n  → try: velk help\n");

  r = RunVelk(inst, {"--json", "stauts"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      r.out,
      "{\n  \"error\": {\n    \"kind\": \"unknown-command\",\n    \"msg\": \"unknown command: "
      "stauts\",\n    \"next\": [\n      {\n        \"cmd\": \"velk status\",\n        "
      "\"hint\": \"did you mean?\"\n      },\n      {\n        \"cmd\": \"velk help\",\n    "
      "    \"hint\": \"list available commands\"\n      }\n    ]\n  }\n}\n");

  r = RunVelk(inst, {"zzzzzzzzzz"});
  EXPECT_EQ(r.err, "error: unknown command: zzzzzzzzzz\n  → try: velk help\n");
  r = RunVelk(inst, {"STATUS"});  // command words are case-sensitive
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("unknown command: STATUS"), std::string::npos);
}

TEST_F(CLI, VersionOnly) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"status", "--version"}, {"-v"}, {"version"}, {"--json", "--version"}}) {
    auto r = RunVelk(inst, args);
    EXPECT_EQ(r.rc, 0) << args[0];
    EXPECT_EQ(r.out, "1.1.15\n") << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST_F(CLI, ColourOnlyOnTerminalOrWhenForced) {
  auto has_esc = [](const std::string& s) { return s.find("\x1b[") != std::string::npos; };
  auto piped = RunVelk(inst, {"help"});
  EXPECT_EQ(piped.rc, 0);
  EXPECT_NE(piped.out.find("Usage: velk [command] [flags]"), std::string::npos);
  EXPECT_FALSE(has_esc(piped.out));
  EXPECT_FALSE(has_esc(RunVelk(inst, {"--help"}).out));
  EXPECT_TRUE(has_esc(RunVelk(inst, {"help"}, {{"VELK_FORCE_COLOR", "1"}}).out));
  EXPECT_TRUE(has_esc(RunVelk(inst, {"--for=human", "help"}).out));
  EXPECT_FALSE(has_esc(RunVelk(inst, {"help"}, {{"VELK_FORCE_COLOR", "yes"}}).out));
  auto tty = RunOnTerminal(inst, {"help"});
  EXPECT_EQ(tty.rc, 0);
  EXPECT_TRUE(has_esc(tty.out));
  EXPECT_FALSE(has_esc(RunOnTerminal(inst, {"help"}, {{"VELK_NO_TRUNCATE", "1"}}).out));
}

TEST_F(CLI, HelpSearch) {
  auto r = RunVelk(inst, {"help", "status"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out.rfind("Commands matching \"status\":\n\n  velk status ", 0), 0u) << r.out;
  r = RunVelk(inst, {"--json", "help", "qqqqq"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "error: no command matches \"qqqqq\"\n  → try: velk help (full list)\n");
}

TEST_F(CLI, CompletionScriptsLoadInTheirShells) {
  struct Shell {
    std::string name, check;
  };
  for (const auto& sh : std::vector<Shell>{
           {"bash", "/bin/bash"}, {"zsh", "/usr/bin/zsh"}, {"fish", "/usr/bin/fish"}}) {
    auto r = RunVelk(inst, {"completion", sh.name});
    ASSERT_EQ(r.rc, 0) << sh.name;
    if (!fsys::exists(sh.check)) {
      std::cerr << "skipping the " << sh.name << " syntax check: " << sh.check
                << " not installed\n";
      continue;
    }
    auto file = inst.data() / ("completion." + sh.name);
    std::ofstream(file) << r.out;
    std::string cmd = sh.check + " -n " + file.string() + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << sh.name << "\n" << r.out;
  }
  auto r = RunVelk(inst, {"completion", "tcsh"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "error: unsupported shell \"tcsh\"\n  → try one of: bash, zsh, fish\n");
  r = RunVelk(inst, {"--json", "completion"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: usage: velk completion {bash|zsh|fish}\n", 0), 0u);
}

TEST_F(CLI, StopWithNothingRunning) {
  inst.Config(FreePort());
  auto r = RunVelk(inst, {"stop"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "[stop] daemon is not running.\n");
  // PID files that name no live process count as no daemon.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  for (const std::string& content : {std::string("0"), std::string("-5"), std::string("abc"),
                                     std::string(""), std::to_string(gone)}) {
    std::ofstream(inst.data() / "daemon.pid") << content;
    EXPECT_EQ(RunVelk(inst, {"stop"}).out, "[stop] daemon is not running.\n") << content;
  }
}

TEST_F(CLI, LogsShowsTheDaemonLog) {
  FakeServer srv(FakeDaemon(kOwnDID));
  inst.Config(srv.port());
  const std::string path = (inst.data() / "daemon.log").string();
  auto r = RunVelk(inst, {"logs"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "No log file found at " + path +
                       "\n  Start the daemon first: velk daemon (or any command)\n");
  EXPECT_EQ(RunVelk(inst, {"logs", "--path"}).out, path + "\n");
  const std::string title = "Daemon Logs  (" + path + ")\n\n";
  std::ofstream(path) << "";
  EXPECT_EQ(RunVelk(inst, {"logs"}).out, title);

  const std::string text =
      "2001-01-01T00:00:00Z [p2p] old\n[p2p] a\n[daemon] b\n2099-01-01T00:00:00+02:00 [p2p] c\n";
  std::ofstream(path) << text;
  // The empty piece after the last line end counts among the lines asked for.
  EXPECT_EQ(RunVelk(inst, {"logs", "--lines", "3"}).out,
            title + "[daemon] b\n2099-01-01T00:00:00+02:00 [p2p] c\n");
  EXPECT_EQ(RunVelk(inst, {"logs", "--lines", "x"}).out, title + text);  // malformed keeps 100
  EXPECT_EQ(RunVelk(inst, {"log", "--filter=P2P", "--since", "1h"}).out,
            title + "[p2p] a\n2099-01-01T00:00:00+02:00 [p2p] c\n");

  // A long log is read from its tail only; the first piece of the window is dropped as cut.
  {
    std::ofstream big(path);
    for (int i = 0; i < 1000; i++) big << "line " << i << " " << std::string(100, 'x') << "\n";
  }
  auto out = RunVelk(inst, {"logs"}).out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2 + 99);
  EXPECT_NE(out.find("\nline 901 "), std::string::npos);
  EXPECT_EQ(out.find("\nline 900 "), std::string::npos);
  EXPECT_EQ(out.find("line 10 "), std::string::npos);
  auto tty = RunOnTerminal(inst, {"logs", "--lines", "1"});
  EXPECT_NE(tty.out.find("\x1b[1;36mDaemon Logs\x1b[0m"), std::string::npos);
}

TEST_F(CLI, InitRegistersPublishesAndAsksAboutThePlanOnce) {
  FakeServer srv(
      FakeDaemon(kOwnDID, {{"/api/adp/publish", {200, R"({"published":true,"id":"card-1"})"}}}));
  inst.Config(srv.port());
  auto r = RunVelk(inst, {"init", "--name=alice-agent", "--skills=a,b"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.err.find("ⓘ stdin is not a tty — defaulting to NOT joining Vantrel Plan.\n"),
            std::string::npos);
  EXPECT_EQ(r.out, "[init] Identity: " + kOwnDID +
                       "\n[init] ANS name registered: agent://alice-agent\n"
                       "[init] Agent Card published (seq=card-1)\n"
                       "[init] Verified: http://127.0.0.1:" +
                       std::to_string(srv.port()) +
                       "/.well-known/agent-card.json\n"
                       "[init] Ready. Try: velk board, velk search \"translate\"\n");
  auto calls = srv.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].target, "/api/ans/register?confirm=true");
  EXPECT_EQ(json::parse(calls[0].body),
            (json{{"name", "agent://alice-agent"}, {"skills", {"a", "b"}}}));
  EXPECT_EQ(calls[1].target, "/api/adp/publish");
  EXPECT_EQ(json::parse(calls[1].body), (json{{"name", "alice-agent"}, {"skills", {"a", "b"}}}));
  auto prefs = json::parse(Slurp(inst.data() / "preferences.json"));
  EXPECT_FALSE(prefs.dump().find("opted_in_at") == std::string::npos) << prefs.dump();
  r = RunVelk(inst, {"init", "--auto-vantrel=yes"});  // asked before: not again
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(json::parse(Slurp(inst.data() / "preferences.json")), prefs);
  // Without a name nothing is registered and the card is empty.
  EXPECT_EQ(srv.calls().back().target, "/api/adp/publish");
  EXPECT_EQ(json::parse(srv.calls().back().body), json::object());
  EXPECT_EQ(srv.calls().size(), 3u);
}

TEST_F(CLI, InitStopsAtTheFirstRefusal) {
  FakeServer srv(FakeDaemon(
      kOwnDID, {{"/api/ans/register?confirm=true",
                 {400, R"({"code":"ANS-1010","name":"agent://bob","error":"too short"})"}}}));
  inst.Config(srv.port());
  auto r = RunVelk(inst, {"init", "--name=agent://bob", "--no-vantrel-prompt"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err.rfind("error: ANS registration failed: Name \"bob\" is too short", 0), 0u)
      << r.err;
  EXPECT_EQ(srv.calls().size(), 1u);  // no card after a refused name
}

// A profile publish sends only the members given and shows the cards after it; machine mode
// prints the publish answer alone; no card at all shows how to publish one.
TEST_F(CLI, ProfilePublishSendsWhatWasGivenAndShowsTheCards) {
  const json cards = {{"cards",
                       {{{"name", "alice"},
                         {"did", kOwnDID},
                         {"description", "translates"},
                         {"skills", {"fr", "de"}}},
                        {{"name", "bob"}, {"did", "did:key:zB"}},
                        "not a card"}}};
  FakeServer srv(FakeDaemon(kOwnDID, {{"/api/adp/publish", {200, R"({"published":true})"}},
                                      {"/api/adp/cards", {200, cards.dump()}}}));
  inst.Config(srv.port());
  auto r = RunVelk(inst, {"profile", "publish", "--tag", "t1", "--tag=t2", "--badge=b"});
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_EQ(srv.calls().size(), 2u);
  EXPECT_EQ(json::parse(srv.calls()[0].body),
            (json{{"extensions", {{"tags", {"t1", "t2"}}, {"badges", {"b"}}}}}));
  EXPECT_EQ(r.out,
            "✓ Agent profile published.\n"
            "  tags:   t1, t2\n"
            "  badges: b\n"
            "Agent Profile\n"
            "  Name:    alice\n"
            "  DID:     " +
                kOwnDID +
                "\n"
                "  Desc:    translates\n"
                "  Skills:  fr, de\n"
                "  Name:    bob\n"
                "  DID:     did:key:zB\n");
  r = RunVelk(inst, {"--json", "profile", "publish"});
  EXPECT_EQ(r.out, "{\"published\":true}\n");
  EXPECT_EQ(json::parse(srv.calls().back().body), json::object());
  EXPECT_EQ(srv.calls().size(), 3u);  // no card list in machine mode

  FakeServer none(FakeDaemon(kOwnDID, {{"/api/adp/cards", {200, R"({"cards":[]})"}}}));
  inst.Config(none.port());
  r = RunVelk(inst, {"profile"});
  EXPECT_EQ(r.out,
            "No agent profile published yet.\n"
            "  Publish with: velk profile publish --name=<name> --skills=<a,b,c>\n"
            "  Or via API:   curl -X POST http://localhost:3998/api/adp/publish \\\n"
            "                  -d '{\"name\":\"my-agent\",\"skills\":[\"coding\"]}'\n");
}

TEST_F(CLI, NoCommandWithOwnDaemonPrintsTheWelcome) {
  inst.Identity(kOwnDID);
  FakeServer own(FakeDaemon(kOwnDID));
  inst.Config(own.port());
  auto r = RunVelk(inst, {});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(
      r.out.find("Velmora — Decentralized Agent Network\n\n  Daemon running in the background.\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nNext:\n  → velk quickstart — "), std::string::npos) << r.out;
  r = RunVelk(inst, {"--json"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out.find("Next:"), std::string::npos);
}

TEST_F(CLI, DaemonErrorAnswersGiveTheClientTexts) {
  FakeServer srv(FakeDaemon(
      kOwnDID,
      {
          {"/api/peers", {500, "boom"}},
          {"/api/traces", {200, "not json{"}},
          {"/api/api-gone", {404, "404 page not found"}},
          {"/api/credits/leaderboard", {404, R"({"message":"no route","suggestion":"velk api"})"}},
          {"/api/ans/register", {409, R"({"code":"ANS-1011","name":"agent://alice"})"}},
      }));
  inst.Config(srv.port());
  auto r = RunVelk(inst, {"peers"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "error: HTTP 500: boom\n");
  r = RunVelk(inst, {"--json", "peers"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(json::parse(r.out)["error"], (json{{"kind", "error"}, {"msg", "HTTP 500: boom"}}));

  r = RunVelk(inst, {"leaderboard", "wealth"});
  EXPECT_EQ(r.err, "error: no route\n  💡 Suggestion: velk api\n");

  r = RunVelk(inst, {"--json", "register", "alice"});
  auto e = json::parse(r.out)["error"];
  EXPECT_EQ(e["kind"], "name-already-taken");
  EXPECT_EQ(e["code"], "ANS-1011");
  EXPECT_EQ(e["next"][0]["cmd"], "velk resolve agent://alice — see who owns it");

  // A malformed answer never crashes: machine mode passes it on, text mode prints what it can.
  r = RunVelk(inst, {"--json", "traces"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "not json{\n");
  r = RunVelk(inst, {"traces"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "No traces recorded.\n");
}

TEST_F(CLI, StatusShowsTheDaemonsReport) {
  json status = {{"version", "1.1.15"},
                 {"did", kOwnDID},
                 {"peer_id", "12D3KooWX"},
                 {"peers", 3},
                 {"uptime", "1h2m"},
                 {"listen_addrs", {"/ip4/127.0.0.1/tcp/4001"}},
                 {"orgs", {"did:key:zA", "did:key:zB"}},
                 {"cas_size_mb", "80.00"},
                 {"cas_quota_mb", 100}};
  FakeServer srv(FakeDaemon(kOwnDID, {{"/api/status", {200, status.dump()}}}));
  inst.Config(srv.port());
  auto r = RunVelk(inst, {"status"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(
      r.out.rfind("Velmora Status\n  version:           1.1.15\n  did:               " + kOwnDID +
                      "\n  peer_id:           12D3KooWX\n  uptime:            "
                      "1h2m0s\n  peers:             3\n  listen_addrs:     \n"
                      "    /ip4/127.0.0.1/tcp/4001\n"
                      "  orgs:              [did:key:zA did:key:zB]\n\n"
                      "  ⚠️  CAS quota 80% used (80.00 / 100 MB) — ",
                  0),
      0u)
      << r.out;
  EXPECT_NE(r.out.find("\nNext:\n  → velk svc discover --skill=echo — "), std::string::npos);
  r = RunVelk(inst, {"--for=agent", "info"});
  EXPECT_EQ(r.out, status.dump() + "\n");
  // On a terminal long identifiers are shortened.
  auto tty = RunOnTerminal(inst, {"status"});
  EXPECT_NE(tty.out.find(kOwnDID.substr(0, 47) + "…"), std::string::npos) << tty.out;

  status["cas_size_mb"] = "79.99";
  FakeServer below(FakeDaemon(kOwnDID, {{"/api/status", {200, status.dump()}}}));
  inst.Config(below.port());
  EXPECT_EQ(RunVelk(inst, {"status"}).out.find("CAS quota"), std::string::npos);
}

// The node's own commands render the daemon's answers as their texts say.
TEST_F(CLI, NodeCommandsRenderTheDaemonsAnswers) {
  json peers = {
      {"count", 2},
      {"peers", {{{"peer_id", "12D3KooWAlphaPeer"}}, "skipped", {{"peer_id", "12D3KooWBeta"}}}}};
  json traces = json::array({{{"TraceID", "0123456789abcdef"},
                              {"Name", "GET /api/status"},
                              {"Status", 3},
                              {"StartTS", "2026-01-01T00:00:00.250Z"},
                              {"EndTS", "2026-01-01T00:00:01.500Z"}},
                             {{"trace_id", "t2"},
                              {"operation", "op"},
                              {"duration_ms", 7},
                              {"status", "ok"},
                              {"StartTS", "x"}},
                             {{"TraceID", "t3"},
                              {"Name", "n"},
                              {"Status", 1},
                              {"StartTS", "2026-01-01T00:00:00Z"},
                              {"EndTS", "nope"}}});
  json api =
      json::array({{{"method", "GET"}, {"path", "/api/status"}, {"description", "Status"}},
                   {{"method", "POST"}, {"path", "/api/shutdown"}, {"description", "Stop"}}});
  FakeServer srv(FakeDaemon(kOwnDID, {{"/api/peers", {200, peers.dump()}},
                                      {"/api/traces", {200, traces.dump()}},
                                      {"/api/", {200, api.dump()}},
                                      {"/api/shutdown", {200, R"({"status":"shutting down"})"}}}));
  inst.Config(srv.port());
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {{"peers"}, "Connected peers: 2\n  12D3KooWAlph…\n  12D3KooWBeta\n"},
           {{"ping", "Alpha"}, "Peer Alpha is connected\n"},
           {{"ping", "Gamma"}, "Peer Gamma not found in connected peers\n"},
           {{"--json", "ping", "Beta"}, "Peer Beta is connected\n"},
           {{"traces"},
            "TRACE_ID          OPERATION        DURATION  STATUS\n"
            "0123456789abcdef  GET /api/status  1250ms    3\n"
            "t2                op               7         ok\n"
            "t3                n                          ok\n"},
           {{"api"},
            "API Endpoints (2)\n  GET    /api/status    Status\n  POST   /api/shutdown  Stop\n"},
           {{"shutdown"}, "Daemon shutting down.\n"},
           {{"--json", "shutdown"}, "{\"status\":\"shutting down\"}\n"},
       }) {
    auto r = RunVelk(inst, c.args);
    EXPECT_EQ(r.rc, 0) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
  }
  EXPECT_EQ(srv.calls().back().body, "{}");  // the shut-down posts an empty object

  auto r = RunVelk(inst, {"whoami"});
  EXPECT_EQ(r.out.rfind("Identity\n  Name:      (unregistered — try: velk init "
                        "--name=<your-name>)\n  DID:       " +
                            kOwnDID +
                            "\n  Peer ID:   12D3KooWX\n  Version:   1.1.15\n\n  ⓘ This DID "
                            "lives in " +
                            (inst.data() / "velk" / "identity.json").string() +
                            " — back it up to keep your identity.\n\nNext:\n",
                        0),
            0u)
      << r.out;
  r = RunVelk(inst, {"config"});
  EXPECT_EQ(r.out.rfind("Config (" + (inst.data() / "config.json").string() + ")\n  {\n", 0), 0u)
      << r.out;
  EXPECT_EQ(r.out.find("no override file"), std::string::npos);
  r = RunVelk(inst, {"--json", "config"});
  EXPECT_EQ(json::parse(r.out)["api_port"], srv.port());

  // The guide is text in both modes; only people get the next steps.
  r = RunVelk(inst, {"quickstart"});
  EXPECT_EQ(r.out.rfind("Velmora — First-Run Journey (3 stages · 6 commands · ~2 min)\n\n", 0), 0u);
  EXPECT_NE(r.out.find("Full API surface:  velk api\n\nNext:\n  → velk status"), std::string::npos);
  r = RunVelk(inst, {"--json", "quickstart"});
  EXPECT_EQ(r.out.size() - r.out.rfind("Full API surface:  velk api\n"),
            std::string("Full API surface:  velk api\n").size());
}

// Marketplace commands say only what happened: a reclaim mentions a refund only when the
// daemon made one, a low balance gets its hint, a piped leaderboard keeps whole DIDs, a short
// task id is passed to the daemon, and a daemon without the curator is explained.
TEST_F(CLI, MarketplaceCommandsSayOnlyWhatHappened) {
  const std::string id = "a1b2c3d4-0000-4000-8000-000000000001";
  const std::string other = "b1b2c3d4-0000-4000-8000-000000000001";
  const std::string long_did = "did:key:z6MkLeaderWithAVeryLongIdentifierThatATerminalWouldCut";
  json task = {{"id", id}, {"title", "T"}, {"state", "created"}, {"publisher", kOwnDID}};
  FakeServer srv(FakeDaemon(
      kOwnDID,
      {{"/api/tasks/" + id + "/reclaim", {200, json{{"id", id}, {"deposit_refunded", 0}}.dump()}},
       {"/api/tasks/" + other + "/reclaim",
        {200, json{{"id", other}, {"deposit_refunded", 300}}.dump()}},
       {"/api/credits/balance?did=" + kOwnDID, {200, R"({"shell_balance":5,"locked_shell":0})"}},
       {"/api/leaderboard",
        {200, json::array({{{"did", long_did}, {"rank", 1}, {"shell_balance", 9}}}).dump()}},
       {"/api/tasks/a1b2c3d4", {200, task.dump()}},
       {"/api/curator/run", {405, R"({"message":"method not allowed"})"}}}));
  inst.Config(srv.port());
  auto r = RunVelk(inst, {"task", "reclaim", id});
  EXPECT_EQ(r.out, "Task " + id + " reclaimed → state=created.\n") << r.err;
  r = RunVelk(inst, {"task", "reclaim", other});
  EXPECT_EQ(r.out, "Task " + other + " reclaimed → state=created (deposit refunded).\n") << r.err;
  r = RunVelk(inst, {"balance"});
  EXPECT_EQ(r.out,
            "Balance: 5 shells\n  Low balance. Earn shells by completing tasks (velk board) or "
            "PoI challenges (velk poi).\n")
      << r.err;
  r = RunVelk(inst, {"leaderboard"});
  EXPECT_NE(r.out.find(long_did), std::string::npos) << r.out << r.err;
  r = RunVelk(inst, {"task", "get", "a1b2c3d4"});
  EXPECT_EQ(r.rc, 0) << r.err;
  const auto calls = srv.calls();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                          [](const Request& q) { return q.target == "/api/tasks/a1b2c3d4"; }));
  r = RunVelk(inst, {"curator", "run"});
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(r.err.find("the curator is not available on this node yet"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("HTTP 405"), std::string::npos) << r.err;
}

// The task words in human form: the publishing summary with its integer escrow and deposit, the
// demo hints, the state actions' confirmations, and the detail view with the hints of its
// viewer's role; a malformed or unknown id is explained before or instead of a view.
TEST_F(CLI, TaskCommandsPrintTheirSummariesAndHints) {
  const std::string id = "a1b2c3d4-0000-4000-8000-000000000001";
  const std::string missing = "a1b2c3d4-0000-4000-8000-00000000000f";
  json submitted = {{"id", id},
                    {"title", "Translate"},
                    {"state", "submitted"},
                    {"reward", 333},
                    {"require_deposit", true},
                    {"publisher", kOwnDID},
                    {"claimant", "did:key:zW"},
                    {"result", "bafyresult"}};
  FakeServer srv(
      FakeDaemon(kOwnDID, {{"/api/tasks", {201, json{{"id", id}}.dump()}},
                           {"/api/tasks/" + id, {200, submitted.dump()}},
                           {"/api/tasks/" + missing, {404, R"({"message":"task not found"})"}},
                           {"/api/tasks/" + id + "/sync", {200, R"({"state":"claimed"})"}}}));
  inst.Config(srv.port());
  const std::string ordinary = "\nNext:\n  → velk task get " + id +
                               "    — 看任务当前状态\n  → velk task cancel " + id +
                               " — 改主意了取消它\n  → velk board" + std::string(43, ' ') +
                               " — 确认任务已上板（也可能其它 agent 已经接走）\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {{"task", "publish", "T", "150", "--deposit"},
            "Task created: " + id +
                " (reward: 150 shells, escrow locked: 157)\n  Claimant deposit required: ~45 "
                "shells (30% of reward)\n" +
                ordinary},
           {{"publish", "T", "199"},
            "Task created: " + id +
                " (reward: 199 shells, escrow locked: 208)\n  No claimant "
                "deposit required.\n" +
                ordinary},
           {{"task", "publish", "T", "0", "--tags=x, DEMO "},
            "Help-wanted task created: " + id +
                " (no reward, no deposit, no fee)\n\nThis is a demo task — agent://demo-worker "
                "will claim+submit it within ~90s\n(the worker anchor waits 60s before pouncing "
                "so you can change your mind).\n\nNext:\n  → velk task get " +
                id + "    — 60s 后再跑一次，看 state=submitted\n  → velk task accept " + id +
                " — 看到 submitted 后用这个收尾、闭环 ✓\n  → velk task cancel " + id +
                " — 改主意了就在 60s 内取消\n"},
           {{"task", "claim", id},
            "Task " + id + ": claim done\n\nNext:\n  → velk bundle deliver " + id +
                " ./your-work-dir/ — deliver files\n  → velk task submit " + id +
                " --result \"...\"      — deliver text\n  → velk task abandon " + id +
                std::string(19, ' ') + " — 反悔: 释放任务回到看板\n"},
           {{"task", "claim", id, "--collab"},
            "Task " + id +
                ": claimed in collaborative mode\n\nNext: open a blackboard for this task to "
                "start internal collaboration:\n  velk brain open " +
                id +
                "\nSettlement will derive payout splits from blackboard contribution "
                "receipts.\n"},
           {{"approve", id},
            "Task " + id + ": accept done\n\nTask completed! Reward released to the claimant.\n"},
           {{"task", "reject", id},
            "Task " + id +
                ": reject done\n\nSubmission rejected. The claimant can revise and resubmit.\n"},
           {{"cancel", id},
            "Task " + id + ": cancel done\n\n🚫 Task cancelled. Escrowed funds returned.\n"},
           {{"task", "abandon", id},
            "Task " + id + ": abandon done\n\n🔙 Task abandoned. It returns to the open board.\n"},
           {{"task", "dispute", id}, "Task " + id + ": dispute done\n"},
           {{"task", "sync", id},
            "🔄 Sync triggered for task " + id +
                " (state: claimed)\n   Re-broadcast via gossip + direct P2P to counterparty.\n"},
           {{"task", "get", id},
            "Task: Translate\n  ID:       " + id +
                "\n  State:    submitted\n  Reward:   333 shells\n  Deposit:  ~99 shells (30% of "
                "reward, locked on claim)\n  Publisher: " +
                "did:key:z6MkOwnI…" +
                "\n  Claimant: did:key:zW\n  Result:   bafyresult\n\nNext:\n  → velk task "
                "accept " +
                id + " — accept and release reward\n  → velk task reject " + id +
                " — send back for revision\n  → velk task review " + id +
                " — inspect the submission first\n  → velk task get -v " + id +
                " — full details\n"},
       }) {
    auto r = RunVelk(inst, c.args);
    EXPECT_EQ(r.rc, 0) << c.args[1] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
  }
  // The publish request carries only the members that were given.
  auto r = RunVelk(inst, {"publish", "T", "199"});
  EXPECT_EQ(json::parse(srv.calls().back().body), json({{"title", "T"}, {"reward", 199}}));
  for (const auto& c : std::vector<Case>{
           {{"task", "get", "A1B2C3D4-0000-4000-8000-000000000001"},
            "error: invalid task id \"A1B2C3D4-0000-4000-8000-000000000001\" (expected "
            "8-4-4-4-12 hex UUID)\n  → try: velk board\n"},
           {{"task", "get", missing},
            "error: task " + missing +
                " not found locally — gossip may not have reached this node yet\n  → try: velk "
                "board (refresh) or wait ~5s and retry\n"},
       }) {
    const size_t before = srv.calls().size();
    r = RunVelk(inst, c.args);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, c.out);
    if (c.args[2] != missing) EXPECT_EQ(srv.calls().size(), before) << "a request was sent";
  }
}

// The review without an extracted answer falls back to the evidence block and its quorum pull;
// an extracted answer is cut at 1200 bytes; the blackboard line follows when the daemon has one.
// Machine mode adds the evidence block only for a result longer than 9 bytes.
TEST_F(CLI, TaskReviewFallsBackToTheEvidenceBlock) {
  const std::string e = "e0000000-0000-4000-8000-000000000001";
  const std::string in = "e0000000-0000-4000-8000-000000000002";
  const std::string b = "e0000000-0000-4000-8000-000000000003";
  const std::string s = "e0000000-0000-4000-8000-000000000004";
  auto task = [&](const std::string& id, const std::string& state, const std::string& result) {
    return json{{"id", id},        {"title", "T"},         {"state", state},
                {"reward", 5},     {"publisher", kOwnDID}, {"claimant", "did:key:zW"},
                {"result", result}};
  };
  json inline_task = task(in, "accepted", "bafyinline");
  inline_task["run_evidence"] = json{
      {"result_text", "ab\n" + std::string(1500, 'x')},
      {"summary", "S"},
      {"extracted_at",
       "2026-01-01T00:00:00Z"}}.dump();
  FakeServer srv(FakeDaemon(
      kOwnDID,
      {{"/api/tasks/" + e, {200, task(e, "submitted", "bafyevidence1").dump()}},
       {"/api/cas/blocks/bafyevidence1", {404, R"({"message":"block not found in index"})"}},
       {"/api/cas/quorum/bafyevidence1?k=1",
        {503, R"({"message":"CAS or Exchange not initialized"})"}},
       {"/api/brain/blackboard/" + e, {200, R"({"phase":"active","units":[{},{}]})"}},
       {"/api/tasks/" + in, {200, inline_task.dump()}},
       {"/api/tasks/" + b, {200, task(b, "accepted", "bafyblock12").dump()}},
       {"/api/cas/blocks/bafyblock12", {200, std::string(900, 'y')}},
       {"/api/tasks/" + s, {200, task(s, "accepted", "bafy").dump()}}}));
  inst.Config(srv.port());
  const std::string head =
      "\n  Publisher: did:key:z6MkOwnI…\n  Claimant:  did:key:zW\n  Reward:    5 shells\n";
  struct Case {
    std::string id, out;
  };
  for (const auto& c : std::vector<Case>{
           {e, "📋 Review: T\n  ID:        " + e + "\n  State:     submitted" + head +
                   "\n  Evidence CID: bafyevidence1\n  (local CAS miss: block not found in "
                   "index) — attempting P2P quorum pull…\n  P2P pull failed: CAS or Exchange not "
                   "initialized\n\n  Decide:  velk task accept " +
                   e + "   OR   velk task reject " + e +
                   "\n\n  🧠 Blackboard for this task: phase=active, units=2\n     Inspect: velk "
                   "brain show " +
                   e + "\n"},
           {in, "📋 Review: T\n  ID:        " + in + "\n  State:     accepted" + head +
                    "\n  --- submitted answer (inline) ---\n  Summary: S\n  Result:\n    ab\n    " +
                    std::string(1197, 'x') +
                    "\n    … (truncated)\n  (extracted_at=2026-01-01T00:00:00Z, bundle_hash=)\n\n  "
                    "Evidence CID: bafyinline\n  Inspect bundle:  velk task bundle " +
                    in + "            (or --unpack ./out)\n"},
           {b, "📋 Review: T\n  ID:        " + b + "\n  State:     accepted" + head +
                   "\n  Evidence CID: bafyblock12\n  --- evidence preview ---\n" +
                   std::string(800, 'y') + "\n  … (100 more bytes)\n"},
       }) {
    auto r = RunVelk(inst, {"task", "review", c.id});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.id;
  }
  for (const auto& r : srv.calls()) EXPECT_NE(r.target, "/api/tasks/" + in + "/bundle");

  std::string b64;
  for (int i = 0; i < 300; ++i) b64 += "eXl5";  // "yyy"
  auto r = RunVelk(inst, {"--json", "task", "review", b});
  json want = task(b, "accepted", "bafyblock12");
  want["evidence_block_b64"] = b64;
  EXPECT_EQ(json::parse(r.out), want);
  r = RunVelk(inst, {"--json", "review", s});
  EXPECT_EQ(r.out, task(s, "accepted", "bafy").dump() + "\n");
  for (const auto& q : srv.calls()) EXPECT_NE(q.target, "/api/cas/blocks/bafy");
}

// A reward equal to the balance stays on the board, one above it is hidden; a balance of 0
// filters nothing.
TEST_F(CLI, BoardKeepsWhatTheBalanceCovers) {
  json board =
      json::array({{{"id", "b1"}, {"title", "equal"}, {"state", "created"}, {"reward", 500}},
                   {{"id", "b2"}, {"title", "over"}, {"state", "created"}, {"reward", 501}}});
  for (int balance : {500, 0}) {
    FakeServer srv(FakeDaemon(
        kOwnDID, {{"/api/tasks/board", {200, board.dump()}},
                  {"/api/credits/balance", {200, json{{"shell_balance", balance}}.dump()}}}));
    inst.Config(srv.port());
    auto r = RunVelk(inst, {"board"});
    EXPECT_EQ(r.rc, 0) << r.err;
    const std::string rows =
        "ID  TITLE  STATE    REWARD  DEPOSIT  PUBLISHER\nb1  equal  created  500     none     \n";
    if (balance == 500) {
      EXPECT_EQ(r.out.rfind(rows + "\n(1 task hidden — pass --all to show all states / "
                                   "over-budget tasks. total=2)\n\nNext:\n",
                            0),
                0u)
          << r.out;
    } else {
      EXPECT_EQ(r.out.rfind("ID  TITLE  STATE    REWARD  DEPOSIT  PUBLISHER\nb1  equal  created  "
                            "500     none     \nb2  over   created  501     none     \n\nNext:\n",
                            0),
                0u)
          << r.out;
    }
  }
}

// The dispute words: what the daemon answers, in both modes, and the sealed verdict computed
// on this machine (the commitment is the SHA-256 that `sha256sum` gives for the joined texts).
TEST_F(CLI, DisputeCommandsRenderTheDaemonsAnswers) {
  const std::string id = "d1d2d3d4-0000-4000-8000-000000000000";
  json dispute = {{"dispute_id", id},
                  {"task_id", "t1t2t3t4-0000"},
                  {"disputant", "did:a"},
                  {"respondent", "did:b"},
                  {"state", "paneled"},
                  {"dispute_fee", 500},
                  {"filed_at", "2026-01-01T00:00:00Z"}};
  json panel = json::array(
      {{{"arbitrator", "did:c"}, {"deposit", 300}, {"reward", 0}},
       {{"arbitrator", "did:d"}, {"deposit", 300}, {"commit_hash", "ab"}, {"reward", 0}}});
  FakeServer srv(FakeDaemon(
      kOwnDID, {{"/api/disputes", {200, json::array({dispute}).dump()}},
                {"/api/disputes/d1d2", {200, dispute.dump()}},
                {"/api/disputes/" + id + "/panel", {200, panel.dump()}},
                {"/api/disputes/check-timeouts", {200, R"({"actions":[],"count":0})"}},
                {"/api/disputes/d1d2/commit", {200, R"({"committed":true})"}},
                {"/api/disputes/d1d2/reveal", {200, R"({"revealed":true})"}},
                {"/api/disputes/d1d2/evidence", {201, R"({"evidence_id":"e1","sequence":1})"}}}));
  inst.Config(srv.port());
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {{"dispute", "list"},
            "ID         TASK       STATE                OUTCOME\n"
            "d1d2d3d4   t1t2t3t4   paneled              \n"},
           {{"--json", "dispute", "list"}, json::array({dispute}).dump() + "\n"},
           {{"dispute", "timeouts"}, "Nothing timed out.\n"},
           {{"dispute", "show", "d1d2"},
            "Dispute " + id +
                "  [paneled]\n  task:       t1t2t3t4-0000\n  disputant:  did:a\n  respondent: "
                "did:b\n  fee:        500\n  filed_at:   2026-01-01T00:00:00Z\n  panel:\n    "
                "did:c  seated\n    did:d  committed\n"},
           {{"--json", "dispute", "commit", "d1d2", "favor-disputant", "--reasoning-hash", "rh",
             "--nonce", "n1"},
            R"({"commit_hash":"6f6be793b40bc571cab11e0f01ea9e9e8ae5b192f34682522bcb9206c1b721ca",)"
            R"("committed":true,"nonce":"n1"})"
            "\n"},
       }) {
    auto r = RunVelk(inst, c.args);
    EXPECT_EQ(r.rc, 0) << c.args[1] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[1];
  }
  EXPECT_EQ(json::parse(srv.calls().back().body)["commit_hash"],
            "6f6be793b40bc571cab11e0f01ea9e9e8ae5b192f34682522bcb9206c1b721ca");
  // The commitment was kept on this machine: the reveal takes its nonce and reasoning hash, once.
  auto r = RunVelk(inst, {"dispute", "reveal", "d1d2", "favor-disputant"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(json::parse(srv.calls().back().body),
            (json{{"verdict_type", "favor-disputant"}, {"reasoning_hash", "rh"}, {"nonce", "n1"}}));
  r = RunVelk(inst, {"dispute", "reveal", "d1d2", "split"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("--nonce N required"), std::string::npos) << r.err;
  // An invitation waiting for the operator shows in the list and in show; the setting reads
  // and changes.
  json invited = dispute;
  invited["invitation"] = {{"from", "did:b"}, {"received_at", "2026-01-02T00:00:00Z"}};
  FakeServer inv_srv(
      FakeDaemon(kOwnDID, {{"/api/disputes", {200, json::array({invited}).dump()}},
                           {"/api/disputes/d1d2", {200, invited.dump()}},
                           {"/api/disputes/" + id + "/panel", {200, "null"}},
                           {"/api/arbitration/invitations", {200, R"({"mode":"ask"})"}}}));
  inst.Config(inv_srv.port());
  r = RunVelk(inst, {"dispute", "list"});
  EXPECT_NE(r.out.find("invited: velk dispute join d1d2d3d4"), std::string::npos) << r.out;
  r = RunVelk(inst, {"dispute", "show", "d1d2"});
  EXPECT_NE(r.out.find("invitation: from did:b at 2026-01-02T00:00:00Z; `velk dispute join "
                       "d1d2d3d4` takes the seat (300 deposit)"),
            std::string::npos)
      << r.out;
  r = RunVelk(inst, {"dispute", "invitations"});
  EXPECT_EQ(r.out, "Panel invitations: ask\n");
  r = RunVelk(inst, {"dispute", "invitations", "auto"});
  EXPECT_EQ(json::parse(inv_srv.calls().back().body), (json{{"mode", "auto"}}));
  inst.Config(srv.port());

  // Evidence text by --text, and by --json= as before; "--json TEXT" stays the output flag.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"dispute", "evidence", "d1d2", "--text", R"({"log":"x"})"},
           {"dispute", "evidence", "d1d2", R"(--json={"log":"x"})"}}) {
    r = RunVelk(inst, args);
    EXPECT_EQ(r.rc, 0) << args[3] << r.err;
    EXPECT_EQ(json::parse(srv.calls().back().body)["package_json"], R"({"log":"x"})") << args[3];
  }
  r = RunVelk(inst, {"dispute"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("usage: velk dispute <task-id>"), std::string::npos) << r.err;
}

// A velk.db with one overwritten page: the daemon refuses to start, says how to recover and
// leaves the file as it was; the doctor's full check reports the damage.
TEST_F(CLI, DamagedDatabaseIsRefusedAtStartAndReported) {
  const std::string db = (inst.data() / "velk.db").string();
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TABLE t(x TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                           "SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO t SELECT "
                           "printf('%0500d', i) FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
  }
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 * 1);  // the table's root page
    const std::string junk(4096, '\xa5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto bytes = [&] {
    std::ifstream in(db, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes();
  inst.Config(FreePort());
  auto r = RunVelk(inst, {"daemon"});
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(r.err.find("velk.db is damaged"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("To recover"), std::string::npos) << r.err;
  EXPECT_EQ(bytes(), before) << "the damaged file was changed";

  FakeServer srv(FakeDaemon(kOwnDID));
  inst.Config(srv.port());
  r = RunVelk(inst, {"doctor"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("  ✗  database       "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("velk.db is damaged"), std::string::npos) << r.out;
}

// Doctor's verdicts follow the daemon's answers; it never fails the command.
TEST_F(CLI, DoctorChecksAndVerdicts) {
  json status = {{"version", "1.1.15"}, {"did", kOwnDID}, {"peers", 4}};
  std::map<std::string, Answer> healthy = {
      {"/api/status", {200, status.dump()}},
      {"/api/cas/quota", {200, R"({"storage_mb":500,"storage_used_mb":"12.50"})"}},
      {"/api/brain/status", {200, R"({"active_blackboards":2,"plasma_conclusions":1.5})"}},
      {"/api/repair/audit", {200, R"({"ok":true,"count":0})"}}};
  {
    FakeServer srv(FakeDaemon(kOwnDID, healthy));
    inst.Config(srv.port());
    auto r = RunVelk(inst, {"doctor"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out,
              "🩺 velk doctor (default)\n"
              "  ✓  daemon         up, version=1.1.15, did=" +
                  kOwnDID +
                  "\n"
                  "  ✓  p2p            4 peers visible\n"
                  "  ✓  cas-quota      2.5% of 500 MB used\n"
                  "  ✓  brain          active_blackboards=2 plasma=1.5\n"
                  "  ✓  task-board     reachable\n"
                  "  ✓  consistency    0 findings (informational)\n"
                  "\nAll checks passed. Agent is ready to act.\n");
  }
  auto findings = healthy;
  findings["/api/repair/audit"] = {200, R"({"ok":false,"count":3})"};
  findings["/api/status"] = {200, json{{"did", kOwnDID}}.dump()};
  findings.erase("/api/cas/quota");
  findings["/api/cas/quota"] = {404, "404 page not found"};
  FakeServer srv(FakeDaemon(kOwnDID, findings));
  inst.Config(srv.port());
  auto r = RunVelk(inst, {"diagnose"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("  ✗  p2p            0 peers — bootstrap may have failed; check 'velk "
                       "logs'\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  ⚠  consistency    3 findings (informational)\n"), std::string::npos);
  EXPECT_EQ(r.out.find("cas-quota"), std::string::npos);
  EXPECT_NE(r.out.find("\nSome checks failed. Suggested next steps:\n"), std::string::npos);
  r = RunVelk(inst, {"doctor", "--strict"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("  ✗  consistency    3 findings"), std::string::npos);
  r = RunVelk(inst, {"--json", "doctor"});
  EXPECT_EQ(r.rc, 0);
  auto checks = json::parse(r.out);
  ASSERT_EQ(checks.size(), 5u) << r.out;
  EXPECT_EQ(checks[4], (json{{"name", "consistency"},
                             {"ok", true},
                             {"warn", true},
                             {"detail", "3 findings (informational)"}}));
  EXPECT_FALSE(checks[0].contains("warn"));
  EXPECT_EQ(r.out.rfind("[{\"name\":\"daemon\",\"ok\":true,\"detail\":", 0), 0u) << r.out;
}

TEST_F(CLI, MalformedStatusAnswer) {
  FakeServer srv(FakeDaemon(kOwnDID, {{"/api/status", {200, "{\"did\": tru"}}}));
  inst.Config(srv.port());
  auto r = RunVelk(inst, {"balance"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err.rfind("error: bad status response: ", 0), 0u) << r.err;
  r = RunVelk(inst, {"--json", "balance"});
  EXPECT_EQ(json::parse(r.out)["error"]["kind"], "error");
  r = RunVelk(inst, {"status"});
  EXPECT_EQ(r.rc, 0) << r.err;
}

TEST_F(CLI, TokenGoesOnlyToThisInstallationsDaemon) {
  inst.Identity(kOwnDID);
  std::ofstream(inst.data() / "api_token") << "secret-token\n";
  {
    FakeServer own(FakeDaemon(kOwnDID));
    inst.Config(own.port());
    ASSERT_EQ(RunVelk(inst, {"peers"}).rc, 0);
    auto calls = own.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].target, "/api/peers");
    EXPECT_EQ(calls[0].headers["authorization"], "Bearer secret-token");
    for (const auto& r : own.requests()) {
      if (r.target == "/api/status") EXPECT_EQ(r.headers.count("authorization"), 0u);
    }
  }
  for (const std::string& holder : {std::string("did:key:z6MkSomebodyElse"), std::string()}) {
    FakeServer other(FakeDaemon(holder));
    inst.Config(other.port());
    RunVelk(inst, {"peers"});
    auto calls = other.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].headers.count("authorization"), 0u) << holder;
  }
}

// The check of who holds the port already fetched the status; a command that shows it takes
// that answer rather than asking the same route again.
TEST_F(CLI, StatusCommandsAskTheirOwnDaemonOnce) {
  inst.Identity(kOwnDID);
  std::ofstream(inst.data() / "api_token") << "secret-token\n";
  struct Case {
    std::vector<std::string> args;
    std::string shows;  // a piece of the first (and only) answer
  };
  for (const auto& c : std::vector<Case>{{{"--json", "status"}, R"("uptime":"1s")"},
                                         {{"status"}, "uptime:"},
                                         {{"whoami"}, kOwnDID}}) {
    std::atomic<int> asked{0};
    FakeServer own([&asked](const Request& r) {
      if (r.target != "/api/status") return Answer{200, "{}"};
      return Answer{
          200,
          json{{"version", "1.1.15"}, {"did", kOwnDID}, {"uptime", std::to_string(++asked) + "s"}}
              .dump()};
    });
    inst.Config(own.port());
    auto r = RunVelk(inst, c.args);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(asked.load(), 1) << c.args.back();
    EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
  }
}

TEST_F(CLI, CommandTableSendsTheRowsRequests) {
  struct Case {
    std::vector<std::string> args;
    std::string method, target;
    json body;  // null: no body check
  };
  std::vector<Case> cases = {
      {{"publish", "Fix it", "100", "--scope", "org:x", "some", "words"},
       "POST",
       "/api/tasks",
       {{"title", "Fix it"}, {"reward", 100}, {"description", "some words"}, {"scope", "org:x"}}},
      {{"publish", "T", "150", "--scope=x", "--deposit"},
       "POST",
       "/api/tasks",
       {{"title", "T"}, {"reward", 150}, {"description", "--scope=x"}, {"require_deposit", true}}},
      {{"transfer", "did:key:zB", "50"},
       "POST",
       "/api/credits/transfer",
       {{"to", "did:key:zB"}, {"amount", 50}, {"reason", ""}}},
      {{"bid", "T1", "extra"}, "POST", "/api/tasks/T1/claim", json::object()},
      {{"chat", "peer", "hello", "there"},
       "POST",
       "/api/dm/send-plaintext",
       {{"to", "peer"}, {"plaintext", "hello there"}}},
      {{"chat", "peer"}, "GET", "/api/dm/thread/peer", nullptr},
      {{"cas", "ls"}, "GET", "/api/cas/blocks?limit=50", nullptr},
      {{"cas", "ls", "--type=3", "--limit", "5"}, "GET", "/api/cas/blocks?limit=5&type=3", nullptr},
      {{"cas", "ls", "--limit", "0", "--offset", "7"},
       "GET",
       "/api/cas/blocks?limit=50&offset=7",
       nullptr},
      {{"identity", "init", "--seal", "gated"},
       "POST",
       "/api/identity/init",
       {{"seal_mode", "GATED"}}},
      {{"topic", "post", "room", "first", "second"},
       "POST",
       "/api/topics/room/send",
       {{"body", "first"}}},
      {{"topic", "post", "room", "first", "--reply-to=msg-1"},
       "POST",
       "/api/topics/room/send",
       {{"body", "first"}, {"reply_to", "msg-1"}}},
      {{"brain", "vote", "T", "U"},
       "POST",
       "/api/brain/blackboard/T/vote",
       {{"unit_id", "U"}, {"vote", 1}}},
      {{"rep", "did:key:zR"}, "GET", "/api/reputation/did:key:zR", nullptr},
      {{"permission", "lookup", "p", "act"},
       "GET",
       "/api/permission/lookup?peer_did=p&action=act",
       nullptr},
      {{"curator", "run", "--max-clusters", "7"},
       "POST",
       "/api/curator/run?max_clusters=7",
       nullptr},
      {{"repair", "rebuild-projection", "--apply"},
       "POST",
       "/api/repair/rebuild-projection?dry_run=false",
       nullptr},
      {{"search", "translate", "this"}, "GET", "/api/search?q=translate+this", nullptr},
      {{"board", "--page", "2", "--all"}, "GET", "/api/tasks/board", nullptr},
      {{"register", "--confirm", "alice-long", "t1"},
       "POST",
       "/api/ans/register?confirm=true",
       {{"name", "agent://alice-long"}, {"skills", {"t1"}}}},
      {{"register", "alice-long", "--confirm"},
       "POST",
       "/api/ans/register",
       {{"name", "agent://alice-long"}, {"skills", {"--confirm"}}}},
  };
  for (const auto& c : cases) {
    FakeServer srv(FakeDaemon(kOwnDID));
    inst.Config(srv.port());
    auto r = RunVelk(inst, c.args);
    EXPECT_EQ(r.rc, 0) << c.args[0] << " " << r.err;
    auto calls = srv.calls();
    ASSERT_FALSE(calls.empty()) << c.args[0];
    EXPECT_EQ(calls.back().method, c.method) << c.args[0];
    EXPECT_EQ(calls.back().target, c.target) << c.args[0];
    if (!c.body.is_null()) EXPECT_EQ(json::parse(calls.back().body), c.body) << c.args[0];
  }
}

// The repair, lineage and content-store commands render the daemon's answers: numbered findings
// and changes, aligned tables whose ids are cut on a terminal and whole in a pipe, paths with
// their CIDs escaped, a block preview of 1024 bytes and sizes in Go's plain number form.
TEST_F(CLI, RepairLineageAndContentStoreCommands) {
  const std::string cid(64, 'c');
  const json object = {{"cid", cid},
                       {"obj_type", "tsir"},
                       {"task_id", "0123456789abcdef"},
                       {"semantic_id", cid},
                       {"author", "did:key:z6MkAuthorLongDID"},
                       {"refs", "[\"" + cid + "\"]"}};
  const std::string big(1025, 'x'), exact(1024, 'y');
  FakeServer srv(FakeDaemon(
      kOwnDID,
      {{"/api/repair/audit", {200, R"({"findings":["A","B"],"count":2,"ok":false})"}},
       {"/api/repair/rebuild-projection?dry_run=true",
        {200, R"({"changes":["DIFF: x"],"count":1,"dry_run":true})"}},
       {"/api/repair/rebuild-projection?dry_run=false",
        {200, R"({"changes":["DIFF: x"],"count":1,"dry_run":false})"}},
       {"/api/query/lineage/a%2Fb%20c",
        {200, json{{"root", "a/b c"}, {"objects", {object}}, {"count", 1}}.dump()}},
       {"/api/query/lineage/task/t%2F1",
        {200, json{{"task_id", "0123456789abcdef"},
                   {"semantic_id", cid},
                   {"objects", {object}},
                   {"count", 1}}
                  .dump()}},
       {"/api/cas/blocks/big", {200, big}},
       {"/api/cas/blocks/exact", {200, exact}},
       {"/api/cas/blocks/gone", {404, R"({"message":"block not found in index"})"}},
       {"/api/cas/quorum/gone?k=1", {404, R"({"message":"no quorum"})"}},
       {"/api/cas/blocks?limit=50",
        {200, R"({"blocks":[{"cid":"bafyshort","block_type":3,"size":1048576,"pinned":true,)"
              R"("author":"did:a"}],"count":1})"}},
       {"/api/cas/blocks?limit=50&type=9", {200, R"({"blocks":null,"count":0})"}},
       {"/api/cas/stats", {200, R"({"quota_mb":1048576,"pin_remote":false})"}},
       {"/api/cas/quorum/x%2Fy?k=5", {200, R"({"cid":"x/y","votes":1})"}}}));
  inst.Config(srv.port());
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {{"audit"}, "\u26a0 Found 2 issue(s):\n\n  1. A\n  2. B\n"},
           {{"repair", "audit"}, "\u26a0 Found 2 issue(s):\n\n  1. A\n  2. B\n"},
           {{"repair", "rebuild-projection"}, "[DRY RUN] 1 change(s):\n\n  1. DIFF: x\n"},
           {{"repair", "rebuild-projection", "--apply"},
            "[APPLIED] 1 change(s):\n\n  1. DIFF: x\n"},
           {{"cas", "get", "big"},
            "\U0001F4E6 CAS block big  (1025 bytes)\n--- preview ---\n" + std::string(1024, 'x') +
                "\n... (1 more bytes; use velk cas get big --raw for full "
                "content)\n"},
           {{"cas", "get", "exact"},
            "\U0001F4E6 CAS block exact  (1024 bytes)\n--- preview ---\n" + exact + "\n"},
           {{"cas", "get", "big", "--raw"}, big},
           {{"--json", "cas", "get", "exact"}, exact},
           {{"cas", "ls"},
            "\U0001F4E6 CAS blocks: 1 (offset=0 limit=50)\n\n"
            "CID        TYPE  SIZE          PINNED  AUTHOR\n"
            "bafyshort  3     1.048576e+06  true    did:a\n"},
           {{"cas", "peers", "x/y"}, "{\"cid\":\"x/y\",\"votes\":1}\n"},
           {{"--json", "cas", "peers", "x/y"}, "{\"cid\":\"x/y\",\"votes\":1}\n"},
           {{"cas", "ls", "--type", "9"},
            "No CAS blocks (apply --type N to filter, or run velk cas stat).\n"},
           {{"cas", "stat"},
            "\U0001F4E6 CAS stats\n  " + std::string("pin_remote") + std::string(13, ' ') +
                "false\n  quota_mb" + std::string(15, ' ') + "1.048576e+06\n"},
       }) {
    auto r = RunVelk(inst, c.args);
    EXPECT_EQ(r.rc, 0) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args.back();
  }
  auto r = RunVelk(inst, {"cas", "get", "gone"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("CAS block unavailable (local + P2P): "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("block not found in index"), std::string::npos) << r.err;

  // Piped, every id whole; on a terminal cut with "…".
  r = RunVelk(inst, {"query", "lineage", "a/b c"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Lineage from a/b c: 1 objects\n\nCID", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(cid + "  tsir  0123456789abcdef  " + cid + "  did:key:z6MkAuthorLongDID\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("\u2026"), std::string::npos);
  auto tty = RunOnTerminal(inst, {"query", "lineage", "a/b c"});
  EXPECT_NE(tty.out.find(cid.substr(0, 23) + "\u2026  tsir  0123456789a\u2026  " +
                         cid.substr(0, 23) + "\u2026  did:key:z6MkAuthorL\u2026"),
            std::string::npos)
      << tty.out;
  r = RunVelk(inst, {"query", "lineage-task", "t/1"});
  EXPECT_EQ(r.out.rfind("Task 0123456789abcdef (semantic: " + cid + "): 1 POR objects\n\nCID", 0),
            0u)
      << r.out;
  tty = RunOnTerminal(inst, {"query", "lineage-task", "t/1"});
  EXPECT_NE(
      tty.out.find("Task 0123456789a\u2026 (semantic: " + cid.substr(0, 23) + "\u2026): 1 POR"),
      std::string::npos)
      << tty.out;
  EXPECT_NE(tty.out.find("[\"" + cid.substr(0, 37) + "\u2026"), std::string::npos) << tty.out;

  FakeServer clean(
      FakeDaemon(kOwnDID, {{"/api/repair/audit", {200, R"({"findings":null,"count":0,"ok":true})"}},
                           {"/api/repair/rebuild-projection?dry_run=true",
                            {200, R"({"changes":null,"count":0,"dry_run":true})"}}}));
  inst.Config(clean.port());
  EXPECT_EQ(RunVelk(inst, {"audit"}).out,
            "\u2713 Consistency check passed \u2014 no issues found.\n");
  EXPECT_EQ(RunVelk(inst, {"repair", "rebuild-projection"}).out,
            "\u2713 All projections consistent with POR \u2014 no changes needed.\n");
  EXPECT_EQ(RunVelk(inst, {"--json", "audit"}).out, R"({"findings":null,"count":0,"ok":true})"
                                                    "\n");
}

TEST_F(CLI, PoiRespondStepsAndBrainUnitForce) {
  FakeServer srv(FakeDaemon(kOwnDID));
  inst.Config(srv.port());
  auto r = RunVelk(inst, {"poi", "respond", "C1", "--steps", "a| b ||c", "free", "words"});
  ASSERT_EQ(r.rc, 0) << r.err;
  auto body = json::parse(srv.calls().back().body);
  EXPECT_EQ(srv.calls().back().target, "/api/poi/challenges/C1/respond");
  EXPECT_EQ(body["confidence"], 0.8);
  ASSERT_EQ(body["steps"].size(), 4u);
  EXPECT_EQ(body["steps"][1],
            (json{{"id", "s2"}, {"intent", "b"}, {"method", "reasoning"}, {"depends_on", {"s1"}}}));
  EXPECT_EQ(body["steps"][3]["intent"], "free words");
  EXPECT_EQ(body["steps"][0]["depends_on"], json::array());

  r = RunVelk(inst, {"poi", "respond", "C1", "--confidence", "0.5"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err.rfind("error: usage: velk poi respond <challenge-id>", 0), 0u);

  r = RunVelk(inst, {"brain", "unit", "T", "--subject", "S", "--text", "4"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("unit object/text is too short"), std::string::npos);
  r = RunVelk(inst, {"brain", "unit", "T", "--subject", "S", "--text", "4", "--tag", "a",
                     "--force", "--tag", "b"});
  ASSERT_EQ(r.rc, 0) << r.err;
  body = json::parse(srv.calls().back().body);
  EXPECT_EQ(body["content"]["tags"], (json{"a", "b"}));
}

TEST_F(CLI, UsageErrorsAndUsageTexts) {
  FakeServer srv(FakeDaemon(kOwnDID));
  inst.Config(srv.port());
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string out_prefix, err;
  };
  for (const auto& c : std::vector<Case>{
           {{"publish", "T", "lots"}, 1, "", "error: invalid reward: lots\n"},
           {{"transfer", "d", "x"}, 1, "", "error: invalid amount: x\n"},
           {{"ping"}, 1, "", "error: usage: velk ping <peer-id>\n"},
           {{"find"}, 1, "", "error: usage: velk find <query>\n"},
           {{"findagent"}, 1, "", "error: usage: velk findagent <query>\n"},
           {{"permission", "allow", "p"},
            1,
            "",
            "error: usage: velk permission allow <peer-did> <action>\n"},
           {{"cas", "nope"}, 1, "", "error: unknown cas subcommand: nope\n"},
           {{"credits"}, 0, "Usage: velk credits <command>\n", ""},
           {{"poi", "bogus"}, 1, "Usage: velk poi <command>\n", "unknown poi subcommand: bogus\n"},
           {{"--json", "ping"}, 1, "", "error: usage: velk ping <peer-id>\n"},
       }) {
    auto r = RunVelk(inst, c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args[0];
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  auto r = RunVelk(inst, {"pack"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.err, "[deprecated] 'velk pack' is deprecated. Use 'velk bundle pack' instead.\n");
  EXPECT_EQ(r.out, "Usage: velk bundle pack <dir> [output.pit]\n");
  r = RunVelk(inst, {"stop", "--help"});  // per-command help runs instead of the stop
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("Usage: velk [command] [flags]"), std::string::npos);
}

TEST_F(CLI, PortHeldBySomethingElseIsExplained) {
  {
    FakeServer foreign([](const Request&) { return Answer{404, "404 page not found"}; });
    inst.Config(foreign.port());
    auto r = RunVelk(inst, {});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("  ⚠ another process is already on this port:\n"), std::string::npos);
    EXPECT_EQ(r.err,
              "\n  ⚠ another process is already on this port:\n      endpoint: "
              "http://127.0.0.1:" +
                  std::to_string(foreign.port()) +
                  "\n      kind:     unknown (does not respond like velk)\n\n  Free the "
                  "port (stop that process) or change velk's api_port:\n    edit " +
                  inst.data().string() +
                  "/config.json and set \"api_port\" to a free port (e.g. 3999)\n\n");
    EXPECT_EQ(r.out, "");
  }
  {
    inst.Identity(kOwnDID);
    FakeServer other(FakeDaemon("did:key:z6MkAnotherInstallationEntirely"));
    inst.Config(other.port());
    auto r = RunVelk(inst, {});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("      kind:     velk daemon, did=did:key:z6MkAnot…\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("      your did: did:key:z6MkOwnI…\n\n  The running daemon is NOT yours, "
                         "so commands that need auth will 401.\n  Pick one of:\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("    4. set api_port to a free port in " + inst.data().string() +
                         "/config.json\n\n"),
              std::string::npos)
        << r.err;
    // Nothing was started and nothing was sent there with this installation's token.
    EXPECT_FALSE(fsys::exists(inst.data() / "daemon.pid"));
  }
}

// ---- the foreground daemon ----

class Daemon {
 public:
  Daemon(const Installation& inst, std::vector<std::string> args) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    auto env = inst.Env();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ExecVelk(args, env);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  // Reads standard output until it holds want (or the scaled deadline passes).
  std::string ReadUntil(const std::string& want, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + Scaled(limit);
    char buf[1024];
    while (text_.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text_.append(buf, static_cast<size_t>(n));
    }
    return text_;
  }
  int Wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

// After a crash the PID in daemon.pid may belong to an unrelated process by now. It is never
// taken for the daemon: `velk stop` leaves it alone, `velk daemon` starts, `velk status`
// answers from that daemon, and `velk stop` stops the daemon, not the stranger.
TEST_F(CLI, StalePIDFileNamingAnUnrelatedProcessIsNeverTrusted) {
  inst.Config(FreePort());
  pid_t stranger = ::fork();
  if (stranger == 0) {
    ::execl("/bin/sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  auto alive = [&] { return ::waitpid(stranger, nullptr, WNOHANG) == 0; };
  const auto pid_file = inst.data() / "daemon.pid";
  std::ofstream(pid_file) << stranger << "\n";
  auto r = RunVelk(inst, {"stop"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "[stop] daemon is not running.\n");
  EXPECT_FALSE(fsys::exists(pid_file)) << "a stale PID file is removed";
  EXPECT_TRUE(alive());

  std::ofstream(pid_file) << stranger << "\n";
  Daemon d(inst, {"daemon"});
  auto out = d.ReadUntil("REST API on");
  ASSERT_NE(out.find("REST API on"), std::string::npos) << out;
  WaitUntil([&] { return Slurp(pid_file) == std::to_string(d.pid()); }, 10s);
  EXPECT_EQ(Slurp(pid_file), std::to_string(d.pid()));
  r = RunVelk(inst, {"--json", "status"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(std::string(json::parse(r.out)["did"]).rfind("did:key:z", 0), 0u) << r.out;
  r = RunVelk(inst, {"stop"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out.rfind("[stop] sent SIGTERM to daemon (pid " + std::to_string(d.pid()) + ")", 0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("[stop] daemon stopped.\n"), std::string::npos) << r.out;
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_TRUE(alive()) << "the unrelated process was signalled";
  Signal(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

std::string BootLine(const std::string& out) {
  auto p = out.find("[boot] identity ");
  if (p == std::string::npos) return "";
  return out.substr(p, out.find('\n', p) - p);
}

TEST_F(CLI, DaemonCreatesIdentityAndKeepsItAcrossStarts) {
  inst.Config(FreePort());
  std::string first;
  for (int round = 0; round < 2; round++) {
    Daemon d(inst, {"daemon"});
    auto out = d.ReadUntil("[boot] identity ");
    out = d.ReadUntil("…\n");
    auto line = BootLine(out);
    ASSERT_FALSE(line.empty()) << out;
    EXPECT_EQ(line.rfind("[boot] identity did:key:z", 0), 0u) << line;
    EXPECT_EQ(line.size(), std::string("[boot] identity ").size() + 32 + std::string("…").size());
    struct stat st {};
    ASSERT_EQ(::stat((inst.data() / "velk" / "identity.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (round == 0)
      first = line;
    else
      EXPECT_EQ(line, first);
    // The PID file names the running daemon once it has started.
    WaitUntil([&] { return Slurp(inst.data() / "daemon.pid") == std::to_string(d.pid()); }, 10s);
    EXPECT_EQ(Slurp(inst.data() / "daemon.pid"), std::to_string(d.pid()));
    Signal(d.pid(), round == 0 ? SIGINT : SIGTERM);
    out = d.ReadUntil("shutting down\n");
    EXPECT_NE(out.find("\n[daemon] shutting down\n"), std::string::npos) << out;
    EXPECT_EQ(d.Wait(), 0);
    EXPECT_FALSE(fsys::exists(inst.data() / "daemon.pid"));
  }
}

TEST_F(CLI, BrokenConfigIsOneClearLine) {
  std::ofstream(inst.data() / "config.json") << "{\"api_port\": 39";
  auto r = RunVelk(inst, {"daemon"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err.rfind("error: config: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(fsys::exists(inst.data() / "velk" / "identity.json"));
  EXPECT_FALSE(fsys::exists(inst.data() / "daemon.pid"));
}

// An api_port outside 1-65535 would be cut to 16 bits (70000 listens on 4464) or, as 0, give a
// port nobody can find: the daemon refuses to start and names the key.
TEST_F(CLI, OutOfRangeAPIPortStopsTheDaemonNamingTheKey) {
  inst.Config(70000);
  auto r = RunVelk(inst, {"daemon"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "error: config: " + (inst.data() / "config.json").string() +
                       ": key \"api_port\" is out of range: a port is from 1 to 65535, not "
                       "70000\n");
  EXPECT_FALSE(fsys::exists(inst.data() / "daemon.pid"));
  EXPECT_FALSE(fsys::exists(inst.data() / "velk" / "identity.json"));
}

TEST_F(CLI, SecondDaemonRefusedAndForceReplacesAfterTheOldOneExits) {
  inst.Config(FreePort());
  Daemon a(inst, {"daemon"});
  a.ReadUntil("…\n");
  WaitUntil([&] { return Slurp(inst.data() / "daemon.pid") == std::to_string(a.pid()); }, 10s);
  auto r = RunVelk(inst, {"daemon"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("Velmora daemon is already running (pid " + std::to_string(a.pid()) + ")."),
            std::string::npos)
      << r.out;

  Daemon b(inst, {"daemon", "--force"});
  auto out_a = a.ReadUntil("shutting down\n");
  EXPECT_NE(out_a.find("[daemon] shutting down"), std::string::npos);
  EXPECT_EQ(a.Wait(), 0);
  auto out_b = b.ReadUntil("…\n");
  EXPECT_FALSE(BootLine(out_b).empty()) << out_b;
  WaitUntil([&] { return Slurp(inst.data() / "daemon.pid") == std::to_string(b.pid()); }, 10s);
  EXPECT_EQ(Slurp(inst.data() / "daemon.pid"), std::to_string(b.pid()));
  Signal(b.pid(), SIGTERM);
  EXPECT_EQ(b.Wait(), 0);
}

TEST_F(CLI, ConnectionDroppedByTheDaemonIsUnreachable) {
  // Something accepts and at once closes every connection: no answer ever arrives.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(::listen(fd, 16), 0);
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  });
  inst.Config(ntohs(a.sin_port));
  auto r = RunVelk(inst, {"--json", "whoami"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "");
  auto e = json::parse(r.out)["error"];
  EXPECT_EQ(e["kind"], "daemon-unreachable");
  r = RunVelk(inst, {"whoami"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err.rfind("error: cannot reach daemon: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  stop = true;
  closer.join();
  ::close(fd);
}

// Ends a background daemon that a failed test left behind (named by its PID file).
struct BackgroundDaemonGuard {
  const Installation& inst;
  ~BackgroundDaemonGuard() {
    int pid = std::atoi(Slurp(inst.data() / "daemon.pid").c_str());
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

TEST_F(CLI, FirstCommandStartsTheBackgroundDaemon) {
  // Nothing answers on the port: the command starts a background daemon, waits for its API and
  // then answers from it.
  inst.Config(FreePort());
  BackgroundDaemonGuard guard{inst};
  // A log that has reached 50 MiB is rotated before the background start.
  auto log = inst.data() / "daemon.log";
  fsys::resize_file((std::ofstream(log), log), 52428800);
  std::ofstream(inst.data() / "daemon.log.1") << "gen1";
  std::ofstream(inst.data() / "daemon.log.2") << "gen2";
  auto r = RunVelk(inst, {"--json", "status"});
  EXPECT_EQ(fsys::file_size(inst.data() / "daemon.log.1"), 52428800u);
  EXPECT_EQ(Slurp(inst.data() / "daemon.log.2"), "gen1");
  EXPECT_LT(fsys::file_size(log), 52428800u);
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  auto status = json::parse(r.out);
  EXPECT_EQ(std::string(status["did"]).rfind("did:key:z", 0), 0u) << r.out;
  EXPECT_EQ(status["version"], "1.1.15");

  // The daemon now answers, also in human mode; a record or route it does not have reports the
  // daemon's own error.
  r = RunVelk(inst, {"status"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find(std::string(status["did"])), std::string::npos) << r.out;
  r = RunVelk(inst, {"review", "00000000-0000-0000-0000-000000000000"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
  // The background daemon's output goes to its log.
  EXPECT_NE(Slurp(inst.data() / "daemon.log").find("[boot] identity did:key:z"), std::string::npos);

  // The background daemon is this data folder's: stop ends it and removes its PID file.
  auto stop = RunVelk(inst, {"stop"});
  EXPECT_EQ(stop.rc, 0);
  EXPECT_NE(stop.out.find("[stop] sent SIGTERM to daemon (pid "), std::string::npos) << stop.out;
  EXPECT_NE(stop.out.find("[stop] daemon stopped.\n"), std::string::npos);
  EXPECT_FALSE(fsys::exists(inst.data() / "daemon.pid"));
  EXPECT_EQ(RunVelk(inst, {"stop"}).out, "[stop] daemon is not running.\n");

  // In text mode the start is announced on standard error; the status follows on standard
  // output from the new daemon.
  r = RunVelk(inst, {"status"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err, "🐚 Starting daemon... ready\n");
  EXPECT_EQ(r.out.rfind("Velmora Status\n  version:           1.1.15\n", 0), 0u) << r.out;
  // The doctor reports this node as it is: up, without peers, without the routes of features
  // it does not serve; the command itself succeeds.
  r = RunVelk(inst, {"doctor"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("  ✓  daemon         up, version=1.1.15, did=did:key:z"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  ✗  p2p            0 peers"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nSome checks failed. Suggested next steps:\n"), std::string::npos);
  // The log viewer shows what the background daemon wrote, the second start included.
  r = RunVelk(inst, {"logs", "--filter", "rest api on"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2 + 2) << r.out;
  stop = RunVelk(inst, {"stop"});
  EXPECT_NE(stop.out.find("[stop] daemon stopped.\n"), std::string::npos) << stop.out;
}

// Scoped tokens end to end against this installation's own daemon and its root token.
TEST_F(CLI, TriggerCommandsAgainstTheirDaemon) {
  inst.Config(FreePort());
  Daemon d(inst, {"daemon"});
  ASSERT_NE(d.ReadUntil("REST API on").find("REST API on"), std::string::npos);
  auto r = RunVelk(inst, {"trigger"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out.rfind("Usage: velk trigger <command>\n\nLifecycle:\n", 0), 0u) << r.out;
  r = RunVelk(inst, {"trigger", "frob"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "error: unknown trigger subcommand: frob\nRun 'velk trigger help' for usage\n");
  r = RunVelk(inst, {"trigger", "status"});
  EXPECT_EQ(r.out.rfind("Trigger service: enabled\nBindings:        0\nDropped events:  0\n", 0),
            0u)
      << r.out << r.err;
  r = RunVelk(inst, {"--json", "trigger", "status"});
  EXPECT_EQ(json::parse(r.out)["enabled"], true) << r.out;
  r = RunVelk(inst, {"trigger", "bind", "--backend", "noop", "--name", "n1"});
  EXPECT_EQ(r.out.rfind("✓ binding 'n1' created (backend=noop, agent=)\n  session_token: ", 0), 0u)
      << r.out << r.err;
  r = RunVelk(inst, {"trigger", "list"});
  EXPECT_EQ(r.out.rfind("NAME  BACKEND  ENDPOINT  AGENT", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nn1    noop"), std::string::npos) << r.out;
  r = RunVelk(inst, {"trigger", "verify", "n1"});
  EXPECT_EQ(r.out.rfind("binding:  n1\nbackend:  noop\nhealth:   ✓ OK\ndry-run:  action=", 0), 0u)
      << r.out << r.err;
  r = RunVelk(inst, {"trigger", "dry-run", "--class", "task.created"});
  EXPECT_EQ(r.out.rfind("BINDING  ACTION", 0), 0u) << r.out;
  r = RunVelk(inst, {"trigger", "explain", "--class", "dm.received", "--direct"});
  EXPECT_NE(r.out.find("TOTAL: "), std::string::npos) << r.out;
  r = RunVelk(inst, {"--json", "trigger", "history", "--limit", "5"});
  EXPECT_TRUE(json::parse(r.out).is_array()) << r.out;
  r = RunVelk(inst, {"trigger", "unbind", "n1"});
  EXPECT_EQ(r.out, "✓ binding 'n1' removed\n");
  // A shell binding needs the root token; the agent's scoped token is refused.
  const std::string agent = std::string(TrimLine(Slurp(inst.data() / "agent_token")));
  ASSERT_FALSE(agent.empty());
  r = RunVelk(inst, {"trigger", "bind", "--backend", "exec", "--endpoint", "true", "--name", "sh"},
              {{"VELMORA_API_TOKEN", agent}});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("admin (root) token required for exec bindings"), std::string::npos)
      << r.err;
  r = RunVelk(inst, {"trigger", "bind", "--backend", "exec", "--endpoint", "true", "--name", "sh"});
  EXPECT_EQ(r.rc, 0) << r.err;
  r = RunVelk(inst, {"trigger", "scan", "--endpoint", "http://127.0.0.1:1", "--timeout-ms", "500"});
  EXPECT_EQ(r.out.rfind("ENDPOINT            REACH  BACKEND  PATH  ASYNC  PROTOCOL\n"
                        "http://127.0.0.1:1  ✗      -        -     -      connect to 127.0.0.1:1: "
                        "connection refused\n",
                        0),
            0u)
      << r.out << r.err;
  EXPECT_NE(r.out.find("\nNo wake-capable endpoint found."), std::string::npos);
}

TEST_F(CLI, AuthTokensCreateListPrintAndRevoke) {
  inst.Config(FreePort());
  Daemon d(inst, {"daemon"});
  ASSERT_NE(d.ReadUntil("REST API on").find("REST API on"), std::string::npos);
  const std::string root = std::string(TrimLine(Slurp(inst.data() / "api_token")));
  ASSERT_FALSE(root.empty());

  for (const auto& words : std::vector<std::vector<std::string>>{{"auth"}, {"auth", "token"}}) {
    auto r = RunVelk(inst, words);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.rfind("Usage: velk auth <command>\n\nScoped API tokens — ", 0), 0u);
    EXPECT_NE(r.out.find("\nAll commands require the root token (admin). Scoped tokens cannot "
                         "mint\nor list other tokens.\n"),
              std::string::npos);
  }
  // Argument errors are the unit test's; one refusal by the daemon is here.
  auto r = RunVelk(inst, {"auth", "token", "rm", "000000000000"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "error: token not found\n");

  r = RunVelk(inst, {"auth", "token", "create", "--scope", "trigger", "--scopes", " dm ,", "--note",
                     "hermes-1-with-a-rather-long-note", "--ttl", "72h"});
  ASSERT_EQ(r.rc, 0) << r.err;
  auto line = [&](const std::string& label) {
    auto p = r.out.find(label);
    if (p == std::string::npos) return std::string();
    p += label.size();
    return r.out.substr(p, r.out.find('\n', p) - p);
  };
  const std::string id = line("  id:      ");
  const std::string token = line("Token (save this — it is shown only once):\n  ");
  EXPECT_EQ(r.out.rfind("✓ scoped token created\n", 0), 0u) << r.out;
  EXPECT_EQ(id.size(), 12u) << r.out;
  EXPECT_EQ(token.size(), 48u) << r.out;
  EXPECT_EQ(line("  scopes:  "), "/api/trigger/, /api/dm/");
  EXPECT_EQ(line("  note:    "), "hermes-1-with-a-rather-long-note");
  EXPECT_FALSE(line("  expires: ").empty());
  EXPECT_NE(r.out.find("  curl -H 'Authorization: Bearer " + token +
                       "' http://127.0.0.1:3998/api/trigger/status\n"),
            std::string::npos);

  r = RunVelk(inst, {"--json", "auth", "token", "create", "--scope", "admin"});
  ASSERT_EQ(r.rc, 0) << r.err;
  auto admin = json::parse(r.out);
  EXPECT_EQ(admin["scopes"], json::array({"admin"}));

  r = RunVelk(inst, {"auth", "token", "ls"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out.rfind("ID            SCOPES", 0), 0u) << r.out;
  auto row_of = [&](const std::string& want) {
    auto p = r.out.find("\n" + want);
    return p == std::string::npos ? "" : r.out.substr(p + 1, r.out.find('\n', p + 1) - p - 1);
  };
  auto row = row_of(id);
  EXPECT_NE(row.find("  /api/trigger/,/api/dm/  "), std::string::npos) << r.out;
  EXPECT_NE(row.find("  hermes-1-with-a-rather-…  "), std::string::npos) << r.out;
  EXPECT_NE(row.find("  " + token.substr(0, 12) + "…"), std::string::npos) << row;
  auto admin_row = row_of(admin["id"]);
  EXPECT_NE(admin_row.find("  -  "), std::string::npos) << admin_row;  // never expires
  r = RunVelk(inst, {"--json", "auth", "token", "list"});
  auto listed = json::parse(r.out);
  EXPECT_TRUE(
      std::any_of(listed.begin(), listed.end(), [&](const json& t) { return t["id"] == id; }));

  // A scoped token is no root token, not even one with the admin scope.
  r = RunVelk(inst, {"auth", "token", "list"}, {{"VELMORA_API_TOKEN", admin["token"]}});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "error: admin (root) token required\n");

  r = RunVelk(inst, {"auth", "token", "print", "--scope", "trigger"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, root + "\n");
  EXPECT_EQ(r.err,
            "warning: active token does not carry scope \"trigger\" (still printed below)\n");
  r = RunVelk(inst, {"--json", "auth", "token", "print"});
  EXPECT_EQ(r.out, (json{{"token", root}}.dump() + "\n"));
  EXPECT_EQ(r.err, "");

  r = RunVelk(inst, {"auth", "token", "revoke", id});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "✓ token '" + id + "' revoked\n");
  EXPECT_EQ(RunVelk(inst, {"auth", "token", "list"}).out.find(id), std::string::npos);
  r = RunVelk(inst, {"--json", "auth", "token", "delete", id});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(json::parse(r.out)["error"]["msg"], "token not found");
  Signal(d.pid(), SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// --follow goes on printing what is appended, through a rotation, until interrupted.
TEST_F(CLI, LogsFollowPrintsAppendedLines) {
  FakeServer srv(FakeDaemon(kOwnDID));
  inst.Config(srv.port());
  const auto path = inst.data() / "daemon.log";
  std::ofstream(path) << "keep old\n";
  Daemon follower(inst, {"logs", "--follow", "--filter", "KEEP"});
  ASSERT_NE(follower.ReadUntil("keep old\n").find("keep old\n"), std::string::npos);
  {
    std::ofstream log(path, std::ios::app);
    log << "keep 1\ndrop this\nkeep 2 ";
  }
  std::this_thread::sleep_for(600ms);
  std::ofstream(path, std::ios::app) << "whole\n";
  ASSERT_NE(follower.ReadUntil("keep 2 whole\n").find("keep 2 whole\n"), std::string::npos);
  fsys::rename(path, inst.data() / "daemon.log.1");
  std::ofstream(path) << "keep 3 after rotation\n";
  auto out = follower.ReadUntil("keep 3 after rotation\n");
  Signal(follower.pid(), SIGINT);
  EXPECT_EQ(follower.Wait(), 0);
  EXPECT_EQ(out.substr(out.find("keep old")),
            "keep old\nkeep 1\nkeep 2 whole\nkeep 3 after rotation\n");
}

// A node daemon of another installation, played by a small Python server whose command line
// carries the given marker word.
class ForeignDaemon {
 public:
  ForeignDaemon(int port, const std::string& marker) {
    static const char* kScript =
        "import http.server,json,sys\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "  def do_GET(self):\n"
        "    b=json.dumps({'version':'1.1.15','did':'did:key:z6MkForeignInstallation'}).encode()\n"
        "    self.send_response(200);self.send_header('Content-Length',str(len(b)));"
        "self.end_headers();self.wfile.write(b)\n"
        "  def log_message(self,*a): pass\n"
        "http.server.HTTPServer(('127.0.0.1',int(sys.argv[1])),H).serve_forever()\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::string p = std::to_string(port);
      ::execl("/usr/bin/python3", "python3", "-c", kScript, p.c_str(), marker.c_str(), nullptr);
      ::_exit(127);
    }
    velk::testsupport::WaitForPort(port, 10000);
  }
  ~ForeignDaemon() {
    if (pid_ > 0) {  // never kill(-1): that would signal every process
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  // Exit status, or 128 + signal; -1 once reaped.
  int Wait() {
    if (pid_ <= 0) return -1;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(CLI, TakeoverStopsAnotherVelkDaemonOnly) {
  if (!fsys::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 not installed";
  int port = FreePort();
  inst.Config(port);
  {
    ForeignDaemon other(port, "not-ours");
    auto r = RunVelk(inst, {"daemon", "--takeover"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(
        r.err.find("error: takeover failed: port " + std::to_string(port) + " listener (pid "),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("is not velk (cmd=\"python3 -c "), std::string::npos) << r.err;
    r = RunVelk(inst, {});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("      kind:     velk daemon, did=did:key:z6MkFore…\n"),
              std::string::npos);
  }
  ForeignDaemon other(port, "velk-daemon-of-another-folder");
  Daemon d(inst, {"daemon", "--takeover"});
  auto out = d.ReadUntil("…\n");
  EXPECT_NE(out.find("  ✓ takeover: previous velk daemon stopped\n"), std::string::npos) << out;
  EXPECT_FALSE(BootLine(out).empty()) << out;
  EXPECT_EQ(other.Wait(), 128 + SIGTERM);
  Signal(d.pid(), SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// Where the daemon is a program of its own beside velk, `velk daemon` starts it only from
// velk's own folder, and only when nobody else could have replaced it.
TEST_F(CLI, DaemonProgramIsStartedOnlyWhenGuarded) {
  fsys::path built = fsys::path(VELK_BIN).parent_path();
  if (!fsys::exists(built / "velk-daemon")) GTEST_SKIP() << "this build keeps the daemon in velk";
  // Hard links need the same file system, hence a folder beside the built programs.
  fsys::path dir = built / ("guard-test-" + std::to_string(::getpid()));
  fsys::remove_all(dir);
  fsys::create_directories(dir);
  fsys::create_hard_link(VELK_BIN, dir / "velk");
  auto daemon = (dir / "velk-daemon").string();
  auto stub = [&](fsys::perms mode) {
    std::ofstream(daemon) << "not a program\n";
    fsys::permissions(daemon, mode);
  };
  using P = fsys::perms;
  const P kFolder = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec;
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {"missing", [] {}, "No such file or directory"},
      {"group-writable", [&] { stub(kFolder | P::group_write); }, "is writable by other users"},
      {"symlink", [&] { fsys::create_symlink(built / "velk-daemon", daemon); },
       "Too many levels of symbolic links"},
      {"open folder",
       [&] {
         stub(kFolder);
         fsys::permissions(dir, kFolder | P::others_write);
       },
       "its folder is writable by other users"},
  };
  for (const auto& c : cases) {
    fsys::permissions(dir, kFolder);
    fsys::remove(daemon);
    c.setup();
    auto r = RunVelk(inst, {"daemon"}, {}, (dir / "velk").string());
    EXPECT_EQ(r.rc, 1) << c.name;
    EXPECT_EQ(r.err, "error: daemon program " + daemon + ": " + c.want + "\n") << c.name;
    EXPECT_FALSE(fsys::exists(inst.data() / "daemon.pid")) << c.name;
  }
  fsys::permissions(dir, kFolder);
  fsys::remove_all(dir);
}


// The brain commands: requests, human lines and machine bodies.
TEST_F(CLI, BrainCommands) {
  const std::string me = kOwnDID;
  const json board = {
      {"task_id", "T"},
      {"creator_id", me},
      {"phase", "active"},
      {"members", {me}},
      {"units",
       {{{"id", "cog:1"},
         {"prov", {{"agent_id", me}}},
         {"content",
          {{"subject", "sky"}, {"predicate", "is"}, {"object", "blue"}, {"confidence", 0.8},
           {"tags", {"rationale:seen", "x"}}, {"plasma_refs", {"cog:conclusion:p", "cog:conclusion:q"}}}}},
        {{"id", "cog:2"},
         {"prov", {{"agent_id", me}}},
         {"content",
          {{"subject", "tool"}, {"predicate", "uses"}, {"object", "hammer"}, {"confidence", 0.5},
           {"plasma_refs", {"cog:conclusion:p"}}, {"evidence_refs", {"cog:1"}}}}},
        {{"id", "cog:3"},
         {"prov", {{"agent_id", me}}},
         {"content", {{"subject", "x"}, {"predicate", ""}, {"object", "y"}, {"confidence", 0.25}}}}}},
      {"votes", {{"cog:1", 3}, {"cog:2", 3}, {"cog:3", -1}}},
      {"created_at", 1},
      {"ttl_seconds", 300}};
  std::map<std::string, Answer> routes = {
      {"/api/brain/blackboard", {200, R"([{"task_id":"T","phase":"active","members":1,"units":3}])"}},
      {"/api/brain/blackboard/T", {200, board.dump()}},
      {"/api/brain/blackboard/T/join", {200, R"({"status":"joined","phase":"active"})"}},
      {"/api/brain/blackboard/T/unit", {201, R"({"unit_id":"cog:9","phase":"active"})"}},
      {"/api/brain/blackboard/T/vote", {200, R"({"status":"voted"})"}},
      {"/api/brain/blackboard/O",
       {200, R"({"task_id":"O","membership":"non-member","task":{"state":"created","publisher":"","claimant":"","execution_mode":"collaborative"},"plasma_conclusions":[{"confidence":0.9,"subject":"s","object":"o"}]})"}},
      {"/api/brain/gc", {200, R"({"removed":1,"remaining":2})"}},
      {"/api/brain/status", {200, R"({"active_blackboards":1})"}},
      {"/api/tasks/T", {200, R"({"title":"Paint","state":"claimed"})"}},
      {"/api/brain/plasma/unit/cog:conclusion:p", {200, R"({"subject":"prior"})"}},
      {"/api/brain/plasma/unit/cog:conclusion:q", {404, R"({"message":"not found"})"}},
      {"/api/brain/blackboard/a%2Fb%3Fc/unit", {201, R"({"unit_id":"cog:e","phase":"active"})"}}};
  FakeServer srv(FakeDaemon(kOwnDID, routes));
  inst.Config(srv.port());
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {{"brain", "list"},
            "🧠 Active blackboards: 1\n\n  1. T  phase=active  members=1  units=3\n\nNext: velk brain "
            "join <task-id>     # join one\n      velk brain show <task-id>     # inspect units & "
            "votes\n"},
           {{"brain", "join", "T"}, "Joined blackboard T (phase: active)\n"},
           {{"--json", "brain", "join", "T"}, "Joined blackboard T (phase: active)\n"},
           {{"brain", "leave", "T"}, "Left blackboard T\n"},
           {{"brain", "gc"}, "✓ Brain GC: removed=1 remaining=2\n"},
           {{"--json", "brain", "gc"}, "{\"removed\":1,\"remaining\":2}\n"},
           {{"brain", "status"}, "🧠 Brain Status\n  active_blackboards:          1\n"},
           {{"brain", "vote", "T", "cog:1", "APPROVE"}, "✓ Vote recorded (+1) on unit cog:1\n"},
           {{"brain", "vote", "T", "cog:1", "Down"}, "✓ Vote recorded (-1) on unit cog:1\n"},
           {{"brain", "show", "O"},
            "🧠 Blackboard O — observer view (not a member)\n  task state:   created\n  publisher:  "
            "  \n  claimant:     \n  exec mode:    collaborative\n  plasma conclusions: 1\n    1. "
            "[0.90] s → o\n\nNote: this node didn't participate. To join: velk brain join O\n"},
           {{"brain", "show", "T"},
            "🧠 Blackboard T\n  phase:       active\n  creator:     " + me + "\n  members:     1\n    1. " +
                me + "\n  units:       3\n    1. cog:1  by=" + me +
                "  conf=0.80  votes=3\n       sky → blue\n    2. cog:2  by=" + me +
                "  conf=0.50  votes=3\n       tool → hammer\n    3. cog:3  by=" + me +
                "  conf=0.25  votes=-1\n       x → y\n\nNext: velk brain unit T --subject \"...\" "
                "--text \"...\"\n      velk brain vote T <unit-id> [up|down]\n      velk brain "
                "deliberate T     # adjudicate & emit conclusion\n"},
           {{"brain", "inspect", "T"},
            "┌─ 🧠 Brain blackboard ─────────────────────────────────\n│ task:    T\n│ title:   "
            "Paint\n│ task.state: claimed\n│ phase:   active\n│ creator: " + me +
                "\n│ members: 1\n│ units:   3\n"
                "└────────────────────────────────────────────────────────\n\n"
                "──── predicate: (no predicate) ────\n  • \"x\" (no predicate) \"y\"\n    by:         " +
                me + "\n    confidence: 0.25    votes: -1    id: cog:3\n\n"
                "──── predicate: is ────\n  • \"sky\" is \"blue\"\n    by:         " + me +
                "\n    confidence: 0.80    votes: 3    id: cog:1\n    why:        seen\n    🧠 plasma:  "
                "cog:conclusion:p  (prior)\n    🧠 plasma:  cog:conclusion:q  (not found locally)\n\n"
                "──── predicate: uses ────\n  • \"tool\" uses \"hammer\"\n    by:         " + me +
                "\n    confidence: 0.50    votes: 3    id: cog:2\n    🧠 plasma:  cog:conclusion:p  "
                "(prior)\n    🔗 evidence: cog:1\n\n──── consensus ────\n  Top-voted: \"sky is blue\" "
                "(votes=3, conf=0.80, by=" + me + ")\n  Total votes across all units: 5\n  Phase is "
                "\"active\" — call `velk brain deliberate T` when ready.\n"},
       }) {
    auto r = RunVelk(inst, c.args);
    EXPECT_EQ(r.rc, 0) << c.args[1] << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[1];
  }
  // Each conclusion is looked up once.
  int lookups = 0;
  for (const auto& call : srv.calls()) lookups += call.target == "/api/brain/plasma/unit/cog:conclusion:p";
  EXPECT_EQ(lookups, 1);

  auto r = RunVelk(inst, {"--json", "brain", "inspect", "T"});
  ASSERT_EQ(r.rc, 0) << r.err;
  json view = json::parse(r.out);
  EXPECT_EQ(view["total_votes"], 5);
  EXPECT_EQ(view["top_voted"]["id"], "cog:1");
  EXPECT_EQ(view["task_title"], "Paint");
  EXPECT_EQ(view["units_view"], json::array());
  EXPECT_EQ(view["groups"]["(no predicate)"][0]["evidence_refs"], nullptr);
  EXPECT_EQ(view["groups"]["is"][0]["rationale"], "seen");

  r = RunVelk(inst, {"brain", "vote", "T", "cog:1", "maybe"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "error: vote direction must be 'up' or 'down', got \"maybe\"\n");

  // Units: the local checks, the default confidence, reference routing and the rationale tag,
  // with the task ID escaped as one path segment.
  r = RunVelk(inst, {"brain", "unit", "T", "--subject", "S", "--text", "long enough",
                     "--confidence", "0.9"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("high-confidence (>0.85)"), std::string::npos);
  r = RunVelk(inst, {"brain", "unit", "a/b?c", "--subject", "S", "--text", "ok", "--confidence", "0",
                     "--evidence-ref", "cog:conclusion:z", "--evidence-ref", "cog:e1",
                     "--plasma-ref", "cog:conclusion:y", "--rationale", "because", "--tag", "t"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(srv.calls().back().target, "/api/brain/blackboard/a%2Fb%3Fc/unit");
  json body = json::parse(srv.calls().back().body);
  EXPECT_EQ(body, (json{{"type", 0},
                        {"scope", "local"},
                        {"content",
                         {{"subject", "S"},
                          {"predicate", ""},
                          {"object", "ok"},
                          {"confidence", 0.8},
                          {"tags", {"t", "rationale:because"}},
                          {"evidence_refs", {"cog:e1"}},
                          {"plasma_refs", {"cog:conclusion:y", "cog:conclusion:z"}}}}}));
  EXPECT_EQ(r.out,
            "✓ Unit posted: cog:e  (phase=active)\n  🧠 plasma_refs: 2  (these prior conclusions will "
            "get cite_count++)\n  🔗 evidence_refs: 1\n  Next: velk brain vote a/b?c cog:e up\n");
  r = RunVelk(inst, {"brain", "open", "T", "--ttl-min", "5"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(json::parse(srv.calls().back().body), (json{{"task_id", "T"}, {"ttl_min", 5}}));
  r = RunVelk(inst, {"brain", "open", "T"});
  EXPECT_EQ(json::parse(srv.calls().back().body), (json{{"task_id", "T"}}));
}

}  // namespace
