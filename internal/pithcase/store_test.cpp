// The manifest and run store: what is written and read back, the status rules, prefixes and the
// compensation records, against a real database.
#include <gtest/gtest.h>

#include <functional>

#include "internal/base/error.h"
#include "internal/pithcase/pithcase.h"
#include "internal/store/errors.h"
#include "internal/store/testutil.h"

namespace velk::pithcase {
namespace {

using json = nlohmann::json;

bundle::ExecutionNode cliNode(std::string id, std::string intent) {
  bundle::ExecutionNode n;
  n.ID = std::move(id);
  n.Intent = std::move(intent);
  n.Context.Runtime = "cli";
  return n;
}

PithcaseManifest twoNodes(std::string id) {
  PithcaseManifest m;
  m.ID = std::move(id);
  m.Version = "1.0";
  m.Name = "pair";
  m.Nodes = {cliNode("a", "echo hi"), cliNode("b", "cat")};
  m.Edges = {{.From = "a", .To = "b", .Type = "data"}};
  m.Budget = 7;
  return m;
}

struct Fixture {
  store::testing::TempDB db;
  Store st{*db.st};
  PithcaseRun run(const std::string& manifest, std::string id = NewUUID()) {
    PithcaseRun r{.ID = std::move(id), .ManifestID = manifest, .Budget = 3};
    st.CreatePithcaseRun(r);
    return r;
  }
  std::string column(const std::string& sql, const std::string& id) {
    return db.st->DB().QueryRow(sql, id)->Text(0);
  }
};

TEST(PithcaseStore, ManifestsRoundTripAndReplace) {
  Fixture f;
  PithcaseManifest lone;
  lone.ID = "m-lone";
  lone.Nodes = {cliNode("x", "true")};
  f.st.SaveManifest(lone);
  EXPECT_FALSE(lone.CreatedAt.empty()) << "the caller's record gets the time";
  // Null edges: stored as null, read back as none, served as null.
  EXPECT_EQ(f.column("SELECT edges_json FROM pithcase_manifests WHERE id = ?", "m-lone"), "null");
  PithcaseManifest back = f.st.GetManifest("m-lone");
  EXPECT_TRUE(back.Edges.empty());
  EXPECT_TRUE(ToJSON(back)["edges"].is_null());
  ASSERT_EQ(back.Nodes.size(), 1u);
  EXPECT_EQ(back.Nodes[0].Intent, "true");

  PithcaseManifest m = twoNodes("m-pair");
  m.CreatedAt = "2020-01-01T00:00:00Z";
  f.st.SaveManifest(m);
  PithcaseManifest again = twoNodes("m-pair");
  again.Name = "renamed";
  again.Nodes.pop_back();
  again.Edges.clear();
  f.st.SaveManifest(again);  // replaced whole, created_at too
  PithcaseManifest got = f.st.GetManifest("m-pair");
  EXPECT_EQ(got.Name, "renamed");
  EXPECT_EQ(got.Nodes.size(), 1u);
  EXPECT_NE(got.CreatedAt, "2020-01-01T00:00:00Z");
  EXPECT_EQ(f.st.ListManifests().size(), 2u);

  // A column that does not decode leaves its member empty and fails nothing.
  f.db.st->DB().Exec("UPDATE pithcase_manifests SET nodes_json = '{oops' WHERE id = 'm-lone'");
  EXPECT_TRUE(f.st.GetManifest("m-lone").Nodes.empty());
}

TEST(PithcaseStore, DeletingAReferencedManifestFailsAndKeepsIt) {
  Fixture f;
  PithcaseManifest m = twoNodes("m-ref");
  f.st.SaveManifest(m);
  f.run("m-ref");
  EXPECT_THROW(f.st.DeleteManifest("m-ref"), Error);
  EXPECT_NO_THROW(f.st.GetManifest("m-ref"));
  PithcaseManifest free = twoNodes("m-free");
  f.st.SaveManifest(free);
  f.st.DeleteManifest("m-free");
  try {
    f.st.DeleteManifest("m-free");
    FAIL() << "deleted twice";
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, store::ErrManifestNotFound));
  }
  // A run of a manifest that is not stored is refused by the database.
  PithcaseRun orphan{.ID = NewUUID(), .ManifestID = "no-such"};
  EXPECT_THROW(f.st.CreatePithcaseRun(orphan), Error);
}

