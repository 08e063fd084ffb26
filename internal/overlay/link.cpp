// The link layer: dialled links with their connect loops and back-off, listeners and their
// incoming connections, and the handler that runs the handshake and hands a link to the router.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <random>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/overlay/handshake.h"
#include "internal/overlay/stream.h"
#include "internal/overlay/transport.h"

namespace velk::overlay {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const char* const kSelf = "cannot connect to self";
const char* const kRemoteClosed = "remote side closed the connection";
const char* const kClosedConn = "use of closed network connection";

std::string percentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) throw Error("invalid URL escape");
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) throw Error("invalid URL escape");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// Splits "host:port" or "[v6]:port".
std::pair<std::string, std::string> splitHostPort(std::string_view hp) {
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':')
      throw Error(fmt::format("address {}: missing port in address", hp));
    return {std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2))};
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos)
    throw Error(fmt::format("address {}: missing port in address", hp));
  if (hp.substr(0, colon).find(':') != std::string_view::npos)
    throw Error(fmt::format("address {}: too many colons in address", hp));
  return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

int parsePort(const std::string& p) {
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
    throw Error(fmt::format("invalid port {}", Quote(p)));
  int v = std::stoi(p);
  if (v > 65535) throw Error(fmt::format("invalid port {}", Quote(p)));
  return v;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Connects to one address within 5 seconds.
int connectTimeout(const sockaddr* sa, socklen_t len) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw Error(fmt::format("socket: {}", std::strerror(errno)));
  if (::connect(fd, sa, len) != 0 && errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    throw Error(fmt::format("dial tcp: {}", std::strerror(e)));
  }
  pollfd p{fd, POLLOUT, 0};
  int r = ::poll(&p, 1, 5000);
  int err = 0;
  socklen_t elen = sizeof err;
  if (r <= 0) {
    ::close(fd);
    throw Error("dial tcp: i/o timeout");
  }
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
  if (err != 0) {
    ::close(fd);
    throw Error(fmt::format("dial tcp: {}", std::strerror(err)));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Resolves the host, drops unspecified and multicast addresses, dials them in order.
int findSuitableIP(const parsedURI& u) {
  parsePort(u.port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &res);
  if (rc != 0) throw Error(fmt::format("lookup {}: {}", u.host, gai_strerror(rc)));
  std::vector<std::pair<sockaddr_storage, socklen_t>> addrs;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      uint32_t ip = ntohl(in->sin_addr.s_addr);
      if (ip == 0 || (ip >> 28) == 0xE) continue;
    } else if (a->ai_family == AF_INET6) {
      auto* in = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      if (IN6_IS_ADDR_UNSPECIFIED(&in->sin6_addr) || IN6_IS_ADDR_MULTICAST(&in->sin6_addr))
        continue;
    } else {
      continue;
    }
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
    addrs.emplace_back(ss, a->ai_addrlen);
  }
  ::freeaddrinfo(res);
  if (addrs.empty()) throw Error("no suitable IPs found");
  std::string last;
  for (auto& [ss, len] : addrs) {
    try {
      return connectTimeout(reinterpret_cast<sockaddr*>(&ss), len);
    } catch (const Error& e) {
      last = e.what();
    }
  }
  throw Error(last);
}

}  // namespace

std::chrono::milliseconds backoffWait(int counter, std::chrono::milliseconds max_backoff,
                                      double random) {
  auto d = std::min<std::chrono::milliseconds>(
      max_backoff, std::chrono::milliseconds(1000LL << std::clamp(counter, 0, 22)));
  return std::chrono::milliseconds(
      static_cast<int64_t>(d.count() * 0.75 + d.count() * 0.5 * random));
}

linkOptions parseOptions(std::string_view query) {
  linkOptions o;
  std::set<std::string> seen;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view part = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key, value;
    try {
      key = percentDecode(part.substr(0, eq));
      value = eq == std::string_view::npos ? "" : percentDecode(part.substr(eq + 1));
    } catch (const Error&) {
      continue;
    }
    if (!seen.insert(key).second) continue;  // each key's first value counts
    if (value.empty()) continue;
    if (key == "priority") {
      if (value.size() <= 3 && value.find_first_not_of("0123456789") == std::string::npos) {
        int v = std::stoi(value);
        if (v <= 255) o.priority = static_cast<uint8_t>(v);
      }
    } else if (key == "password") {
      o.password = value;
    } else if (key == "maxbackoff") {
      if (auto d = TryParseDuration(value); d && *d >= 5s)
        o.maxBackoff = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    }
  }
  return o;
}

