// Which of the node's application stream protocols may run on a limited (relayed) connection:
// decided once here, for the side that serves a protocol and the side that opens its streams.
//
// A relay bounds each relayed connection as a whole, all its streams together: a circuit relay
// v2 relay on its defaults allows 128 KiB in each direction and 2 minutes. Ours grant more, but
// a peer may hold its reservation on any relay, so a protocol is allowed only when its exchange
// stays well within the default, and a one-message protocol only for a message of at most
// kLimitedConnMessage bytes (the rest of the budget is left to the replies, identify, ping and
// the connection's other streams). Gossip never runs on limited connections.
//
// Thread-safety: everything here is safe to call from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace mf {
class PeerId;
}
namespace libp2p {
class Host;
}

namespace velk::p2p {

enum class LimitedConnUse {
  kRefused,       // never on a limited connection
  kAllowed,       // the whole exchange is small by its own bounds
  kSmallMessage,  // one message per stream: allowed when it is at most kLimitedConnMessage
};

struct LimitedConnRule {
  std::string_view Protocol;
  LimitedConnUse Use;
  std::string_view Why;
};

// The largest message a one-message stream may carry over a limited connection.
inline constexpr size_t kLimitedConnMessage = 64 * 1024;

// The decision for every application protocol that opens streams.
std::span<const LimitedConnRule> LimitedConnRules();

// Whether a stream of protocol may use a limited connection, for a message of message bytes (0
// when the protocol's exchange is bounded as a whole). False for a protocol not in the table.
bool AllowedOnLimitedConn(std::string_view protocol, size_t message = 0);

// Serves every allowed protocol on the host's limited connections too.
void ServeAllowedOnLimitedConns(libp2p::Host& host);

// Whether a stream of protocol (message bytes) can be opened to peer on a connection the host
// has now: an unlimited one, or a limited one that the protocol may use.
bool HasUsableConn(const libp2p::Host& host, const mf::PeerId& peer, std::string_view protocol,
                   size_t message);

}  // namespace velk::p2p
