#include "lib/libp2p/kad/dht.h"

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <random>
#include <set>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/kad/handler.h"

namespace libp2p::kad {
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

struct QueryResult {
  PeerId Peer;
  bool Ok = false;
  pb::Message Resp;
};
using ResultChan =
    asio::experimental::concurrent_channel<void(boost::system::error_code, QueryResult)>;

std::string RandomKey() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string k(32, '\0');
  for (auto& c : k) c = static_cast<char>(rng());
  return k;
}

}  // namespace

struct DHT::Impl : std::enable_shared_from_this<DHT::Impl> {
  Impl(asio::io_context& io, std::shared_ptr<Host> h, Options o)
      : ioc(io),
        host(std::move(h)),
        opts(std::move(o)),
        self(host->ID()),
        protocol(opts.ProtocolPrefix + "/kad/1.0.0"),
        rt(self, opts.BucketSize),
        strand(asio::make_strand(io)) {
    if (!opts.RecordValidator) opts.RecordValidator = std::make_shared<NamespacedValidator>();
    handler = std::make_unique<Handler>(
        self, rt, opts.RecordValidator, host->PeerStore(),
        [hp = host.get()] { return hp->Addrs(); }, opts.BucketSize, opts.Limits,
        [] { return Clock::now(); });
  }

  asio::io_context& ioc;
  std::shared_ptr<Host> host;
  Options opts;
  PeerId self;
  std::string protocol;
  RoutingTable rt;
  std::unique_ptr<Handler> handler;
  asio::strand<asio::io_context::executor_type> strand;
  EventBus::Subscription events;
  std::shared_ptr<asio::steady_timer> maintenance;
  std::atomic<bool> closed{false};

  std::mutex mu;  // guards the fields below
  Mode mode = Mode::kAutoServer;
  bool is_private = false;
  bool serving = false;
  std::map<std::string, std::pair<std::string, Clock::time_point>> own_records;  // next due
  std::map<std::string, Clock::time_point> own_provides;

  bool wantServer() const {
    return mode == Mode::kServer || (mode == Mode::kAutoServer && !is_private);
  }

