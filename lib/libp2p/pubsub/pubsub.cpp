#include "lib/libp2p/pubsub/pubsub.h"

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <random>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/core/error.h"
#include "lib/libp2p/pubsub/router.h"

namespace libp2p::pubsub {
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using RPCQueue =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
using MsgQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, Message)>;

namespace {

std::vector<std::string> IPsOf(const std::vector<ConnInfo>& conns) {
  std::vector<std::string> ips;
  for (const auto& c : conns) {
    auto ip = c.RemoteAddr.ValueFor(mf::kP_IP4);
    if (!ip) ip = c.RemoteAddr.ValueFor(mf::kP_IP6);
    if (ip && std::find(ips.begin(), ips.end(), *ip) == ips.end()) ips.push_back(*ip);
  }
  return ips;
}

const std::vector<std::string>& Protocols() {
  static const std::vector<std::string> v{kGossipSubID11, kGossipSubID10, kFloodSubID};
  return v;
}

}  // namespace

struct Subscription::Impl {
  Impl(asio::any_io_executor ex, size_t cap, std::string t) : ch(ex, cap), topic(std::move(t)) {}
  MsgQueue ch;
  std::string topic;
  std::weak_ptr<GossipSub::Impl> ps;
  std::atomic<bool> cancelled{false};
};

struct GossipSub::Impl : std::enable_shared_from_this<GossipSub::Impl> {
  // One per peer, whatever the number of connections to it: the outgoing stream is opened again
  // on another connection when the one it ran on closes while the peer stays connected.
  struct PeerConn {
    std::shared_ptr<RPCQueue> Queue;  // empty while no writer runs or waits for the peer
    int Inbound = 0;                  // incoming streams being read
    int Failures = 0;                 // stream opens failed in a row
    bool WriterFailed = false;        // gave up: the peer refused our stream
    bool Opened = false;              // a writer stream stood once: later ones resync
    std::string WriterConn;           // the connection our stream runs on
  };
  static constexpr int kMaxBackoffSteps = 6;  // 250 ms doubled up to 8 s between opens

  Impl(asio::io_context& io, std::shared_ptr<Host> h, Options o)
      : ioc(io), host(std::move(h)), opts(std::move(o)), strand(asio::make_strand(io)) {}

  asio::io_context& ioc;
  std::shared_ptr<Host> host;
  Options opts;
  asio::strand<asio::io_context::executor_type> strand;
  mutable std::mutex mu;
  std::unique_ptr<Router> router;
  std::unordered_map<PeerId, PeerConn> conns;
  std::map<std::string, std::vector<std::shared_ptr<Subscription::Impl>>> subs;
  std::set<std::string> joined;
  EventBus::Subscription events, conn_events, closed_events, identify_events;
  std::shared_ptr<asio::steady_timer> heartbeat;
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> dropped{0};
  std::map<Stream*, std::weak_ptr<Stream>> reading;  // incoming streams, reset on close

  // Not under mu (the host takes its own locks).
  bool connected(const PeerId& p) {
    return host->PeerConnectedness(p) == Connectedness::kConnected;
  }

  bool outbound(const PeerId& p) {
    auto conns_to = host->ConnsToPeer(p);
    return !conns_to.empty() && conns_to.front().Dir == Direction::kOutbound;
  }

  // Under mu.
  void send(const PeerId& p, const pb::RPC& rpc) {
    auto it = conns.find(p);
    // No writer (a stream the peer refused) or a full queue: the RPC is lost, and counted.
    if (it == conns.end() || !it->second.Queue ||
        !it->second.Queue->try_send(boost::system::error_code{}, rpc.SerializeAsString()))
      dropped++;
  }

  // Under mu.
  void deliver(const Message& m) {
    auto it = subs.find(m.Topic);
    if (it == subs.end()) return;
    for (const auto& s : it->second)
      if (!s->ch.try_send(boost::system::error_code{}, m)) dropped++;
  }

