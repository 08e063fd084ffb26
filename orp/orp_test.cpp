#include "orp/orp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "internal/base/log.h"
#include "lib/libp2p/testing/testing.h"
#include "orp/memstream.h"
#include "orp/relay.h"
#include "test/support/error_text.h"
#include "test/support/log_capture.h"
#include "test/support/time_scale.h"

namespace velk::orp {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

template <class F>
bool WaitFor(F cond) {
  return testsupport::WaitUntil(cond, std::chrono::seconds(5), std::chrono::milliseconds(1));
}

using testsupport::ErrorText;

libp2p::PeerId PeerN(int n) {
  return libp2p::PeerId::FromEd25519PublicKey(std::string(32, char('a' + n)));
}

std::string Frame(std::string_view payload) {
  std::string out(4, '\0');
  auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; i++) out[i] = static_cast<char>(n >> (24 - 8 * i));
  return out + std::string(payload);
}

// Captures log lines for the life of the object.
using testsupport::LogCapture;

struct Node {
  libp2p::PeerId id;
  std::string uri;
  aip::Module aip;
  std::shared_ptr<StreamHandler> orp;
  aitp::Module aitp;
  std::atomic<int> forwards{0};
  std::mutex mu;
  std::vector<aip::Message> expt;  // datagrams of the experimental protocol

  Node(asio::any_io_executor ex, int n)
      : id(PeerN(n)),
        uri(peerToURI(id)),
        aip(uri),
        orp(StreamHandler::New(ex, aip)),
        aitp(uri, orp.get()) {}
};

// Nodes joined by in-memory streams; a dial succeeds only between linked nodes.
class Mesh : public ::testing::Test {
 protected:
  ~Mesh() override {
    for (auto& n : nodes) n->orp->Close();
    // Let the readers see their resets and let go of their streams.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Node& Add() {
    int n = static_cast<int>(nodes.size());
    auto node = std::make_unique<Node>(loop.ioc().get_executor(), n);
    Node& x = *node;
    x.aip.GetNameTable().Register(x.uri, x.id.ToString(), true);
    x.orp->SetAITP(&x.aitp);
    aitp::InitAIPHandlers(x.aip, &x.aitp);
    x.aip.RegisterHandler(aip::Protocol::kEXPT, [&x](const aip::Message& m) {
      std::lock_guard lock(x.mu);
      x.expt.push_back(m);
    });
    InitRelay(x.aip, x.orp, [&x] { x.forwards++; });
    x.orp->SetDialer([this, &x](const std::string& uri) -> awaitable<libp2p::StreamPtr> {
      Node* y = Find(uri);
      if (y == nullptr || !links.count({x.uri, uri})) throw Error("no route to " + uri);
      co_return Connect(x, *y);
    });
    nodes.push_back(std::move(node));
    return x;
  }
  void Link(Node& a, Node& b) {
    links.insert({a.uri, b.uri});
    links.insert({b.uri, a.uri});
  }
  Node* Find(const std::string& uri) {
    for (auto& n : nodes) {
      if (n->uri == uri) return n.get();
    }
    return nullptr;
  }
  // Opens a stream from a to b, served by b as an inbound ORP stream; returns a's end.
  libp2p::StreamPtr Connect(Node& a, Node& b) {
    auto [mine, theirs] = MemStreamPair(loop.ioc().get_executor(), a.id, b.id);
    asio::co_spawn(loop.ioc(), ServeInbound(b.orp, theirs), asio::detached);
    return mine;
  }
  void Run(std::function<awaitable<void>()> f) { loop.Run(std::move(f)); }
  std::vector<aip::Message> Expt(Node& n) {
    std::lock_guard lock(n.mu);
    return n.expt;
  }

  // Declared first so that they outlive the loop: its tasks still use them until it stops.
  std::vector<std::unique_ptr<Node>> nodes;
  std::set<std::pair<std::string, std::string>> links;
  libp2p::testing::Loop loop;
};

