// The local API's HTTP/1.1 server on Beast coroutines: the only translation unit of the daemon
// that sees Beast. Each connection is one coroutine that reads a request, hands our own Request
// to the front door and writes our own Response back, with the time limits of the API (header
// 10 s, whole request 30 s, answer 60 s, idle keep-alive 120 s).
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "internal/base/log.h"
#include "internal/daemon/daemon_impl.h"
#include "internal/daemon/runtime.h"
#include "lib/libp2p/core/crypto.h"

namespace velk::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr size_t kHeaderLimit = 64 << 10;
constexpr size_t kTargetLimit = 8 << 10;

// Lower-case ASCII copy.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether Host names this server as a page on this machine may: a loopback name or address,
// with our port (which a browser leaves out only for port 80). Anything else is how a page of
// another site would reach us through DNS rebinding.
bool loopbackHost(std::string_view host, int port) {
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

// The answer to one request, met by whichever comes second: the route's answer or the
// session's wait for it. An answer given during Dispatch is taken straight by the session; one
// that comes later (from any thread) goes to the waiter, which posts it to the session's
// executor. A second answer to the same request is dropped.
class PendingAnswer {
 public:
  void Deliver(Response r) {
    std::function<void(Response)> waiter;
    {
      std::lock_guard lock(mu_);
      if (answered_) return;
      answered_ = true;
      if (!waiter_) {
        ready_ = std::move(r);
        return;
      }
      waiter = std::move(waiter_);
    }
    waiter(std::move(r));
  }
  std::optional<Response> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(ready_, std::nullopt);
  }
  // waiter must not resume the session inline: it is called here when the answer came between
  // Take and Await.
  void Await(std::function<void(Response)> waiter) {
    std::optional<Response> r;
    {
      std::lock_guard lock(mu_);
      if (!ready_) {
        waiter_ = std::move(waiter);
        return;
      }
      r = std::exchange(ready_, std::nullopt);
    }
    waiter(std::move(*r));
  }

 private:
  std::mutex mu_;
  bool answered_ = false;
  std::optional<Response> ready_;
  std::function<void(Response)> waiter_;
};

// The framing faults of a request head that the parser lets through, as the answer they get.
std::optional<std::pair<int, std::string>> badFraming(
    const http::request_parser<http::string_body>& parser, int port,
    const std::string& own_host = "") {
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

}  // namespace

class HTTPServer {
 public:
  HTTPServer(Daemon& d, asio::io_context& io, size_t max_conns)
      : d_(d), io_(io), acceptor_(asio::make_strand(io)), maxConns_(max_conns) {}

  void Listen(const std::string& addr) {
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
    asio::co_spawn(acceptor_.get_executor(), accept(), asio::detached);
  }

  int Port() const { return port_; }

  // Makes this a server of the API on a non-loopback address: requests name host (besides
  // loopback names) and pass gate before the front door.
  void SetGate(std::string host, std::function<std::optional<Response>(Request&)> gate) {
    ownHost_ = lower(host);
    gate_ = std::move(gate);
  }

