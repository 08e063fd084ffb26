// ping ("/ipfs/ping/1.0.0"): 32 random bytes echoed back; the round trip goes into the peer
// store's latency average.
#include <sodium.h>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/host/host_impl.h"

namespace p2p::ping {
namespace {
using detail::awaitable;
constexpr size_t kSize = 32;
}  // namespace

void Install(const std::shared_ptr<Host::Impl>& h) {
  std::lock_guard lock(h->mu);
  h->handlers[std::string(kID)] = [](StreamPtr s) -> awaitable<void> {
    char buf[kSize];
    // Echo until the peer closes; each round must arrive within a minute.
    while (true) {
      s->SetReadDeadline(Clock::now() + std::chrono::minutes(1));
      size_t n = co_await s->ReadSome(std::span<char>(buf, 1));
      if (n == 0) co_return;
      co_await s->ReadFull(std::span<char>(buf + 1, kSize - 1));
      co_await s->Write(std::string_view(buf, kSize));
    }
  };
}

awaitable<std::chrono::nanoseconds> Ping(std::shared_ptr<Host::Impl> h, PeerId p) {
  Host::Impl& impl = *h;
  // NewStream lives on Host; reach it through a connection of the impl.
  auto c = impl.BestConn(p);
  if (!c) {
    AddrInfo info{p, {}};
    co_await impl.Connect(info, std::chrono::seconds(15));
    c = impl.BestConn(p);
    if (!c) throw Error(Errc::kDialFailed, "no connection to " + p.ToString());
  }
  std::vector<std::string> protos{std::string(kID)};
  auto s = co_await impl.OpenStreamOn(c, protos);
  s->SetDeadline(Clock::now() + std::chrono::seconds(30));
  char out[kSize], in[kSize];
  randombytes_buf(out, kSize);
  auto start = Clock::now();
  co_await s->Write(std::string_view(out, kSize));
  co_await s->ReadFull(std::span<char>(in, kSize));
  auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  co_await s->Close();
  if (std::memcmp(in, out, kSize) != 0) throw Error(Errc::kMalformed, "ping: wrong echo");
  impl.peerstore.RecordLatency(p, rtt);
  co_return rtt;
}

}  // namespace p2p::ping
