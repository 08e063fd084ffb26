// The card stream's network side: the only coroutine code of the kanban.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/kanban/card_sync.h"
#include "internal/p2p/limited.h"
#include "internal/p2p/node.h"
#include "lib/libp2p/core/host.h"
#include "lib/libp2p/core/stream.h"

namespace velk::kanban {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using OnMessage = std::function<void(std::string, std::string)>;

asio::awaitable<void> serve(libp2p::StreamPtr s, OnMessage on) {
  const std::string from = s->RemotePeer().ToString();
  std::string data;
  bool ok = true;
  try {
    s->SetDeadline(libp2p::Clock::now() + 10s);
    data = co_await s->ReadAll(kMaxCardMessage);
  } catch (const libp2p::Error& e) {
    // A longer message is cut at the limit, and then does not decode: handed on empty.
    ok = e.Code() == libp2p::Errc::kLimit;
    data.clear();
  } catch (const std::exception&) {
    ok = false;
  }
  try {
    co_await s->Close();
  } catch (const std::exception&) {
  }
  if (ok) on(std::move(data), from);
}

asio::awaitable<void> send(std::weak_ptr<libp2p::Host> weak, std::string peer, std::string data,
                           std::string label, std::function<bool()> stopping) {
  mf::PeerId id;
  try {
    id = mf::PeerId::Parse(peer);
  } catch (const std::exception& e) {
    log::Linef("[board-sync] resolve {}: {}", Prefix(peer, 12), e.what());
    co_return;
  }
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1) {
      asio::steady_timer t(co_await asio::this_coro::executor, attempt == 2 ? 2s : 4s);
      co_await t.async_wait(asio::use_awaitable);
      if (stopping && stopping()) co_return;
    }
    auto host = weak.lock();
    if (!host) co_return;
    libp2p::StreamPtr s;
    try {
      libp2p::NewStreamOptions o;
      o.AllowLimited = p2p::AllowedOnLimitedConn(std::string(kCardSyncProtocol), data.size());
      o.Reason = "velk/board-sync";
      o.Timeout = 5s;
      std::vector<std::string> protocols{std::string(kCardSyncProtocol)};
      s = co_await host->NewStream(id, std::move(protocols), std::move(o));
    } catch (const std::exception& e) {
      log::Linef("[board-sync] stream to {} attempt {}: {}", Prefix(peer, 12), attempt, e.what());
      continue;
    }
    try {
      s->SetDeadline(libp2p::Clock::now() + 5s);
      co_await s->Write(data);
      co_await s->Close();
      log::Linef("[board-sync] sent {} to {} (len={})", label, Prefix(peer, 12), data.size());
      co_return;
    } catch (const std::exception& e) {
      log::Linef("[board-sync] write to {}: {}", Prefix(peer, 12), e.what());
    }
  }
  log::Linef("[board-sync] {} to {}: failed after 3 attempts", label, Prefix(peer, 12));
}

}  // namespace

void ServeCardStreams(const daemon::Services& s, OnMessage on_message) {
  if (!s.Node || !s.Node->Host) return;
  s.Node->Host->SetStreamHandler(
      std::string(kCardSyncProtocol),
      [on_message](libp2p::StreamPtr st) { return serve(std::move(st), on_message); });
}

void StopCardStreams(const daemon::Services& s) {
  if (s.Node && s.Node->Host) s.Node->Host->RemoveStreamHandler(std::string(kCardSyncProtocol));
}

void streamCardToPeer(const daemon::Services& s, std::string peer_id, std::string data,
                      std::string label) {
  if (!s.Node || !s.Node->Host || !s.NetIO) return;
  asio::co_spawn(
      *s.NetIO,
      send(s.Node->Host, std::move(peer_id), std::move(data), std::move(label), s.Stopping),
      asio::detached);
}

}  // namespace velk::kanban
