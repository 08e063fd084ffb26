// Bitswap messages: encoding per version, and the decoder as the boundary for peers' bytes.
#include "lib/bitswap/message.h"

#include <gtest/gtest.h>

#include <random>

#include "lib/libp2p/core/error.h"
#include "message.pb.h"

namespace bitswap {
namespace {

mf::Cid RawCID(std::string_view data) { return mf::Cid::Sum(mf::kCodecRaw, data); }

Message Sample() {
  Message m;
  m.Wantlist = {
      Entry{.Cid = RawCID("a"), .Priority = 7, .Type = WantType::kHave, .SendDontHave = true},
      Entry{.Cid = RawCID("b"), .Priority = 1, .Cancel = true}};
  m.Full = true;
  m.Blocks = {BlockData{EncodePrefix(RawCID("c")), "c"}};
  m.Presences = {Presence{RawCID("d"), true}, Presence{RawCID("e"), false}};
  m.PendingBytes = 42;
  return m;
}

TEST(Message, RoundTripPerVersion) {
  Message m = Sample();
  EXPECT_EQ(Decode(Encode(m, Version::k120), Limits{}), m);

  // 1.1.0: no presences, no want types (a want-have reads as a want-block), no pending bytes.
  Message v110 = Decode(Encode(m, Version::k110), Limits{});
  EXPECT_TRUE(v110.Presences.empty());
  ASSERT_EQ(v110.Wantlist.size(), 2u);
  EXPECT_EQ(v110.Wantlist[0].Type, WantType::kBlock);
  EXPECT_EQ(v110.Blocks, m.Blocks);
  EXPECT_EQ(v110.PendingBytes, 0);

  // 1.0.0: blocks without prefix.
  Message v100 = Decode(Encode(m, Version::k100), Limits{});
  ASSERT_EQ(v100.Blocks.size(), 1u);
  EXPECT_EQ(v100.Blocks[0].Prefix, "");
  EXPECT_EQ(v100.Blocks[0].Data, "c");
}

TEST(Message, VersionsOfProtocolIds) {
  EXPECT_EQ(VersionOf("/ipfs/bitswap/1.2.0"), Version::k120);
  EXPECT_EQ(VersionOf("/ipfs/bitswap/1.1.0"), Version::k110);
  EXPECT_EQ(VersionOf("/ipfs/bitswap/1.0.0"), Version::k100);
  EXPECT_EQ(VersionOf("/ipfs/bitswap"), Version::k100);
}

TEST(Message, PrefixAndHashCID) {
  auto cid = RawCID("hello");
  EXPECT_EQ(DecodePrefix(EncodePrefix(cid)), PrefixOf(cid));
  EXPECT_EQ(HashCID(PrefixOf(cid), "hello"), cid);
  EXPECT_NE(HashCID(PrefixOf(cid), "other"), cid);
  Prefix odd = PrefixOf(cid);
  odd.HashCode = 0x13;  // sha2-512: not computed here
  EXPECT_FALSE(HashCID(odd, "hello").has_value());
  odd = PrefixOf(cid);
  odd.HashLength = 20;
  EXPECT_FALSE(HashCID(odd, "hello").has_value());
  auto v0 = mf::Cid(0, mf::kCodecDagPB, mf::Sum(mf::kSha2_256, "x"));
  EXPECT_EQ(HashCID(V0Prefix(), "x"), v0);
}

TEST(Message, MalformedInputIsRefused) {
  auto entry_with = [](std::string block, int type = 0) {
    pb::Message m;
    auto* e = m.mutable_wantlist()->add_entries();
    e->set_block(std::move(block));
    e->set_wanttype(static_cast<pb::Message::Wantlist::WantType>(type));
    return m.SerializeAsString();
  };
  auto payload_with = [](std::string prefix) {
    pb::Message m;
    auto* b = m.add_payload();
    b->set_prefix(std::move(prefix));
    b->set_data("x");
    return m.SerializeAsString();
  };
  auto presence_with = [](std::string cid, int type) {
    pb::Message m;
    auto* p = m.add_blockpresences();
    p->set_cid(std::move(cid));
    p->set_type(static_cast<pb::Message::BlockPresenceType>(type));
    return m.SerializeAsString();
  };
  auto many_entries = [](int n) {
    pb::Message m;
    for (int i = 0; i < n; i++) m.mutable_wantlist()->add_entries()->set_block(RawCID("z").Bytes());
    return m.SerializeAsString();
  };
  std::string good = RawCID("ok").Bytes();
  struct Case {
    const char* name;
    std::string bytes;
    libp2p::Errc code;
  };
  const std::vector<Case> cases = {
      {"not protobuf", std::string("\xff\xff\xff\xff", 4), libp2p::Errc::kMalformed},
      {"truncated field", std::string("\x0a\x10\x01", 3), libp2p::Errc::kMalformed},
      {"empty CID", entry_with(""), libp2p::Errc::kMalformed},
      {"garbage CID", entry_with("\x01\x55\x12"), libp2p::Errc::kMalformed},
      {"CID with trailing bytes", entry_with(good + "x"), libp2p::Errc::kMalformed},
      {"unknown want type", entry_with(good, 9), libp2p::Errc::kMalformed},
      {"empty prefix", payload_with(""), libp2p::Errc::kMalformed},
      {"prefix cut short", payload_with("\x01\x55"), libp2p::Errc::kMalformed},
      {"prefix with trailing byte", payload_with(EncodePrefix(RawCID("a")) + std::string(1, '\0')),
       libp2p::Errc::kMalformed},
      {"prefix version 7", payload_with("\x07\x55\x12\x20"), libp2p::Errc::kMalformed},
      {"prefix digest 4096", payload_with(std::string("\x01\x55\x12\x80\x20", 5)),
       libp2p::Errc::kMalformed},
      {"bad presence CID", presence_with("nope", 0), libp2p::Errc::kMalformed},
      {"unknown presence type", presence_with(good, 5), libp2p::Errc::kMalformed},
      {"too many entries", many_entries(1025), libp2p::Errc::kLimit},
  };
  for (const auto& c : cases) {
    try {
      Decode(c.bytes, Limits{});
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const libp2p::Error& e) {
      EXPECT_EQ(e.Code(), c.code) << c.name << ": " << e.what();
    }
  }
  EXPECT_EQ(Decode(many_entries(1024), Limits{}).Wantlist.size(), 1024u);
}

// Random mutations of a valid message either decode or throw libp2p::Error; nothing else.
TEST(Message, RandomMutationsNeverCrash) {
  std::string valid = Encode(Sample(), Version::k120);
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; i++) {
    std::string b = valid;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; f++) b[rng() % b.size()] = static_cast<char>(rng());
    if (rng() % 3 == 0) b.resize(rng() % b.size());
    try {
      Decode(b, Limits{});
    } catch (const libp2p::Error&) {
    }
  }
}

}  // namespace
}  // namespace bitswap
