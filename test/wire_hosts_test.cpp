// Agent datagrams and AITP calls between real libp2p hosts on loopback: every datagram crosses
// TCP, Noise and yamux, and ORP streams are dialled through the host. Run inside
// scripts/netns-run.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "aip/aip.h"
#include "aitp/aitp.h"
#include "lib/libp2p/host/host.h"
#include "lib/libp2p/testing/testing.h"
#include "orp/orp.h"
#include "orp/relay.h"
#include "test/support/time_scale.h"

namespace velk {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

template <class F>
bool WaitFor(F cond) {
  return libp2p::testing::Eventually(cond, std::chrono::seconds(10));
}

struct HostNode {
  std::shared_ptr<libp2p::Host> host;
  std::string uri;
  aip::Module aip;
  std::shared_ptr<orp::StreamHandler> orp;
  aitp::Module aitp;
  std::atomic<int> forwards{0};
  std::atomic<int> responses{0};
  std::mutex mu;
  std::vector<aip::Message> expt;

  HostNode(std::shared_ptr<libp2p::Host> h, asio::any_io_executor ex)
      : host(std::move(h)),
        uri(orp::peerToURI(host->ID())),
        aip(uri),
        orp(orp::StreamHandler::New(std::move(ex), aip)),
        aitp(uri, orp.get()) {}
};

class Hosts : public ::testing::Test {
 protected:
  ~Hosts() override {
    for (auto& n : nodes) n->orp->Close();
    for (auto& n : nodes) n->host->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    nodes.clear();
  }
  HostNode& Add() {
    auto host = libp2p::Host::New(loop.ioc(), libp2p::testing::LoopbackOptions());
    auto node = std::make_unique<HostNode>(host, loop.ioc().get_executor());
    HostNode& x = *node;
    x.aip.GetNameTable().Register(x.uri, x.host->ID().ToString(), true);
    x.orp->SetAITP(&x.aitp);
    aitp::InitAIPHandlers(x.aip, &x.aitp);
    // Count the responses that reach this node, then hand the segment on as usual.
    x.aip.RegisterHandler(aip::Protocol::kAITP, [&x](const aip::Message& m) {
      if (aitp::Unmarshal(m.Payload).Type == aitp::SegType::kResponse) x.responses++;
      x.aitp.HandleSegment(m.Source, m.Payload, !m.Relayed);
    });
    x.aip.RegisterHandler(aip::Protocol::kEXPT, [&x](const aip::Message& m) {
      std::lock_guard lock(x.mu);
      x.expt.push_back(m);
    });
    orp::InitRelay(x.aip, x.orp, [&x] { x.forwards++; });
    orp::RegisterORPHandler(x.host, x.orp);
    nodes.push_back(std::move(node));
    return x;
  }
  void Connect(HostNode& a, HostNode& b) {
    auto info = libp2p::testing::InfoOf(*b.host);
    loop.Run([&]() -> awaitable<void> { co_await a.host->Connect(info); });
  }

  libp2p::testing::Loop loop;
  std::vector<std::unique_ptr<HostNode>> nodes;
};

TEST_F(Hosts, RequestAndResponseBetweenTwoHosts) {
  HostNode& a = Add();
  HostNode& b = Add();
  Connect(a, b);
  std::atomic<int> notes{0};
  b.aitp.Handle("note", [&](const aitp::Request&) {
    notes++;
    return std::nullopt;
  });
  b.aitp.Handle("echo", [](const aitp::Request& r) {
    return aitp::Response{r.ID, aitp::StatusCode::kOK, r.Params, ""};
  });
  a.aitp.FireAndForget(b.uri, "note", {{"n", 1}});
  std::promise<aitp::CallResult> got;
  a.aitp.Call(b.uri, "echo", {{"q", "over tcp"}}, {},
              [&](aitp::CallResult r) { got.set_value(std::move(r)); });
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(velk::testsupport::Scaled(std::chrono::seconds(20))), std::future_status::ready);
  auto r = fut.get();
  ASSERT_TRUE(r.Resp) << r.Err->message();
  EXPECT_EQ(r.Resp->Status, aitp::StatusCode::kOK);
  EXPECT_EQ(r.Resp->Result, R"({"q":"over tcp"})");
  EXPECT_TRUE(WaitFor([&] { return notes == 1; }));
  // The NOACK request got no answer: the echo's response is the only one.
  EXPECT_EQ(a.responses, 1);
  EXPECT_NE(a.orp->GetConn(b.uri), nullptr);
}

TEST_F(Hosts, RelayBetweenHostsThatAreNotConnected) {
  HostNode& a = Add();
  HostNode& r = Add();
  HostNode& b = Add();
  Connect(a, r);
  Connect(r, b);
  loop.Run([&]() -> awaitable<void> {
    co_await a.orp->SendRawAsync(b.uri, aip::Protocol::kEXPT, "relayed", aip::kFlagRelay, r.uri);
  });
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(b.mu);
    return b.expt.size() == 1;
  }));
  aip::Message m;
  {
    std::lock_guard lock(b.mu);
    m = b.expt[0];
  }
  EXPECT_EQ(m.Source, a.uri);
  EXPECT_EQ(m.TTL, aip::kDefaultTTL - 1);
  EXPECT_EQ(m.Payload, "relayed");
  EXPECT_TRUE(m.Relayed);
  EXPECT_TRUE(WaitFor([&] { return r.forwards == 1; }));
  EXPECT_EQ(a.host->PeerConnectedness(b.host->ID()), libp2p::Connectedness::kNotConnected);
  // A knows no address of B: a direct send cannot dial.
  EXPECT_THROW(loop.Run([&]() -> awaitable<void> {
    co_await a.orp->SendRawAsync(b.uri, aip::Protocol::kEXPT, "direct");
  }),
               std::exception);
}

}  // namespace
}  // namespace velk
