#include "internal/cas/gc.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/base/log.h"
#include "internal/cas/testutil.h"

namespace velk::cas {
namespace {

using testing::MemIndex;
using testing::NewKey;
using testing::TempDir;

constexpr int64_t kHour = 3600LL * 1000 * 1000 * 1000;
constexpr size_t kHalfMiB = 512 * 1024;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class GCTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = Store::NewStore(DatastoreFolder(dir_.path())); }

  // A signed, indexed block of half a MiB, stamped hours_ago hours back.
  mf::Cid Aged(int hours_ago, char fill) {
    Envelope e = NewEnvelope(kTypeEvent, key_.did, std::string(kHalfMiB, fill));
    e.Timestamp = Now() - hours_ago * kHour;
    e.Sign(key_.priv);
    mf::Cid c = store_->Put(e);
    index_.IndexBlock(c.ToString(), e, static_cast<int64_t>(e.Payload.size()), "local");
    return c;
  }

  int64_t Run(int64_t quota_mb, std::stop_token stop = {}) {
    return GC(stop, *store_, index_, quota_mb, kGCMinAge, true);
  }

  TempDir dir_;
  testing::Key key_ = NewKey();
  MemIndex index_;
  std::unique_ptr<Store> store_;
};

TEST_F(GCTest, OverQuotaDeletesOldestFirstAndKeepsYoungBlocks) {
  std::vector<mf::Cid> old;
  for (int i = 0; i < 6; ++i) old.push_back(Aged(100 - i, static_cast<char>('a' + i)));
  mf::Cid young1 = Aged(1, 'y'), young2 = Aged(0, 'z');
  // 4 MiB indexed, quota 2 MiB: the four oldest go, then the total is at the quota.
  EXPECT_EQ(Run(2), 4);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(store_->Has(old[i])) << i;
  for (int i = 4; i < 6; ++i) EXPECT_TRUE(store_->Has(old[i])) << i;
  EXPECT_TRUE(store_->Has(young1));
  EXPECT_TRUE(store_->Has(young2));
  EXPECT_EQ(index_.GetBlockStats().TotalBlocks, 4);
  // Deletions counted at once: a second pass finds the store at its quota.
  EXPECT_EQ(Run(2), 0);
}

TEST_F(GCTest, UnderOrAtQuotaDeletesNothing) {
  Aged(100, 'a');
  Aged(90, 'b');
  EXPECT_EQ(Run(1), 0);
  EXPECT_EQ(Run(500), 0);
  EXPECT_EQ(store_->AllKeys().size(), 2u);
}

TEST_F(GCTest, ZeroQuotaMeansNoQuota) {
  Aged(100, 'a');
  EXPECT_EQ(Run(0), 0);
  EXPECT_EQ(store_->AllKeys().size(), 1u);
}

TEST_F(GCTest, YoungBlocksAreNeverCollected) {
  for (int i = 0; i < 4; ++i) Aged(i, static_cast<char>('a' + i));
  EXPECT_EQ(Run(1), 0);
  EXPECT_EQ(store_->AllKeys().size(), 4u);
}

TEST_F(GCTest, OverByOneBlockDeletesExactlyTheOldest) {
  mf::Cid oldest = Aged(50, 'a');
  Aged(40, 'b');
  Aged(30, 'c');
  // 1.5 MiB against a 1 MiB quota.
  EXPECT_EQ(Run(1), 1);
  EXPECT_FALSE(store_->Has(oldest));
  EXPECT_EQ(store_->AllKeys().size(), 2u);
}

TEST_F(GCTest, ShardsAreNeverCollected) {
  mf::Cid shard = mf::Cid::Sum(mf::kCodecRaw, "shard");
  store_->RawBlockstore().Put(Block{shard, "\x83\x01\x02\x03"});
  for (int i = 0; i < 4; ++i) Aged(100 + i, static_cast<char>('a' + i));
  EXPECT_EQ(Run(1), 2);  // 2 MiB down to 1 MiB: two blocks go
  EXPECT_TRUE(store_->Has(shard));
}

TEST_F(GCTest, CancelledCollectionDeletesNothing) {
  for (int i = 0; i < 3; ++i) Aged(100 + i, static_cast<char>('a' + i));
  std::stop_source stop;
  stop.request_stop();
  try {
    Run(1, stop.get_token());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrCanceled));
  }
  EXPECT_EQ(store_->AllKeys().size(), 3u);
}

TEST_F(GCTest, RebuildListsOnlyEnvelopesUnderTheirCIDs) {
  mf::Cid a = Aged(3, 'a'), b = Aged(2, 'b');
  store_->RawBlockstore().Put(Block{mf::Cid::Sum(mf::kCodecRaw, "shard"), "\x83\x01\x02\x03"});
  index_.SetBlockPinned(a.ToString(), true);
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l, bool) { lines.emplace_back(l); });
  EXPECT_EQ(RebuildIndex(index_, *store_), 2);
  log::SetSink(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"[store] rebuilt CAS index: 2 blocks"});
  for (const auto& c : {a, b}) {
    auto meta = index_.GetBlockMeta(c.ToString());
    ASSERT_TRUE(meta);
    EXPECT_TRUE(meta->Verified);
    EXPECT_FALSE(meta->Pinned);
    EXPECT_EQ(meta->FetchedFrom, "");
    EXPECT_EQ(meta->Size, static_cast<int64_t>(store_->GetRaw(c).Data.size()));
  }
}

