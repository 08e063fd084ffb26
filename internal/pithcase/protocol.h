// The remote node execution protocol "/velk/pithcase-exec/1.0.0": one node request to a peer,
// one answer back, each one framed JSON message (at most 4 MiB), then the stream closes.
//
// A node serves a request only from a peer its owner allowed (the setting pithcase_exec_peers,
// a list of peer IDs, empty unless filled) and only when the request's sender, if named, is the
// stream's own peer; it refuses a request whose time limit does not fit the stream's
// 120-second deadline. Anything else is answered with success false and runs nothing. The
// only coroutine code of the package lives behind this header.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/daemon/feature.h"
#include "internal/pithcase/exec.h"

namespace velk::pithcase {

inline constexpr std::string_view kExecProtocol = "/velk/pithcase-exec/1.0.0";
inline constexpr int kStreamDeadlineSeconds = 120;
// Reading the request and writing the answer need a part of the stream's deadline too.
inline constexpr int kStreamMarginSeconds = 10;

struct ExecServer {
  std::function<bool(const std::string& peer)> Allowed;
  // Runs one request on this machine; blocking, called off the network pool.
  std::function<ExecResponse(const ExecRequest&)> Run;
  // Starts blocking work on a thread of its own.
  std::function<void(std::function<void()>)> Spawn;
};

// Registers the stream handler and logs it; does nothing without a peer-to-peer node.
void StartPithcaseProtocol(const daemon::Services& s, std::shared_ptr<ExecServer> server);

// The peer a node with this peer_id is sent to: the id as the peer-to-peer node writes it, or
// nullopt (run it here) without a node, for an id that does not parse, or for this node's own.
std::optional<std::string> RemotePeerOf(const daemon::Services& s, const std::string& peer_id);

// Sends one request to peer and returns its answer as it came, whatever it says. Throws
// velk::Error when no answer came ("node not started", "open stream: ...", "send request: ...",
// "read response: ..."), or when stopping turns true while it waits. Blocks the calling
// thread, which must not be one of the network pool's.
ExecResponse DispatchToRemotePeer(const daemon::Services& s, const std::string& peer,
                                  ExecRequest req, const std::function<bool()>& stopping);

}  // namespace velk::pithcase
