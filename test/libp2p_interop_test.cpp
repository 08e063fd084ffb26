// Our host against a real js-libp2p node (test/interop/libp2p_peer.mjs): dials both ways,
// ping, identify, many concurrent checksummed streams with half-close and reset, over TCP,
// WebSocket and QUIC (also through a Retry), and refusal of wrong peer IDs and bad Noise
// signatures.
#include <gtest/gtest.h>
#include <sodium.h>

#include <openssl/sha.h>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "lib/libp2p/core/error.h"
#include "lib/libp2p/sec/noise/secure_conn.h"
#include "lib/libp2p/testing/testing.h"
#include "test/js_peer.h"

namespace libp2p {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::json;

const std::string kEcho = "/test/echo/1.0.0";

enum class Via { kTCP, kWebSocket, kQUIC };

HostOptions OptionsFor(Via v) {
  if (v != Via::kQUIC) return testing::LoopbackOptions(v == Via::kWebSocket);
  HostOptions o = testing::LoopbackOptions();
  o.EnableQUIC = true;
  o.ListenAddrs = {Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1")};
  return o;
}

// One js peer process (test/interop/libp2p_peer.mjs), spoken to in JSON lines.
class JsPeer : public velktest::JsonPeer {
 public:
  JsPeer() : JsonPeer("libp2p_peer.mjs") {
    if (!ready.contains("peer")) throw std::runtime_error("js peer did not start");
    peer = PeerId::Parse(ready["peer"].get<std::string>());
    for (const auto& a : ready["addrs"]) addrs.push_back(a.get<std::string>());
  }

  json Call(json req, int timeout_s = 60) {
    json r = JsonPeer::Call(std::move(req), std::chrono::seconds(timeout_s));
    if (r.is_null()) throw std::runtime_error("js peer did not answer");
    return r;
  }
  json WaitFor(const std::function<bool(const json&)>& match, int timeout_s) {
    json r = JsonPeer::WaitFor(match, std::chrono::seconds(timeout_s));
    if (r.is_null()) throw std::runtime_error("js peer did not answer");
    return r;
  }

  // The address of this transport, with "/p2p/".
  std::string Addr(Via v) const {
    for (const auto& a : addrs) {
      bool quic = a.find("/quic-v1") != std::string::npos, ws = a.find("/ws/") != std::string::npos;
      if (v == Via::kQUIC ? quic : !quic && ws == (v == Via::kWebSocket)) return a;
    }
    return "";
  }
  AddrInfo Info(Via v) const { return AddrInfo::FromP2pAddr(Multiaddr::Parse(Addr(v))); }

  PeerId peer;
  std::vector<std::string> addrs;
};

StreamHandler EchoHandler() {
  return [](StreamPtr s) -> awaitable<void> {
    std::string buf(64 * 1024, '\0');
    while (true) {
      size_t n = co_await s->ReadSome(std::span<char>(buf.data(), buf.size()));
      if (n == 0) break;
      co_await s->Write(std::string_view(buf.data(), n));
    }
    co_await s->CloseWrite();
  };
}

std::string Sha(const std::string& s) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), 32);
}

std::vector<std::string> Protos(std::string a) { return {std::move(a)}; }

bool Contains(const json& list, const std::string& v) {
  for (const auto& x : list)
    if (x.get<std::string>().find(v) != std::string::npos) return true;
  return false;
}

template <class F>
bool Eventually(F f, int ms = 10000) {
  return libp2p::testing::Eventually(f, std::chrono::milliseconds(ms));
}

