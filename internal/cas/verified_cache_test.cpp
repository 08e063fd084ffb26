#include "internal/cas/verified_cache.h"

#include <gtest/gtest.h>

#include "internal/cas/store.h"
#include "internal/cas/testutil.h"
#include "test/support/error_text.h"

namespace velk::cas {
namespace {

using testing::NewKey;
using testing::TempDir;
using testsupport::ErrorText;

std::pair<mf::Cid, std::shared_ptr<const Envelope>> Block(int i) {
  auto e =
      std::make_shared<Envelope>(NewEnvelope(kTypeEvent, "did:key:z6Mkcache", std::to_string(i)));
  return {e->ComputeCID().first, e};
}

TEST(VerifiedCacheTest, StaysWithinItsBoundsDroppingTheLeastRecentlyUsed) {
  struct Case {
    size_t max_bytes, max_entries, each;
    size_t kept;  // of 10 inserted, the last ones remain
  };
  for (const Case& c : {Case{1000, 4, 10, 4}, Case{250, 100, 100, 2}, Case{1000, 100, 100, 10},
                        Case{50, 100, 100, 0}, Case{1000, 0, 1, 0}}) {
    VerifiedCache cache(c.max_bytes, c.max_entries);
    std::vector<mf::Cid> cids;
    for (int i = 0; i < 10; ++i) {
      auto [cid, e] = Block(i);
      cids.push_back(cid);
      cache.Insert(cid, e, c.each, cache.Generation());
      EXPECT_LE(cache.Bytes(), c.max_bytes);
      EXPECT_LE(cache.Entries(), c.max_entries);
    }
    EXPECT_EQ(cache.Entries(), c.kept);
    for (size_t i = 0; i < cids.size(); ++i)
      EXPECT_EQ(cache.Find(cids[i]) != nullptr, i >= cids.size() - c.kept) << i;
  }
}

TEST(VerifiedCacheTest, AHitKeepsAnEntryAndOnlyTheExactCIDHits) {
  VerifiedCache cache(1000, 2);
  auto [a, ea] = Block(1);
  auto [b, eb] = Block(2);
  auto [c, ec] = Block(3);
  cache.Insert(a, ea, 1, cache.Generation());
  cache.Insert(b, eb, 1, cache.Generation());
  EXPECT_EQ(cache.Find(a), ea);  // now b is the least recently used
  cache.Insert(c, ec, 1, cache.Generation());
  EXPECT_EQ(cache.Find(b), nullptr);
  EXPECT_EQ(cache.Find(a), ea);
  // Same multihash, raw codec: the datastore's key, but not the CID that was verified.
  EXPECT_EQ(cache.Find(mf::Cid(1, mf::kCodecRaw, a.Hash())), nullptr);
}

TEST(VerifiedCacheTest, AReadThatRanAcrossAnEraseIsNotKept) {
  VerifiedCache cache;
  auto [a, ea] = Block(1);
  auto [b, eb] = Block(2);
  for (int step = 0; step < 2; ++step) {
    const uint64_t generation = cache.Generation();
    if (step == 0) cache.Erase(b);  // any delete, even of another block, during the read
    if (step == 1) cache.Clear();
    cache.Insert(a, ea, 1, generation);
    EXPECT_EQ(cache.Find(a), nullptr) << step;
  }
}

class VerifiedReadsTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = Store::NewStore(DatastoreFolder(dir_.path())); }
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(VerifiedReadsTest, ADeletedBlockIsNeverServedFromTheCache) {
  auto k = NewKey();
  for (int path = 0; path < 3; ++path) {
    Envelope e = NewEnvelope(kTypeEvent, k.did, "doomed " + std::to_string(path));
    e.Sign(k.priv);
    mf::Cid cid = store_->Put(e);
    EXPECT_EQ(store_->Get(cid).Marshal(), e.Marshal());
    EXPECT_NE(store_->RawBlockstore().Verified().Find(cid), nullptr);
    if (path == 0) store_->Delete(cid);
    if (path == 1) store_->RawBlockstore().Delete(EnvelopeCID(cid));  // collection's path
    if (path == 2) VerifiedBlockstore(store_->RawBlockstore(), nullptr).DeleteBlock(cid);
    EXPECT_EQ(store_->RawBlockstore().Verified().Find(cid), nullptr);
    EXPECT_NE(ErrorText([&] { store_->Get(cid); }, &ErrBlockNotFound), "") << path;
  }
  store_->Close();
  EXPECT_EQ(store_->RawBlockstore().Verified().Entries(), 0u);
}

TEST_F(VerifiedReadsTest, ANewResolverChecksCachedBlocksAgain) {
  auto k = NewKey();
  mf::Cid cid = store_->Put(NewEnvelope(kTypeEvent, k.did, "unsigned"));
  store_->Get(cid);  // accepted and kept: no resolver yet
  store_->SetKeyResolver(DIDKeyResolver());
  EXPECT_NE(ErrorText([&] { store_->Get(cid); }).find("has no signature"), std::string::npos);
}

}  // namespace
}  // namespace velk::cas
