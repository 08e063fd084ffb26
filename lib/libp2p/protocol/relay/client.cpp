// The relay client: reservations, the "/p2p-circuit" transport and inbound circuits.
#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/protocol/relay/relay.h"
#include "lib/libp2p/protocol/relay/wire.h"
#include "lib/libp2p/record/record.h"
#include "relay.pb.h"

namespace libp2p::relay {

namespace asio = boost::asio;
using detail::awaitable;
using detail::use_awaitable;

const char* ToString(Status s) {
  switch (s) {
    case Status::kOK:
      return "OK";
    case Status::kReservationRefused:
      return "RESERVATION_REFUSED";
    case Status::kResourceLimitExceeded:
      return "RESOURCE_LIMIT_EXCEEDED";
    case Status::kPermissionDenied:
      return "PERMISSION_DENIED";
    case Status::kConnectionFailed:
      return "CONNECTION_FAILED";
    case Status::kNoReservation:
      return "NO_RESERVATION";
    case Status::kMalformedMessage:
      return "MALFORMED_MESSAGE";
    case Status::kUnexpectedMessage:
      return "UNEXPECTED_MESSAGE";
  }
  return "UNKNOWN";
}

std::vector<Multiaddr> Reservation::CircuitAddrs() const {
  std::vector<Multiaddr> out;
  auto circuit = Multiaddr::FromComponent(mf::kP_P2P_CIRCUIT);
  for (const auto& a : Addrs) out.push_back(a.Encapsulate(circuit));
  return out;
}

PeerSource StaticPeerSource(std::vector<AddrInfo> peers) {
  return [peers = std::move(peers)](size_t) { return peers; };
}

namespace {

// Tells the stop handler that its circuit is over, so it may return (which closes the stream).
struct Ended {
  explicit Ended(const asio::any_io_executor& ex) : ch(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
  // Set when the stop handler's frame is gone: when its io_context is torn down with the
  // handler still waiting, the channel's waiter is destroyed and must not be completed.
  std::mutex mu;
  bool receiver_gone = false;
  void Signal() {
    std::lock_guard lock(mu);
    if (!receiver_gone) ch.try_send(boost::system::error_code{});
  }
};

// Marks the receiver gone however the handler's frame ends.
struct ReceiverGuard {
  std::shared_ptr<Ended> e;
  ~ReceiverGuard() {
    std::lock_guard lock(e->mu);
    e->receiver_gone = true;
  }
};

// One circuit as a raw connection: the relay's stream, over which the two ends run their own
// security and muxer handshake.
class CircuitConn : public RawConn {
 public:
  CircuitConn(StreamPtr s, asio::any_io_executor ex, Multiaddr local, Multiaddr remote,
              bool limited, std::shared_ptr<Ended> ended)
      : s_(std::move(s)),
        ex_(std::move(ex)),
        local_(std::move(local)),
        remote_(std::move(remote)),
        limited_(limited),
        ended_(std::move(ended)) {}
  ~CircuitConn() override { Close(); }
  asio::any_io_executor GetExecutor() override { return ex_; }
  awaitable<size_t> ReadSome(std::span<char> buf) override { co_return co_await s_->ReadSome(buf); }
  awaitable<void> Write(std::string_view data) override { co_await s_->Write(data); }
  bool Limited() const override { return limited_; }
  void Close() override {
    if (closed_.exchange(true)) return;
    s_->Reset();
    if (ended_) ended_->Signal();
  }
  Multiaddr LocalAddr() const override { return local_; }
  Multiaddr RemoteAddr() const override { return remote_; }

 private:
  StreamPtr s_;
  asio::any_io_executor ex_;
  Multiaddr local_, remote_;
  bool limited_;
  std::shared_ptr<Ended> ended_;
  std::atomic<bool> closed_{false};
};

// "<relay's address>/p2p/<relay>/p2p-circuit": how a circuit over this stream's connection is
// named.
Multiaddr CircuitAddrOf(const ConnInfo& relay_conn) {
  auto a = relay_conn.RemoteAddr;
  if (!a.ValueFor(mf::kP_P2P))
    a = a.Encapsulate(Multiaddr::Parse("/p2p/" + relay_conn.RemotePeer.ToString()));
  return a.Encapsulate(Multiaddr::FromComponent(mf::kP_P2P_CIRCUIT));
}

using ConnChannel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                std::unique_ptr<RawConn>)>;

class CircuitListener : public Listener {
 public:
  explicit CircuitListener(asio::io_context& ioc) : q_(ioc, 16) {}
  awaitable<std::unique_ptr<RawConn>> Accept() override {
    boost::system::error_code ec;
    auto c = co_await q_.async_receive(asio::redirect_error(use_awaitable, ec));
    if (ec) throw Error(Errc::kClosed, "circuit listener closed");
    co_return c;
  }
  Multiaddr Addr() const override { return Multiaddr::FromComponent(mf::kP_P2P_CIRCUIT); }
  void Close() override { q_.close(); }
  // False when the queue is full or closed: the circuit is refused.
  bool Offer(std::unique_ptr<RawConn>& c) {
    return q_.try_send(boost::system::error_code{}, std::move(c));
  }

