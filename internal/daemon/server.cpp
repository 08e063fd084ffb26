// The local API's HTTP/1.1 server on Beast coroutines: the only translation unit of the daemon
// that sees Beast. Each connection is one coroutine that reads a request, hands our own Request
// to the front door and writes our own Response back, with the time limits of the API (header
// 10 s, whole request 30 s, answer 60 s, idle keep-alive 120 s).
#include <signal.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "aip/aip.h"
#include "aitp/aitp.h"
#include "internal/base/log.h"
#include "internal/cas/api.h"
#include "internal/cas/store.h"
#include "internal/cas/writer.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/runtime.h"
#include "lib/libp2p/core/crypto.h"

namespace velk::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class HTTPServer {
 public:
  HTTPServer(Daemon& d, asio::io_context& io) : d_(d), io_(io), acceptor_(asio::make_strand(io)) {}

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

  // Stops accepting, closes idle connections and waits for busy ones up to timeout.
  // Each socket is touched only on its own strand: the pool runs several threads, and closing a
  // socket while another thread starts an operation on it is a data race.
  void Shutdown(std::chrono::milliseconds timeout) {
    asio::post(acceptor_.get_executor(), [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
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
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(
          asio::make_strand(io_), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor_.is_open()) break;
        continue;
      }
      auto c = std::make_shared<Conn>(std::move(s));
      {
        std::lock_guard lock(mu_);
        if (closing_) break;
        conns_.emplace(c.get(), c);
      }
      asio::co_spawn(c->stream.get_executor(), session(c), asio::detached);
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
    std::vector<char> scratch(64 << 10);
    size_t total = 0;
    while (!ec && total < (16u << 20)) {
      total += co_await c.stream.async_read_some(asio::buffer(scratch),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    }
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
      parser.header_limit(1 << 20);
      // The cap depends on the method, so it is checked after the header, not by the parser.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      c->stream.expires_after(first ? 10s : 120s);
      co_await http::async_read_header(c->stream, buf, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (!setBusy(*c, true)) break;
      first = false;
      c->stream.expires_after(30s);
      Request req;
      req.Method = std::string(parser.get().method_string());
      req.Target = std::string(parser.get().target());
      req.RemoteAddr = remote;
      for (const auto& f : parser.get()) {
        req.Header.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      const bool capped = req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
      const uint64_t limit = capped ? (1u << 20) : (64u << 20);
      bool read_failed = false;
      if (parser.content_length() && *parser.content_length() > limit) {
        req.BodyTooLarge = true;
      } else if (!parser.is_done()) {
        parser.body_limit(limit);
        co_await http::async_read(c->stream, buf, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::body_limit) {
          req.BodyTooLarge = true;
        } else if (ec) {
          read_failed = true;
        }
      }
      if (read_failed) break;
      if (!req.BodyTooLarge) req.Body = std::move(parser.get().body());
      const bool keep_alive = parser.get().keep_alive() && !req.BodyTooLarge;
      const bool head = req.Method == "HEAD";
      const unsigned version = parser.get().version();

      Response res;
      try {
        d_.ServeHTTP(req, res);
      } catch (const std::exception& e) {
        res = Response{};
        res.Error(500, e.what());
      }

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
      c->stream.expires_after(60s);
      if (head) {
        http::response_serializer<http::string_body> sr{out};
        co_await http::async_write_header(c->stream, sr,
                                          asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_write(c->stream, out, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec && req.BodyTooLarge) co_await drain(*c);
      if (ec || !out.keep_alive()) break;
      if (!setBusy(*c, false)) break;
    }
    boost::system::error_code ec;
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c->stream.socket().close(ec);
    std::lock_guard lock(mu_);
    conns_.erase(c.get());
    cv_.notify_all();
  }

  Daemon& d_;
  asio::io_context& io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Conn*, std::weak_ptr<Conn>> conns_;
  std::atomic<bool> closing_{false};  // written under mu_
  bool accepting_ = false;
};

Daemon::Daemon(const config::Config& cfg, const identity::Identity& id, store::Store* st)
    : Config(cfg), Identity(id), Store(st) {
  dataDir_ = cfg.DataDirOverride.empty() ? config::DataDir() : cfg.DataDirOverride;
}

Daemon::~Daemon() { Stop(); }

void Daemon::ListenAndServe(const std::string& addr) {
  if (!runtime_) throw Error("daemon not started");
  auto srv = std::make_unique<HTTPServer>(*this, runtime_->IO());
  srv->Listen(addr);
  httpSrv_ = std::move(srv);
  log::Linef("[daemon] REST API on {}", addr);
}

void Daemon::ShutdownHTTP(std::chrono::milliseconds timeout) {
  if (httpSrv_) httpSrv_->Shutdown(timeout);
}

int Daemon::APIPort() const { return httpSrv_ ? httpSrv_->Port() : 0; }

int RunDaemon(const config::Config& cfg, const identity::Identity& id, store::Store* store) {
  // The stop signals are taken by sigwait below; blocked before any thread exists so that every
  // thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto d = Daemon::New(cfg, id, store);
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
