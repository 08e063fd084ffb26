#include "internal/cas/store.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/cas/testutil.h"
#include "test/support/error_text.h"

namespace velk::cas {
namespace {

using testing::DIDKeyResolver;
using testing::NewKey;
using testing::TempDir;

using testsupport::ErrorText;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = Store::NewStore(DatastoreFolder(dir_.path())); }
  Envelope Signed(const testing::Key& k, std::string payload) {
    Envelope e = NewEnvelope(kTypeEvent, k.did, std::move(payload));
    e.Sign(k.priv);
    return e;
  }
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, PutTwiceStoresOnceAndGetReturnsTheEnvelope) {
  auto k = NewKey();
  Envelope e = Signed(k, "hello");
  mf::Cid a = store_->Put(e);
  mf::Cid b = store_->Put(e);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, e.ComputeCID().first);
  EXPECT_EQ(store_->AllKeys().size(), 1u);
  store_->SetKeyResolver(DIDKeyResolver());
  Envelope got = store_->Get(a);
  EXPECT_EQ(got.Marshal(), e.Marshal());
  EXPECT_TRUE(store_->Has(a));
}

TEST_F(StoreTest, FirstWriteWinsForOneCID) {
  auto k = NewKey();
  Envelope unsigned_one = NewEnvelope(kTypeEvent, k.did, "x");
  Envelope signed_one = unsigned_one;
  signed_one.Sign(k.priv);
  mf::Cid cid = store_->Put(signed_one);
  EXPECT_EQ(store_->Put(unsigned_one), cid);
  EXPECT_EQ(store_->GetRaw(cid).Data, signed_one.Marshal());
}

TEST_F(StoreTest, BlocksSurviveAReopen) {
  auto k = NewKey();
  std::vector<std::pair<mf::Cid, std::string>> written;
  for (int i = 0; i < 20; ++i) {
    Envelope e = Signed(k, std::string(1000 + i * 997, static_cast<char>('a' + i)));
    written.emplace_back(store_->Put(e), e.Marshal());
  }
  store_->Close();
  store_ = Store::NewStore(DatastoreFolder(dir_.path()));
  store_->SetKeyResolver(DIDKeyResolver());
  EXPECT_EQ(store_->AllKeys().size(), written.size());
  for (const auto& [cid, bytes] : written) {
    Envelope got = store_->Get(cid);
    EXPECT_EQ(got.Marshal(), bytes);
    EXPECT_EQ(got.ComputeCID().first, cid);
  }
}

TEST_F(StoreTest, FlippedByteIsRefusedByTheIntegrityCheck) {
  auto k = NewKey();
  Envelope e = Signed(k, "payload bytes");
  mf::Cid cid = store_->Put(e);
  std::string bytes = store_->GetRaw(cid).Data;
  size_t at = bytes.find("payload");
  bytes[at] ^= 0x01;
  store_->Delete(cid);
  store_->RawBlockstore().Put(Block{cid, bytes});
  Envelope tampered = UnmarshalEnvelope(bytes);
  std::string want = "CID integrity check failed: stored data tampered (expected " +
                     cid.ToString().substr(0, 16) + ", got " +
                     tampered.ComputeCID().first.ToString().substr(0, 16) + ")";
  EXPECT_EQ(ErrorText([&] { store_->Get(cid); }), want);
  // A flip that breaks the encoding fails earlier, at decoding.
  store_->Delete(cid);
  store_->RawBlockstore().Put(Block{cid, "\xa5" + bytes.substr(1, 3)});
  EXPECT_EQ(ErrorText([&] { store_->Get(cid); }).rfind("unmarshal: cbor decode: ", 0), 0u);
}

