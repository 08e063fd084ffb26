#include "lib/libp2p/transport/quic/quic.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/core/error.h"
#include "lib/libp2p/core/handshake_budget.h"
#include "lib/libp2p/transport/quic/cert.h"
#include "lib/libp2p/transport/quic/retry.h"

namespace libp2p::quic {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using detail::awaitable;
using detail::use_awaitable;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr size_t kCIDLen = 16;
constexpr size_t kMaxPacket = 1452;
constexpr size_t kMaxUnacked = 4 * 1024 * 1024;  // bytes a stream holds for retransmission
constexpr size_t kAcceptBacklog = 64;
// Packets of one connection leave in runs of equal-sized datagrams handed to the kernel at once
// (UDP generic segmentation offload): one system call and one trip down the stack per run.
constexpr size_t kMaxSegments = 44;  // 44 full packets stay under the 64 KiB datagram limit
constexpr size_t kBatchBytes = kMaxSegments * kMaxPacket;
constexpr int kSocketBuffer = 4 * 1024 * 1024;  // the kernel caps it at its own maximum
// Loopback takes datagrams of nearly 64 KiB: packets of 16 KiB there cost a tenth of the trips
// through ngtcp2, the cipher and the kernel per byte (larger ones gained nothing more, and a
// few of them fill a socket buffer the kernel keeps small). Used once the handshake is
// confirmed, and only up to the peer's max_udp_payload_size.
constexpr size_t kLoopbackPacket = 16384;
static_assert(kLoopbackPacket <= kBatchBytes);

// Scratch space for receiving and for building a run of packets. Neither is held across a
// suspension, so one of each per thread serves every endpoint and connection run there, and an
// idle connection holds none.
uint8_t* RxBuffer() {
  thread_local std::unique_ptr<uint8_t[]> buf(new uint8_t[65536]);
  return buf.get();
}
uint8_t* TxBuffer() {
  thread_local std::unique_ptr<uint8_t[]> buf(new uint8_t[kBatchBytes]);
  return buf.get();
}

// One secret for the Retry tokens of every listener of the process, made at first use and
// never written anywhere.
const RetryTokens& ProcessRetryTokens() {
  static const RetryTokens tokens;
  return tokens;
}

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

std::string CIDKey(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

Multiaddr ToMultiaddr(const udp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string text = (a.is_v4() ? "/ip4/" : "/ip6/") + a.to_string() + "/udp/" +
                     std::to_string(ep.port()) + "/quic-v1";
  return Multiaddr::Parse(text);
}

std::optional<udp::endpoint> ToEndpoint(const Multiaddr& a) {
  auto cs = a.Components();
  if (cs.size() != 3 || cs[1].code != mf::kP_UDP || cs[2].code != mf::kP_QUIC_V1)
    return std::nullopt;
  if (cs[0].code != mf::kP_IP4 && cs[0].code != mf::kP_IP6) return std::nullopt;
  try {
    auto text = a.ToString();  // "/ip4/<ip>/udp/<port>/quic-v1"
    auto parts = std::vector<std::string>();
    size_t pos = 1;
    while (pos <= text.size()) {
      size_t next = text.find('/', pos);
      if (next == std::string::npos) next = text.size();
      parts.push_back(text.substr(pos, next - pos));
      pos = next + 1;
    }
    if (parts.size() != 5) return std::nullopt;
    auto ip = asio::ip::make_address(parts[1]);
    auto port = std::stoul(parts[3]);
    if (port > 65535) return std::nullopt;
    return udp::endpoint(ip, static_cast<uint16_t>(port));
  } catch (...) {
    return std::nullopt;
  }
}

constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

// GnuTLS credentials holding our certificate; shared by every connection of a transport.
struct Credentials {
  gnutls_certificate_credentials_t cred = nullptr;
  Credentials(const PrivateKey& key, const Options& o) {
    tlsid::Identity id;
    if (o.Certificate) {
      id.cert_der = o.Certificate->first;
      id.key_der = o.Certificate->second;
    } else {
      id = tlsid::MakeIdentity(key);
    }
    if (gnutls_certificate_allocate_credentials(&cred) != 0) throw Error("quic: no credentials");
    gnutls_datum_t c{reinterpret_cast<unsigned char*>(id.cert_der.data()),
                     static_cast<unsigned>(id.cert_der.size())};
    gnutls_datum_t k{reinterpret_cast<unsigned char*>(id.key_der.data()),
                     static_cast<unsigned>(id.key_der.size())};
    int rv = gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_DER, nullptr,
                                                  GNUTLS_PKCS_PLAIN);
    if (rv < 0) {
      gnutls_certificate_free_credentials(cred);
      throw Error(std::string("quic: certificate: ") + gnutls_strerror(rv));
    }
    // Parsed once: a session given the string parses it into a cache of its own (8 KiB).
    if (gnutls_priority_init(&priority, kPriority, nullptr) != 0) {
      gnutls_certificate_free_credentials(cred);
      throw Error("quic: TLS priority");
    }
  }
  ~Credentials() {
    gnutls_priority_deinit(priority);
    gnutls_certificate_free_credentials(cred);
  }
  gnutls_priority_t priority = nullptr;
};

class Endpoint;
class QConn;

class QStream : public Stream,
                public yamux::SettableProtocol,
                public std::enable_shared_from_this<QStream> {
 public:
  QStream(std::shared_ptr<QConn> c, int64_t id, Strand strand)
      : conn_(std::move(c)), id_(id), strand_(strand), read_w_(strand), write_w_(strand) {}

  awaitable<size_t> ReadSome(std::span<char> buf) override {
    auto self = shared_from_this();
    auto f = [self, buf]() { return self->ReadImpl(buf); };
    auto op = detail::RunOn(strand_, std::move(f));
    co_return co_await std::move(op);
  }
  awaitable<void> Write(std::string_view data) override {
    auto self = shared_from_this();
    auto f = [self, data]() { return self->WriteImpl(data); };
    auto op = detail::RunOn(strand_, std::move(f));
    co_await std::move(op);
  }
  awaitable<void> CloseWrite() override {
    auto self = shared_from_this();
    auto f = [self]() -> awaitable<void> {
      self->CloseWriteImpl();
      co_return;
    };
    auto op = detail::RunOn(strand_, std::move(f));
    co_await std::move(op);
  }
  awaitable<void> Close() override {
    auto self = shared_from_this();
    auto f = [self]() -> awaitable<void> {
      self->CloseWriteImpl();
      self->StopReading();
      co_return;
    };
    auto op = detail::RunOn(strand_, std::move(f));
    co_await std::move(op);
  }
  void Reset() override;
  void SetDeadline(Clock::time_point t) override {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  void SetReadDeadline(Clock::time_point t) override {
    auto self = shared_from_this();
    asio::post(strand_, [self, t]() {
      self->read_dl_ = t;
      self->read_w_.Notify();
    });
  }
  void SetWriteDeadline(Clock::time_point t) override {
    auto self = shared_from_this();
    asio::post(strand_, [self, t]() {
      self->write_dl_ = t;
      self->write_w_.Notify();
    });
  }
  const std::string& Protocol() const override { return protocol_; }
  void SetProtocol(const std::string& p) override { protocol_ = p; }
  PeerId RemotePeer() const override;
  ConnInfo Conn() const override;
  asio::any_io_executor Executor() const override { return strand_; }

  // --- strand-only, used by the connection
  awaitable<size_t> ReadImpl(std::span<char> buf);
  awaitable<void> WriteImpl(std::string_view data);
  void CloseWriteImpl();
  void StopReading();
  void OnData(const uint8_t* data, size_t n, bool fin);
  void OnAcked(uint64_t upto) {
    acked_ = std::max(acked_, upto);
    while (!chunks_.empty() && chunks_base_ + chunks_.front().size() <= acked_) {
      chunks_base_ += chunks_.front().size();
      chunks_.pop_front();
    }
    // Per acknowledgement: a wake-up only for a writer that waits (one that does not re-checks
    // before it waits, so nothing is lost).
    if (write_waiting_) write_w_.Notify();
  }
  void OnPeerReset() {
    reset_in_ = true;
    read_w_.Notify();
  }
  void OnStopSending() {
    reset_out_ = true;
    write_w_.Notify();
  }
  void OnClosed() {
    gone_ = true;
    if (!fin_in_) reset_in_ = true;
    read_w_.Notify();
    write_w_.Notify();
  }
  void OnConnClosed() {
    conn_closed_ = true;
    read_w_.Notify();
    write_w_.Notify();
  }
  // Unsent bytes starting at the send offset, as up to max vectors.
  size_t Pending(ngtcp2_vec* v, size_t max) const {
    size_t n = 0;
    uint64_t off = chunks_base_;
    for (const auto& c : chunks_) {
      uint64_t end = off + c.size();
      if (end > sent_ && n < max) {
        size_t skip = sent_ > off ? static_cast<size_t>(sent_ - off) : 0;
        v[n].base = reinterpret_cast<uint8_t*>(const_cast<char*>(c.data())) + skip;
        v[n].len = c.size() - skip;
        n++;
      }
      off = end;
    }
    return n;
  }
  bool WantsSend() const {
    return !reset_out_ && !gone_ && (sent_ < written_ || (fin_wanted_ && !fin_sent_));
  }
  bool FinReady() const { return fin_wanted_ && !fin_sent_; }

  std::shared_ptr<QConn> conn_;
  int64_t id_;
  bool blocked_ = false;  // flow control stopped it in the current flush
  uint64_t sent_ = 0, written_ = 0;
  bool fin_sent_ = false;
  bool fin_wanted_ = false;
  bool inbound_ = false;

 private:
  Strand strand_;
  detail::Waiter read_w_, write_w_;
  bool read_waiting_ = false, write_waiting_ = false;  // a reader or writer waits on them
  Clock::time_point read_dl_{}, write_dl_{};
  std::string protocol_;
  std::string rbuf_;
  size_t roff_ = 0;
  bool fin_in_ = false, reset_in_ = false, reset_out_ = false, read_stopped_ = false;
  bool gone_ = false, conn_closed_ = false;
  std::deque<std::string> chunks_;
  uint64_t chunks_base_ = 0, acked_ = 0;
};

// The accept queue of a server endpoint, on its strand.
struct AcceptQueue {
  explicit AcceptQueue(Strand s) : waiter(s) {}
  std::deque<Conn> ready;
  detail::Waiter waiter;
  bool closed = false;
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(asio::io_context& ioc, std::shared_ptr<Credentials> cred, const PrivateKey& key,
           Options opts, bool server)
      : strand_(asio::make_strand(ioc)),
        sock_(strand_),
        cred_(std::move(cred)),
        key_(key),
        opts_(opts),
        server_(server),
        queue_(strand_),
        budget_(opts.MaxPendingHandshakes, opts.MaxPendingHandshakesPerSource),
        retry_at_(
            opts.RetryWhenPending.value_or(std::max<size_t>(opts.MaxPendingHandshakes, 1) / 2)) {}

  void Bind(const udp::endpoint& ep) {
    boost::system::error_code ec;
    sock_.open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6()) sock_.set_option(asio::ip::v6_only(true), ec);
    if (!ec) sock_.bind(ep, ec);
    if (ec) throw Error("quic: bind " + ep.address().to_string() + ": " + ec.message());
    sock_.non_blocking(true, ec);
    local_ = sock_.local_endpoint(ec);
    const int fd = sock_.native_handle();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    // Runs of datagrams from one sender may arrive coalesced (split again in ReceiveLoop).
    int gro = 1;
    gro_ = ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &gro, sizeof gro) == 0;
    // On the unspecified address each datagram tells which of our addresses it was sent to, so
    // that the answers leave from that one: a peer (or a NAT) takes an answer from any other
    // address for a stranger's.
    any_ = local_.address().is_unspecified();
    if (any_) {
      int on = 1;
      const int r = local_.address().is_v6()
                        ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on)
                        : ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
      any_ = r == 0;
    }
  }
  void Start() {
    auto self = shared_from_this();
    asio::co_spawn(
        strand_, [self]() { return self->ReceiveLoop(); }, asio::detached);
  }
  void Close();  // any thread
  // Lets go of every connection at once, without the strand: only once no thread runs the loop.
  void Abandon();

  Strand& GetStrand() { return strand_; }
  const udp::endpoint& Local() const { return local_; }
  const Options& Opts() const { return opts_; }
  const PrivateKey& Key() const { return key_; }
  gnutls_certificate_credentials_t Cred() const { return cred_->cred; }
  gnutls_priority_t Priority() const { return cred_->priority; }
  bool Server() const { return server_; }
  bool IsClosed() const { return closed_; }  // any thread
  AcceptQueue& Queue() { return queue_; }

  void Register(const std::string& cid, const std::shared_ptr<QConn>& c) { conns_[cid] = c; }
  void Unregister(const std::string& cid) { conns_.erase(cid); }
  // segment: the size of each datagram when data is a run of them (all that size but the last,
  // which may be shorter); 0 for one datagram.
  void Send(const ngtcp2_path& path, const uint8_t* data, size_t n, size_t segment = 0);
  // Any thread: the datagram leaves on the strand, never from a socket closed meanwhile.
  void SendRaw(const udp::endpoint& to, std::string data) {
    auto self = shared_from_this();
    asio::post(strand_, [self, to, data = std::move(data)]() {
      if (self->closed_) return;
      boost::system::error_code ec;
      self->sock_.send_to(asio::buffer(data), to, 0, ec);  // lost like any datagram on failure
    });
  }
  // A connection of ours finished; a dial's endpoint closes with its one connection.
  void ConnGone(QConn* c);
  void Ready(Conn c);

 private:
  awaitable<void> ReceiveLoop();
  // segment: the size of the coalesced datagrams in buf, 0 when it holds one.
  size_t ReceiveOne(uint8_t* buf, size_t cap, udp::endpoint& from, udp::endpoint& to,
                    size_t& segment, boost::system::error_code& ec);
  void Dispatch(const uint8_t* data, size_t n, const udp::endpoint& from, const udp::endpoint& to);
  // Stateless answers to a client's Initial from `from`, sent from `to` (our address it reached).
  void SendRetry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from, const udp::endpoint& to);
  void SendInvalidToken(const ngtcp2_pkt_hd& hd, const udp::endpoint& from,
                        const udp::endpoint& to);
  void SendTo(const udp::endpoint& remote, const udp::endpoint& local, const uint8_t* data,
              size_t n);

  Strand strand_;
  udp::socket sock_;
  udp::endpoint local_;
  bool any_ = false;  // bound to the unspecified address, with packet information on
  bool gro_ = false;  // coalesced receiving is on
  bool gso_ = true;   // segmentation offload works (turned off at its first failure)
  std::shared_ptr<Credentials> cred_;
  PrivateKey key_;
  Options opts_;
  bool server_;
  AcceptQueue queue_;
  std::map<std::string, std::shared_ptr<QConn>> conns_;  // by each connection ID we issued
  // Handshakes under way, shared by sources; one that never completes is pushed out by a
  // newcomer when the budget is full (a dropped handshake costs its sender the slot, not us).
  HandshakeBudget budget_;
  // From this many pending handshakes on, a client must first prove its address with a Retry:
  // a spoofed source then gets no slot at all, and a real one pays a round trip for it.
  size_t retry_at_;
  std::atomic<bool> closed_{false};
  std::vector<std::shared_ptr<QConn>> touched_;  // connections that got packets in this batch
};

