#include "internal/outbox/outbox.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/store/store.h"

namespace velk::outbox {
namespace {

class TempDB {
 public:
  TempDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velk-outbox-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    st = store::New(dir_ + "/velk.db");
  }
  ~TempDB() {
    st.reset();
    std::filesystem::remove_all(dir_);
  }
  std::unique_ptr<store::Store> st;

 private:
  std::string dir_;
};

TEST(Outbox, EnvelopeRoundTripAndJunk) {
  MsgEnvelope e{.ID = "1-credit",
                .Type = "credit",
                .From = "did:key:zA",
                .To = "did:key:zB",
                .Payload = {{"amount", 5}},
                .TS = 7,
                .Ack = true};
  auto back = Decode(Encode(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Type, "credit");
  EXPECT_EQ(back->Payload["amount"], 5);
  EXPECT_TRUE(back->Ack);
  for (std::string junk : {"", "{", "[]", R"({"type":1,"payload":{}})", R"({"type":"credit"})",
                           R"({"action":"transfer"})"}) {
    EXPECT_FALSE(Decode(junk)) << junk;
  }
  EXPECT_EQ(TopicOf("credit"), "/velk/credits");
  EXPECT_EQ(TopicOf("attest"), "/velk/reputation");
  EXPECT_EQ(TopicOf("dm"), "");
}

TEST(Outbox, EntriesRetryWithGrowingDelayAndStop) {
  TempDB db;
  Outbox box(*db.st, "did:key:zA");
  std::string id = box.EnqueueOutbox("credit", "did:key:zB", {{"amount", 5}}, true);
  const int64_t t0 = db.st->DB().QueryRow("SELECT created_at FROM outbox")->Int(0);
  auto due = box.Due(t0, 10);
  ASSERT_EQ(due.size(), 1u);
  auto env = Decode(due[0].Envelope);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->From, "did:key:zA");
  EXPECT_EQ(env->To, "did:key:zB");
  int64_t now = t0;
  int64_t last_gap = 0;
  int tries = 0;
  while (!box.Due(now + 24LL * 3600 * 1000, 10).empty() && tries < 20) {
    box.Tried(id, now);
    const int64_t next = db.st->DB().QueryRow("SELECT next_retry FROM outbox")->Int(0);
    EXPECT_GE(next - now, last_gap);
    EXPECT_TRUE(box.Due(next - 1, 10).empty());
    last_gap = next - now;
    now = next;
    tries++;
  }
  EXPECT_LT(tries, 20) << "an entry without acknowledgement is tried without end";
  box.Acked(id);
  EXPECT_TRUE(box.Due(t0, 10).empty());
  EXPECT_EQ(box.Expire(t0 + 8LL * 24 * 3600 * 1000), 1);
}

TEST(Outbox, DeliverDispatchesByType) {
  TempDB db;
  Outbox box(*db.st, "");
  int got = 0;
  box.Handle("credit", [&](const MsgEnvelope&) { got++; });
  EXPECT_TRUE(box.Deliver({.Type = "credit"}));
  EXPECT_FALSE(box.Deliver({.Type = "attest"}));
  EXPECT_EQ(got, 1);
}

}  // namespace
}  // namespace velk::outbox
