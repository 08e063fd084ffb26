#include "lib/libp2p/protocol/identify/identify.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>

#include "identify.pb.h"
#include "lib/libp2p/core/async.h"
#include "lib/libp2p/eventbus/eventbus.h"
#include "lib/libp2p/peerstore/peerstore.h"
#include "lib/libp2p/record/record.h"

namespace libp2p::identify {

struct Service {
  Service(std::weak_ptr<ProtocolHost> host, Options opts) : host(std::move(host)), opts(opts) {}
  std::weak_ptr<ProtocolHost> host;
  const Options opts;
  std::vector<EventBus::Subscription> subs;

  // Our signed peer record of the advertised addresses, sealed again when they change.
  std::string SignedRecord(ProtocolHost& h);
  std::mutex rec_mu;
  std::vector<Multiaddr> rec_addrs;
  uint64_t rec_seq = 0;
  std::string rec_envelope;
};

namespace {

namespace asio = boost::asio;
using detail::awaitable;

constexpr size_t kMaxMessage = 64 * 1024;
constexpr int kMaxMessages = 4;
constexpr size_t kMaxListenAddrs = 64;
constexpr size_t kMaxProtocols = 256;

std::string BuildMessage(Service& svc, ProtocolHost& h, const Multiaddr& observed) {
  pb::Identify m;
  m.set_protocolversion(svc.opts.ProtocolVersion);
  m.set_agentversion(svc.opts.AgentVersion);
  m.set_publickey(h.Identity().PublicKeyProto());
  for (const auto& a : h.Addrs()) m.add_listenaddrs(a.Bytes());
  if (!observed.Empty()) m.set_observedaddr(observed.Bytes());
  for (const auto& p : h.Protocols()) m.add_protocols(p);
  if (svc.opts.SignedPeerRecord) m.set_signedpeerrecord(svc.SignedRecord(h));
  return m.SerializeAsString();
}

// Reads the delimited messages up to the end of the stream and merges them.
awaitable<pb::Identify> ReadMessages(Stream& s) {
  pb::Identify m;
  for (int i = 0; i < kMaxMessages; i++) {
    auto msg = co_await ReadDelimited(s, kMaxMessage);
    if (!msg) co_return m;
    pb::Identify part;
    if (!part.ParseFromString(*msg)) throw Error(Errc::kMalformed, "identify: malformed message");
    m.MergeFrom(part);
  }
  co_return m;
}

std::vector<std::string> Diff(const std::vector<std::string>& a,
                              const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const auto& x : a)
    if (std::find(b.begin(), b.end(), x) == b.end()) out.push_back(x);
  return out;
}

EvtPeerIdentificationCompleted Apply(ProtocolHost& h, const ConnInfo& conn, const pb::Identify& m) {
  const PeerId& peer = conn.RemotePeer;
  if (m.has_publickey()) {
    if (PeerId::FromPublicKeyProto(m.publickey()) != peer)
      throw Error(Errc::kPeerIDMismatch, "identify: public key does not match the peer");
    h.PeerStore().AddPubKey(peer, m.publickey());
  }
  EvtPeerIdentificationCompleted ev;
  ev.Peer = peer;
  ev.Conn = conn;
  ev.AgentVersion = m.agentversion();
  ev.ProtocolVersion = m.protocolversion();
  for (int i = 0; i < m.protocols_size() && ev.Protocols.size() < kMaxProtocols; i++)
    ev.Protocols.push_back(m.protocols(i));
  for (int i = 0; i < m.listenaddrs_size() && ev.ListenAddrs.size() < kMaxListenAddrs; i++) {
    try {
      ev.ListenAddrs.push_back(Multiaddr::FromBytes(m.listenaddrs(i)));
    } catch (...) {
      // One bad address does not spoil the rest.
    }
  }
  if (m.has_observedaddr()) {
    try {
      ev.ObservedAddr = Multiaddr::FromBytes(m.observedaddr());
    } catch (...) {
    }
  }
  if (m.has_signedpeerrecord()) {
    // A record that does not verify is dropped; the plain listen addresses still count.
    try {
      auto r = record::OpenPeerRecord(m.signedpeerrecord());
      if (r.Record.ID != peer)
        throw Error(Errc::kPeerIDMismatch, "record of another peer " + r.Record.ID.ToString());
      h.PeerStore().ConsumePeerRecord(r, kConnectedAddrTTL);
      ev.SignedPeerRecord = std::move(r.Envelope);
    } catch (const std::exception& e) {
      h.Log("identify " + peer.ToString() + ": signed peer record refused: " + e.what());
    }
  }
  auto before = h.PeerStore().GetProtocols(peer);
  h.PeerStore().SetProtocols(peer, ev.Protocols);
  h.PeerStore().AddAddrs(peer, ev.ListenAddrs, kConnectedAddrTTL);
  h.PeerStore().Put(peer, "AgentVersion", ev.AgentVersion);
  h.PeerStore().Put(peer, "ProtocolVersion", ev.ProtocolVersion);
  auto added = Diff(ev.Protocols, before), removed = Diff(before, ev.Protocols);
  if (!added.empty() || !removed.empty())
    h.Events().Emit(EvtPeerProtocolsUpdated{peer, std::move(added), std::move(removed)});
  return ev;
}

awaitable<void> Push(std::shared_ptr<Service> svc, std::shared_ptr<ProtocolHost> h, ConnInfo c) {
  try {
    std::vector<std::string> protos{std::string(kPushID)};
    auto s = co_await h->NewStreamOn(c.ID, protos);
    co_await WriteDelimited(*s, BuildMessage(*svc, *h, c.RemoteAddr));
    co_await s->Close();
  } catch (const std::exception&) {
    // The peer may not speak push; it will learn at the next identify.
  }
}

void PushAll(const std::shared_ptr<Service>& svc, const std::shared_ptr<ProtocolHost>& h) {
  for (auto& c : h->Conns())
    asio::co_spawn(h->Context(), Push(svc, h, std::move(c)), asio::detached);
}

// Asks the peer of a fresh connection who it is.
awaitable<void> Identify(std::shared_ptr<ProtocolHost> h, ConnInfo c) {
  try {
    std::vector<std::string> protos{std::string(kID)};
    auto s = co_await h->NewStreamOn(c.ID, protos);
    s->SetReadDeadline(Clock::now() + std::chrono::seconds(30));
    auto m = co_await ReadMessages(*s);
    auto conn = s->Conn();
    co_await s->Close();
    auto ev = Apply(*h, conn, m);
    h->Events().Emit(ev);
  } catch (const std::exception& e) {
    auto conns = h->Conns();
    bool open =
        std::any_of(conns.begin(), conns.end(), [&](const auto& x) { return x.ID == c.ID; });
    if (!open) co_return;  // the connection went away meanwhile
    h->Log("identify " + c.RemotePeer.ToString() + ": " + e.what());
    h->Events().Emit(EvtPeerIdentificationFailed{c.RemotePeer, e.what()});
  }
}

}  // namespace

