// The local API's HTTP/1.1 server on Beast coroutines, private to the daemon package: the
// server's type, shared by the three units that build it (server.cpp: listening, accepting,
// stopping; server_session.cpp: reading requests; server_answer.cpp: writing answers). Beast's
// read and write operations are each instantiated in a unit of their own, so that no unit pays
// for both. Each connection is one coroutine that reads a request, hands our own Request to the
// front door and writes our own Response back, with the time limits of the API (the header of
// every request a few seconds, a setting; whole request 30 s, answer 60 s, idle keep-alive
// 120 s). A limit is a deadline the connection stores as it enters a phase, and one sweep of
// the server closes the connections past theirs, instead of a timer armed, cancelled and run
// around every read and every write. Near the connection cap, idle keep-alive connections are
// closed first, then those still sending a header; connections being served are never cut for
// a new one.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/daemon/daemon_impl.h"
#include "internal/daemon/http.h"

namespace velk::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace server {

inline constexpr size_t kHeaderLimit = 64 << 10;
inline constexpr size_t kTargetLimit = 8 << 10;

// Lower-case ASCII copy.
std::string lower(std::string_view s);
// The framing faults of a request head that the parser lets through, as the answer they get.
std::optional<std::pair<int, std::string>> badFraming(
    const http::request_parser<http::string_body>& parser, int port,
    const std::string& own_host = "");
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

}  // namespace server

class HTTPServer {
 public:
  HTTPServer(Daemon& d, asio::io_context& io, size_t max_conns, std::chrono::seconds header_timeout)
      : d_(d),
        io_(io),
        acceptor_(asio::make_strand(io)),
        maxConns_(max_conns),
        headerTimeout_(header_timeout) {}

  void Listen(const std::string& addr);

  int Port() const { return port_; }

  // Makes this a server of the API on a non-loopback address: requests name host (besides
  // loopback names) and pass gate before the front door.
  void SetGate(std::string host, std::function<std::optional<Response>(Request&)> gate);

  // Stops accepting, closes idle connections and waits for busy ones up to timeout.
  // Each socket is touched only on its own strand: the pool runs several threads, and closing a
  // socket while another thread starts an operation on it is a data race.
  void Shutdown(std::chrono::milliseconds timeout);

 private:
  // What a connection waits for, as the accept loop weighs it when the cap is near.
  enum Phase : int { kIdle = 0, kHeader = 1, kServing = 2 };
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  struct Conn {
    tcp::socket socket;
    // Set by the session before it checks closing_, read by Shutdown after it set closing_
    // (both sequentially consistent): either the session sees the close or Shutdown sees it busy.
    std::atomic<bool> busy{false};
    std::atomic<int> phase{kHeader};
    std::atomic<int64_t> since{0};  // steady clock, when the phase began
    bool evicted = false;           // under mu_: closed once for a newer connection
    // Steady clock: the sweep closes the connection once this has passed. Written by the
    // session, on the connection's strand, where the close checks it again.
    std::atomic<int64_t> deadline{kNever};
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  };
  static void enter(Conn& c, Phase p);
  // Enters p with the limit d from now.
  static void enter(Conn& c, Phase p, std::chrono::steady_clock::duration d);
  // The connection's wait ends it after d from now; kNever while the front door works on it.
  static void expireAfter(Conn& c, std::chrono::steady_clock::duration d);
  static void expireNever(Conn& c) { c.deadline.store(kNever, std::memory_order_relaxed); }
  // Every so often, closes the connections past their deadline; ends at Shutdown.
  asio::awaitable<void> sweep();
  // Called with mu_ held: closes the connection waiting longest in an evictable phase (idle
  // ones first; with with_header also those still sending a header). False when none was.
  bool evictOne(bool with_header);

  // Called with mu_ held.
  void closeOnStrand(const std::weak_ptr<Conn>& weak, bool only_idle);
  asio::awaitable<void> accept();
  // A refused body is still on its way: read and drop some of it after answering, so that the
  // close does not reset the connection before the client has read the answer.
  asio::awaitable<void> drain(Conn& c);
  void forget(Conn& c);
  // Over the connection cap: one short answer, then the connection is closed.
  asio::awaitable<void> refuse(std::shared_ptr<Conn> c);
  asio::awaitable<bool> writeAnswer(Conn& c, Response& res, unsigned version, bool keep_alive,
                                    bool head);
  // The answer of a request head the parser refused, or nothing when the connection just ended.
  static std::optional<Response> headError(const boost::system::error_code& ec,
                                           bool start_line_parsed);
  asio::awaitable<void> session(std::shared_ptr<Conn> c);
  // Reads the body after the head into a file of the spool and sets req.BodyOnDisk; gives the
  // read's error (body_limit past limit), or sets failed when no file could be made.
  asio::awaitable<boost::system::error_code> readBodyToDisk(
      Conn& c, beast::flat_buffer& buf, http::request_parser<http::string_body>& parser,
      uint64_t limit, Request& req, std::optional<Response>& failed);
  // Lock-free: it runs twice per request on every connection.
  bool setBusy(Conn& c, bool busy) {
    c.busy.store(busy);
    return !closing_.load();
  }

  Daemon& d_;
  asio::io_context& io_;
  tcp::acceptor acceptor_;
  size_t maxConns_;
  std::chrono::seconds headerTimeout_;
  std::unique_ptr<asio::steady_timer> backoff_;     // touched on the acceptor's strand only
  std::unique_ptr<asio::steady_timer> sweepTimer_;  // likewise
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Conn*, std::weak_ptr<Conn>> conns_;
  std::atomic<bool> closing_{false};  // written under mu_
  bool accepting_ = false;
  bool sweeping_ = false;  // under mu_
  std::string ownHost_;
  std::function<std::optional<Response>(Request&)> gate_;
};

}  // namespace velk::daemon
