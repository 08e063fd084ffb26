// Daemon objects in one process, each with its own data folder, store, identity and node on
// loopback, speaking the agent wire protocols that the daemon's start-up wires: an AITP call and
// its response over ORP, and a datagram relayed A-R-B with its source kept, its TTL lowered and
// R's relay counter in GET /api/metrics. Run inside scripts/netns-run.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "aip/aip.h"
#include "aitp/aitp.h"
#include "internal/base/fs.h"
#include "internal/daemon/daemon.h"
#include "internal/identity/identity.h"
#include "internal/p2p/node.h"
#include "internal/store/store.h"
#include "orp/orp.h"
#include "test/daemon_http_client.h"
#include "test/js_peer.h"
#include "test/local_node.h"
#include "test/support/process.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

template <class F>
bool eventually(F cond) {
  return testsupport::WaitUntil(cond, 10s, 20ms);
}

// One started daemon with everything it borrows.
struct Daemon : LocalNode {
  Daemon(TempDir& dir, const std::string& name,
         std::shared_ptr<const p2p::NodeTuning> tuning = nullptr)
      : LocalNode(dir, name) {
    d = daemon::Daemon::New(cfg, id, db.get(), {.NodeTuning = std::move(tuning)});
    d->Start();
  }
  ~Daemon() { d->Stop(); }

  // A request through the daemon's front door with the root token.
  daemon::Response call(const std::string& method, const std::string& target,
                        const std::string& body = "") {
    daemon::Request req{.Method = method, .Target = target, .Body = body};
    req.Header.emplace_back("Authorization", "Bearer " + d->GetAPIToken());
    daemon::Response res;
    d->ServeHTTP(req, res);
    return res;
  }

  void connectTo(Daemon& other) {
    std::string addr =
        "/ip4/127.0.0.1/tcp/" + std::to_string(other.port) + "/p2p/" + other.d->peerIDText();
    daemon::Response r = call("POST", "/api/peers/connect", json{{"addr", addr}}.dump());
    ASSERT_EQ(r.Status, 200) << r.Body;
  }

  bool lists(Daemon& other) {
    return call("GET", "/api/peers").Body.find(other.d->peerIDText()) != std::string::npos;
  }

  std::unique_ptr<daemon::Daemon> d;
};

TEST(DaemonWire, AITPCallBetweenTwoDaemons) {
  TempDir dir;
  Daemon a(dir, "a"), b(dir, "b");
  ASSERT_TRUE(a.d->LocalURI().starts_with("agent://12D3KooW"));
  std::atomic<int> served{0};
  b.d->services().AITP->Handle(
      "echo", [&](const aitp::Request& r) -> std::optional<aitp::Response> {
        served++;
        EXPECT_EQ(r.From, a.d->LocalURI()) << "the caller is the stream's proven peer";
        return aitp::Response{.ID = r.ID, .Result = r.Params};
      });
  a.connectTo(b);

  auto call = [&](const json& params) {
    auto done = std::make_shared<std::promise<aitp::CallResult>>();
    a.d->services().AITP->Call(b.d->LocalURI(), "echo", params, {},
                               [done](aitp::CallResult r) { done->set_value(std::move(r)); });
    auto f = done->get_future();
    EXPECT_EQ(f.wait_for(Scaled(20s)), std::future_status::ready);
    return f.get();
  };
  aitp::CallResult r = call({{"n", 1}, {"text", "hello"}});
  ASSERT_FALSE(r.Err) << r.Err->what();
  ASSERT_TRUE(r.Resp);
  EXPECT_EQ(r.Resp->Status, aitp::StatusCode::kOK);
  EXPECT_EQ(json::parse(r.Resp->Result), (json{{"n", 1}, {"text", "hello"}}));

  // Fire-and-forget reaches the handler and brings no answer back.
  a.d->services().AITP->FireAndForget(b.d->LocalURI(), "echo", {{"n", 2}});
  EXPECT_TRUE(eventually([&] { return served == 2; }));
  EXPECT_EQ(a.d->services().AITP->GetReliability().PendingCount(), 0u);
}