class QConn : public yamux::Session {
 public:
  // local: the address of ours the peer reached, when the endpoint's own is unspecified.
  QConn(std::shared_ptr<Endpoint> ep, udp::endpoint remote, bool client,
        std::optional<PeerId> expected, std::optional<udp::endpoint> local = std::nullopt)
      : ep_(std::move(ep)),
        strand_(ep_->GetStrand()),
        remote_ep_(remote),
        client_(client),
        expected_(std::move(expected)),
        timer_(strand_),
        hs_w_(strand_),
        open_w_(strand_) {
    local_ep_ = local.value_or(ep_->Local());
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) {
      return static_cast<QConn*>(r->user_data)->conn_;
    };
    ref_.user_data = this;
    source_ = remote.address().to_string();
    auto a = remote.address();
    loopback_ = a.is_loopback() ||
                (a.is_v6() && a.to_v6().is_v4_mapped() &&
                 asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback());
  }
  ~QConn() override {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
  }

  // Sets up ngtcp2 and TLS. Server: hd is the client's first packet, and odcid the destination
  // of its very first Initial when that one was answered with a Retry (hd then carries the
  // token, checked, and goes to the connection ID our Retry named).
  void Init(const ngtcp2_pkt_hd* hd, const ngtcp2_cid* odcid = nullptr);
  std::shared_ptr<QConn> Self() { return std::static_pointer_cast<QConn>(shared_from_this()); }

  // --- Session
  void Start(OnStream on_stream, OnClose on_close) override {
    auto self = Self();
    asio::post(strand_, [self, on_stream = std::move(on_stream), on_close = std::move(on_close)]() {
      self->on_stream_ = on_stream;
      self->on_close_ = on_close;
      if (self->torn_) {
        if (self->on_close_) self->on_close_(self->close_reason_);
        return;
      }
      self->DeliverStreams();
    });
  }
  awaitable<std::shared_ptr<Stream>> OpenStream() override {
    auto self = Self();
    auto f = [self]() { return self->OpenImpl(); };
    auto op = detail::RunOn(strand_, std::move(f));
    co_return co_await std::move(op);
  }
  awaitable<std::chrono::nanoseconds> Ping() override {
    auto self = Self();
    auto f = [self]() -> awaitable<std::chrono::nanoseconds> {
      if (self->torn_) throw Error(Errc::kClosed, "quic: connection closed");
      ngtcp2_conn_stat st;
      ngtcp2_conn_get_conn_stat(self->conn_, &st);
      co_return std::chrono::nanoseconds(st.smoothed_rtt);
    };
    auto op = detail::RunOn(strand_, std::move(f));
    co_return co_await std::move(op);
  }
  void Close() override {
    auto self = Self();
    asio::post(strand_, [self]() { self->CloseNow(0, "closed"); });
  }
  bool IsClosed() const override { return closed_flag_; }
  size_t NumStreams() const override { return num_streams_; }
  asio::any_io_executor GetExecutor() override { return strand_; }
  void SetConnInfo(std::function<ConnInfo()> info) override {
    std::lock_guard lock(info_mu_);
    info_ = std::move(info);
  }
  ConnInfo Info() const {
    std::lock_guard lock(info_mu_);
    return info_ ? info_() : ConnInfo{};
  }

  // --- strand-only
  awaitable<std::shared_ptr<Stream>> OpenImpl();
  awaitable<void> WaitHandshake(std::chrono::milliseconds timeout);
  void Recv(const uint8_t* data, size_t n, const udp::endpoint& from);
  int Flush();  // the number of packets sent
  void ScheduleFlush() {
    if (flush_posted_ || torn_) return;
    flush_posted_ = true;
    auto self = Self();
    asio::post(strand_, [self]() {
      self->flush_posted_ = false;
      self->Flush();
    });
  }
  void CloseNow(uint64_t app_code, const std::string& reason);
  // Drops what this connection holds that may hold it back (its streams, the callbacks), without
  // the strand: only once no thread runs the loop.
  void Abandon() {
    torn_ = true;
    closed_flag_ = true;
    streams_.clear();
    incoming_.clear();
    rr_.clear();
    num_streams_ = 0;
    on_stream_ = nullptr;
    on_close_ = nullptr;
    ticket_.reset();
  }
  void SendClose(const ngtcp2_connection_close_error& ccerr);  // one CONNECTION_CLOSE packet
  void Teardown(const std::string& reason);
  void ShutdownStream(int64_t id, bool write_only) {
    if (torn_) return;
    if (write_only) {
      ngtcp2_conn_shutdown_stream_write(conn_, id, 0);
    } else {
      ngtcp2_conn_shutdown_stream(conn_, id, 0);
    }
    ScheduleFlush();
  }
  void Consumed(int64_t id, size_t n) {
    if (torn_) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    ScheduleFlush();
  }
  bool Torn() const { return torn_; }
  const std::string& Source() const { return source_; }
  void HoldTicket(HandshakeBudget::TicketPtr t) { ticket_ = std::move(t); }
  ngtcp2_conn* Raw() { return conn_; }
  void AddCIDKey(const std::string& k) { cid_keys_.push_back(k); }
  Conn MakeConn() {
    Conn c;
    c.session = Self();
    c.remote = remote_peer_;
    c.remote_key = remote_key_;
    c.local = ToMultiaddr(local_ep_);
    c.remote_addr = ToMultiaddr(remote_ep_);
    return c;
  }
  std::string HandshakeError() const {
    return verify_error_.empty() ? close_reason_ : verify_error_;
  }
  bool PeerMismatch() const { return mismatch_; }

  // --- ngtcp2 and GnuTLS callbacks
  static int VerifyCb(gnutls_session_t s);
  static int OnHandshakeCompleted(ngtcp2_conn*, void* ud);
  static int OnHandshakeConfirmed(ngtcp2_conn*, void* ud);
  static int OnRecvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset,
                              const uint8_t* data, size_t n, void* ud);
  static int OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* d,
                              size_t n, void* ud, void*);
  static int OnStreamOpen(ngtcp2_conn*, int64_t id, void* ud);
  static int OnStreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* ud, void*);
  static int OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*);
  static int OnStopSending(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*);
  static int OnAcked(ngtcp2_conn*, int64_t id, uint64_t off, uint64_t n, void* ud, void*);
  static int OnExtendStreams(ngtcp2_conn*, uint64_t, void* ud);
  static int OnExtendStreamData(ngtcp2_conn*, int64_t, uint64_t, void* ud, void*);
  static void Rand(uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) {
    RAND_bytes(dest, static_cast<int>(n));
  }
  static int OnNewCID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* ud);
  static int OnRemoveCID(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);

 private:
  void DeliverStreams() {
    if (!on_stream_) return;
    auto pending = std::move(incoming_);
    incoming_.clear();
    for (auto& s : pending) on_stream_(s);
  }
  void ArmTimer();

  std::shared_ptr<Endpoint> ep_;
  Strand strand_;
  udp::endpoint local_ep_, remote_ep_;
  bool client_;
  std::optional<PeerId> expected_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  asio::steady_timer timer_;
  detail::Waiter hs_w_, open_w_;
  std::map<int64_t, std::shared_ptr<QStream>> streams_;
  std::vector<std::shared_ptr<Stream>> incoming_;  // inbound streams not yet handed over
  std::vector<std::string> cid_keys_;
  OnStream on_stream_;
  OnClose on_close_;
  mutable std::mutex info_mu_;
  std::function<ConnInfo()> info_;
  std::string source_;
  HandshakeBudget::TicketPtr ticket_;  // while our side of an inbound handshake is pending
  PeerId remote_peer_;
  std::string remote_key_;
  bool verified_ = false, mismatch_ = false;
  std::string verify_error_, close_reason_;
  bool tls_spent_ = false;  // the handshake is confirmed: the TLS session has nothing left to do
  bool handshake_done_ = false, torn_ = false, flush_posted_ = false, in_callback_ = false;
  bool announced_ = false;  // handed to the accept queue or the dialler
  std::atomic<bool> closed_flag_{false};
  std::atomic<size_t> num_streams_{0};
  std::vector<std::shared_ptr<QStream>> rr_;  // send order of the current flush
  size_t rr_next_ = 0;
  bool timer_armed_ = false;
  ngtcp2_tstamp timer_at_ = 0;  // the expiry the armed timer waits for
  bool loopback_ = false;       // the peer is on this machine
  size_t packet_ = kMaxPacket;  // the largest datagram we send
};

