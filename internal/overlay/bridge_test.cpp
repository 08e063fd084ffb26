// The overlay peer manager's records and retry policy, the path bridge's address exchange
// against a recorded libp2p host, and the IPv6 path's address table and packet checks.
#include "internal/overlay/bridge.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/overlay/address.h"
#include "internal/overlay/ipv6rwc.h"
#include "internal/overlay/peermgr.h"
#include "internal/overlay/testutil.h"
#include "internal/overlay/transport.h"
#include "test/support/time_scale.h"

namespace velk::overlay {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

struct Logs {
  Logs() {
    log::SetSink([this](std::string_view l, bool) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  ~Logs() { log::SetSink(nullptr); }
  int count(const std::string& s) {
    std::lock_guard lock(mu);
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(s) != std::string::npos; }));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(PeerManager, RetryPolicyProbeAndForgetting) {
  auto now = std::chrono::system_clock::time_point(std::chrono::hours(1000));
  std::vector<std::string> up;
  PeerManager m([&] { return up; }, nullptr, [&] { return now; });
  EXPECT_TRUE(m.ShouldRetry("tcp://10.0.0.9:1"));  // never added
  m.RecordAttempt("tcp://10.0.0.1:7");             // unknown: nothing
  m.AddDiscoveredPeer("tcp://10.0.0.1:7");
  auto stats = m.GetStats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].Address, "10.0.0.1:7");
  EXPECT_EQ(stats[0].LastAttempt, std::chrono::system_clock::time_point{});
  // The link handler's remote address meets the learned URI's record.
  m.RecordSuccess("10.0.0.1:7");
  EXPECT_EQ(m.AliveCount(), 1);
  m.AddDiscoveredPeer("tcp://10.0.0.1:7");  // known: unchanged
  EXPECT_EQ(m.GetStats()[0].TotalConns, 1);

  struct Case {
    int fails;
    std::chrono::minutes since;
    bool want;
  } cases[] = {{3, 4min, false},   {3, 5min, true},    {1, 1min, false}, {2, 2min, true},
               {10, 29min, false}, {11, 120min, true}, {21, 23h, false}, {21, 24h, true}};
  for (const auto& c : cases) {
    PeerManager p(nullptr, nullptr, [&] { return now; });
    p.AddDiscoveredPeer("h:1");
    p.RecordAttempt("h:1");
    for (int i = 0; i < c.fails; ++i) p.RecordFailure("h:1");
    now += c.since;
    EXPECT_EQ(p.ShouldRetry("h:1"), c.want) << c.fails << " fails, " << c.since.count() << " min";
    now -= c.since;
  }

  // Probes: not found turns records down; a discovered record goes at its 51st miss.
  m.probe();
  EXPECT_EQ(m.AliveCount(), 0);
  EXPECT_EQ(m.GetStats()[0].ConsecFails, 1);
  up = {"10.0.0.1:7"};
  m.probe();
  EXPECT_EQ(m.AliveCount(), 1);
  up.clear();
  for (int i = 0; i < 50; ++i) m.probe();
  EXPECT_EQ(m.GetStats().size(), 1u);
  m.probe();
  EXPECT_TRUE(m.GetStats().empty());
  // A full table: a new address takes the place of the record that failed most, and is dropped
  // while every record is in good standing.
  for (size_t i = 0; i < PeerManager::kMaxRecords + 10; ++i)
    m.AddDiscoveredPeer("tcp://10.1.0.1:" + std::to_string(i));
  EXPECT_EQ(m.GetStats().size(), PeerManager::kMaxRecords);
  m.AddDiscoveredPeer("tcp://10.3.0.1:1");
  EXPECT_EQ(m.GetStats().size(), PeerManager::kMaxRecords);
  m.RecordFailure("10.1.0.1:5");
  m.AddDiscoveredPeer("tcp://10.3.0.1:1");
  auto after = m.GetStats();
  EXPECT_EQ(after.size(), PeerManager::kMaxRecords);
  EXPECT_TRUE(
      std::any_of(after.begin(), after.end(), [](auto& p) { return p.Address == "10.3.0.1:1"; }));
  EXPECT_FALSE(
      std::any_of(after.begin(), after.end(), [](auto& p) { return p.Address == "10.1.0.1:5"; }));
  EXPECT_EQ(
      PeerStateJSON(PeerState{.Address = "a:1", .Source = "discovered"}),
      R"({"address":"a:1","source":"discovered","alive":false,"last_seen":"1970-01-01T00:00:00Z","last_attempt":"1970-01-01T00:00:00Z","consec_fails":0,"total_conns":0})");
}

