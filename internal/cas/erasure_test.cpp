// Reed-Solomon 10+4 shards: agreement with ISA-L's reference coder, recovery from any 10 of
// 14, and storing and recovering envelopes through shard records.
#include "internal/cas/erasure.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>
#include <sodium.h>

#include "internal/cas/testutil.h"

namespace velk::cas {
namespace {

using namespace testing;

std::string Random(size_t n) {
  std::string s(n, '\0');
  randombytes_buf(s.data(), n);
  return s;
}

TEST(Erasure, ParityEqualsIsalReference) {
  for (size_t n : {size_t(1), size_t(256), size_t(1000), size_t(65537)}) {
    std::string data = Random(n);
    auto shards = ErasureEncode(data);
    ASSERT_EQ(shards.size(), 14u);
    size_t len = (n + 9) / 10;
    for (const auto& s : shards) ASSERT_EQ(s.size(), len);
    std::string joined;
    for (int i = 0; i < 10; i++) joined += shards[i];
    EXPECT_EQ(joined.substr(0, n), data);
    EXPECT_EQ(joined.substr(n), std::string(joined.size() - n, '\0'));

    // ISA-L's portable reference coder over the same Cauchy matrix.
    unsigned char a[14 * 10], tables[32 * 10 * 4];
    gf_gen_cauchy1_matrix(a, 14, 10);
    ec_init_tables(10, 4, a + 100, tables);
    std::vector<std::string> want(4, std::string(len, '\0'));
    std::vector<unsigned char*> src, dst;
    for (int i = 0; i < 10; i++) src.push_back(reinterpret_cast<unsigned char*>(shards[i].data()));
    for (auto& w : want) dst.push_back(reinterpret_cast<unsigned char*>(w.data()));
    ec_encode_data_base(static_cast<int>(len), 10, 4, tables, src.data(), dst.data());
    for (int i = 0; i < 4; i++) EXPECT_EQ(shards[10 + i], want[i]) << n << " parity " << i;
  }
}

TEST(Erasure, AnyTenOfFourteenRecover) {
  std::string data = Random(777);
  auto shards = ErasureEncode(data);
  int combos = 0;
  for (int mask = 0; mask < (1 << 14); mask++) {
    if (__builtin_popcount(mask) != 4) continue;
    std::vector<std::string> slots = shards;
    for (int i = 0; i < 14; i++)
      if (mask & (1 << i)) slots[i].clear();
    ASSERT_EQ(ErasureDecode(slots, 777), data) << mask;
    combos++;
  }
  EXPECT_EQ(combos, 1001);

  struct Case {
    const char* name;
    std::vector<std::string> slots;
    std::string error;
  };
  auto nine = shards;
  for (int i = 0; i < 5; i++) nine[i].clear();
  auto corrupt = shards;
  corrupt[12][3] ^= 1;
  const std::vector<Case> cases = {
      {"nine shards", nine, "reconstruct: too few shards given"},
      {"thirteen slots", std::vector<std::string>(shards.begin(), shards.end() - 1),
       "expected 14 shards, got 13"},
      {"altered parity", corrupt, "verification failed after reconstruction"},
  };
  for (const auto& c : cases) {
    try {
      ErasureDecode(c.slots, 0);
      ADD_FAILURE() << c.name;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
  EXPECT_THROW(ErasureEncode(""), Error);
}

TEST(Erasure, StoreAndRecoverEnvelopes) {
  TempDir dir;
  auto store = Store::NewStore(dir.path());
  Key key = NewKey();
  auto envelope_of = [&](size_t target) {
    // Grow the payload until the full encoding has the wanted length.
    for (size_t p = 0; p < target; p++) {
      Envelope e = NewEnvelope(BlockType(1), key.did, std::string(p, 'x'), {});
      e.Timestamp = 1700000000000000000;
      e.Sign(key.priv);
      if (e.Marshal().size() == target) return e;
    }
    throw std::runtime_error("no envelope of that size");
  };
  EXPECT_TRUE(ErasureStore(*store, envelope_of(255)).Shards.empty());

  Envelope e = envelope_of(256);
  auto r = ErasureStore(*store, e);
  ASSERT_EQ(r.Shards.size(), 14u);
  auto first = UnmarshalShard(*store->RawBlockstore().Get(r.Shards[9]));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ShardData.size(), 26u);
  EXPECT_EQ(first->ShardData.substr(22), std::string(4, '\0'));
  EXPECT_EQ(first->OriginalCID, r.CID);
  EXPECT_EQ(first->OriginalLen, 256u);
  // Shard CIDs hash their records, so a second store writes the same ones.
  EXPECT_EQ(ErasureStore(*store, e).Shards, r.Shards);

  std::vector<mf::Cid> ten(r.Shards.begin() + 4, r.Shards.end());
  EXPECT_EQ(ErasureRecover(*store, ten).Marshal(), e.Marshal());
  try {
    ErasureRecover(*store, std::vector<mf::Cid>(ten.begin(), ten.end() - 1));
    ADD_FAILURE();
  } catch (const std::exception& err) {
    EXPECT_EQ(std::string(err.what()), "need at least 10 shards, got 9");
  }
  store->RawBlockstore().Delete(ten[0]);
  try {
    ErasureRecover(*store, ten);
    ADD_FAILURE();
  } catch (const std::exception& err) {
    EXPECT_EQ(std::string(err.what()), "erasure decode: reconstruct: too few shards given");
  }
  // A record with index 14 is ignored.
  ShardBlock odd{.OriginalCID = r.CID, .ShardIndex = 14, .OriginalLen = 256, .ShardData = "x"};
  std::string rec = MarshalShard(odd);
  auto odd_cid = mf::Cid::Sum(mf::kCodecRaw, rec);
  store->RawBlockstore().Put(Block{odd_cid, rec});
  ten[0] = odd_cid;
  EXPECT_THROW(ErasureRecover(*store, ten), Error);
  EXPECT_FALSE(UnmarshalShard("not cbor").has_value());
}

}  // namespace
}  // namespace velk::cas