// ------------------------------------------------------------------ stream

void QStream::Reset() {
  auto self = shared_from_this();
  asio::post(strand_, [self]() {
    if (self->gone_) return;
    self->reset_in_ = self->reset_out_ = true;
    self->read_w_.Notify();
    self->write_w_.Notify();
    self->conn_->ShutdownStream(self->id_, false);
  });
}

PeerId QStream::RemotePeer() const { return conn_->Info().RemotePeer; }
ConnInfo QStream::Conn() const { return conn_->Info(); }

awaitable<size_t> QStream::ReadImpl(std::span<char> buf) {
  for (;;) {
    if (roff_ < rbuf_.size()) {
      size_t n = std::min(buf.size(), rbuf_.size() - roff_);
      std::memcpy(buf.data(), rbuf_.data() + roff_, n);
      roff_ += n;
      if (roff_ == rbuf_.size()) {
        rbuf_.clear();
        roff_ = 0;
      }
      conn_->Consumed(id_, n);
      co_return n;
    }
    if (buf.empty()) co_return 0;
    if (fin_in_) co_return 0;
    if (reset_in_) throw Error(Errc::kReset, "quic: stream reset");
    if (read_stopped_) throw Error(Errc::kClosed, "quic: stream closed");
    if (conn_closed_) throw Error(Errc::kReset, "quic: connection closed");
    if (read_dl_ != Clock::time_point{} && Clock::now() >= read_dl_)
      throw Error(Errc::kTimeout, "quic: read deadline");
    read_waiting_ = true;
    co_await read_w_.Wait(read_dl_);
    read_waiting_ = false;
  }
}