TEST_F(Mesh, FrameLimitsAndErrors) {
  auto [a, b] = MemStreamPair(loop.ioc().get_executor(), PeerN(0), PeerN(1));
  auto ex = loop.ioc().get_executor();
  Conn ca(a, ex), cb(b, ex);
  std::string big(kMaxFrame, 'x');
  Run([&]() -> awaitable<void> {
    co_await ca.WriteMessage(big);
    EXPECT_EQ(co_await cb.ReadMessage(), big);
  });
  EXPECT_EQ(ErrorText([&] { Run([&]() -> awaitable<void> { co_await ca.WriteMessage(""); }); }),
            "orp: cannot write empty message");
  EXPECT_EQ(
      ErrorText([&] { Run([&]() -> awaitable<void> { co_await ca.WriteMessage(big + "y"); }); }),
      "orp: message too large (131073 > 131072)");
  // Nothing of the refused message reached the stream: the next frame reads as the first.
  Run([&]() -> awaitable<void> {
    co_await ca.WriteMessage("after");
    EXPECT_EQ(co_await cb.ReadMessage(), "after");
  });
  EXPECT_EQ(ErrorText([&] {
              Run([&]() -> awaitable<void> {
                co_await a->Write(std::string("\x00\x02\x00\x01", 4));
                co_await cb.ReadMessage();
              });
            }),
            "orp: frame too large (131073 > 131072)");
  EXPECT_EQ(ErrorText([&] {
              Run([&]() -> awaitable<void> {
                co_await a->Write(std::string(4, '\0'));
                co_await cb.ReadMessage();
              });
            }),
            "orp: zero-length frame");
  EXPECT_EQ(ErrorText([&] {
              Run([&]() -> awaitable<void> {
                co_await a->Write(Frame("abcdef").substr(0, 7));
                co_await a->CloseWrite();
                co_await cb.ReadMessage();
              });
            }),
            "orp: read frame payload: unexpected EOF");
  try {
    Run([&]() -> awaitable<void> { co_await cb.ReadMessage(); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrEOF));
    EXPECT_EQ(e.message(), "orp: read frame length: EOF");
  }
}

// The reader buffers what arrives: frames come out whole and in order however the bytes are cut,
// whether several frames arrive in one piece or one frame in many, up to the largest frame.
TEST_F(Mesh, FramesReadWholeHoweverTheBytesArrive) {
  const std::vector<std::string> frames = {
      "a", std::string(5, 'b'), std::string(20000, 'c'), std::string(kMaxFrame, 'd'),
      "e", std::string(3, 'f')};
  std::string wire;
  for (const auto& f : frames) wire += Frame(f);
  for (size_t piece : {size_t(1), size_t(3), size_t(4), size_t(4099), size_t(70000), wire.size()}) {
    SCOPED_TRACE(piece);
    auto [a, b] = MemStreamPair(loop.ioc().get_executor(), PeerN(0), PeerN(1));
    Conn cb(b, loop.ioc().get_executor());
    // The writer runs beside the reader: the in-memory stream holds only so many pieces.
    auto written = asio::co_spawn(
        loop.ioc(),
        [&, a = a]() -> awaitable<void> {
          for (size_t off = 0; off < wire.size(); off += piece) {
            co_await a->Write(std::string_view(wire).substr(off, piece));
          }
          co_await a->CloseWrite();
        },
        asio::use_future);
    Run([&]() -> awaitable<void> {
      for (const auto& f : frames) EXPECT_EQ(co_await cb.ReadMessage(), f);
      try {
        co_await cb.ReadMessage();
        ADD_FAILURE() << "a frame after the last";
      } catch (const Error& e) {
        EXPECT_TRUE(Is(e, ErrEOF)) << e.what();
      }
    });
    written.get();
  }
}