  void connectPX(const std::vector<PeerId>& peers) {
    for (const auto& p : peers) {
      if (host->PeerConnectedness(p) == Connectedness::kConnected) continue;
      auto addrs = host->PeerStore().Addrs(p);
      if (addrs.empty()) continue;  // without a signed record we only dial peers we know
      asio::co_spawn(
          strand,
          [h = host, info = AddrInfo{p, addrs}]() -> awaitable<void> {
            try {
              co_await h->Connect(info, std::chrono::seconds(10));
            } catch (const std::exception&) {
            }
          },
          asio::detached);
    }
  }

  // Under mu. js-libp2p names messages by the author's key and sequence number unless told
  // otherwise; its identify says who it is, so our gossip to it uses its form from the start.
  void noteAgent(const PeerId& p, const std::string& agent) {
    if (agent.rfind("js-libp2p", 0) == 0) router->UseKeyFormIDs(p);
  }
  void noteAgent(const PeerId& p) {
    if (auto agent = host->PeerStore().Get(p, "AgentVersion")) noteAgent(p, *agent);
  }

  // Under mu. Starts the outgoing side for a peer unless one runs or waits already.
  void ensurePeer(const PeerId& p, Clock::duration delay = {}) {
    if (closed || p == host->ID()) return;
    PeerConn& c = conns[p];
    if (c.Queue || c.WriterFailed) return;
    c.Queue = std::make_shared<RPCQueue>(strand, opts.PeerQueueSize);
    asio::co_spawn(strand, writer(shared_from_this(), p, c.Queue, delay), asio::detached);
  }

  // Under mu. The outgoing side ended (q is its queue). While the peer is still connected (a
  // duplicate connection closed, or a stream open failed on one) a new writer starts on what
  // remains, after a back-off that grows with failures, keeping the queued RPCs and the
  // router's state of the peer.
  void writerDone(const PeerId& p, const std::shared_ptr<RPCQueue>& q, bool failed,
                  bool connected) {
    auto it = conns.find(p);
    if (it == conns.end() || it->second.Queue != q) return;
    PeerConn& c = it->second;
    c.Failures = failed ? std::min(c.Failures + 1, kMaxBackoffSteps) : 0;
    if (connected && !closed) {
      auto fresh = std::make_shared<RPCQueue>(strand, opts.PeerQueueSize);
      // What was queued and not yet written moves to the new writer.
      while (q->try_receive([&](boost::system::error_code ec, std::string f) {
        if (!ec && !f.empty()) fresh->try_send(boost::system::error_code{}, std::move(f));
      })) {
      }
      q->close();
      c.Queue = fresh;
      auto delay =
          failed ? std::chrono::milliseconds(250) * (1 << (c.Failures - 1)) : Clock::duration{};
      asio::co_spawn(strand, writer(shared_from_this(), p, fresh, delay), asio::detached);
      return;
    }
    q->close();
    c.Queue.reset();
    c.WriterFailed = failed;
    if (c.Inbound == 0 && !connected) forget(p);
  }

  // Under mu.
  void forget(const PeerId& p) {
    auto it = conns.find(p);
    if (it != conns.end()) {
      if (it->second.Queue) it->second.Queue->close();
      conns.erase(it);
    }
    router->RemovePeer(p);
  }