TEST(PithcaseStore, PrefixesResolveOrSayWhy) {
  Fixture f;
  for (const char* id : {"abc111", "abc222", "xyz999"}) {
    PithcaseManifest m = twoNodes(id);
    f.st.SaveManifest(m);
  }
  struct Case {
    std::string prefix, want, error;
  };
  for (const auto& c : std::vector<Case>{
           {"xy", "xyz999", ""},
           {"a", "", "manifest ID prefix too short (min 2 chars)"},
           {"abc", "", "ambiguous manifest ID prefix \"abc\" (matches 2)"},
           {"qq", "", "pithcase: manifest not found"},
       }) {
    SCOPED_TRACE(c.prefix);
    if (c.error.empty()) {
      EXPECT_EQ(f.st.ResolveManifestID(c.prefix), c.want);
      continue;
    }
    try {
      f.st.ResolveManifestID(c.prefix);
      ADD_FAILURE() << "resolved";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // A full-length id is taken as it is; a lookup then says it is missing.
  const std::string full = NewUUID();
  EXPECT_EQ(f.st.ResolveManifestID(full), full);
  try {
    f.st.GetManifest(full);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, store::ErrManifestNotFound));
  }
  try {
    f.st.ResolveRunID("zz");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, store::ErrRunNotFound));
  }
}

