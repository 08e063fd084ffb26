// Three daemons on loopback: the publisher's, the claimant's and a stranger's. A bundle the
// claimant uploads for a task reaches the publisher's node over the bundle protocol; the
// stranger's push is refused; a node without the bundle pulls it from a peer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/bundle/pit.h"
#include "internal/identity/identity.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "test/daemon_proc.h"
#include "test/support/time_scale.h"
#include "test/task_proc_helpers.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Whether d lists a connection to the node of other.
bool connected(const DaemonProc& d, const DaemonProc& other) {
  const std::string peer = other.GetJSON("/api/status")["peer_id"];
  const json list = d.GetJSON("/api/peers");
  for (const auto& p : list["peers"]) {
    if (p["peer_id"] == peer) return true;
  }
  return false;
}

const std::string kTask = "7a3f9c2e-1b4d-4e8f-9a6b-0c1d2e3f4a5b";
const std::string kOther = "0badcafe-0000-4000-8000-000000000001";

std::string peerOf(const DaemonProc& d) { return d.GetJSON("/api/status")["peer_id"]; }

std::string bundleBytes(const std::string& title) {
  bundle::Manifest m = bundle::NewManifest();
  m.Task.Title = title;
  bundle::Bundle b = bundle::NewBundle(m);
  b.AddFile("result.txt", title);
  return b.PackToBytes();
}

HTTPReply raw(const DaemonProc& d, const std::string& head, const std::string& body) {
  HTTPConn c(d.port());
  return c.Do(head + "Host: 127.0.0.1:" + std::to_string(d.port()) + "\r\nAuthorization: " +
              d.Root() + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(BundleNet, UploadsReachThePublisherOnlyFromParties) {
  TempDir dir;
  DaemonProc pub(dir, true, json::object(), "pub");
  DaemonProc claimant(dir, true, json{{"bootstrap_peers", {pub.P2PAddr()}}}, "claimant");
  DaemonProc stranger(dir, true, json{{"bootstrap_peers", {pub.P2PAddr()}}}, "stranger");
  ASSERT_TRUE(pub.WaitLog("[bundle] P2P bundle protocol registered", 10s)) << pub.Log();
  const std::string pub_did = didOf(pub), claimant_did = didOf(claimant);

  // The publisher's request bundle names the claimant; the raw form comes back unchanged.
  const std::string request = bundleBytes("request");
  auto up = pub.Post("/api/tasks/" + kTask + "/bundle?claimant=" + claimant_did, request);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(json::parse(up.body), (json{{"hash", bundle::HexSHA256(request)},
                                        {"size", request.size()},
                                        {"task_id", kTask},
                                        {"uploaded", true}}));
  auto got = pub.Get("/api/tasks/" + kTask + "/bundle", pub.Root());
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, request);
  EXPECT_EQ(got.headers["x-bundle-hash"], bundle::HexSHA256(request));
  EXPECT_EQ(got.headers["content-disposition"], "attachment; filename=7a3f9c2e-1b4.pit");

  // The claimant delivers in the easy JSON form; the publisher's node receives it.
  auto easy = claimant.Post("/api/tasks/" + kTask + "/bundle?publisher=" + pub_did,
                            R"({"task":{"title":"done"},"deliverable":{"content":"hello"}})");
  ASSERT_EQ(easy.status, 200) << easy.body;
  const std::string hash = json::parse(easy.body)["hash"];
  ASSERT_TRUE(pub.WaitLog("[bundle] received", 20s)) << pub.Log() << claimant.Log();
  got = pub.Get("/api/tasks/" + kTask + "/bundle", pub.Root());
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.headers["x-bundle-hash"], hash);
  EXPECT_EQ(got.body, claimant.Get("/api/tasks/" + kTask + "/bundle", claimant.Root()).body);
  auto opened = bundle::OpenBytes(got.body);
  EXPECT_EQ(opened.Manifest->BundleType, "delivery");
  EXPECT_EQ(opened.Entries["deliverable.txt"], "hello");

  // A node that is no party pushes too: refused, and the publisher keeps the delivery.
  auto bad =
      stranger.Post("/api/tasks/" + kTask + "/bundle?publisher=" + pub_did, bundleBytes("forged"));
  ASSERT_EQ(bad.status, 200) << bad.body;
  ASSERT_TRUE(stranger.WaitLog(
      "[bundle] send failed for task " + kTask + ": bundle rejected: sender is not a party", 20s))
      << stranger.Log();
  EXPECT_EQ(pub.Get("/api/tasks/" + kTask + "/bundle", pub.Root()).headers["x-bundle-hash"], hash);

  // A node without the bundle pulls it from a connected peer.
  const std::string other = bundleBytes("other");
  ASSERT_EQ(pub.Post("/api/tasks/" + kOther + "/bundle", other).status, 200);
  auto pulled = claimant.Get("/api/tasks/" + kOther + "/bundle", claimant.Root());
  ASSERT_EQ(pulled.status, 200) << claimant.Log();
  EXPECT_EQ(pulled.body, other);
  auto none = stranger.Get("/api/tasks/aaaaaaaa-0000/bundle", stranger.Root());
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(json::parse(none.body)["message"],
            "no bundle for this task (local + P2P pull both failed)");
}

