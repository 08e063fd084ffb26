#include "internal/protocol/objects.h"

#include <gtest/gtest.h>

#include "internal/protocol/por.h"
#include "internal/store/store.h"
#include "internal/store/test_util.h"
#include "test/support/log_capture.h"

namespace velk::protocol {
namespace {

tsir::TaskDoc spec(std::string body) {
  tsir::TaskDoc d;
  d.Version = "1.0";
  d.Tasks.push_back(tsir::Task{.Intent = {.Body = std::move(body)}});
  return d;
}

ccp::Contract contract(const std::string& tsir_cid, uint64_t reward = 1000) {
  ccp::Contract c;
  c.Version = "1.0";
  c.TaskRef = {"tsir", tsir_cid, ""};
  c.Commercial = ccp::Commercial{.Reward = reward};
  return c;
}

ProtocolObject row(const tsir::TaskDoc& d) {
  return {.CID = d.CID(), .ObjType = "tsir", .PayloadJSON = d.MarshalJSON().dump()};
}

// A registry object of type "evidence" whose CID is the given hash (a bundle's record).
ProtocolObject bundle(const std::string& hash, const std::string& refs = "") {
  return {.CID = hash,
          .ObjType = "evidence",
          .Refs = refs,
          .PayloadJSON =
              json{{"task_id", "t"}, {"hash", hash}, {"size", 1}, {"kind", "task_bundle"}}.dump()};
}

std::string errorOf(const std::function<void()>& f, const Sentinel* want = nullptr) {
  try {
    f();
    return "";
  } catch (const Error& e) {
    if (want) {
      EXPECT_TRUE(Is(e, *want)) << e.what();
    }
    return e.what();
  }
}

std::vector<std::string> cids(const std::vector<ProtocolObject>& objs) {
  std::vector<std::string> out;
  for (const auto& o : objs) out.push_back(o.CID);
  return out;
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    db = store::New(dir.File("velk.db"));
    objects = std::make_unique<ObjectStore>(*db);
  }
  store::testing::TempDir dir;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<ObjectStore> objects;
};

TEST_F(Registry, PutKeepsWhatItWasGiven) {
  tsir::TaskDoc a = spec("a");
  EXPECT_EQ(errorOf([&] { objects->PutProtocolObject({.CID = "", .ObjType = ""}); }),
            "por: CID required");
  EXPECT_EQ(errorOf([&] { objects->PutProtocolObject({.CID = "x", .ObjType = ""}); }),
            "por: obj_type required");
  EXPECT_EQ(errorOf([&] { objects->PutProtocolObject({.CID = "x", .ObjType = "poem"}); }),
            R"(por put: no content rule for type "poem")");

  // Content under a CID that is not its own.
  ProtocolObject wrong = row(a);
  wrong.CID = spec("b").CID();
  errorOf([&] { objects->PutProtocolObject(wrong); }, &ErrContentMismatch);
  ProtocolObject junk = row(a);
  junk.PayloadJSON = "{";
  errorOf([&] { objects->PutProtocolObject(junk); }, &ErrContentMismatch);
  EXPECT_FALSE(objects->GetProtocolObject(wrong.CID));

  // The first write, then the same object again with metadata: filled in, never cleared.
  ProtocolObject first = row(a);
  first.CreatedAt = "2026-01-01T00:00:00Z";
  objects->PutProtocolObject(first);
  ProtocolObject meta = row(a);
  meta.TaskID = "task-1";
  meta.Author = "did:key:zA";
  meta.Refs = R"(["r1"])";
  objects->PutProtocolObject(meta);
  ProtocolObject later = row(a);
  later.TaskID = "task-2";
  later.Refs = R"(["r2","r1"])";
  objects->PutProtocolObject(later);
  objects->PutProtocolObject(row(a));
  auto got = objects->GetProtocolObject(a.CID());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->TaskID, "task-1");
  EXPECT_EQ(got->Author, "did:key:zA");
  EXPECT_EQ(got->Refs, R"(["r1","r2"])");
  EXPECT_EQ(got->CreatedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(got->PayloadJSON, R"({"tsir":"1.0","tasks":[{"intent":{"body":"a"}}]})");

  // Another type under the same CID, and bad references.
  ProtocolObject other = bundle(a.CID());
  EXPECT_EQ(errorOf([&] { objects->PutProtocolObject(other); }, &ErrObjectConflict),
            "por put: CID " + a.CID() + R"( is already a "tsir" object)");
  ProtocolObject refs = row(spec("c"));
  refs.Refs = R"({"a":1})";
  EXPECT_NE(errorOf([&] { objects->PutProtocolObject(refs); }), "");
  refs.Refs = R"([""])";
  EXPECT_NE(errorOf([&] { objects->PutProtocolObject(refs); }), "");
}

TEST_F(Registry, EvidenceRules) {
  esdp::EvidencePackage p;
  p.ID = "e1", p.TaskID = "t1", p.Submitter = "did:key:zA", p.SubmittedAt = 1;
  p.Content.ArtifactCID = "art";
  std::string cid = esdp::ComputeCID(p);
  objects->PutProtocolObject(
      {.CID = cid, .ObjType = "evidence", .PayloadJSON = p.MarshalJSON().dump()});
  // The same content from someone else names the same CID but is another package.
  esdp::EvidencePackage q = p;
  q.Submitter = "did:key:zB";
  errorOf(
      [&] {
        objects->PutProtocolObject(
            {.CID = cid, .ObjType = "esdp", .PayloadJSON = q.MarshalJSON().dump()});
      },
      &ErrObjectConflict);
  // A package that claims a CID its content does not have.
  q.CID = std::string(64, 'a');
  errorOf(
      [&] {
        objects->PutProtocolObject(
            {.CID = q.CID, .ObjType = "esdp", .PayloadJSON = q.MarshalJSON().dump()});
      },
      &ErrContentMismatch);
  ProtocolObject b = bundle("h1");
  objects->PutProtocolObject(b);
  b.CID = "h2";
  errorOf([&] { objects->PutProtocolObject(b); }, &ErrContentMismatch);

  EXPECT_EQ(errorOf([&] { objects->VerifyEvidenceExists(cid); }), "");
  EXPECT_EQ(errorOf([&] { objects->VerifyEvidenceExists("h1"); }), "");
  for (const char* missing : {"", "h2", "nope"}) {
    EXPECT_EQ(errorOf([&] { objects->VerifyEvidenceExists(missing); }, &ErrEvidenceNotFound),
              "evidence not found in POR");
  }
  objects->PutProtocolObject(row(spec("a")));
  EXPECT_NE(errorOf([&] { objects->VerifyEvidenceExists(spec("a").CID()); }), "");
  EXPECT_EQ(cids(objects->GetProtocolObjectsByTask("t1")), (std::vector<std::string>{}));
  EXPECT_EQ(objects->GetProtocolObjectsByType("evidence").size(), 2u);
}

TEST_F(Registry, LineageMatchesWholeReferencesOnly) {
  objects->PutProtocolObject(bundle("abc"));
  objects->PutProtocolObject(bundle("x1", R"(["abc"])"));
  objects->PutProtocolObject(bundle("x2", R"(["abcd"])"));
  // Wildcards and quotes in the asked CID match only themselves.
  EXPECT_EQ(cids(objects->GetLineage("abc")), (std::vector<std::string>{"x1"}));
  for (const char* pattern : {"a%", "%", "ab_", "abc\"", "\"abc\""})
    EXPECT_TRUE(objects->GetLineage(pattern).empty()) << pattern;
  // A row whose refs is not an array has no references but is reached from its referrers.
  db->DB().Exec("UPDATE por_objects SET refs = 'not json' WHERE cid = 'x2'");
  objects->PutProtocolObject(bundle("x3", R"(["x2"])"));
  EXPECT_EQ(cids(objects->GetLineage("abcd")), (std::vector<std::string>{}));
  EXPECT_EQ(cids(objects->QueryLineageBFS("x2")), (std::vector<std::string>{"x2", "x3"}));
}

TEST_F(Registry, LineageWalkIsBoundedAndVisitsEachOnce) {
  // A cycle a -> b -> c -> a, and a chain of 50 referring back to a.
  objects->PutProtocolObject(bundle("a", R"(["b"])"));
  objects->PutProtocolObject(bundle("b", R"(["c"])"));
  objects->PutProtocolObject(bundle("c", R"(["a"])"));
  EXPECT_EQ(cids(objects->QueryLineageBFS("a")), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(objects->QueryLineageBFS("missing").empty());
  std::string prev = "a";
  for (int i = 0; i < 50; ++i) {
    std::string id = "n" + std::to_string(i);
    objects->PutProtocolObject(bundle(id, json::array({prev}).dump()));
    prev = id;
  }
  // The default depth bound (32 hops) stops the chain; a deeper bound reaches all of it.
  EXPECT_EQ(objects->QueryLineageBFS("a").size(), 3u + 32u);
  EXPECT_EQ(objects->QueryLineageBFS("a", {.MaxDepth = 100, .MaxObjects = 1000}).size(), 53u);
  EXPECT_EQ(objects->QueryLineageBFS("a", {.MaxDepth = 2, .MaxObjects = 1000}).size(), 5u);
  EXPECT_EQ(objects->QueryLineageBFS("a", {.MaxDepth = 100, .MaxObjects = 7}).size(), 7u);
}

TEST_F(Registry, LinkTaskSemanticAndDelete) {
  db->DB().Exec("INSERT INTO peers (did) VALUES ('did:key:zP')");
  db->DB().Exec(
      "INSERT INTO tasks (id, title, publisher, reward) VALUES ('t1', 'x', 'did:key:zP', 0)");
  objects->LinkTaskSemantic("t1", "sem");
  EXPECT_EQ(db->DB().QueryRow("SELECT semantic_id FROM tasks WHERE id = 't1'")->Text(0), "sem");
  objects->PutProtocolObject(bundle("h"));
  objects->DeleteProtocolObject("h");
  objects->DeleteProtocolObject("h");
  EXPECT_FALSE(objects->GetProtocolObject("h"));
}

TEST_F(Registry, PORCacheWarmUpAndTypes) {
  tsir::TaskDoc a = spec("a");
  ccp::Contract c = contract(a.CID());
  {
    POR por(objects.get());
    por.Store("tsir:" + a.CID(), a);
    por.Store("ccp:" + c.CID(), c);
    por.Store("nocolon", a);
    ASSERT_TRUE(por.Load("tsir:" + a.CID()));
    EXPECT_TRUE(std::holds_alternative<tsir::TaskDoc>(*por.Load("tsir:" + a.CID())));
    // A refused write leaves the cache as it was.
    EXPECT_THROW(por.Store("tsir:" + spec("b").CID(), a), Error);
    EXPECT_FALSE(por.Load("tsir:" + spec("b").CID()));
    // Metadata without a value for a CID without a row changes nothing.
    por.StoreWithMeta("tsir:" + std::string(64, 'f'), std::nullopt, "t", "", "", {});
    EXPECT_FALSE(objects->GetProtocolObject(std::string(64, 'f')));
  }
  testsupport::LogCapture logs;
  POR again(objects.get());
  EXPECT_EQ(logs.Get(), (std::vector<std::string>{"[por] warmed cache with 2 protocol objects"}));
  auto v = again.Load("tsir:" + a.CID());
  ASSERT_TRUE(v);
  const auto* stored = std::get_if<ProtocolObject>(v.get());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->PayloadJSON, a.MarshalJSON().dump());
  EXPECT_FALSE(again.Load("nocolon"));
  EXPECT_FALSE(again.Load("ets:" + a.CID()));
  // The cache does not answer another type's row even when it is not warmed.
  POR cold(nullptr);
  EXPECT_FALSE(cold.Load("tsir:" + a.CID()));

  // The contract refers to its specification: lineage both ways.
  auto ccp_row = objects->GetProtocolObject(c.CID());
  ASSERT_TRUE(ccp_row);
  EXPECT_EQ(ccp_row->Refs, json::array({a.CID()}).dump());
  EXPECT_EQ(ccp_row->SemanticID, a.CID());
  EXPECT_EQ(cids(objects->QueryLineageBFS(c.CID())), (std::vector<std::string>{c.CID(), a.CID()}));
  EXPECT_EQ(cids(objects->QueryLineageBFS(a.CID())), (std::vector<std::string>{a.CID(), c.CID()}));
  EXPECT_EQ(cids(again.GetLineage(a.CID())), (std::vector<std::string>{c.CID()}));

  // Metadata attached later to a stored object.
  again.StoreWithMeta("tsir:" + a.CID(), std::nullopt, "task-9", "", "did:key:zA", {"x"});
  EXPECT_EQ(cids(again.GetByTask("task-9")), (std::vector<std::string>{a.CID()}));
  again.Delete("tsir:" + a.CID());
  EXPECT_FALSE(again.Load("tsir:" + a.CID()));
}

}  // namespace
}  // namespace velk::protocol