awaitable<void> QStream::WriteImpl(std::string_view data) {
  for (;;) {
    if (reset_out_ || (gone_ && !fin_sent_)) throw Error(Errc::kReset, "quic: stream reset");
    if (conn_closed_) throw Error(Errc::kReset, "quic: connection closed");
    if (fin_wanted_) throw Error(Errc::kClosed, "quic: stream closed for writing");
    if (data.empty()) co_return;
    if (written_ - acked_ < kMaxUnacked) break;
    if (write_dl_ != Clock::time_point{} && Clock::now() >= write_dl_)
      throw Error(Errc::kTimeout, "quic: write deadline");
    write_waiting_ = true;
    co_await write_w_.Wait(write_dl_);
    write_waiting_ = false;
  }
  chunks_.emplace_back(data);
  written_ += data.size();
  conn_->Flush();
}

void QStream::CloseWriteImpl() {
  if (fin_wanted_ || reset_out_ || gone_) return;
  fin_wanted_ = true;
  conn_->Flush();
}

void QStream::StopReading() {
  if (read_stopped_) return;
  read_stopped_ = true;
  size_t dropped = rbuf_.size() - roff_;
  rbuf_.clear();
  roff_ = 0;
  if (dropped) conn_->Consumed(id_, dropped);
  // No STOP_SENDING: the peer may still be writing what it means to send (a final message
  // before its FIN), and a js-libp2p peer aborts its whole stream on it. What arrives from now
  // on is dropped, and its flow-control credit returned.
  read_w_.Notify();
}

void QStream::OnData(const uint8_t* data, size_t n, bool fin) {
  if (read_stopped_) {
    if (n) conn_->Consumed(id_, n);
  } else {
    rbuf_.append(reinterpret_cast<const char*>(data), n);
  }
  if (fin) fin_in_ = true;
  if (read_waiting_) read_w_.Notify();  // per packet: only a reader that waits needs waking
}

// ------------------------------------------------------------------ connection callbacks

QConn* From(void* ud) { return static_cast<QConn*>(ud); }

int QConn::VerifyCb(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  auto* c = static_cast<QConn*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (certs == nullptr || n != 1) {
    c->verify_error_ = "quic: the peer must send exactly one certificate";
    return -1;
  }
  try {
    auto v = tlsid::VerifyCertificate(
        std::string_view(reinterpret_cast<const char*>(certs[0].data), certs[0].size));
    if (c->expected_ && *c->expected_ != v.peer) {
      c->mismatch_ = true;
      c->verify_error_ = "peer id mismatch: expected " + c->expected_->ToString() +
                         ", but the certificate names " + v.peer.ToString();
      return -1;
    }
    c->remote_peer_ = v.peer;
    c->remote_key_ = v.public_key;
    c->verified_ = true;
    return 0;
  } catch (const std::exception& e) {
    c->verify_error_ = e.what();
    return -1;
  }
}

int QConn::OnHandshakeCompleted(ngtcp2_conn*, void* ud) {
  auto* c = From(ud);
  if (!c->verified_) {
    c->verify_error_ = "quic: the peer sent no certificate";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(c->tls_, &alpn) != 0 ||
      std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) != tlsid::kALPN) {
    c->verify_error_ = "quic: ALPN \"libp2p\" not negotiated";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->handshake_done_ = true;
  // A server's handshake is confirmed as it completes (ngtcp2 tells only a client).
  if (!c->client_) c->tls_spent_ = true;
  c->hs_w_.Notify();
  return 0;
}

int QConn::OnHandshakeConfirmed(ngtcp2_conn*, void* ud) {
  From(ud)->tls_spent_ = true;  // let go of once ngtcp2 has returned
  return 0;
}

int QConn::OnRecvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset,
                            const uint8_t* data, size_t n, void* ud) {
  // Without the session (the handshake is confirmed) what still comes is a session ticket, and
  // we resume no sessions.
  if (From(ud)->tls_ == nullptr) return 0;
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, n, ud);
}

int QConn::OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* d,
                            size_t n, void* ud, void*) {
  auto* c = From(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) {
    ngtcp2_conn_extend_max_stream_offset(c->conn_, id, n);
    ngtcp2_conn_extend_max_offset(c->conn_, n);
    return 0;
  }
  it->second->OnData(d, n, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  return 0;
}

int QConn::OnStreamOpen(ngtcp2_conn* conn, int64_t id, void* ud) {
  auto* c = From(ud);
  if (!ngtcp2_is_bidi_stream(id)) return 0;  // the peer may not open any (limit 0)
  auto s = std::make_shared<QStream>(c->Self(), id, c->strand_);
  s->inbound_ = true;
  c->streams_[id] = s;
  c->num_streams_++;
  c->incoming_.push_back(s);
  return 0;
}

int QConn::OnStreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* ud, void*) {
  auto* c = From(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  it->second->OnClosed();
  // The peer's stream credit is renewed as its streams end.
  if (it->second->inbound_) ngtcp2_conn_extend_max_streams_bidi(c->conn_, 1);
  c->streams_.erase(it);
  c->num_streams_--;
  return 0;
}

int QConn::OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
  auto* c = From(ud);
  if (auto it = c->streams_.find(id); it != c->streams_.end()) it->second->OnPeerReset();
  return 0;
}

