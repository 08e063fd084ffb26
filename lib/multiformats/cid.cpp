#include "lib/multiformats/cid.h"

#include "lib/multiformats/error.h"
#include "lib/multiformats/varint.h"

namespace mf {
namespace {

bool IsV0Hash(const Multihash& h) { return h.code == kSha2_256 && h.digest.size() == 32; }

}  // namespace

Cid::Cid(uint64_t version, uint64_t codec, Multihash hash)
    : version_(version), codec_(codec), hash_(std::move(hash)) {
  if (version == 0) {
    if (codec != kCodecDagPB) throw Error("cid: version 0 is only for dag-pb");
    if (!IsV0Hash(hash_)) throw Error("cid: version 0 needs a 32-byte sha2-256 hash");
    return;
  }
  if (version != 1) throw Error("cid: unsupported version " + std::to_string(version));
}

Cid Cid::Sum(uint64_t codec, std::string_view data) {
  return Cid(1, codec, mf::Sum(kSha2_256, data));
}

Cid Cid::FromBytes(std::string_view bytes) {
  // A version-0 CID is a bare sha2-256 multihash; its first byte 0x12 can't start a version-1
  // CID, whose first varint must be 1.
  if (bytes.size() == 34 && bytes[0] == 0x12 && bytes[1] == 0x20) {
    return Cid(0, kCodecDagPB, DecodeMultihash(bytes));
  }
  const auto version = ReadUvarint(bytes);
  if (!version) throw Error("cid: bad or truncated version");
  if (version->value != 1)
    throw Error("cid: unsupported version " + std::to_string(version->value));
  bytes.remove_prefix(version->length);
  const auto codec = ReadUvarint(bytes);
  if (!codec) throw Error("cid: bad or truncated codec");
  bytes.remove_prefix(codec->length);
  return Cid(1, codec->value, DecodeMultihash(bytes));
}

Cid Cid::Parse(std::string_view text) {
  if (text.size() == 46 && text.substr(0, 2) == "Qm") return FromBytes(Base58Decode(text));
  if (text.empty()) throw Error("cid: empty text");
  const MultibaseDecoded d = MultibaseDecode(text);
  const Cid c = FromBytes(d.bytes);
  if (c.version_ == 0) throw Error("cid: version 0 must be plain base58btc");
  return c;
}

std::string Cid::Bytes() const {
  if (version_ == 0) return hash_.Bytes();
  std::string out;
  PutUvarint(out, version_);
  PutUvarint(out, codec_);
  out += hash_.Bytes();
  return out;
}

std::string Cid::ToString() const {
  if (version_ == 0) return Base58Encode(Bytes());
  return MultibaseEncode(Multibase::kBase32, Bytes());
}

std::string Cid::ToString(Multibase base) const {
  if (version_ == 0) {
    if (base != Multibase::kBase58btc) throw Error("cid: version 0 has only base58btc text");
    return ToString();
  }
  return MultibaseEncode(base, Bytes());
}

}  // namespace mf
