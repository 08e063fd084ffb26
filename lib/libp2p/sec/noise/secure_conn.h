// The libp2p Noise channel ("/noise"): runs the XX handshake with the signed libp2p payload
// over a raw connection and returns an encrypted RawConn. Early muxer negotiation rides in the
// payload extensions. Internal to the host's upgrader.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/libp2p/core/crypto.h"
#include "lib/libp2p/core/transport.h"

namespace libp2p::noise {

inline constexpr std::string_view kProtocolID = "/noise";

struct SecureResult {
  std::unique_ptr<RawConn> conn;
  PeerId remote;
  std::string remote_key;  // protobuf public key
  std::string muxer;       // agreed in the handshake; empty when multistream must decide
};

// Throws libp2p::Error kHandshake (bad message, bad signature, muxer lists without overlap),
// kPeerIDMismatch (the remote proved another identity than expected), kEOF/kMalformed.
boost::asio::awaitable<SecureResult> SecureOutbound(std::unique_ptr<RawConn> raw,
                                                    const PrivateKey& identity,
                                                    std::optional<PeerId> expected,
                                                    std::vector<std::string> muxers);
boost::asio::awaitable<SecureResult> SecureInbound(std::unique_ptr<RawConn> raw,
                                                   const PrivateKey& identity,
                                                   std::vector<std::string> muxers);

// For tests of bad peers: a payload signed over something other than the static key.
void SetSignatureCorruptionForTesting(bool on);

}  // namespace libp2p::noise