 private:
  ConnChannel q_;
};

class CircuitTransport : public Transport {
 public:
  explicit CircuitTransport(std::weak_ptr<Host> h) : host_(std::move(h)) {}
  std::string Name() const override { return "p2p-circuit"; }
  bool CanDial(const Multiaddr& addr) const override { return IsCircuit(addr); }
  bool CanListen(const Multiaddr&) const override { return false; }
  std::unique_ptr<Listener> Listen(const Multiaddr& addr) override {
    throw Error("circuit addresses are not listened on: " + addr.ToString());
  }
  awaitable<std::unique_ptr<RawConn>> Dial(const Multiaddr& addr) override;

 private:
  std::weak_ptr<Host> host_;
};

awaitable<std::unique_ptr<RawConn>> CircuitTransport::Dial(const Multiaddr& addr) {
  auto h = host_.lock();
  if (!h) throw Error(Errc::kClosed, "host closed");
  std::string text = addr.ToString();
  auto at = text.find("/p2p-circuit");
  if (at == std::string::npos || at == 0)
    throw Error(Errc::kDialFailed, "not a relayed address: " + text);
  AddrInfo relay = AddrInfo::FromP2pAddr(Multiaddr::Parse(text.substr(0, at)));
  std::string rest = text.substr(at + std::string_view("/p2p-circuit").size());
  if (rest.empty()) throw Error(Errc::kDialFailed, "relayed address names no peer: " + text);
  PeerId dest = AddrInfo::FromP2pAddr(Multiaddr::Parse(rest)).ID;
  if (!relay.Addrs.empty()) co_await h->Connect(relay);
  std::vector<std::string> protos{std::string(kHopID)};
  auto s = co_await h->NewStream(relay.ID, protos);
  try {
    s->SetDeadline(Clock::now() + std::chrono::seconds(30));
    pb::HopMessage m;
    m.set_type(pb::HopMessage::CONNECT);
    m.mutable_peer()->set_id(dest.Bytes());
    co_await WriteDelimited(*s, m.SerializeAsString());
    auto frame = co_await ReadDelimited(*s, kMaxMessage);
    pb::HopMessage reply;
    if (!frame || !reply.ParseFromString(*frame) || reply.type() != pb::HopMessage::STATUS)
      throw Error(Errc::kMalformed, "relay sent no status");
    auto st = static_cast<Status>(reply.status());
    if (st != Status::kOK)
      throw StatusError(st, std::string("relay refused the circuit: ") + ToString(st));
    s->SetDeadline({});
    bool limited = reply.has_limit() && (reply.limit().has_duration() || reply.limit().has_data());
    auto remote = CircuitAddrOf(s->Conn());
    co_return std::make_unique<CircuitConn>(s, asio::make_strand(h->Context()), remote, remote,
                                            limited, nullptr);
  } catch (...) {
    s->Reset();
    throw;
  }
}

awaitable<void> WriteStopStatus(Stream& s, Status st) {
  pb::StopMessage m;
  m.set_type(pb::StopMessage::STATUS);
  m.set_status(static_cast<pb::Status>(st));
  co_await WriteDelimited(s, m.SerializeAsString());
}

}  // namespace

struct Client::Impl {
  std::weak_ptr<Host> host;
  std::shared_ptr<CircuitListener> listener;
  // Close runs once: the node closes the client while its io_context lives, and the destructor
  // may run after that context is gone, when touching the listener's channel would be unsafe.
  std::atomic<bool> closed{false};

