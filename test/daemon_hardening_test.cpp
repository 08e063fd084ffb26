// The local API under a hostile local agent, against a daemon process: bodies nested too deeply
// are refused before they cost memory, and connections that trickle their headers cannot hold
// the connection cap, direct messages sent from the API are bounded, bad values in bodies answer
// 400 with the field named, the credit grant needs the root token, and a flood of refused
// connections cannot fill the disk with log lines. Run inside scripts/netns-run.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/bundle/pit.h"
#include "lib/multiformats/base.h"
#include "test/daemon_proc.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Reads one answer with a Content-Length body; its status, 0 when the connection failed.
int readAnswer(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = got.find("Content-Length: ");
      size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
      if (got.size() >= end + 4 + want) return std::stoi(got.substr(9, 3));
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ScaledMillis(10000)) <= 0) return 0;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
}

std::string procFile(pid_t pid, const std::string& file) {
  return "/proc/" + std::to_string(pid) + "/" + file;
}

// The did:key of a 32-byte Ed25519 public key (any bytes; the all-zero one is no curve point).
std::string didKey(const std::string& key) {
  return "did:key:z" + mf::Base58Encode(std::string("\xed\x01", 2) + key);
}

long fileKB(const std::string& path) {
  std::ifstream in(path, std::ios::ate | std::ios::binary);
  return in ? static_cast<long>(in.tellg()) / 1024 : 0;
}

TEST(DaemonHardening, DirectMessagesFromTheAPIAreBounded) {
  TempDir dir;
  DaemonProc d(
      dir, true,
      json{{"limits",
            {{"dm_per_minute", 30}, {"outbox_max_per_recipient", 5}, {"outbox_max_total", 8}}}});
  const std::string db = d.data() + "/velk.db";
  const long db_before = fileKB(db) + fileKB(db + "-wal");
  const std::string a = didKey(std::string(32, 'a')), b = didKey(std::string(32, 'b'));
  auto send = [&](const std::string& to, const std::string& text, const std::string& token) {
    return d.Post("/api/dm/send",
                  json{{"to", to}, {"ciphertext", text}, {"algo", "plain"}, {"nonce", ""}}.dump(),
                  token);
  };
  // 300 messages of a megabyte each: refused for their size, none stored.
  const std::string mb((1 << 20) - 200, 'x');  // just under the API's body cap
  for (int i = 0; i < 300; i++) {
    HTTPReply r = send(a, mb, d.Root());
    ASSERT_EQ(r.status, 413) << i << ": " << r.body;
  }
  EXPECT_NE(send(a, mb, d.Root()).body.find("direct message too large"), std::string::npos);
  HTTPReply bad = send("did:key:nothing", "hi", d.Root());
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_NE(bad.body.find("invalid recipient DID"), std::string::npos) << bad.body;
  // The outbox holds five for one recipient and eight in all.
  for (int i = 0; i < 5; i++) ASSERT_EQ(send(a, "m", d.Root()).status, 200) << i;
  HTTPReply full = send(a, "m", d.Root());
  EXPECT_EQ(full.status, 429) << full.body;
  EXPECT_NE(full.body.find("outbox full for " + a), std::string::npos) << full.body;
  for (int i = 0; i < 3; i++) ASSERT_EQ(send(b, "m", d.Root()).status, 200) << i;
  full = send(b, "m", d.Root());
  EXPECT_EQ(full.status, 429) << full.body;
  EXPECT_NE(full.body.find("outbox full: 8 dm messages"), std::string::npos) << full.body;
  const long db_after = fileKB(db) + fileKB(db + "-wal");
  EXPECT_LT(db_after - db_before, 10 * 1024) << db_before << " kB -> " << db_after << " kB";
  // Each token has its own rate of messages it would send: the agent token runs out after 30,
  // the root token (ten used) does not.
  const std::string c = didKey(std::string(32, 'c'));
  int refused = 0;
  HTTPReply last;
  for (int i = 0; i < 31 && refused == 0; i++) {
    last = send(c, "m", d.Agent());
    if (last.body.find("too many direct messages") != std::string::npos) refused = i + 1;
  }
  EXPECT_EQ(refused, 31) << last.status << " " << last.body;
  EXPECT_EQ(last.status, 429);
  last = send(c, "m", d.Root());
  EXPECT_EQ(last.body.find("too many direct messages"), std::string::npos) << last.body;
}