// Frames queued from several threads while writes are under way all arrive whole, each thread's
// in its order; on_sent runs once each. The frames of a write that fails are counted, not sent.
TEST_F(Mesh, QueuedFramesArriveInOrderAndFailuresAreCounted) {
  auto [a, b] = MemStreamPair(loop.ioc().get_executor(), PeerN(0), PeerN(1));
  auto ca = std::make_shared<Conn>(a, loop.ioc().get_executor());
  Conn cb(b, loop.ioc().get_executor());
  std::atomic<uint64_t> failures{0};
  std::atomic<int> sent{0};
  auto queue = [&](const std::string& payload) {
    if (ca->Queue(payload, [&] { sent++; })) {
      asio::co_spawn(
          ca->Executor(), [&, ca]() -> awaitable<void> { co_await ca->Flush(failures); },
          asio::detached);
    }
  };
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; k++) queue(fmt::format("{}:{}", t, k));
    });
  }
  std::vector<int> next(kThreads, 0);
  Run([&]() -> awaitable<void> {
    for (int i = 0; i < kThreads * kEach; i++) {
      std::string m = co_await cb.ReadMessage();
      auto colon = m.find(':');
      int t = std::stoi(m.substr(0, colon));
      EXPECT_EQ(m.substr(colon + 1), std::to_string(next[t]++));
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
  EXPECT_TRUE(WaitFor([&] { return sent.load() == kThreads * kEach; }));
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_EQ(ErrorText([&] { ca->Queue(""); }), "orp: cannot write empty message");
  a->Reset();
  for (int i = 0; i < 3; i++) queue("lost");
  EXPECT_TRUE(WaitFor([&] { return failures.load() == 3; }));
  EXPECT_EQ(sent.load(), kThreads * kEach);
}

TEST_F(Mesh, InboundStreamEndings) {
  Node& b = Add();
  struct Case {
    std::string bytes;
    std::string log;  // expected line, empty for none
  };
  aip::Message m;
  m.Source = peerToURI(PeerN(7));
  m.Dest = b.uri;
  m.Protocol = aip::Protocol::kEXPT;
  std::string ok = Frame(aip::Marshal(m));
  const std::string from = "[orp] stream from " + PeerN(7).ToString().substr(0, 16) + " closed: ";
  for (const auto& c : std::vector<Case>{
           {ok + ok, ""},
           {ok + ok.substr(0, 2), from + "orp: read: orp: read frame length: unexpected EOF"},
           {ok + std::string("\x00\x02\x00\x01", 4) + std::string(100, 'z'),
            from + "orp: read: orp: frame too large (131073 > 131072)"},
           {std::string(4, '\0'), from + "orp: read: orp: zero-length frame"},
       }) {
    LogCapture logs;
    auto [mine, theirs] = MemStreamPair(loop.ioc().get_executor(), PeerN(7), b.id);
    Run([&, mine = mine, theirs = theirs]() -> awaitable<void> {
      co_await mine->Write(c.bytes);
      co_await mine->CloseWrite();
      co_await ServeInbound(b.orp, theirs);
    });
    auto lines = logs.Get();
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << lines[0];
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.log);
    }
    EXPECT_EQ(b.orp->ConnCount(), 0u);
  }
  EXPECT_GE(Expt(b).size(), 2u);
}

TEST_F(Mesh, RequestAndResponseOverORP) {
  Node& a = Add();
  Node& b = Add();
  Link(a, b);
  b.aitp.Handle("echo", [](const aitp::Request& r) {
    return aitp::Response{r.ID, aitp::StatusCode::kOK, r.Params, ""};
  });
  std::promise<aitp::CallResult> got;
  a.aitp.Call(b.uri, "echo", {{"q", "hello"}}, {},
              [&](aitp::CallResult r) { got.set_value(std::move(r)); });
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(testsupport::Scaled(std::chrono::seconds(10))), std::future_status::ready);
  auto r = fut.get();
  ASSERT_TRUE(r.Resp) << r.Err->message();
  EXPECT_EQ(r.Resp->Status, aitp::StatusCode::kOK);
  EXPECT_EQ(r.Resp->Result, R"({"q":"hello"})");
  // A dialled B; B answered on the stream A opened.
  EXPECT_NE(a.orp->GetConn(b.uri), nullptr);
  EXPECT_NE(b.orp->GetConn(a.uri), nullptr);
  EXPECT_EQ(a.orp->Dropped() + b.orp->Dropped(), 0u);
}