class JsInterop : public ::testing::TestWithParam<Via> {
 protected:
  void SetUp() override {
    host = Host::New(loop.ioc(), OptionsFor(GetParam()));
    host->SetStreamHandler(kEcho, EchoHandler());
    host->SetStreamHandler("/test/reset", [this](StreamPtr s) -> awaitable<void> {
      std::string buf(1024, '\0');
      try {
        while (co_await s->ReadSome(std::span<char>(buf.data(), buf.size())) > 0) {
        }
      } catch (const Error& e) {
        if (e.Code() == Errc::kReset) resets++;
      }
    });
    sub = host->Events().SubscribeTo<EvtPeerIdentificationCompleted>(
        [this](const EvtPeerIdentificationCompleted& e) {
          std::lock_guard lock(mu);
          identified.push_back(e);
        });
  }
  void TearDown() override {
    js.reset();
    host->Close();
  }
  std::string OurAddr() const {
    return host->ListenAddrs()[0].ToString() + "/p2p/" + host->ID().ToString();
  }
  std::optional<EvtPeerIdentificationCompleted> IdentifiedJs() {
    std::lock_guard lock(mu);
    for (const auto& e : identified)
      if (e.Peer == js->peer) return e;
    return std::nullopt;
  }
  void CheckWeIdentifiedJs() {
    ASSERT_TRUE(Eventually([&] { return IdentifiedJs().has_value(); }));
    auto e = *IdentifiedJs();
    EXPECT_EQ(e.AgentVersion.rfind("js-libp2p", 0), 0u) << e.AgentVersion;
    EXPECT_EQ(e.ProtocolVersion, "ipfs/0.1.0");
    EXPECT_NE(std::find(e.Protocols.begin(), e.Protocols.end(), kEcho), e.Protocols.end());
    EXPECT_NE(std::find(e.Protocols.begin(), e.Protocols.end(), "/ipfs/ping/1.0.0"),
              e.Protocols.end());
    auto want = js->Info(GetParam()).Addrs[0];
    EXPECT_NE(std::find(e.ListenAddrs.begin(), e.ListenAddrs.end(), want), e.ListenAddrs.end());
    EXPECT_FALSE(e.ObservedAddr.Empty());
    EXPECT_EQ(*host->PeerStore().Get(js->peer, "AgentVersion"), e.AgentVersion);
  }
  void CheckJsIdentifiedUs() {
    json ev = js->WaitFor(
        [&](const json& j) {
          return j.value("event", "") == "identify" && j["peer"] == host->ID().ToString();
        },
        20);
    EXPECT_EQ(ev["agentVersion"], HostOptions{}.AgentVersion);
    EXPECT_EQ(ev["protocolVersion"], "ipfs/0.1.0");
    EXPECT_TRUE(Contains(ev["protocols"], kEcho)) << ev.dump();
    EXPECT_TRUE(Contains(ev["protocols"], "/ipfs/id/1.0.0")) << ev.dump();
    EXPECT_TRUE(Contains(ev["listenAddrs"], host->ListenAddrs()[0].ToString())) << ev.dump();
    EXPECT_NE(ev["observedAddr"].get<std::string>(), "") << ev.dump();
  }
  // Our side: n echo streams of several MiB to js, checksummed, plus one reset stream.
  int EchoToJs(int n, size_t size) {
    auto run = [&]() -> awaitable<int> {
      using namespace asio::experimental::awaitable_operators;
      int ok = 0;
      auto ex = co_await asio::this_coro::executor;
      std::atomic<int> done{0};
      for (int i = 0; i < n; i++) {
        auto one = [&, i]() -> awaitable<void> {
          std::string data(size + i * 1000, '\0');
          randombytes_buf(data.data(), data.size());
          auto s = co_await host->NewStream(js->peer, Protos(kEcho));
          auto writer = [&]() -> awaitable<void> {
            for (size_t off = 0; off < data.size(); off += 200000)
              co_await s->Write(std::string_view(data).substr(off, 200000));
            co_await s->CloseWrite();
          };
          auto reader = [&]() -> awaitable<std::string> {
            co_return co_await s->ReadAll(64 << 20);
          };
          auto both = writer() && reader();
          std::string got = co_await std::move(both);
          if (Sha(got) == Sha(data)) ok++;
        };
        asio::co_spawn(ex, std::move(one), [&](std::exception_ptr e) {
          if (e) {
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& x) {
              ADD_FAILURE() << x.what();
            }
          }
          done++;
        });
      }
      while (done < n) {
        asio::steady_timer t(ex, std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return ok;
    };
    return loop.Run(run);
  }

  testing::Loop loop;
  std::shared_ptr<Host> host;
  std::unique_ptr<JsPeer> js = std::make_unique<JsPeer>();
  EventBus::Subscription sub;
  std::mutex mu;
  std::vector<EvtPeerIdentificationCompleted> identified;
  std::atomic<int> resets{0};
};

TEST_P(JsInterop, JsDialsUsPingAndIdentifyBothWays) {
  json r = js->Call({{"cmd", "dial"}, {"addr", OurAddr()}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["peer"], host->ID().ToString());
  r = js->Call({{"cmd", "ping"}, {"addr", OurAddr()}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_GE(r["rtt"].get<double>(), 0);
  auto rtt = loop.Run([&]() { return host->Ping(js->peer); });
  EXPECT_GT(rtt.count(), 0);
  CheckJsIdentifiedUs();
  CheckWeIdentifiedJs();
  auto conns = host->ConnsToPeer(js->peer);
  ASSERT_FALSE(conns.empty());
  EXPECT_EQ(conns[0].Dir, Direction::kInbound);
}

TEST_P(JsInterop, WeDialJsPingAndIdentifyBothWays) {
  auto info = js->Info(GetParam());
  loop.Run([&]() -> awaitable<void> { co_await host->Connect(info); });
  EXPECT_EQ(host->PeerConnectedness(js->peer), Connectedness::kConnected);
  auto rtt = loop.Run([&]() { return host->Ping(js->peer); });
  EXPECT_GT(rtt.count(), 0);
  json r = js->Call({{"cmd", "ping"}, {"addr", OurAddr()}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  CheckWeIdentifiedJs();
  CheckJsIdentifiedUs();
  auto conns = host->ConnsToPeer(js->peer);
  ASSERT_FALSE(conns.empty());
  EXPECT_EQ(conns[0].RemoteAddr, info.Addrs[0]);
  r = js->Call({{"cmd", "peerinfo"}, {"peer", host->ID().ToString()}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["agentVersion"], HostOptions{}.AgentVersion);
  EXPECT_TRUE(Contains(r["protocols"], kEcho)) << r.dump();
  // js accepted our signed peer record, and we verified the one js sent.
  EXPECT_TRUE(r["peerRecord"].get<bool>()) << r.dump();
  EXPECT_TRUE(Contains(r["certified"], host->ListenAddrs()[0].ToString())) << r.dump();
  auto certified = host->PeerStore().CertifiedAddrs(js->peer);
  EXPECT_NE(std::find(certified.begin(), certified.end(), info.Addrs[0]), certified.end());
  EXPECT_TRUE(host->PeerStore().SignedPeerRecord(js->peer).has_value());
}

TEST_P(JsInterop, ConcurrentStreamsBothWaysWithHalfCloseAndReset) {
  constexpr int kStreams = 16;
  constexpr size_t kSize = 3 << 20;
  // js to us (several MiB on each of 16 streams at once), then one stream that js resets.
  json r = js->Call({{"cmd", "echo"},
                     {"addr", OurAddr()},
                     {"streams", kStreams},
                     {"size", kSize},
                     {"reset", true}},
                    120);
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["passed"], kStreams) << r.dump();
  EXPECT_TRUE(Eventually([&] { return resets > 0; })) << "js reset did not reach us";
  // Us to js.
  EXPECT_EQ(EchoToJs(kStreams, kSize), kStreams);
  loop.Run([&]() -> awaitable<void> {
    auto s = co_await host->NewStream(js->peer, Protos("/test/reset"));
    co_await s->Write("partial");
    s->Reset();
  });
  // js-libp2p's QUIC streams report a reset as an end; the stream must still end there.
  const std::string seen = GetParam() == Via::kQUIC ? "ends" : "resets";
  EXPECT_TRUE(Eventually([&] {
    json x = js->Call({{"cmd", "resets"}});
    return x.value(seen, 0) > 0;
  }));
}

// A listener that asks every QUIC client for address validation: js-libp2p answers the Retry
// and connects, and both sides ping.
TEST(JsQuicRetry, JsDialsUsThroughARetry) {
  testing::Loop loop;
  auto o = OptionsFor(Via::kQUIC);
  o.Limits.QuicRetryWhenPending = 0;
  auto host = Host::New(loop.ioc(), o);
  JsPeer js;
  const auto addr = host->ListenAddrs()[0].ToString() + "/p2p/" + host->ID().ToString();
  json r = js.Call({{"cmd", "dial"}, {"addr", addr}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["peer"], host->ID().ToString());
  r = js.Call({{"cmd", "ping"}, {"addr", addr}});
  EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_GT(loop.Run([&]() { return host->Ping(js.peer); }).count(), 0);
  host->Close();
}

INSTANTIATE_TEST_SUITE_P(Transports, JsInterop,
                         ::testing::Values(Via::kTCP, Via::kWebSocket, Via::kQUIC),
                         [](const auto& info) {
                           return info.param == Via::kQUIC        ? "QUIC"
                                  : info.param == Via::kWebSocket ? "WebSocket"
                                                                  : "TCP";
                         });

// js-libp2p's connection monitor pings every connection every 10 s, one ping stream at a time,
// and drops the connection when a ping fails. Each finished ping stream must be closed on our
// side, or the next ping finds the last one still open: for a minute and a half the one
// connection stays up and keeps being pinged.
TEST(JsConnectionMonitor, ConnectionStaysUpAndPingedForNinetySeconds) {
  testing::Loop loop;
  auto host = Host::New(loop.ioc(), testing::LoopbackOptions());
  JsPeer js;
  auto info = js.Info(Via::kTCP);
  loop.Run([&]() -> awaitable<void> { co_await host->Connect(info); });
  auto conns = host->ConnsToPeer(js.peer);
  ASSERT_EQ(conns.size(), 1u);
  const std::string ours = conns[0].ID;
  json first = js.Call({{"cmd", "conns"}, {"peer", host->ID().ToString()}});
  ASSERT_EQ(first["ids"].size(), 1u) << first.dump();
  auto inbound_streams = [&] {
    for (const auto& m : host->Metrics())
      if (m.Name == "libp2p_streams_opened_total" && !m.Labels.empty() &&
          m.Labels[0].second == "inbound")
        return m.Value;
    return -1.0;
  };
  double before = inbound_streams();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    conns = host->ConnsToPeer(js.peer);
    ASSERT_EQ(conns.size(), 1u) << "our connection to js is gone";
    ASSERT_EQ(conns[0].ID, ours);
    EXPECT_LE(conns[0].NumStreams, 2u);
    json now = js.Call({{"cmd", "conns"}, {"peer", host->ID().ToString()}});
    ASSERT_EQ(now["ids"], first["ids"]) << now.dump();
  }
  // Nine intervals passed: js pinged at least eight times over the one connection.
  EXPECT_GE(inbound_streams() - before, 8) << "js stopped pinging";
  host->Close();
}

class JsRefusal : public ::testing::TestWithParam<Via> {};

TEST_P(JsRefusal, WrongPeerIdBothWays) {
  testing::Loop loop;
  auto host = Host::New(loop.ioc(), OptionsFor(GetParam()));
  JsPeer js;
  AddrInfo wrong = js.Info(GetParam());
  wrong.ID = PrivateKey::GenerateEd25519().ID();
  try {
    loop.Run([&]() -> awaitable<void> { co_await host->Connect(wrong); });
    ADD_FAILURE() << "dial with the wrong peer id succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.Code(), Errc::kPeerIDMismatch) << e.what();
    EXPECT_NE(std::string(e.what()).find(js.peer.ToString()), std::string::npos) << e.what();
  }
  EXPECT_EQ(host->PeerConnectedness(js.peer), Connectedness::kNotConnected);
  std::string our_wrong =
      host->ListenAddrs()[0].ToString() + "/p2p/" + PrivateKey::GenerateEd25519().ID().ToString();
  json r = js.Call({{"cmd", "dial"}, {"addr", our_wrong}});
  EXPECT_FALSE(r["ok"].get<bool>()) << r.dump();
  host->Close();
}

INSTANTIATE_TEST_SUITE_P(Transports, JsRefusal, ::testing::Values(Via::kTCP, Via::kQUIC),
                         [](const auto& info) {
                           return info.param == Via::kQUIC ? "QUIC" : "TCP";
                         });

TEST(JsNoiseRefusal, BadNoiseSignatureIsRefusedByJs) {
  testing::Loop loop;
  auto host = Host::New(loop.ioc(), testing::LoopbackOptions());
  JsPeer js;
  noise::SetSignatureCorruptionForTesting(true);
  // As dialler our signature travels in the last handshake message, so our side may see the
  // connection for a moment before js drops it; as listener js refuses before it is up.
  try {
    auto info = js.Info(Via::kTCP);
    loop.Run([&]() -> awaitable<void> { co_await host->Connect(info); });
  } catch (const Error& e) {
  }
  json r = js.Call({{"cmd", "dial"},
                    {"addr", host->ListenAddrs()[0].ToString() + "/p2p/" + host->ID().ToString()}});
  EXPECT_FALSE(r["ok"].get<bool>()) << r.dump();
  EXPECT_TRUE(Eventually([&] { return host->Peers().empty(); }));
  bool ping_failed = false;
  try {
    loop.Run([&]() { return host->Ping(js.peer); });
  } catch (const Error& e) {
    ping_failed = true;
  }
  noise::SetSignatureCorruptionForTesting(false);
  EXPECT_TRUE(ping_failed);
  host->Close();
}

}  // namespace
}  // namespace libp2p