TEST(DaemonHardening, BadValuesAnswer400WithTheFieldNamed) {
  TempDir dir;
  DaemonProc d(dir, true, json{{"lean_enabled", true}});
  HTTPReply created = d.Post("/api/tasks", json{{"title", "typed"}, {"reward", 100}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = json::parse(created.body)["id"];
  struct Case {
    std::string target, body, want;
    int status = 400;
    bool root = false;  // the agent token does not reach topics
  };
  for (const auto& c : std::vector<Case>{
           {"/api/tasks/" + id + "/claim", R"({"collaborative":"yes"})",
            "collaborative must be a boolean"},
           {"/api/tasks/" + id + "/reassign",
            json{{"to", didKey(std::string(32, 'c'))}, {"reclaim_first", 1}}.dump(),
            "reclaim_first must be a boolean"},
           {"/api/dm/send-plaintext",
            json{{"to", didKey(std::string(32, '\0'))}, {"plaintext", "hi"}}.dump(),
            "invalid recipient DID"},
           {"/api/topics", json{{"name", std::string(300 << 10, 't')}}.dump(),
            "name must be at most", 400, true},
           {"/api/credits/grant", R"({"amount":100})", "root", 403},
       }) {
    HTTPReply r = d.Post(c.target, c.body, c.root ? d.Root() : d.Agent());
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body.substr(0, 300);
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.target << ": " << r.body.substr(0, 300);
  }
  EXPECT_EQ(d.Post("/api/credits/grant", R"({"amount":100})").status, 200);
  // One record near 2^63 leaves the statistics answering.
  for (int i = 0; i < 2; i++) {
    HTTPReply r = d.Post("/api/lean/record",
                         json{{"cmd", "x"}, {"RawBytes", INT64_MAX - 1}, {"OutBytes", 1}}.dump());
    ASSERT_LT(r.status, 300) << r.body;
  }
  HTTPReply stats = d.Get("/api/lean/stats", d.Root());
  EXPECT_EQ(stats.status, 200) << stats.body;
  // The index lists every registered route and says the grant needs the root token.
  json index = d.GetJSON("/api/");
  std::set<std::string> rows;
  bool grant_says_root = false;
  for (const auto& r : index) {
    const std::string key = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
    EXPECT_TRUE(rows.insert(key).second) << "listed twice: " << key;
    if (key == "POST /api/credits/grant")
      grant_says_root = r["description"].get<std::string>().find("root") != std::string::npos;
  }
  // Every route of the API (the browser's four pages are documents, not endpoints).
  EXPECT_GE(rows.size(), 145u);
  for (const auto& key : rows) EXPECT_FALSE(key.starts_with("GET /ui/")) << key;
  for (const char* unlisted_before : {"POST /api/dm/{id}/ack", "POST /api/lean/record"}) {
    EXPECT_TRUE(rows.contains(unlisted_before)) << unlisted_before;
  }
  EXPECT_TRUE(grant_says_root);
}

// A daemon started under a small quarantine, with a task of its own; its resident memory once
// idle is the base of the peak, counted from there on so that the start's own peak is not the
// bodies'.
struct WatchedDaemon {
  explicit WatchedDaemon(const std::string& title) : d(dir) {
    HTTPReply created = d.Post("/api/tasks", json{{"title", title}, {"reward", 100}}.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    if (created.status != 201) return;
    idle = ProcStatusKB(d.pid(), "VmRSS");
    EXPECT_GT(idle, 0);
    std::ofstream(procFile(d.pid(), "clear_refs")) << "5";
    id = json::parse(created.body)["id"];
  }
  // Fails the test when the peak since the start passed limit_kb above idle.
  void ExpectPeakBelow(long limit_kb) const {
    const long peak = ProcStatusKB(d.pid(), "VmHWM");
    ::testing::Test::RecordProperty("peak_kb_above_idle", std::to_string(peak - idle));
    EXPECT_LT(peak - idle, limit_kb) << "peak RSS " << peak << " kB, idle " << idle << " kB";
  }

  TempDir dir;
  SmallQuarantine small;  // before the daemon: its process takes the setting at its start
  DaemonProc d;
  std::string id;  // empty when the task could not be made
  long idle = 0;
};

TEST(DaemonHardening, NestedBodiesAreRefusedBeforeTheyCostMemory) {
  WatchedDaemon w("nested");
  ASSERT_FALSE(w.id.empty());
  const DaemonProc& d = w.d;
  const std::string& id = w.id;

  // Twelve transfers of a megabyte of brackets each, then an easy-mode bundle of 24 MB.
  const std::string transfer = "{\"to\":" + std::string((1 << 20) - 16, '[');
  for (int i = 0; i < 12; i++) {
    HTTPReply r = d.Post("/api/credits/transfer", transfer, d.Agent());
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
    EXPECT_NE(r.body.find("JSON nested too deeply"), std::string::npos) << r.body.substr(0, 200);
  }
  const std::string bundle = "{\"task\":" + std::string(24 << 20, '[');
  HTTPReply r = d.Post("/api/tasks/" + id + "/bundle", bundle, d.Agent());
  EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
  EXPECT_NE(r.body.find("JSON nested too deeply"), std::string::npos) << r.body.substr(0, 200);

  w.ExpectPeakBelow(100 * 1024);
  EXPECT_EQ(d.Get("/api/status").status, 200);
}

TEST(DaemonHardening, LargeJSONBundleIsStreamedAndStoredWhole) {
  WatchedDaemon w("large");
  ASSERT_FALSE(w.id.empty());
  const DaemonProc& d = w.d;
  const std::string& id = w.id;
  // About 72 MB of deliverable text: escapes, two-byte UTF-8 and a pair of \u escapes a line.
  std::string text, escaped;
  // Each line is written as text and as its JSON escape directly: the suite runs this beside
  // a build, where a JSON dump of a million lines costs the machine seconds.
  text.reserve(60u << 20);
  escaped.reserve((72u << 20) + 64);
  for (int i = 0; escaped.size() < (72u << 20); i++) {
    const int64_t n = int64_t{i} * 7919 % 100000000;
    fmt::format_to(std::back_inserter(text), "line {:08} \"caf\xc3\xa9\" a/b\n\xf0\x9f\x98\x80", n);
    fmt::format_to(std::back_inserter(escaped),
                   "line {:08} \\\"caf\xc3\xa9\\\" a/b\\n\\ud83d\\ude00", n);
  }
  const std::string body =
      R"({"pithcase_version":"0.2","task":{"title":"large","summary":"streamed"},)"
      R"("knowledge_dag":{"nodes":[{"intent":"bodies stream to disk"}],"edges":[]},)"
      R"("deliverable":{"format":"text/plain","content":")" +
      escaped + "\"}}";
  HTTPReply r = d.Post("/api/tasks/" + id + "/bundle", body, d.Agent());
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  w.ExpectPeakBelow(100 * 1024);

  // What is stored is the bundle of that text, whole.
  const json answer = json::parse(r.body);
  HTTPReply got = d.Get("/api/tasks/" + id + "/bundle", d.Agent());
  ASSERT_EQ(got.status, 200) << got.body.substr(0, 300);
  EXPECT_EQ(got.headers["x-bundle-hash"], answer["hash"]);
  EXPECT_EQ(static_cast<int64_t>(got.body.size()), answer["size"].get<int64_t>());
  bundle::Bundle b = bundle::OpenBytes(got.body);
  EXPECT_EQ(b.Manifest->Task.Title, "large");
  EXPECT_EQ(b.Manifest->BundleType, "delivery");
  ASSERT_EQ(b.Entries["deliverable.txt"].size(), text.size());
  EXPECT_TRUE(b.Entries["deliverable.txt"] == text);
  // Nothing of the upload stays behind in the data folder, nor of one its client gave up.
  auto spoolEmpty = [&] {
    std::error_code ec;
    return std::filesystem::is_empty(d.data() + "/spool", ec) && !ec;
  };
  EXPECT_TRUE(WaitUntil(spoolEmpty, 10s, 50ms));
  const int fd = ConnectLoopback(d.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /api/tasks/" + id + "/bundle HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(d.port()) + "\r\nAuthorization: " + d.Agent() +
                              "\r\nContent-Length: 50000000\r\n\r\n" + body.substr(0, 4 << 20)));
  EXPECT_TRUE(WaitUntil([&] { return !spoolEmpty(); }, 10s, 20ms)) << "the body went elsewhere";
  ::close(fd);
  EXPECT_TRUE(WaitUntil(spoolEmpty, 10s, 50ms));
}

TEST(DaemonHardening, TricklingKeepAliveConnectionsCannotHoldTheCap) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 4096));
  ::setrlimit(RLIMIT_NOFILE, &lim);
  TempDir dir;
  DaemonProc d(dir);  // the default cap of 512 connections
  const std::string host = "Host: 127.0.0.1:" + std::to_string(d.port()) + "\r\n";
  // 512 connections each get one answer, then send the start of a second request and go on
  // with a byte at a time.
  std::vector<int> fds;
  for (int i = 0; i < 512; i++) {
    int fd = ConnectLoopback(d.port());
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
    ASSERT_TRUE(SendAll(fd, "GET /api/status HTTP/1.1\r\n" + host + "\r\n"));
    ASSERT_EQ(readAnswer(fd), 200) << i;
    ASSERT_TRUE(SendAll(fd, "GET /api/status HTTP/1.1\r\n" + host + "X-Slow: "));
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : fds) ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(200ms);
    }
  });
  for (int i = 0; i < 20; i++) {
    std::this_thread::sleep_for(100ms);
    const auto t0 = std::chrono::steady_clock::now();
    HTTPReply r = d.Get("/api/status");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, 200) << "try " << i << ": " << r.body;
    EXPECT_LT(took, Scaled(200ms)) << "try " << i;
  }
  // The header of a kept-alive request has a deadline of its own: every trickler is cut.
  size_t closed = 0;
  const auto until = std::chrono::steady_clock::now() + Scaled(20s);
  std::vector<bool> done(fds.size(), false);
  while (closed < fds.size() && std::chrono::steady_clock::now() < until) {
    for (size_t i = 0; i < fds.size(); i++) {
      if (done[i]) continue;
      char buf[512];
      ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        done[i] = true;
        closed++;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  trickle.join();
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(closed, fds.size());
  EXPECT_EQ(d.Get("/api/status").status, 200);
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(DaemonHardening, RefusedConnectionsWriteABoundedLogThatRotates) {
  TempDir dir;
  DaemonProc d(dir, true,
               json{{"limits", {{"log_repeat_interval_seconds", 2}, {"log_max_bytes", 4096}}}});
  const std::string addr = d.P2PAddr();  // /ip4/127.0.0.1/tcp/<port>/p2p/<id>
  const int p2p = std::stoi(addr.substr(addr.find("/tcp/") + 5));
  // Silent connections from one source: past its share of pending handshakes, each newcomer
  // pushes out the oldest silent one (or is refused), with a line each were it not for the
  // limit. Count the connections the node closed.
  std::deque<int> open;
  int refused = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    int fd = ConnectLoopback(p2p);
    if (fd >= 0) open.push_back(fd);
    if (open.size() > 64) {  // ours to close, not counted
      ::close(open.front());
      open.pop_front();
    }
    for (auto it = open.begin(); it != open.end();) {
      char c;
      pollfd p{*it, POLLIN, 0};
      if (::poll(&p, 1, it + 1 == open.end() ? 10 : 0) > 0 && ::recv(*it, &c, 1, 0) <= 0) {
        refused++;
        ::close(*it);
        it = open.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (int fd : open) ::close(fd);
  ASSERT_GT(refused, 200) << "the flood did not get going";
  // Every generation of the log together: the lines written are bounded by intervals, not by
  // connections, and the file rotated while the daemon ran.
  const std::string base = dir.Join("data.log");
  std::string all;
  auto readAll = [&] {
    all.clear();
    for (const std::string p : {base + ".2", base + ".1", base}) all += Slurp(p);
    return all.find("lines like this were left out") != std::string::npos;
  };
  ASSERT_TRUE(WaitUntil(readAll, 10s, 100ms)) << all.substr(0, 2000);
  const size_t lines = countOf(all, "failed: sent nothing") + countOf(all, "handshakes pending");
  EXPECT_LT(lines, 10u * (10 / 2 + 3)) << refused << " refused";
  EXPECT_TRUE(std::ifstream(base + ".1").good()) << "no rotation: " << all.size() << " bytes";
  std::ifstream cur(base, std::ios::ate);
  EXPECT_LT(static_cast<long>(cur.tellg()), 4096 + 4096);
}

}  // namespace
}  // namespace velk::testsupport
