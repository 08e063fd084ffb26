// Content identifiers, version 0 (a bare sha2-256 multihash, base58btc text "Qm...") and
// version 1 (<version><codec><multihash>, base32 text "b..." by default).
// Cid values are immutable and safe to share.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/multiformats/base.h"
#include "lib/multiformats/multihash.h"

namespace mf {

inline constexpr uint64_t kCodecRaw = 0x55;
inline constexpr uint64_t kCodecDagPB = 0x70;
inline constexpr uint64_t kCodecDagCBOR = 0x71;
inline constexpr uint64_t kCodecLibp2pKey = 0x72;
inline constexpr uint64_t kCodecDagJSON = 0x0129;

class Cid {
 public:
  Cid() = default;
  Cid(uint64_t version, uint64_t codec, Multihash hash);

  // A version-1 CID of data hashed with sha2-256.
  static Cid Sum(uint64_t codec, std::string_view data);

  static Cid Parse(std::string_view text);       // mf::Error on bad input
  static Cid FromBytes(std::string_view bytes);  // the whole input must be one CID

  uint64_t Version() const { return version_; }
  uint64_t Codec() const { return codec_; }
  const Multihash& Hash() const { return hash_; }
  bool Defined() const { return !hash_.digest.empty() || hash_.code != 0; }

  std::string Bytes() const;
  // Version 0: base58btc without prefix; version 1: multibase base32.
  std::string ToString() const;
  std::string ToString(Multibase base) const;  // version 1 only

  bool operator==(const Cid& o) const = default;
  bool operator<(const Cid& o) const { return Bytes() < o.Bytes(); }

 private:
  uint64_t version_ = 1;
  uint64_t codec_ = 0;
  Multihash hash_;
};

}  // namespace mf

template <>
struct std::hash<mf::Cid> {
  size_t operator()(const mf::Cid& c) const noexcept { return std::hash<std::string>()(c.Bytes()); }
};
