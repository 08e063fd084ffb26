// Bitswap messages in plain C++: the want-list (want-block, want-have, cancel), blocks with
// their CID prefix, block presences (have, dont-have), and their protobuf encoding for the three
// protocol versions. Decoding is the boundary for bytes from peers: every field is checked
// and every repeated field is bounded before anything is kept.
//
// Thread-safety: free functions without state.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/multiformats/cid.h"

namespace bitswap {

inline constexpr std::string_view kProtocol120 = "/ipfs/bitswap/1.2.0";
inline constexpr std::string_view kProtocol110 = "/ipfs/bitswap/1.1.0";
inline constexpr std::string_view kProtocol100 = "/ipfs/bitswap/1.0.0";
inline constexpr std::string_view kProtocolBare = "/ipfs/bitswap";

// 1.0.0 (and the bare id) carry blocks without prefix and no presences; 1.1.0 adds prefixes;
// 1.2.0 adds want-have, dont-have and presences.
enum class Version { k100, k110, k120 };
Version VersionOf(std::string_view protocol);
std::vector<std::string> Protocols();  // newest first, for outbound streams

enum class WantType { kBlock = 0, kHave = 1 };

struct Entry {
  mf::Cid Cid;
  int32_t Priority = 1;
  bool Cancel = false;
  WantType Type = WantType::kBlock;
  bool SendDontHave = false;
  bool operator==(const Entry&) const = default;
};

struct BlockData {
  std::string Prefix;  // empty for blocks of 1.0.0 (a version-0 CID of the data)
  std::string Data;
  bool operator==(const BlockData&) const = default;
};

struct Presence {
  mf::Cid Cid;
  bool Have = false;
  bool operator==(const Presence&) const = default;
};

struct Message {
  std::vector<Entry> Wantlist;
  bool Full = false;
  std::vector<BlockData> Blocks;
  std::vector<Presence> Presences;
  int32_t PendingBytes = 0;
  bool Empty() const { return Wantlist.empty() && Blocks.empty() && Presences.empty() && !Full; }
  bool operator==(const Message&) const = default;
};

// Bounds on one decoded message; exceeding one is a protocol error of the peer.
struct Limits {
  size_t MaxEntries = 1024;
  size_t MaxBlocks = 512;
  size_t MaxPresences = 1024;
};

// The encoding for the version: presences are left out below 1.2.0, and blocks of 1.0.0 go
// without prefix. (An old peer reads a want-have as a want-block and answers with the block.)
std::string Encode(const Message& m, Version v);
// Throws libp2p::Error kMalformed for bytes that are not a message, or carry a CID or prefix
// that does not parse, and kLimit when a repeated field exceeds its bound.
Message Decode(std::string_view bytes, const Limits& limits);

// The CID prefix of a block: version, codec, multihash code and digest length.
struct Prefix {
  uint64_t Version = 1;
  uint64_t Codec = 0;
  uint64_t HashCode = 0;
  uint64_t HashLength = 0;
  bool operator==(const Prefix&) const = default;
};
std::string EncodePrefix(const mf::Cid& cid);
Prefix PrefixOf(const mf::Cid& cid);
// Throws libp2p::Error kMalformed.
Prefix DecodePrefix(std::string_view bytes);
// The prefix of a block of 1.0.0: a version-0 CID (dag-pb, sha2-256).
Prefix V0Prefix();

// The CID of data under the prefix by hashing it (sha2-256 or identity); nullopt for a hash
// function it cannot compute or a digest length that does not match.
std::optional<mf::Cid> HashCID(const Prefix& p, std::string_view data);

}  // namespace bitswap