  void applyMode() {
    bool want;
    {
      std::lock_guard lk(mu);
      want = wantServer() && !closed;
      if (want == serving) return;
      serving = want;
    }
    if (!want) {
      host->RemoveStreamHandler(protocol);
      return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    host->SetStreamHandler(protocol, [weak](StreamPtr s) -> awaitable<void> {
      auto me = weak.lock();
      if (!me) co_return;
      co_await serve(std::move(me), std::move(s));
    });
  }

  static awaitable<void> serve(std::shared_ptr<Impl> self, StreamPtr s) {
    PeerId from = s->RemotePeer();
    try {
      for (;;) {
        s->SetReadDeadline(Clock::now() + std::chrono::minutes(1));
        auto frame = co_await ReadDelimited(*s, self->opts.MaxMessageSize);
        if (!frame) break;
        pb::Message req;
        if (!req.ParseFromString(*frame)) throw Error(Errc::kMalformed, "bad DHT message");
        auto resp = self->handler->Handle(from, req);
        if (!resp) continue;
        s->SetWriteDeadline(Clock::now() + self->opts.RequestTimeout);
        co_await WriteDelimited(*s, resp->SerializeAsString());
      }
    } catch (const std::exception&) {
      s->Reset();
      co_return;
    }
    co_await s->Close();
  }

  awaitable<pb::Message> request(PeerId p, pb::Message req, bool expect_reply) {
    NewStreamOptions o;
    o.Timeout = opts.RequestTimeout;
    std::vector<std::string> protos{protocol};  // not a braced temporary: g++ 12 coroutines
    auto s = co_await host->NewStream(p, std::move(protos), o);
    s->SetDeadline(Clock::now() + opts.RequestTimeout);
    pb::Message resp;
    try {
      co_await WriteDelimited(*s, req.SerializeAsString());
      if (expect_reply) {
        auto frame = co_await ReadDelimited(*s, opts.MaxMessageSize);
        if (!frame) throw Error(Errc::kEOF, "DHT peer closed the stream without an answer");
        if (!resp.ParseFromString(*frame)) throw Error(Errc::kMalformed, "bad DHT answer");
      }
    } catch (...) {
      s->Reset();
      throw;
    }
    co_await s->Close();
    co_return resp;
  }

  void learn(const std::vector<AddrInfo>& peers) {
    for (const auto& ai : peers)
      if (ai.ID != self && !ai.Addrs.empty())
        host->PeerStore().AddAddrs(ai.ID, ai.Addrs, kTempAddrTTL);
  }

  using OnResponse = std::function<bool(const PeerId&, const pb::Message&)>;

  // The iterative lookup: alpha queries in flight, towards the k closest peers to key that
  // answer. on_resp sees every answer and may end the lookup early by returning true.
  awaitable<std::vector<PeerId>> lookup(std::string key, pb::Message::MessageType type,
                                        OnResponse on_resp) {
    enum class St { kNew, kWaiting, kDone, kFailed };
    struct Cand {
      PeerId ID;
      Key K;
      St S = St::kNew;
    };
    auto ex = co_await asio::this_coro::executor;
    Key target = KeyOf(key);
    std::vector<Cand> cands;
    std::set<PeerId> known;
    auto add = [&](const PeerId& p) {
      if (p == self || p.Empty() || !known.insert(p).second) return;
      Cand c{p, KeyOfPeer(p)};
      auto pos = std::lower_bound(cands.begin(), cands.end(), c, [&](const Cand& a, const Cand& b) {
        return CloserTo(target, a.K, b.K);
      });
      cands.insert(pos, std::move(c));
    };
    for (const auto& p : rt.Nearest(target, opts.BucketSize)) add(p);

    pb::Message req;
    req.set_type(type);
    req.set_key(key);
    auto ch = std::make_shared<ResultChan>(ex, opts.Concurrency + 1);
    size_t inflight = 0;
    bool stop = false;
    std::weak_ptr<Impl> weak = weak_from_this();
    for (;;) {
      while (!stop && !closed && inflight < opts.Concurrency) {
        // The next peer to ask: the closest not yet asked among the k closest still standing.
        Cand* next = nullptr;
        size_t standing = 0;
        for (auto& c : cands) {
          if (c.S == St::kFailed) continue;
          if (++standing > opts.BucketSize) break;
          if (c.S == St::kNew) {
            next = &c;
            break;
          }
        }
        if (!next) break;
        next->S = St::kWaiting;
        inflight++;
        asio::co_spawn(
            ex,
            [weak, ch, p = next->ID, req]() -> awaitable<void> {
              QueryResult r;
              r.Peer = p;
              if (auto me = weak.lock()) {
                try {
                  r.Resp = co_await me->request(p, req, true);
                  r.Ok = true;
                } catch (const std::exception&) {
                }
              }
              ch->try_send(boost::system::error_code{}, std::move(r));
            },
            asio::detached);
      }
      if (inflight == 0) break;
      QueryResult r = co_await ch->async_receive(use_awaitable);
      inflight--;
      auto it =
          std::find_if(cands.begin(), cands.end(), [&](const Cand& c) { return c.ID == r.Peer; });
      if (it == cands.end()) continue;
      if (!r.Ok) {
        it->S = St::kFailed;
        rt.Remove(r.Peer);
        continue;
      }
      it->S = St::kDone;
      rt.Add(r.Peer);  // it answered the protocol: a server
      auto closer = PeersOf(r.Resp.closerpeers(), opts.Limits.MaxAddrsPerPeer);
      learn(closer);
      if (on_resp && on_resp(r.Peer, r.Resp)) stop = true;
      for (const auto& ai : closer)
        if (!ai.Addrs.empty() || host->PeerConnectedness(ai.ID) == Connectedness::kConnected)
          add(ai.ID);
      if (stop) break;
    }
    std::vector<PeerId> out;
    for (const auto& c : cands)
      if (c.S == St::kDone && out.size() < opts.BucketSize) out.push_back(c.ID);
    co_return out;
  }

  // Sends req to every peer at once; the number that took it.
  awaitable<size_t> sendAll(const std::vector<PeerId>& peers, pb::Message req, bool expect_reply) {
    if (peers.empty()) co_return 0;
    auto ex = co_await asio::this_coro::executor;
    auto ch = std::make_shared<ResultChan>(ex, peers.size());
    std::weak_ptr<Impl> weak = weak_from_this();
    for (const auto& p : peers)
      asio::co_spawn(
          ex,
          [weak, ch, p, req, expect_reply]() -> awaitable<void> {
            QueryResult r;
            r.Peer = p;
            if (auto me = weak.lock()) {
              try {
                co_await me->request(p, req, expect_reply);
                r.Ok = true;
              } catch (const std::exception&) {
              }
            }
            ch->try_send(boost::system::error_code{}, std::move(r));
          },
          asio::detached);
    size_t ok = 0;
    for (size_t i = 0; i < peers.size(); i++) {
      QueryResult r = co_await ch->async_receive(use_awaitable);
      ok += r.Ok;
    }
    co_return ok;
  }

  void validate(const std::string& key, const std::string& value) {
    opts.RecordValidator->Validate(key, value);
  }

  void putLocal(const std::string& key, const std::string& value) {
    validate(key, value);
    if (!handler->PutLocal(key, value))
      throw Error(Errc::kOther, "a better record is already stored");
  }

  awaitable<void> putValue(const std::string& key, const std::string& value) {
    putLocal(key, value);
    auto peers = co_await lookup(key, pb::Message::FIND_NODE, nullptr);
    if (peers.empty()) throw Error(Errc::kOther, "failed to find any peer in table");
    pb::Message req;
    req.set_type(pb::Message::PUT_VALUE);
    req.set_key(key);
    req.mutable_record()->set_key(key);
    req.mutable_record()->set_value(value);
    size_t ok = co_await sendAll(peers, req, true);
    if (ok == 0) throw Error(Errc::kOther, "put to every peer failed");
  }

  awaitable<void> provide(const std::string& key) {
    handler->AddProvider(key, self);
    auto peers = co_await lookup(key, pb::Message::FIND_NODE, nullptr);
    if (peers.empty()) throw Error(Errc::kOther, "failed to find any peer in table");
    pb::Message req;
    req.set_type(pb::Message::ADD_PROVIDER);
    req.set_key(key);
    *req.add_providerpeers() = handler->PeerEntry(self);
    co_await sendAll(peers, req, false);
  }

  void onProtocols(const PeerId& p, const std::vector<std::string>& protos, bool removed) {
    bool has = std::find(protos.begin(), protos.end(), protocol) != protos.end();
    if (has && !removed) rt.Add(p);
    if ((has && removed)) rt.Remove(p);
  }

  static awaitable<void> maintain(std::weak_ptr<Impl> weak, std::shared_ptr<asio::steady_timer> t,
                                  Clock::duration every) {
    for (;;) {
      t->expires_after(every);
      boost::system::error_code ec;
      co_await t->async_wait(asio::redirect_error(use_awaitable, ec));
      auto me = weak.lock();
      if (!me || me->closed) co_return;
      me->handler->Expire();
      std::vector<std::pair<std::string, std::string>> records;
      std::vector<std::string> provides;
      auto now = Clock::now();
      {
        std::lock_guard lk(me->mu);
        for (auto& [k, v] : me->own_records)
          if (v.second <= now) {
            records.emplace_back(k, v.first);
            v.second = now + me->opts.RecordRepublish;
          }
        for (auto& [k, due] : me->own_provides)
          if (due <= now) {
            provides.push_back(k);
            due = now + me->opts.ProviderRepublish;
          }
      }
      for (const auto& [k, v] : records) {
        try {
          co_await me->putValue(k, v);
        } catch (const std::exception&) {
        }
      }
      for (const auto& k : provides) {
        try {
          co_await me->provide(k);
        } catch (const std::exception&) {
        }
      }
    }
  }
};

DHT::DHT(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
DHT::~DHT() { Close(); }

std::shared_ptr<DHT> DHT::New(asio::io_context& ioc, std::shared_ptr<Host> host, Options opts) {
  auto impl = std::make_shared<Impl>(ioc, host, std::move(opts));
  impl->mode = impl->opts.DHTMode;
  std::shared_ptr<DHT> dht(new DHT(impl));
  std::weak_ptr<Impl> weak = impl;
  impl->events = host->Events().Subscribe([weak](const Event& e) {
    auto me = weak.lock();
    if (!me) return;
    if (auto* id = std::get_if<EvtPeerIdentificationCompleted>(&e))
      me->onProtocols(id->Peer, id->Protocols, false);
    else if (auto* up = std::get_if<EvtPeerProtocolsUpdated>(&e)) {
      me->onProtocols(up->Peer, up->Added, false);
      me->onProtocols(up->Peer, up->Removed, true);
    }
  });
  for (const auto& p : host->Peers())
    if (!host->PeerStore().SupportsProtocols(p, {impl->protocol}).empty()) impl->rt.Add(p);
  impl->applyMode();
  impl->maintenance = std::make_shared<asio::steady_timer>(impl->strand);
  asio::co_spawn(impl->strand,
                 Impl::maintain(weak, impl->maintenance, impl->opts.MaintenanceInterval),
                 asio::detached);
  return dht;
}

const std::string& DHT::Protocol() const { return impl_->protocol; }

Mode DHT::CurrentMode() const {
  std::lock_guard lk(impl_->mu);
  return impl_->serving ? Mode::kServer : Mode::kClient;
}

void DHT::SetMode(Mode m) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->mode = m;
  }
  impl_->applyMode();
}

