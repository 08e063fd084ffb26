#include "lib/bitswap/bitswap.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/core/error.h"
#include "lib/libp2p/peerstore/peerstore.h"

namespace bitswap {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using libp2p::Errc;
using libp2p::Error;
using libp2p::PeerId;
using libp2p::StreamPtr;

namespace {

using Channel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// One fetch waiting for a block; From set means only that peer's answer counts.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : ch(ex, 1) {}
  std::optional<PeerId> From;
  Channel ch;
};

// The peers one fetch asked, shared by the fetch and its asking task.
struct Asked {
  std::mutex mu;
  std::vector<PeerId> peers;
  // Adds p unless asked already or the list is at max; says whether it was added.
  bool Add(const PeerId& p, size_t max) {
    std::lock_guard lock(mu);
    if (peers.size() >= max || std::find(peers.begin(), peers.end(), p) != peers.end())
      return false;
    peers.push_back(p);
    return true;
  }
  std::vector<PeerId> All() {
    std::lock_guard lock(mu);
    return peers;
  }
};

bool speaksBitswap(const std::vector<std::string>& protos) {
  for (const auto& p : protos)
    if (p.starts_with(kProtocolBare)) return true;
  return false;
}

}  // namespace

struct Bitswap::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context& ioc;
  // The host belongs to its owner: a Bitswap that outlives it (held by a late task) must not
  // keep it, or its timers, beyond its io_context.
  std::weak_ptr<libp2p::Host> host_ref;
  std::shared_ptr<libp2p::Host> hostOrThrow() const {
    auto h = host_ref.lock();
    if (!h) throw Error(Errc::kClosed, "bitswap: host closed");
    return h;
  }
  ContentRouting* routing = nullptr;
  Options opts;
  Engine engine;
  Identify identify;

  mutable std::mutex mu;
  bool closed = false;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Waiter>>> waiting;  // by CID bytes
  size_t open_wants = 0;
  std::unordered_map<PeerId, size_t> inbound;  // open inbound streams per peer
  struct Outbox {
    Message pending;
    bool running = false;
    bool no_dial = true;
  };
  std::unordered_map<PeerId, Outbox> outbox;
  static constexpr size_t kMaxQueuedEntries = 8192;
  std::atomic<size_t> turn{0};

  // Who is asked for the block of each open fetch, and who said they have it. Its size
  // follows the open fetches (MaxOpenWants); the havers of one fetch are bounded by Fanout.
  struct Routes {
    struct Route {
      PeerId asked;
      bool asked_failed = false;
      std::vector<PeerId> havers;
    };
    std::unordered_map<std::string, Route> by_cid;
    void Start(const std::string& key, const PeerId& p) { by_cid[key] = Route{p, false, {}}; }
    void End(const std::string& key) { by_cid.erase(key); }
    // The peer to ask for the block now, if any.
    std::optional<PeerId> Have(const std::string& key, const PeerId& p) {
      auto it = by_cid.find(key);
      if (it == by_cid.end() || p == it->second.asked) return std::nullopt;
      if (it->second.asked_failed) {
        it->second.asked = p;
        it->second.asked_failed = false;
        return p;
      }
      if (it->second.havers.size() < 64) it->second.havers.push_back(p);
      return std::nullopt;
    }
    std::optional<PeerId> DontHave(const std::string& key, const PeerId& p) {
      auto it = by_cid.find(key);
      if (it == by_cid.end() || p != it->second.asked) return std::nullopt;
      auto& r = it->second;
      if (r.havers.empty()) {
        r.asked_failed = true;
        return std::nullopt;
      }
      r.asked = r.havers.front();
      r.havers.erase(r.havers.begin());
      return r.asked;
    }
  };
  Routes routes;
  Stats stats;

  Impl(asio::io_context& io, std::shared_ptr<libp2p::Host> h, BlockSource* src, ContentRouting* r,
       Options o)
      : ioc(io), host_ref(h), routing(r), opts(std::move(o)), engine(opts.Engine, src) {
    identify = opts.IdentifyBlock ? opts.IdentifyBlock : [](const Prefix& p, std::string_view d) {
      return HashCID(p, d);
    };
  }

  asio::any_io_executor executor() { return ioc.get_executor(); }

  // --- receiving ---

  awaitable<void> handleStream(StreamPtr s) {
    PeerId peer = s->RemotePeer();
    {
      std::lock_guard lock(mu);
      if (closed || inbound[peer] >= opts.MaxInboundStreamsPerPeer) {
        stats.StreamsRefused++;
        s->Reset();
        co_return;
      }
      inbound[peer]++;
    }
    struct Release {
      Impl* im;
      PeerId peer;
      ~Release() {
        std::lock_guard lock(im->mu);
        if (--im->inbound[peer] == 0) im->inbound.erase(peer);
      }
    } release{this, peer};
    Version v = VersionOf(s->Protocol());
    while (true) {
      s->SetReadDeadline(libp2p::Clock::now() + opts.StreamIdle);
      auto raw = co_await libp2p::ReadDelimited(*s, opts.MaxMessageSize);
      if (!raw) break;
      Message m;
      try {
        m = Decode(*raw, opts.Message);
      } catch (const std::exception&) {
        std::lock_guard lock(mu);
        stats.MessagesMalformed++;
        throw;
      }
      received(peer, m, v);
      // Answering before reading on keeps a peer that floods wants waiting on its own stream.
      for (auto& answer : engine.HandleWants(peer.ToString(), m, Clock::now()))
        co_await send(peer, std::move(answer), true);
    }
  }

  void received(const PeerId& peer, const Message& m, Version v) {
    for (const auto& b : m.Blocks) {
      Prefix p;
      try {
        p = b.Prefix.empty() || v == Version::k100 ? V0Prefix() : DecodePrefix(b.Prefix);
      } catch (const std::exception&) {
        continue;
      }
      auto cid = identify(p, b.Data);
      if (!cid || !deliver(peer, *cid, b.Data)) {
        std::lock_guard lock(mu);
        stats.BlocksUnwanted++;
      }
    }
    for (const auto& pr : m.Presences) {
      std::optional<PeerId> ask_block;
      {
        std::lock_guard lock(mu);
        std::string key = pr.Cid.Bytes();
        if (pr.Have) {
          ask_block = routes.Have(key, peer);
        } else {
          // A dont-have ends only the fetches that asked this one peer.
          auto it = waiting.find(key);
          if (it != waiting.end())
            for (auto& w : it->second)
              if (w->From == peer) w->ch.try_send(asio::error::not_found, std::string());
          ask_block = routes.DontHave(key, peer);
        }
      }
      if (ask_block) sendDetached(*ask_block, wantOf(pr.Cid, false), true);
    }
  }

  bool deliver(const PeerId& from, const mf::Cid& cid, const std::string& data) {
    std::lock_guard lock(mu);
    auto it = waiting.find(cid.Bytes());
    if (it == waiting.end()) return false;
    bool any = false;
    for (auto& w : it->second) {
      if (w->From && *w->From != from) continue;
      any = w->ch.try_send(boost::system::error_code(), data) || any;
    }
    if (any) stats.BlocksReceived++;
    return any;
  }

  // --- sending ---

  awaitable<void> send(PeerId peer, Message m, bool no_dial) {
    libp2p::NewStreamOptions o;
    o.Timeout = opts.SendTimeout;
    o.NoDial = no_dial;
    auto host = hostOrThrow();
    auto s = co_await host->NewStream(peer, Protocols(), o);
    s->SetWriteDeadline(libp2p::Clock::now() + opts.SendTimeout);
    co_await libp2p::WriteDelimited(*s, Encode(m, VersionOf(s->Protocol())));
    co_await s->Close();
  }

  // Queues m for the peer. One stream at a time goes to a peer, carrying everything queued
  // meanwhile in one message, so that many fetches at once neither open a stream each (and
  // meet the peer's stream bound) nor grow a queue without bound: at most MaxQueuedEntries
  // want-list entries and presences wait per peer, and the excess is dropped.
  void sendDetached(PeerId peer, Message m, bool no_dial) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      Outbox& box = outbox[peer];
      size_t queued = box.pending.Wantlist.size() + box.pending.Presences.size();
      if (queued + m.Wantlist.size() + m.Presences.size() > kMaxQueuedEntries) return;
      auto& w = box.pending.Wantlist;
      w.insert(w.end(), m.Wantlist.begin(), m.Wantlist.end());
      auto& b = box.pending.Blocks;
      b.insert(b.end(), std::make_move_iterator(m.Blocks.begin()),
               std::make_move_iterator(m.Blocks.end()));
      auto& pr = box.pending.Presences;
      pr.insert(pr.end(), m.Presences.begin(), m.Presences.end());
      box.no_dial = box.no_dial && no_dial;
      if (box.running) return;
      box.running = true;
    }
    asio::co_spawn(executor(), drain(shared_from_this(), peer), asio::detached);
  }

  static awaitable<void> drain(std::shared_ptr<Impl> self, PeerId peer) {
    while (true) {
      Message m;
      bool no_dial;
      {
        std::lock_guard lock(self->mu);
        Outbox& box = self->outbox[peer];
        if (box.pending.Empty()) {
          self->outbox.erase(peer);
          co_return;
        }
        m = std::move(box.pending);
        box.pending = Message{};
        no_dial = box.no_dial;
        box.no_dial = true;
      }
      try {
        co_await self->send(peer, std::move(m), no_dial);
      } catch (const std::exception&) {
      }
    }
  }

  static Message wantOf(const mf::Cid& cid, bool cancel) {
    Message m;
    m.Wantlist.push_back(Entry{.Cid = cid,
                               .Priority = 1,
                               .Cancel = cancel,
                               .Type = WantType::kBlock,
                               .SendDontHave = !cancel});
    return m;
  }

  std::vector<PeerId> bitswapPeers() const {
    std::vector<PeerId> out;
    std::unordered_set<PeerId> seen;
    auto host = host_ref.lock();
    if (!host) return out;
    for (const auto& c : host->Conns()) {
      if (c.Limited || !seen.insert(c.RemotePeer).second) continue;
      if (speaksBitswap(host->PeerStore().GetProtocols(c.RemotePeer))) out.push_back(c.RemotePeer);
    }
    return out;
  }

  // Asks connected peers, then the providers the routing finds, for the block.
  // One connected peer (taken in turn) is asked for the block, the others whether they have
  // it; a have answers the fetch's next want-block once the asked peer says it has none, so
  // that the block travels once however many peers hold it.
  awaitable<void> ask(mf::Cid cid, std::shared_ptr<Asked> asked) {
    auto peers = bitswapPeers();
    if (!peers.empty())
      std::rotate(peers.begin(), peers.begin() + (turn++ % peers.size()), peers.end());
    bool first = true;
    for (const auto& p : peers) {
      if (!asked->Add(p, opts.Fanout)) continue;
      if (first) {
        {
          std::lock_guard lock(mu);
          routes.Start(cid.Bytes(), p);
        }
        sendDetached(p, wantOf(cid, false), true);
        first = false;
        continue;
      }
      Message m;
      m.Wantlist.push_back(
          Entry{.Cid = cid, .Priority = 1, .Type = WantType::kHave, .SendDontHave = true});
      sendDetached(p, std::move(m), true);
    }
    if (routing == nullptr) co_return;
    std::vector<libp2p::AddrInfo> providers;
    try {
      providers = co_await routing->FindProviders(cid, opts.ProviderCount);
    } catch (const std::exception&) {
      co_return;
    }
    for (const auto& ai : providers) {
      auto host = host_ref.lock();
      if (!host) co_return;
      if (ai.ID == host->ID()) continue;
      if (!asked->Add(ai.ID, opts.Fanout + opts.ProviderCount)) continue;
      if (!ai.Addrs.empty()) host->PeerStore().AddAddrs(ai.ID, ai.Addrs, std::chrono::minutes(10));
      sendDetached(ai.ID, wantOf(cid, false), false);
    }
  }

  std::shared_ptr<Waiter> addWaiter(const mf::Cid& cid, std::optional<PeerId> from) {
    auto w = std::make_shared<Waiter>(executor());
    w->From = std::move(from);
    std::lock_guard lock(mu);
    if (closed) throw Error(Errc::kClosed, "bitswap closed");
    if (open_wants >= opts.MaxOpenWants) throw Error(Errc::kLimit, "bitswap: too many open wants");
    open_wants++;
    waiting[cid.Bytes()].push_back(w);
    return w;
  }

  // Removes the waiter; true when it was the last one for the CID.
  bool removeWaiter(const mf::Cid& cid, const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu);
    open_wants--;
    auto it = waiting.find(cid.Bytes());
    if (it == waiting.end()) return true;
    std::erase(it->second, w);
    if (!it->second.empty()) return false;
    waiting.erase(it);
    routes.End(cid.Bytes());
    return true;
  }

  awaitable<std::string> wait(const mf::Cid& cid, std::shared_ptr<Waiter> w,
                              Clock::duration limit) {
    std::string data;
    boost::system::error_code ec;
    std::exception_ptr failure;
    try {
      auto recv = [](std::shared_ptr<Waiter> w,
                     boost::system::error_code& ec) -> awaitable<std::string> {
        co_return co_await w->ch.async_receive(asio::redirect_error(use_awaitable, ec));
      };
      data = co_await libp2p::detail::WithTimeout(recv(w, ec), limit, "bitswap get");
    } catch (...) {
      failure = std::current_exception();
    }
    removeWaiter(cid, w);
    if (failure) std::rethrow_exception(failure);
    if (ec == asio::error::not_found) throw Error(Errc::kOther, "peer does not have the block");
    if (ec) throw Error(Errc::kClosed, "bitswap closed");
    co_return data;
  }

  void cancelAt(const mf::Cid& cid, const std::vector<PeerId>& peers) {
    for (const auto& p : peers) sendDetached(p, wantOf(cid, true), true);
  }
};

