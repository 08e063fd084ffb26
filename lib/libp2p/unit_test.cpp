// Pure pieces of the stack: the Noise XX state machine and cipher, yamux headers,
// multistream messages, the peer store, the connection manager's choice and the dial ranker.
#include <gtest/gtest.h>

#include <thread>

#include "lib/libp2p/connmgr/connmgr.h"
#include "lib/libp2p/core/crypto.h"
#include "lib/libp2p/host/host.h"
#include "lib/libp2p/mss/mss.h"
#include "lib/libp2p/mux/yamux/frame.h"
#include "lib/libp2p/peerstore/peerstore.h"
#include "lib/libp2p/sec/noise/handshake.h"

namespace p2p {
namespace {

using noise::CipherState;
using noise::Handshake;

struct Done {
  CipherState i_send, i_recv, r_send, r_recv;
};

Done RunXX(Handshake& i, Handshake& r) {
  EXPECT_EQ(r.ReadMessage(i.WriteMessage("")), "");
  EXPECT_EQ(i.ReadMessage(r.WriteMessage("from responder")), "from responder");
  EXPECT_EQ(r.ReadMessage(i.WriteMessage("from initiator")), "from initiator");
  EXPECT_TRUE(i.Complete() && r.Complete());
  Done d;
  i.Split(d.i_send, d.i_recv);
  r.Split(d.r_send, d.r_recv);
  return d;
}

TEST(Noise, XXAgreesOnKeysAndStatics) {
  Handshake i(true, Handshake::GeneratePrivate()), r(false, Handshake::GeneratePrivate());
  Done d = RunXX(i, r);
  EXPECT_EQ(i.RemoteStatic(), r.LocalStaticPublic());
  EXPECT_EQ(r.RemoteStatic(), i.LocalStaticPublic());
  EXPECT_EQ(i.HandshakeHash(), r.HandshakeHash());
  for (const std::string msg : {std::string(""), std::string("hello"), std::string(65519, 'z')}) {
    std::string ct;
    d.i_send.EncryptWithAd("", msg, ct);
    size_t n = 0;
    ASSERT_TRUE(d.r_recv.DecryptWithAd("", ct.data(), ct.size(), n));
    EXPECT_EQ(std::string(ct.data(), n), msg);
  }
}

TEST(Noise, TamperedMessagesFail) {
  Handshake i(true, Handshake::GeneratePrivate()), r(false, Handshake::GeneratePrivate());
  r.ReadMessage(i.WriteMessage(""));
  std::string m2 = r.WriteMessage("payload");
  m2[40] ^= 1;  // inside the encrypted static key
  EXPECT_THROW(i.ReadMessage(m2), Error);
  Handshake i2(true, Handshake::GeneratePrivate());
  EXPECT_THROW(i2.ReadMessage("x"), Error);  // not its turn
  Handshake r2(false, Handshake::GeneratePrivate());
  EXPECT_THROW(r2.ReadMessage("short"), Error);

  Handshake a(true, Handshake::GeneratePrivate()), b(false, Handshake::GeneratePrivate());
  Done d = RunXX(a, b);
  std::string ct;
  d.i_send.EncryptWithAd("", "secret", ct);
  ct.back() ^= 1;
  size_t n;
  EXPECT_FALSE(d.r_recv.DecryptWithAd("", ct.data(), ct.size(), n));
  EXPECT_FALSE(d.r_recv.DecryptWithAd("", ct.data(), 5, n));  // shorter than a tag
}

TEST(Identity, SignAndVerifyWithProtobufKey) {
  auto k = PrivateKey::GenerateEd25519();
  auto sig = k.Sign("msg");
  EXPECT_TRUE(VerifySignature(k.PublicKeyProto(), "msg", sig));
  EXPECT_FALSE(VerifySignature(k.PublicKeyProto(), "other", sig));
  EXPECT_FALSE(VerifySignature("garbage", "msg", sig));
  EXPECT_EQ(k.ID(), PeerId::FromPublicKeyProto(k.PublicKeyProto()));
  EXPECT_EQ(k.ID().ToString().rfind("12D3KooW", 0), 0u);
  EXPECT_THROW(PrivateKey::FromEd25519("short"), Error);
}

TEST(Yamux, HeaderRoundTripAndRefusals) {
  yamux::Header h{0, yamux::Type::kWindowUpdate, yamux::kSYN | yamux::kACK, 0x01020304, 0xfffffff0};
  auto bytes = yamux::EncodeHeader(h);
  ASSERT_EQ(bytes.size(), yamux::kHeaderLen);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x01\x00\x03", 4));
  auto back = yamux::DecodeHeader(bytes.data());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->stream_id, h.stream_id);
  EXPECT_EQ(back->length, h.length);
  EXPECT_EQ(back->flags, h.flags);
  auto bad = bytes;
  bad[0] = 1;
  EXPECT_FALSE(yamux::DecodeHeader(bad.data()));
  bad = bytes;
  bad[1] = 4;
  EXPECT_FALSE(yamux::DecodeHeader(bad.data()));
}

TEST(Multistream, MessageEncoding) {
  EXPECT_EQ(mss::Encode("/multistream/1.0.0"), std::string("\x13/multistream/1.0.0\n"));
  EXPECT_EQ(mss::Encode("na"), std::string("\x03na\n"));
}

TEST(Peerstore, AddressLifetimesProtocolsAndLatency) {
  Peerstore ps;
  auto p = PrivateKey::GenerateEd25519().ID();
  auto a = Multiaddr::Parse("/ip4/1.2.3.4/tcp/1");
  auto b = Multiaddr::Parse("/ip4/1.2.3.4/tcp/2/p2p/" + p.ToString());
  ps.AddAddrs(p, {a}, std::chrono::milliseconds(50));
  ps.AddAddrs(p, {b}, kConnectedAddrTTL);
  auto addrs = ps.Addrs(p);
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[1], Multiaddr::Parse("/ip4/1.2.3.4/tcp/2"));  // "/p2p/" removed
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(ps.Addrs(p).size(), 1u);  // the short-lived one expired
  ps.UpdateAddrs(p, kConnectedAddrTTL, Duration::zero());
  EXPECT_TRUE(ps.Addrs(p).empty());

