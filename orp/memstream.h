// An in-memory stream pair with the libp2p stream interface, for tests and benchmarks that run
// ORP without sockets: what one end writes the other reads, in order. Deadlines are recorded but
// not enforced. Both ends are safe to use from any thread (one reader and one writer each).
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <utility>

#include "lib/libp2p/core/stream.h"

namespace velk::orp {

// The first stream's RemotePeer is `b`, the second's is `a`.
std::pair<libp2p::StreamPtr, libp2p::StreamPtr> MemStreamPair(const boost::asio::any_io_executor& ex,
                                                        const libp2p::PeerId& a, const libp2p::PeerId& b);

}  // namespace velk::orp
