// Helpers of the cross-process task tests: a task's state and an account as a daemon sees them,
// waits for a task to travel between daemons, and a connected pair of daemons.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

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

// d's copy of a task, an empty object when d holds none.
inline json taskOn(const DaemonProc& d, const std::string& id) {
  HTTPReply r = d.Get("/api/tasks/" + id, d.Root());
  return r.status == 200 ? json::parse(r.body) : json::object();
}

// Waits until d's copy of a task is in state want; between rounds resend (the node that holds
// the task, when given) announces it again, as a mesh that is still forming may miss one.
inline bool waitForState(const DaemonProc& d, const std::string& id, const std::string& want,
                         const DaemonProc* resend) {
  for (int round = 0; round < 6; round++) {
    if (round > 0 && resend) resend->Post("/api/tasks/" + id + "/sync", "");
    if (WaitUntil([&] { return taskOn(d, id).value("state", "") == want; }, Scaled(5s), 100ms)) {
      return true;
    }
  }
  return false;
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

// The way to a dispute: a publishes a task of reward 1000 that asks a deposit, every node of
// seen_by holds it, b claims it, delivers and submits, and a rejects it. Unless disputed_on is
// empty, b then disputes it and every node of disputed_on holds it "disputed". The task's id is
// put in id; call it inside ASSERT_NO_FATAL_FAILURE.
inline void disputedTask(const DaemonProc& a, const DaemonProc& b,
                         const std::vector<const DaemonProc*>& seen_by,
                         const std::vector<const DaemonProc*>& disputed_on, std::string& id) {
  HTTPReply t = a.Post("/api/tasks", R"({"title":"x","reward":1000,"require_deposit":true})");
  ASSERT_EQ(t.status, 201) << t.body;
  id = json::parse(t.body)["id"];
  for (const auto* n : seen_by) ASSERT_EQ(waitSeen(a, *n, id), "created") << n->Log();
  auto act = [&](const DaemonProc& by, const std::string& what, const json& body) {
    HTTPReply r = by.Post("/api/tasks/" + id + "/" + what, body.dump());
    EXPECT_EQ(r.status, 200) << what << ": " << r.body;
    return r.status == 200;
  };
  ASSERT_TRUE(act(b, "claim", json::object()));
  ASSERT_EQ(waitState(a, id, "claimed"), "claimed");
  ASSERT_TRUE(act(b, "bundle", {{"task", {{"title", "x"}}}, {"deliverable", {{"content", "x"}}}}));
  ASSERT_TRUE(act(b, "submit", {{"result", "x"}}));
  ASSERT_EQ(waitState(a, id, "submitted"), "submitted");
  ASSERT_TRUE(act(a, "reject", {{"reason", "no"}}));
  ASSERT_EQ(waitState(b, id, "rejected"), "rejected");
  if (disputed_on.empty()) return;
  ASSERT_TRUE(act(b, "dispute", json::object()));
  for (const auto* n : disputed_on)
    ASSERT_EQ(waitState(*n, id, "disputed"), "disputed") << n->Log();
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
