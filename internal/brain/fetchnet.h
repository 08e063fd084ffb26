// The network side of the brain's partial synchronisation: the stream "/velk/plasma-fetch/1.0.0"
// (one framed JSON request, one framed JSON answer, 15 s deadlines on both sides, relayed
// connections allowed) and the timers and tasks the sync service runs on the daemon's pool. Only
// frames move here; what they say is the sync service's business.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/daemon/feature.h"

namespace libp2p {
class Host;
}

namespace velk::brain {

using PlasmaFetchServe =
    std::function<std::optional<std::string>(std::string_view request, const std::string& peer)>;
using PlasmaFetchDone = std::function<void(std::optional<std::string>, std::string)>;

// The same on any host, for hosts that are not the node's own (tests, benchmarks).
void ServePlasmaFetch(libp2p::Host& host, PlasmaFetchServe serve);
void ExchangePlasmaFetchOn(std::shared_ptr<libp2p::Host> host, boost::asio::io_context& io,
                           const std::string& peer, std::string request, PlasmaFetchDone done);

// Registers the stream handler when the node and its host exist and logs "[brain.fetch]
// registered /velk/plasma-fetch/1.0.0"; otherwise does nothing. serve answers a request frame
// (nullopt: close without an answer); it gets the remote peer's id text.
void startPlasmaFetch(
    const daemon::Services& s,
    std::function<std::optional<std::string>(std::string_view request, const std::string& peer)>
        serve);

// One exchange with the peer (its id text). done gets the answer frame, or nullopt and the error
// ("p2p not initialized", "open stream: ...", "write req: ...", "read resp: ...").
void ExchangePlasmaFetch(const daemon::Services& s, const std::string& peer, std::string request,
                         std::function<void(std::optional<std::string>, std::string)> done);

// fn once after delay on the node's pool (nothing without one); fn must not throw.
void RunAfter(const daemon::Services& s, std::chrono::milliseconds delay, std::function<void()> fn);
// fn soon on the node's pool, inline without one; fn must not throw.
void RunSoon(const daemon::Services& s, std::function<void()> fn);

}  // namespace velk::brain