parsedURI parseLinkURI(std::string_view uri) {
  auto fail = [&](std::string_view why) {
    return Error(fmt::format("invalid peer URI {}: {}", Quote(uri), why));
  };
  size_t sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) throw fail("missing protocol scheme");
  parsedURI u;
  u.scheme = ToLower(uri.substr(0, sep));
  std::string_view rest = uri.substr(sep + 3);
  size_t q = rest.find('?');
  std::string_view hp = rest.substr(0, q);
  if (q != std::string_view::npos) u.query = std::string(rest.substr(q + 1));
  if (hp.find('/') != std::string_view::npos) hp = hp.substr(0, hp.find('/'));
  if (hp.find_first_of(" \t\r\n") != std::string_view::npos) throw fail("invalid character");
  try {
    auto [h, p] = splitHostPort(hp);
    u.host = h;
    u.port = p;
  } catch (const Error& e) {
    // The port is checked when dialling; a host part without one is kept whole.
    u.host = std::string(hp);
  }
  u.text = u.scheme + "://" + std::string(hp);
  return u;
}

struct links::link {
  std::string uri;  // the link URI text
  parsedURI parsed;
  int linkType = 0;       // 0 configured, 1 learned, 2 incoming
  std::string linkProto;  // "TCP" or "TLS"
  linkOptions opts;
  std::stop_source cancel;
  std::mutex kmu;
  std::condition_variable kcv;
  bool waiting = false, kicked = false;
  // Under links::mu_.
  std::shared_ptr<linkConn> conn;
  std::string err;
  std::chrono::system_clock::time_point errtime{};

  void Kick() {
    std::lock_guard lock(kmu);
    if (!waiting) return;  // busy: the kick is dropped
    kicked = true;
    kcv.notify_all();
  }
};

namespace {
// The share an incoming connection counts against: its IPv4 /24 or its IPv6 /64.
std::string sourceOf(const sockaddr_storage& ss) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&ss);
  size_t off = 0, keep = 0;
  if (ss.ss_family == AF_INET) {
    off = offsetof(sockaddr_in, sin_addr);
    keep = 3;
  } else if (ss.ss_family == AF_INET6) {
    off = offsetof(sockaddr_in6, sin6_addr);
    keep = 8;
  }
  std::string key = ss.ss_family == AF_INET ? "4/" : "6/";
  for (size_t i = 0; i < keep; i++) key += fmt::format("{:02x}", bytes[off + i]);
  return key;
}
}  // namespace

struct links::listener {
  int fd = -1;
  std::string uri, scheme, addr;
  linkOptions opts;
  std::atomic<bool> cancelled{false};
  void Cancel() {
    if (!cancelled.exchange(true)) ::shutdown(fd, SHUT_RDWR);
  }
  ~listener() {
    if (fd >= 0) ::close(fd);
  }
};

links::~links() { shutdown(); }

void links::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(tasksMu_);
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log::Linef("[overlay] link task failed: {}", e.what());
    }
    std::lock_guard lock(tasksMu_);
    if (--tasks_ == 0) tasksCV_.notify_all();
  }).detach();
}

void links::init() {
  spawn([this] {
    auto ctx = t_->context();
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
      {
        std::unique_lock lock(m);
        cv.wait_for(lock, ctx, 1s, [] { return false; });
        if (ctx.stop_requested()) return;
      }
      std::lock_guard lock(mu_);
      for (auto& [uri, l] : links_) {
        if (!l->conn) continue;
        auto& c = *l->conn;
        uint64_t rx = c.rx, tx = c.tx;
        c.rxrate = rx - c.lastrx;
        c.txrate = tx - c.lasttx;
        c.lastrx = rx;
        c.lasttx = tx;
      }
    }
  });
}

void links::add(const std::string& uri, int linkType) {
  parsedURI u = parseLinkURI(uri);
  if (u.scheme != "tcp" && u.scheme != "tls") throw Error("unsupported link schema");
  linkOptions opts = parseOptions(u.query);
  auto l = std::make_shared<link>();
  {
    std::lock_guard lock(mu_);
    if (stopping_) throw Error("overlay is closed");
    auto it = links_.find(u.text);
    if (it != links_.end()) {
      it->second->Kick();
      throw Error("peer is already configured");
    }
    if (linkType == 1) {
      size_t learned = 0;
      for (auto& [k, v] : links_) learned += v->linkType == 1;
      if (learned >= maxLearned) throw Error("too many learned links");
    }
    l->uri = u.text;
    l->parsed = u;
    l->linkType = linkType;
    l->linkProto = upper(u.scheme);
    l->opts = opts;
    links_[u.text] = l;
  }
  spawn([this, l] { connectLoop(l); });
}

