// Overlay benchmarks on loopback, printed as plain lines: packet throughput (MB/s) and round
// trip time (us) over 1 and 4 hops of overlay nodes linked by TCP in a line, and the same two
// figures over a direct libp2p stream between two of our hosts in the same run.
// Run inside a private network namespace: scripts/netns-run build/bench/overlay_bench
#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "bench/libp2p_streams.h"
#include "internal/base/log.h"
#include "internal/overlay/transport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velk::overlay::Transport;

std::string newKey() {
  std::string pub(32, '\0'), priv(64, '\0');
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(pub.data()),
                      reinterpret_cast<unsigned char*>(priv.data()));
  return priv;
}

struct Node {
  std::string priv = newKey();
  std::unique_ptr<Transport> t = Transport::NewTransport(priv, 0, {}, {}, {});
  std::stop_source stop;
  std::thread run{[this] { t->Run(stop.get_token()); }};
  std::string addr = t->linkLayer().listen("tcp://127.0.0.1:0");
  std::mutex mu;
  std::condition_variable cv;
  uint64_t packets = 0, bytes = 0;
  ~Node() {
    stop.request_stop();
    run.join();
  }
  std::string pub() const { return priv.substr(32); }
};

// A line of hops + 1 nodes: the last echoes packets of type 0x10 back and counts type 0x11.
struct Line {
  std::vector<std::unique_ptr<Node>> n;
  explicit Line(int hops) {
    for (int i = 0; i <= hops; i++) n.push_back(std::make_unique<Node>());
    for (int i = 0; i < hops; i++) n[i]->t->AddPeer("tcp://" + n[i + 1]->addr);
    Node& a = *n.front();
    Node& z = *n.back();
    auto count = [](Node& x) {
      return [&x](const std::string&, const std::string& p) {
        std::lock_guard lock(x.mu);
        x.packets++;
        x.bytes += p.size();
        x.cv.notify_all();
      };
    };
    a.t->RegisterHandler(0x10, count(a));
    z.t->RegisterHandler(0x11, count(z));
    z.t->RegisterHandler(0x10, [&z](const std::string& from, const std::string& p) {
      try {
        z.t->SendByKey(from, p);
      } catch (const std::exception&) {
      }
    });
  }
  // Sends until one packet arrives, so that paths exist before the measurement.
  bool Warm() {
    Node& a = *n.front();
    for (int i = 0; i < 200; i++) {
      try {
        a.t->SendByKey(n.back()->pub(), "\x10warm");
      } catch (const std::exception&) {
      }
      std::unique_lock lock(a.mu);
      if (a.cv.wait_for(lock, 100ms, [&] { return a.packets > 0; })) return true;
    }
    return false;
  }
  double RTTMicros(int rounds) {
    Node& a = *n.front();
    std::vector<double> rtts;
    for (int i = 0; i < rounds; i++) {
      uint64_t before;
      {
        std::lock_guard lock(a.mu);
        before = a.packets;
      }
      auto start = Clock::now();
      a.t->SendByKey(n.back()->pub(), "\x10ping");
      std::unique_lock lock(a.mu);
      if (!a.cv.wait_for(lock, 2s, [&] { return a.packets > before; })) continue;
      rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(rtts.begin(), rtts.end());
    return rtts.empty() ? -1 : rtts[rtts.size() / 2];
  }
  // Packets of size bytes with at most window in flight; MB/s of what arrived.
  double Throughput(int count, size_t size, int window, uint64_t* got) {
    Node& a = *n.front();
    Node& z = *n.back();
    std::string packet(size, 'x');
    packet[0] = 0x11;
    uint64_t base;
    {
      std::lock_guard lock(z.mu);
      base = z.packets;
    }
    auto start = Clock::now();
    for (int i = 0; i < count; i++) {
      std::unique_lock lock(z.mu);
      z.cv.wait_for(lock, 200ms, [&] { return int(z.packets - base) > i - window; });
      lock.unlock();
      try {
        a.t->SendByKey(z.pub(), packet);
      } catch (const std::exception&) {
      }
    }
    std::unique_lock lock(z.mu);
    z.cv.wait_for(lock, 2s, [&] { return int(z.packets - base) >= count; });
    *got = z.packets - base;
    std::chrono::duration<double> d = Clock::now() - start;
    return double(*got) * size / d.count() / 1e6;
  }
};

// Both paths move the same bytes: 2000 packets of 60000 bytes over the overlay, as many bytes
// in one stream over libp2p.
constexpr int kPackets = 2000;
constexpr size_t kPacketSize = 60000;

void RunOverlay(int hops) {
  Line line(hops);
  if (!line.Warm()) {
    std::printf("overlay %d hop(s): no path\n", hops);
    return;
  }
  double rtt = line.RTTMicros(300);
  uint64_t got = 0;
  const int count = kPackets;
  double mbs = line.Throughput(count, kPacketSize, 32, &got);
  std::printf("overlay %d hop(s): round trip %.0f us (median of 300)\n", hops, rtt);
  std::printf("overlay %d hop(s): throughput %.0f MB/s (60000-byte packets, %llu of %d arrived)\n",
              hops, mbs, static_cast<unsigned long long>(got), count);
}

void RunLibp2p() {
  using namespace velk::bench;
  testing::Loop loop(4);
  auto a = Host::New(loop.ioc(), testing::LoopbackOptions());
  auto b = Host::New(loop.ioc(), testing::LoopbackOptions());
  b->SetStreamHandler(kSink, SinkHandler());
  const std::string kEcho = "/bench/echo/1.0.0";
  b->SetStreamHandler(kEcho, [](StreamPtr s) -> awaitable<void> {
    char buf[64];
    for (;;) {
      size_t n = co_await s->ReadSome(std::span<char>(buf, sizeof buf));
      if (n == 0) break;
      co_await s->Write(std::string(buf, n));
    }
    co_await s->CloseWrite();
  });
  auto info = testing::InfoOf(*b);
  loop.Run([&]() -> awaitable<void> { co_await a->Connect(info); });
  std::vector<double> rtts;
  loop.Run([&]() -> awaitable<void> {
    std::vector<std::string> protos{kEcho};
    auto s = co_await a->NewStream(b->ID(), protos);
    char buf[4];
    for (int i = 0; i < 300; i++) {
      auto start = Clock::now();
      co_await s->Write(std::string("ping"));
      co_await s->ReadFull(std::span<char>(buf, 4));
      rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    co_await s->CloseWrite();
  });
  std::sort(rtts.begin(), rtts.end());
  double mbs = Throughput(loop, a, b, 1, kPackets * kPacketSize);
  std::printf("libp2p direct stream: round trip %.0f us (median of 300)\n", rtts[rtts.size() / 2]);
  std::printf("libp2p direct stream: throughput %.0f MB/s (one stream, %zu bytes)\n", mbs,
              kPackets * kPacketSize);
  a->Close();
  b->Close();
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (sodium_init() < 0) return 1;
  velk::log::SetSink([](std::string_view, bool) {});  // link log lines are not figures
  RunOverlay(1);
  RunOverlay(4);
  RunLibp2p();
  return 0;
}
