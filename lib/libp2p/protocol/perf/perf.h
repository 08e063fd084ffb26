// perf ("/perf/1.0.0"): the client sends the number of bytes it wants back (u64 big-endian),
// then uploads until it half-closes; the server then sends that many bytes and closes.
#pragma once
#include <string_view>

#include "lib/libp2p/core/host.h"

namespace libp2p::perf {

inline constexpr std::string_view kID = "/perf/1.0.0";

// Registers the server side on the host.
void Install(ProtocolHost& host);

}  // namespace libp2p::perf