int QConn::OnStopSending(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  auto* c = From(ud);
  if (auto it = c->streams_.find(id); it != c->streams_.end()) {
    it->second->OnStopSending();
    // The peer reads no more: give up the write side (sends RESET_STREAM), after this callback.
    auto self = c->Self();
    asio::post(c->strand_, [self, id]() { self->ShutdownStream(id, true); });
  }
  return 0;
}

int QConn::OnAcked(ngtcp2_conn*, int64_t id, uint64_t off, uint64_t n, void* ud, void*) {
  auto* c = From(ud);
  if (auto it = c->streams_.find(id); it != c->streams_.end()) it->second->OnAcked(off + n);
  return 0;
}

int QConn::OnExtendStreams(ngtcp2_conn*, uint64_t, void* ud) {
  From(ud)->open_w_.Notify();
  return 0;
}

int QConn::OnExtendStreamData(ngtcp2_conn*, int64_t, uint64_t, void* ud, void*) {
  From(ud)->ScheduleFlush();
  return 0;
}

int QConn::OnNewCID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* ud) {
  auto* c = From(ud);
  auto b = RandomBytes(len);
  ngtcp2_cid_init(cid, reinterpret_cast<const uint8_t*>(b.data()), len);
  RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  c->ep_->Register(b, c->Self());
  c->cid_keys_.push_back(b);
  return 0;
}

int QConn::OnRemoveCID(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = From(ud);
  auto k = CIDKey(cid->data, cid->datalen);
  c->ep_->Unregister(k);
  std::erase(c->cid_keys_, k);
  return 0;
}

// ------------------------------------------------------------------ connection

void QConn::Init(const ngtcp2_pkt_hd* hd, const ngtcp2_cid* odcid) {
  ngtcp2_callbacks cb{};
  cb.recv_crypto_data = OnRecvCryptoData;
  cb.handshake_confirmed = OnHandshakeConfirmed;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Rand;
  cb.get_new_connection_id = OnNewCID;
  cb.remove_connection_id = OnRemoveCID;
  cb.handshake_completed = OnHandshakeCompleted;
  cb.recv_stream_data = OnRecvStreamData;
  cb.stream_open = OnStreamOpen;
  cb.stream_close = OnStreamClose;
  cb.stream_reset = OnStreamReset;
  cb.stream_stop_sending = OnStopSending;
  cb.acked_stream_data_offset = OnAcked;
  cb.extend_max_local_streams_bidi = OnExtendStreams;
  cb.extend_max_stream_data = OnExtendStreamData;
  if (client_) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  const Options& o = ep_->Opts();
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.max_window = o.ConnWindow;
  settings.max_stream_window = o.StreamWindow;
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(o.HandshakeTimeout.count()) * NGTCP2_MILLISECONDS;
  settings.max_tx_udp_payload_size = kMaxPacket;
  if (loopback_) {
    // Sizes beyond the standard ladder that path MTU discovery climbs: the buffer handed to
    // ngtcp2 bounds each packet (kMaxPacket until the peer's limit is known).
    settings.max_tx_udp_payload_size = kLoopbackPacket;
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
  }
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = 1024 * 1024;
  params.initial_max_stream_data_bidi_remote = 1024 * 1024;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = 4 * 1024 * 1024;
  params.initial_max_streams_bidi = o.MaxStreams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(o.IdleTimeout.count()) * NGTCP2_MILLISECONDS;
  params.active_connection_id_limit = 4;

  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local_ep_.data());
  path.local.addrlen = static_cast<ngtcp2_socklen>(local_ep_.size());
  path.remote.addr = const_cast<sockaddr*>(remote_ep_.data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote_ep_.size());

  auto scid_bytes = RandomBytes(kCIDLen);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, reinterpret_cast<const uint8_t*>(scid_bytes.data()), kCIDLen);
  int rv;
  if (client_) {
    auto dcid_bytes = RandomBytes(18);
    ngtcp2_cid dcid;
    ngtcp2_cid_init(&dcid, reinterpret_cast<const uint8_t*>(dcid_bytes.data()), dcid_bytes.size());
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                &params, nullptr, this);
  } else {
    if (odcid != nullptr) {
      // The client validated its address: our transport parameters must name both its first
      // destination and the one our Retry gave it, or it refuses the handshake.
      params.original_dcid = *odcid;
      params.retry_scid = hd->dcid;
      params.retry_scid_present = 1;
      settings.token = hd->token;
    } else {
      params.original_dcid = hd->dcid;
    }
    rv = ngtcp2_conn_server_new(&conn_, &hd->scid, &scid, &path, hd->version, &cb, &settings,
                                &params, nullptr, this);
  }
  if (rv != 0) throw Error(std::string("quic: ") + ngtcp2_strerror(rv));
  ep_->Register(scid_bytes, Self());
  cid_keys_.push_back(scid_bytes);
  if (!client_) {
    auto odcid = CIDKey(hd->dcid.data, hd->dcid.datalen);
    ep_->Register(odcid, Self());
    cid_keys_.push_back(odcid);
  }

  if (gnutls_init(&tls_, (client_ ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA) !=
      0)
    throw Error("quic: gnutls_init");
  if (gnutls_priority_set(tls_, ep_->Priority()) != 0) throw Error("quic: TLS priority");
  if ((client_ ? ngtcp2_crypto_gnutls_configure_client_session(tls_)
               : ngtcp2_crypto_gnutls_configure_server_session(tls_)) != 0)
    throw Error("quic: TLS configuration");
  gnutls_session_set_ptr(tls_, &ref_);
  gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, ep_->Cred());
  if (!client_) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(tls_, VerifyCb);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(tlsid::kALPN.data())),
                      static_cast<unsigned>(tlsid::kALPN.size())};
  gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  if (o.KeepAlive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(o.KeepAlive.count()) * NGTCP2_MILLISECONDS);
}

awaitable<void> QConn::WaitHandshake(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!handshake_done_ && !torn_) {
    if (Clock::now() >= deadline) {
      CloseNow(0, "handshake timed out");
      throw Error(Errc::kTimeout, "quic: handshake timed out");
    }
    co_await hs_w_.Wait(deadline);
  }
  if (!handshake_done_) {
    if (mismatch_) throw Error(Errc::kPeerIDMismatch, verify_error_);
    throw Error(Errc::kHandshake, "quic handshake: " + HandshakeError());
  }
}

awaitable<std::shared_ptr<Stream>> QConn::OpenImpl() {
  for (;;) {
    if (torn_) throw Error(Errc::kClosed, "quic: connection closed");
    if (num_streams_ >= ep_->Opts().MaxStreams) throw Error(Errc::kLimit, "quic: too many streams");
    int64_t id;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<QStream>(Self(), id, strand_);
      streams_[id] = s;
      num_streams_++;
      co_return s;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      throw Error(Errc::kClosed, std::string("quic: ") + ngtcp2_strerror(rv));
    co_await open_w_.Wait(Clock::now() + std::chrono::seconds(10));
  }
}

void QConn::Recv(const uint8_t* data, size_t n, const udp::endpoint& from) {
  if (torn_) return;
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local_ep_.data());
  path.local.addrlen = static_cast<ngtcp2_socklen>(local_ep_.size());
  path.remote.addr = const_cast<sockaddr*>(from.data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, n, Now());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) return Teardown("closed by peer");
    if (rv == NGTCP2_ERR_DROP_CONN) return Teardown("dropped");
    if (rv == NGTCP2_ERR_CRYPTO && verify_error_.empty()) {
      verify_error_ = std::string("TLS alert ") + std::to_string(ngtcp2_conn_get_tls_alert(conn_));
    }
    if (close_reason_.empty()) close_reason_ = ngtcp2_strerror(rv);
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    }
    SendClose(ccerr);
    return Teardown(HandshakeError());
  }
  if (tls_spent_ && tls_ != nullptr) {
    // Keys and key updates live in ngtcp2; the session (several KiB) only held the handshake.
    ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
    gnutls_deinit(tls_);
    tls_ = nullptr;
  }
  if (!incoming_.empty()) {
    auto self = Self();
    asio::post(strand_, [self]() { self->DeliverStreams(); });
  }
  if (handshake_done_ && !announced_) {
    announced_ = true;
    if (!client_) {
      ticket_.reset();
      ep_->Ready(MakeConn());
    }
  }
}

