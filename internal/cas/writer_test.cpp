#include "internal/cas/writer.h"

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/cas/erasure.h"
#include "internal/cas/testutil.h"
#include "test/support/error_text.h"

namespace velk::cas {
namespace {

using testing::DIDKeyResolver;
using testing::MemIndex;
using testing::NewKey;
using testing::TempDir;

using testsupport::ErrorText;

class RecordingPusher : public BlockPusher {
 public:
  void Provide(const mf::Cid& c) override { provided.push_back(c); }
  void ProvideAsync(const mf::Cid& c) override { provided.push_back(c); }
  std::vector<mf::Cid> provided;
};

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = Store::NewStore(DatastoreFolder(dir_.path()));
    writer_ = std::make_unique<CASWriter>(&index_, store_.get(), node_.did, node_.priv);
    log::SetSink([this](std::string_view line, bool) { lines_.emplace_back(line); });
  }
  void TearDown() override { log::SetSink(nullptr); }

  TempDir dir_;
  testing::Key node_ = NewKey();
  MemIndex index_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<CASWriter> writer_;
  std::vector<std::string> lines_;
};

TEST_F(WriterTest, SameRecordTwiceGivesTwoSignedIndexedBlocks) {
  mf::Cid a = writer_->WriteTypedBlock(node_.did, kTypeAttestation, "same");
  mf::Cid b = writer_->WriteTypedBlock(node_.did, kTypeAttestation, "same");
  EXPECT_NE(a, b);  // the time stamps differ
  store_->SetKeyResolver(DIDKeyResolver());
  for (const auto& c : {a, b}) {
    Envelope e = store_->Get(c);
    EXPECT_EQ(e.Type, kTypeAttestation);
    auto meta = index_.GetBlockMeta(c.ToString());
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->FetchedFrom, "local");
    EXPECT_EQ(meta->Size, 4);
    EXPECT_EQ(meta->Author, node_.did);
  }
}

// A credit event big enough for shards is stored with 14 of them, recoverable from any 10, and
// announced root first; a small one gets no shards and no announcement.
TEST_F(WriterTest, ErasureWriterStoresShardsAndAnnouncesThem) {
  RecordingPusher pusher;
  writer_->SetPusher(&pusher);
  const std::string big = R"({"id":"e1","reason":")" + std::string(400, 'x') + R"("})";
  auto w = writer_->WriteCreditEventWithErasure(node_.did, big);
  ASSERT_EQ(w.Shards.size(), size_t(kTotalShards));
  ASSERT_EQ(pusher.provided.size(), 1u + kTotalShards);
  EXPECT_EQ(pusher.provided[0], w.CID);
  EXPECT_TRUE(std::equal(w.Shards.begin(), w.Shards.end(), pusher.provided.begin() + 1));
  EXPECT_NE(std::find(lines_.begin(), lines_.end(),
                      "[cas-distribute] provided root " + w.CID.ToString().substr(0, 16) +
                          " + 14 shards to DHT"),
            lines_.end());
  EXPECT_TRUE(index_.GetBlockMeta(w.CID.ToString()));
  std::vector<mf::Cid> ten(w.Shards.begin() + 4, w.Shards.end());
  Envelope back = ErasureRecover(*store_, ten);
  EXPECT_EQ(back.Payload, store_->Get(w.CID).Payload);

  pusher.provided.clear();
  auto small = writer_->WriteCreditEventWithErasure(node_.did, R"({"id":"e2"})");
  EXPECT_TRUE(small.Shards.empty());
  EXPECT_TRUE(pusher.provided.empty());
  EXPECT_EQ(ErrorText([&] {
              writer_->WriteCreditEventWithErasure(node_.did, "{not json");
            }).rfind("marshal credit event: ", 0),
            0u);
}

TEST_F(WriterTest, RefusesToSignAsADIDWhoseKeyItDoesNotHold) {
  auto other = NewKey();
  EXPECT_EQ(ErrorText([&] { writer_->WriteDAG(other.did, "{}"); }),
            "sign dag: no private key held for author " + other.did);
  EXPECT_TRUE(store_->AllKeys().empty());
  writer_->AddKey(other.did, other.priv);
  mf::Cid c = writer_->WriteDAG(other.did, "{}");
  store_->SetKeyResolver(DIDKeyResolver());
  EXPECT_EQ(store_->Get(c).Author, other.did);
}

