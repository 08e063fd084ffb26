// identify ("/ipfs/id/1.0.0") and identify push ("/ipfs/id/push/1.0.0"): peers tell each other
// their key, listen addresses, protocols, versions and how they see the other side.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/host/host_impl.h"
#include "lib/libp2p/protocol/identify/identify.pb.h"
#include "lib/libp2p/record/record.h"

namespace p2p::identify {
namespace {

namespace asio = boost::asio;
using detail::awaitable;

constexpr size_t kMaxMessage = 64 * 1024;
constexpr int kMaxMessages = 4;
constexpr size_t kMaxListenAddrs = 64;
constexpr size_t kMaxProtocols = 256;

std::string BuildMessage(Host::Impl& h, const Multiaddr& observed) {
  pb::Identify m;
  m.set_protocolversion(h.opts.ProtocolVersion);
  m.set_agentversion(h.opts.AgentVersion);
  m.set_publickey(h.key.PublicKeyProto());
  for (const auto& a : h.AdvertisedAddrs()) m.add_listenaddrs(a.Bytes());
  if (!observed.Empty()) m.set_observedaddr(observed.Bytes());
  for (const auto& p : h.Protocols()) m.add_protocols(p);
  if (h.opts.EnableSignedPeerRecord) m.set_signedpeerrecord(h.SignedRecord());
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

EvtPeerIdentificationCompleted Apply(Host::Impl& h, const ConnInfo& conn, const pb::Identify& m) {
  const PeerId& peer = conn.RemotePeer;
  if (m.has_publickey()) {
    if (PeerId::FromPublicKeyProto(m.publickey()) != peer)
      throw Error(Errc::kPeerIDMismatch, "identify: public key does not match the peer");
    h.peerstore.AddPubKey(peer, m.publickey());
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
  h.OnObservedAddr(conn, ev.ObservedAddr);
  if (m.has_signedpeerrecord()) {
    // A record that does not verify is dropped; the plain listen addresses still count.
    try {
      auto r = record::OpenPeerRecord(m.signedpeerrecord());
      if (r.Record.ID != peer)
        throw Error(Errc::kPeerIDMismatch, "record of another peer " + r.Record.ID.ToString());
      h.peerstore.ConsumePeerRecord(r, kConnectedAddrTTL);
      ev.SignedPeerRecord = std::move(r.Envelope);
    } catch (const std::exception& e) {
      h.Log("identify " + peer.ToString() + ": signed peer record refused: " + e.what());
    }
  }
  auto before = h.peerstore.GetProtocols(peer);
  h.peerstore.SetProtocols(peer, ev.Protocols);
  h.peerstore.AddAddrs(peer, ev.ListenAddrs, kConnectedAddrTTL);
  h.peerstore.Put(peer, "AgentVersion", ev.AgentVersion);
  h.peerstore.Put(peer, "ProtocolVersion", ev.ProtocolVersion);
  auto added = Diff(ev.Protocols, before), removed = Diff(before, ev.Protocols);
  if (!added.empty() || !removed.empty())
    h.bus.Emit(EvtPeerProtocolsUpdated{peer, std::move(added), std::move(removed)});
  return ev;
}

awaitable<void> Push(std::shared_ptr<Host::Impl> h, std::shared_ptr<HostConn> c) {
  try {
    std::vector<std::string> protos{std::string(kPushID)};
    auto s = co_await h->OpenStreamOn(c, protos);
    co_await WriteDelimited(*s, BuildMessage(*h, c->info.RemoteAddr));
    co_await s->Close();
  } catch (const std::exception&) {
    // The peer may not speak push; it will learn at the next identify.
  }
}

}  // namespace

void Install(const std::shared_ptr<Host::Impl>& h) {
  std::weak_ptr<Host::Impl> w = h;
  {
    std::lock_guard lock(h->mu);
    h->handlers[std::string(kID)] = [w](StreamPtr s) -> awaitable<void> {
      auto h = w.lock();
      if (!h) co_return;
      co_await WriteDelimited(*s, BuildMessage(*h, s->Conn().RemoteAddr));
      co_await s->CloseWrite();
    };
    h->handlers[std::string(kPushID)] = [w](StreamPtr s) -> awaitable<void> {
      auto h = w.lock();
      if (!h) co_return;
      s->SetReadDeadline(Clock::now() + std::chrono::seconds(30));
      auto m = co_await ReadMessages(*s);
      auto ev = Apply(*h, s->Conn(), m);
      h->bus.Emit(ev);
    };
  }
  auto push = [w](const Event& e) {
    if (!std::holds_alternative<EvtLocalAddressesUpdated>(e) &&
        !std::holds_alternative<EvtLocalProtocolsUpdated>(e))
      return;
    if (auto h = w.lock()) PushAll(h);
  };
  h->subs.push_back(h->bus.Subscribe(push));
}

void PushAll(const std::shared_ptr<Host::Impl>& h) {
  std::vector<std::shared_ptr<HostConn>> cs;
  {
    std::lock_guard lock(h->mu);
    for (const auto& [_, c] : h->conns) cs.push_back(c);
  }
  for (auto& c : cs) {
    if (c->session->IsClosed()) continue;
    asio::co_spawn(c->session->GetExecutor(), Push(h, c), asio::detached);
  }
}

void OnNewConnection(const std::shared_ptr<Host::Impl>& h, std::shared_ptr<HostConn> c) {
  std::weak_ptr<Host::Impl> w = h;
  asio::co_spawn(
      c->session->GetExecutor(),
      [w, c]() -> awaitable<void> {
        auto h = w.lock();
        if (!h) co_return;
        try {
          std::vector<std::string> protos{std::string(kID)};
          auto s = co_await h->OpenStreamOn(c, protos);
          s->SetReadDeadline(Clock::now() + std::chrono::seconds(30));
          auto m = co_await ReadMessages(*s);
          co_await s->Close();
          auto ev = Apply(*h, c->Info(), m);
          h->bus.Emit(ev);
        } catch (const std::exception& e) {
          if (c->session->IsClosed()) co_return;
          h->Log("identify " + c->info.RemotePeer.ToString() + ": " + e.what());
          h->bus.Emit(EvtPeerIdentificationFailed{c->info.RemotePeer, e.what()});
        }
      },
      asio::detached);
}

}  // namespace p2p::identify
