// The /api/protocol routes of a running daemon, over real HTTP: documents published, validated
// and fetched, evidence checked against its submitter's signature and the task table, and the
// registry read back after the process is killed and started again.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/identity/identity.h"
#include "internal/protocol/esdp.h"
#include "internal/protocol/objects.h"
#include "internal/store/store.h"
#include "test/daemon_proc.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kGolden = R"({"tsir":"1.0","tasks":[{"intent":{"body":"x"}}]})";
constexpr const char* kGoldenCID =
    "e6cf38a0a35f1600b41448492a9552a235177e559114ec34bf55be4dacbcb812";

bool isUUIDv4(const std::string& s) {
  if (s.size() != 36 || s[14] != '4' || std::string("89ab").find(s[19]) == std::string::npos)
    return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string("0123456789abcdef").find(s[i]) == std::string::npos) return false;
  }
  return true;
}

struct Case {
  std::string path;
  std::string body;
  int status;
  std::string message;  // a prefix of the answer's message
};

void checkCases(const DaemonProc& d, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    HTTPReply r = d.Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << "\n" << r.body;
    json j = json::parse(r.body, nullptr, false);
    std::string msg = j.is_object() ? j.value("message", "") : "";
    EXPECT_TRUE(msg.starts_with(c.message)) << c.body << "\n got: " << msg;
  }
}

std::string postCID(const DaemonProc& d, const std::string& path, const std::string& body) {
  HTTPReply r = d.Post(path, body);
  EXPECT_EQ(r.status, 201) << body << "\n" << r.body;
  return json::parse(r.body).value("cid", "");
}

std::string signedPackage(const identity::Identity& key, const std::string& task,
                          const std::string& artifact) {
  protocol::esdp::EvidencePackage p;
  p.ID = "pkg-" + artifact;
  p.TaskID = task;
  p.Submitter = key.DID;
  p.SubmittedAt = 1700000000;
  p.Content.ArtifactCID = artifact;
  p.Sig = HexEncode(key.Sign(protocol::esdp::SignableBytes(p)));
  return p.MarshalJSON().dump();
}