std::shared_ptr<Bitswap> Bitswap::New(asio::io_context& ioc, std::shared_ptr<libp2p::Host> host,
                                      BlockSource* source, ContentRouting* routing, Options opts) {
  auto impl = std::make_shared<Impl>(ioc, host, source, routing, std::move(opts));
  std::weak_ptr<Impl> weak = impl;
  for (const auto& proto : Protocols()) {
    host->SetStreamHandler(proto, [weak](StreamPtr s) -> awaitable<void> {
      auto im = weak.lock();
      if (!im) {
        s->Reset();
        co_return;
      }
      co_await im->handleStream(std::move(s));
    });
  }
  return std::shared_ptr<Bitswap>(new Bitswap(std::move(impl)));
}

Bitswap::~Bitswap() { Close(); }

awaitable<std::string> Bitswap::GetBlock(const mf::Cid& cid, Clock::duration limit) {
  auto im = impl_;
  auto w = im->addWaiter(cid, std::nullopt);
  auto asked = std::make_shared<Asked>();
  asio::co_spawn(im->executor(), im->ask(cid, asked), asio::detached);
  std::exception_ptr failure;
  std::string data;
  try {
    data = co_await im->wait(cid, w, limit);
  } catch (...) {
    failure = std::current_exception();
  }
  im->cancelAt(cid, asked->All());
  if (failure) std::rethrow_exception(failure);
  co_return data;
}