void links::remove(const std::string& uri) {
  parsedURI u = parseLinkURI(uri);
  std::shared_ptr<linkConn> conn;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(u.text);
    if (it == links_.end()) throw Error("peer is not configured");
    it->second->cancel.request_stop();
    it->second->Kick();
    {
      std::lock_guard k(it->second->kmu);
      it->second->kcv.notify_all();
    }
    conn = it->second->conn;
  }
  if (conn) conn->Close();
}

void links::RetryPeersNow() {
  std::lock_guard lock(mu_);
  for (auto& [uri, l] : links_) l->Kick();
}

// Waits out the back-off; false when the link should end.
bool links::backoff(link& l, int& counter) {
  if (counter < 0) return false;
  if (counter < 32) ++counter;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  auto wait =
      backoffWait(counter, l.opts.maxBackoff, static_cast<double>(rng() >> 11) / (1ULL << 53));
  auto ctx = t_->context();
  auto own = l.cancel.get_token();
  std::unique_lock lock(l.kmu);
  l.waiting = true;
  l.kicked = false;
  auto deadline = Clock::now() + wait;
  while (!l.kicked && !ctx.stop_requested() && !own.stop_requested()) {
    if (l.kcv.wait_until(lock, std::min(deadline, Clock::now() + 100ms)) ==
            std::cv_status::timeout &&
        Clock::now() >= deadline)
      break;
  }
  l.waiting = false;
  return !ctx.stop_requested() && !own.stop_requested();
}

void links::connectLoop(std::shared_ptr<link> l) {
  int counter = 0;
  auto ctx = t_->context();
  auto own = l->cancel.get_token();
  auto record = [&](const std::string& err) {
    std::lock_guard lock(mu_);
    l->conn.reset();
    l->err = err;
    l->errtime = std::chrono::system_clock::now();
  };
  while (!ctx.stop_requested() && !own.stop_requested()) {
    std::shared_ptr<linkConn> conn;
    try {
      int fd = findSuitableIP(l->parsed);
      std::unique_ptr<LinkStream> s =
          l->parsed.scheme == "tls" ? NewTLSClientStream(fd, l->parsed.host) : NewSocketStream(fd);
      conn = std::make_shared<linkConn>(std::move(s));
    } catch (const std::exception& e) {
      if (l->linkType == 1) break;
      record(e.what());
      if (!backoff(*l, counter)) break;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      l->conn = conn;
      l->err.clear();
      l->errtime = {};
    }
    if (own.stop_requested()) conn->Close();
    auto err = handler(*l, conn, l->opts, [&counter] { counter = 0; });
    if (err && *err == kSelf) counter = -1;
    conn->Close();
    record(err ? *err : kRemoteClosed);
    if (l->linkType == 1) break;
    if (!backoff(*l, counter)) break;
  }
  std::lock_guard lock(mu_);
  auto it = links_.find(l->uri);
  if (it != links_.end() && it->second == l) links_.erase(it);
}

