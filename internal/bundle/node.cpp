#include "internal/bundle/node.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/base/log.h"
#include "internal/p2p/limited.h"
#include "internal/p2p/node.h"
#include "lib/libp2p/core/stream.h"
#include "lib/libp2p/peerstore/peerstore.h"

namespace velk::bundle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<libp2p::StreamPtr> open(std::shared_ptr<libp2p::Host> host, const std::string& peer,
                                        std::chrono::milliseconds limit) {
  libp2p::NewStreamOptions o;
  o.AllowLimited = p2p::AllowedOnLimitedConn(kProtocolID);
  o.Reason = "velk/orp/bundle";
  o.Timeout = limit;
  std::vector<std::string> protocols;
  protocols.emplace_back(kProtocolID);
  const mf::PeerId id = mf::PeerId::Parse(peer);
  auto s = co_await host->NewStream(id, std::move(protocols), std::move(o));
  s->SetDeadline(libp2p::Clock::now() + limit);
  co_return s;
}

asio::awaitable<void> send(std::shared_ptr<libp2p::Host> host, std::shared_ptr<Transfer> t,
                           std::string peer, std::string data, BundleManifest m,
                           std::function<void(std::string)> done) {
  std::string err;
  try {
    libp2p::StreamPtr s;
    try {
      s = co_await open(host, peer, 120s);
    } catch (const std::exception& e) {
      throw Error::Wrap("open stream", e);
    }
    co_await t->Offer(*s, host->ID().ToString(), std::move(data), std::move(m));
    co_await s->Close();
  } catch (const std::exception& e) {
    err = e.what();
    if (err.empty()) err = "failed";
  }
  done(err);
}

// Makes sure the peer's addresses are known: a peer the peerstore has none for is looked up in
// the DHT. A failed lookup is left to the dial, which reports it.
asio::awaitable<void> ensurePeerAddrs(libp2p::Host& host, libp2p::kad::DHT* dht,
                                      const std::string& peer) {
  if (!dht) co_return;
  const mf::PeerId id = mf::PeerId::Parse(peer);
  if (!host.PeerStore().Addrs(id).empty()) co_return;
  try {
    libp2p::AddrInfo info = co_await dht->FindPeer(id);
    host.PeerStore().AddAddrs(id, info.Addrs, libp2p::kTempAddrTTL);
  } catch (const std::exception& e) {
    log::Line(fmt::format("[bundle] no addresses found for {}: {}", peer, e.what()));
  }
}

asio::awaitable<void> pull(std::shared_ptr<libp2p::Host> host,
                           std::shared_ptr<libp2p::kad::DHT> dht, std::shared_ptr<Transfer> t,
                           std::vector<std::string> peers, std::string task_id,
                           std::function<void(bool)> done, std::chrono::seconds limit) {
  for (const auto& peer : peers) {
    try {
      libp2p::StreamPtr s;
      try {
        co_await ensurePeerAddrs(*host, dht.get(), peer);
        s = co_await open(host, peer, limit);
      } catch (const std::exception& e) {
        throw Error::Wrapf(e, "open stream to {}: ", peer);
      }
      co_await t->Request(*s, host->ID().ToString(), task_id);
      co_await s->Close();
      co_return done(true);
    } catch (const std::exception& e) {
      log::Line(fmt::format("[bundle] pull from {} failed: {}", peer, e.what()));
    }
  }
  done(false);
}

}  // namespace

void StartBundleProtocol(const daemon::Services& s, std::shared_ptr<Transfer> t) {
  if (!s.Node || !s.Node->Host) return;
  s.Node->Host->SetStreamHandler(std::string(kProtocolID),
                                 [t](libp2p::StreamPtr st) { return t->HandleStream(st); });
  log::Line("[bundle] P2P bundle protocol registered");
}

void SpawnSendBundle(const daemon::Services& s, std::shared_ptr<Transfer> t, std::string peer,
                     std::string data, BundleManifest m, std::function<void(std::string)> done) {
  if (!s.Node || !s.NetIO) return done("node not started");
  asio::co_spawn(*s.NetIO, send(s.Node->Host, t, peer, std::move(data), std::move(m), done),
                 asio::detached);
}

void SpawnPullBundle(const daemon::Services& s, std::shared_ptr<Transfer> t,
                     std::vector<std::string> peers, std::string task_id,
                     std::function<void(bool)> done, std::chrono::seconds limit) {
  if (!s.Node || !s.NetIO) return done(false);
  asio::co_spawn(
      *s.NetIO,
      pull(s.Node->Host, s.Node->DHT, t, std::move(peers), std::move(task_id), done, limit),
      asio::detached);
}

std::vector<std::string> ConnectedPeerIDs(const daemon::Services& s, size_t max) {
  std::vector<std::string> out;
  if (!s.Node) return out;
  for (const auto& p : s.Node->ConnectedPeers()) {
    if (out.size() >= max) break;
    out.push_back(p.ToString());
  }
  return out;
}

}  // namespace velk::bundle