awaitable<std::string> Bitswap::GetBlockFrom(const PeerId& peer, const mf::Cid& cid,
                                             Clock::duration limit) {
  auto im = impl_;
  auto w = im->addWaiter(cid, peer);
  im->sendDetached(peer, Impl::wantOf(cid, false), false);
  std::exception_ptr failure;
  std::string data;
  try {
    data = co_await im->wait(cid, w, limit);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    im->cancelAt(cid, {peer});
    std::rethrow_exception(failure);
  }
  co_return data;
}

void Bitswap::NotifyNewBlocks(const std::vector<mf::Cid>& cids) {
  for (auto& [peer, m] : impl_->engine.BlocksAdded(cids, Clock::now())) {
    try {
      impl_->sendDetached(PeerId::Parse(peer), std::move(m), true);
    } catch (const std::exception&) {
    }
  }
}

awaitable<void> Bitswap::Provide(const mf::Cid& cid) {
  if (impl_->routing == nullptr) throw Error(Errc::kOther, "bitswap: no content routing");
  co_await impl_->routing->Provide(cid);
}

std::vector<PeerId> Bitswap::BitswapPeers() const { return impl_->bitswapPeers(); }

Stats Bitswap::GetStats() const {
  std::lock_guard lock(impl_->mu);
  Stats s = impl_->stats;
  s.Engine = impl_->engine.Stats();
  return s;
}

void Bitswap::Close() {
  std::vector<std::shared_ptr<Waiter>> all;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    for (auto& [k, ws] : impl_->waiting) all.insert(all.end(), ws.begin(), ws.end());
  }
  if (auto host = impl_->host_ref.lock())
    for (const auto& proto : Protocols()) host->RemoveStreamHandler(proto);
  for (auto& w : all) w->ch.try_send(asio::error::operation_aborted, std::string());
  // Handlers still running may hold this object; the source may go once Close returns.
  impl_->engine.Detach();
}

}  // namespace bitswap
