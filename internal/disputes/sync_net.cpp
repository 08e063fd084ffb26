#include "internal/disputes/sync_net.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/daemon/blocking.h"
#include "internal/disputes/exchange.h"
#include "internal/outbox/frame.h"
#include "internal/p2p/limited.h"
#include "internal/p2p/node.h"
#include "lib/libp2p/core/stream.h"

namespace velk::disputes {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kSyncDeadline = 30s;

using Answerer =
    std::function<std::optional<std::string>(const std::string& peer, const std::string& request)>;
using Next = std::function<std::optional<std::string>(const std::string& answer)>;

asio::awaitable<void> serve(libp2p::StreamPtr s, Answerer answer, daemon::BlockingRunner run) {
  const std::string peer = s->RemotePeer().ToString();
  s->SetDeadline(libp2p::Clock::now() + kSyncDeadline);
  try {
    for (int round = 0; round < kMaxSyncRounds; ++round) {
      std::string request;
      try {
        request = co_await outbox::ReadFrame(*s, kMaxSyncRequest, 1);
      } catch (const std::exception&) {
        break;  // the asker closed its side, or sent what no request is
      }
      std::optional<std::string> reply =
          co_await daemon::OnWorkPool(run, [&] { return answer(peer, request); });
      if (!reply) {
        s->Reset();
        co_return;
      }
      co_await s->Write(outbox::Frame(*reply));
    }
    co_await s->Close();
  } catch (const std::exception&) {
    s->Reset();
  }
}

asio::awaitable<void> ask(std::weak_ptr<libp2p::Host> weak, std::string peer, std::string first,
                          Next next, std::function<void(bool)> done, daemon::BlockingRunner run) {
  bool answered = false;
  libp2p::StreamPtr s;
  try {
    auto host = weak.lock();
    if (!host) throw Error("host closed");
    libp2p::NewStreamOptions o;
    o.AllowLimited = p2p::AllowedOnLimitedConn(kDisputeSyncProtocol);
    o.Reason = "velk/disputes-sync";
    o.Timeout = 10s;
    o.NoDial = true;
    std::vector<std::string> protocols{std::string(kDisputeSyncProtocol)};
    s = co_await host->NewStream(mf::PeerId::Parse(peer), std::move(protocols), std::move(o));
    host.reset();
    s->SetDeadline(libp2p::Clock::now() + kSyncDeadline);
    std::optional<std::string> request = std::move(first);
    for (int round = 0; request && round < kMaxSyncRounds; ++round) {
      co_await s->Write(outbox::Frame(*request));
      std::string answer = co_await outbox::ReadFrame(*s, kMaxSyncAnswer, 1);
      answered = true;
      request = co_await daemon::OnWorkPool(run, [&] { return next(answer); });
    }
    co_await s->Close();
  } catch (const std::exception&) {
    // A peer without the protocol, a reset, an answer over the bound: what was applied stays.
    if (s) s->Reset();
  }
  done(answered);
}

}  // namespace

void ServeSync(const daemon::Services& s, Answerer answer) {
  if (!s.Node || !s.Node->Host) return;
  daemon::BlockingRunner run = s.RunBlocking;
  s.Node->Host->SetStreamHandler(
      std::string(kDisputeSyncProtocol),
      [answer, run](libp2p::StreamPtr st) { return serve(std::move(st), answer, run); });
}

void AskSync(const daemon::Services& s, std::string peer, std::string first, Next next,
             std::function<void(bool)> done) {
  if (!s.Node || !s.Node->Host || !s.NetIO) return done(false);
  asio::co_spawn(*s.NetIO,
                 ask(s.Node->Host, std::move(peer), std::move(first), std::move(next),
                     std::move(done), s.RunBlocking),
                 asio::detached);
}

}  // namespace velk::disputes
