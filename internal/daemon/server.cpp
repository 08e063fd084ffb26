// The local API's server (server_http.h): listening, accepting within the connection cap,
// stopping, and the checks of a request head that the parser lets through.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "internal/base/log.h"
#include "internal/daemon/runtime.h"
#include "internal/daemon/server_http.h"
#include "lib/libp2p/core/crypto.h"

namespace velk::daemon {

using namespace std::chrono_literals;

namespace server {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether Host names this server as a page on this machine may: a loopback name or address,
// with our port (which a browser leaves out only for port 80). Anything else is how a page of
// another site would reach us through DNS rebinding.
bool loopbackHost(std::string_view host, int port) {
  // The form local clients nearly always send, known without parsing an address.
  thread_local int plain_port = -1;
  thread_local std::string plain;
  if (plain_port != port) {
    plain = "127.0.0.1:" + std::to_string(port);
    plain_port = port;
  }
  if (host == plain) return true;
  std::string_view name = host, p;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      p = rest.substr(1);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    p = host.substr(colon + 1);
  }
  if (p.empty() ? port != 80 : p != std::to_string(port)) return false;
  std::string n = lower(name);
  if (n == "localhost" || n.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(n, ec);
  return !ec && ip.is_loopback();
}

}  // namespace

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::pair<int, std::string>> badFraming(
    const http::request_parser<http::string_body>& parser, int port, const std::string& own_host) {
  const auto& h = parser.get();
  std::string te;
  int host_count = 0;
  std::string host;
  bool has_cl = false;
  for (const auto& f : h) {
    if (f.name() == http::field::transfer_encoding) {
      te += (te.empty() ? "" : ",") + std::string(f.value());
    } else if (f.name() == http::field::content_length) {
      has_cl = true;
    } else if (f.name() == http::field::host) {
      host_count++;
      host = std::string(trim(f.value()));
    }
  }
  if (!te.empty()) {
    if (has_cl) return std::pair{400, std::string("both Transfer-Encoding and Content-Length")};
    std::string_view codings(te);
    size_t comma = codings.rfind(',');
    std::string last =
        lower(trim(comma == std::string_view::npos ? codings : codings.substr(comma + 1)));
    if (last != "chunked") return std::pair{400, std::string("unsupported Transfer-Encoding")};
  }
  if (host_count > 1) return std::pair{400, std::string("more than one Host header")};
  if (host_count == 0) {
    if (h.version() >= 11) return std::pair{400, std::string("missing Host header")};
  } else if (!loopbackHost(host, port) && (own_host.empty() || lower(host) != own_host)) {
    return std::pair{
        421, std::string("misdirected request: this API answers only its loopback address")};
  }
  if (h.target().size() > kTargetLimit) return std::pair{414, std::string("request URI too long")};
  return std::nullopt;
}

}  // namespace server

using server::lower;

void HTTPServer::Listen(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) throw Errorf("listen tcp {}: missing port in address", addr);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(addr.substr(0, colon), ec);
  if (ec) throw Errorf("listen tcp {}: {}", addr, ec.message());
  int port = 0;
  try {
    port = std::stoi(addr.substr(colon + 1));
  } catch (const std::exception&) {
    throw Errorf("listen tcp {}: invalid port", addr);
  }
  if (port < 0 || port > 65535) throw Errorf("listen tcp {}: invalid port", addr);
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw Errorf("listen tcp {}: {}", addr, ec.message());
  port_ = acceptor_.local_endpoint().port();
  sweepTimer_ = std::make_unique<asio::steady_timer>(acceptor_.get_executor());
  asio::co_spawn(acceptor_.get_executor(), accept(), asio::detached);
  asio::co_spawn(acceptor_.get_executor(), sweep(), asio::detached);
}

// Makes this a server of the API on a non-loopback address: requests name host (besides
// loopback names) and pass gate before the front door.
void HTTPServer::SetGate(std::string host, std::function<std::optional<Response>(Request&)> gate) {
  ownHost_ = lower(host);
  gate_ = std::move(gate);
}

// Stops accepting, closes idle connections and waits for busy ones up to timeout.
// Each socket is touched only on its own strand: the pool runs several threads, and closing a
// socket while another thread starts an operation on it is a data race.
void HTTPServer::Shutdown(std::chrono::milliseconds timeout) {
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (backoff_) backoff_->cancel();
  });
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& [raw, weak] : conns_) closeOnStrand(weak, /*only_idle=*/true);
  }
  // After closing_ is set: a sweep woken by this does not wait again.
  asio::post(acceptor_.get_executor(), [this] {
    if (sweepTimer_) sweepTimer_->cancel();
  });
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return conns_.empty() && !accepting_ && !sweeping_; })) {
    for (auto& [raw, weak] : conns_) closeOnStrand(weak, /*only_idle=*/false);
  }
}