int QConn::Flush() {
  if (torn_ || conn_ == nullptr) return 0;
  uint8_t* batch = TxBuffer();
  ngtcp2_path_storage ps, run_ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_path_storage_zero(&run_ps);
  ngtcp2_pkt_info pi{};
  // The streams with something to send, taken in turn so that one busy stream cannot starve the
  // others.
  rr_.clear();
  for (auto& [_, s] : streams_) {
    s->blocked_ = false;
    if (s->WantsSend()) rr_.push_back(s);
  }
  if (!rr_.empty()) std::rotate(rr_.begin(), rr_.begin() + (rr_next_++ % rr_.size()), rr_.end());
  auto& order = rr_;
  size_t idx = 0;
  int packets = 0;
  auto ts = Now();
  // The run being built in batch: `segments` datagrams of `segment` bytes (the last may be
  // shorter, and then ends it), all to one path.
  size_t used = 0, segment = 0, segments = 0;
  // Once confirmed: until then a datagram may carry an Initial packet, which ngtcp2 pads to the
  // full buffer, and the peer's decryption buffer would grow to that size for good.
  if (loopback_ && tls_spent_ && packet_ == kMaxPacket) {
    if (const auto* rp = ngtcp2_conn_get_remote_transport_params(conn_))
      packet_ = std::clamp<size_t>(rp->max_udp_payload_size, kMaxPacket, kLoopbackPacket);
  }
  const size_t quantum = std::max<size_t>(ngtcp2_conn_get_send_quantum(conn_), packet_);
  const size_t max_segments =
      std::clamp<size_t>(quantum / packet_, 1, std::min(kMaxSegments, kBatchBytes / packet_));
  auto send_run = [&] {
    if (segments == 0) return;
    ep_->Send(run_ps.path, batch, used, segments > 1 ? segment : 0);
    // Paced from the handshake's end on: before it ngtcp2 has no RTT sample and paces by its
    // initial guess (333 ms), and a client's first Initial alone held its certificate and
    // Finished back by some 30 ms, long enough for the server's pending handshakes from one
    // source to fill their budget and push out connections the client already used.
    if (handshake_done_) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    used = segment = segments = 0;
  };
  for (;;) {
    QStream* s = nullptr;
    while (idx < order.size()) {
      auto* cand = order[idx].get();
      if (!cand->blocked_ && cand->WantsSend()) {
        s = cand;
        break;
      }
      idx++;
    }
    ngtcp2_vec vec[16];
    size_t nvec = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    if (s) {
      sid = s->id_;
      nvec = s->Pending(vec, 16);
      if (s->FinReady() && s->sent_ + [&] {
            uint64_t t = 0;
            for (size_t i = 0; i < nvec; i++) t += vec[i].len;
            return t;
          }() == s->written_)
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    auto nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, batch + used, packet_, &ndatalen,
                                            flags, sid, nvec ? vec : nullptr, nvec, ts);
    if (nwrite < 0) {
      if (s && (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
                nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        s->blocked_ = true;
        continue;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        if (s && ndatalen >= 0) {
          s->sent_ += static_cast<uint64_t>(ndatalen);
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent_ == s->written_)
            s->fin_sent_ = true;
          if (!s->WantsSend()) idx++;
        }
        continue;
      }
      send_run();
      rr_.clear();
      close_reason_ = ngtcp2_strerror(static_cast<int>(nwrite));
      CloseNow(0, close_reason_);
      return packets;
    }
    if (s && ndatalen >= 0) {
      s->sent_ += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent_ == s->written_) s->fin_sent_ = true;
    }
    if (nwrite == 0) break;
    const size_t n = static_cast<size_t>(nwrite);
    packets++;
    if (segments > 0 && (n > segment || !ngtcp2_path_eq(&ps.path, &run_ps.path))) {
      // It cannot join the run: the run leaves first, and this packet starts the next.
      std::memmove(batch, batch + used, n);
      send_run();
    }
    if (segments == 0) {
      segment = n;
      ngtcp2_path_copy(&run_ps.path, &ps.path);
    }
    used += n;
    segments++;
    if (n < segment || segments >= max_segments) send_run();
    // A long burst yields to other work on the strand now and then.
    if (packets >= 128) {
      send_run();
      ScheduleFlush();
      break;
    }
  }
  send_run();
  rr_.clear();
  ArmTimer();
  return packets;
}

void QConn::ArmTimer() {
  if (torn_) return;
  const auto expiry = ngtcp2_conn_get_expiry(conn_);
  // Re-arming costs a cancellation and a new wait, and the expiry moves with nearly every
  // packet: the timer is only brought forward. One that fires early finds nothing due and is
  // set again for the real expiry.
  if (timer_armed_ && expiry >= timer_at_) return;
  const auto now = Now();
  auto wait = expiry > now ? std::chrono::nanoseconds(expiry - now) : std::chrono::nanoseconds(0);
  if (expiry == UINT64_MAX) wait = std::chrono::hours(1);
  timer_armed_ = true;
  timer_at_ = expiry;
  timer_.expires_after(wait);
  std::weak_ptr<QConn> weak = Self();
  timer_.async_wait([weak](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // re-armed (or torn down) meanwhile
    auto self = weak.lock();
    if (!self || self->torn_) return;
    self->timer_armed_ = false;
    if (ec) return;
    const auto now = Now();
    if (ngtcp2_conn_get_expiry(self->conn_) <= now) {
      int rv = ngtcp2_conn_handle_expiry(self->conn_, now);
      if (rv != 0) {
        if (rv == NGTCP2_ERR_IDLE_CLOSE) return self->Teardown("idle time-out");
        if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return self->Teardown("handshake timed out");
        return self->CloseNow(0, ngtcp2_strerror(rv));
      }
    }
    self->Flush();
  });
}

void QConn::CloseNow(uint64_t app_code, const std::string& reason) {
  if (torn_) return;
  if (conn_ != nullptr && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, app_code, nullptr, 0);
    SendClose(ccerr);
  }
  Teardown(reason);
}

void QConn::SendClose(const ngtcp2_connection_close_error& ccerr) {
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto w = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr, Now());
  if (w > 0) ep_->Send(ps.path, buf, static_cast<size_t>(w));
}

void QConn::Teardown(const std::string& reason) {
  if (torn_) return;
  torn_ = true;
  closed_flag_ = true;
  if (close_reason_.empty()) close_reason_ = reason;
  timer_.cancel();
  hs_w_.Notify();
  open_w_.Notify();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [_, s] : streams) s->OnConnClosed();
  num_streams_ = 0;
  incoming_.clear();
  auto self = Self();
  for (const auto& k : cid_keys_) ep_->Unregister(k);
  cid_keys_.clear();
  ticket_.reset();
  ep_->ConnGone(this);
  if (on_close_) {
    asio::post(strand_, [self, reason]() {
      if (self->on_close_) self->on_close_(reason);
    });
  }
}

// ------------------------------------------------------------------ endpoint