void DHT::SetReachability(bool is_private) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->is_private = is_private;
  }
  impl_->applyMode();
}

awaitable<void> DHT::Bootstrap() {
  if (impl_->rt.Size() == 0) co_return;
  co_await impl_->lookup(impl_->self.Bytes(), pb::Message::FIND_NODE, nullptr);
  co_await impl_->lookup(RandomKey(), pb::Message::FIND_NODE, nullptr);
}

size_t DHT::RoutingTableSize() const { return impl_->rt.Size(); }
std::vector<PeerId> DHT::RoutingTablePeers() const { return impl_->rt.Peers(); }

awaitable<void> DHT::PutValue(const std::string& key, const std::string& value) {
  co_await impl_->putValue(key, value);
  std::lock_guard lk(impl_->mu);
  impl_->own_records[key] = {value, Clock::now() + impl_->opts.RecordRepublish};
}

void DHT::PutLocal(const std::string& key, const std::string& value) {
  impl_->putLocal(key, value);
}

awaitable<std::string> DHT::GetValue(const std::string& key) {
  auto& im = *impl_;
  std::vector<std::string> values;
  auto take = [&](const std::string& v) {
    try {
      im.validate(key, v);
      values.push_back(v);
    } catch (const std::exception&) {
    }
  };
  if (auto local = im.handler->GetLocal(key)) take(*local);
  co_await im.lookup(key, pb::Message::GET_VALUE, [&](const PeerId&, const pb::Message& resp) {
    if (resp.has_record() && resp.record().key() == key) take(resp.record().value());
    return values.size() >= im.opts.Quorum;
  });
  if (values.empty()) throw NotFound();
  size_t best = 0;
  try {
    best = im.opts.RecordValidator->Select(key, values);
  } catch (const std::exception&) {
  }
  co_return values[best < values.size() ? best : 0];
}

