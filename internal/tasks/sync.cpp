#include "internal/tasks/sync.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/p2p/limited.h"
#include "internal/p2p/node.h"
#include "internal/tasks/gossip.h"
#include "lib/libp2p/core/stream.h"

namespace velk::tasks {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> serve(libp2p::StreamPtr s, size_t max,
                            std::function<void(const std::string&, const std::string&)> on) {
  const std::string from = s->RemotePeer().ToString();
  std::string data;
  bool ok = true;
  try {
    s->SetDeadline(libp2p::Clock::now() + 5s);
    data = co_await s->ReadAll(max);
  } catch (const std::exception&) {
    ok = false;
  }
  try {
    co_await s->Close();
  } catch (const std::exception&) {
  }
  if (ok) on(data, from);
}

asio::awaitable<void> notify(std::weak_ptr<libp2p::Host> weak, std::string protocol,
                             std::string peer, std::string data, std::string action,
                             std::string task_id, std::function<bool()> stopping) {
  const mf::PeerId id = mf::PeerId::Parse(peer);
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
      o.AllowLimited = p2p::AllowedOnLimitedConn(protocol, data.size());
      o.Reason = protocol;
      o.Timeout = 5s;
      std::vector<std::string> protocols{protocol};
      s = co_await host->NewStream(id, std::move(protocols), std::move(o));
    } catch (const std::exception& e) {
      log::Linef("[{}] stream to {} attempt {}: {}", protocol, Prefix(peer, 12), attempt, e.what());
      continue;
    }
    try {
      s->SetDeadline(libp2p::Clock::now() + 5s);
      co_await s->Write(data);
      co_await s->Close();
      log::Linef("[{}] sent {} for {} to {}", protocol, action, Prefix(task_id, 8),
                 Prefix(peer, 12));
      co_return;
    } catch (const std::exception& e) {
      log::Linef("[{}] write to {}: {}", protocol, Prefix(peer, 12), e.what());
    }
  }
  log::Linef("[{}] failed to notify counterparty for {} ({})", protocol, Prefix(task_id, 8),
             action);
}

}  // namespace

void ServeOneMessageStreams(const daemon::Services& s, std::string protocol, size_t max,
                            std::function<void(const std::string&, const std::string&)> on) {
  if (!s.Node || !s.Node->Host) return;
  s.Node->Host->SetStreamHandler(
      protocol, [on, max](libp2p::StreamPtr st) { return serve(std::move(st), max, on); });
  log::Linef("[task-sync] registered direct stream handler {}", protocol);
}

void SendOneMessage(const daemon::Services& s, std::string protocol, std::string peer,
                    std::string data, std::string label, std::string subject) {
  if (!s.Node || !s.Node->Host || !s.NetIO) return;
  try {
    (void)mf::PeerId::Parse(peer);
  } catch (const std::exception& e) {
    log::Linef("[{}] resolve peer: {}", protocol, e.what());
    return;
  }
  asio::co_spawn(*s.NetIO,
                 notify(s.Node->Host, std::move(protocol), std::move(peer), std::move(data),
                        std::move(label), std::move(subject), s.Stopping),
                 asio::detached);
}

void StartTaskSync(const daemon::Services& s,
                   std::function<void(const std::string&, const std::string&)> on_message) {
  ServeOneMessageStreams(s, std::string(kSyncProtocol), kMaxSyncMessage, std::move(on_message));
}

void NotifyTaskPeer(const daemon::Services& s, std::string peer, std::string data,
                    std::string action, std::string task_id) {
  SendOneMessage(s, std::string(kSyncProtocol), std::move(peer), std::move(data), std::move(action),
                 std::move(task_id));
}

}  // namespace velk::tasks