// A libp2p host that records what the bridge asks of it.
struct FakeHost : BridgeHost {
  mf::PeerId id;
  std::vector<mf::Multiaddr> own;
  std::mutex mu;
  std::map<std::string, std::vector<mf::Multiaddr>> book;
  std::set<std::string> connected;
  std::vector<std::string> dials;
  mf::PeerId ID() const override { return id; }
  std::vector<mf::Multiaddr> Addrs() const override { return own; }
  bool Connected(const mf::PeerId& p) const override {
    std::lock_guard lock(const_cast<std::mutex&>(mu));
    return connected.count(p.ToString()) > 0;
  }
  std::vector<mf::Multiaddr> PeerAddrs(const mf::PeerId& p) const override {
    std::lock_guard lock(const_cast<std::mutex&>(mu));
    auto it = book.find(p.ToString());
    return it == book.end() ? std::vector<mf::Multiaddr>{} : it->second;
  }
  void AddAddrs(const mf::PeerId& p, const std::vector<mf::Multiaddr>& a,
                std::chrono::seconds) override {
    std::lock_guard lock(mu);
    auto& v = book[p.ToString()];
    v.insert(v.end(), a.begin(), a.end());
  }
  void Connect(const mf::PeerId& p, std::chrono::milliseconds,
               std::function<void(const std::string&)> done) override {
    {
      std::lock_guard lock(mu);
      dials.push_back(p.ToString());
    }
    done("refused");
  }
  size_t dialCount() {
    std::lock_guard lock(mu);
    return dials.size();
  }
};

