// The relay's hop protocol: reservations with vouchers and circuits spliced between two streams,
// each bound of Resources enforced by refusing.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <map>
#include <mutex>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/protocol/relay/relay.h"
#include "lib/libp2p/protocol/relay/wire.h"
#include "lib/libp2p/record/record.h"
#include "relay.pb.h"

namespace libp2p::relay {

namespace asio = boost::asio;
using detail::awaitable;

struct Service::Impl : std::enable_shared_from_this<Service::Impl> {
  std::weak_ptr<Host> host;
  Resources res;
  EventBus::Subscription disconnects;

  struct Slot {
    std::chrono::system_clock::time_point expire;
    std::string source;  // the IP share it counts against
  };
  mutable std::mutex mu;
  std::map<PeerId, Slot> reservations;
  std::map<PeerId, size_t> circuits;  // open circuits per peer, either end
  size_t open_circuits = 0;
  std::vector<std::weak_ptr<Stream>> live;  // the streams of open circuits, for Close
  bool closed = false;

  void DropExpired(std::chrono::system_clock::time_point now) {
    std::erase_if(reservations, [&](const auto& kv) { return kv.second.expire <= now; });
  }

  // Reserves a slot (or refreshes the peer's own); the refusal's text otherwise.
  std::optional<std::string> TakeSlot(const PeerId& peer, const std::string& source,
                                      std::chrono::system_clock::time_point expire) {
    std::lock_guard lock(mu);
    if (closed) return "relay closed";
    DropExpired(std::chrono::system_clock::now());
    auto it = reservations.find(peer);
    if (it != reservations.end()) {  // a refresh
      it->second = Slot{expire, source};
      return std::nullopt;
    }
    if (reservations.size() >= res.MaxReservations) return "too many reservations";
    if (res.MaxReservationsPerPeer == 0) return "reservations are off";
    if (!source.empty()) {
      size_t n = 0;
      for (const auto& [_, s] : reservations) n += s.source == source;
      if (n >= res.MaxReservationsPerIP) return "too many reservations from this address";
    }
    reservations[peer] = Slot{expire, source};
    return std::nullopt;
  }

  bool Reserved(const PeerId& p) const {
    std::lock_guard lock(mu);
    auto it = reservations.find(p);
    return it != reservations.end() && it->second.expire > std::chrono::system_clock::now();
  }

  bool TakeCircuit(const PeerId& a, const PeerId& b) {
    std::lock_guard lock(mu);
    if (closed) return false;
    if (circuits[a] >= res.MaxCircuits || circuits[b] >= res.MaxCircuits) return false;
    circuits[a]++;
    circuits[b]++;
    open_circuits++;
    return true;
  }
  void ReleaseCircuit(const PeerId& a, const PeerId& b) {
    std::lock_guard lock(mu);
    for (const auto& p : {a, b})
      if (--circuits[p] == 0) circuits.erase(p);
    open_circuits--;
  }