  // Stops accepting, closes idle connections and waits for busy ones up to timeout.
  // Each socket is touched only on its own strand: the pool runs several threads, and closing a
  // socket while another thread starts an operation on it is a data race.
  void Shutdown(std::chrono::milliseconds timeout) {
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
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return conns_.empty() && !accepting_; })) {
      for (auto& [raw, weak] : conns_) closeOnStrand(weak, /*only_idle=*/false);
    }
  }

 private:
  struct Conn {
    beast::tcp_stream stream;
    // Set by the session before it checks closing_, read by Shutdown after it set closing_
    // (both sequentially consistent): either the session sees the close or Shutdown sees it busy.
    std::atomic<bool> busy{false};
    explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  };

  // Called with mu_ held.
  void closeOnStrand(const std::weak_ptr<Conn>& weak, bool only_idle) {
    auto c = weak.lock();
    if (!c || (only_idle && c->busy.load())) return;
    asio::post(c->stream.get_executor(), [c] {
      boost::system::error_code ec;
      c->stream.socket().close(ec);
    });
  }

  asio::awaitable<void> accept() {
    {
      std::lock_guard lock(mu_);
      accepting_ = true;
    }
    auto delay = 5ms;
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(
          asio::make_strand(io_), asio::redirect_error(asio::use_awaitable, ec));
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
      bool over = false;
      {
        std::lock_guard lock(mu_);
        if (closing_) break;
        over = conns_.size() >= maxConns_;
        conns_.emplace(c.get(), c);
      }
      asio::co_spawn(c->stream.get_executor(), over ? refuse(c) : session(c), asio::detached);
    }
    std::lock_guard lock(mu_);
    accepting_ = false;
    cv_.notify_all();
  }

  // Lock-free: it runs twice per request on every connection.
  bool setBusy(Conn& c, bool busy) {
    c.busy.store(busy);
    return !closing_.load();
  }

  // A refused body is still on its way: read and drop some of it after answering, so that the
  // close does not reset the connection before the client has read the answer.
  asio::awaitable<void> drain(Conn& c) {
    boost::system::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.stream.expires_after(2s);
    std::vector<char> scratch(16 << 10);
    size_t total = 0;
    while (!ec && total < (16u << 20)) {
      total += co_await c.stream.async_read_some(asio::buffer(scratch),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  void forget(Conn& c) {
    boost::system::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.stream.socket().close(ec);
    std::lock_guard lock(mu_);
    conns_.erase(&c);
    cv_.notify_all();
  }

  // Over the connection cap: one short answer, then the connection is closed.
  asio::awaitable<void> refuse(std::shared_ptr<Conn> c) {
    Response res;
    res.Error(503, "too many connections");
    co_await writeAnswer(*c, res, 11, false, false);
    forget(*c);
  }

  asio::awaitable<bool> writeAnswer(Conn& c, Response& res, unsigned version, bool keep_alive,
                                    bool head) {
    boost::system::error_code ec;
    http::response<http::string_body> out{static_cast<http::status>(res.Status), version};
    for (const auto& [k, v] : res.Header) out.set(k, v);
    const size_t body_size = res.Body.size();
    if (!head) out.body() = std::move(res.Body);
    out.keep_alive(keep_alive && !res.CloseConnection);
    if (head) {
      out.content_length(body_size);
    } else {
      out.prepare_payload();
    }
    c.stream.expires_after(60s);
    if (head) {
      http::response_serializer<http::string_body> sr{out};
      co_await http::async_write_header(c.stream, sr,
                                        asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await http::async_write(c.stream, out, asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return !ec && out.keep_alive();
  }

  // The answer of a request head the parser refused, or nothing when the connection just ended.
  static std::optional<Response> headError(const boost::system::error_code& ec,
                                           bool start_line_parsed) {
    if (ec == http::error::header_limit) {
      // The parser takes the request line as soon as it is whole: when it has not, the line
      // alone filled the limit (a URI too long), otherwise the fields did.
      Response res;
      if (!start_line_parsed) {
        res.Error(414, "request URI too long");
      } else {
        res.Error(431, "request header fields too large");
      }
      return res;
    }
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      Response res;
      res.Error(400, "malformed request");
      return res;
    }
    return std::nullopt;
  }

  asio::awaitable<void> session(std::shared_ptr<Conn> c) {
    beast::flat_buffer buf;
    bool first = true;
    std::string remote;
    {
      boost::system::error_code ec;
      auto ep = c->stream.socket().remote_endpoint(ec);
      if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      // The cap depends on the route, so it is checked after the header, not by the parser.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      c->stream.expires_after(first ? 10s : 120s);
      co_await http::async_read_header(c->stream, buf, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (auto res = headError(ec, !parser.get().target().empty())) {
          res->CloseConnection = true;
          co_await writeAnswer(*c, *res, 11, false, false);
        }
        break;
      }
      if (!setBusy(*c, true)) break;
      first = false;
      c->stream.expires_after(30s);
      const unsigned version = parser.get().version();
      if (auto bad = badFraming(parser, port_, ownHost_)) {
        Response res;
        res.Error(bad->first, bad->second);
        co_await writeAnswer(*c, res, version, false, false);
        break;
      }
      Request req;
      req.Method = std::string(parser.get().method_string());
      req.Target = std::string(parser.get().target());
      req.RemoteAddr = remote;
      for (const auto& f : parser.get()) {
        req.Header.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      const bool head = req.Method == "HEAD";
      std::optional<Response> gated;
      if (gate_) gated = gate_(req);
      // The token is checked before the body is read: nobody without one makes us hold a body.
      if (std::optional<Response> refused = gated ? std::move(gated) : d_.Admit(req)) {
        const bool more = !parser.is_done();
        const bool again =
            co_await writeAnswer(*c, *refused, version, parser.get().keep_alive() && !more, head);
        if (more) co_await drain(*c);
        if (!again) break;
        if (!setBusy(*c, false)) break;
        continue;
      }
      const uint64_t limit = Daemon::BodyLimit(req);
      if (parser.content_length() && *parser.content_length() > limit) {
        req.BodyTooLarge = true;
      } else if (!parser.is_done()) {
        if (lower(std::string(parser.get()[http::field::expect])) == "100-continue") {
          http::response<http::empty_body> cont{http::status::continue_, version};
          co_await http::async_write(c->stream, cont,
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        parser.body_limit(limit);
        co_await http::async_read(c->stream, buf, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::body_limit) {
          req.BodyTooLarge = true;
        } else if (ec) {
          break;
        }
      }
      if (!req.BodyTooLarge) req.Body = std::move(parser.get().body());
      const bool keep_alive = parser.get().keep_alive() && !req.BodyTooLarge;

      // A route that answers at once is written without a trip through the executor; an answer
      // that comes later, from another thread (a dial, long work), is waited for without
      // holding the thread.
      auto pending = std::make_shared<PendingAnswer>();
      try {
        d_.Dispatch(req, [pending](Response r) { pending->Deliver(std::move(r)); });
      } catch (const std::exception& e) {
        Response r;
        r.Error(500, e.what());
        pending->Deliver(std::move(r));
      }
      Response res;
      if (std::optional<Response> now = pending->Take()) {
        res = std::move(*now);
      } else {
        res = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
            [&pending](auto handler) {
              auto h = std::make_shared<decltype(handler)>(std::move(handler));
              pending->Await([h](Response r) {
                auto ex = asio::get_associated_executor(*h);
                asio::post(ex, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
              });
            },
            asio::use_awaitable);
      }

      const bool again = co_await writeAnswer(*c, res, version, keep_alive, head);
      if (req.BodyTooLarge) co_await drain(*c);
      if (!again) break;
      if (!setBusy(*c, false)) break;
    }
    forget(*c);
  }

  Daemon& d_;
  asio::io_context& io_;
  tcp::acceptor acceptor_;
  size_t maxConns_;
  std::unique_ptr<asio::steady_timer> backoff_;  // touched on the acceptor's strand only
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Conn*, std::weak_ptr<Conn>> conns_;
  std::atomic<bool> closing_{false};  // written under mu_
  bool accepting_ = false;
  std::string ownHost_;
  std::function<std::optional<Response>(Request&)> gate_;
};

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
      std::make_unique<HTTPServer>(*this, im.runtime->IO(), im.Config.APIMaxConnectionsOrDefault());
  srv->Listen(addr);
  im.httpSrv = std::move(srv);
  log::Linef("[daemon] REST API on {}", addr);
}

void Daemon::listenGated(const std::string& addr,
                         std::function<std::optional<Response>(Request&)> gate) {
  Impl& im = *impl_;
  if (!im.runtime) throw Error("daemon not started");
  auto srv =
      std::make_unique<HTTPServer>(*this, im.runtime->IO(), im.Config.APIMaxConnectionsOrDefault());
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