// The start-up check: counts and samples both ways; a disagreement is said with the numbers
// and mended by a rebuild that keeps the pin and replica marks of the blocks still stored.
TEST(StartCheck, FindsEveryDisagreementAndRebuilds) {
  const testing::Key key = NewKey();
  struct Case {
    std::string name;
    std::function<void(Store&, MemIndex&, const std::vector<mf::Cid>&)> damage;
    std::string line;  // the check's line
  };
  const std::vector<Case> cases = {
      {"agree", [](Store&, MemIndex&, auto&) {},
       "[cas] block index matches the block store: 3 blocks"},
      {"block gone", [](Store& s, MemIndex&, auto& c) { s.Delete(c[1]); },
       "[cas] WARN: block index and block store disagree: the index lists 3 blocks, the store "
       "holds 2; 1 of 3 sampled index rows have no block, 0 of 2 sampled blocks have no index "
       "row; rebuilding the index from the store"},
      {"row gone", [](Store&, MemIndex& i, auto& c) { i.DeleteBlockIndex(c[1].ToString()); },
       "[cas] WARN: block index and block store disagree: the index lists 2 blocks, the store "
       "holds 3; 0 of 2 sampled index rows have no block, 1 of 3 sampled blocks have no index "
       "row; rebuilding the index from the store"},
      {"same count, other blocks",
       [&](Store&, MemIndex& i, auto& c) {
         i.DeleteBlockIndex(c[1].ToString());
         Envelope e = NewEnvelope(kTypeEvent, key.did, "never stored");
         i.IndexBlock(e.ComputeCID().first.ToString(), e, 12, "local");
       },
       "[cas] WARN: block index and block store disagree: the index lists 3 blocks, the store "
       "holds 3; 1 of 3 sampled index rows have no block, 1 of 3 sampled blocks have no index "
       "row; rebuilding the index from the store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MemIndex index;
    auto store = Store::NewStore(DatastoreFolder(dir.path()));
    std::vector<mf::Cid> cids;
    for (int i = 0; i < 3; i++) {
      Envelope e = NewEnvelope(kTypeEvent, key.did, std::string(100, static_cast<char>('a' + i)));
      e.Timestamp = Now() - (3 - i) * kHour;
      e.Sign(key.priv);
      cids.push_back(store->Put(e));
      index.IndexBlock(cids.back().ToString(), e, 100, "local");
    }
    store->RawBlockstore().Put(Block{mf::Cid::Sum(mf::kCodecRaw, "shard"), "\x83\x01\x02"});
    index.SetBlockPinned(cids[0].ToString(), true);
    index.SetBlockReplicas(cids[2].ToString(), 4);
    c.damage(*store, index, cids);
    std::vector<std::string> lines;
    log::SetSink([&](std::string_view l, bool) { lines.emplace_back(l); });
    IndexCheck got = CheckIndexAgainstStore(index, *store);
    log::SetSink(nullptr);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.line);
    EXPECT_EQ(got.Rebuilt, got.Agree() ? -1 : got.StoreBlocks);
    EXPECT_EQ(index.GetBlockStats().TotalBlocks, got.StoreBlocks);
    for (const auto& cid : store->AllKeys()) {
      EXPECT_TRUE(index.GetBlockMeta(EnvelopeCID(cid).ToString()) ||
                  store->GetRaw(cid).Data.starts_with("\x83"));
    }
    EXPECT_TRUE(index.GetBlockMeta(cids[0].ToString())->Pinned);
    EXPECT_EQ(index.GetBlockMeta(cids[2].ToString())->Replicas, 4);
  }
}

TEST_F(GCTest, HourlyRunLogsWhatItFreed) {
  for (int i = 0; i < 4; ++i) Aged(100 + i, static_cast<char>('a' + i));
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l, bool) { lines.emplace_back(l); });
  EXPECT_EQ(HourlyGC({}, *store_, index_, 0), 0);  // no quota
  EXPECT_EQ(HourlyGC({}, *store_, index_, 2), 0);  // at the quota
  EXPECT_EQ(HourlyGC({}, *store_, index_, 1), 2);
  store_->Close();
  index_.IndexBlock("bafyextra", NewEnvelope(1, "a", "x"), 4194304, "local");
  EXPECT_EQ(HourlyGC({}, *store_, index_, 1), 0);
  log::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[cas-gc] freed 2 blocks");
  EXPECT_EQ(lines[1], "[cas-gc] error: gc list: datastore closed");
}

TEST_F(GCTest, DaemonResolverReadsDIDKeys) {
  KeyResolver r = DIDKeyResolver();
  EXPECT_EQ(r(key_.did), key_.pub);
  EXPECT_THROW(r("did:web:x"), Error);
}

}  // namespace
}  // namespace velk::cas