void Endpoint::Close() {
  auto self = shared_from_this();
  asio::post(strand_, [self]() {
    if (self->closed_) return;
    self->closed_ = true;
    self->queue_.closed = true;
    self->queue_.waiter.Notify();
    for (auto& c : self->queue_.ready) c.session->Close();
    self->queue_.ready.clear();
    std::vector<std::shared_ptr<QConn>> all;
    for (auto& [_, c] : self->conns_) all.push_back(c);
    for (auto& c : all) c->CloseNow(0, "endpoint closed");
    self->conns_.clear();
    boost::system::error_code ec;
    self->sock_.close(ec);
  });
}

void Endpoint::Abandon() {
  closed_ = true;
  queue_.closed = true;
  queue_.ready.clear();
  touched_.clear();
  auto conns = std::move(conns_);
  conns_.clear();
  for (auto& [_, c] : conns) c->Abandon();
}

void Endpoint::ConnGone(QConn*) {
  if (!server_) {
    // The socket of a dial serves its one connection only.
    closed_ = true;
    boost::system::error_code ec;
    sock_.close(ec);
  }
}

void Endpoint::Ready(Conn c) {
  if (closed_ || queue_.ready.size() >= kAcceptBacklog) {
    c.session->Close();
    return;
  }
  queue_.ready.push_back(std::move(c));
  queue_.waiter.Notify();
}

awaitable<void> Endpoint::ReceiveLoop() {
  auto self = shared_from_this();
  udp::endpoint from, to;
  while (!closed_) {
    boost::system::error_code ec;
    co_await sock_.async_wait(udp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
    if (closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;
    }
    touched_.clear();
    // What has arrived, taken before writing, so that acknowledgements are batched. ICMP errors
    // and the like are skipped: the connections time out on their own.
    uint8_t* buf = RxBuffer();
    for (int i = 0; i < 33 && !closed_; i++) {
      size_t segment = 0;
      size_t n = ReceiveOne(buf, 65536, from, to, segment, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::bad_descriptor) break;
      if (ec) continue;
      if (segment == 0 || segment >= n) {
        Dispatch(buf, n, from, to);
        continue;
      }
      for (size_t off = 0; off < n && !closed_; off += segment)
        Dispatch(buf + off, std::min(segment, n - off), from, to);
    }
    auto flush = std::move(touched_);
    touched_.clear();
    for (auto& c : flush) c->Flush();
  }
}

size_t Endpoint::ReceiveOne(uint8_t* buf, size_t cap, udp::endpoint& from, udp::endpoint& to,
                            size_t& segment, boost::system::error_code& ec) {
  ec.clear();
  segment = 0;
  iovec iov{buf, cap};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_name = from.data();
  msg.msg_namelen = static_cast<socklen_t>(from.capacity());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(sock_.native_handle(), &msg, MSG_DONTWAIT);
  if (n < 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
  from.resize(msg.msg_namelen);
  to = local_;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) segment = static_cast<size_t>(size);
    } else if (!any_) {
      continue;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      to = udp::endpoint(asio::ip::address_v4(ntohl(pi.ipi_addr.s_addr)), local_.port());
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &pi.ipi6_addr, b.size());
      to = udp::endpoint(asio::ip::address_v6(b), local_.port());
    }
  }
  return static_cast<size_t>(n);
}

void Endpoint::Send(const ngtcp2_path& path, const uint8_t* data, size_t n, size_t segment) {
  const int fd = sock_.native_handle();
  const sockaddr* src = path.local.addr;
  const bool v4 = src != nullptr && src->sa_family == AF_INET;
  const bool v6 = src != nullptr && src->sa_family == AF_INET6;
  const bool specific =
      (v4 && reinterpret_cast<const sockaddr_in*>(src)->sin_addr.s_addr != htonl(INADDR_ANY)) ||
      (v6 && !IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(src)->sin6_addr));
  const bool run = segment > 0 && segment < n;
  if (run && !gso_) {
    for (size_t off = 0; off < n; off += segment)
      Send(path, data + off, std::min(segment, n - off));
    return;
  }
  if ((!any_ || !specific) && !run) {
    ::sendto(fd, data, n, MSG_DONTWAIT, path.remote.addr, path.remote.addrlen);
    return;
  }
  iovec iov{const_cast<uint8_t*>(data), n};
  alignas(
      cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = path.remote.addr;
  msg.msg_namelen = path.remote.addrlen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  size_t used = 0;
  auto put = [&](int level, int type, const auto& info) {
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    used += CMSG_SPACE(sizeof info);
    c = reinterpret_cast<cmsghdr*>(control + used);
  };
  // From the address of ours that the connection was reached at.
  if (any_ && specific && v4) {
    in_pktinfo pi{};
    pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(src)->sin_addr;
    put(IPPROTO_IP, IP_PKTINFO, pi);
  } else if (any_ && specific) {
    in6_pktinfo pi{};
    pi.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(src)->sin6_addr;
    put(IPPROTO_IPV6, IPV6_PKTINFO, pi);
  }
  if (run) put(IPPROTO_UDP, UDP_SEGMENT, static_cast<uint16_t>(segment));
  msg.msg_controllen = used;
  if (::sendmsg(fd, &msg, MSG_DONTWAIT) < 0 && run && errno != EAGAIN && errno != EWOULDBLOCK &&
      errno != ENOBUFS) {
    // No segmentation offload on this path (an old kernel, a device without it): one datagram
    // at a time from now on.
    gso_ = false;
    Send(path, data, n, segment);
  }
}

void Endpoint::Dispatch(const uint8_t* data, size_t n, const udp::endpoint& from,
                        const udp::endpoint& to) {
  if (n == 0) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCIDLen);
  if (rv != 0) return;  // not QUIC v1 we could answer: dropped
  auto it = conns_.find(CIDKey(vc.dcid, vc.dcidlen));
  std::shared_ptr<QConn> c;
  if (it != conns_.end()) {
    c = it->second;
  } else {
    if (!server_) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, n) != 0) return;
    if (hd.version != NGTCP2_PROTO_VER_V1 || hd.type != NGTCP2_PKT_INITIAL) return;
    const std::string_view token(reinterpret_cast<const char*>(hd.token.base), hd.token.len);
    std::optional<ngtcp2_cid> odcid;
    if (RetryTokens::LooksLikeRetryToken(token)) {
      // After a Retry: the token must be ours, fresh, for this address and this connection ID.
      // A client may not be sent a second Retry, so a bad one ends the attempt.
      odcid = ProcessRetryTokens().Check(
          token, from.data(), static_cast<socklen_t>(from.size()), hd.dcid,
          std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.RetryTokenLifetime), Now());
      if (!odcid) return SendInvalidToken(hd, from, to);
    } else if (budget_.Pending() >= retry_at_) {
      // Under pressure (any other token is treated as none: we hand out no others).
      return SendRetry(hd, from, to);
    }
    auto a = from.address();
    std::string bytes;
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      bytes.assign(b.begin(), b.end());
    } else {
      auto b = a.to_v6().to_bytes();
      bytes.assign(b.begin(), b.end());
    }
    c = std::make_shared<QConn>(shared_from_this(), from, false, std::nullopt, to);
    std::weak_ptr<QConn> weak = c;
    auto ticket = budget_.Admit(HandshakeBudget::SourceOf(bytes), [weak, strand = strand_] {
      asio::post(strand, [weak] {
        if (auto e = weak.lock()) e->Teardown("handshake pushed out: too many pending");
      });
    });
    if (!ticket) return;  // shed load; the client retries
    c->HoldTicket(std::move(ticket));
    try {
      c->Init(&hd, odcid ? &*odcid : nullptr);
    } catch (const std::exception&) {
      c->Teardown("connection setup failed");  // it may be registered already
      return;
    }
    c->Recv(data, n, from);
    // A first packet that opened nothing (it did not decrypt) must not hold a handshake slot
    // until the time-out: a client's real Initial always gets an answer.
    if (c->Flush() == 0) c->Teardown("first packet not understood");
    return;
  }
  c->Recv(data, n, from);
  if (std::find(touched_.begin(), touched_.end(), c) == touched_.end()) touched_.push_back(c);
}

