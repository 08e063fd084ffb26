// The stream of the dispute sync: length-prefixed frames, a request and its answer per round,
// at most kMaxSyncRounds rounds, then the stream closes. The only coroutine code of the dispute
// feature lives behind this; what the frames mean is the exchange's (exchange.h).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/daemon/feature.h"

namespace velk::disputes {

// Serves the sync protocol: each request frame (at most kMaxSyncRequest bytes) goes to answer
// with the stream's peer ID text, on the work pool; its result is written back, and nullopt
// resets the stream (a refused asker). A bad frame or the deadline ends the stream.
void ServeSync(
    const daemon::Services& s,
    std::function<std::optional<std::string>(const std::string& peer, const std::string& request)>
        answer);

// Asks peer (its ID text) over a new stream without dialling: writes first, reads each answer
// (at most kMaxSyncAnswer bytes) and gives it to next on the work pool, which returns the
// following request or nullopt to end. done runs once at the end, with whether any answer was
// read. Returns at once.
void AskSync(const daemon::Services& s, std::string peer, std::string first,
             std::function<std::optional<std::string>(const std::string& answer)> next,
             std::function<void(bool answered)> done);

}  // namespace velk::disputes