TEST(DaemonProtocol, DocumentsEvidenceAndRestart) {
  TempDir dir;
  DaemonProc d(dir);
  const std::string task_id = "0123abcd-0000-4000-8000-000000000001";
  {
    auto db = store::New(d.data() + "/velk.db");
    db->DB().Exec("INSERT INTO peers (did) VALUES ('did:key:zPublisher')");
    db->DB().Exec(
        "INSERT INTO tasks (id, title, publisher, reward) VALUES (?, 't', 'did:key:zPublisher', 0)",
        task_id);
  }
  const std::string node_did = d.GetJSON("/api/status")["did"];

  // The specification of the golden vector, and what is served back.
  HTTPReply r = d.Post("/api/protocol/tsir", kGolden);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(json::parse(r.body), (json{{"cid", kGoldenCID}, {"type", "tsir"}}));
  EXPECT_EQ(d.GetJSON(std::string("/api/protocol/tsir/") + kGoldenCID), json::parse(kGolden));

  const std::string missing(64, 'd');
  const std::string contract = json{{"ccp", "1.0"},
                                    {"task_ref", {{"type", "tsir"}, {"cid", kGoldenCID}}},
                                    {"commercial", {{"reward", 1000}, {"fee_rate", 0.1}}}}
                                   .dump();
  checkCases(
      d,
      {
          {"/api/protocol/tsir", "{", 400, "invalid TSIR document: "},
          {"/api/protocol/tsir", "[1]", 400, "invalid TSIR document: "},
          {"/api/protocol/tsir", R"({"tsir":"1","tasks":[{"intent":{"body":"x"}}]})", 400,
           R"(WF: unsupported version "1")"},
          {"/api/protocol/tsir", R"({"tsir":"1.0","tasks":[{"intent":{"body":""}}]})", 400,
           "task[0]: WF-2: intent body must not be empty"},
          {"/api/protocol/tsir",
           R"({"tsir":"1.0","tasks":[{"intent":{"body":"x"},"requires":[{"id":"r"}]}]})", 400,
           R"(task[0]: WF: require[0] invalid necessity "")"},
          {"/api/protocol/ccp", R"({"ccp":1})", 400, "invalid CCP contract: "},
          {"/api/protocol/ccp",
           json{{"ccp", "1.0"}, {"task_ref", {{"type", "tsir"}, {"cid", missing}}}}.dump(), 400,
           "referenced TSIR not found: " + missing},
          {"/api/protocol/ccp",
           json{{"ccp", "1.0"},
                {"task_ref", {{"type", "tsir"}, {"cid", kGoldenCID}}},
                {"commercial", {{"reward", 499}, {"tier", "small"}}}}
               .dump(),
           400, "WF-4: reward 499 below tier small minimum 500"},
          {"/api/protocol/ccp",
           json{{"ccp", "1.0"},
                {"task_ref", {{"type", "tsir"}, {"cid", kGoldenCID}}},
                {"commercial", {{"reward", 1000}, {"fee_rate", 1.5}}}}
               .dump(),
           400, "WF: fee_rate must be in [0,1], got 1.500000"},
          {"/api/protocol/ccp",
           json{{"ccp", "1.0"},
                {"task_ref", {{"type", "tsir"}, {"cid", kGoldenCID}}},
                {"participation", {{"mode", "open"}, {"deposit_rate", 1.01}}}}
               .dump(),
           400, "WF-7: deposit_rate must be in (0,1], got 1.010000"},
          {"/api/protocol/ets", R"({"ets":"1.0","role":"contract","steps":[]})", 400,
           R"(WF: role "contract" is not permitted)"},
          {"/api/protocol/ets",
           R"({"ets":"1.0","steps":[{"id":"A","after":["B"],"description":"a"},{"id":"B","after":["A"],"description":"b"}]})",
           400, R"(WF: cycle detected at step "A")"},
          {"/api/protocol/ets",
           R"({"ets":"1.0","steps":[{"id":"A","description":"a","hints":{"h":1}}]})", 400,
           "invalid ETS template: "},
          {"/api/protocol/sediment/" + task_id, "", 404, "no blackboard for task " + task_id},
      });

  const std::string ccp_cid = postCID(d, "/api/protocol/ccp", contract);
  const std::string ets_body =
      json{{"ets", "1.0"},
           {"task_ref", {{"type", "tsir"}, {"cid", kGoldenCID}}},
           {"steps", {{{"id", "A"}, {"description", "a"}, {"hints", {{"z", "1"}, {"a", "2"}}}}}}}
          .dump();
  const std::string ets_cid = postCID(d, "/api/protocol/ets", ets_body);
  EXPECT_EQ(postCID(d, "/api/protocol/ets", ets_body), ets_cid);
  EXPECT_EQ(postCID(d, "/api/protocol/tsir", kGolden), kGoldenCID);
  // A specification is not served as another kind of document.
  r = d.Get(std::string("/api/protocol/ets/") + kGoldenCID, d.Root());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(json::parse(r.body)["message"], std::string("ETS not found: ") + kGoldenCID);
  r = d.Get("/api/protocol/ccp/" + missing, d.Root());
  EXPECT_EQ(json::parse(r.body)["message"], "CCP not found: " + missing);

  // Evidence.
  identity::Identity other = identity::Generate();
  std::string forged = signedPackage(other, task_id, "art-2");
  json forged_json = json::parse(forged);
  forged_json["content"]["description"] = "changed after signing";
  json unsigned_other = json::parse(signedPackage(other, task_id, "art-3"));
  unsigned_other.erase("sig");
  checkCases(
      d,
      {
          {"/api/protocol/evidence", R"({"task_id":"x","content":"text"})", 400,
           "invalid evidence package: "},
          {"/api/protocol/evidence", json{{"task_id", task_id}, {"content", json::object()}}.dump(),
           400, "esdp: deliverable requires artifact_cid"},
          {"/api/protocol/evidence", forged_json.dump(), 403, "esdp verify: invalid signature"},
          {"/api/protocol/evidence", unsigned_other.dump(), 403, "esdp verify: empty signature"},
          {"/api/protocol/evidence",
           json{{"task_id", task_id},
                {"submitter", "did:web:x"},
                {"content", {{"artifact_cid", "a"}}}}
               .dump(),
           400, "esdp: cannot resolve submitter DID: "},
          {"/api/protocol/evidence",
           json{{"task_id", task_id.substr(0, 8)}, {"content", {{"artifact_cid", "a"}}}}.dump(),
           404, "esdp: task not found: " + task_id.substr(0, 8)},
      });
  r = d.Post("/api/protocol/evidence", R"({"task_id":"x","content":"text"})");
  json err = json::parse(r.body);
  EXPECT_TRUE(err["suggestion"].get<std::string>().starts_with("Evidence body must be JSON"));
  EXPECT_EQ(err["doc_url"], "/api/agent-skill#evidence");
  EXPECT_NE(err["example"].get<std::string>().find("\"submitted_at\": <unix-seconds>,"),
            std::string::npos);
  r = d.Post("/api/protocol/evidence", R"({"task_id":"x","content":{}})");
  EXPECT_TRUE(json::parse(r.body)["suggestion"].get<std::string>().starts_with(
      "EvidencePackage failed validation."));

  // The node's own package, filled in; another agent's, signed.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  r = d.Post("/api/protocol/evidence",
             json{{"task_id", task_id}, {"content", {{"artifact_cid", "art-1"}}}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  json own = json::parse(r.body);
  EXPECT_EQ(own["type"], "deliverable");
  EXPECT_TRUE(isUUIDv4(own["id"].get<std::string>())) << own["id"];
  json stored = d.GetJSON("/api/protocol/evidence/" + own["cid"].get<std::string>());
  EXPECT_EQ(stored["submitter"], node_did);
  EXPECT_GE(stored["submitted_at"].get<int64_t>(), before);
  EXPECT_LT(stored["submitted_at"].get<int64_t>(), before + 600);

  const std::string evidence_cid =
      postCID(d, "/api/protocol/evidence", signedPackage(other, task_id, "art-2"));
  // Another agent's package whose content equals a stored one cannot take its CID over.
  identity::Identity third = identity::Generate();
  r = d.Post("/api/protocol/evidence", signedPackage(third, task_id, "art-2"));
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(d.GetJSON("/api/protocol/evidence/" + evidence_cid)["submitter"], other.DID);
  r = d.Get("/api/protocol/evidence/nothing", d.Root());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(json::parse(r.body)["message"], "evidence not found: nothing");

  // A crash and a new start: the registry is warmed and answers with its rows.
  d.Kill();
  d.Spawn(true);
  ASSERT_TRUE(d.WaitLog("[por] warmed cache with 5 protocol objects", 10s)) << d.Log();
  json row = d.GetJSON(std::string("/api/protocol/tsir/") + kGoldenCID);
  EXPECT_EQ(row["cid"], kGoldenCID);
  EXPECT_EQ(row["obj_type"], "tsir");
  EXPECT_EQ(json::parse(row["payload_json"].get<std::string>()), json::parse(kGolden));
  json ev = d.GetJSON("/api/protocol/evidence/" + evidence_cid);
  EXPECT_EQ(ev["task_id"], task_id);
  EXPECT_EQ(ev["author"], other.DID);
  // The contract still finds its specification after the restart.
  EXPECT_EQ(postCID(d, "/api/protocol/ccp", contract), ccp_cid);
  d.Kill();

  auto db = store::New(d.data() + "/velk.db");
  protocol::ObjectStore objects(*db);
  auto walk = [&](const std::string& root) {
    std::vector<std::string> out;
    for (const auto& o : objects.QueryLineageBFS(root)) out.push_back(o.CID);
    return out;
  };
  EXPECT_EQ(walk(ccp_cid), (std::vector<std::string>{ccp_cid, kGoldenCID, ets_cid}));
  EXPECT_EQ(walk(kGoldenCID), (std::vector<std::string>{kGoldenCID, ccp_cid, ets_cid}));
  EXPECT_NO_THROW(objects.VerifyEvidenceExists(evidence_cid));
}

}  // namespace
}  // namespace velk::testsupport
