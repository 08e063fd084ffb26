// Length-prefixed JSON frames of the message streams: a 4-byte big-endian length, then the
// body. Shared by the outbox stream and the direct-message streams.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/multiformats/peerid.h"

namespace libp2p {
class Stream;
}

namespace velk::outbox {

std::string Frame(std::string_view body);
// One frame of at most max bytes (and at least min); throws velk::Error on a longer or shorter
// length field or a short read.
boost::asio::awaitable<std::string> ReadFrame(libp2p::Stream& s, size_t max, size_t min = 0);

// The libp2p peer ID of a did:key DID. Throws the DID decoding error, or "unmarshal ed25519
// for libp2p: expect ed25519 public key data size to be 32" for a key of another length.
mf::PeerId didToPeerID(std::string_view did);

}  // namespace velk::outbox
