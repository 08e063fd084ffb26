// The local API's server (server_http.h): reading each request of a connection, its head
// checked before its body, and handing it to the front door.
#include <sys/stat.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "internal/daemon/server_http.h"

namespace velk::daemon {

using namespace std::chrono_literals;
using server::badFraming;
using server::kHeaderLimit;
using server::lower;
using server::PendingAnswer;

// The answer of a request head the parser refused, or nothing when the connection just ended.
std::optional<Response> HTTPServer::headError(const boost::system::error_code& ec,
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

asio::awaitable<void> HTTPServer::session(std::shared_ptr<Conn> c) {
  beast::flat_buffer buf;
  bool first = true;
  std::string remote;
  {
    boost::system::error_code ec;
    auto ep = c->socket.remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  for (;;) {
    boost::system::error_code ec;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The cap depends on the route, so it is checked after the header, not by the parser.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (!first && buf.size() == 0) {
      // Between requests the connection may idle for the keep-alive time; the next request's
      // header, once its first byte came, has the same short deadline as the first one's.
      enter(*c, kIdle, 120s);
      const size_t n = co_await c->socket.async_read_some(
          buf.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buf.commit(n);
    }
    enter(*c, kHeader, headerTimeout_);
    // A head that came whole with the bytes read so far (nearly always) is parsed here: the read
    // operation would parse the same bytes and then take a trip through the executor.
    if (buf.size() > 0) {
      parser.eager(false);
      buf.consume(parser.put(buf.data(), ec));
      if (ec == http::error::need_more) ec = {};
    }
    if (!ec && !parser.is_header_done()) {
      co_await http::async_read_header(c->socket, buf, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      if (auto res = headError(ec, !parser.get().target().empty())) {
        res->CloseConnection = true;
        co_await writeAnswer(*c, *res, 11, false, false);
      }
      break;
    }
    enter(*c, kServing, 30s);
    if (!setBusy(*c, true)) break;
    first = false;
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
    // What the gate let through it has authorised: the front door asks no token of it.
    if (std::optional<Response> refused =
            gated ? std::move(gated) : d_.Admit(req, static_cast<bool>(gate_))) {
      const bool more = !parser.is_done();
      const bool again =
          co_await writeAnswer(*c, *refused, version, parser.get().keep_alive() && !more, head);
      if (more) co_await drain(*c);
      if (!again) break;
      if (!setBusy(*c, false)) break;
      continue;
    }
    const uint64_t limit = Daemon::BodyLimit(req);
    const bool asked_keep_alive = parser.get().keep_alive();
    const bool to_disk = Daemon::BodyToDisk(limit);
    std::optional<Response> spool_failed;
    if (parser.content_length() && *parser.content_length() > limit) {
      req.BodyTooLarge = true;
    } else if (!parser.is_done()) {
      if (lower(std::string(parser.get()[http::field::expect])) == "100-continue") {
        http::response<http::empty_body> cont{http::status::continue_, version};
        co_await http::async_write(c->socket, cont, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      if (to_disk) {
        ec = co_await readBodyToDisk(*c, buf, parser, limit, req, spool_failed);
      } else {
        parser.body_limit(limit);
        co_await http::async_read(c->socket, buf, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec == http::error::body_limit) {
        req.BodyTooLarge = true;
      } else if (ec) {
        break;
      }
    }
    if (spool_failed) {
      spool_failed->CloseConnection = true;
      co_await writeAnswer(*c, *spool_failed, version, false, head);
      co_await drain(*c);
      break;
    }
    // A parser whose body went to disk was moved from.
    if (!req.BodyTooLarge && !to_disk) req.Body = std::move(parser.get().body());
    const bool keep_alive = asked_keep_alive && !req.BodyTooLarge;

    // A route that answers at once is written without a trip through the executor; an answer
    // that comes later, from another thread (a dial, long work), is waited for without
    // holding the thread.
    // No limit while the front door works on it: the limits are the client's.
    expireNever(*c);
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

asio::awaitable<boost::system::error_code> HTTPServer::readBodyToDisk(
    Conn& c, beast::flat_buffer& buf, http::request_parser<http::string_body>& parser,
    uint64_t limit, Request& req, std::optional<Response>& failed) {
  const std::string dir = d_.BodySpoolDir();
  std::string path = dir + "/body-XXXXXX";
  ::mkdir(dir.c_str(), 0700);             // an existing folder is fine; mkstemp reports the rest
  const int fd = ::mkstemp(path.data());  // created 0600: bodies may carry private work
  if (fd < 0) {
    failed.emplace().Error(500, "cannot store request body: " + std::string(std::strerror(errno)));
    co_return boost::system::error_code{};
  }
  ::close(fd);
  auto file = std::make_shared<BodyFile>(path);  // removes the file on every way out
  http::request_parser<http::file_body> disk(std::move(parser));
  disk.body_limit(limit);
  boost::system::error_code ec;
  disk.get().body().open(path.c_str(), beast::file_mode::write, ec);
  if (ec) {
    failed.emplace().Error(500, "cannot store request body: " + ec.message());
    co_return boost::system::error_code{};
  }
  co_await http::async_read(c.socket, buf, disk, asio::redirect_error(asio::use_awaitable, ec));
  disk.get().body().close();
  if (ec) co_return ec;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) file->Size = static_cast<uint64_t>(st.st_size);
  req.BodyOnDisk = std::move(file);
  co_return ec;
}

}  // namespace velk::daemon
