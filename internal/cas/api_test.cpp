#include "internal/cas/api.h"

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/cas/testutil.h"
#include "lib/multiformats/base.h"

namespace velk::cas {
namespace {

using testing::MemIndex;
using testing::NewKey;
using testing::TempDir;

class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    blocks_ = Store::NewStore(DatastoreFolder(dir_.path()));
    writer_ = std::make_unique<CASWriter>(&index_, blocks_.get(), key_.did, key_.priv);
    log::SetSink([](std::string_view, bool) {});
  }
  void TearDown() override { log::SetSink(nullptr); }
  API Make(QuotaSettings q = {}) { return API(blocks_.get(), &index_, writer_.get(), q, key_.did); }
  std::string PutBody(int type, std::string_view payload) {
    return nlohmann::json{{"type", type}, {"payload", mf::Base64Encode(payload)}}.dump();
  }

  TempDir dir_;
  testing::Key key_ = NewKey();
  MemIndex index_;
  std::unique_ptr<Store> blocks_;
  std::unique_ptr<CASWriter> writer_;
};

TEST_F(APITest, PutValidatesAndStoresSignedBlocks) {
  API api = Make();
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"not json", 400, "invalid JSON"},
           {R"({"type": "1", "payload": ""})", 400, "invalid JSON"},
           {R"({"type": 1, "payload": "***"})", 400, "invalid JSON"},
           {PutBody(0, "x"), 400, "invalid block type (1-12)"},
           {PutBody(13, "x"), 400, "invalid block type (1-12)"},
       }) {
    Reply r = api.Put(c.body);
    EXPECT_EQ(r.Status, c.status) << c.body;
    EXPECT_EQ(r.Body["message"], c.message) << c.body;
  }
  Reply ok = api.Put(PutBody(kTypeAttestation, "hello"));
  ASSERT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.Body.dump().substr(0, 8), "{\"cid\":\"");
  EXPECT_EQ(ok.Body["status"], "stored");
  blocks_->SetKeyResolver(testing::DIDKeyResolver());
  EXPECT_EQ(blocks_->Get(mf::Cid::Parse(ok.Body["cid"].get<std::string>())).Payload, "hello");
}

TEST_F(APITest, PutQuotaCheckInWholeMegabytes) {
  // 4 MB indexed: a small payload still fits under a 5 MB quota.
  Envelope e = NewEnvelope(kTypeEvent, key_.did, "big");
  index_.IndexBlock("bafyfake1", e, 4194304, "local");
  QuotaSettings q;
  q.StorageMB = 5;
  EXPECT_EQ(Make(q).Put(PutBody(1, "small")).Status, 200);
  index_.IndexBlock("bafyfake2", e, 1048576, "local");  // now 5 MB indexed
  Reply full = Make(q).Put(PutBody(1, "small"));
  EXPECT_EQ(full.Status, 507);
  EXPECT_EQ(full.Body["message"], "CAS storage quota exceeded: 5 MB used of 5 MB");
  EXPECT_EQ(full.Body["suggestion"],
            "Free space with /api/cas/gc or increase quota in config.json");
  q.StorageMB = 0;  // no quota
  EXPECT_EQ(Make(q).Put(PutBody(1, "small")).Status, 200);
}

TEST_F(APITest, ListingLimitsAndLookups) {
  for (int i = 0; i < 60; ++i) writer_->WriteTypedBlock(key_.did, i < 10 ? 6 : 1, "p");
  API api = Make();
  struct Case {
    std::optional<std::string_view> type, limit;
    size_t want;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "500", 50},
                                         {std::nullopt, "200", 60},
                                         {"abc", std::nullopt, 50},
                                         {"6", "20", 10},
                                         {std::nullopt, "0", 50}}) {
    Reply r = api.Blocks(c.type, c.limit, std::nullopt);
    EXPECT_EQ(r.Body["count"], c.want);
    EXPECT_EQ(r.Body["blocks"].size(), c.want);
  }
  EXPECT_TRUE(api.Blocks("99", std::nullopt, std::nullopt).Body["blocks"].is_array());
  EXPECT_EQ(api.Block("").Status, 400);
  EXPECT_EQ(api.Block("").Body["message"], "missing CID");
  EXPECT_EQ(api.Block("bafynothere").Status, 404);
  EXPECT_EQ(api.Block("bafynothere").Body["message"], "block not found in index");
  std::string cid = api.Blocks(std::nullopt, "1", std::nullopt).Body["blocks"][0]["cid"];
  Reply one = api.Block(cid);
  EXPECT_EQ(one.Status, 200);
  EXPECT_EQ(one.Body.dump().substr(0, 7), "{\"cid\":");
  EXPECT_EQ(one.Body["fetched_from"], "local");
}

TEST_F(APITest, StatsQuotaGCAndRecover) {
  const mf::Cid patch = writer_->WriteTypedBlock(key_.did, kTypeOntologyPatch, R"({"op":"add"})");
  API api = Make();
  Reply stats = api.Stats();
  EXPECT_EQ(stats.Body["blocks"]["total_blocks"], 1);
  EXPECT_EQ(stats.Body["quota_mb"], 500);
  EXPECT_TRUE(stats.Body["cas_size_mb"].is_string());
  EXPECT_EQ(api.Quota().Body.dump().substr(0, 18), "{\"bandwidth_kbps\":");

  Reply gc = api.GC({});
  EXPECT_EQ(gc.Status, 200);
  EXPECT_EQ(gc.Body["deleted"], 0);

  std::vector<std::string> applied, cids;
  Reply rec = api.Recover([&](const std::string& cid, const std::string& p) {
    cids.push_back(cid);
    applied.push_back(p);
    return true;
  });
  EXPECT_EQ(rec.Body["status"], "index rebuilt from CAS");
  EXPECT_EQ(applied, std::vector<std::string>{R"({"op":"add"})"});
  EXPECT_EQ(cids, std::vector<std::string>{patch.ToString()});
  EXPECT_TRUE(index_.GetBlockMeta(index_.ListBlocks(0, 1, 0)[0].CID)->Verified);

  API none(nullptr, nullptr, nullptr, {}, "");
  EXPECT_EQ(none.Put("{}").Body["message"], "CAS writer not initialized");
  EXPECT_EQ(none.GC({}).Status, 503);
  EXPECT_EQ(none.Recover(nullptr).Body["message"], "CAS or store not initialized");
  EXPECT_EQ(none.Quota().Body["storage_used_mb"], "0.00");
}

}  // namespace
}  // namespace velk::cas