TEST(PithcaseStore, StatusWritesAndTheirRules) {
  Fixture f;
  PithcaseManifest m = twoNodes("m-st");
  f.st.SaveManifest(m);
  using Op = std::function<void(Store&, const std::string&)>;
  auto pause = [](Store& s, const std::string& id) { s.PausePithcaseRun(id); };
  auto resume = [](Store& s, const std::string& id) { s.ResumePithcaseRun(id); };
  auto cancel = [](Store& s, const std::string& id) { s.CancelPithcaseRun(id); };
  struct Case {
    std::string from;
    Op op;
    std::string want_status, error;  // error empty: allowed
  };
  for (const auto& c : std::vector<Case>{
           {"pending", pause, "paused", ""},
           {"running", pause, "paused", ""},
           {"paused", pause, "paused", "cannot pause run in status \"paused\""},
           {"failed", pause, "failed", "cannot pause run in status \"failed\""},
           {"paused", resume, "running", ""},
           {"running", resume, "running", "cannot resume run in status \"running\""},
           {"paused", cancel, "cancelled", ""},
           {"running", cancel, "cancelled", ""},
           {"completed", cancel, "completed", "pithcase: run already completed or failed"},
           {"failed", cancel, "failed", "pithcase: run already completed or failed"},
           {"cancelled", cancel, "cancelled", "pithcase: run already completed or failed"},
       }) {
    SCOPED_TRACE(c.from + " -> " + c.want_status);
    PithcaseRun r = f.run("m-st");
    f.st.UpdateRunStatus(r.ID, c.from);
    const std::string finished_before = f.st.GetPithcaseRun(r.ID).FinishedAt;
    if (c.error.empty()) {
      EXPECT_NO_THROW(c.op(f.st, r.ID));
    } else {
      try {
        c.op(f.st, r.ID);
        ADD_FAILURE() << "allowed";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
    PithcaseRun after = f.st.GetPithcaseRun(r.ID);
    EXPECT_EQ(after.Status, c.want_status);
    if (c.want_status == "cancelled" && c.error.empty()) {
      EXPECT_FALSE(after.FinishedAt.empty());
    } else {
      EXPECT_EQ(after.FinishedAt, finished_before) << "pause and resume leave finished_at";
    }
  }
  // UpdateRunStatus: a final status sets finished_at, any other clears it.
  PithcaseRun r = f.run("m-st");
  f.st.UpdateRunStatus(r.ID, "failed");
  EXPECT_FALSE(f.st.GetPithcaseRun(r.ID).FinishedAt.empty());
  f.st.UpdateRunStatus(r.ID, "paused");
  EXPECT_TRUE(f.st.GetPithcaseRun(r.ID).FinishedAt.empty());
  // The executor's own write never replaces a cancellation.
  f.st.CancelPithcaseRun(r.ID);
  EXPECT_FALSE(f.st.AdvanceRunStatus(r.ID, "completed"));
  EXPECT_EQ(f.st.GetPithcaseRun(r.ID).Status, "cancelled");
  for (auto op : std::vector<Op>{pause, resume, cancel}) {
    try {
      op(f.st, "no-such-run");
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_TRUE(Is(e, store::ErrRunNotFound));
    }
  }
  f.st.UpdateRunProgress(r.ID, 2, 5);
  EXPECT_EQ(f.st.GetPithcaseRun(r.ID).CurrentLayer, 2);
  EXPECT_EQ(f.st.GetPithcaseRun(r.ID).Spent, 5);
  EXPECT_THROW(f.st.UpdateRunProgress("no-such-run", 1, 1), Error);
  EXPECT_EQ(f.st.ListPithcaseRuns("cancelled").size(), 1u + 3u);  // the table's three + this
  EXPECT_TRUE(f.st.ListPithcaseRuns("no-such-status").empty());
}

TEST(PithcaseStore, NodeRunsEvidenceReplayAndInterruptedRuns) {
  Fixture f;
  PithcaseManifest m = twoNodes("m-nr");
  m.Layers = {{"a"}, {"b"}};
  f.st.SaveManifest(m);
  PithcaseRun r = f.run("m-nr");
  EXPECT_TRUE(f.st.GetRunWithDetails(r.ID).Nodes.empty());
  json report = json::parse(f.st.BuildReplayReport(r.ID).dump());
  EXPECT_TRUE(report["node_results"].is_array() && report["node_results"].empty());
  EXPECT_EQ(report["layers"], json::parse(R"([["a"],["b"]])"));

  NodeRun b{.ID = NewUUID(), .RunID = r.ID, .NodeID = "b", .Intent = "cat", .Status = "running"};
  NodeRun a{.ID = NewUUID(), .RunID = r.ID, .NodeID = "a", .Intent = "echo", .Status = "running"};
  f.st.CreateNodeRun(b);
  f.st.CreateNodeRun(a);
  EXPECT_EQ(a.EvidenceJSON, "[]");
  a.Status = "success";
  a.OutputJSON = R"({"stdout":"hi\n"})";
  a.EvidenceJSON = R"([{"type":"execution_log","hash":"h","data":"d","timestamp":"t"}])";
  a.CapsuleJSON = R"({"env_hash":"e","replay_modes":["trace"]})";
  a.Cost = 1;
  a.RetryCount = 9;
  f.st.UpdateNodeRun(a);
  auto nodes = f.st.GetNodeRuns(r.ID);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].NodeID, "a") << "ordered by node id";
  EXPECT_FALSE(nodes[0].FinishedAt.empty());
  EXPECT_TRUE(nodes[1].FinishedAt.empty());
  ASSERT_EQ(nodes[0].Evidence.size(), 1u);
  EXPECT_EQ(nodes[0].Evidence[0].Hash, "h");
  EXPECT_EQ(nodes[0].Capsule.EnvHash, "e");
  EXPECT_EQ(nodes[0].RetryCount, 9);
  NodeRun ghost{.ID = "ghost", .Status = "failed"};
  try {
    f.st.UpdateNodeRun(ghost);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, store::ErrNodeRunNotFound));
  }
  report = json::parse(f.st.BuildReplayReport(r.ID).dump());
  ASSERT_EQ(report["node_results"].size(), 2u);
  EXPECT_EQ(report["node_results"][0]["output"], a.OutputJSON);
  EXPECT_FALSE(report["node_results"][0].contains("error"));
  EXPECT_TRUE(report["node_results"][1]["capsule"].is_object());

  // A run left running is failed at the next start, with the reason in its running nodes.
  f.st.UpdateRunStatus(r.ID, "running");
  auto marked = f.st.FailInterruptedRuns("interrupted");
  EXPECT_EQ(marked, std::vector<std::string>{r.ID});
  EXPECT_EQ(f.st.GetPithcaseRun(r.ID).Status, "failed");
  nodes = f.st.GetNodeRuns(r.ID);
  EXPECT_EQ(nodes[0].Status, "success");
  EXPECT_EQ(nodes[1].Status, "failed");
  EXPECT_EQ(nodes[1].Error, "interrupted");
}

