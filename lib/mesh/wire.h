// The frames that routers exchange over a link (WIRE.md): encoders and strict decoders. A
// decoder throws mesh::Error for anything malformed, oversize or trailing; it never reads past
// its input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mesh/mesh.h"

namespace mesh::wire {

constexpr uint8_t kVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kSigSize = 64;
constexpr size_t kNonceSize = 24;
constexpr size_t kTagSize = 16;
constexpr size_t kMaxDepth = 32;     // tree coordinates and announced paths
constexpr size_t kMaxFrame = 65535;  // type byte and body
constexpr uint8_t kMaxHops = 64;

enum Type : uint8_t {
  kHello = 0,
  kAnnounce = 1,
  kBloom = 2,
  kLookup = 3,
  kLookupResponse = 4,
  kTraffic = 5,
  kPing = 6,
  kPong = 7,
};

using Coords = std::vector<uint64_t>;

struct Hop {
  Key NodeKey;
  uint64_t Port = 0;
  bool operator==(const Hop&) const = default;
};
struct Announce {
  Key Root;
  uint64_t Seq = 0;
  std::string Sig;        // by Root over RootSigningBytes(Root, Seq)
  std::vector<Hop> Path;  // root first, the sender last; each port leads to the next hop
  bool operator==(const Announce&) const = default;
};
struct Lookup {
  uint8_t Hops = 0;
  Key Src;
  Coords SrcCoords;
  Key Dest;
  bool operator==(const Lookup&) const = default;
};
struct LookupResponse {
  uint8_t Hops = 0;
  Coords DestCoords;  // where the answer goes: the asker
  Key Dest;           // the asker
  Key Src;            // the answering node
  Key Root;
  Coords SrcCoords;
  std::string Sig;  // by Src over ResponseSigningBytes
  bool operator==(const LookupResponse&) const = default;
};
struct Traffic {
  uint8_t Hops = 0;
  Coords DestCoords;
  Key Dest;
  Key Src;
  Coords SrcCoords;
  std::string Nonce;  // 24 bytes
  std::string Box;    // sealed payload with its 16-byte tag
  bool operator==(const Traffic&) const = default;
};

std::string RootSigningBytes(std::string_view root, uint64_t seq);
std::string ResponseSigningBytes(const LookupResponse& r);
// The authenticated header of a sealed packet (everything but hops, destination coordinates
// and the box itself, which forwarders may change or which authenticates itself).
std::string TrafficAAD(const Traffic& t);

// Each encoder returns the frame body: the type byte and the fields.
std::string EncodeHello();
std::string EncodeAnnounce(const Announce& a);
std::string EncodeBloom(const Bloom& b);
std::string EncodeLookup(const Lookup& l);
std::string EncodeLookupResponse(const LookupResponse& r);
std::string EncodeTraffic(const Traffic& t);
std::string EncodePing(uint8_t type, uint64_t stamp);

// Each decoder takes the frame body without its type byte.
uint8_t DecodeHello(std::string_view body);
Announce DecodeAnnounce(std::string_view body);
Bloom DecodeBloom(std::string_view body);
Lookup DecodeLookup(std::string_view body);
LookupResponse DecodeLookupResponse(std::string_view body);
Traffic DecodeTraffic(std::string_view body);
uint64_t DecodePing(std::string_view body);

// The length-prefixed frame: u16 length of body, then body. Throws for an oversize body.
std::string Frame(std::string_view body);

// The distance between two tree positions: hops up to their common ancestor and down again.
size_t TreeDistance(const Coords& a, const Coords& b);

}  // namespace mesh::wire
