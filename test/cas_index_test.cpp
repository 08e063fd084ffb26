// The block index on the real shared database, with the block store, writer and collection
// on top of it.
#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/cas/gc.h"
#include "internal/cas/index.h"
#include "internal/cas/testutil.h"
#include "internal/cas/writer.h"
#include "internal/store/store.h"

namespace velk::cas {
namespace {

using testing::NewKey;
using testing::TempDir;

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = store::New(dir_.path() + "/velk.db");
    index_ = std::make_unique<SQLiteIndex>(*db_);
    blocks_ = Store::NewStore(DatastoreFolder(dir_.path()));
    writer_ = std::make_unique<CASWriter>(index_.get(), blocks_.get(), key_.did, key_.priv);
  }
  void TearDown() override { log::SetSink(nullptr); }

  Envelope At(int64_t ts, BlockType type, std::string payload) {
    Envelope e = NewEnvelope(type, key_.did, std::move(payload));
    e.Timestamp = ts;
    e.Sign(key_.priv);
    return e;
  }

  TempDir dir_;
  testing::Key key_ = NewKey();
  std::unique_ptr<store::Store> db_;
  std::unique_ptr<SQLiteIndex> index_;
  std::unique_ptr<Store> blocks_;
  std::unique_ptr<CASWriter> writer_;
};

TEST_F(IndexTest, EmptyTable) {
  auto s = index_->GetBlockStats();
  EXPECT_EQ(s.TotalBlocks + s.TotalSizeBytes + s.PinnedBlocks + s.VerifiedCount, 0);
  EXPECT_TRUE(index_->ListBlocks(0, 50, 0).empty());
  EXPECT_FALSE(index_->GetBlockMeta("bafyunknown"));
}

TEST_F(IndexTest, ListsNewestFirstAndByKind) {
  for (int i = 0; i < 5; ++i) {
    Envelope e = At(1000 + i, i % 2 ? kTypeOntologyPatch : kTypeEvent, "p" + std::to_string(i));
    index_->IndexBlock(e.ComputeCID().first.ToString(), e, 2, "local");
  }
  auto all = index_->ListBlocks(0, 50, 0);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].Timestamp, 1004);
  EXPECT_EQ(all[4].Timestamp, 1000);
  auto patches = index_->ListBlocks(6, 20, 0);
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].Timestamp, 1003);
  EXPECT_EQ(index_->ListBlocks(0, 2, 1).front().Timestamp, 1003);
  EXPECT_EQ(index_->ListBlocks(0, -1, 0).size(), 5u);
}

TEST_F(IndexTest, ReindexingResetsTheFlags) {
  Envelope e = At(1, kTypeEvent, "x");
  std::string cid = e.ComputeCID().first.ToString();
  index_->IndexBlock(cid, e, 1, "local");
  index_->SetBlockVerified(cid);
  index_->SetBlockPinned(cid, true);
  index_->SetBlockReplicas(cid, 3);
  auto meta = index_->GetBlockMeta(cid);
  EXPECT_TRUE(meta->Verified && meta->Pinned);
  EXPECT_EQ(meta->Replicas, 3);
  EXPECT_EQ(index_->GetBlockStats().PinnedBlocks, 1);
  index_->IndexBlock(cid, e, 1, "local");
  meta = index_->GetBlockMeta(cid);
  EXPECT_FALSE(meta->Verified || meta->Pinned);
  EXPECT_EQ(meta->Replicas, 0);
  index_->SetBlockVerified("no-such-cid");  // no row is no error
}

TEST_F(IndexTest, SizeZeroFailsTheTableCheck) {
  Envelope e = At(1, kTypeEvent, "");
  std::string cid = e.ComputeCID().first.ToString();
  try {
    index_->IndexBlock(cid, e, 0, "local");
    ADD_FAILURE();
  } catch (const std::exception& err) {
    EXPECT_EQ(std::string(err.what()).rfind("index block " + cid.substr(0, 16) + ": ", 0), 0u)
        << err.what();
  }
}

TEST_F(IndexTest, RebuildListsEnvelopesUnderTheWritersCIDs) {
  mf::Cid a = writer_->WriteTypedBlock(key_.did, kTypeEvent, "a");
  mf::Cid b = writer_->WriteReceipt(key_.did, "receipt");
  blocks_->RawBlockstore().Put(Block{mf::Cid::Sum(mf::kCodecRaw, "shard"), "\x83\x01\x02\x03"});
  index_->SetBlockPinned(a.ToString(), true);
  log::SetSink([](std::string_view, bool) {});
  EXPECT_EQ(RebuildIndex(*index_, *blocks_), 2);
  auto s = index_->GetBlockStats();
  EXPECT_EQ(s.TotalBlocks, 2);
  EXPECT_EQ(s.VerifiedCount, 2);
  EXPECT_EQ(s.PinnedBlocks, 0);
  auto meta = index_->GetBlockMeta(b.ToString());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Size, static_cast<int64_t>(blocks_->GetRaw(b).Data.size()));
  EXPECT_EQ(meta->FetchedFrom, "");
  EXPECT_EQ(meta->BlockType, kTypeKnowledgeReceipt);
}

TEST_F(IndexTest, FailedRebuildLeavesTheTableAsItWas) {
  writer_->WriteTypedBlock(key_.did, kTypeEvent, "keep");
  EXPECT_THROW(index_->RebuildBlockIndex([](const Index::RowSink& sink) {
    sink(RebuiltRow{"bafyx", 1, "a", 1, 1});
    throw Error("disk gone");
  }),
               Error);
  auto rows = index_->ListBlocks(0, 50, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].FetchedFrom, "local");
}

TEST_F(IndexTest, CollectionAgainstTheDatabaseIndex) {
  const int64_t hour = 3600LL * 1000 * 1000 * 1000;
  const int64_t now = NewEnvelope(0, "", "").Timestamp;
  std::vector<mf::Cid> old;
  for (int i = 0; i < 4; ++i) {
    Envelope e = At(now - (50 - i) * hour, kTypeEvent, std::string(512 * 1024, 'a' + i));
    old.push_back(blocks_->Put(e));
    index_->IndexBlock(old.back().ToString(), e, e.Payload.size(), "local");
  }
  mf::Cid young = writer_->WriteTypedBlock(key_.did, kTypeEvent, std::string(512 * 1024, 'y'));
  // 2.5 MiB indexed against a 1 MiB quota: three old blocks go, the young one stays.
  EXPECT_EQ(GC({}, *blocks_, *index_, 1, kGCMinAge, true), 3);
  EXPECT_FALSE(blocks_->Has(old[0]) || blocks_->Has(old[1]) || blocks_->Has(old[2]));
  EXPECT_TRUE(blocks_->Has(old[3]));
  EXPECT_TRUE(blocks_->Has(young));
  EXPECT_EQ(index_->GetBlockStats().TotalBlocks, 2);
  EXPECT_EQ(GC({}, *blocks_, *index_, 1, kGCMinAge, true), 0);
}

}  // namespace
}  // namespace velk::cas