// Called with mu_ held.
void HTTPServer::closeOnStrand(const std::weak_ptr<Conn>& weak, bool only_idle) {
  auto c = weak.lock();
  if (!c || (only_idle && c->busy.load())) return;
  asio::post(c->socket.get_executor(), [c] {
    boost::system::error_code ec;
    c->socket.close(ec);
  });
}

asio::awaitable<void> HTTPServer::sweep() {
  {
    std::lock_guard lock(mu_);
    sweeping_ = true;
  }
  // A limit is met this late at most: the limits are seconds.
  constexpr auto kSweepEvery = 250ms;
  std::vector<std::shared_ptr<Conn>> expired;
  while (!closing_.load()) {
    boost::system::error_code ec;
    sweepTimer_->expires_after(kSweepEvery);
    co_await sweepTimer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closing_.load()) break;
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    {
      std::lock_guard lock(mu_);
      for (auto& [raw, weak] : conns_) {
        if (raw->deadline.load(std::memory_order_relaxed) > now) continue;
        if (auto c = weak.lock()) expired.push_back(std::move(c));
      }
    }
    for (auto& c : expired) {
      asio::post(c->socket.get_executor(), [c] {
        // On the session's strand: it may have entered a new phase since the sweep looked.
        const int64_t at = std::chrono::steady_clock::now().time_since_epoch().count();
        if (c->deadline.load(std::memory_order_relaxed) > at) return;
        boost::system::error_code ec;
        c->socket.close(ec);
      });
    }
    expired.clear();
  }
  std::lock_guard lock(mu_);
  sweeping_ = false;
  cv_.notify_all();
}

asio::awaitable<void> HTTPServer::accept() {
  {
    std::lock_guard lock(mu_);
    accepting_ = true;
  }
  auto delay = 5ms;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await acceptor_.async_accept(asio::make_strand(io_),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor_.is_open()) break;
      // Out of descriptors or memory: wait before trying again instead of spinning, doubling
      // up to a second, as long as the condition lasts.
      backoff_ = std::make_unique<asio::steady_timer>(acceptor_.get_executor(), delay);
      co_await backoff_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      delay = std::min<std::chrono::milliseconds>(delay * 2, 1s);
      if (!acceptor_.is_open()) break;
      continue;
    }
    delay = 5ms;
    auto c = std::make_shared<Conn>(std::move(s));
    enter(*c, kHeader);
    bool over = false;
    {
      std::lock_guard lock(mu_);
      if (closing_) break;
      // Near the cap an idle keep-alive connection makes room; at it, one still trickling its
      // header does too, so that no set of slow connections can shut the API off.
      const size_t n = conns_.size();
      bool made_room = n + maxConns_ / 8 >= maxConns_ && evictOne(/*with_header=*/false);
      if (n >= maxConns_ && !made_room) made_room = evictOne(/*with_header=*/true);
      over = n >= maxConns_ && !made_room;
      conns_.emplace(c.get(), c);
    }
    asio::co_spawn(c->socket.get_executor(), over ? refuse(c) : session(c), asio::detached);
  }
  std::lock_guard lock(mu_);
  accepting_ = false;
  cv_.notify_all();
}

void HTTPServer::enter(Conn& c, Phase p) {
  c.since.store(std::chrono::steady_clock::now().time_since_epoch().count());
  c.phase.store(p);
}

void HTTPServer::enter(Conn& c, Phase p, std::chrono::steady_clock::duration d) {
  // One reading of the clock for both: a request enters three phases.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  c.since.store(now.count());
  c.phase.store(p);
  c.deadline.store((now + d).count(), std::memory_order_relaxed);
}

void HTTPServer::expireAfter(Conn& c, std::chrono::steady_clock::duration d) {
  c.deadline.store((std::chrono::steady_clock::now() + d).time_since_epoch().count(),
                   std::memory_order_relaxed);
}

bool HTTPServer::evictOne(bool with_header) {
  std::shared_ptr<Conn> pick;
  int pick_phase = 0;
  int64_t pick_since = 0;
  for (auto& [raw, weak] : conns_) {
    auto c = weak.lock();
    if (!c || c->evicted) continue;
    const int phase = c->phase.load();
    if (phase == kServing || (phase == kHeader && !with_header)) continue;
    const int64_t since = c->since.load();
    // Idle before trickling; the longest waiting of a kind first.
    if (!pick || phase < pick_phase || (phase == pick_phase && since < pick_since)) {
      pick = std::move(c);
      pick_phase = phase;
      pick_since = since;
    }
  }
  if (!pick) return false;
  pick->evicted = true;
  closeOnStrand(pick, /*only_idle=*/false);
  return true;
}