void Endpoint::SendTo(const udp::endpoint& remote, const udp::endpoint& local, const uint8_t* data,
                      size_t n) {
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local.data());
  path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path.remote.addr = const_cast<sockaddr*>(remote.data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  Send(path, data, n);
}

void Endpoint::SendRetry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from,
                         const udp::endpoint& to) {
  // The client's destination must be one it may use to derive keys; a shorter one is no
  // client's (ngtcp2_accept lets it through for other servers' sake).
  if (hd.dcid.datalen < NGTCP2_MIN_INITIAL_DCIDLEN) return;
  auto scid_bytes = RandomBytes(kCIDLen);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, reinterpret_cast<const uint8_t*>(scid_bytes.data()), kCIDLen);
  auto token = ProcessRetryTokens().Make(from.data(), static_cast<socklen_t>(from.size()), scid,
                                         hd.dcid, Now());
  if (token.empty()) return;
  uint8_t buf[kMaxPacket];
  auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid,
                                     reinterpret_cast<const uint8_t*>(token.data()), token.size());
  if (n > 0) SendTo(from, to, buf, static_cast<size_t>(n));
}

void Endpoint::SendInvalidToken(const ngtcp2_pkt_hd& hd, const udp::endpoint& from,
                                const udp::endpoint& to) {
  uint8_t buf[kMaxPacket];
  auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n > 0) SendTo(from, to, buf, static_cast<size_t>(n));
}

class QListener : public Listener {
 public:
  explicit QListener(std::shared_ptr<Endpoint> ep)
      : ep_(std::move(ep)), addr_(ToMultiaddr(ep_->Local())) {}
  ~QListener() override { Close(); }
  awaitable<Conn> Accept() override {
    auto ep = ep_;
    auto f = [ep]() -> awaitable<Conn> {
      auto& q = ep->Queue();
      for (;;) {
        if (q.closed) throw Error(Errc::kClosed, "quic: listener closed");
        if (!q.ready.empty()) {
          Conn c = std::move(q.ready.front());
          q.ready.pop_front();
          if (c.session->IsClosed()) continue;
          co_return c;
        }
        co_await q.waiter.Wait();
      }
    };
    auto op = detail::RunOn(ep->GetStrand(), std::move(f));
    co_return co_await std::move(op);
  }
  Multiaddr Addr() const override { return addr_; }
  void Close() override { ep_->Close(); }

 private:
  std::shared_ptr<Endpoint> ep_;
  Multiaddr addr_;
};

// Every endpoint made on one io_context. An endpoint and its connections hold each other until
// the connection ends or the endpoint closes, both on the strand; when the io_context goes away
// with a handshake still waiting, or a Close still queued, neither ever runs. Its shutdown (no
// thread runs the loop then) lets go of them here.
class EndpointRegistry : public asio::execution_context::service {
 public:
  using key_type = EndpointRegistry;
  static inline asio::execution_context::id id;
  explicit EndpointRegistry(asio::execution_context& ctx) : service(ctx) {}
  void Add(const std::shared_ptr<Endpoint>& e) {
    std::lock_guard lock(mu_);
    std::erase_if(endpoints_, [](const std::weak_ptr<Endpoint>& w) { return w.expired(); });
    endpoints_.push_back(e);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Endpoint>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(endpoints_);
    }
    for (auto& w : all)
      if (auto e = w.lock()) e->Abandon();
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Endpoint>> endpoints_;
};

class QTransport : public Transport {
 public:
  QTransport(asio::io_context& ioc, const PrivateKey& key, Options opts)
      : ioc_(ioc),
        key_(key),
        opts_(opts),
        cred_(std::make_shared<Credentials>(key, opts_)),
        registry_(asio::use_service<EndpointRegistry>(ioc)) {}
  bool CanDial(const Multiaddr& a) const override { return IsQuicAddr(a); }
  bool CanListen(const Multiaddr& a) const override { return IsQuicAddr(a); }
  awaitable<Conn> Dial(Multiaddr a, std::optional<PeerId> expected) override {
    auto remote = ToEndpoint(a);
    if (!remote) throw Error(Errc::kDialFailed, "quic: cannot dial " + a.ToString());
    // From a listening socket when one fits, so that the peer (and a NAT on the way) sees the
    // port we listen on: what hole punching needs. A socket of its own otherwise.
    auto ep = ListenerFor(*remote);
    const bool own = !ep;
    if (own) {
      ep = std::make_shared<Endpoint>(ioc_, cred_, key_, opts_, false);
      ep->Bind(udp::endpoint(remote->address().is_v6() ? udp::v6() : udp::v4(), 0));
      registry_.Add(ep);
      ep->Start();
    }
    auto timeout = opts_.HandshakeTimeout;
    auto dial = [ep, r = *remote, expected, timeout]() -> awaitable<Conn> {
      auto c = std::make_shared<QConn>(ep, r, true, expected);
      try {
        c->Init(nullptr);
        c->Flush();
        co_await c->WaitHandshake(timeout);
      } catch (...) {
        // Failed or given up on (cancelled): on a listening socket the connection would stay
        // registered until its handshake timer ran out.
        c->CloseNow(0, "dial abandoned");
        throw;
      }
      co_return c->MakeConn();
    };
    try {
      auto op = detail::RunOn(ep->GetStrand(), std::move(dial));
      co_return co_await std::move(op);
    } catch (...) {
      if (own) ep->Close();
      throw;
    }
  }
  bool SendPriming(const Multiaddr& a) override {
    std::optional<udp::endpoint> remote;
    try {
      remote = ToEndpoint(a);
    } catch (const std::exception&) {
    }
    if (!remote) return false;
    auto ep = ListenerFor(*remote);
    if (!ep) return false;
    ep->SendRaw(*remote, RandomBytes(kPrimingBytes));
    return true;
  }
  std::unique_ptr<Listener> Listen(const Multiaddr& a) override {
    auto local = ToEndpoint(a);
    if (!local) throw Error("quic: cannot listen on " + a.ToString());
    auto ep = std::make_shared<Endpoint>(ioc_, cred_, key_, opts_, true);
    ep->Bind(*local);
    registry_.Add(ep);
    ep->Start();
    {
      std::lock_guard lock(mu_);
      listening_.push_back(ep);
    }
    return std::make_unique<QListener>(ep);
  }

 private:
  // A listening endpoint that can reach remote: same family, and bound to the unspecified
  // address or to a loopback one exactly when remote is loopback too.
  std::shared_ptr<Endpoint> ListenerFor(const udp::endpoint& remote) {
    std::lock_guard lock(mu_);
    std::erase_if(listening_, [](const std::weak_ptr<Endpoint>& w) {
      auto e = w.lock();
      return !e || e->IsClosed();
    });
    for (const auto& w : listening_) {
      auto e = w.lock();
      const auto local = e->Local().address();
      if (local.is_v6() != remote.address().is_v6()) continue;
      if (local.is_unspecified() || local.is_loopback() == remote.address().is_loopback()) return e;
    }
    return nullptr;
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Endpoint>> listening_;
  asio::io_context& ioc_;
  PrivateKey key_;
  Options opts_;
  std::shared_ptr<Credentials> cred_;
  EndpointRegistry& registry_;
};

}  // namespace

std::shared_ptr<Transport> NewTransport(asio::io_context& ioc, const PrivateKey& key,
                                        Options opts) {
  return std::make_shared<QTransport>(ioc, key, opts);
}

bool IsQuicAddr(const Multiaddr& a) { return ToEndpoint(a).has_value(); }

}  // namespace libp2p::quic