TEST(PithcaseStore, CompensationRecords) {
  Fixture f;
  PithcaseManifest m = twoNodes("m-c");
  f.st.SaveManifest(m);
  PithcaseRun r = f.run("m-c");
  EXPECT_TRUE(f.st.ListCompletedNodeRunsReverse(r.ID).empty());
  std::vector<std::string> ids;
  for (const char* status : {"success", "success", "failed"}) {
    NodeRun n{.ID = NewUUID(), .RunID = r.ID, .NodeID = status, .Status = "running"};
    f.st.CreateNodeRun(n);
    n.Status = status;
    f.st.UpdateNodeRun(n);
    ids.push_back(n.ID);
  }
  // The two successes finished in the same second here or not: same times list larger id first.
  f.db.st->DB().Exec("UPDATE pithcase_node_runs SET finished_at = '2024-01-01T00:00:00Z'");
  f.st.SetNodeCompensateCmd(ids[0], "undo");
  auto done = f.st.ListCompletedNodeRunsReverse(r.ID);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_GT(done[0].ID, done[1].ID);
  EXPECT_EQ(f.st.GetNodeCompensateCmd(ids[0]), "undo");
  try {
    f.st.SetNodeCompensateCmd("nope", "x");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "node-run nope not found");
  }
  EXPECT_THROW(f.st.GetNodeCompensateCmd("nope"), Error);
  EXPECT_THROW(f.st.AddCompensationRow("", "b", "r"), Error);
  EXPECT_FALSE(f.st.IsPlasmaCompensated("cid1"));
  f.st.AddCompensationRow("cid1", "cid2", "first");
  f.st.AddCompensationRow("cid1", "cid3", "second");
  auto rows = f.st.ListCompensationRows("cid1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Reason, "first");
  EXPECT_TRUE(f.st.IsPlasmaCompensated("cid1"));
}

TEST(PithcaseManifest, ValidateRecomputesLayersAndNamesTheFault) {
  PithcaseManifest m = twoNodes("v");
  m.Layers = {{"b", "a"}};  // contradicts the edge
  m.Validate();
  EXPECT_EQ(m.Layers, (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
  struct Case {
    std::function<void(PithcaseManifest&)> spoil;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {[](PithcaseManifest& x) { x.ID.clear(); }, "pithcase: manifest ID is required"},
           {[](PithcaseManifest& x) { x.Nodes.clear(); }, "pithcase: manifest has no nodes"},
           {[](PithcaseManifest& x) { x.Nodes[0].ID.clear(); }, "pithcase: node ID is required"},
           {[](PithcaseManifest& x) {
              x.Edges.push_back({.From = "b", .To = "a", .Type = "data", .DataMap = {}});
            },
            "pithcase: DAG contains a cycle (0 of 2 nodes reachable)"},
       }) {
    PithcaseManifest bad = twoNodes("v");
    c.spoil(bad);
    try {
      bad.Validate();
      ADD_FAILURE() << c.error;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // The JSON form reads back to the same content.
  PithcaseManifest back = ManifestFromJSON(json::parse(ToJSON(m).dump()));
  EXPECT_TRUE(SameContent(back, m));
  back.Nodes[1].Intent = "tac";
  EXPECT_FALSE(SameContent(back, m));
  EXPECT_THROW(ManifestFromJSON(json::parse(R"({"nodes":{"a":1}})")), std::exception);
}

}  // namespace
}  // namespace velk::pithcase
