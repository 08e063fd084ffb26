// The Beast client behind HTTPDo. Asynchronous operations on a private io_context give the
// one overall deadline that the blocking Beast calls lack; the caller still sees a plain
// blocking call.
#include "internal/cli/http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <optional>

#include "internal/base/error.h"

namespace velk::cli {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Answers of the local API are small, but a raw block export may be large.
constexpr std::uint64_t kBodyLimit = 512ull << 20;

std::string TransportText(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "timeout awaiting response";
  return ec.message();
}

}  // namespace

HTTPResponse HTTPDo(int port, const HTTPRequest& req, std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  http::request<http::string_body> hreq;
  hreq.method_string(req.Method);
  hreq.target(req.Target);
  hreq.version(11);
  hreq.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  hreq.set(http::field::user_agent, "velk-cli");
  hreq.set(http::field::connection, "close");
  for (const auto& [k, v] : req.Headers) hreq.set(k, v);
  if (req.HasBody) {
    hreq.body() = req.Body;
    hreq.prepare_payload();
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  beast::error_code result;
  bool done = false;
  auto finish = [&](beast::error_code ec) {
    result = ec;
    done = true;
  };

  tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  stream.expires_after(timeout);  // one deadline for connect, write and read together
  stream.async_connect(ep, [&](beast::error_code ec) {
    if (ec) return finish(ec);
    http::async_write(stream, hreq, [&](beast::error_code ec, std::size_t) {
      if (ec) return finish(ec);
      http::async_read(stream, buffer, parser,
                       [&](beast::error_code ec, std::size_t) { finish(ec); });
    });
  });
  ioc.run();
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  if (!done) throw Error("request abandoned");
  if (result) throw Error(TransportText(result));
  HTTPResponse res;
  res.Status = static_cast<int>(parser.get().result_int());
  res.Body = std::move(parser.get().body());
  return res;
}

bool ProbePort(int port, std::chrono::milliseconds timeout) noexcept {
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    beast::error_code result = asio::error::timed_out;
    stream.expires_after(timeout);
    stream.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
        [&](beast::error_code ec) { result = ec; });
    ioc.run();
    beast::error_code ignored;
    stream.socket().close(ignored);
    return !result;
  } catch (...) {
    return false;
  }
}

}  // namespace velk::cli