TEST_F(Mesh, NoackAndDuplicatesOverORP) {
  Node& a = Add();
  Node& b = Add();
  Node& c = Add();
  Link(a, b);
  Link(c, b);
  std::atomic<int> calls{0};
  b.aitp.Handle("count", [&](const aitp::Request&) {
    calls++;
    return std::nullopt;
  });
  aitp::Segment req;
  req.ReqID = 77;
  req.Method = "count";
  std::string seg = aitp::Marshal(req);
  req.Flags = aitp::kFlagNOACK;
  req.ReqID = 78;
  std::string noack = aitp::Marshal(req);
  std::atomic<int> answers_a{0}, answers_c{0};
  a.aitp.Handle("x", nullptr);
  // Count responses arriving at A and C by looking at their AITP datagrams.
  for (auto [n, counter] : {std::pair{&a, &answers_a}, std::pair{&c, &answers_c}}) {
    n->aip.RegisterHandler(aip::Protocol::kAITP, [counter](const aip::Message& m) {
      if (aitp::Unmarshal(m.Payload).Type == aitp::SegType::kResponse) (*counter)++;
    });
  }
  Run([&]() -> awaitable<void> {
    co_await a.orp->SendRawAsync(b.uri, aip::Protocol::kAITP, seg);
    co_await a.orp->SendRawAsync(b.uri, aip::Protocol::kAITP, seg);
    co_await a.orp->SendRawAsync(b.uri, aip::Protocol::kAITP, noack);
    co_await c.orp->SendRawAsync(b.uri, aip::Protocol::kAITP, seg);
  });
  ASSERT_TRUE(WaitFor([&] { return calls == 3 && answers_a == 1 && answers_c == 1; }))
      << calls << " " << answers_a << " " << answers_c;
  testsupport::Settle(std::chrono::milliseconds(50));  // no further call or answer
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(answers_a, 1);  // the duplicate and the NOACK request got no answer
  EXPECT_EQ(answers_c, 1);
}