  static awaitable<void> writer(std::shared_ptr<Impl> self, PeerId p, std::shared_ptr<RPCQueue> q,
                                Clock::duration delay) {
    // Spawned under mu on our strand, this starts inline; a stream refused at once (a peer with
    // only a limited connection) would take mu again below. Leave the caller first.
    co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
    if (delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    StreamPtr s;
    try {
      NewStreamOptions o;
      o.NoDial = true;
      o.Timeout = std::chrono::seconds(15);
      s = co_await self->host->NewStream(p, Protocols(), o);
    } catch (const std::exception& e) {
      // A peer without pubsub, or with only a limited connection, is left to its incoming
      // streams (a new connection or stream of it tries again); anything else (the connection
      // closed under the open) is retried while the peer stays connected.
      bool refused = Is(e, Errc::kProtocolNotSupported) || Is(e, Errc::kLimitedConn);
      bool connected = self->connected(p);
      std::lock_guard lk(self->mu);
      self->writerDone(p, q, true, connected && !refused);
      co_return;
    }
    {
      auto ips = IPsOf(self->host->ConnsToPeer(p));
      bool out = self->outbound(p);
      std::lock_guard lk(self->mu);
      auto it = self->conns.find(p);
      if (self->closed || it == self->conns.end() || it->second.Queue != q) {
        s->Reset();
        co_return;
      }
      it->second.Failures = 0;
      it->second.WriterConn = s->Conn().ID;
      bool known = self->router->HasPeer(p);
      self->router->AddPeer(p, s->Protocol(), out, ips);
      self->noteAgent(p);
      // A stream after an earlier one (its connection closed): the peer may be a new process
      // that knows nothing of us, so it hears our subscriptions and grafts again.
      if (known && it->second.Opened) self->router->Resync(p);
      it->second.Opened = true;
    }
    try {
      for (;;) {
        std::string frame = co_await q->async_receive(use_awaitable);
        if (frame.empty()) break;  // our connection closed: reopen on another
        co_await WriteDelimited(*s, frame);
      }
    } catch (const std::exception&) {
    }
    s->Reset();
    bool connected = self->connected(p);
    std::lock_guard lk(self->mu);
    self->writerDone(p, q, false, connected);
  }

  static awaitable<void> reader(std::shared_ptr<Impl> self, StreamPtr s) {
    PeerId p = s->RemotePeer();
    {
      auto ips = IPsOf(self->host->ConnsToPeer(p));
      bool out = self->outbound(p);
      std::lock_guard lk(self->mu);
      if (self->closed) co_return;
      auto& c = self->conns[p];
      c.WriterFailed = false;  // it speaks pubsub with us now: our stream may go through too
      self->ensurePeer(p);
      c.Inbound++;
      self->reading[s.get()] = s;
      // The peer's first RPC (its subscriptions) may come before our own stream stands. A
      // known peer opening a new stream may have restarted: it hears our subscriptions again.
      if (!self->router->HasPeer(p)) {
        self->router->AddPeer(p, s->Protocol(), out, ips);
        self->noteAgent(p);
      } else {
        self->router->Resync(p);
      }
    }
    bool clean = false;
    try {
      for (;;) {
        auto frame = co_await ReadDelimited(*s, self->opts.MaxRPCSize);
        if (!frame) break;
        std::lock_guard lk(self->mu);
        if (self->closed) break;
        if (!self->router->HandleRPCBytes(p, *frame)) throw Error(Errc::kMalformed, "bad RPC");
      }
      clean = true;
    } catch (const std::exception&) {
    }
    bool connected = self->connected(p);
    {
      std::lock_guard lk(self->mu);
      self->reading.erase(s.get());
      auto it = self->conns.find(p);
      if (it != self->conns.end() && --it->second.Inbound <= 0 && !it->second.Queue && !connected)
        self->forget(p);
    }
    if (!clean) {
      s->Reset();
      co_return;
    }
    co_await s->Close();
  }

  static awaitable<void> heartbeatLoop(std::weak_ptr<Impl> weak,
                                       std::shared_ptr<asio::steady_timer> t,
                                       Clock::duration every) {
    for (;;) {
      t->expires_after(every);
      boost::system::error_code ec;
      co_await t->async_wait(asio::redirect_error(use_awaitable, ec));
      auto self = weak.lock();
      if (!self || self->closed) co_return;
      std::lock_guard lk(self->mu);
      self->router->Heartbeat();
    }
  }

  void close() {
    if (closed.exchange(true)) return;
    for (const auto& proto : Protocols()) host->RemoveStreamHandler(proto);
    events.Close();
    conn_events.Close();
    closed_events.Close();
    identify_events.Close();
    std::lock_guard lk(mu);
    if (heartbeat) heartbeat->cancel();
    for (auto& [p, c] : conns)
      if (c.Queue) c.Queue->close();
    // A reader waits inside its stream; resetting the stream ends it and what it holds.
    for (auto& [raw, weak] : reading)
      if (auto st = weak.lock()) st->Reset();
    conns.clear();
    for (auto& [t, v] : subs)
      for (auto& s : v) {
        s->cancelled = true;
        s->ch.close();
      }
    subs.clear();
  }
};

// ---- Subscription

Subscription::Subscription(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Subscription::~Subscription() { Cancel(); }
const std::string& Subscription::Topic() const { return impl_->topic; }

awaitable<Message> Subscription::Next() {
  try {
    co_return co_await impl_->ch.async_receive(use_awaitable);
  } catch (const boost::system::system_error&) {
  }
  throw Error(Errc::kClosed, "subscription to " + impl_->topic + " cancelled");
}

void Subscription::Cancel() {
  if (impl_->cancelled.exchange(true)) return;
  impl_->ch.close();
  auto ps = impl_->ps.lock();
  if (!ps) return;
  std::lock_guard lk(ps->mu);
  auto it = ps->subs.find(impl_->topic);
  if (it == ps->subs.end()) return;
  auto& v = it->second;
  v.erase(std::remove(v.begin(), v.end(), impl_), v.end());
  if (v.empty()) ps->subs.erase(it);
  ps->router->Unsubscribe(impl_->topic);
}

// ---- Topic

std::shared_ptr<Subscription> Topic::Subscribe() {
  auto ps = ps_.lock();
  if (!ps || ps->impl_->closed) throw Error(Errc::kClosed, "pubsub closed");
  auto& im = *ps->impl_;
  auto si = std::make_shared<Subscription::Impl>(im.strand, im.opts.SubscriptionBuffer, name_);
  si->ps = ps->impl_;
  std::lock_guard lk(im.mu);
  im.subs[name_].push_back(si);
  im.router->Subscribe(name_);
  return std::make_shared<Subscription>(si);
}

void Topic::Publish(std::string data) {
  auto ps = ps_.lock();
  if (!ps || ps->impl_->closed) throw Error(Errc::kClosed, "pubsub closed");
  std::lock_guard lk(ps->impl_->mu);
  ps->impl_->router->Publish(name_, std::move(data));
}

std::vector<PeerId> Topic::ListPeers() const {
  auto ps = ps_.lock();
  if (!ps) return {};
  return ps->ListPeers(name_);
}

// ---- GossipSub

GossipSub::GossipSub(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
GossipSub::~GossipSub() { impl_->close(); }

std::shared_ptr<GossipSub> GossipSub::New(asio::io_context& ioc, std::shared_ptr<Host> host,
                                          Options opts) {
  auto impl = std::make_shared<Impl>(ioc, host, opts);
  std::weak_ptr<Impl> weak = impl;
  Router::Hooks hooks;
  // The hooks run inside router calls, which always hold mu.
  hooks.Send = [weak](const PeerId& p, const pb::RPC& rpc) {
    if (auto s = weak.lock()) s->send(p, rpc);
  };
  hooks.Deliver = [weak](const Message& m) {
    if (auto s = weak.lock()) s->deliver(m);
  };
  hooks.Connect = [weak](const std::vector<PeerId>& peers) {
    if (auto s = weak.lock()) s->connectPX(peers);
  };
  uint64_t seed = opts.Seed ? opts.Seed : std::random_device{}();
  impl->router = std::make_unique<Router>(
      host->Identity(), opts.Params, opts.ScoreParams, opts.Thresholds, std::move(hooks),
      [] { return Clock::now(); }, seed);
  std::shared_ptr<GossipSub> ps(new GossipSub(impl));

  for (const auto& proto : Protocols())
    host->SetStreamHandler(proto, [weak](StreamPtr s) -> awaitable<void> {
      auto self = weak.lock();
      if (!self) co_return;
      co_await Impl::reader(std::move(self), std::move(s));
    });
  // Events of different connections come from different threads, so a late "not connected"
  // may follow the "connected" of a newer connection: the host's present answer decides.
  impl->events = host->Events().SubscribeTo<EvtPeerConnectednessChanged>(
      [weak](const EvtPeerConnectednessChanged& e) {
        auto self = weak.lock();
        if (!self) return;
        bool connected = self->connected(e.Peer);
        std::lock_guard lk(self->mu);
        if (connected) {
          auto it = self->conns.find(e.Peer);
          if (it != self->conns.end()) it->second.WriterFailed = false;
          self->ensurePeer(e.Peer);
        } else {
          self->forget(e.Peer);
        }
      });
  // A writer waiting for RPCs would see its stream's connection gone only at its next write;
  // an empty frame wakes it so that it reopens on a remaining connection at once.
  impl->closed_events =
      host->Events().SubscribeTo<EvtConnectionClosed>([weak](const EvtConnectionClosed& e) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lk(self->mu);
        auto it = self->conns.find(e.Conn.RemotePeer);
        if (it == self->conns.end() || !it->second.Queue || it->second.WriterConn != e.Conn.ID)
          return;
        it->second.Queue->try_send(boost::system::error_code{}, std::string{});
      });
  // A further connection (a direct one after a relayed one) may take the stream a peer refused.
  impl->identify_events = host->Events().SubscribeTo<EvtPeerIdentificationCompleted>(
      [weak](const EvtPeerIdentificationCompleted& e) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lk(self->mu);
        self->noteAgent(e.Peer, e.AgentVersion);
      });
  impl->conn_events =
      host->Events().SubscribeTo<EvtNewConnection>([weak](const EvtNewConnection& e) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lk(self->mu);
        auto it = self->conns.find(e.Conn.RemotePeer);
        if (it == self->conns.end() || !it->second.WriterFailed) return;
        it->second.WriterFailed = false;
        self->ensurePeer(e.Conn.RemotePeer);
      });
  {
    std::lock_guard lk(impl->mu);
    for (const auto& p : host->Peers()) impl->ensurePeer(p);
  }
  impl->heartbeat = std::make_shared<asio::steady_timer>(impl->strand);
  asio::co_spawn(impl->strand,
                 Impl::heartbeatLoop(weak, impl->heartbeat, opts.Params.HeartbeatInterval),
                 asio::detached);
  return ps;
}

