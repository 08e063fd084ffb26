// Evidence and manifests that ride on task messages: a publisher's node takes a claimant's
// evidence package only when its CID is the one its content gives and the claimant itself
// submitted it; a manifest id, once known, keeps its content. The task message decoder meets
// hostile bytes without crashing.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "internal/bundle/pit.h"
#include "internal/protocol/esdp.h"
#include "internal/protocol/objects.h"
#include "internal/tasks/gossip.h"
#include "internal/tasks/inline_result.h"
#include "internal/tasks/test_util.h"

namespace velk::tasks {
namespace {

using namespace testing;
namespace esdp = protocol::esdp;

protocol::ProtocolObject evidenceOf(const std::string& task, const std::string& submitter,
                                    const std::string& artifact) {
  esdp::EvidencePackage p = esdp::NewEvidencePackage(
      credits::NewUUID(), task, submitter, esdp::kDeliverable,
      esdp::Content{.ArtifactCID = artifact, .Description = "d", .Format = "text/plain"});
  esdp::ComputeCID(p);
  return protocol::ProtocolObject{.CID = p.CID,
                                  .ObjType = "evidence",
                                  .TaskID = task,
                                  .Author = submitter,
                                  .PayloadJSON = p.MarshalJSON().dump()};
}

// A publisher whose received evidence goes to its protocol object table, and a claimant
// holding a claimed task with its bundle.
struct Pair {
  Node pub, worker;
  protocol::ObjectStore objects{*pub.db.st};
  Task task;
  Pair() {
    pub.gossip.SetEvidenceStore(
        [this](const protocol::ProtocolObject& o) { objects.PutProtocolObject(o); });
    task = pub.tasks.CreateTask(
        {.Publisher = pub.id.DID, .Title = "job", .Tier = "micro", .Reward = 1000});
    EXPECT_EQ(deliver(worker, pub.msg("created", task)), Outcome::kApplied);
    Task c = worker.tasks.ClaimTask(task.ID, worker.id.DID);
    EXPECT_EQ(deliver(pub, worker.msg("claimed", c)), Outcome::kApplied);
    worker.tasks.SetTaskBundle(task.ID, std::string("PIT\x01x", 5), "h");
  }
  int64_t porRows() { return pub.db.st->DB().QueryRow("SELECT COUNT(*) FROM por_objects")->Int(0); }
};

TEST(TaskEvidence, CarriedEvidenceIsTakenOnlyWhenItsCIDAndSubmitterMatch) {
  struct Case {
    std::string name;
    std::function<void(protocol::ProtocolObject&, const Pair&)> spoil;
    std::string why;  // empty: taken
  };
  const std::string other_did = identity::Generate().DID;
  std::vector<Case> cases = {
      {"honest", [](auto&, auto&) {}, ""},
      {"cid does not match",
       [](auto& o, auto&) { o.CID = evidenceOf(o.TaskID, o.Author, "other").CID; },
       "CID does not match the content"},
      {"content changed under its cid",
       [](auto& o, auto&) {
         auto j = nlohmann::json::parse(o.PayloadJSON);
         j["content"]["artifact_cid"] = "forged";
         o.PayloadJSON = j.dump();
       },
       "CID does not match the content"},
      {"authored by another DID", [&](auto& o, auto&) { o.Author = other_did; },
       "author is not the sender"},
      {"submitted by another DID",
       [&](auto& o, auto&) {
         const std::string sender = o.Author;
         o = evidenceOf(o.TaskID, other_did, "a");
         o.Author = sender;
       },
       "package submitted by another DID"},
      {"package of another task",
       [](auto& o, auto&) { o = evidenceOf(credits::NewUUID(), o.Author, "a"); },
       "evidence of another task"},
      {"not evidence", [](auto& o, auto&) { o.ObjType = "tsir"; }, "not an evidence object"},
      {"payload no package", [](auto& o, auto&) { o.PayloadJSON = "[1,2]"; },
       "payload is not an evidence package"},
  };
  for (const auto& c : cases) {
    Pair p;
    Task s = p.worker.tasks.SubmitTaskWithRun(p.task.ID, p.worker.id.DID, 0, "cid");
    protocol::ProtocolObject o = evidenceOf(p.task.ID, p.worker.id.DID, "a");
    c.spoil(o, p);
    taskGossipMsg m{.Action = "submitted", .Task = s, .EvidenceObjects = {o}};
    Sign(m, p.worker.id.PrivateKey, p.worker.id.DID);
    const auto before = p.pub.money();
    const Outcome got = deliver(p.pub, m);
    if (c.why.empty()) {
      EXPECT_EQ(got, Outcome::kApplied) << c.name;
      EXPECT_EQ(p.pub.state(p.task.ID), "submitted") << c.name;
      EXPECT_TRUE(p.objects.GetProtocolObject(o.CID)) << c.name;
      continue;
    }
    EXPECT_EQ(got, Outcome::kRefused) << c.name;
    const std::string why = CarriedEvidenceFault(o, p.task.ID, p.worker.id.DID).value_or("");
    EXPECT_TRUE(why.starts_with(c.why)) << c.name << ": " << why;
    EXPECT_EQ(p.pub.state(p.task.ID), "claimed") << c.name;
    EXPECT_EQ(p.porRows(), 0) << c.name;
    EXPECT_EQ(p.pub.money(), before) << c.name;
  }
}

TEST(TaskEvidence, EvidenceCoversTheSignatureAndTheAcceptanceFindsIt) {
  Pair p;
  Task s = p.worker.tasks.SubmitTaskWithRun(p.task.ID, p.worker.id.DID, 0, "cid");
  protocol::ProtocolObject o = evidenceOf(p.task.ID, p.worker.id.DID, "a");
  taskGossipMsg m{.Action = "submitted", .Task = s};
  Sign(m, p.worker.id.PrivateKey, p.worker.id.DID);
  // Evidence added after signing is not what the claimant signed.
  m.EvidenceObjects = {o};
  EXPECT_EQ(deliver(p.pub, m), Outcome::kRefused);
  EXPECT_EQ(p.porRows(), 0);

  s.Result = o.CID;
  taskGossipMsg honest{.Action = "submitted", .Task = s, .EvidenceObjects = {o}};
  Sign(honest, p.worker.id.PrivateKey, p.worker.id.DID);
  ASSERT_EQ(deliver(p.pub, honest), Outcome::kApplied);
  // The publisher holds no bundle: the imported evidence alone passes the acceptance check.
  EXPECT_FALSE(p.pub.tasks.GetTaskBundle(p.task.ID));
  EXPECT_EQ(p.pub.tasks.AcceptTask(p.task.ID, p.pub.id.DID).State, "accepted");
}

TEST(TaskEvidence, AKnownManifestIsNeverReplaced) {
  Node pub, stranger, receiver;
  const std::string mid = credits::NewUUID();
  auto manifest = [&](const std::string& intent) {
    return nlohmann::json{{"id", mid},
                          {"version", "1.0"},
                          {"name", "m"},
                          {"nodes", {{{"id", "n1"}, {"intent", intent}}}},
                          {"edges", nlohmann::json::array()}}
        .dump();
  };
  auto manifestRow = [&] {
    auto r = receiver.db.st->DB().QueryRow("SELECT nodes_json FROM pithcase_manifests WHERE id = ?",
                                           mid);
    return r ? r->Text(0) : std::string("-");
  };
  auto withManifest = [&](Node& by, const std::string& json) {
    Task t = by.tasks.CreateTask(
        {.Publisher = by.id.DID, .Title = "run", .Tier = "micro", .Reward = 1000});
    t.ManifestID = mid;
    t.ManifestJSON = json;
    return t;
  };
  Task first = withManifest(pub, manifest("honest"));
  ASSERT_EQ(deliver(receiver, pub.msg("created", first)), Outcome::kApplied);
  const std::string stored = manifestRow();
  ASSERT_NE(stored.find("honest"), std::string::npos);

  // Another task under the same id with other content: refused, nothing imported.
  Task forged = withManifest(stranger, manifest("evil"));
  EXPECT_EQ(deliver(receiver, stranger.msg("created", forged)), Outcome::kRefused);
  EXPECT_FALSE(receiver.tasks.FindTask(forged.ID));
  EXPECT_EQ(manifestRow(), stored);
  // The same manifest reused by another task is fine.
  Task reuse = withManifest(stranger, manifest("honest"));
  EXPECT_EQ(deliver(receiver, stranger.msg("created", reuse)), Outcome::kApplied);
  EXPECT_EQ(manifestRow(), stored);

  // A later move of the first task cannot swap the manifest its row holds.
  Node worker;
  ASSERT_EQ(deliver(worker, pub.msg("created", first)), Outcome::kApplied);
  Task claimed = worker.tasks.ClaimTask(first.ID, worker.id.DID);
  claimed.ManifestID = credits::NewUUID();
  claimed.ManifestJSON = manifest("swapped");
  ASSERT_EQ(deliver(receiver, worker.msg("claimed", claimed)), Outcome::kApplied);
  Task row = receiver.tasks.GetTask(first.ID);
  EXPECT_EQ(row.State, "claimed");
  EXPECT_EQ(row.ManifestID, mid);
  EXPECT_EQ(row.ManifestJSON, first.ManifestJSON);
}

// Hostile bytes at the task message decoder: truncations, flipped and random bytes, and members
// of the wrong type end in a message or a velk::Error, and a decoded message is handled without
// changing anything it has no right to.
TEST(TaskMessageFuzz, DecoderAndHandlerSurviveHostileBytes) {
  Pair p;
  Task s = p.worker.tasks.SubmitTaskWithRun(p.task.ID, p.worker.id.DID, 0, "cid");
  taskGossipMsg m{.Action = "submitted",
                  .Task = s,
                  .EvidenceObjects = {evidenceOf(p.task.ID, p.worker.id.DID, "a")}};
  Sign(m, p.worker.id.PrivateKey, p.worker.id.DID);
  const std::string good = Encode(m);
  auto tryOne = [&](const std::string& in) {
    try {
      p.pub.gossip.Handle(Decode(in));
    } catch (const Error&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << "non-velk exception: " << e.what();
    }
  };
  for (size_t n = 0; n < good.size(); n += 7) tryOne(good.substr(0, n));
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string b = good;
    for (int k = 0; k < 1 + i % 4; ++k) b[rng() % b.size()] ^= static_cast<char>(1 + rng() % 255);
    tryOne(b);
  }
  for (int i = 0; i < 300; ++i) {
    std::string b(rng() % 256, '\0');
    for (auto& c : b) c = static_cast<char>(rng());
    tryOne(b);
  }
  for (const char* shape : {R"({"action":"submitted","task":{},"evidence_objects":{}})",
                            R"({"action":"submitted","task":{},"evidence_objects":[1]})",
                            R"({"action":"submitted","task":{},"evidence_objects":[{"cid":5}]})",
                            R"({"action":"submitted","task":{},"evidence_objects":null})",
                            R"({"action":"submitted","task":{"id":7}})"}) {
    tryOne(shape);
  }
  std::string many = R"({"action":"submitted","task":{},"evidence_objects":[)";
  for (size_t i = 0; i <= kMaxEvidenceObjects; ++i) many += std::string(i ? "," : "") + "{}";
  EXPECT_THROW(Decode(many + "]}"), Error);
  // Only the claimant's own evidence and move can have come through.
  for (const auto& row : p.objects.ListProtocolObjects())
    EXPECT_EQ(row.CID, m.EvidenceObjects[0].CID);
  const std::string st = p.pub.state(p.task.ID);
  EXPECT_TRUE(st == "claimed" || st == "submitted") << st;
  EXPECT_EQ(p.pub.tasks.GetTask(p.task.ID).Reward, 1000);
}

TEST(InlineResult, ADeliveredBundleBecomesTheTasksRunEvidenceOnce) {
  auto pack = [](const std::string& title, std::map<std::string, std::string> files) {
    bundle::Manifest m = bundle::NewManifest();
    m.Task.Title = title;
    m.Task.Summary = title.empty() ? "" : "sum";
    bundle::Bundle b = bundle::NewBundle(m);
    for (auto& [n, d] : files) b.AddFile(n, d);
    return b.PackToBytes();
  };
  struct Case {
    std::string name, bytes;
    nlohmann::json want;  // members compared; null: no inline result
  };
  for (const auto& c : std::vector<Case>{
           {"deliverable and manifest",
            pack("t", {{"deliverable.txt", "hello"}}),
            {{"result_text", "hello"},
             {"title", "t"},
             {"summary", "sum"},
             {"format", "text/plain"}}},
           {"nested and truncated",
            pack("", {{"out/deliverable.txt", std::string(9000, 'x')}}),
            {{"result_text", std::string(kMaxInlineResult, 'x')}, {"truncated", true}}},
           {"manifest only", pack("only", {}), {{"title", "only"}}},
           {"no bundle", "not a bundle at all", nullptr},
           {"bad gzip", std::string("PIT\x01garbage-garbage", 20), nullptr},
       }) {
    const std::string got = ExtractInlineResult(c.bytes, "h1");
    if (c.want.is_null()) {
      EXPECT_EQ(got, "") << c.name;
      continue;
    }
    auto j = nlohmann::json::parse(got);
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(j[k], v) << c.name << " " << k;
    EXPECT_EQ(j["source"], "bundle") << c.name;
    EXPECT_EQ(j["bundle_hash"], "h1") << c.name;
    EXPECT_EQ(j.contains("truncated"), c.want.contains("truncated")) << c.name;
  }
  Node n;
  Task t =
      n.tasks.CreateTask({.Publisher = n.id.DID, .Title = "job", .Tier = "micro", .Reward = 100});
  n.tasks.SetTaskBundle(t.ID, pack("t", {{"deliverable.txt", "answer"}}), "h");
  HydrateInlineResultIfEmpty(n.tasks, t.ID);
  const std::string first = n.tasks.GetTask(t.ID).RunEvidence;
  EXPECT_EQ(nlohmann::json::parse(first)["result_text"], "answer");
  n.tasks.SetTaskBundle(t.ID, pack("t", {{"deliverable.txt", "other"}}), "h2");
  HydrateInlineResultIfEmpty(n.tasks, t.ID);
  EXPECT_EQ(n.tasks.GetTask(t.ID).RunEvidence, first);  // filled only while blank
}

}  // namespace
}  // namespace velk::tasks