  ps.SetProtocols(p, {"/a", "/b"});
  EXPECT_EQ(ps.SupportsProtocols(p, {"/b", "/c", "/a"}), (std::vector<std::string>{"/b", "/a"}));
  ps.RemoveProtocols(p, {"/a"});
  EXPECT_EQ(ps.GetProtocols(p), std::vector<std::string>{"/b"});

  EXPECT_EQ(ps.LatencyEWMA(p).count(), 0);
  ps.RecordLatency(p, std::chrono::milliseconds(100));
  ps.RecordLatency(p, std::chrono::milliseconds(200));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(ps.LatencyEWMA(p)).count(), 110);

  auto other = PrivateKey::GenerateEd25519();
  EXPECT_THROW(ps.AddPubKey(p, other.PublicKeyProto()), Error);
  EXPECT_TRUE(ps.PubKey(p).has_value());  // from the identity peer ID itself
}

TEST(ConnManagerChoice, KeepsProtectedYoungAndValuable) {
  ConnManager cm(ConnManagerOptions{2, 3, std::chrono::seconds(10), std::chrono::seconds(1)});
  auto now = std::chrono::system_clock::now();
  std::vector<ConnInfo> conns;
  std::vector<PeerId> peers;
  for (int i = 0; i < 6; i++) {
    peers.push_back(PrivateKey::GenerateEd25519().ID());
    ConnInfo c;
    c.ID = std::to_string(i);
    c.RemotePeer = peers.back();
    c.Opened = now - std::chrono::seconds(i == 5 ? 1 : 60);  // the last one is young
    conns.push_back(c);
  }
  cm.Protect(peers[0], "bootstrap");
  cm.TagPeer(peers[1], "useful", 100);
  auto victims = cm.SelectForTrim(conns, now);
  // Six open, low water two: four go, never the protected or the young one, and the
  // valuable peer only after the others.
  ASSERT_EQ(victims.size(), 4u);
  EXPECT_EQ(victims.back(), "1");
  for (const auto& v : victims) {
    EXPECT_NE(v, "0");
    EXPECT_NE(v, "5");
  }
  EXPECT_TRUE(cm.SelectForTrim({conns[0], conns[1]}, now).empty());  // under high water
  EXPECT_FALSE(cm.Unprotect(peers[0], "bootstrap"));
}

TEST(DialRanker, LocalFirstRelayLast) {
  auto plan = DefaultDialRanker(
      {Multiaddr::Parse("/ip4/8.8.8.8/tcp/1/p2p-circuit"), Multiaddr::Parse("/ip4/8.8.8.8/tcp/1"),
       Multiaddr::Parse("/ip4/127.0.0.1/tcp/1"), Multiaddr::Parse("/ip4/8.8.8.8/tcp/2/ws")});
  ASSERT_EQ(plan.size(), 4u);
  EXPECT_EQ(plan[0].Addr, Multiaddr::Parse("/ip4/127.0.0.1/tcp/1"));
  EXPECT_EQ(plan[0].Delay.count(), 0);
  EXPECT_EQ(plan[1].Addr, Multiaddr::Parse("/ip4/8.8.8.8/tcp/1"));
  EXPECT_EQ(plan.back().Addr, Multiaddr::Parse("/ip4/8.8.8.8/tcp/1/p2p-circuit"));
  for (size_t i = 1; i < plan.size(); i++) EXPECT_GE(plan[i].Delay, plan[i - 1].Delay);
}

}  // namespace
}  // namespace p2p