std::shared_ptr<pubsub::Topic> GossipSub::Join(const std::string& topic) {
  if (impl_->closed) throw Error(Errc::kClosed, "pubsub closed");
  if (topic.empty() || topic.size() > impl_->opts.Params.MaxTopicLength)
    throw Error(Errc::kOther, "invalid topic name");
  std::lock_guard lk(impl_->mu);
  if (!impl_->joined.insert(topic).second) throw Error(Errc::kOther, "topic already exists");
  return std::make_shared<pubsub::Topic>(weak_from_this(), topic);
}

void GossipSub::RegisterTopicValidator(const std::string& topic, TopicValidator v) {
  std::lock_guard lk(impl_->mu);
  impl_->router->SetTopicValidator(topic, std::move(v));
}

void GossipSub::UnregisterTopicValidator(const std::string& topic) {
  std::lock_guard lk(impl_->mu);
  impl_->router->RemoveTopicValidator(topic);
}

double GossipSub::PeerScore(const PeerId& p) const {
  std::lock_guard lk(impl_->mu);
  return impl_->router->Score(p);
}

std::vector<PeerId> GossipSub::ListPeers(const std::string& topic) const {
  std::lock_guard lk(impl_->mu);
  return impl_->router->TopicPeers(topic);
}

std::vector<PeerId> GossipSub::MeshPeers(const std::string& topic) const {
  std::lock_guard lk(impl_->mu);
  return impl_->router->MeshPeers(topic);
}

std::vector<std::string> GossipSub::GetTopics() const {
  std::lock_guard lk(impl_->mu);
  return impl_->router->Topics();
}

Router::Counters GossipSub::Stats() const {
  std::lock_guard lk(impl_->mu);
  return impl_->router->Stats();
}

uint64_t GossipSub::DroppedRPCs() const { return impl_->dropped; }

void GossipSub::Close() { impl_->close(); }

}  // namespace libp2p::pubsub