std::string exchange(const std::string& priv, std::vector<std::string> addrs, bool sign = true,
                     std::string sig_override = "-") {
  const std::string pid = mf::PeerId::FromEd25519PublicKey(priv.substr(32)).ToString();
  std::string sig;
  if (sign) {
    std::string text = addrExchangeSigningText(pid, addrs);
    std::string s(64, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(s.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         reinterpret_cast<const unsigned char*>(priv.data()));
    sig = HexEncode(s);
  }
  if (sig_override != "-") sig = sig_override;
  return std::string(1, '\x03') + json{{"pid", pid}, {"addrs", addrs}, {"sig", sig}}.dump();
}

TEST(PathBridge, AddressExchangeIsCheckedBeforeItIsUsed) {
  Logs logs;
  const std::string self = testutil::NewKey(), peer = testutil::NewKey(),
                    other = testutil::NewKey();
  auto t = Transport::NewTransport(self, 0, {}, {}, {});
  auto host = std::make_shared<FakeHost>();
  host->id = mf::PeerId::FromEd25519PublicKey(self.substr(32));
  PathBridge b(host, t.get(), 1s);
  const std::string sender = peer.substr(32), sk = HexEncode(sender.substr(0, 8));
  const mf::PeerId peerID = mf::PeerId::FromEd25519PublicKey(sender);
  const std::vector<std::string> addrs = {"/ip4/127.0.0.1/tcp/4001", "/ip4/10.0.0.1/tcp/4001"};

  struct Case {
    std::string name, packet, line;
    size_t book;  // addresses of peer in the book afterwards
  } cases[] = {
      {"short signature", exchange(peer, addrs, true, std::string(126, 'a')),
       "[overlay/bridge] invalid addr exchange sig from " + sk, 0},
      {"signed by another key",
       [&] {
         auto p = json::parse(exchange(peer, addrs).substr(1));
         p["sig"] = json::parse(exchange(other, addrs).substr(1))["sig"];
         return std::string(1, '\x03') + p.dump();
       }(),
       "[overlay/bridge] addr exchange sig verify failed from " + sk, 0},
      {"unparsable addresses", exchange(peer, {"nope", "/ip4/x"}), "", 0},
      // An unsigned relay from a node that is not a tarn peer is ignored.
      {"unsigned from a stranger", exchange(peer, addrs, false), "", 0},
      {"valid", exchange(peer, addrs), "[overlay/bridge] received 2 libp2p addrs from " + sk, 2},
  };
  for (const auto& c : cases) {
    b.handleAddrExchange(sender, c.packet);
    EXPECT_EQ(host->PeerAddrs(peerID).size(), c.book) << c.name;
    if (!c.line.empty()) {
      EXPECT_EQ(logs.count(c.line), 1) << c.name;
    }
  }
  // The valid exchange dials the peer (the tasks run on their own).
  testsupport::WaitUntil([&] { return host->dialCount() > 0; }, 1s, 20ms);
  EXPECT_EQ(host->dialCount(), 1u);

  // An unsigned relay from a tarn peer fills the book but dials nobody.
  t->RegisterTarnPeer(sender);
  const std::string third = testutil::NewKey();
  const mf::PeerId thirdID = mf::PeerId::FromEd25519PublicKey(third.substr(32));
  b.handleAddrExchange(sender, exchange(third, {"/ip4/10.9.9.9/tcp/1"}, false));
  EXPECT_EQ(host->PeerAddrs(thirdID).size(), 1u);
  testsupport::Settle(200ms);  // a dial would have started by now
  EXPECT_EQ(host->dialCount(), 1u);
}

// Exchanges that bring nothing new, arriving again and again (each node answering the other,
// relays answered and relayed anew), are answered, relayed and dialled on once; new addresses
// are answered again; two libp2p connections at once start one tarn-peer exchange.
TEST(PathBridge, RepeatedExchangesAreAnsweredRelayedAndDialledOnce) {
  Logs logs;
  const std::string self = testutil::NewKey(), peer = testutil::NewKey();
  auto t = Transport::NewTransport(self, 0, {}, {}, {});
  auto host = std::make_shared<FakeHost>();
  host->id = mf::PeerId::FromEd25519PublicKey(self.substr(32));
  host->own = {mf::Multiaddr::Parse("/ip4/10.0.0.2/tcp/4001")};
  PathBridge b(host, t.get(), 1h);
  const std::string sender = peer.substr(32);
  const std::string sk = HexEncode(sender.substr(0, 8));
  for (int i = 0; i < 2; ++i) t->RegisterTarnPeer(testutil::NewKey().substr(32));
  auto answers = [&] {
    return logs.count("[overlay/bridge] sent libp2p addrs to " + sk) +
           logs.count("[overlay/bridge] addr exchange send to " + sk);
  };
  auto settle = [&](int want) {
    testsupport::WaitUntil([&] { return answers() >= want; }, 1s, 20ms);
    testsupport::Settle(100ms);  // and no answer beyond it
  };
  const std::string packet = exchange(peer, {"/ip4/10.0.0.1/tcp/4001"});
  for (int i = 0; i < 5; ++i) b.handleAddrExchange(sender, packet);
  settle(1);
  EXPECT_EQ(answers(), 1);
  EXPECT_EQ(host->dialCount(), 1u);
  EXPECT_LE(logs.count("[overlay/bridge] gossiped addrs to "), 1);
  const int relays = logs.count("[overlay/bridge] gossiped addrs to ");
  // A changed exchange is news: answered and relayed again (the dial waits out its throttle).
  b.handleAddrExchange(sender, exchange(peer, {"/ip4/10.0.0.1/tcp/4002"}));
  settle(2);
  EXPECT_EQ(answers(), 2);
  EXPECT_EQ(host->dialCount(), 1u);
  EXPECT_EQ(logs.count("[overlay/bridge] gossiped addrs to "), relays * 2);
  // Both nodes dialled at once: two connections, one tarn-peer exchange.
  t->RegisterTarnPeer(sender);
  b.libp2pConnectedDelay = 50ms;
  const mf::PeerId peerID = mf::PeerId::FromEd25519PublicKey(sender);
  b.onLibp2pConnected(peerID);
  b.onLibp2pConnected(peerID);
  testsupport::SleepPast(b.libp2pConnectedDelay, 250ms);
  EXPECT_EQ(logs.count("[overlay/bridge] libp2p connected to TarnPeer " + sk), 1);
}

size_t residentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long size = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// 10,000 fresh keys, each found by a path and each sending a signed exchange of its own: the
// tarn-peer set, the bridge's tables and its tasks stay within their bounds, every relay
// reaches at most the fan-out, a round of sharing sends at most fan-out x (fan-out - 1) sets,
// and the peer that came over a link stays a tarn peer throughout.
TEST(PathBridge, FloodFromFreshKeysStaysWithinTheBounds) {
  std::mutex mu;
  size_t relayed = 0, widest = 0, shared = 0;
  log::SetSink([&](std::string_view l, bool) {
    auto number = [&](std::string_view prefix) -> size_t {
      auto at = l.find(prefix);
      return at == std::string_view::npos ? 0
                                          : std::stoul(std::string(l.substr(at + prefix.size())));
    };
    std::lock_guard lock(mu);
    if (size_t n = number("gossiped addrs to ")) {
      relayed += n;
      widest = std::max(widest, n);
    }
    shared = std::max(shared, number("peer exchange: sent "));
  });
  const std::string self = testutil::NewKey();
  auto t = Transport::NewTransport(self, 0, {}, {}, {});
  auto host = std::make_shared<FakeHost>();
  host->id = mf::PeerId::FromEd25519PublicKey(self.substr(32));
  host->own = {mf::Multiaddr::Parse("/ip4/10.0.0.2/tcp/4001")};
  const std::string linked = testutil::NewKey().substr(32);
  t->RegisterTarnPeer(linked, /*linked=*/true);
  const size_t before = residentBytes();
  {
    PathBridge b(host, t.get(), 1s);
    constexpr int kKeys = 10000;
    for (int i = 0; i < kKeys; ++i) {
      const std::string k = testutil::NewKey();
      b.OnPathNotify(k.substr(32));
      b.handleAddrExchange(k.substr(32), exchange(k, std::vector<std::string>{"/ip4/10.1.0.1/tcp/" +
                                                                              std::to_string(i)}));
    }
    for (const auto& k : t->TarnPeers(64))
      host->AddAddrs(mf::PeerId::FromEd25519PublicKey(k),
                     {mf::Multiaddr::Parse("/ip4/10.2.0.1/tcp/1")}, 1h);
    b.shareAllPeers();
    EXPECT_LE(t->TarnPeers(SIZE_MAX).size(), TransportSettings{}.MaxTarnPeers);
    EXPECT_TRUE(t->IsNetworkPeer(linked)) << "the linked peer was pushed out";
    EXPECT_LE(b.tableSizes(), 6 * b.maxEntries);
    EXPECT_LE(host->dialCount(), static_cast<size_t>(kKeys));
    std::lock_guard lock(mu);
    EXPECT_GT(relayed, 0u);
    EXPECT_LE(widest, b.fanout);
    EXPECT_LE(shared, b.fanout * (b.fanout - 1));
  }
  const size_t after = residentBytes();
  log::SetSink(nullptr);
  std::cout << "[ RSS      ] before the flood " << before / 1024 << " KiB, after " << after / 1024
            << " KiB\n";
  RecordProperty("rss_before_kib", static_cast<int>(before / 1024));
  RecordProperty("rss_after_kib", static_cast<int>(after / 1024));
}

TEST(PathBridge, PathNotificationsAreThrottledPerShortKey) {
  const std::string self = testutil::NewKey();
  auto t = Transport::NewTransport(self, 0, {}, {}, {});
  auto host = std::make_shared<FakeHost>();
  host->id = mf::PeerId::FromEd25519PublicKey(self.substr(32));
  PathBridge b(host, t.get(), 300ms);
  const std::string k = testutil::NewKey().substr(32);
  const mf::PeerId p = mf::PeerId::FromEd25519PublicKey(k);
  b.OnPathNotify(k);  // nothing in the book: no dial, but a tarn peer now
  EXPECT_TRUE(t->IsNetworkPeer(k));
  host->AddAddrs(p, {mf::Multiaddr::Parse("/ip4/10.0.0.1/tcp/1")}, 1h);
  b.OnPathNotify(k);  // inside the throttle
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host->dialCount(), 0u);
  std::this_thread::sleep_for(300ms);
  b.OnPathNotify(k);
  testsupport::WaitUntil([&] { return host->dialCount() > 0; }, 1s, 20ms);
  EXPECT_EQ(host->dialCount(), 1u);
  std::this_thread::sleep_for(350ms);
  host->connected.insert(p.ToString());  // already connected: no dial
  b.OnPathNotify(k);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host->dialCount(), 1u);
}

