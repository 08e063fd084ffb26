// Signed envelopes and peer records: a payload signed by a peer's identity key under a domain
// string (so a signature made for one purpose is worthless for another), and the record of a
// peer's own addresses with a sequence number that it seals into one. Peers send their record
// in identify; a verified record makes its addresses certified in the peer store.
//
// Pure functions on values; safe from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/libp2p/core/crypto.h"
#include "lib/libp2p/core/peer.h"

namespace libp2p::record {

inline constexpr std::string_view kPeerRecordDomain = "libp2p-peer-record";
// The multicodec of peer records (0x0301) as the envelope's payload type bytes.
inline constexpr std::string_view kPeerRecordPayloadType{"\x03\x01", 2};

inline constexpr size_t kMaxEnvelope = 16 * 1024;  // a record lists a few dozen addresses
inline constexpr size_t kMaxRecordAddrs = 64;

struct Envelope {
  std::string PublicKey;  // protobuf-encoded
  std::string PayloadType;
  std::string Payload;
  std::string Signature;
  PeerId Signer() const { return PeerId::FromPublicKeyProto(PublicKey); }
};

// Signs payload under domain and returns the marshalled envelope.
std::string Seal(const PrivateKey& key, std::string_view domain, std::string_view payload_type,
                 std::string_view payload);
// Parses and verifies a marshalled envelope for domain. Throws libp2p::Error kMalformed when the
// bytes are not an envelope (or too large) and kHandshake when the signature does not verify
// (a wrong domain is a bad signature).
Envelope Open(std::string_view bytes, std::string_view domain);

struct PeerRecord {
  PeerId ID;
  uint64_t Seq = 0;
  std::vector<Multiaddr> Addrs;

  std::string Marshal() const;
  // Throws kMalformed on bad bytes, a bad peer ID or more than kMaxRecordAddrs addresses;
  // single addresses that do not parse are skipped.
  static PeerRecord Unmarshal(std::string_view bytes);
};

// Our record, sealed with our key (its ID is the key's).
std::string SealPeerRecord(const PrivateKey& key, uint64_t seq,
                           const std::vector<Multiaddr>& addrs);

struct SignedPeerRecord {
  PeerRecord Record;
  std::string Envelope;  // as received, to pass on unchanged
};
// Opens an envelope that must hold a peer record signed by the peer the record names. Throws
// like Open, and kMalformed for another payload type or kPeerIDMismatch when the record names
// another peer than the signer.
SignedPeerRecord OpenPeerRecord(std::string_view envelope);

}  // namespace libp2p::record
