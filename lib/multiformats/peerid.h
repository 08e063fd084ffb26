// libp2p peer IDs and the protobuf form of public keys they are made from.
// A peer ID is the multihash of the protobuf-encoded public key: identity when that encoding is
// at most 42 bytes (Ed25519: text "12D3KooW..."), sha2-256 otherwise ("Qm...").
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mf {

enum class KeyType : int { kRSA = 0, kEd25519 = 1, kSecp256k1 = 2, kECDSA = 3 };

// message PublicKey { required KeyType Type = 1; required bytes Data = 2; }
std::string MarshalPublicKey(KeyType type, std::string_view data);
struct PublicKey {
  KeyType type;
  std::string data;
};
PublicKey UnmarshalPublicKey(std::string_view proto);  // mf::Error on bad input

class PeerId {
 public:
  PeerId() = default;
  static PeerId FromEd25519PublicKey(std::string_view key32);
  static PeerId FromPublicKeyProto(std::string_view proto);
  // Base58 multihash text, or a CIDv1 with codec libp2p-key in any multibase.
  static PeerId Parse(std::string_view text);
  static PeerId FromBytes(std::string_view multihash_bytes);

  const std::string& Bytes() const { return bytes_; }  // the multihash
  std::string ToString() const;                        // base58btc of the multihash
  // The CIDv1 form (codec libp2p-key, base32): "bafzaa..."; empty for an empty ID.
  std::string ToCidString() const;
  bool Empty() const { return bytes_.empty(); }
  // The embedded key of an identity-multihash peer ID.
  std::optional<PublicKey> ExtractPublicKey() const;

  bool operator==(const PeerId&) const = default;
  bool operator<(const PeerId& o) const { return bytes_ < o.bytes_; }

 private:
  std::string bytes_;
};

}  // namespace mf

template <>
struct std::hash<mf::PeerId> {
  size_t operator()(const mf::PeerId& p) const noexcept {
    return std::hash<std::string>()(p.Bytes());
  }
};