// A js-libp2p peer speaking the datagram stream to a daemon: a datagram that names another
// sender is dropped, one under the peer's own name is served once however often it is replayed,
// and a frame announced above the limit ends its stream and nothing else.
TEST(DaemonWire, HostileJsPeerOnTheDatagramStream) {
  if (!HaveNode()) GTEST_SKIP() << "no Node binary in test/interop";
  TempDir dir;
  Daemon b(dir, "b");
  std::mutex mu;
  std::vector<std::string> callers;
  b.d->services().AITP->Handle("count",
                               [&](const aitp::Request& r) -> std::optional<aitp::Response> {
                                 std::lock_guard lock(mu);
                                 callers.push_back(r.From);
                                 return std::nullopt;
                               });
  velktest::JsonPeer js("libp2p_peer.mjs");
  ASSERT_TRUE(js.ready.contains("peer")) << js.ready.dump();
  const std::string own = aip::URIForPeer(js.ready["peer"].get<std::string>());
  const std::string other = aip::URIForPeer("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  const std::string addr =
      "/ip4/127.0.0.1/tcp/" + std::to_string(b.port) + "/p2p/" + b.d->peerIDText();
  auto frame = [](const std::string& payload, uint32_t len) {
    std::string f(4, '\0');
    for (int i = 0; i < 4; i++) f[i] = static_cast<char>(len >> (24 - 8 * i));
    return f + payload;
  };
  auto datagram = [&](const std::string& source, uint32_t req_id) {
    aitp::Segment req;
    req.ReqID = req_id;
    req.Method = "count";
    aip::Message m;
    m.Protocol = aip::Protocol::kAITP;
    m.Source = source;
    m.Dest = b.d->LocalURI();
    m.Payload = aitp::Marshal(req);
    const std::string bytes = aip::Marshal(m);
    return frame(bytes, static_cast<uint32_t>(bytes.size()));
  };
  auto send = [&](const std::string& bytes) {
    std::string hex;
    for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
    json r = js.Ask(
        {{"cmd", "send"}, {"addr", addr}, {"proto", std::string(orp::kProtocolID)}, {"hex", hex}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r;
  };
  const uint64_t dropped = b.d->services().ORP->Dropped();
  send(datagram(other, 1) + datagram(own, 2) + datagram(own, 2) + datagram(other, 3));
  json big = send(frame(std::string(1000, 'x'), static_cast<uint32_t>(orp::kMaxFrame + 1)));
  EXPECT_EQ(big["ended"], true) << "the stream of an oversized frame was ended";
  send(datagram(own, 4));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return callers.size() >= 2;
  }));
  testsupport::Settle(200ms);  // a forged or replayed call would be served by now
  std::lock_guard lock(mu);
  EXPECT_EQ(callers, (std::vector<std::string>{own, own}))
      << "a forged or replayed call was served";
  EXPECT_EQ(b.d->services().ORP->Dropped() - dropped, 2u);
}

TEST(DaemonWire, RelayForwardsWithSourceKeptAndTTLLowered) {
  TempDir dir;
  Daemon a(dir, "a"), r(dir, "r"), b(dir, "b");
  std::mutex mu;
  std::vector<aip::Message> got;
  b.d->services().AIP->RegisterHandler(aip::Protocol::kEXPT, [&](const aip::Message& m) {
    std::lock_guard lock(mu);
    got.push_back(m);
  });
  a.connectTo(r);
  b.connectTo(r);
  ASSERT_TRUE(eventually([&] { return r.lists(a) && r.lists(b); }));
  ASSERT_FALSE(a.lists(b)) << "A and B are not connected";

  auto counter = [&](Daemon& n) {
    std::string text = n.call("GET", "/api/metrics").Body;
    size_t at = text.find("\nvelk_relay_forwards_total ");
    return at == std::string::npos ? std::string("(none)")
                                   : text.substr(at + 27, text.find('\n', at + 1) - at - 27);
  };
  const std::string before = counter(r);

  auto sent = boost::asio::co_spawn(
      a.d->services().ORP->Executor(),
      a.d->services().ORP->SendRawAsync(b.d->LocalURI(), aip::Protocol::kEXPT, "through the relay",
                                        aip::kFlagRelay, r.d->LocalURI()),
      boost::asio::use_future);
  ASSERT_EQ(sent.wait_for(Scaled(20s)), std::future_status::ready);
  sent.get();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !got.empty();
  }));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Source, a.d->LocalURI());
    EXPECT_EQ(got[0].Dest, b.d->LocalURI());
    EXPECT_EQ(got[0].TTL, aip::kDefaultTTL - 1);
    EXPECT_TRUE(aip::Has(got[0].Flags, aip::kFlagRelay));
    EXPECT_TRUE(got[0].Relayed) << "its source is only a claim at B";
    EXPECT_EQ(got[0].Payload, "through the relay");
  }
  EXPECT_TRUE(before == "(none)" || before == "0") << before;
  EXPECT_TRUE(eventually([&] { return counter(r) == "1"; })) << counter(r);
  EXPECT_EQ(counter(a), before) << "only the relay counts";
  EXPECT_FALSE(a.lists(b)) << "the relay carried it; A never dialled B";
}

