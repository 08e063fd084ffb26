// Helpers of the cross-process task tests: a task's state and an account as a daemon sees them,
// waits for a task to travel between daemons, and a connected pair of daemons.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "test/daemon_proc.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {

using json = nlohmann::json;
using namespace std::chrono_literals;

inline std::string didOf(const DaemonProc& d) { return d.GetJSON("/api/status")["did"]; }

inline json account(const DaemonProc& d, const std::string& did) {
  HTTPReply r = d.Get("/api/credits/balance?did=" + did, d.Root());
  return r.status == 200 ? json::parse(r.body) : json();
}

// Polls d's copy of a task until its state is want or timeout (scaled) has passed; the last
// state seen.
inline std::string waitState(const DaemonProc& d, const std::string& id, const std::string& want,
                             std::chrono::seconds timeout = 30s) {
  std::string got;
  WaitUntil(
      [&] {
        HTTPReply r = d.Get("/api/tasks/" + id, d.Root());
        got = r.status == 200 ? json::parse(r.body).value("state", "")
                              : "status " + std::to_string(r.status);
        return got == want;
      },
      timeout, 100ms);
  return got;
}

// Waits for a new task of from to reach to; the publisher announces it again every few seconds,
// as a gossip mesh that is still forming may miss the first publication.
inline std::string waitSeen(const DaemonProc& from, const DaemonProc& to, const std::string& id) {
  std::string got;
  for (int i = 0; i < 8 && got != "created"; ++i) {
    got = waitState(to, id, "created", 5s);
    if (got != "created") from.Post("/api/tasks/" + id + "/sync", "");
  }
  return got;
}

inline json post(const DaemonProc& d, const std::string& path, const json& body, int want = 200) {
  HTTPReply r = d.Post(path, body.dump());
  EXPECT_EQ(r.status, want) << path << ": " << r.body;
  return json::parse(r.body, nullptr, false);
}

inline int count(const json& events, const std::string& type) {
  int n = 0;
  for (const auto& e : events) n += e.value("type", "") == type;
  return n;
}

struct Pair {
  TempDir dir;
  DaemonProc a{dir, true, json::object(), "a"};
  DaemonProc b{dir, true, json{{"bootstrap_peers", {a.P2PAddr()}}}, "b"};
  std::string da = didOf(a), db = didOf(b);
  Pair() {
    EXPECT_TRUE(b.WaitLog("[tasks] subscribed to /velk/tasks", 10s)) << b.Log();
    Settle(3s);  // let the gossip meshes form over a few heartbeats
  }
};

}  // namespace velk::testsupport