awaitable<void> DHT::Provide(const mf::Cid& cid) {
  std::string key = cid.Hash().Bytes();
  co_await impl_->provide(key);
  std::lock_guard lk(impl_->mu);
  impl_->own_provides[key] = Clock::now() + impl_->opts.ProviderRepublish;
}

awaitable<std::vector<AddrInfo>> DHT::FindProviders(const mf::Cid& cid, size_t count) {
  auto& im = *impl_;
  std::string key = cid.Hash().Bytes();
  std::vector<AddrInfo> out;
  std::set<PeerId> have;
  for (const auto& p : im.handler->Providers(key)) {
    if (out.size() >= count) break;
    have.insert(p);
    out.push_back(p == im.self ? AddrInfo{p, im.host->Addrs()} : im.host->PeerStore().PeerInfo(p));
  }
  if (out.size() >= count) co_return out;
  co_await im.lookup(key, pb::Message::GET_PROVIDERS, [&](const PeerId&, const pb::Message& resp) {
    for (auto& ai : PeersOf(resp.providerpeers(), im.opts.Limits.MaxAddrsPerPeer)) {
      if (out.size() >= count) break;
      if (!have.insert(ai.ID).second) continue;
      if (!ai.Addrs.empty() && ai.ID != im.self)
        im.host->PeerStore().AddAddrs(ai.ID, ai.Addrs, kTempAddrTTL);
      out.push_back(std::move(ai));
    }
    return out.size() >= count;
  });
  co_return out;
}

awaitable<AddrInfo> DHT::FindPeer(const PeerId& p) {
  auto& im = *impl_;
  if (im.host->PeerConnectedness(p) == Connectedness::kConnected)
    co_return im.host->PeerStore().PeerInfo(p);
  std::optional<AddrInfo> found;
  co_await im.lookup(p.Bytes(), pb::Message::FIND_NODE,
                     [&](const PeerId& from, const pb::Message& resp) {
                       if (from == p) {
                         found = im.host->PeerStore().PeerInfo(p);
                         return true;
                       }
                       for (auto& ai : PeersOf(resp.closerpeers(), im.opts.Limits.MaxAddrsPerPeer))
                         if (ai.ID == p && !ai.Addrs.empty()) {
                           found = std::move(ai);
                           return true;
                         }
                       return false;
                     });
  if (!found || found->Addrs.empty()) throw NotFound();
  co_return *found;
}

awaitable<std::vector<PeerId>> DHT::GetClosestPeers(const std::string& key) {
  co_return co_await impl_->lookup(key, pb::Message::FIND_NODE, nullptr);
}

void DHT::Close() {
  if (impl_->closed.exchange(true)) return;
  impl_->events.Close();
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->serving) impl_->host->RemoveStreamHandler(impl_->protocol);
    impl_->serving = false;
  }
  if (impl_->maintenance) asio::post(impl_->strand, [t = impl_->maintenance] { t->cancel(); });
}

}  // namespace libp2p::kad