TEST_F(StoreTest, SignatureChecksOnRead) {
  auto node = NewKey(), other = NewKey();
  Envelope bare = NewEnvelope(kTypeEvent, node.did, "unsigned");
  mf::Cid bare_cid = store_->Put(bare);
  EXPECT_NO_THROW(store_->Get(bare_cid));  // no resolver: no signature check

  store_->SetKeyResolver(DIDKeyResolver());
  EXPECT_EQ(ErrorText([&] { store_->Get(bare_cid); }),
            "signature check: TAMPER DETECTED: block from " + node.did +
                " has no signature (stripped or forged)");

  EXPECT_NO_THROW(store_->Get(store_->Put(Signed(node, "mine"))));

  Envelope forged = NewEnvelope(kTypeEvent, other.did, "theirs");
  forged.Sign(node.priv);
  mf::Cid forged_cid = store_->Put(forged);
  EXPECT_EQ(
      ErrorText([&] { store_->Get(forged_cid); }),
      "signature check: TAMPER DETECTED: invalid signature for author " + other.did + " on block");

  Envelope unknown = NewEnvelope(kTypeEvent, "did:web:example.com", "x");
  unknown.Sign(node.priv);
  mf::Cid unknown_cid = store_->Put(unknown);
  EXPECT_EQ(ErrorText([&] { store_->Get(unknown_cid); }),
            "signature check: unverifiable block: cannot resolve key for author "
            "did:web:example.com: invalid did:key format");

  Envelope short_sig = NewEnvelope(kTypeEvent, node.did, "y");
  short_sig.Signature = "short";
  mf::Cid short_cid = store_->Put(short_sig);
  EXPECT_EQ(ErrorText([&] { store_->Get(short_cid); }),
            "signature check: signature verification error: invalid signature length: 5");
}

TEST_F(StoreTest, SizeLimitAppliesToTheSignableBytes) {
  auto k = NewKey();
  Envelope e;
  e.Type = 1;
  e.Author = "a";
  e.Timestamp = 0;
  // Overhead of this envelope: a4 01 01 02 61 61 03 5a <4 bytes> 04 00 = 14 bytes.
  e.Payload.assign(kMaxBlockSize - 14, 'z');
  ASSERT_EQ(e.signable().size(), kMaxBlockSize);
  e.Sign(k.priv);  // the signature may take the stored block past the limit
  EXPECT_NO_THROW(store_->Put(e));
  e.Payload.push_back('z');
  EXPECT_EQ(ErrorText([&] { store_->Put(e); }), "block too large: 4194305 > 4194304");
}

TEST_F(StoreTest, AnAuthorThatIsNotTextIsRefused) {
  Envelope e = NewEnvelope(kTypeEvent, std::string("did:\xff"), "x");
  EXPECT_EQ(ErrorText([&] { store_->Put(e); }),
            "compute cid: cbor encode: invalid UTF-8 in author");
}

TEST_F(StoreTest, CloseIsIdempotentAndLaterCallsFail) {
  mf::Cid cid = store_->Put(NewEnvelope(kTypeEvent, "a", "x"));
  store_->Close();
  EXPECT_NO_THROW(store_->Close());
  EXPECT_EQ(ErrorText([&] { store_->Put(NewEnvelope(kTypeEvent, "a", "y")); }), "store closed");
  EXPECT_EQ(ErrorText([&] { store_->Get(cid); }), "blockstore get: datastore closed");
}

TEST_F(StoreTest, ListedKeysAreRawCIDsOfTheSameMultihash) {
  Envelope e = NewEnvelope(kTypeEvent, "a", "x");
  mf::Cid cid = store_->Put(e);
  auto keys = store_->AllKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].Codec(), mf::kCodecRaw);
  EXPECT_EQ(keys[0].Hash(), cid.Hash());
  EXPECT_EQ(ErrorText([&] { store_->Get(keys[0]); }).rfind("CID integrity check failed", 0), 0u);
  EXPECT_EQ(store_->Get(EnvelopeCID(keys[0])).Payload, "x");
  EXPECT_TRUE(Is(Error::Wrap("x", Error(ErrBlockNotFound)), ErrBlockNotFound));
  try {
    store_->Get(mf::Cid::Sum(mf::kCodecDagCBOR, "absent"));
    ADD_FAILURE();
  } catch (const Error& err) {
    EXPECT_TRUE(Is(err, ErrBlockNotFound));
    EXPECT_STREQ(err.what(), "blockstore get: block not found");
  }
}