// The claimant delivers a folder from the command line: the bundle is uploaded, a deliverable
// evidence package naming the bundle's hash is posted, and the task is submitted with that
// evidence's id, which the publisher's node sees.
TEST(BundleNet, DeliveryPostsEvidenceAndSubmitsIt) {
  TempDir dir;
  DaemonProc pub(dir, true, json::object(), "pub");
  DaemonProc worker(dir, true, json{{"bootstrap_peers", {pub.P2PAddr()}}}, "worker");
  ASSERT_TRUE(worker.WaitLog("[tasks] subscribed to /velk/tasks", 10s)) << worker.Log();
  Settle(3s);  // let the gossip mesh form over a few heartbeats
  auto created = pub.Post("/api/tasks", json{{"title", "write it"}, {"reward", 100}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = json::parse(created.body)["id"];
  // A publication that the mesh missed is announced again every few seconds.
  bool seen = false;
  for (int round = 0; round < 4 && !seen; round++) {
    if (round > 0) pub.Post("/api/tasks/" + id + "/sync", "");
    seen = WaitUntil([&] { return taskOn(worker, id).value("state", "") == "created"; }, 5s, 100ms);
  }
  ASSERT_TRUE(seen) << worker.Log();
  ASSERT_EQ(worker.Post("/api/tasks/" + id + "/claim", "{}").status, 200);

  const std::string folder = dir.path() + "/answer";
  std::filesystem::create_directories(folder);
  { std::ofstream(folder + "/result.txt") << "the answer"; }
  ProcResult r = RunProcess({VELK_BIN, "bundle", "deliver", id, folder}, {},
                            {"VELMORA_DATA_DIR=" + worker.data(), "VELK_NO_TRUNCATE=1"}, 120);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string hash =
      worker.Get("/api/tasks/" + id + "/bundle", worker.Root()).headers["x-bundle-hash"];
  ASSERT_FALSE(hash.empty());

  json task;
  WaitUntil(
      [&] {
        task = taskOn(pub, id);
        return task.value("state", "") == "submitted";
      },
      30s, 100ms);
  ASSERT_EQ(task.value("state", ""), "submitted") << pub.Log();
  const std::string evidence = task.value("result", "");
  ASSERT_FALSE(evidence.empty()) << task.dump();
  // The state moves a moment before the evidence that came with it is stored.
  EXPECT_TRUE(pub.WaitLog("[tasks] imported evidence POR object " + evidence.substr(0, 8), 5s))
      << pub.Log();
  json ev = worker.GetJSON("/api/protocol/evidence/" + evidence);
  EXPECT_EQ(ev.dump().find(hash) != std::string::npos, true) << ev.dump();
  EXPECT_NE(ev.dump().find("bundle answer"), std::string::npos) << ev.dump();
  EXPECT_NE(ev.dump().find("deliverable"), std::string::npos) << ev.dump();
  // The submission carried the evidence to the publisher, who checked and kept it, so the
  // acceptance finds it without a pull.
  EXPECT_EQ(pub.GetJSON("/api/protocol/evidence/" + evidence), ev);
  auto accepted = pub.Post("/api/tasks/" + id + "/accept", "");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(json::parse(accepted.body)["state"], "accepted");
  EXPECT_EQ(pub.Log().find("[accept] pulling"), std::string::npos);
}

// Writes to a running daemon's database, as a node that lost a file would be left.
void exec(const DaemonProc& d, const std::string& sql, const std::string& id) {
  auto db = store::sql::DB::Open(store::sql::kDriverName,
                                 d.data() + "/velk.db" + std::string(store::kConnectionSettings));
  db->Exec(sql, id);
  db->Close();
}

// The publisher's node is down when the claimant uploads, so the push misses it. When the
// submission reaches it after a restart, it pulls the bundle from the claimant itself.
TEST(BundleNet, APublisherPullsTheBundleOfASubmissionItMissed) {
  TempDir dir;
  DaemonProc pub(dir, true, json::object(), "pub");
  DaemonProc worker(dir, true, json{{"bootstrap_peers", {pub.P2PAddr()}}}, "worker");
  ASSERT_TRUE(worker.WaitLog("[tasks] subscribed to /velk/tasks", 10s)) << worker.Log();
  Settle(3s);  // let the gossip mesh form over a few heartbeats
  auto created = pub.Post("/api/tasks", json{{"title", "pull it"}, {"reward", 100}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = json::parse(created.body)["id"];
  auto stateOn = [&id](const DaemonProc& d) { return taskOn(d, id).value("state", ""); };
  auto waitFor = [&id](const DaemonProc& d, const std::string& want, const DaemonProc* resend) {
    return waitForState(d, id, want, resend);
  };
  ASSERT_TRUE(waitFor(worker, "created", &pub)) << worker.Log();
  ASSERT_EQ(worker.Post("/api/tasks/" + id + "/claim", "{}").status, 200);
  ASSERT_TRUE(waitFor(pub, "claimed", nullptr)) << pub.Log();

  pub.Kill();
  const std::string answer = bundleBytes("the answer");
  ASSERT_EQ(worker.Post("/api/tasks/" + id + "/bundle", answer).status, 200);
  ASSERT_TRUE(worker.WaitLog("[bundle] send failed for task " + id, 30s)) << worker.Log();

  // Back up, and this time it dials the worker itself.
  const std::string cfg_path = pub.data() + "/config.json";
  json cfg = json::parse(Slurp(cfg_path));
  cfg["bootstrap_peers"] = {worker.P2PAddr()};
  { std::ofstream(cfg_path) << cfg.dump(); }
  pub.Spawn(true);
  ASSERT_TRUE(pub.WaitLog("[tasks] subscribed to /velk/tasks", 10s)) << pub.Log();
  ASSERT_TRUE(WaitUntil([&] { return connected(pub, worker); }, 10s, 100ms)) << pub.Log();
  Settle(3s);  // the gossip mesh forms again
  auto submitted = worker.Post("/api/tasks/" + id + "/submit", R"({"result":"in the bundle"})");
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  ASSERT_TRUE(pub.WaitLog(
      "[bundle] pulled " + std::to_string(answer.size()) + " bytes for task " + id, 30s))
      << pub.Log();
  auto got = pub.Get("/api/tasks/" + id + "/bundle", pub.Root());
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, answer);
  EXPECT_EQ(stateOn(pub), "submitted");

  // The bundle is lost on the publisher's node. With the claimant away, the acceptance waits
  // for the bounded pull, finds no evidence and changes nothing.
  exec(pub, "DELETE FROM task_bundles WHERE task_id = ?", id);
  worker.Kill();
  auto refused = pub.Post("/api/tasks/" + id + "/accept", "");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("evidence not found in POR"), std::string::npos) << refused.body;
  EXPECT_TRUE(pub.WaitLog("[accept] evidence pull for task " + id.substr(0, 8) + " failed", 1s))
      << pub.Log();
  EXPECT_EQ(stateOn(pub), "submitted");

  // With the claimant back, the acceptance pulls the bundle first and goes through.
  worker.Spawn(true);
  ASSERT_TRUE(WaitUntil([&] { return connected(pub, worker); }, 10s, 100ms)) << pub.Log();
  auto accepted = pub.Post("/api/tasks/" + id + "/accept", "");
  ASSERT_EQ(accepted.status, 200) << accepted.body << pub.Log();
  EXPECT_EQ(json::parse(accepted.body)["state"], "accepted");
  EXPECT_EQ(pub.Get("/api/tasks/" + id + "/bundle", pub.Root()).body, answer);
}

// The peak resident memory of a process so far, in bytes (VmHWM).
int64_t peakRSS(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// A small bundle that inflates to 255 MiB: an entry of zeros ahead of the deliverable, so that
// a reader reaches the deliverable only past it.
std::string bombBytes() {
  bundle::Manifest m = bundle::NewManifest();
  m.Task.Title = "bomb";
  bundle::Bundle b = bundle::NewBundle(m);
  b.AddFile("a-zeros.bin", std::string(255 << 20, '\0'));
  b.AddFile("deliverable.txt", "the answer after the zeros");
  return b.PackToBytes();
}

// A bundle that inflates to 255 MiB is read as a stream when its inline result is taken: the
// submission on the claimant's node and the acceptance that pulls it on the publisher's each
// raise the daemon's peak memory by far less than the bundle inflates to.
TEST(BundleNet, AnInflatingBundleIsReadAsAStream) {
  TempDir dir;
  DaemonProc pub(dir, true, json::object(), "pub");
  DaemonProc worker(dir, true, json{{"bootstrap_peers", {pub.P2PAddr()}}}, "worker");
  ASSERT_TRUE(worker.WaitLog("[tasks] subscribed to /velk/tasks", 10s)) << worker.Log();
  Settle(3s);  // let the gossip mesh form over a few heartbeats
  auto created = pub.Post("/api/tasks", json{{"title", "bomb"}, {"reward", 100}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = json::parse(created.body)["id"];
  auto stateOn = [&id](const DaemonProc& d) { return taskOn(d, id); };
  auto waitFor = [&id](const DaemonProc& d, const std::string& want, const DaemonProc* resend) {
    return waitForState(d, id, want, resend);
  };
  const std::string bomb = bombBytes();
  ASSERT_LT(bomb.size(), 1u << 20);
  constexpr int64_t kBound = 50 << 20;

  ASSERT_TRUE(waitFor(worker, "created", &pub)) << worker.Log();
  ASSERT_EQ(worker.Post("/api/tasks/" + id + "/claim", "{}").status, 200);
  ASSERT_TRUE(waitFor(pub, "claimed", nullptr)) << pub.Log();
  ASSERT_EQ(worker.Post("/api/tasks/" + id + "/bundle", bomb).status, 200);
  const int64_t before_submit = peakRSS(worker.pid());
  ASSERT_GT(before_submit, 0);
  HTTPReply submitted =
      worker.Post("/api/tasks/" + id + "/submit", R"({"result":"in the bundle"})");
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  EXPECT_LT(peakRSS(worker.pid()) - before_submit, kBound);
  const json evidence = json::parse(stateOn(worker).value("run_evidence", "{}"), nullptr, false);
  EXPECT_EQ(evidence.value("result_text", ""), "the answer after the zeros") << evidence;

  // The publisher lost the bundle and the inline result: the acceptance pulls and reads it.
  ASSERT_TRUE(waitFor(pub, "submitted", nullptr)) << pub.Log();
  ASSERT_TRUE(
      WaitUntil([&] { return pub.Get("/api/tasks/" + id + "/bundle", pub.Root()).body == bomb; },
                30s, 200ms));
  exec(pub, "DELETE FROM task_bundles WHERE task_id = ?", id);
  exec(pub, "UPDATE tasks SET run_evidence = NULL WHERE id = ?", id);
  const int64_t before_accept = peakRSS(pub.pid());
  HTTPReply accepted = pub.Post("/api/tasks/" + id + "/accept", "");
  ASSERT_EQ(accepted.status, 200) << accepted.body << pub.Log();
  EXPECT_LT(peakRSS(pub.pid()) - before_accept, kBound);
  const json got = json::parse(stateOn(pub).value("run_evidence", "{}"), nullptr, false);
  EXPECT_EQ(got.value("result_text", ""), "the answer after the zeros") << got;
}

// The CIDs of the "task_bundle" evidence objects a node holds for a task, in order.
std::vector<std::string> bundleEvidence(const DaemonProc& d, const std::string& id) {
  auto db = store::sql::DB::Open(store::sql::kDriverName,
                                 d.data() + "/velk.db" + std::string(store::kConnectionSettings));
  std::vector<std::string> out;
  for (const auto& r : db->Query("SELECT cid, payload_json FROM por_objects WHERE task_id = ? AND "
                                 "obj_type = 'evidence' ORDER BY rowid",
                                 id)) {
    if (json::parse(r.Text(1)).value("kind", "") == "task_bundle") out.push_back(r.Text(0));
  }
  db->Close();
  return out;
}

// The hashes of the bundles a node's events of a task record, oldest first.
std::vector<std::string> bundleHashes(const DaemonProc& d, const std::string& id) {
  std::vector<std::string> out;
  const json got = d.GetJSON("/api/tasks/" + id + "/events");
  if (!got.contains("events") || !got["events"].is_array()) return out;
  for (const auto& e : got["events"]) {
    if (e.value("kind", "") != "bundle") continue;
    out.push_back(json::parse(e.value("payload", "{}")).value("hash", ""));
  }
  return out;
}

// Once submitted, a task's deliverable stays what was submitted on both nodes: uploads after
// the submission and after the acceptance are refused; a rejection and reopening free it for
// the next claim, and the events keep the hash of every bundle the task has held.
TEST(BundleNet, ADeliverableIsFixedOnceSubmitted) {
  TempDir dir;
  DaemonProc pub(dir, true, json::object(), "pub");
  DaemonProc worker(dir, true, json{{"bootstrap_peers", {pub.P2PAddr()}}}, "worker");
  ASSERT_TRUE(worker.WaitLog("[tasks] subscribed to /velk/tasks", 10s)) << worker.Log();
  Settle(3s);  // let the gossip mesh form over a few heartbeats
  auto created = pub.Post("/api/tasks", json{{"title", "fixed"}, {"reward", 100}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = json::parse(created.body)["id"];
  auto stateOn = [&id](const DaemonProc& d) { return taskOn(d, id).value("state", ""); };
  auto waitFor = [&id](const DaemonProc& d, const std::string& want, const DaemonProc* resend) {
    return waitForState(d, id, want, resend);
  };
  auto heldOn = [&](const DaemonProc& d, const std::string& bytes) {
    return WaitUntil([&] { return d.Get("/api/tasks/" + id + "/bundle", d.Root()).body == bytes; },
                     30s, 200ms);
  };
  const std::string path = "/api/tasks/" + id + "/bundle";
  const std::string first = bundleBytes("first answer"), second = bundleBytes("second answer"),
                    late = bundleBytes("a late change");
  auto refusedOnBoth = [&](const std::string& held, const std::string& when) {
    for (const DaemonProc* n : {&worker, &pub}) {
      HTTPReply r = n->Post(path, late);
      EXPECT_EQ(r.status, 409) << when << ": " << r.body;
      EXPECT_NE(r.body.find("the deliverable is fixed once submitted"), std::string::npos)
          << r.body;
      EXPECT_EQ(n->Get(path, n->Root()).body, held) << when;
    }
  };

  ASSERT_TRUE(waitFor(worker, "created", &pub)) << worker.Log();
  ASSERT_EQ(worker.Post("/api/tasks/" + id + "/claim", "{}").status, 200);
  ASSERT_TRUE(waitFor(pub, "claimed", nullptr)) << pub.Log();
  ASSERT_EQ(worker.Post(path, first).status, 200);
  ASSERT_EQ(worker.Post("/api/tasks/" + id + "/submit", R"({"result":"one"})").status, 200);
  ASSERT_TRUE(waitFor(pub, "submitted", nullptr)) << pub.Log();
  ASSERT_TRUE(heldOn(pub, first)) << pub.Log();
  refusedOnBoth(first, "after the submission");

  // A rejection and a reopening: the next claim delivers a bundle of its own.
  ASSERT_EQ(pub.Post("/api/tasks/" + id + "/reject", R"({"reason":"no"})").status, 200);
  ASSERT_TRUE(waitFor(worker, "rejected", nullptr)) << worker.Log();
  HTTPReply reopened = pub.Post("/api/tasks/" + id + "/reopen", "{}");
  ASSERT_EQ(reopened.status, 200) << reopened.body;
  ASSERT_TRUE(waitFor(worker, "created", &pub)) << worker.Log();
  ASSERT_EQ(worker.Post("/api/tasks/" + id + "/claim", "{}").status, 200);
  ASSERT_TRUE(waitFor(pub, "claimed", nullptr)) << pub.Log();
  HTTPReply taken = worker.Post(path, second);
  ASSERT_EQ(taken.status, 200) << taken.body;
  ASSERT_EQ(worker.Post("/api/tasks/" + id + "/submit", R"({"result":"two"})").status, 200);
  ASSERT_TRUE(waitFor(pub, "submitted", nullptr)) << pub.Log();
  ASSERT_TRUE(heldOn(pub, second)) << pub.Log();
  HTTPReply accepted = pub.Post("/api/tasks/" + id + "/accept", "");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  ASSERT_TRUE(waitFor(worker, "accepted", nullptr)) << worker.Log();
  refusedOnBoth(second, "after the acceptance");

  const std::vector<std::string> both = {bundle::HexSHA256(first), bundle::HexSHA256(second)};
  EXPECT_EQ(bundleHashes(pub, id), both);
  EXPECT_EQ(bundleHashes(worker, id), both);
  // Each bundle the task held left one evidence object of its own, named by its hash.
  for (const DaemonProc* n : {&pub, &worker}) {
    EXPECT_EQ(bundleEvidence(*n, id), both) << n->Log();
  }
}

TEST(BundleNet, UploadRefusals) {
  TempDir dir;
  DaemonProc d(dir);
  const std::string path = "/api/tasks/" + kTask + "/bundle";
  struct Case {
    std::string name, head, body, want;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"json as text/plain", "POST " + path + " HTTP/1.1\r\nContent-Type: text/plain\r\n",
            R"({"task":{"title":"x"}})",
            "invalid bundle: not a .pit file (missing PIT\\x01 magic bytes)", 400},
           {"json without title",
            "POST " + path + " HTTP/1.1\r\nContent-Type: application/json; charset=utf-8\r\n",
            R"({"task":{}})", "invalid bundle JSON: task.title is required", 400},
           {"bad task id", "POST /api/tasks/../../etc/bundle HTTP/1.1\r\n", "PIT\x01", "", 0},
           {"not hex", "POST /api/tasks/NOTAHEXID/bundle HTTP/1.1\r\n", std::string("PIT\x01", 4),
            "invalid task id format: NOTAHEXID", 400},
       }) {
    auto r = raw(d, c.head, c.body);
    if (c.status == 0) {
      EXPECT_NE(r.status, 200) << c.name;
      continue;
    }
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(json::parse(r.body)["message"], c.want) << c.name;
  }
  // Past 100 MiB the answer comes from the announced length, before any body byte is read.
  HTTPConn c(d.port());
  auto big = c.Do("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d.port()) +
                  "\r\nAuthorization: " + d.Root() + "\r\nContent-Length: 104857601\r\n\r\n");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(json::parse(big.body)["message"], "bundle too large (100 MiB max)");

  // An upload for a task whose parties are others is refused from its header alone: the
  // answer comes although no body byte is ever sent.
  const std::string a = identity::Generate().DID, b = identity::Generate().DID;
  HTTPConn c2(d.port());
  auto stranger = c2.Do("POST " + path + "?publisher=" + a + "&claimant=" + b +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d.port()) +
                        "\r\nAuthorization: " + d.Root() + "\r\nContent-Length: 52428800\r\n\r\n");
  EXPECT_EQ(stranger.status, 403) << stranger.body;
  EXPECT_EQ(json::parse(stranger.body, nullptr, false).value("message", ""),
            "only publisher or claimant may upload a bundle");
  // Without a token the header is refused first, as for every route.
  HTTPConn c3(d.port());
  auto anon = c3.Do("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d.port()) +
                    "\r\nContent-Length: 52428800\r\n\r\n");
  EXPECT_EQ(anon.status, 401);
  // A party's upload is still read and stored.
  auto own = raw(d, "POST " + path + "?publisher=" + a + " HTTP/1.1\r\n", bundleBytes("own"));
  EXPECT_EQ(own.status, 200) << own.body;
}

}  // namespace
}  // namespace velk::testsupport