TEST_F(Mesh, ForgedSourcesAreDropped) {
  Node& a = Add();
  Node& b = Add();
  Node& x = Add();
  Link(a, b);
  Link(x, b);
  // A opens an association with B.
  std::promise<void> done;
  a.aitp.Call(b.uri, "none", nullptr, {}, [&](aitp::CallResult) { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(testsupport::Scaled(std::chrono::seconds(10))), std::future_status::ready);
  ASSERT_EQ(b.aitp.GetAssociation(a.uri)->GetState(), aitp::AssocState::kOpen);

  aitp::Segment rst;
  rst.Type = aitp::SegType::kControl;
  rst.Flags = aitp::kFlagRST;
  for (aip::Flag flags : {aip::Flag{0}, aip::kFlagRelay}) {
    aip::Message forged;
    forged.Protocol = aip::Protocol::kAITP;
    forged.Source = a.uri;  // X claims to be A
    forged.Dest = b.uri;
    forged.Flags = flags;
    forged.Payload = aitp::Marshal(rst);
    aip::Message data = forged;
    data.Protocol = aip::Protocol::kEXPT;
    data.Payload = "forged";
    Run([&]() -> awaitable<void> {
      co_await x.orp->SendEncoded(b.uri, aip::Marshal(forged));
      co_await x.orp->SendEncoded(b.uri, aip::Marshal(data));
    });
  }
  // Without the relay flag both are dropped on arrival; with it the data is taken as relayed
  // (its source only a claim) and the RST refused by AITP.
  ASSERT_TRUE(WaitFor([&] { return Expt(b).size() == 1; }));
  EXPECT_EQ(b.orp->Dropped(), 2u);
  EXPECT_TRUE(Expt(b)[0].Relayed);
  EXPECT_EQ(b.aitp.GetAssociation(a.uri)->GetState(), aitp::AssocState::kOpen);
}

TEST_F(Mesh, RelayThroughAThirdNode) {
  Node& a = Add();
  Node& r = Add();
  Node& b = Add();
  Link(a, r);
  Link(r, b);  // A and B are not linked
  Run([&]() -> awaitable<void> {
    co_await a.orp->SendRawAsync(b.uri, aip::Protocol::kEXPT, "via relay", aip::kFlagRelay, r.uri);
  });
  ASSERT_TRUE(WaitFor([&] { return Expt(b).size() == 1; }));
  aip::Message got = Expt(b)[0];
  EXPECT_EQ(got.Source, a.uri);
  EXPECT_EQ(got.Dest, b.uri);
  EXPECT_EQ(got.TTL, aip::kDefaultTTL - 1);
  EXPECT_EQ(got.Payload, "via relay");
  EXPECT_EQ(got.Flags, aip::kFlagRelay);
  EXPECT_TRUE(got.Relayed);
  ASSERT_TRUE(WaitFor([&] { return r.forwards == 1; }));
  EXPECT_EQ(a.orp->GetConn(b.uri), nullptr);

  // A direct send from A to B cannot dial and fails; the counter is untouched by failures.
  EXPECT_TRUE(ErrorText([&] {
                Run([&]() -> awaitable<void> {
                  co_await a.orp->SendRawAsync(b.uri, aip::Protocol::kEXPT, "x");
                });
              }).starts_with("no route to"));
  // Hop limits: TTL 1 is still forwarded (arriving with 0), TTL 0 is not.
  for (uint8_t ttl : {1, 0}) {
    aip::Message m;
    m.Source = a.uri;
    m.Dest = b.uri;
    m.Protocol = aip::Protocol::kEXPT;
    m.Flags = aip::kFlagRelay;
    m.TTL = ttl;
    m.Payload = "ttl " + std::to_string(ttl);
    Run([&]() -> awaitable<void> { co_await a.orp->SendEncoded(r.uri, aip::Marshal(m)); });
  }
  ASSERT_TRUE(WaitFor([&] { return Expt(b).size() == 2; }));
  EXPECT_EQ(Expt(b)[1].Payload, "ttl 1");
  EXPECT_EQ(Expt(b)[1].TTL, 0);
  testsupport::Settle(std::chrono::milliseconds(50));  // no third copy
  EXPECT_EQ(Expt(b).size(), 2u);
  EXPECT_EQ(r.forwards, 2);

  Node& c = Add();  // R has no link to C: the forward fails and is not counted
  Run([&]() -> awaitable<void> {
    co_await a.orp->SendRawAsync(c.uri, aip::Protocol::kEXPT, "x", aip::kFlagRelay, r.uri);
  });
  ASSERT_TRUE(WaitFor([&] { return r.orp->SendFailures() == 1; }));
  EXPECT_EQ(r.forwards, 2);
}

TEST(Relay, Rules) {
  aip::NameTable names;
  std::string dest = peerToURI(PeerN(3));
  names.Register("agent://alias", PeerN(4).ToString(), false);
  std::vector<std::pair<std::string, std::string>> forwarded;
  int counted = 0;
  RelayEnv env;
  env.Names = &names;
  env.Forward = [&](std::string via, std::string bytes, std::function<void()> on_sent) {
    forwarded.emplace_back(via, bytes);
    on_sent();
  };
  env.OnForwarded = [&] { counted++; };
  aip::Message m;
  m.Source = "agent://src";
  m.Dest = dest;
  m.TTL = 5;
  m.Flags = aip::kFlagRelay;
  m.MsgID = 9;
  m.Protocol = aip::Protocol::kANS;
  m.Payload = "p";
  RelayDatagram(m, env);
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].first, dest);
  aip::Message want = m;
  want.TTL = 4;
  EXPECT_EQ(forwarded[0].second, aip::Marshal(want));
  EXPECT_EQ(counted, 1);

  m.Dest = "agent://alias";
  RelayDatagram(m, env);
  EXPECT_EQ(forwarded.back().first, peerToURI(PeerN(4)));

  struct Case {
    uint8_t ttl;
    aip::Flag flags;
    std::string dest;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {0, aip::kFlagRelay, dest, "relay: TTL expired for agent://src→" + dest},
           {3, 0, dest, "relay: no RLY flag on datagram agent://src→" + dest},
           {3, aip::kFlagRelay, "agent://nobody",
            "relay: cannot resolve destination agent://nobody"},
           {3, aip::kFlagRelay, "http://x", "relay: cannot resolve destination http://x"},
       }) {
    aip::Message bad = m;
    bad.TTL = c.ttl;
    bad.Flags = c.flags;
    bad.Dest = c.dest;
    EXPECT_EQ(ErrorText([&] { RelayDatagram(bad, env); }), c.err);
  }
  EXPECT_EQ(counted, 2);
  m.Dest = dest;
  RelayEnv none;
  EXPECT_EQ(ErrorText([&] { RelayDatagram(m, none); }), "relay: no ORP handler");
  aip::Message big = m;
  big.Source = std::string(300, 's');
  EXPECT_EQ(ErrorText([&] { RelayDatagram(big, env); }),
            "relay: marshal: aip: URI exceeds 255 octets: source 300");
}