void HTTPServer::forget(Conn& c) {
  boost::system::error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  c.socket.close(ec);
  std::lock_guard lock(mu_);
  conns_.erase(&c);
  cv_.notify_all();
}

// Here, where the server's type is complete.
Daemon::Impl::Impl(const config::Config& cfg, const identity::Identity& id, store::Store* st)
    : Config(cfg),
      Identity(id),
      Store(st),
      dataDir(cfg.DataDirOverride.empty() ? config::DataDir() : cfg.DataDirOverride),
      services(Config, id, st, dataDir),
      traces(st) {
  services.Metrics = &metricsRegistry;
  services.Instruments = &metrics;
}

Daemon::Impl::~Impl() = default;

void Daemon::ListenAndServe(const std::string& addr) {
  Impl& im = *impl_;
  if (!im.runtime) throw Error("daemon not started");
  auto srv =
      std::make_unique<HTTPServer>(*this, im.runtime->IO(), im.Config.APIMaxConnectionsOrDefault(),
                                   std::chrono::seconds(im.Config.Limits.APIHeaderTimeoutSeconds));
  srv->Listen(addr);
  im.httpSrv = std::move(srv);
  log::Linef("[daemon] REST API on {}", addr);
}

void Daemon::listenGated(const std::string& addr,
                         std::function<std::optional<Response>(Request&)> gate) {
  Impl& im = *impl_;
  if (!im.runtime) throw Error("daemon not started");
  auto srv =
      std::make_unique<HTTPServer>(*this, im.runtime->IO(), im.Config.APIMaxConnectionsOrDefault(),
                                   std::chrono::seconds(im.Config.Limits.APIHeaderTimeoutSeconds));
  srv->SetGate(addr, std::move(gate));
  srv->Listen(addr.starts_with('[')
                  ? addr.substr(1, addr.find(']') - 1) + addr.substr(addr.find(']') + 1)
                  : addr);
  im.overlaySrv = std::move(srv);
}

void Daemon::ShutdownHTTP(std::chrono::milliseconds timeout) { impl_->shutdownHTTP(timeout); }

void Daemon::Impl::shutdownHTTP(std::chrono::milliseconds timeout) {
  if (httpSrv) httpSrv->Shutdown(timeout);
  if (overlaySrv) overlaySrv->Shutdown(timeout);
}

int Daemon::APIPort() const { return impl_->httpSrv ? impl_->httpSrv->Port() : 0; }

namespace {

// Every connection of the API and of the node holds a descriptor: take the whole hard limit.
void raiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
    log::Linef("[daemon] WARN: could not raise the open-files limit: {}", std::strerror(errno));
}

// A daemon runs for weeks, and whoever reaches it can make it log: repeated lines are counted
// instead of written, and the file its output goes to (daemon.log in the background) rotates
// by size while it runs.
void boundLog(const config::LimitsConfig& limits) {
  log::LimitRepeats(std::chrono::seconds(limits.LogRepeatIntervalSeconds), limits.LogRepeatBurst);
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/fd/1", path, sizeof path - 1);
  if (n <= 0 || path[0] != '/') return;  // a terminal or a pipe has nothing to rotate
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return;
  log::RotateAt(std::string(path, static_cast<size_t>(n)), limits.LogMaxBytes, limits.LogKeepFiles);
}

}  // namespace

int RunDaemon(const config::Config& cfg, const identity::Identity& id, store::Store* store,
              Options options) {
  // The stop signals are taken by sigwait below; blocked before any thread exists so that every
  // thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  raiseOpenFileLimit();
  boundLog(cfg.Limits);
  auto d = Daemon::New(cfg, id, store, std::move(options));
  try {
    d->Start();
  } catch (const std::exception& e) {
    log::ErrLinef("daemon start: {}", e.what());
    d->Stop();
    return 1;
  }
  const std::string addr = fmt::format("127.0.0.1:{}", cfg.APIPort);
  try {
    d->ListenAndServe(addr);
  } catch (const std::exception& e) {
    log::ErrLinef("[daemon] http: {}", e.what());
  }
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  log::Line("[daemon] shutting down");
  d->ShutdownHTTP(5s);
  d->Stop();
  return 0;
}

}  // namespace velk::daemon
