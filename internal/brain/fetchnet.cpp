#include "internal/brain/fetchnet.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/bundle/transfer.h"
#include "internal/p2p/limited.h"
#include "internal/p2p/node.h"
#include "lib/libp2p/core/stream.h"

namespace velk::brain {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr std::string_view kProtocol = "/velk/plasma-fetch/1.0.0";
constexpr auto kDeadline = 15s;

using ServeFn = PlasmaFetchServe;

asio::awaitable<void> serveStream(libp2p::StreamPtr s, ServeFn serve) {
  s->SetDeadline(libp2p::Clock::now() + kDeadline);
  try {
    std::string req = co_await bundle::ReadFrame(*s);
    std::optional<std::string> answer = serve(req, s->RemotePeer().ToString());
    if (answer) co_await bundle::WriteFrame(*s, *answer);
    co_await s->Close();
  } catch (const std::exception&) {
    s->Reset();
  }
}

asio::awaitable<void> exchange(std::shared_ptr<libp2p::Host> host, std::string peer,
                               std::string request,
                               std::function<void(std::optional<std::string>, std::string)> done) {
  std::optional<std::string> answer;
  std::string err;
  try {
    libp2p::StreamPtr s;
    try {
      libp2p::NewStreamOptions o;
      o.AllowLimited = p2p::AllowedOnLimitedConn(kProtocol);
      o.Reason = "velk/plasma-fetch";
      o.Timeout = kDeadline;
      std::vector<std::string> protocols{std::string(kProtocol)};
      s = co_await host->NewStream(mf::PeerId::Parse(peer), std::move(protocols), std::move(o));
    } catch (const std::exception& e) {
      throw Error::Wrap("open stream", e);
    }
    s->SetDeadline(libp2p::Clock::now() + kDeadline);
    try {
      co_await bundle::WriteFrame(*s, request);
    } catch (const std::exception& e) {
      s->Reset();
      throw Error::Wrap("write req", e);
    }
    try {
      // A frame above the framing limit fails here and ends the exchange.
      answer = co_await bundle::ReadFrame(*s);
    } catch (const std::exception& e) {
      s->Reset();
      throw Error::Wrap("read resp", e);
    }
    try {
      co_await s->Close();
    } catch (const std::exception&) {
    }
  } catch (const std::exception& e) {
    answer.reset();
    err = e.what();
    if (err.empty()) err = "failed";
  }
  done(std::move(answer), std::move(err));
}

}  // namespace

void ServePlasmaFetch(libp2p::Host& host, ServeFn serve) {
  host.AllowOnLimitedConn(std::string(kProtocol));
  host.SetStreamHandler(std::string(kProtocol),
                        [serve](libp2p::StreamPtr st) { return serveStream(st, serve); });
}

void ExchangePlasmaFetchOn(std::shared_ptr<libp2p::Host> host, asio::io_context& io,
                           const std::string& peer, std::string request, PlasmaFetchDone done) {
  asio::co_spawn(io, exchange(std::move(host), peer, std::move(request), std::move(done)),
                 asio::detached);
}

void startPlasmaFetch(const daemon::Services& s, ServeFn serve) {
  if (!s.Node || !s.Node->Host) return;
  ServePlasmaFetch(*s.Node->Host, std::move(serve));
  log::Line(std::string("[brain.fetch] registered ") + std::string(kProtocol));
}

void ExchangePlasmaFetch(const daemon::Services& s, const std::string& peer, std::string request,
                         std::function<void(std::optional<std::string>, std::string)> done) {
  if (!s.Node || !s.Node->Host || !s.NetIO) return done(std::nullopt, "p2p not initialized");
  ExchangePlasmaFetchOn(s.Node->Host, *s.NetIO, peer, std::move(request), std::move(done));
}

void RunAfter(const daemon::Services& s, std::chrono::milliseconds delay,
              std::function<void()> fn) {
  if (!s.NetIO) return;
  auto t = std::make_shared<asio::steady_timer>(*s.NetIO, delay);
  t->async_wait([t, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!ec) fn();
  });
}

void RunSoon(const daemon::Services& s, std::function<void()> fn) {
  if (!s.NetIO) return fn();
  asio::post(*s.NetIO, std::move(fn));
}

}  // namespace velk::brain
