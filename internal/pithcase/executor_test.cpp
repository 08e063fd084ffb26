// The executor over a real store and real confined processes: layers in order, outputs into
// inputs, failures that stop the run, retries only of idempotent nodes, cancellation that holds,
// remote nodes through a stand-in dispatcher, and a stop that leaves the run for the next start.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/pithcase/executor.h"
#include "internal/store/testutil.h"
#include "test/support/process.h"
#include "test/support/time_scale.h"

namespace velk::pithcase {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

bundle::ExecutionNode node(std::string id, std::string intent, bool idempotent = false) {
  bundle::ExecutionNode n;
  n.ID = std::move(id);
  n.Intent = std::move(intent);
  n.Context.Runtime = "cli";
  n.Output.Idempotent = idempotent;
  return n;
}

struct Bench {
  store::testing::TempDB db;
  Store st{*db.st};
  testsupport::TempDir dir{"velk-exec"};
  std::atomic<int> dispatches{0};
  std::function<ExecResponse(const ExecRequest&)> remote;  // unset: every dispatch fails
  std::unique_ptr<Executor> ex;

  Bench() {
    std::filesystem::create_directories(dir.Join("data/pithcase/scratch"));
    ex = std::make_unique<Executor>(
        st,
        Executor::Options{.DataDir = dir.Join("data"),
                          .ScratchRoot = dir.Join("data/pithcase/scratch"),
                          .RemotePeer = [](const std::string& id) -> std::optional<std::string> {
                            if (id == "self") return std::nullopt;
                            return id;
                          },
                          .Dispatch = [this](const std::string&, const ExecRequest& req,
                                             const std::function<bool()>&) -> ExecResponse {
                            ++dispatches;
                            if (!remote) throw Error("open stream: connection refused");
                            return remote(req);
                          }});
  }
  PithcaseManifest manifest(std::vector<bundle::ExecutionNode> nodes,
                            std::vector<bundle::ExecutionEdge> edges = {}) {
    PithcaseManifest m{.ID = NewUUID(), .Version = "1.0", .Name = "t"};
    m.Nodes = std::move(nodes);
    m.Edges = std::move(edges);
    m.Validate();
    st.SaveManifest(m);
    return m;
  }
  PithcaseRun run(const PithcaseManifest& m) {
    PithcaseRun r{.ID = NewUUID(), .ManifestID = m.ID, .Status = "pending"};
    st.CreatePithcaseRun(r);
    return r;
  }
  std::map<std::string, NodeRun> nodes(const std::string& run_id) {
    std::map<std::string, NodeRun> out;
    for (auto& n : st.GetNodeRuns(run_id)) out[n.NodeID] = n;
    return out;
  }
};

bool confined() { return !SandboxUnavailable(); }

TEST(Executor, OutputsFeedTheNextLayer) {
  if (!confined()) GTEST_SKIP() << *SandboxUnavailable();
  Bench b;
  auto m = b.manifest({node("a", "echo hi"), node("b", "cat")},
                      {{.From = "a", .To = "b", .Type = "data", .DataMap = {}}});
  auto r = b.run(m);
  EXPECT_EQ(b.ex->ExecuteManifest(m, r), "");
  PithcaseRun after = b.st.GetPithcaseRun(r.ID);
  EXPECT_EQ(after.Status, "completed");
  EXPECT_EQ(after.CurrentLayer, 2);
  EXPECT_EQ(after.Spent, 2);
  auto n = b.nodes(r.ID);
  EXPECT_EQ(json::parse(n["a"].OutputJSON)["stdout"], "hi\n");
  json in = json::parse(n["b"].InputJSON);
  EXPECT_EQ(json::parse(in["from_a"].dump())["stdout"], "hi\n");
  EXPECT_EQ(json::parse(n["b"].OutputJSON)["stdout"], n["b"].InputJSON);
  EXPECT_FALSE(std::filesystem::exists(b.dir.Join("data/pithcase/scratch/" + r.ID)))
      << "the run's scratch folders go when it ends";

  // No layers at all: completed at once, nothing run.
  PithcaseManifest empty = m;
  empty.Layers.clear();
  auto r2 = b.run(empty);
  EXPECT_EQ(b.ex->ExecuteManifest(empty, r2), "");
  EXPECT_EQ(b.st.GetPithcaseRun(r2.ID).CurrentLayer, 0);
  EXPECT_TRUE(b.nodes(r2.ID).empty());
}

TEST(Executor, AFailedNodeFailsItsLayerAfterTheOthersEnd) {
  if (!confined()) GTEST_SKIP() << *SandboxUnavailable();
  Bench b;
  auto m = b.manifest({node("a", "sleep 0.3; echo a"), node("b", "exit 1"), node("c", "echo c"),
                       node("d", "echo d")},
                      {{.From = "a", .To = "d", .Type = "data", .DataMap = {}}});
  auto r = b.run(m);
  EXPECT_EQ(b.ex->ExecuteManifest(m, r), "layer 0 failed");
  PithcaseRun after = b.st.GetPithcaseRun(r.ID);
  EXPECT_EQ(after.Status, "failed");
  EXPECT_EQ(after.CurrentLayer, 0);
  auto n = b.nodes(r.ID);
  EXPECT_EQ(n["a"].Status, "success");
  EXPECT_EQ(n["c"].Status, "success");
  EXPECT_EQ(n["b"].Status, "failed");
  EXPECT_EQ(n["b"].Error.rfind("execution failed: exit status 1", 0), 0u);
  EXPECT_EQ(n.count("d"), 0u) << "the next layer never starts";
}

TEST(Executor, OnlyIdempotentNodesRunAgain) {
  if (!confined()) GTEST_SKIP() << *SandboxUnavailable();
  struct Case {
    bool idempotent;
    std::string runs;
  };
  for (const auto& c : std::vector<Case>{{false, "1"}, {true, "4"}}) {
    SCOPED_TRACE(c.idempotent);
    Bench b;
    auto m =
        b.manifest({node("a", "echo x >> count.txt; wc -l < count.txt >&2; exit 3", c.idempotent)});
    auto r = b.run(m);
    EXPECT_EQ(b.ex->ExecuteManifest(m, r), "layer 0 failed");
    EXPECT_EQ(b.nodes(r.ID)["a"].Error,
              "execution failed: exit status 3\nstderr: " + c.runs + "\n");
  }
}

TEST(Executor, ACancelledRunStaysCancelled) {
  if (!confined()) GTEST_SKIP() << *SandboxUnavailable();
  Bench b;
  auto m = b.manifest({node("a", "sleep 30"), node("b", "echo b"), node("c", "echo c")},
                      {{.From = "a", .To = "b", .Type = "data", .DataMap = {}},
                       {.From = "b", .To = "c", .Type = "data", .DataMap = {}}});
  auto r = b.run(m);
  auto result = std::async(std::launch::async, [&] { return b.ex->ExecuteManifest(m, r); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return b.nodes(r.ID).count("a") == 1; }, 10s));
  b.st.CancelPithcaseRun(r.ID);
  b.ex->Cancel(r.ID);
  ASSERT_EQ(result.wait_for(testsupport::Scaled(10s)), std::future_status::ready)
      << "the running process was not killed";
  EXPECT_EQ(result.get(), "run cancelled");
  EXPECT_EQ(b.st.GetPithcaseRun(r.ID).Status, "cancelled");
  EXPECT_EQ(b.nodes(r.ID).size(), 1u) << "layer 1 never starts";