  awaitable<void> HandleStop(StreamPtr s) {
    auto h = host.lock();
    if (!h) co_return;
    auto req = co_await ReadRequest<pb::StopMessage>(*s, WriteStopStatus);
    if (!req) co_return;
    const pb::StopMessage& msg = *req;
    if (msg.type() != pb::StopMessage::CONNECT) {
      co_await WriteStopStatus(*s, Status::kUnexpectedMessage);
      co_return;
    }
    std::optional<PeerId> src;
    try {
      if (msg.has_peer() && msg.peer().has_id()) src = PeerId::FromBytes(msg.peer().id());
    } catch (const std::exception&) {
    }
    if (!src) {
      co_await WriteStopStatus(*s, Status::kMalformedMessage);
      co_return;
    }
    // Circuits come over a direct connection to the relay, never over another circuit.
    if (s->Conn().Limited) {
      co_await WriteStopStatus(*s, Status::kPermissionDenied);
      co_return;
    }
    co_await WriteStopStatus(*s, Status::kOK);
    s->SetDeadline({});
    bool limited = msg.has_limit() && (msg.limit().has_duration() || msg.limit().has_data());
    auto ended = std::make_shared<Ended>(co_await asio::this_coro::executor);
    auto remote = CircuitAddrOf(s->Conn());
    std::unique_ptr<RawConn> conn = std::make_unique<CircuitConn>(
        s, asio::make_strand(h->Context()), remote, remote, limited, ended);
    h.reset();
    if (!listener->Offer(conn)) {
      s->Reset();  // too many circuits waiting for their handshake
      co_return;
    }
    ReceiverGuard guard{ended};
    boost::system::error_code ec;
    co_await ended->ch.async_receive(asio::redirect_error(use_awaitable, ec));
  }
};

std::shared_ptr<Client> Client::Install(const std::shared_ptr<Host>& host) {
  auto impl = std::make_shared<Impl>();
  impl->host = host;
  impl->listener = std::make_shared<CircuitListener>(host->Context());
  host->AddTransport(std::make_shared<CircuitTransport>(host));
  host->AddListener(impl->listener);
  std::weak_ptr<Impl> w = impl;
  host->SetStreamHandler(std::string(kStopID), [w](StreamPtr s) -> awaitable<void> {
    if (auto impl = w.lock()) co_await impl->HandleStop(std::move(s));
  });
  return std::shared_ptr<Client>(new Client(impl));
}

Client::~Client() { Close(); }

void Client::Close() {
  if (impl_->closed.exchange(true)) return;
  if (auto h = impl_->host.lock()) h->RemoveStreamHandler(std::string(kStopID));
  impl_->listener->Close();
}

awaitable<Reservation> Reserve(std::shared_ptr<Host> host, AddrInfo relay) {
  if (!relay.Addrs.empty()) co_await host->Connect(relay);
  std::vector<std::string> protos{std::string(kHopID)};
  auto s = co_await host->NewStream(relay.ID, protos);
  s->SetDeadline(Clock::now() + std::chrono::seconds(30));
  pb::HopMessage m;
  m.set_type(pb::HopMessage::RESERVE);
  co_await WriteDelimited(*s, m.SerializeAsString());
  auto frame = co_await ReadDelimited(*s, kMaxMessage);
  co_await s->Close();
  pb::HopMessage reply;
  if (!frame || !reply.ParseFromString(*frame) || reply.type() != pb::HopMessage::STATUS)
    throw Error(Errc::kMalformed, "relay sent no status");
  auto st = static_cast<Status>(reply.status());
  if (st != Status::kOK) throw StatusError(st, std::string("reservation refused: ") + ToString(st));
  if (!reply.has_reservation() || !reply.reservation().has_expire())
    throw Error(Errc::kMalformed, "reservation without expiry");
  const auto& r = reply.reservation();
  Reservation out;
  out.Relay = relay.ID;
  out.Expiration = std::chrono::system_clock::time_point(std::chrono::seconds(r.expire()));
  if (out.Expiration <= std::chrono::system_clock::now())
    throw Error(Errc::kMalformed, "reservation expired already");
  auto relay_p2p = Multiaddr::Parse("/p2p/" + relay.ID.ToString());
  for (const auto& b : r.addrs()) {
    try {
      auto a = Multiaddr::FromBytes(b);
      if (IsCircuit(a)) continue;
      auto id = a.ValueFor(mf::kP_P2P);
      if (!id)
        a = a.Encapsulate(relay_p2p);
      else if (*id != relay.ID.ToString())
        continue;  // names another peer
      out.Addrs.push_back(std::move(a));
    } catch (const std::exception&) {
    }
  }
  if (r.has_voucher()) {
    auto env = record::Open(r.voucher(), kVoucherDomain);
    pb::ReservationVoucher v;
    if (env.PayloadType != kVoucherPayloadType || !v.ParseFromString(env.Payload) ||
        env.Signer() != relay.ID || v.relay() != relay.ID.Bytes() || v.peer() != host->ID().Bytes())
      throw Error(Errc::kMalformed, "reservation voucher does not match");
    out.Voucher = r.voucher();
  }
  if (reply.has_limit()) out.CircuitLimit = FromWire(reply.limit());
  co_return out;
}

}  // namespace libp2p::relay