TEST_F(WriterTest, ForeignBlocksAreUnsignedAndIdempotent) {
  mf::Cid a = writer_->WriteForeignBlock("did:key:zOther", kTypeCognitiveUnit, "unit", 42);
  mf::Cid b = writer_->WriteForeignBlock("did:key:zOther", kTypeCognitiveUnit, "unit", 42);
  EXPECT_EQ(a, b);
  EXPECT_EQ(store_->AllKeys().size(), 1u);
  EXPECT_EQ(index_.GetBlockMeta(a.ToString())->FetchedFrom, "remote");
  EXPECT_EQ(store_->Get(a).Timestamp, 42);
  store_->SetKeyResolver(DIDKeyResolver());
  EXPECT_EQ(ErrorText([&] { store_->Get(a); }),
            "signature check: TAMPER DETECTED: block from did:key:zOther has no signature "
            "(stripped or forged)");
}

TEST_F(WriterTest, EmptyPayloadIsStoredButOnlyWarnsAboutTheIndex) {
  mf::Cid c = writer_->WriteTypedBlock(node_.did, kTypeTemplate, "");
  EXPECT_TRUE(store_->Has(c));
  EXPECT_FALSE(index_.GetBlockMeta(c.ToString()));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(
      lines_[0].rfind(
          "[cas-writer] WARN: index block " + c.ToString().substr(0, 16) + ": index block ", 0),
      0u)
      << lines_[0];
}

TEST_F(WriterTest, EventsWithTheirOwnSignatureAreStoredAsGiven) {
  mf::Cid bad_len = writer_->WriteEvent(node_.did, "transfer", R"({"amount": 5})", "xyz");
  EXPECT_TRUE(index_.GetBlockMeta(bad_len.ToString()));
  store_->SetKeyResolver(DIDKeyResolver());
  EXPECT_EQ(ErrorText([&] { store_->Get(bad_len); }),
            "signature check: signature verification error: invalid signature length: 3");
  mf::Cid bad_sig = writer_->WriteEvent(node_.did, "transfer", "{}", std::string(64, 's'));
  EXPECT_EQ(
      ErrorText([&] { store_->Get(bad_sig); }),
      "signature check: TAMPER DETECTED: invalid signature for author " + node_.did + " on block");
  mf::Cid good =
      writer_->WriteEvent(node_.did, "transfer", " { \"amount\" : 5, \"memo\": \"a b\" } ");
  EXPECT_EQ(store_->Get(good).Payload,
            R"({"event_type":"transfer","payload":{"amount":5,"memo":"a b"}})");
  EXPECT_EQ(ErrorText([&] { writer_->WriteEvent(node_.did, "t", "{nope"); }),
            "marshal event: invalid JSON");
}

TEST_F(WriterTest, TaskEventsAndCheckpoints) {
  mf::Cid t = writer_->WriteTaskEvent(node_.did, "t-1", "accepted", R"({"by": "me"})");
  EXPECT_EQ(
      store_->Get(t).Payload,
      R"({"action":"accepted","event_type":"task_accepted","payload":{"by":"me"},"task_id":"t-1"})");
  mf::Cid cp = writer_->WriteCheckpoint(node_.did, "cp", {t});
  Envelope e = store_->Get(cp);
  EXPECT_EQ(e.Type, kTypeCheckpoint);
  EXPECT_EQ(e.LinkCIDs(), std::vector<mf::Cid>{t});
  struct Case {
    std::function<mf::Cid()> write;
    BlockType type;
  };
  for (const auto& c : std::vector<Case>{
           {[&] { return writer_->WriteReceipt(node_.did, "r"); }, kTypeKnowledgeReceipt},
           {[&] { return writer_->WriteOntologyPatch(node_.did, "[]"); }, kTypeOntologyPatch},
           {[&] { return writer_->WriteCreditEvent(node_.did, "{}"); }, kTypeEvent},
           {[&] { return writer_->WriteTemplate(node_.did, "t"); }, kTypeTemplate}}) {
    EXPECT_EQ(store_->Get(c.write()).Type, c.type);
  }
}

TEST_F(WriterTest, PusherAnnouncesEveryWrite) {
  mf::Cid quiet = writer_->WriteTypedBlock(node_.did, kTypeEvent, "no pusher");
  RecordingPusher pusher;
  writer_->SetPusher(&pusher);
  mf::Cid loud = writer_->WriteTypedBlock(node_.did, kTypeEvent, "pusher");
  EXPECT_EQ(pusher.provided, std::vector<mf::Cid>{loud});
  EXPECT_TRUE(store_->Has(quiet));
}

TEST_F(WriterTest, ClosedStoreFailsTheWrite) {
  store_->Close();
  EXPECT_EQ(ErrorText([&] { writer_->WriteReceipt(node_.did, "r"); }),
            "cas put receipt: store closed");
}

}  // namespace
}  // namespace velk::cas