TEST(DaemonWire, GossipReadLoopDeliversPeersMessagesNotOwn) {
  TempDir dir;
  Daemon a(dir, "a"), b(dir, "b");
  const std::string topic = "/velk/test-loop";
  std::mutex mu;
  std::vector<daemon::GossipMessage> on_a, on_b;
  a.d->runGossipLoop(topic, [&](const daemon::GossipMessage& m) {
    std::lock_guard lock(mu);
    on_a.push_back(m);
  });
  b.d->runGossipLoop(topic, [&](const daemon::GossipMessage& m) {
    std::lock_guard lock(mu);
    on_b.push_back(m);
  });
  a.connectTo(b);
  // Until b's subscription has reached a, a publication may find nobody: publish anew.
  int n = 0;
  ASSERT_TRUE(eventually([&] {
    a.d->services().Node->Publish(topic, "hello " + std::to_string(n++));
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mu);
    return !on_b.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(on_b[0].Topic, topic);
  EXPECT_TRUE(on_b[0].Data.starts_with("hello "));
  EXPECT_EQ(on_b[0].ReceivedFrom, a.d->peerIDText());
  EXPECT_TRUE(on_a.empty()) << "the node's own messages are dropped";
}

// A lone node whose watchdog runs out of levels stops the daemon the way a signal would before
// the process ends with status 75. The last level comes while Start is still running: the stop
// waits for it, then must end at once the loops that Start has only just begun.
TEST(DaemonWire, WatchdogLastLevelRunsTheDaemonsStop) {
  TempDir dir;
  auto tuning = std::make_shared<p2p::NodeTuning>();
  tuning->Watchdog.CheckInterval = 1ms;
  tuning->Watchdog.L1Delay = 1ms;
  tuning->Watchdog.L2Delay = 2ms;
  tuning->Watchdog.L3Delay = 3ms;
  tuning->Watchdog.L4Delay = 4ms;
  tuning->Watchdog.L5Delay = 5ms;
  tuning->SeedURLs = {};
  std::atomic<int> exit_status{-1};
  tuning->WatchdogExit = [&](int status) { exit_status = status; };
  const std::string pid_file = dir.Join("lone/daemon.pid");
  fs::MkdirAll(dir.Join("lone"), 0700);
  fs::WriteFile(pid_file, std::to_string(::getpid()) + "\n", 0644);
  Daemon lone(dir, "lone", tuning);
  // Kept here so that the node goes on this thread, once its watchdog has finished.
  std::shared_ptr<p2p::Node> keep = lone.d->services().Node;
  ASSERT_TRUE(eventually([&] { return exit_status.load() != -1; }));
  EXPECT_EQ(exit_status, 75);
  EXPECT_FALSE(fs::Exists(pid_file)) << "the stop removes this process's PID file";
  EXPECT_EQ(lone.d->services().Node, nullptr) << "the daemon's stop closed the node";
  keep.reset();
}

}  // namespace
}  // namespace velk::testsupport