  // A run cancelled before it starts is not revived.
  auto r2 = b.run(m);
  b.st.CancelPithcaseRun(r2.ID);
  EXPECT_EQ(b.ex->ExecuteManifest(m, r2), "run cancelled");
  EXPECT_EQ(b.st.GetPithcaseRun(r2.ID).Status, "cancelled");
}

TEST(Executor, RemoteNodesAndTheirFailures) {
  Bench b;
  bundle::ExecutionNode far = node("far", "echo far");
  far.Context.PeerID = "12D3KooWPeer";
  auto m = b.manifest({far});
  auto r = b.run(m);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(b.ex->ExecuteManifest(m, r), "layer 0 failed");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 6s) << "2 s and 4 s between the attempts";
  EXPECT_EQ(b.dispatches.load(), 3);
  EXPECT_EQ(b.nodes(r.ID)["far"].Error, "remote dispatch failed after 3 attempts");

  // An answer is final whatever it says; a negative cost counts as none.
  b.dispatches = 0;
  b.remote = [](const ExecRequest& req) {
    return ExecResponse{.Success = true, .Output = R"({"stdout":"ok\n"})", .Cost = -50};
  };
  auto r2 = b.run(m);
  EXPECT_EQ(b.ex->ExecuteManifest(m, r2), "");
  EXPECT_EQ(b.dispatches.load(), 1);
  EXPECT_EQ(b.st.GetPithcaseRun(r2.ID).Spent, 0);
  b.remote = [](const ExecRequest&) { return ExecResponse{.Error = "peer says no"}; };
  auto r3 = b.run(m);
  EXPECT_EQ(b.ex->ExecuteManifest(m, r3), "layer 0 failed");
  EXPECT_EQ(b.dispatches.load(), 2) << "a refusal is not retried";
}

TEST(Executor, ANodeRunThatCannotBeWrittenFailsItsLayer) {
  Bench b;
  auto m = b.manifest({node("a", "echo a")});
  auto r = b.run(m);
  b.db.st->DB().Exec(
      "CREATE TRIGGER no_node_runs BEFORE INSERT ON pithcase_node_runs BEGIN "
      "SELECT RAISE(ABORT, 'disk says no'); END");
  EXPECT_EQ(b.ex->ExecuteManifest(m, r), "layer 0 failed");
  EXPECT_EQ(b.st.GetPithcaseRun(r.ID).Status, "failed");
}

TEST(Executor, StopLeavesTheRunForTheNextStart) {
  if (!confined()) GTEST_SKIP() << *SandboxUnavailable();
  Bench b;
  auto m = b.manifest({node("a", "sleep 30")});
  auto r = b.run(m);
  std::promise<std::string> done;
  ASSERT_TRUE(b.ex->Start(m, r, [&](const std::string& e) { done.set_value(e); }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return b.nodes(r.ID).count("a") == 1; }, 10s));
  auto fut = done.get_future();
  std::thread stopper([&] { b.ex->Stop(); });
  ASSERT_EQ(fut.wait_for(testsupport::Scaled(10s)), std::future_status::ready);
  stopper.join();
  EXPECT_EQ(fut.get(), "executor stopped");
  EXPECT_EQ(b.st.GetPithcaseRun(r.ID).Status, "running");
  EXPECT_EQ(b.st.FailInterruptedRuns("interrupted"), std::vector<std::string>{r.ID});
  EXPECT_EQ(b.nodes(r.ID)["a"].Error, "interrupted");
  EXPECT_FALSE(b.ex->Start(m, r, nullptr)) << "nothing starts once stopped";
}

}  // namespace
}  // namespace velk::pithcase
