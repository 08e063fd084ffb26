#include "internal/pithcase/protocol.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/bundle/transfer.h"
#include "internal/daemon/blocking.h"
#include "internal/p2p/limited.h"
#include "internal/p2p/node.h"
#include "lib/libp2p/core/stream.h"

namespace velk::pithcase {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string encode(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string quotedText(const std::string& s) { return encode(nlohmann::ordered_json(s)); }

ExecResponse refused(std::string why) {
  ExecResponse r;
  r.Error = std::move(why);
  return r;
}

// The answer that a request gets before anything runs, or nullopt when it may run.
std::optional<ExecResponse> refusalOf(const ExecServer& server, const ExecRequest& req,
                                      const std::string& remote,
                                      libp2p::Clock::time_point deadline) {
  if (!server.Allowed || !server.Allowed(remote)) {
    log::Linef("[pithcase] exec refused: peer {} is not allowed to execute on this node", remote);
    return refused(fmt::format("peer {} is not allowed to execute on this node", remote));
  }
  if (!req.Sender.empty() && req.Sender != remote) {
    log::Linef("[pithcase] exec refused: sender {} is not the stream's peer {}", quotedText(req.Sender),
               remote);
    return refused(
        fmt::format("sender {} is not the peer of this stream; refused", quotedText(req.Sender)));
  }
  const int64_t limit = req.Context.Timeout > 0
                            ? std::min(req.Context.Timeout, kMaxLocalTimeoutSeconds)
                            : kDefaultTimeoutSeconds;
  const auto left =
      std::chrono::duration_cast<std::chrono::seconds>(deadline - libp2p::Clock::now()).count() -
      kStreamMarginSeconds;
  if (req.Context.Timeout > 0 && (req.Context.Timeout > kMaxLocalTimeoutSeconds || limit > left)) {
    log::Linef("[pithcase] exec refused: node {} asks {} s, more than the stream's deadline allows",
               quotedText(req.NodeID), req.Context.Timeout);
    return refused(fmt::format(
        "timeout of {} s does not fit this peer's {} s stream deadline (at most {} s here)",
        req.Context.Timeout, kStreamDeadlineSeconds, std::max<int64_t>(left, 0)));
  }
  return std::nullopt;
}

asio::awaitable<void> serve(libp2p::StreamPtr s, std::shared_ptr<ExecServer> server) {
  const auto deadline = libp2p::Clock::now() + std::chrono::seconds(kStreamDeadlineSeconds);
  s->SetDeadline(deadline);
  const std::string remote = s->RemotePeer().ToString();
  ExecRequest req;
  try {
    req = ExecRequestFromJSON(ParseJSON(co_await bundle::ReadFrame(*s)));
  } catch (const std::exception& e) {
    log::Linef("[pithcase] bad exec request from {}: {}", remote, e.what());
    s->Reset();
    co_return;
  }
  std::optional<ExecResponse> resp = refusalOf(*server, req, remote, deadline);
  if (!resp) {
    log::Linef("[pithcase] exec request: node={} intent={} from={}", req.NodeID, quotedText(req.Intent),
               remote);
    resp = co_await daemon::OnWorkPool(server->Spawn, [&] { return server->Run(req); });
  }
  try {
    co_await bundle::WriteFrame(*s, encode(ToJSON(*resp)));
    co_await s->Close();
  } catch (const std::exception& e) {
    log::Linef("[pithcase] write response error: {}", e.what());
    s->Reset();
  }
}

asio::awaitable<ExecResponse> dispatch(std::shared_ptr<libp2p::Host> host, std::string peer,
                                       std::string request) {
  libp2p::StreamPtr s;
  try {
    libp2p::NewStreamOptions o;
    o.AllowLimited = p2p::AllowedOnLimitedConn(kExecProtocol, request.size());
    o.Reason = "velk/pithcase-exec";
    o.Timeout = std::chrono::seconds(kStreamDeadlineSeconds);
    std::vector<std::string> protocols{std::string(kExecProtocol)};
    s = co_await host->NewStream(mf::PeerId::Parse(peer), std::move(protocols), std::move(o));
  } catch (const std::exception& e) {
    throw Error::Wrap("open stream", e);
  }
  s->SetDeadline(libp2p::Clock::now() + std::chrono::seconds(kStreamDeadlineSeconds));
  try {
    co_await bundle::WriteFrame(*s, request);
  } catch (const std::exception& e) {
    s->Reset();
    throw Error::Wrap("send request", e);
  }
  ExecResponse resp;
  try {
    resp = ExecResponseFromJSON(ParseJSON(co_await bundle::ReadFrame(*s)));
  } catch (const std::exception& e) {
    s->Reset();
    throw Error::Wrap("read response", e);
  }
  try {
    co_await s->Close();
  } catch (const std::exception&) {
  }
  co_return resp;
}

}  // namespace

void StartPithcaseProtocol(const daemon::Services& s, std::shared_ptr<ExecServer> server) {
  if (!s.Node || !s.Node->Host) return;
  s.Node->Host->SetStreamHandler(std::string(kExecProtocol), [server](libp2p::StreamPtr st) {
    return serve(std::move(st), server);
  });
  log::Line("[pithcase] P2P execution protocol registered");
}

std::optional<std::string> RemotePeerOf(const daemon::Services& s, const std::string& peer_id) {
  if (!s.Node || !s.Node->Host) return std::nullopt;
  try {
    mf::PeerId id = mf::PeerId::Parse(peer_id);
    if (id == s.Node->Host->ID()) return std::nullopt;
    return id.ToString();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ExecResponse DispatchToRemotePeer(const daemon::Services& s, const std::string& peer,
                                  ExecRequest req, const std::function<bool()>& stopping) {
  if (!s.Node || !s.Node->Host || !s.NetIO) throw Error("node not started");
  req.Sender = s.Node->Host->ID().ToString();
  std::future<ExecResponse> answer =
      asio::co_spawn(*s.NetIO, dispatch(s.Node->Host, peer, encode(ToJSON(req))), asio::use_future);
  while (answer.wait_for(100ms) != std::future_status::ready) {
    if (stopping && stopping()) throw Error("dispatch abandoned: the run ended");
  }
  return answer.get();
}

}  // namespace velk::pithcase