std::optional<std::string> links::handler(link& l, std::shared_ptr<linkConn> conn,
                                          const linkOptions& opts, std::function<void()> reset) {
  std::vector<std::string> orgs, certs;
  if (t_->Filter) orgs = t_->Filter->LocalOrgs();
  if (t_->CertStore) {
    for (const auto& c : t_->CertStore->MyCertificates()) certs.push_back(c.Marshal());
  }
  HandshakeResult hs;
  try {
    hs = overlayHandshake(*conn, t_->privateKey(), opts.priority, opts.password, orgs, certs);
  } catch (const std::exception& e) {
    return std::string("handshake: ") + e.what();
  }
  if (hs.PeerKey == t_->PublicKey()) return std::string(kSelf);
  const std::string dir = l.linkType == 2 ? "inbound" : "outbound";
  const std::string sk = ShortKey(hs.PeerKey);
  const std::string remote = conn->RemoteAddr();
  log::Linef("[overlay] connected {}: {}@{}", dir, sk, remote);
  t_->RegisterTarnPeer(hs.PeerKey, /*linked=*/true);
  if (t_->PeerMgr) t_->PeerMgr->RecordSuccess(remote);
  if (t_->OnPeerConnected) {
    auto hook = t_->OnPeerConnected;
    spawn([hook, key = hs.PeerKey] { hook(key); });
  }
  if (t_->Filter) {
    std::vector<std::string> names;
    const bool certified = t_->CertStore && !t_->CertStore->TrustedCAs().empty();
    if (certified) {
      for (const auto& blob : hs.Certs) {
        OrgCertificate c;
        try {
          c = UnmarshalOrgCertificate(blob);
        } catch (const std::exception& e) {
          log::Linef("[overlay] invalid org cert from {}: {}", sk, e.what());
          continue;
        }
        try {
          t_->CertStore->VerifyCertificate(c, hs.PeerKey);
        } catch (const std::exception& e) {
          log::Linef("[overlay] org cert verify failed for {} org={}: {}", sk, c.OrgName, e.what());
          continue;
        }
        log::Linef("[overlay] verified org cert: {} is member of {}", sk, Quote(c.OrgName));
        names.push_back(c.OrgName);
      }
    } else {
      names = hs.Orgs;
    }
    t_->Filter->RegisterPeerOrgs(hs.PeerKey, std::move(names), certified);
  }
  if (reset) reset();
  std::optional<std::string> reason;
  try {
    reason = t_->packetConn().HandleConn(hs.PeerKey, conn, hs.Priority);
  } catch (const std::exception& e) {
    reason = e.what();
  }
  if (reason && *reason != kClosedConn && *reason != "EOF") {
    log::Linef("[overlay] disconnected {}: {}@{}; error: {}", dir, sk, remote, *reason);
    return reason;
  }
  log::Linef("[overlay] disconnected {}: {}@{}", dir, sk, remote);
  return std::nullopt;
}

std::string links::listen(const std::string& uri) {
  parsedURI u = parseLinkURI(uri);
  if (u.scheme == "tls") throw Error("TLS listener requires a server certificate");
  if (u.scheme != "tcp") throw Error("unsupported link schema");
  int port = parsePort(u.port);
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error(fmt::format("listen tcp: {}", std::strerror(errno)));
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6 && (u.host.empty() || u.host.find(':') != std::string::npos)) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (!u.host.empty() && inet_pton(AF_INET6, u.host.c_str(), &a.sin6_addr) != 1) {
      ::close(fd);
      throw Error(fmt::format("listen tcp: bad address {}", u.host));
    }
    if (u.host.empty()) a.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    if (v6) {
      ::close(fd);
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, u.host.c_str(), &a.sin_addr) != 1) {
      ::close(fd);
      throw Error(fmt::format("listen tcp: bad address {}", u.host));
    }
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    throw Error(fmt::format("listen tcp {}: {}", u.text, std::strerror(e)));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char host[INET6_ADDRSTRLEN] = {0};
  int bound = 0;
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    bound = ntohs(a->sin6_port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    bound = ntohs(a->sin_port);
  }
  auto ls = std::make_shared<listener>();
  ls->fd = fd;
  ls->uri = u.text;
  ls->scheme = u.scheme;
  ls->opts = parseOptions(u.query);
  ls->addr = ss.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, bound)
                                      : fmt::format("{}:{}", host, bound);
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      throw Error("overlay is closed");
    }
    listeners_.push_back(ls);
  }
  spawn([this, ls] {
    log::Linef("[overlay] {} listener started on {}", upper(ls->scheme), ls->addr);
    int errors = 0;
    for (;;) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      int c = ::accept4(ls->fd, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (ls->cancelled || (errno != EMFILE && errno != ENFILE && errno != ENOBUFS &&
                              errno != ENOMEM && errno != EPROTO && errno != EPERM))
          break;
        // Out of descriptors and the like: wait a little, then accept again.
        log::Linef("[overlay] accept on {}: {}", ls->addr, std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(50) * (1 << std::min(errors++, 5)));
        continue;
      }
      errors = 0;
      if (ls->cancelled) {
        ::close(c);
        break;
      }
      std::string source = sourceOf(from);
      if (!admitIncoming(source)) {
        ::close(c);  // over a cap: refused without a thread
        continue;
      }
      spawn([this, ls, c, source] { handleIncoming(ls, c, source); });
    }
    ls->Cancel();
    {
      std::lock_guard lock(mu_);
      std::erase(listeners_, ls);
    }
    log::Linef("[overlay] {} listener stopped on {}", upper(ls->scheme), ls->addr);
  });
  return ls->addr;
}

bool links::admitIncoming(const std::string& source) {
  std::lock_guard lock(inMu_);
  if (inHandshakes_ >= maxIncomingHandshakes || inLinks_ >= maxIncomingLinks) return false;
  size_t& n = inBySource_[source];
  if (n >= maxIncomingHandshakesPerSource) return false;
  n++;
  inHandshakes_++;
  return true;
}