TEST(IPv6Path, AddressTableAndPacketChecks) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  keyStore ks([&] { return now; });
  const std::string k = testutil::NewKey().substr(32), addr = OverlayAddress(k);
  ks.hold(addr, "waiting");
  EXPECT_EQ(ks.update(k), std::optional<std::string>("waiting"));
  EXPECT_EQ(ks.update(k), std::nullopt);
  now += 90s;
  ks.update(k);  // refreshed: lives until 2 minutes after this
  now += 100s;
  EXPECT_EQ(ks.keyFor(addr), std::optional<std::string>(k));
  now += 21s;
  EXPECT_EQ(ks.keyFor(addr), std::nullopt);
  // Full: a known owner is renewed, a new one is not kept until older ones have expired.
  keyStore full([&] { return now; });
  const std::string first = testutil::NewKey().substr(32);
  full.update(first);
  for (size_t i = 1; i < keyStore::kMaxKeys; ++i) {
    std::string key(32, '\0');
    std::memcpy(key.data(), &i, sizeof i);
    full.update(key);
  }
  const std::string late = testutil::NewKey().substr(32);
  full.update(late);
  EXPECT_EQ(full.size(), keyStore::kMaxKeys);
  EXPECT_EQ(full.keyFor(OverlayAddress(late)), std::nullopt);
  now += 60s;
  full.update(first);
  now += 61s;  // all but first have expired
  full.update(late);
  EXPECT_EQ(full.keyFor(OverlayAddress(late)), std::optional<std::string>(late));
  EXPECT_EQ(full.keyFor(OverlayAddress(first)), std::optional<std::string>(first));
  EXPECT_EQ(full.size(), 2u);

  Logs logs;
  const std::string self = testutil::NewKey();
  auto t = Transport::NewTransport(self, 0, {}, {}, {});
  IPv6RWC rwc(t.get(), nullptr);  // no device: every write fails
  std::string good(40, '\0');
  good[0] = 0x60;
  good.replace(8, 16, addr);
  std::string v4 = good;
  v4[0] = 0x45;
  std::string forged = good;
  forged.replace(8, 16, OverlayAddress(testutil::NewKey().substr(32)));
  rwc.handleOverlayIPv6(k, good.substr(0, 39));
  rwc.handleOverlayIPv6(k, v4);
  EXPECT_TRUE(logs.lines.empty());
  rwc.handleOverlayIPv6(k, forged);
  EXPECT_EQ(logs.count("[tun] blocked: source address mismatch from " + HexEncode(k.substr(0, 8))),
            1);
  EXPECT_FALSE(t->IsNetworkPeer(k));
  rwc.handleOverlayIPv6(k, good);
  EXPECT_TRUE(t->IsNetworkPeer(k));
  EXPECT_EQ(logs.count("[tun] write error: unsupported"), 1);
  // Strict isolation without a shared organisation: registered, then dropped silently.
  const std::string k2 = testutil::NewKey().substr(32);
  t->Filter = std::make_shared<OrgFilter>(IsolationMode::kStrict);
  t->Filter->AddOrg("acme");
  std::string p2 = good;
  p2.replace(8, 16, OverlayAddress(k2));
  rwc.handleOverlayIPv6(k2, p2);
  EXPECT_TRUE(t->IsNetworkPeer(k2));
  EXPECT_EQ(rwc.store().keyFor(OverlayAddress(k2)), std::optional<std::string>(k2));
  EXPECT_EQ(logs.count("[tun] write error"), 1);
}