TEST_F(Mesh, ReplacedConnectionIsClosedAndOldReaderLeavesTheNewOne) {
  Node& b = Add();
  std::string peer = peerToURI(PeerN(9));
  auto [old_mine, old_theirs] = MemStreamPair(loop.ioc().get_executor(), b.id, PeerN(9));
  auto [new_mine, new_theirs] = MemStreamPair(loop.ioc().get_executor(), b.id, PeerN(9));
  auto old_done = b.orp->DialStream(peer, old_mine);
  auto new_done = b.orp->DialStream(peer, new_mine);
  EXPECT_EQ(b.orp->GetConn(peer)->Stream(), new_mine);
  // The replaced stream was closed and reset: its peer sees the end (or the reset, when that
  // arrives first), and its reader ended.
  Run([&, s = old_theirs]() -> awaitable<void> {
    char c;
    try {
      EXPECT_EQ(co_await s->ReadSome(std::span<char>(&c, 1)), 0u);
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "stream reset");
    }
  });
  ASSERT_EQ(old_done.wait_for(testsupport::Scaled(std::chrono::seconds(5))), std::future_status::ready);
  ASSERT_NE(b.orp->GetConn(peer), nullptr);
  EXPECT_EQ(b.orp->GetConn(peer)->Stream(), new_mine);
  EXPECT_EQ(b.orp->ConnCount(), 1u);
  // Sends use the newer stream.
  Run([&, s = new_theirs]() -> awaitable<void> {
    co_await b.orp->SendRawAsync(peer, aip::Protocol::kEXPT, "hi");
    Conn c(s, loop.ioc().get_executor());
    EXPECT_EQ(aip::Unmarshal(co_await c.ReadMessage()).Payload, "hi");
    co_await s->CloseWrite();
  });
  ASSERT_EQ(new_done.wait_for(testsupport::Scaled(std::chrono::seconds(5))), std::future_status::ready);
  EXPECT_EQ(b.orp->ConnCount(), 0u);
}

TEST(StreamHandlerAlone, NoConnectionAndNoDialer) {
  libp2p::testing::Loop loop;
  aip::Module mod("agent://me");
  mod.GetNameTable().Register("agent://me", "me", true);
  auto h = StreamHandler::New(loop.ioc().get_executor(), mod);
  EXPECT_EQ(ErrorText([&] {
              loop.Run([&]() -> awaitable<void> {
                co_await h->SendRawAsync("agent://other", aip::Protocol::kAITP, "x");
              });
            }),
            "orp: no connection to agent://other");
  aip::Module nolocal("agent://me");
  auto h2 = StreamHandler::New(loop.ioc().get_executor(), nolocal);
  EXPECT_EQ(ErrorText([&] { h2->SendRaw("", "agent://other", aip::Protocol::kAITP, "x"); }),
            "orp: marshal datagram: aip: no local URI registered");
  h->SendRaw("", "agent://other", aip::Protocol::kAITP, "x");
  EXPECT_TRUE(WaitFor([&] { return h->SendFailures() == 1; }));
}

TEST_F(Mesh, GarbageFramesNeverBreakTheReader) {
  Node& b = Add();
  std::mt19937 rng(3);
  aip::Message m;
  m.Source = peerToURI(PeerN(8));
  m.Dest = b.uri;
  m.Protocol = aip::Protocol::kEXPT;
  m.Payload = "ok";
  std::string valid = aip::Marshal(m);
  std::string bytes;
  int garbage = 0;
  for (int i = 0; i < 2000; i++) {
    std::string f = valid.substr(0, 1 + rng() % valid.size());
    f[rng() % f.size()] = static_cast<char>(rng());
    bytes += Frame(f);
    garbage++;
  }
  bytes += Frame(valid);
  auto [mine, theirs] = MemStreamPair(loop.ioc().get_executor(), PeerN(8), b.id);
  Run([&, mine = mine, theirs = theirs]() -> awaitable<void> {
    co_await mine->Write(bytes);
    co_await mine->CloseWrite();
    co_await b.orp->HandleStream(peerToURI(PeerN(8)), theirs);
  });
  auto got = Expt(b);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().Payload, "ok");
  EXPECT_GT(b.orp->Dropped(), 0u);
  EXPECT_LE(b.orp->Dropped(), static_cast<uint64_t>(garbage));
}

}  // namespace
}  // namespace velk::orp