TEST_F(StoreTest, NonEnvelopeBytesNeverComeBackAsAnEnvelope) {
  mf::Cid cid = mf::Cid::Sum(mf::kCodecDagCBOR, "shard");
  store_->RawBlockstore().Put(Block{cid, "\x83\x01\x02\x03 shard record"});
  EXPECT_EQ(ErrorText([&] { store_->Get(cid); }).rfind("unmarshal: cbor decode: ", 0), 0u);
  store_->RawBlockstore().Put(Block{mf::Cid::Sum(0x71, "s2"), std::string("\x81\x01", 2)});
  EXPECT_EQ(ErrorText([&] { store_->Get(mf::Cid::Sum(0x71, "s2")); }),
            "unmarshal: cbor decode: envelope must be a CBOR map");
}

TEST_F(StoreTest, VerifiedBlockstoreWritesOnlyCorrectlySignedEnvelopes) {
  auto k = NewKey();
  VerifiedBlockstore vbs(store_->RawBlockstore(), DIDKeyResolver());
  Envelope e = Signed(k, "exchange");
  std::string bytes = e.Marshal();
  mf::Cid over_full = mf::Cid::Sum(mf::kCodecDagCBOR, bytes);
  mf::Cid right = e.ComputeCID().first;
  EXPECT_EQ(ErrorText([&] {
              vbs.Put(Block{over_full, bytes});
            }),
            "verified put: CID mismatch: computed " + right.ToString() + " != block " +
                over_full.ToString());
  Envelope bare = NewEnvelope(kTypeEvent, k.did, "bare");
  EXPECT_EQ(ErrorText([&] {
              vbs.Put(Block{bare.ComputeCID().first, bare.Marshal()});
            }),
            "verified put: block from " + k.did + " has no signature (rejected)");
  EXPECT_EQ(ErrorText([&] {
              vbs.Put(Block{right, "junk"});
            }).rfind("verified put: unmarshal: ", 0),
            0u);
  Envelope forged = NewEnvelope(kTypeEvent, k.did, "forged");
  forged.Sign(NewKey().priv);
  EXPECT_EQ(ErrorText([&] {
              vbs.Put(Block{forged.ComputeCID().first, forged.Marshal()});
            }),
            "verified put: invalid signature for author " + k.did);
  Envelope unknown = NewEnvelope(kTypeEvent, "did:web:example.com", "x");
  unknown.Sign(k.priv);
  EXPECT_EQ(ErrorText([&] {
              vbs.Put(Block{unknown.ComputeCID().first, unknown.Marshal()});
            }),
            "verified put: cannot resolve key for author did:web:example.com: invalid did:key "
            "format");
  Envelope short_sig = NewEnvelope(kTypeEvent, k.did, "y");
  short_sig.Signature = "short";
  EXPECT_EQ(ErrorText([&] {
              vbs.Put(Block{short_sig.ComputeCID().first, short_sig.Marshal()});
            }),
            "verified put: verify: invalid signature length: 5");
  EXPECT_FALSE(vbs.Has(right));

  // PutMany stops at the first refusal and keeps what it wrote before it.
  EXPECT_THROW(vbs.PutMany({Block{right, bytes}, Block{bare.ComputeCID().first, bare.Marshal()}}),
               Error);
  EXPECT_TRUE(vbs.Has(right));
  EXPECT_FALSE(vbs.Has(bare.ComputeCID().first));
  EXPECT_EQ(vbs.Get(right).Data, bytes);
  EXPECT_EQ(vbs.GetSize(right), bytes.size());

  // Altered bytes under the right CID are refused on the way out.
  store_->Delete(right);
  std::string altered = bytes;
  altered[altered.find("exchange")] = 'E';
  store_->RawBlockstore().Put(Block{right, altered});
  EXPECT_EQ(ErrorText([&] { vbs.Get(right); }),
            "verified get: CID integrity failed (tampered data)");
}

TEST_F(StoreTest, ConcurrentUseAndCloseDoNotCrash) {
  auto k = NewKey();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        try {
          mf::Cid c = store_->Put(Signed(k, std::to_string(t * 1000 + i)));
          store_->Get(c);
        } catch (const Error&) {
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  store_->Close();
  for (auto& th : threads) th.join();  // every call either worked or failed cleanly
}

TEST_F(StoreTest, SizeReportsDiskUse) {
  uint64_t before = store_->Size();
  auto k = NewKey();
  for (int i = 0; i < 5; ++i) store_->Put(Signed(k, std::string(200000, static_cast<char>(i))));
  EXPECT_GT(store_->Size(), before);
}

}  // namespace
}  // namespace velk::cas
