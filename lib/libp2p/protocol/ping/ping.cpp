#include "lib/libp2p/protocol/ping/ping.h"

#include <sodium.h>

#include <cstring>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/peerstore/peerstore.h"

namespace libp2p::ping {
namespace {
using detail::awaitable;
constexpr size_t kSize = 32;
}  // namespace

void Install(ProtocolHost& host) {
  host.SetStreamHandler(std::string(kID), [](StreamPtr s) -> awaitable<void> {
    char buf[kSize];
    // Echo until the peer closes; each round must arrive within a minute.
    while (true) {
      s->SetReadDeadline(Clock::now() + std::chrono::minutes(1));
      size_t n = co_await s->ReadSome(std::span<char>(buf, 1));
      if (n == 0) co_return;
      co_await s->ReadFull(std::span<char>(buf + 1, kSize - 1));
      co_await s->Write(std::string_view(buf, kSize));
    }
  });
}

awaitable<std::chrono::nanoseconds> Ping(std::shared_ptr<ProtocolHost> h, PeerId p) {
  NewStreamOptions opts;
  opts.AllowLimited = true;
  opts.Reason = "ping";
  opts.Timeout = std::chrono::seconds(15);
  std::vector<std::string> protos{std::string(kID)};
  auto s = co_await h->NewStream(p, protos, opts);
  s->SetDeadline(Clock::now() + std::chrono::seconds(30));
  char out[kSize], in[kSize];
  randombytes_buf(out, kSize);
  auto start = Clock::now();
  co_await s->Write(std::string_view(out, kSize));
  co_await s->ReadFull(std::span<char>(in, kSize));
  auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  co_await s->Close();
  if (std::memcmp(in, out, kSize) != 0) throw Error(Errc::kMalformed, "ping: wrong echo");
  h->PeerStore().RecordLatency(p, rtt);
  co_return rtt;
}

}  // namespace libp2p::ping
