// The local API's server (server_http.h): writing answers, and what a connection does after
// one it refuses.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <vector>

#include "internal/daemon/server_http.h"

namespace velk::daemon {

using namespace std::chrono_literals;

// A refused body is still on its way: read and drop some of it after answering, so that the
// close does not reset the connection before the client has read the answer.
asio::awaitable<void> HTTPServer::drain(Conn& c) {
  boost::system::error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  expireAfter(c, 2s);
  std::vector<char> scratch(16 << 10);
  size_t total = 0;
  while (!ec && total < (16u << 20)) {
    total += co_await c.socket.async_read_some(asio::buffer(scratch),
                                               asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Over the connection cap: one short answer, then the connection is closed.
asio::awaitable<void> HTTPServer::refuse(std::shared_ptr<Conn> c) {
  Response res;
  res.Error(503, "too many connections");
  co_await writeAnswer(*c, res, 11, false, false);
  forget(*c);
}

asio::awaitable<bool> HTTPServer::writeAnswer(Conn& c, Response& res, unsigned version,
                                              bool keep_alive, bool head) {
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
  expireAfter(c, 60s);
  if (head) {
    http::response_serializer<http::string_body> sr{out};
    co_await http::async_write_header(c.socket, sr, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await http::async_write(c.socket, out, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !ec && out.keep_alive();
}

}  // namespace velk::daemon