  awaitable<void> Handle(StreamPtr s);
  awaitable<void> HandleReserve(StreamPtr s, const std::shared_ptr<Host>& h);
  awaitable<void> HandleConnect(StreamPtr s, const pb::HopMessage& msg,
                                const std::shared_ptr<Host>& h);
};

namespace {

awaitable<void> WriteHopStatus(Stream& s, Status st) {
  pb::HopMessage m;
  m.set_type(pb::HopMessage::STATUS);
  m.set_status(static_cast<pb::Status>(st));
  co_await WriteDelimited(s, m.SerializeAsString());
}

// Copies from one end of a circuit to the other, at most limit bytes (0: any number). Never
// throws: a failure, or the limit overstepped, resets both ends so the other copy ends too.
awaitable<void> Pump(StreamPtr from, StreamPtr to, uint64_t limit, size_t buffer) {
  std::vector<char> buf(std::max<size_t>(buffer, 1));
  uint64_t sent = 0;
  try {
    for (;;) {
      size_t n = co_await from->ReadSome(buf);
      if (n == 0) {
        co_await to->CloseWrite();
        co_return;
      }
      if (limit != 0 && sent + n > limit) {
        size_t rest = static_cast<size_t>(limit - sent);
        if (rest > 0) co_await to->Write(std::string_view(buf.data(), rest));
        break;
      }
      co_await to->Write(std::string_view(buf.data(), n));
      sent += n;
    }
  } catch (const std::exception&) {
  }
  from->Reset();
  to->Reset();
}

}  // namespace

awaitable<void> Service::Impl::Handle(StreamPtr s) {
  auto self = shared_from_this();
  auto h = host.lock();
  if (!h) co_return;
  auto req = co_await ReadRequest<pb::HopMessage>(*s, WriteHopStatus);
  if (!req) co_return;
  const pb::HopMessage& msg = *req;
  // A relay over a relay would let circuits chain without end.
  if (s->Conn().Limited) {
    co_await WriteHopStatus(*s, Status::kPermissionDenied);
    co_return;
  }
  switch (msg.type()) {
    case pb::HopMessage::RESERVE:
      co_await HandleReserve(s, h);
      break;
    case pb::HopMessage::CONNECT:
      co_await HandleConnect(s, msg, h);
      break;
    default:
      co_await WriteHopStatus(*s, Status::kUnexpectedMessage);
  }
}

awaitable<void> Service::Impl::HandleReserve(StreamPtr s, const std::shared_ptr<Host>& h) {
  const PeerId peer = s->RemotePeer();
  auto now = std::chrono::system_clock::now();
  auto expire = std::chrono::time_point_cast<std::chrono::seconds>(now + res.ReservationTTL);
  auto refused = TakeSlot(peer, IPShare(s->Conn().RemoteAddr), expire);
  if (refused) {
    h->Log("relay: reservation of " + ShortID(peer) + " refused: " + *refused);
    co_await WriteHopStatus(*s, Status::kReservationRefused);
    co_return;
  }
  // The reserved peer must stay reachable for circuits to it.
  h->ConnMgr().Protect(peer, "relay-reservation");
  pb::HopMessage m;
  m.set_type(pb::HopMessage::STATUS);
  m.set_status(pb::OK);
  auto* r = m.mutable_reservation();
  uint64_t exp_unix =
      std::chrono::duration_cast<std::chrono::seconds>(expire.time_since_epoch()).count();
  r->set_expire(exp_unix);
  auto self_p2p = Multiaddr::Parse("/p2p/" + h->ID().ToString());
  for (const auto& a : h->Addrs()) {
    if (IsCircuit(a)) continue;
    r->add_addrs(a.Encapsulate(self_p2p).Bytes());
  }
  pb::ReservationVoucher v;
  v.set_relay(h->ID().Bytes());
  v.set_peer(peer.Bytes());
  v.set_expiration(exp_unix);
  r->set_voucher(
      record::Seal(h->Identity(), kVoucherDomain, kVoucherPayloadType, v.SerializeAsString()));
  SetLimit(*m.mutable_limit(), res.CircuitLimit);
  if (!m.limit().has_duration() && !m.limit().has_data()) m.clear_limit();
  co_await WriteDelimited(*s, m.SerializeAsString());
  h->Log("relay: reservation for " + ShortID(peer));
}

awaitable<void> Service::Impl::HandleConnect(StreamPtr s, const pb::HopMessage& msg,
                                             const std::shared_ptr<Host>& h) {
  auto self = shared_from_this();
  const PeerId src = s->RemotePeer();
  std::optional<PeerId> dest;
  if (msg.has_peer() && msg.peer().has_id()) {
    try {
      dest = PeerId::FromBytes(msg.peer().id());
    } catch (const std::exception&) {
    }
  }
  if (!dest) {
    co_await WriteHopStatus(*s, Status::kMalformedMessage);
    co_return;
  }
  if (!Reserved(*dest)) {
    co_await WriteHopStatus(*s, Status::kNoReservation);
    co_return;
  }
  if (*dest == src || !TakeCircuit(src, *dest)) {
    co_await WriteHopStatus(*s, Status::kResourceLimitExceeded);
    co_return;
  }
  struct Release {
    Impl* impl;
    PeerId a, b;
    ~Release() { impl->ReleaseCircuit(a, b); }
  } release{this, src, *dest};

  StreamPtr d;
  std::string failure;
  try {
    NewStreamOptions o;
    o.NoDial = true;  // only a reserved peer that is still connected
    o.Timeout = res.ConnectTimeout;
    std::vector<std::string> protos{std::string(kStopID)};
    d = co_await h->NewStream(*dest, protos, o);
    d->SetDeadline(Clock::now() + res.ConnectTimeout);
    pb::StopMessage stop;
    stop.set_type(pb::StopMessage::CONNECT);
    stop.mutable_peer()->set_id(src.Bytes());
    SetLimit(*stop.mutable_limit(), res.CircuitLimit);
    co_await WriteDelimited(*d, stop.SerializeAsString());
    auto answer = co_await ReadDelimited(*d, kMaxMessage);
    pb::StopMessage reply;
    if (!answer || !reply.ParseFromString(*answer) || reply.type() != pb::StopMessage::STATUS ||
        reply.status() != pb::OK)
      throw Error(Errc::kHandshake, "destination refused the circuit");
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "failed";
  }
  if (!failure.empty()) {
    if (d) d->Reset();
    h->Log("relay: circuit " + ShortID(src) + " -> " + ShortID(*dest) + " failed: " + failure);
    co_await WriteHopStatus(*s, Status::kConnectionFailed);
    co_return;
  }
  pb::HopMessage ok;
  ok.set_type(pb::HopMessage::STATUS);
  ok.set_status(pb::OK);
  SetLimit(*ok.mutable_limit(), res.CircuitLimit);
  co_await WriteDelimited(*s, ok.SerializeAsString());
  {
    std::lock_guard lock(mu);
    std::erase_if(live, [](const auto& w) { return w.expired(); });
    live.push_back(s);
    live.push_back(d);
  }
  // The duration bound: both ends time out together, which ends both copies.
  auto end = res.CircuitLimit.Duration.count() > 0 ? Clock::now() + res.CircuitLimit.Duration
                                                   : Clock::time_point{};
  s->SetDeadline(end);
  d->SetDeadline(end);
  using namespace asio::experimental::awaitable_operators;
  co_await (Pump(s, d, res.CircuitLimit.Data, res.BufferSize) &&
            Pump(d, s, res.CircuitLimit.Data, res.BufferSize));
  d->Reset();
}

std::shared_ptr<Service> Service::Start(const std::shared_ptr<Host>& host, Resources r) {
  auto impl = std::make_shared<Impl>();
  impl->host = host;
  impl->res = r;
  std::weak_ptr<Impl> w = impl;
  host->SetStreamHandler(std::string(kHopID), [w](StreamPtr s) -> awaitable<void> {
    if (auto impl = w.lock()) co_await impl->Handle(std::move(s));
  });
  // A reservation is for a connected peer; one that leaves gives its slot back.
  impl->disconnects = host->Events().SubscribeTo<EvtPeerConnectednessChanged>(
      [w, hw = std::weak_ptr<Host>(host)](const EvtPeerConnectednessChanged& e) {
        if (e.Connectedness != Connectedness::kNotConnected) return;
        auto impl = w.lock();
        if (!impl) return;
        {
          std::lock_guard lock(impl->mu);
          impl->reservations.erase(e.Peer);
        }
        if (auto h = hw.lock()) h->ConnMgr().Unprotect(e.Peer, "relay-reservation");
      });
  return std::shared_ptr<Service>(new Service(impl));
}

Service::~Service() { Close(); }

size_t Service::Reservations() const {
  std::lock_guard lock(impl_->mu);
  impl_->DropExpired(std::chrono::system_clock::now());
  return impl_->reservations.size();
}
size_t Service::Circuits() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open_circuits;
}
bool Service::HasReservation(const PeerId& p) const { return impl_->Reserved(p); }

void Service::Close() {
  std::vector<std::weak_ptr<Stream>> live;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    live.swap(impl_->live);
    impl_->reservations.clear();
  }
  impl_->disconnects = {};
  if (auto h = impl_->host.lock()) h->RemoveStreamHandler(std::string(kHopID));
  for (auto& w : live)
    if (auto s = w.lock()) s->Reset();
}

}  // namespace libp2p::relay