// Outside bytes into the exchange and IPv6 decoders: truncations, flipped bytes and random
// packets never crash and never fill the address book with anything unverified.
TEST(PathBridge, MalformedPacketsNeverCrash) {
  const std::string self = testutil::NewKey(), peer = testutil::NewKey();
  auto t = Transport::NewTransport(self, 0, {}, {}, {});
  auto host = std::make_shared<FakeHost>();
  host->id = mf::PeerId::FromEd25519PublicKey(self.substr(32));
  PathBridge b(host, t.get(), 1s);
  IPv6RWC rwc(t.get(), nullptr);
  const std::string sender = peer.substr(32);
  const std::string good = exchange(peer, {"/ip4/10.0.0.1/tcp/1"});
  std::vector<std::string> inputs = {
      "", "\x03", "\x03{", "\x03[]", "\x03null", "\x03{\"pid\":5}", "\x03{\"addrs\":\"x\"}"};
  for (size_t n = 0; n < good.size(); n += 7) inputs.push_back(good.substr(0, n));
  for (size_t i = 1; i < good.size(); i += 5) {
    std::string m = good;
    m[i] ^= 0x5a;
    inputs.push_back(m);
  }
  for (int i = 0; i < 300; ++i) {
    std::string r(1 + randombytes_uniform(200), '\0');
    randombytes_buf(r.data(), r.size());
    r[0] = i % 2 ? '\x03' : '\x60';
    inputs.push_back(r);
  }
  for (const auto& in : inputs) {
    b.handleAddrExchange(sender, in);
    rwc.handleOverlayIPv6(sender, in);
  }
  // Only the intact signed exchange can have entered the book.
  for (const auto& [pid, addrs] : host->book)
    EXPECT_EQ(pid, mf::PeerId::FromEd25519PublicKey(sender).ToString());
}

}  // namespace
}  // namespace velk::overlay
