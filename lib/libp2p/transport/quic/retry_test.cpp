// Address validation: the Retry tokens themselves (only a fresh, unaltered token of ours for the
// same address and connection ID passes; fuzzed bytes never do), and listeners that ask for one:
// our dialer still connects through the Retry, and a token that is altered, moved to another
// address or stale is refused.
#include "lib/libp2p/transport/quic/retry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/detached.hpp>
#include <random>

#include "lib/libp2p/core/error.h"
#include "lib/libp2p/testing/testing.h"
#include "lib/libp2p/transport/quic/handshake_dropper.h"
#include "lib/libp2p/transport/quic/quic.h"

namespace libp2p::quic {
namespace {

namespace asio = boost::asio;
using libp2p::testing::Loop;
using std::chrono::milliseconds;
using Answer = quic_testing::Answer;

constexpr std::chrono::nanoseconds kLifetime = std::chrono::seconds(10);

sockaddr_in V4(const char* ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

ngtcp2_cid Cid(uint8_t fill, size_t len) {
  std::vector<uint8_t> b(len, fill);
  ngtcp2_cid c;
  ngtcp2_cid_init(&c, b.data(), len);
  return c;
}

const sockaddr* Sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

TEST(RetryTokens, OnlyAFreshTokenOfOursForTheSameAddressAndConnectionIdPasses) {
  RetryTokens tokens, other_process;
  const auto client = V4("10.1.2.3", 4000);
  const auto scid = Cid(0xaa, 16), odcid = Cid(0x17, 18);
  const uint64_t made = 1'000'000'000'000;
  const auto token = tokens.Make(Sa(client), sizeof client, scid, odcid, made);
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(RetryTokens::LooksLikeRetryToken(token));

  auto got = tokens.Check(token, Sa(client), sizeof client, scid, kLifetime, made + 1);
  ASSERT_TRUE(got);
  EXPECT_TRUE(ngtcp2_cid_eq(&*got, &odcid)) << "the client's first destination comes back";

  const auto other_port = V4("10.1.2.3", 4001), other_ip = V4("10.1.2.4", 4000);
  const auto other_scid = Cid(0xab, 16);
  const uint64_t late = made + static_cast<uint64_t>(kLifetime.count());
  struct Case {
    const char* name;
    const RetryTokens& by;
    std::string token;
    const sockaddr_in& from;
    const ngtcp2_cid& dcid;
    uint64_t now;
  } cases[] = {
      {"expired", tokens, token, client, scid, late},
      {"another port", tokens, token, other_port, scid, made + 1},
      {"another address", tokens, token, other_ip, scid, made + 1},
      {"another connection ID", tokens, token, client, other_scid, made + 1},
      {"another secret", other_process, token, client, scid, made + 1},
      {"truncated", tokens, token.substr(0, token.size() - 1), client, scid, made + 1},
      {"extended", tokens, token + "x", client, scid, made + 1},
      {"magic only", tokens, token.substr(0, 1), client, scid, made + 1},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(c.by.Check(c.token, Sa(c.from), sizeof c.from, c.dcid, kLifetime, c.now))
        << c.name;
  for (size_t i = 0; i < token.size(); i++) {
    auto altered = token;
    altered[i] = static_cast<char>(altered[i] ^ 0x20);
    EXPECT_FALSE(tokens.Check(altered, Sa(client), sizeof client, scid, kLifetime, made + 1))
        << "byte " << i << " altered";
  }
}

// Random bytes, and valid tokens with random damage, for a bounded time: none passes, nothing
// crashes (the sanitizers watch the library's decoding).
TEST(RetryTokens, FuzzedTokensAreRefused) {
  RetryTokens tokens;
  const auto client = V4("127.0.0.1", 5000);
  const auto scid = Cid(0x42, 16);
  const uint64_t now = 5'000'000'000'000;
  const auto valid = tokens.Make(Sa(client), sizeof client, scid, Cid(9, 8), now);
  std::mt19937 rng(7);
  const auto end = std::chrono::steady_clock::now() + milliseconds(500);
  int n = 0;
  for (; n < 200000 && std::chrono::steady_clock::now() < end; n++) {
    std::string t;
    if (n % 2 == 0) {
      t.resize(rng() % (valid.size() + 8));
      for (auto& c : t) c = static_cast<char>(rng());
      if (!t.empty() && n % 4 == 0) t[0] = static_cast<char>(NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY);
    } else {
      t = valid;
      for (int k = 1 + static_cast<int>(rng() % 3); k > 0; k--) {
        auto pos = 1 + rng() % (t.size() - 1);
        auto flip = static_cast<char>(1 + rng() % 255);
        t[pos] = static_cast<char>(t[pos] ^ flip);
      }
      if (rng() % 4 == 0) t.resize(rng() % t.size());
    }
    ASSERT_FALSE(tokens.Check(t, Sa(client), sizeof client, scid, kLifetime, now + 1))
        << "case " << n;
  }
  EXPECT_GT(n, 1000);
}

struct Listening {
  Loop loop;
  std::shared_ptr<Transport> server_t, client_t;
  PrivateKey server_key = PrivateKey::GenerateEd25519();
  PrivateKey client_key = PrivateKey::GenerateEd25519();
  std::unique_ptr<Listener> listener;
  uint16_t port = 0;
  explicit Listening(Options server_opts, const char* on = "/ip4/127.0.0.1/udp/0/quic-v1") {
    server_t = NewTransport(loop.ioc(), server_key, server_opts);
    client_t = NewTransport(loop.ioc(), client_key, Options{});
    listener = server_t->Listen(Multiaddr::Parse(on));
    port = static_cast<uint16_t>(std::stoi(*listener->Addr().ValueFor(mf::kP_UDP)));
  }
  ~Listening() { listener->Close(); }

  // Our dialer connects and proves both identities; a stream carries bytes both ways.
  void ExpectHonestDial() {
    auto accepted = asio::co_spawn(loop.ioc(), listener->Accept(), asio::use_future);
    auto addr = listener->Addr();
    auto id = server_key.ID();
    Conn out;
    ASSERT_NO_THROW(out = loop.Run([&]() { return client_t->Dial(addr, id); }));
    ASSERT_EQ(accepted.wait_for(velk::testsupport::Scaled(std::chrono::seconds(5))),
              std::future_status::ready);
    Conn in = accepted.get();
    EXPECT_EQ(out.remote, server_key.ID());
    EXPECT_EQ(in.remote, client_key.ID());
    in.session->Start(
        [ex = loop.ioc().get_executor()](std::shared_ptr<Stream> s) {
          asio::co_spawn(
              ex,
              [s]() -> asio::awaitable<void> {
                std::string buf(64, '\0');
                auto n = co_await s->ReadSome(buf);
                co_await s->Write(std::string_view(buf.data(), n));
                co_await s->CloseWrite();
              },
              asio::detached);
        },
        nullptr);
    out.session->Start([](std::shared_ptr<Stream>) {}, nullptr);
    auto got = loop.Run([&]() -> asio::awaitable<std::string> {
      auto s = co_await out.session->OpenStream();
      co_await s->Write("through the retry");
      std::string buf(64, '\0');
      auto n = co_await s->ReadSome(buf);
      co_return buf.substr(0, n);
    });
    EXPECT_EQ(got, "through the retry");
    out.session->Close();
    in.session->Close();
  }
};

Options AlwaysRetry() {
  Options o;
  o.RetryWhenPending = 0;
  return o;
}

// A listener that asks every client for address validation: every first Initial gets a
// Retry, the returned token is taken up, and our dialer connects through it, over IPv4 and
// IPv6.
TEST(QuicRetry, AnHonestDialerConnectsThroughARetry) {
  {
    Listening l(AlwaysRetry());
    auto r = quic_testing::DroppedHandshake("127.0.0.1", "127.0.0.1", l.port);
    EXPECT_EQ(r.first, Answer::kRetry) << AnswerName(r.first);
    EXPECT_EQ(r.last, Answer::kHandshake) << AnswerName(r.last);
    for (int i = 0; i < 3; i++) l.ExpectHonestDial();
  }
  Listening v6(AlwaysRetry(), "/ip6/::1/udp/0/quic-v1");
  v6.ExpectHonestDial();
}

// Below the pressure mark there is no Retry; from it on, there is.
TEST(QuicRetry, RetryStartsWhenHalfTheHandshakeSlotsAreTaken) {
  Options o;
  o.MaxPendingHandshakes = 8;
  o.MaxPendingHandshakesPerSource = 8;
  Listening l(o);
  for (int i = 0; i < 4; i++) {
    auto r = quic_testing::DroppedHandshake("127.0.0.1", "127.0.0.1", l.port);
    EXPECT_EQ(r.first, Answer::kHandshake) << i << ": " << AnswerName(r.first);
  }
  auto r = quic_testing::DroppedHandshake("127.0.0.1", "127.0.0.1", l.port);
  EXPECT_EQ(r.first, Answer::kRetry) << AnswerName(r.first);
  EXPECT_EQ(r.last, Answer::kHandshake) << AnswerName(r.last);
  l.ExpectHonestDial();
}

// A token altered, returned from another address, or returned too late is refused with
// INVALID_TOKEN (no handshake is begun for it), and the listener still serves an honest peer.
TEST(QuicRetry, AlteredMovedOrStaleTokensAreRefused) {
  struct Case {
    const char* name;
    quic_testing::DropOptions drop;
    milliseconds lifetime;
  };
  std::vector<Case> cases(3);
  cases[0] = {"altered", {}, milliseconds(10000)};
  cases[0].drop.alter_token = true;
  cases[1] = {"from another address", {}, milliseconds(10000)};
  cases[1].drop.token_from = "127.0.0.2";
  cases[2] = {"stale", {}, milliseconds(200)};
  cases[2].drop.token_delay = milliseconds(600);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = AlwaysRetry();
    o.RetryTokenLifetime = c.lifetime;
    Listening l(o);
    auto r = quic_testing::DroppedHandshake("127.0.0.1", "127.0.0.1", l.port, c.drop);
    EXPECT_EQ(r.first, Answer::kRetry) << AnswerName(r.first);
    EXPECT_EQ(r.last, Answer::kInvalidToken) << AnswerName(r.last);
    if (c.lifetime >= milliseconds(10000)) l.ExpectHonestDial();
  }
}

}  // namespace
}  // namespace libp2p::quic
