// libp2p over the mesh overlay on loopback, printed as plain lines: the throughput of one
// libp2p stream (Noise + yamux) carried in overlay frames between two overlay nodes linked by
// TCP, beside the same stream over a direct TCP connection of two hosts in the same run.
// Run inside a private network namespace: scripts/netns-run build/bench/overlay_iw_bench
#include <sodium.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "bench/libp2p_streams.h"
#include "internal/base/log.h"
#include "internal/overlay/transport.h"
#include "internal/p2p/iwtransport/iwtransport.h"

namespace {

using namespace std::chrono_literals;
using velk::overlay::Transport;
namespace iw = velk::p2p::iwtransport;

// A 64-byte Ed25519 key (seed, then public key): the overlay key and the libp2p identity.
std::string newKey() {
  std::string pub(32, '\0'), priv(64, '\0');
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(pub.data()),
                      reinterpret_cast<unsigned char*>(priv.data()));
  return priv;
}

struct Node {
  std::unique_ptr<Transport> t;
  std::stop_source stop;
  std::thread run;
  std::string addr;
  std::mutex mu;
  std::condition_variable linked;
  bool has_peer = false;
  explicit Node(const std::string& priv) : t(Transport::NewTransport(priv, 0, {}, {}, {})) {
    t->OnPeerConnected = [this](const std::string&) {
      std::lock_guard lock(mu);
      has_peer = true;
      linked.notify_all();
    };
    run = std::thread([this] { t->Run(stop.get_token()); });
    addr = t->linkLayer().listen("tcp://127.0.0.1:0");
  }
  ~Node() {
    stop.request_stop();
    run.join();
  }
  // Waits for the first overlay peer, woken by the transport.
  bool WaitPeer(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return linked.wait_for(lock, limit, [&] { return has_peer; }) || t->PeerCount() > 0;
  }
};

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  velk::log::SetSink([](std::string_view, bool) {});
  constexpr size_t kBytes = 32 << 20;  // over each path: the same work for both
  {
    libp2p::testing::Loop loop(2);
    auto a = libp2p::Host::New(loop.ioc(), libp2p::testing::LoopbackOptions());
    auto b = libp2p::Host::New(loop.ioc(), libp2p::testing::LoopbackOptions());
    b->SetStreamHandler(velk::bench::kSink, velk::bench::SinkHandler());
    loop.Run([&]() -> boost::asio::awaitable<void> {
      co_await a->Connect(libp2p::testing::InfoOf(*b));
    });
    double mbs = velk::bench::Throughput(loop, a, b, 1, kBytes);
    std::printf("libp2p stream over direct TCP: %.0f MB/s (one stream, %zu MiB)\n", mbs,
                kBytes >> 20);
    a->Close();
    b->Close();
  }
  {
    libp2p::testing::Loop loop(2);
    const std::string pa = newKey(), pb = newKey();
    auto ka = libp2p::PrivateKey::FromEd25519(pa), kb = libp2p::PrivateKey::FromEd25519(pb);
    Node na(pa), nb(pb);
    na.t->AddPeer("tcp://" + nb.addr);
    libp2p::HostOptions oa, ob;
    oa.Identity = ka;
    ob.Identity = kb;
    auto a = libp2p::Host::New(loop.ioc(), oa);
    auto b = libp2p::Host::New(loop.ioc(), ob);
    auto ta = iw::IWTransport::New(loop.ioc(), na.t.get());
    auto tb = iw::IWTransport::New(loop.ioc(), nb.t.get());
    a->AddTransport(ta);
    b->AddTransport(tb);
    const auto self = iw::MultiaddrForKey(nb.t->PublicKey());
    b->Listen(self);
    b->SetStreamHandler(velk::bench::kSink, velk::bench::SinkHandler());
    na.WaitPeer(10s);
    libp2p::AddrInfo info{b->ID(), {self}};
    try {
      loop.Run([&]() -> boost::asio::awaitable<void> { co_await a->Connect(info, 20s); });
      double mbs = velk::bench::Throughput(loop, a, b, 1, kBytes);
      std::printf("libp2p stream over the overlay transport: %.0f MB/s (one stream, %zu MiB)\n",
                  mbs, kBytes >> 20);
    } catch (const std::exception& e) {
      std::printf("libp2p stream over the overlay transport: failed (%s)\n", e.what());
    }
    a->Close();
    b->Close();
    ta->Close();
    tb->Close();
  }
  return 0;
}