std::string Service::SignedRecord(ProtocolHost& h) {
  auto addrs = h.Addrs();
  std::lock_guard lock(rec_mu);
  if (!rec_envelope.empty() && addrs == rec_addrs) return rec_envelope;
  // Unix milliseconds keep the sequence rising across restarts; +1 keeps it rising within one.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  rec_seq = std::max<uint64_t>(rec_seq + 1, static_cast<uint64_t>(ms));
  rec_addrs = addrs;
  rec_envelope = record::SealPeerRecord(h.Identity(), rec_seq, addrs);
  return rec_envelope;
}

std::shared_ptr<Service> Install(const std::shared_ptr<ProtocolHost>& host, Options opts) {
  auto svc = std::make_shared<Service>(host, std::move(opts));
  std::weak_ptr<Service> w = svc;
  host->SetStreamHandler(std::string(kID), [w](StreamPtr s) -> awaitable<void> {
    auto svc = w.lock();
    auto h = svc ? svc->host.lock() : nullptr;
    if (!h) co_return;
    co_await WriteDelimited(*s, BuildMessage(*svc, *h, s->Conn().RemoteAddr));
    co_await s->CloseWrite();
  });
  host->SetStreamHandler(std::string(kPushID), [w](StreamPtr s) -> awaitable<void> {
    auto svc = w.lock();
    auto h = svc ? svc->host.lock() : nullptr;
    if (!h) co_return;
    s->SetReadDeadline(Clock::now() + std::chrono::seconds(30));
    auto m = co_await ReadMessages(*s);
    auto ev = Apply(*h, s->Conn(), m);
    h->Events().Emit(ev);
  });
  auto& bus = host->Events();
  svc->subs.push_back(bus.Subscribe([w](const Event& e) {
    auto svc = w.lock();
    auto h = svc ? svc->host.lock() : nullptr;
    if (!h) return;
    if (auto* nc = std::get_if<EvtNewConnection>(&e)) {
      asio::co_spawn(h->Context(), Identify(h, nc->Conn), asio::detached);
    } else if (std::holds_alternative<EvtLocalAddressesUpdated>(e) ||
               std::holds_alternative<EvtLocalProtocolsUpdated>(e)) {
      PushAll(svc, h);
    }
  }));
  return svc;
}

void Close(Service& s) {
  for (auto& sub : s.subs) sub.Close();
}

}  // namespace libp2p::identify
