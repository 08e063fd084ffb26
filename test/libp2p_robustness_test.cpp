// Malformed input over a raw socket never crashes or hangs the host: a table of truncated and
// garbage multistream lines, Noise messages and yamux frames, oversized lengths and window
// violations. Each case must end with the host closing the connection (or, for input a peer
// may legitimately send, with the session still answering a ping); afterwards the host still
// serves a well-behaved peer.
#include <gtest/gtest.h>
#include <sodium.h>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/mss/mss.h"
#include "lib/libp2p/mux/yamux/frame.h"
#include "lib/libp2p/sec/noise/handshake.h"
#include "lib/libp2p/sec/noise/secure_conn.h"
#include "lib/libp2p/testing/testing.h"
#include "lib/libp2p/transport/tcp/tcp.h"
#include "test/support/time_scale.h"

namespace libp2p {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using yamux::EncodeHeader;
using yamux::Header;
using yamux::Type;

enum class Stage { kRaw, kAfterMss, kSecured };
// kHungUp: a cut frame; the runner hangs up and the host must drop the connection.
enum class Expect { kClosed, kStillServing, kHungUp };

struct Case {
  std::string name;
  Stage stage;
  std::string bytes;
  Expect expect = Expect::kClosed;
};

std::string Hdr(Type t, uint16_t flags, uint32_t id, uint32_t len) {
  return EncodeHeader(Header{0, t, flags, id, len});
}

std::string Random(size_t n) {
  std::string s(n, '\0');
  randombytes_buf(s.data(), n);
  return s;
}

std::string NoiseFrame(const std::string& body) {
  std::string out{static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
  return out + body;
}

std::vector<Case> Cases() {
  std::string mss_hdr = mss::Encode(mss::kProtocolID);
  std::string data300k(300 * 1024, 'x');
  std::vector<Case> cs = {
      {"garbage before multistream", Stage::kRaw, Random(200)},
      {"multistream length without body", Stage::kRaw, std::string("\x30", 1)},
      {"multistream oversized length", Stage::kRaw, std::string("\xff\xff\x03", 3) + "x"},
      {"multistream ten-byte varint", Stage::kRaw, std::string(10, '\xff')},
      {"multistream line without newline", Stage::kRaw,
       std::string("\x13") + "/multistream/1.0.0x"},
      {"multistream wrong header", Stage::kRaw, mss::Encode("/multistream/2.0.0")},
      {"multistream zero length", Stage::kRaw, mss_hdr + std::string("\x00", 1)},
      {"multistream endless proposals", Stage::kRaw,
       [&] {
         std::string s = mss_hdr;
         for (int i = 0; i < 40; i++) s += mss::Encode("/nope/" + std::to_string(i));
         return s;
       }()},
      {"multistream truncated proposal", Stage::kRaw, mss_hdr + std::string("\x20/noi", 5)},
      {"noise empty first message", Stage::kAfterMss, NoiseFrame("")},
      {"noise short first message", Stage::kAfterMss, NoiseFrame(Random(10))},
      {"noise truncated frame", Stage::kAfterMss, std::string("\xff\xff", 2) + Random(100)},
      {"noise garbage third message", Stage::kAfterMss, "third"},  // filled in by the runner
      {"yamux bad version", Stage::kSecured,
       std::string("\x01") + Hdr(Type::kPing, 1, 0, 1).substr(1)},
      {"yamux unknown type", Stage::kSecured,
       [] {
         auto h = Hdr(Type::kPing, 1, 0, 1);
         h[1] = 9;
         return h;
       }()},
      {"yamux truncated header", Stage::kSecured, Hdr(Type::kData, 1, 1, 0).substr(0, 7),
       Expect::kHungUp},
      {"yamux stream frame on id 0", Stage::kSecured, Hdr(Type::kData, 0, 0, 4) + "abcd"},
      {"yamux SYN with the host's parity", Stage::kSecured, Hdr(Type::kWindowUpdate, 1, 2, 0)},
      {"yamux SYN twice", Stage::kSecured,
       Hdr(Type::kWindowUpdate, 1, 1, 0) + Hdr(Type::kWindowUpdate, 1, 1, 0)},
      {"yamux data beyond the window", Stage::kSecured,
       Hdr(Type::kData, 1, 1, data300k.size()) + data300k},
      {"yamux oversized length on unknown stream", Stage::kSecured,
       Hdr(Type::kData, 0, 7, 0xffffffffu)},
      {"yamux window overflow", Stage::kSecured,
       Hdr(Type::kWindowUpdate, 1, 1, 0) + Hdr(Type::kWindowUpdate, 0, 1, 0xfffffff0u)},
      {"yamux ping on a stream", Stage::kSecured, Hdr(Type::kPing, 1, 5, 1)},
      {"yamux data cut short", Stage::kSecured, Hdr(Type::kData, 1, 1, 1000) + "short",
       Expect::kHungUp},
      // Input a peer may send: the session stays up.
      {"yamux data for a forgotten stream", Stage::kSecured, Hdr(Type::kData, 0, 9, 5) + "hello",
       Expect::kStillServing},
      {"yamux window update for a forgotten stream", Stage::kSecured,
       Hdr(Type::kWindowUpdate, 0, 11, 100), Expect::kStillServing},
      {"yamux go-away", Stage::kSecured, Hdr(Type::kGoAway, 0, 0, 0), Expect::kStillServing},
      {"yamux stream reset before use", Stage::kSecured,
       Hdr(Type::kWindowUpdate, 1, 13, 0) + Hdr(Type::kWindowUpdate, 8, 13, 0),
       Expect::kStillServing},
  };
  return cs;
}

// Reads until the host closes; false when it has not closed within the limit.
awaitable<bool> ClosedByHost(RawConn& c, std::chrono::seconds limit) {
  auto drain = [&]() -> awaitable<void> {
    char buf[4096];
    try {
      while (co_await c.ReadSome(std::span<char>(buf, sizeof buf)) > 0) {
      }
    } catch (const Error&) {
    }
  };
  try {
    co_await detail::WithTimeout(drain(), limit, "close");
    co_return true;
  } catch (const Error&) {
    co_return false;
  }
}

// Sends a session ping on the secured connection and waits for its answer.
awaitable<bool> AnswersPing(RawConn& c) {
  co_await c.Write(Hdr(Type::kPing, yamux::kSYN, 0, 4242));
  auto wait = [&]() -> awaitable<bool> {
    char h[yamux::kHeaderLen];
    while (true) {
      co_await detail::ReadExact(c, std::span<char>(h, sizeof h));
      auto hdr = yamux::DecodeHeader(h);
      if (!hdr) co_return false;
      if (hdr->type == Type::kData) {
        std::string skip(hdr->length, '\0');
        co_await detail::ReadExact(c, std::span<char>(skip.data(), skip.size()));
      }
      if (hdr->type == Type::kPing && (hdr->flags & yamux::kACK) && hdr->length == 4242)
        co_return true;
    }
  };
  try {
    co_return co_await detail::WithTimeout(wait(), std::chrono::seconds(5), "ping");
  } catch (const Error&) {
    co_return false;
  }
}

awaitable<std::string> RunCase(std::shared_ptr<Transport> tcp, Multiaddr target, PeerId id,
                               Case c) {
  auto conn = co_await tcp->Dial(target);
  std::vector<std::string> noise_list{std::string(noise::kProtocolID)};
  if (c.stage == Stage::kAfterMss) co_await mss::SelectOneOf(*conn, noise_list);
  if (c.stage == Stage::kAfterMss && c.bytes == "third") {
    // A real first message, then a third one that does not decrypt.
    noise::Handshake hs(true, noise::Handshake::GeneratePrivate());
    co_await conn->Write(NoiseFrame(hs.WriteMessage("")));
    char len[2];
    co_await detail::ReadExact(*conn, std::span<char>(len, 2));
    std::string m2((uint8_t(len[0]) << 8) | uint8_t(len[1]), '\0');
    co_await detail::ReadExact(*conn, std::span<char>(m2.data(), m2.size()));
    c.bytes = NoiseFrame(Random(200));
  }
  std::unique_ptr<RawConn> secured;
  if (c.stage == Stage::kSecured) {
    co_await mss::SelectOneOf(*conn, noise_list);
    auto key = PrivateKey::GenerateEd25519();
    std::vector<std::string> muxers{"/yamux/1.0.0"};
    auto sec = co_await noise::SecureOutbound(std::move(conn), key, id, muxers);
    if (sec.muxer.empty()) co_return "no early muxer";
    secured = std::move(sec.conn);
  }
  RawConn& io = secured ? *secured : *conn;
  co_await io.Write(c.bytes);
  if (c.expect == Expect::kHungUp) co_return "";  // the connection closes on return
  if (c.expect == Expect::kStillServing) {
    if (!co_await AnswersPing(io)) co_return "session stopped answering";
    co_return "";
  }
  if (!co_await ClosedByHost(io, std::chrono::seconds(5))) co_return "host kept the connection";
  co_return "";
}

TEST(Robustness, MalformedInputTable) {
  testing::Loop loop;
  HostOptions o = testing::LoopbackOptions();
  o.Limits.HandshakeTimeout = std::chrono::milliseconds(1500);
  auto host = Host::New(loop.ioc(), o);
  auto tcp = tcp::NewTransport(loop.ioc());
  auto target = host->ListenAddrs()[0];
  for (const auto& c : Cases()) {
    std::string err = loop.Run([&]() { return RunCase(tcp, target, host->ID(), c); });
    EXPECT_EQ(err, "") << c.name;
    // Whatever happened, no connection is left behind once the client is gone.
    bool gone = velk::testsupport::WaitUntil([&] { return host->Conns().empty(); },
                                             std::chrono::seconds(5),
                                             std::chrono::milliseconds(10));
    EXPECT_TRUE(gone) << c.name << ": connection still open after the client left";
  }
  // The host still serves a well-behaved peer.
  auto peer = Host::New(loop.ioc(), testing::LoopbackOptions());
  auto info = testing::InfoOf(*host);
  loop.Run([&]() -> awaitable<void> { co_await peer->Connect(info); });
  auto rtt = loop.Run([&]() { return peer->Ping(host->ID()); });
  EXPECT_GT(rtt.count(), 0);
  peer->Close();
  host->Close();
}

}  // namespace
}  // namespace libp2p
