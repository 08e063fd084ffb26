#include "lib/libp2p/transport/quic/handshake_dropper.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace libp2p::quic_testing {
namespace {

uint64_t Now() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void Random(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

sockaddr_in V4(const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1)
    throw std::runtime_error("dropper: bad address " + ip);
  return sa;
}

struct Socket {
  int fd = -1;
  sockaddr_in local{};
  explicit Socket(const std::string& src) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    local = V4(src, 0);
    socklen_t len = sizeof local;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
      throw std::runtime_error("dropper: bind " + src + ": " + std::strerror(errno));
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  void Send(const sockaddr_in& to, const uint8_t* p, size_t n) const {
    ::sendto(fd, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // One datagram, or empty after wait.
  std::vector<uint8_t> Receive(std::chrono::milliseconds wait) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    std::vector<uint8_t> buf(65536);
    auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
};

// An ngtcp2 client connection with its TLS session; it never gets further than its Initial.
class Client {
 public:
  Client(const sockaddr_in& local, const sockaddr_in& remote, const ngtcp2_cid* dcid,
         const std::vector<uint8_t>& token)
      : local_(local), remote_(remote) {
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) {
      return static_cast<Client*>(r->user_data)->conn_;
    };
    ref_.user_data = this;
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* d, size_t n, const ngtcp2_rand_ctx*) { Random(d, n); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* tok, size_t len, void*) {
      uint8_t b[NGTCP2_MAX_CIDLEN];
      Random(b, len);
      ngtcp2_cid_init(cid, b, len);
      Random(tok, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = Now();
    if (!token.empty())
      settings.token = ngtcp2_vec{const_cast<uint8_t*>(token.data()), token.size()};
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 16;
    params.initial_max_data = 1 << 20;
    params.initial_max_stream_data_bidi_local = 1 << 20;
    uint8_t b[18];
    Random(b, sizeof b);
    ngtcp2_cid scid, first;
    ngtcp2_cid_init(&scid, b, 16);
    Random(b, sizeof b);
    ngtcp2_cid_init(&first, b, sizeof b);
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<sockaddr*>(&local_);
    path.local.addrlen = sizeof local_;
    path.remote.addr = reinterpret_cast<sockaddr*>(&remote_);
    path.remote.addrlen = sizeof remote_;
    if (ngtcp2_conn_client_new(&conn_, dcid ? dcid : &first, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                               &settings, &params, nullptr, this) != 0)
      throw std::runtime_error("dropper: ngtcp2_conn_client_new");
    if (gnutls_certificate_allocate_credentials(&cred_) != 0 ||
        gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
        gnutls_priority_set_direct(tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE",
                                   nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0)
      throw std::runtime_error("dropper: TLS");
    gnutls_session_set_ptr(tls_, &ref_);
    gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("libp2p")), 6};
    gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  }
  ~Client() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }

  // Everything the connection has to send now, from s.
  void Flush(const Socket& s) {
    uint8_t buf[1500];
    for (int i = 0; i < 8; i++) {
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, buf, sizeof buf, Now());
      if (n <= 0) return;
      s.Send(remote_, buf, static_cast<size_t>(n));
    }
  }

  // What a datagram from the server means to this connection.
  Answer Read(const std::vector<uint8_t>& d) {
    if (d.empty()) return Answer::kNothing;
    if ((d[0] & 0x80) == 0 || d.size() < 5) return Answer::kOther;
    if (d[1] == 0 && d[2] == 0 && d[3] == 0 && d[4] == 0)
      return Answer::kOther;  // version negotiation
    const int type = (d[0] >> 4) & 3;
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<sockaddr*>(&local_);
    path.local.addrlen = sizeof local_;
    path.remote.addr = reinterpret_cast<sockaddr*>(&remote_);
    path.remote.addrlen = sizeof remote_;
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, d.data(), d.size(), Now());
    if (type == 3) return Answer::kRetry;
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn_, &cc);
      return cc.error_code == NGTCP2_INVALID_TOKEN ? Answer::kInvalidToken : Answer::kOther;
    }
    return type == 0 ? Answer::kHandshake : Answer::kOther;
  }

 private:
  sockaddr_in local_, remote_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
};

// The source connection ID and the token of a Retry packet (QUIC v1 long header).
bool ParseRetry(const std::vector<uint8_t>& d, ngtcp2_cid& scid, std::vector<uint8_t>& token) {
  size_t p = 5;
  if (d.size() < p + 1) return false;
  size_t dcil = d[p++];
  p += dcil;
  if (d.size() < p + 1) return false;
  size_t scil = d[p++];
  if (scil > NGTCP2_MAX_CIDLEN || d.size() < p + scil + 16) return false;
  ngtcp2_cid_init(&scid, d.data() + p, scil);
  p += scil;
  token.assign(d.begin() + static_cast<long>(p), d.end() - 16);
  return !token.empty();
}

}  // namespace

const char* AnswerName(Answer a) {
  switch (a) {
    case Answer::kNothing:
      return "nothing";
    case Answer::kHandshake:
      return "handshake";
    case Answer::kRetry:
      return "retry";
    case Answer::kInvalidToken:
      return "invalid token";
    case Answer::kOther:
      return "other";
  }
  return "?";
}

DropResult DroppedHandshake(const std::string& src, const std::string& ip, uint16_t port,
                            const DropOptions& o) {
  DropResult r;
  const auto server = V4(ip, port);
  Socket s(src);
  Client c(s.local, server, nullptr, {});
  c.Flush(s);
  auto d = s.Receive(o.wait);
  r.first = c.Read(d);
  if (r.first != Answer::kRetry || !o.follow_retry) return r;
  if (o.token_delay.count() > 0) std::this_thread::sleep_for(o.token_delay);
  if (o.alter_token) {
    // A fresh Initial to the Retry's connection ID, carrying the token with one byte flipped.
    ngtcp2_cid scid;
    std::vector<uint8_t> token;
    if (!ParseRetry(d, scid, token)) return r;
    token[token.size() / 2] ^= 0x01;
    Client forged(s.local, server, &scid, token);
    forged.Flush(s);
    r.last = forged.Read(s.Receive(o.wait));
    return r;
  }
  if (!o.token_from.empty()) {
    Socket other(o.token_from);
    c.Flush(other);  // the Initial with the token, from an address it was not given to
    r.last = c.Read(other.Receive(o.wait));
    return r;
  }
  c.Flush(s);
  r.last = c.Read(s.Receive(o.wait));
  return r;
}

}  // namespace libp2p::quic_testing