void links::releaseIncoming(const std::string& source, bool handshake_done) {
  std::lock_guard lock(inMu_);
  if (handshake_done) {
    inLinks_--;
    return;
  }
  inHandshakes_--;
  auto it = inBySource_.find(source);
  if (it != inBySource_.end() && --it->second == 0) inBySource_.erase(it);
}

void links::handleIncoming(std::shared_ptr<listener> ls, int fd, std::string source) {
  // The handshake place goes back when the handshake ends; a link then counts until it ends.
  struct Place {
    links* self;
    std::string source;
    bool linked = false;
    void Linked() {
      if (linked) return;
      std::lock_guard lock(self->inMu_);
      self->inLinks_++;
      linked = true;
      self->inHandshakes_--;
      auto it = self->inBySource_.find(source);
      if (it != self->inBySource_.end() && --it->second == 0) self->inBySource_.erase(it);
    }
    ~Place() { self->releaseIncoming(source, linked); }
  } place{this, std::move(source)};
  auto stream = NewSocketStream(fd);
  std::string remote = stream->RemoteAddr();
  std::string host = remote;
  try {
    host = splitHostPort(remote).first;
  } catch (const Error&) {
  }
  {
    std::lock_guard lock(rateMu_);
    auto now = Clock::now();
    auto it = rateLimit_.find(host);
    if (it != rateLimit_.end() && now - it->second < incomingGap_) return;  // closes the stream
    rateLimit_[host] = now;
    if (rateLimit_.size() > 1000)
      std::erase_if(rateLimit_, [&](auto& e) { return now - e.second > 30s; });
    // Many hosts within 30 s (a /64 holds plenty): a host last seen longer than the gap ago
    // limits nothing any more.
    if (rateLimit_.size() > 4096)
      std::erase_if(rateLimit_, [&](auto& e) { return now - e.second >= incomingGap_; });
  }
  auto conn = std::make_shared<linkConn>(std::move(stream));
  auto l = std::make_shared<link>();
  l->uri = ls->scheme + "://" + remote;
  l->linkType = 2;
  l->linkProto = upper(ls->scheme);
  l->opts = ls->opts;
  l->conn = conn;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(l->uri);
    if (stopping_ || (it != links_.end() && it->second->conn)) return;
    links_[l->uri] = l;
  }
  auto err = handler(*l, conn, ls->opts, [&place] { place.Linked(); });
  if (err && *err != kClosedConn && *err != "EOF" && *err != "handshake: read header: EOF")
    log::Linef("[overlay] incoming link {} error: {}", remote, *err);
  std::lock_guard lock(mu_);
  auto it = links_.find(l->uri);
  if (it != links_.end() && it->second == l) links_.erase(it);
  conn->Close();
}

std::vector<PeerInfo> links::GetPeers() {
  auto routerPeers = t_->packetConn().GetPeers();
  std::lock_guard lock(mu_);
  std::vector<PeerInfo> out;
  auto now = std::chrono::system_clock::now();
  for (const auto& [uri, l] : links_) {
    PeerInfo p;
    p.URI = uri;
    if (!l->err.empty()) {
      p.LastError = l->err;
      p.LastErrorTime = l->errtime;
    }
    if (l->conn) {
      auto& c = *l->conn;
      p.Up = true;
      p.Inbound = l->linkType == 2;
      p.RXBytes = c.rx;
      p.TXBytes = c.tx;
      p.RXRate = c.rxrate;
      p.TXRate = c.txrate;
      p.Uptime = std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.up);
      p.RemoteAddr = c.RemoteAddr();
      for (const auto& r : routerPeers) {
        if (r.Connection != l->conn.get()) continue;
        p.Key = HexEncode(r.PeerKey);
        p.Root = HexEncode(r.Root);
        p.Port = r.Port;
        p.Priority = r.Priority;
        p.Latency = r.Latency;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

void links::shutdown() {
  std::vector<std::shared_ptr<linkConn>> conns;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& ls : listeners_) ls->Cancel();
    for (auto& [uri, l] : links_) {
      l->cancel.request_stop();
      std::lock_guard k(l->kmu);
      l->kcv.notify_all();
      if (l->conn) conns.push_back(l->conn);
    }
  }
  for (auto& c : conns) c->Close();
  std::unique_lock lock(tasksMu_);
  // Tasks end once cancelled; links dialling finish their 5-second connect at worst.
  tasksCV_.wait(lock, [&] { return tasks_ == 0; });
}

}  // namespace velk::overlay
