// Pure pieces of the stack: the Noise XX state machine and cipher, yamux headers,
// multistream messages, the peer store, the connection manager's choice and the dial ranker.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "lib/libp2p/connmgr/connmgr.h"
#include "lib/libp2p/core/crypto.h"
#include "lib/libp2p/host/host.h"
#include "lib/libp2p/host/obsaddr.h"
#include "lib/libp2p/mss/mss.h"
#include "lib/libp2p/mux/yamux/frame.h"
#include "lib/libp2p/mux/yamux/session.h"
#include "lib/libp2p/peerstore/peerstore.h"
#include "lib/libp2p/record/record.h"
#include "lib/libp2p/sec/noise/handshake.h"
#include "lib/libp2p/testing/pipe.h"
#include "lib/libp2p/testing/testing.h"

namespace libp2p {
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
  for (const std::string& msg : {std::string(""), std::string("hello"), std::string(65519, 'z')}) {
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
  // The first test vector of RFC 8032: the key signs as Ed25519 does, not just consistently.
  auto fromHex = [](std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
      out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
  };
  auto rfc = PrivateKey::FromEd25519(
      fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  EXPECT_EQ(rfc.PublicKeyRaw(),
            fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  EXPECT_EQ(rfc.Sign(""),
            fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                    "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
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

// Peers that others tell us about fill a bounded table: once full, newcomers are not taken
// while every known peer has a live address, and peers left without one make room.
TEST(Peerstore, TableOfPeersIsBounded) {
  Peerstore ps;
  auto addr = Multiaddr::Parse("/ip4/192.0.2.1/tcp/4001");
  std::vector<PeerId> known;
  for (int i = 0; i < 20000; i++) {
    auto p = PrivateKey::GenerateEd25519().ID();
    ps.AddAddrs(p, {addr}, kTempAddrTTL);
    ps.Put(p, "AgentVersion", "x");
    if (known.size() < 100 && !ps.Addrs(p).empty()) known.push_back(p);
  }
  const size_t full = ps.Peers().size();
  EXPECT_LT(full, 20000u);
  auto late = PrivateKey::GenerateEd25519().ID();
  ps.AddAddrs(late, {addr}, kTempAddrTTL);
  EXPECT_TRUE(ps.Addrs(late).empty());  // no room
  for (const auto& p : known) ps.ClearAddrs(p);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // sweeps are a second apart
  ps.AddAddrs(late, {addr}, kTempAddrTTL);
  EXPECT_EQ(ps.Addrs(late), std::vector<Multiaddr>{addr});
  EXPECT_LE(ps.Peers().size(), full);
  EXPECT_FALSE(ps.Get(known[0], "AgentVersion"));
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

// Runs a coroutine to completion on a private loop.
template <class T>
T RunSync(boost::asio::awaitable<T> a) {
  boost::asio::io_context ioc;
  auto f = boost::asio::co_spawn(ioc, std::move(a), boost::asio::use_future);
  ioc.run();
  return f.get();
}

TEST(SimOpen, SelectMessageParsing) {
  struct Case {
    std::string msg;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"select:0", 0},
      {"select:42", 42},
      {"select:18446744073709551615", UINT64_MAX},
      {"select:18446744073709551616", std::nullopt},  // one past 64 bits
      {"select:99999999999999999999", std::nullopt},
      {"select:", std::nullopt},
      {"select:-1", std::nullopt},
      {"select:+1", std::nullopt},
      {"select: 1", std::nullopt},
      {"select:1x", std::nullopt},
      {"select:000000000000000000001", std::nullopt},  // longer than any 64-bit number
      {"Select:1", std::nullopt},
      {"/noise", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mss::ParseSelect(c.msg), c.want) << c.msg;
}

struct SimOpenSide {
  std::optional<mss::SimOpenResult> result;
  std::optional<Errc> error;
};

// Both ends run the simultaneous-open dialer over one in-memory connection.
std::pair<SimOpenSide, SimOpenSide> RunBothInitiators(uint64_t na, uint64_t nb,
                                                      std::vector<std::string> la,
                                                      std::vector<std::string> lb) {
  boost::asio::io_context ioc;
  auto strand = boost::asio::make_strand(ioc);
  auto sh = std::make_shared<testing::PipeEnd::Shared>(strand);
  auto m = Multiaddr::Parse("/ip4/127.0.0.1/tcp/1");
  testing::PipeEnd a(sh, 0, m, m, true), b(sh, 1, m, m, true);
  SimOpenSide ra, rb;
  auto run = [](testing::PipeEnd& e, uint64_t n, std::vector<std::string> l,
                SimOpenSide& out) -> boost::asio::awaitable<void> {
    try {
      out.result = co_await mss::SelectWithSimOpen(e, l, n);
    } catch (const Error& err) {
      out.error = err.Code();
      e.Close();  // the other end sees the connection end instead of waiting forever
    }
  };
  boost::asio::co_spawn(strand, run(a, na, la, ra), boost::asio::detached);
  boost::asio::co_spawn(strand, run(b, nb, lb, rb), boost::asio::detached);
  ioc.run_for(std::chrono::seconds(10));
  return {ra, rb};
}

TEST(SimOpen, BothInitiatorsSettleDistinctRoles) {
  using V = std::vector<std::string>;
  struct Case {
    uint64_t na, nb;
    V la, lb;
    std::string want;  // agreed protocol; empty when both must fail
    std::optional<Errc> error;
  };
  const Case cases[] = {
      {9, 5, V{"/noise"}, V{"/noise"}, "/noise", std::nullopt},
      {5, 9, V{"/noise"}, V{"/noise"}, "/noise", std::nullopt},
      {UINT64_MAX, 0, V{"/tls", "/noise"}, V{"/noise"}, "/noise", std::nullopt},  // a proposes
      {0, UINT64_MAX, V{"/tls", "/noise"}, V{"/noise"}, "/noise", std::nullopt},  // b proposes
      {7, 7, V{"/noise"}, V{"/noise"}, "", Errc::kHandshake},
      {9, 5, V{"/tls"}, V{"/noise"}, "", Errc::kProtocolNotSupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.na) + " vs " + std::to_string(c.nb));
    auto [a, b] = RunBothInitiators(c.na, c.nb, c.la, c.lb);
    if (c.want.empty()) {
      ASSERT_TRUE(a.error.has_value());
      EXPECT_FALSE(b.result.has_value());
      if (c.error == Errc::kHandshake) {
        EXPECT_EQ(*a.error, Errc::kHandshake);
      }
      continue;
    }
    ASSERT_TRUE(a.result && b.result);
    EXPECT_EQ(a.result->protocol, c.want);
    EXPECT_EQ(b.result->protocol, c.want);
    EXPECT_EQ(a.result->initiator, c.na > c.nb);
    EXPECT_EQ(b.result->initiator, c.nb > c.na);
  }
}

TEST(SimOpen, PlainListenerRefusesTheExtensionAtNoExtraRoundTrip) {
  boost::asio::io_context ioc;
  auto strand = boost::asio::make_strand(ioc);
  auto sh = std::make_shared<testing::PipeEnd::Shared>(strand);
  auto m = Multiaddr::Parse("/ip4/127.0.0.1/tcp/1");
  testing::PipeEnd a(sh, 0, m, m, true), b(sh, 1, m, m, false);
  std::optional<mss::SimOpenResult> got;
  std::string chosen;
  const std::vector<std::string> protos{"/noise"};
  boost::asio::co_spawn(
      strand,
      [&]() -> boost::asio::awaitable<void> {
        got = co_await mss::SelectWithSimOpen(a, protos, 1);
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      strand,
      [&]() -> boost::asio::awaitable<void> {
        const std::function<bool(const std::string&)> ok = [](const std::string& p) {
          return p == "/noise";
        };
        chosen = co_await mss::Handle(b, ok, nullptr);
      },
      boost::asio::detached);
  ioc.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->initiator);
  EXPECT_EQ(got->protocol, "/noise");
  EXPECT_EQ(chosen, "/noise");
}

// What a peer that also dialled says (our number is 5, its 9), then every kind of breakage.
TEST(SimOpen, MalformedExchangesFailCleanly) {
  using mss::Encode;
  const std::string hdr = Encode("/multistream/1.0.0"),
                    sim = Encode("/libp2p/simultaneous-connect");
  const std::string good =
      hdr + sim + Encode("/noise") + Encode("select:9") + Encode("initiator") + Encode("/noise");
  const std::vector<std::string> protos{"/noise"};
  auto run = [&](const std::string& input) -> std::optional<mss::SimOpenResult> {
    testing::ScriptedConn c;
    c.input = input;
    try {
      return RunSync(mss::SelectWithSimOpen(c, protos, 5));
    } catch (const Error&) {
      return std::nullopt;
    }
  };
  auto ok = run(good);
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->initiator);
  EXPECT_EQ(ok->protocol, "/noise");

  std::string skipped = hdr + sim;
  for (int i = 0; i < 9; i++) skipped += Encode("/junk");
  const std::string bad[] = {
      "",
      hdr,
      hdr + Encode("/something-else"),
      hdr + sim + Encode("select:"),
      hdr + sim + Encode("select:abc"),
      hdr + sim + Encode("select:18446744073709551616"),
      hdr + sim + Encode("select:5"),                        // equal numbers
      hdr + sim + Encode("select:9") + Encode("responder"),  // it must be the initiator
      hdr + sim + Encode("select:1") + Encode("responder"),  // we are; nothing proposed back
      skipped + Encode("select:9") + Encode("initiator") + Encode("/noise"),
      hdr + sim + std::string("\xff\xff\xff\xff\x0f", 5),  // absurd length
      hdr + sim + std::string("\x80", 1),                  // cut varint
      hdr + sim + std::string("\x05selec", 6),             // cut message
      hdr + sim +
          std::string("\x03"
                      "ab",
                      3) +
          "x",  // no newline
  };
  for (const auto& b : bad) EXPECT_FALSE(run(b).has_value()) << ::testing::PrintToString(b);
  // Every cut of the good exchange fails; every single flipped byte ends, one way or another.
  for (size_t n = 0; n < good.size(); n++) EXPECT_FALSE(run(good.substr(0, n)).has_value()) << n;
  for (size_t i = 0; i < good.size(); i++) {
    std::string g = good;
    g[i] = static_cast<char>(g[i] ^ 0x5a);
    run(g);
  }
}

std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A peer record for /ip4/127.0.0.1/tcp/4001 with sequence number 5, sealed by js-libp2p.
const std::string kJsEnvelope = Unhex(
    "0a2408011220a472c5e027916a883aa095879a73b10a0a7ff2b52b9a441b9110350cb75d9a8a120203011a36"
    "0a26002408011220a472c5e027916a883aa095879a73b10a0a7ff2b52b9a441b9110350cb75d9a8a10051a0a"
    "0a08047f000001060fa12a4054f8660c25fed1ef8f7b1f98245d88c355d57fe4d52607d54792fafa47265aa3"
    "67fb67c644ab03a15a97e05e866f87403f511ecb8902143e54e759cda9123e0a");

TEST(PeerRecord, OpensARecordSealedByJsLibp2p) {
  auto r = record::OpenPeerRecord(kJsEnvelope);
  EXPECT_EQ(r.Record.Seq, 5u);
  ASSERT_EQ(r.Record.Addrs.size(), 1u);
  EXPECT_EQ(r.Record.Addrs[0], Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001"));
  EXPECT_EQ(r.Record.ID.ToString().rfind("12D3KooW", 0), 0u);
  EXPECT_EQ(r.Envelope, kJsEnvelope);
}

TEST(PeerRecord, SealOpenAndRefusals) {
  auto key = PrivateKey::GenerateEd25519();
  std::vector<Multiaddr> addrs{Multiaddr::Parse("/ip4/10.0.0.1/tcp/1"),
                               Multiaddr::Parse("/ip6/::1/tcp/2/ws")};
  auto env = record::SealPeerRecord(key, 42, addrs);
  auto r = record::OpenPeerRecord(env);
  EXPECT_EQ(r.Record.ID, key.ID());
  EXPECT_EQ(r.Record.Seq, 42u);
  EXPECT_EQ(r.Record.Addrs, addrs);

  auto code = [](const std::string& bytes) {
    try {
      record::OpenPeerRecord(bytes);
    } catch (const Error& e) {
      return e.Code();
    }
    return Errc::kOther;
  };
  record::PeerRecord other{PrivateKey::GenerateEd25519().ID(), 1, addrs};
  struct Case {
    std::string name, bytes;
    Errc want;
  };
  const Case cases[] = {
      {"another domain",
       record::Seal(key, "libp2p-routing-state", record::kPeerRecordPayloadType,
                    r.Record.Marshal()),
       Errc::kHandshake},
      {"another payload type",
       record::Seal(key, record::kPeerRecordDomain, "/x", r.Record.Marshal()), Errc::kMalformed},
      {"names another peer",
       record::Seal(key, record::kPeerRecordDomain, record::kPeerRecordPayloadType,
                    other.Marshal()),
       Errc::kPeerIDMismatch},
      {"payload is not a record",
       record::Seal(key, record::kPeerRecordDomain, record::kPeerRecordPayloadType, "\xff\xff"),
       Errc::kMalformed},
      {"garbage", "not an envelope at all", Errc::kMalformed},
      {"oversized", std::string(record::kMaxEnvelope + 1, '\0'), Errc::kMalformed},
  };
  for (const auto& c : cases) EXPECT_EQ(code(c.bytes), c.want) << c.name;
  std::string tampered = env;
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_NE(code(tampered), Errc::kOther);
}

// Cut and flipped envelopes and records either open (a flip in a part nobody signs) or fail
// with libp2p::Error; nothing else escapes.
TEST(PeerRecord, MalformedBytesFailCleanly) {
  auto open = [](const std::string& b) {
    try {
      record::OpenPeerRecord(b);
    } catch (const Error&) {
    }
  };
  auto parse = [](const std::string& b) {
    try {
      record::PeerRecord::Unmarshal(b);
    } catch (const Error&) {
    }
  };
  const std::string payload = record::Open(kJsEnvelope, record::kPeerRecordDomain).Payload;
  for (const auto* bytes : {&kJsEnvelope, &payload}) {
    for (size_t n = 0; n < bytes->size(); n++) {
      open(bytes->substr(0, n));
      parse(bytes->substr(0, n));
    }
    for (size_t i = 0; i < bytes->size(); i++) {
      for (char x : {char(0x01), char(0x80), char(0xff)}) {
        std::string b = *bytes;
        b[i] ^= x;
        open(b);
        parse(b);
      }
    }
  }
  for (size_t n = 0; n < kJsEnvelope.size(); n++)
    EXPECT_THROW(record::OpenPeerRecord(kJsEnvelope.substr(0, n)), Error) << n;
}

TEST(PeerRecord, PeerStoreKeepsOnlyNewerRecords) {
  Peerstore ps;
  auto key = PrivateKey::GenerateEd25519();
  auto a1 = Multiaddr::Parse("/ip4/10.0.0.1/tcp/1"), a2 = Multiaddr::Parse("/ip4/10.0.0.2/tcp/1");
  auto r5 = record::OpenPeerRecord(record::SealPeerRecord(key, 5, {a1}));
  auto r4 = record::OpenPeerRecord(record::SealPeerRecord(key, 4, {a2}));
  auto r6 = record::OpenPeerRecord(record::SealPeerRecord(key, 6, {a2}));
  EXPECT_FALSE(ps.SignedPeerRecord(key.ID()).has_value());
  EXPECT_TRUE(ps.ConsumePeerRecord(r5, kAddressTTL));
  EXPECT_EQ(ps.CertifiedAddrs(key.ID()), std::vector<Multiaddr>{a1});
  EXPECT_FALSE(ps.ConsumePeerRecord(r4, kAddressTTL));  // older
  EXPECT_FALSE(ps.ConsumePeerRecord(r5, kAddressTTL));  // the same again
  EXPECT_EQ(*ps.SignedPeerRecord(key.ID()), r5.Envelope);
  EXPECT_TRUE(ps.ConsumePeerRecord(r6, kAddressTTL));
  EXPECT_EQ(ps.CertifiedAddrs(key.ID()), std::vector<Multiaddr>{a2});
  auto addrs = ps.Addrs(key.ID());
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), a2), addrs.end());
}

TEST(AddrInfo, FromP2pAddrTakesThePeerFromTheLastP2pPart) {
  const std::string r = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  const std::string p = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
  struct Case {
    std::string in, id, addr;  // addr empty: none
  };
  for (const auto& c : std::vector<Case>{
           {"/ip4/1.2.3.4/tcp/1/p2p/" + p, p, "/ip4/1.2.3.4/tcp/1"},
           {"/p2p/" + p, p, ""},
           {"/ip4/1.2.3.4/tcp/1/p2p/" + r + "/p2p-circuit/p2p/" + p, p,
            "/ip4/1.2.3.4/tcp/1/p2p/" + r + "/p2p-circuit"},
       }) {
    auto info = AddrInfo::FromP2pAddr(Multiaddr::Parse(c.in));
    EXPECT_EQ(info.ID.ToString(), c.id) << c.in;
    std::vector<Multiaddr> want;
    if (!c.addr.empty()) want.push_back(Multiaddr::Parse(c.addr));
    EXPECT_EQ(info.Addrs, want) << c.in;
  }
  EXPECT_THROW(AddrInfo::FromP2pAddr(Multiaddr::Parse("/ip4/1.2.3.4/tcp/1")), Error);
}

TEST(ObservedAddrs, ActivatesAfterEnoughDistinctObserversAndExpires) {
  using Clock = ObservedAddrManager::Clock;
  ObservedAddrOptions o;
  o.ActivationThreshold = 3;
  o.TTL = std::chrono::minutes(10);
  o.MaxAddrs = 8;
  ObservedAddrManager m(o);
  auto M = [](const std::string& s) { return Multiaddr::Parse(s); };
  const auto local = M("/ip4/10.0.0.1/tcp/4001"), pub = M("/ip4/203.0.113.7/tcp/4001");
  auto t0 = Clock::now();
  struct Obs {
    std::string observer, observed;
    bool changes;  // the advertised set changes with this one
  };
  const Obs steps[] = {
      {"/ip4/198.51.100.1/tcp/1", "/ip4/203.0.113.7/tcp/4001", false},
      {"/ip4/198.51.100.1/tcp/2", "/ip4/203.0.113.7/tcp/4001", false},  // same observer again
      {"/ip6/2001:db8::1/tcp/1", "/ip4/203.0.113.7/tcp/4001", false},
      {"/ip6/2001:db8::2/tcp/1", "/ip4/203.0.113.7/tcp/4001", false},      // the same /64
      {"/ip4/198.51.100.2/tcp/1", "/ip4/203.0.113.7/tcp/4001/ws", false},  // another transport
      {"/ip4/198.51.100.2/tcp/1", "/ip6/2001:db8::9/tcp/4001", false},     // another IP family
      {"/dns4/example.com/tcp/1", "/ip4/203.0.113.7/tcp/4001", false},     // no observer IP
      {"/ip4/198.51.100.3/tcp/1", "/ip4/203.0.113.7/tcp/4001", true},
      {"/ip4/198.51.100.4/tcp/1", "/ip4/203.0.113.7/tcp/4001", false},  // already advertised
  };
  for (const auto& st : steps)
    EXPECT_EQ(m.Record(local, M(st.observer), M(st.observed), t0), st.changes) << st.observer;
  EXPECT_EQ(m.Addrs(t0), std::vector<Multiaddr>{pub});
  // A report still waiting for others, then many made-up addresses from one observer: they
  // stay within the bounds, never count, and do not push out the waiting report.
  const auto other = M("/ip4/192.0.2.200/tcp/1");
  EXPECT_FALSE(m.Record(local, M("/ip4/198.51.100.5/tcp/1"), other, t0));
  // Candidates hold it already (for a hole punch), most observed first.
  EXPECT_EQ(m.Candidates(t0), (std::vector<Multiaddr>{pub, other}));
  for (int i = 0; i < 100; i++)
    m.Record(local, M("/ip4/198.51.100.9/tcp/1"), M("/ip4/192.0.2." + std::to_string(i) + "/tcp/1"),
             t0 + std::chrono::seconds(1));
  EXPECT_EQ(m.Addrs(t0 + std::chrono::seconds(2)), std::vector<Multiaddr>{pub});
  EXPECT_FALSE(m.Record(local, M("/ip4/198.51.100.8/tcp/1"), other, t0 + std::chrono::seconds(3)));
  EXPECT_TRUE(m.Record(local, M("/ip4/198.51.100.7/tcp/1"), other, t0 + std::chrono::seconds(3)));
  EXPECT_EQ(m.Addrs(t0 + std::chrono::seconds(3)).size(), 2u);
  EXPECT_TRUE(m.Addrs(t0 + std::chrono::minutes(11)).empty());  // every observation expired
}

// A yamux session (the responder) over an in-memory pipe, whose other end the test writes raw
// frames into. Open announces stream 1 and returns it as the session hands it over.
struct PipeSession {
  PipeSession()
      : strand(boost::asio::make_strand(loop.ioc())),
        sh(std::make_shared<testing::PipeEnd::Shared>(strand)),
        peer(sh, 1, addr, addr, false) {
    yamux::Config cfg;
    cfg.keepalive_interval = std::chrono::milliseconds(0);
    session = yamux::Session::Make(std::make_unique<testing::PipeEnd>(sh, 0, addr, addr, false),
                                   false, cfg);
    boost::asio::dispatch(strand, [this] {
      session->Start([this](std::shared_ptr<Stream> s) { inbound.set_value(s); },
                     [](const std::string&) {});
    });
  }
  ~PipeSession() { session->Close(); }
  void Send(std::string bytes) {
    boost::asio::co_spawn(strand, peer.Write(std::move(bytes)), boost::asio::use_future).get();
  }
  StreamPtr Open() {
    Send(yamux::EncodeHeader({0, yamux::Type::kWindowUpdate, yamux::kSYN, 1, 0}));
    return inbound.get_future().get();
  }

  testing::Loop loop;
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  std::shared_ptr<testing::PipeEnd::Shared> sh;
  Multiaddr addr = Multiaddr::Parse("/ip4/127.0.0.1/tcp/1");
  testing::PipeEnd peer;
  std::shared_ptr<yamux::Session> session;
  std::promise<StreamPtr> inbound;
};

// A reader that waits with nothing buffered has the next data frame written straight into its
// buffer. When its deadline passes while a frame is half-way in, it must wait for the frame
// (and get it) or for the connection to end (and fail), never leave with its buffer in use.
TEST(YamuxSession, ReaderOutlastsAFrameBeingFilledIntoItsBuffer) {
  for (bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "frame completes" : "connection ends mid-frame");
    PipeSession p;
    const std::string data(1000, 'd');
    auto s = p.Open();
    std::string got(4096, '\0');
    auto read = boost::asio::co_spawn(
        p.strand,
        [&]() -> boost::asio::awaitable<size_t> {
          s->SetReadDeadline(Clock::now() + std::chrono::milliseconds(40));
          co_return co_await s->ReadSome(std::span<char>(got.data(), got.size()));
        },
        boost::asio::use_future);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the reader is waiting
    p.Send(yamux::EncodeHeader({0, yamux::Type::kData, 0, 1, 1000}) + data.substr(0, 400));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // past the deadline
    if (finish) {
      p.Send(data.substr(400));
      EXPECT_EQ(read.get(), 1000u);
      EXPECT_EQ(got.substr(0, 1000), data);
    } else {
      p.peer.Close();
      EXPECT_THROW(read.get(), Error);
    }
  }
}

// Frames that arrive while a reader waits go partly into its own buffer and partly through the
// stream's: the reader gets every byte once, in order, whatever its buffer's size.
TEST(YamuxSession, FramesFillAWaitingReadersBufferInOrder) {
  for (size_t buf_size : {size_t(1000), size_t(256), size_t(5000)}) {
    SCOPED_TRACE(buf_size);
    PipeSession p;
    auto s = p.Open();
    auto read = boost::asio::co_spawn(
        p.strand,
        [&]() -> boost::asio::awaitable<std::string> {
          std::string all, buf(buf_size, '\0');
          while (size_t n = co_await s->ReadSome(std::span<char>(buf.data(), buf.size())))
            all.append(buf, 0, n);
          co_return all;
        },
        boost::asio::use_future);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the reader is waiting
    std::string want, wire;
    for (uint32_t len : {300u, 500u, 700u, 40u}) {
      std::string body;
      for (uint32_t i = 0; i < len; i++) body.push_back(char('a' + (want.size() + i) % 26));
      wire += yamux::EncodeHeader({0, yamux::Type::kData, 0, 1, len}) + body;
      want += body;
    }
    wire += yamux::EncodeHeader({0, yamux::Type::kWindowUpdate, yamux::kFIN, 1, 0});
    p.Send(wire);
    EXPECT_EQ(read.get(), want);
  }
}

}  // namespace
}  // namespace libp2p
