#include "lib/multiformats/peerid.h"

#include "lib/multiformats/base.h"
#include "lib/multiformats/cid.h"
#include "lib/multiformats/error.h"
#include "lib/multiformats/multihash.h"
#include "lib/multiformats/varint.h"

namespace mf {
namespace {

// Keys whose protobuf form fits in this many bytes are inlined in the peer ID.
constexpr size_t kMaxInlineKeyLength = 42;
constexpr size_t kMaxTextLength = 256;

constexpr uint8_t kTagType = (1 << 3) | 0;  // field 1, varint
constexpr uint8_t kTagData = (2 << 3) | 2;  // field 2, length-delimited

}  // namespace

std::string MarshalPublicKey(KeyType type, std::string_view data) {
  std::string out;
  out.push_back(static_cast<char>(kTagType));
  PutUvarint(out, static_cast<uint64_t>(type));
  out.push_back(static_cast<char>(kTagData));
  PutUvarint(out, data.size());
  out += data;
  return out;
}

PublicKey UnmarshalPublicKey(std::string_view proto) {
  std::optional<uint64_t> type;
  std::optional<std::string> data;
  while (!proto.empty()) {
    const auto tag = ReadUvarint(proto);
    if (!tag) throw Error("public key: bad field tag");
    proto.remove_prefix(tag->length);
    const auto value = ReadUvarint(proto);
    if (!value) throw Error("public key: truncated field");
    proto.remove_prefix(value->length);
    if (tag->value == kTagType) {
      if (type) throw Error("public key: repeated type");
      type = value->value;
    } else if (tag->value == kTagData) {
      if (data) throw Error("public key: repeated data");
      if (value->value > proto.size()) throw Error("public key: data shorter than its length");
      data = std::string(proto.substr(0, value->value));
      proto.remove_prefix(value->value);
    } else {
      throw Error("public key: unexpected field");
    }
  }
  if (!type || !data) throw Error("public key: missing type or data");
  if (*type > static_cast<uint64_t>(KeyType::kECDSA)) throw Error("public key: unknown key type");
  if (*type == static_cast<uint64_t>(KeyType::kEd25519) && data->size() != 32) {
    throw Error("public key: ed25519 key must be 32 bytes");
  }
  return PublicKey{static_cast<KeyType>(*type), std::move(*data)};
}

PeerId PeerId::FromEd25519PublicKey(std::string_view key32) {
  if (key32.size() != 32) throw Error("peer id: ed25519 key must be 32 bytes");
  return FromPublicKeyProto(MarshalPublicKey(KeyType::kEd25519, key32));
}

PeerId PeerId::FromPublicKeyProto(std::string_view proto) {
  UnmarshalPublicKey(proto);  // refuse what is not a key
  const uint64_t code = proto.size() <= kMaxInlineKeyLength ? kIdentity : kSha2_256;
  PeerId p;
  p.bytes_ = Sum(code, proto).Bytes();
  return p;
}

PeerId PeerId::FromBytes(std::string_view multihash_bytes) {
  const Multihash mh = DecodeMultihash(multihash_bytes);
  if (mh.code == kIdentity) {
    if (mh.digest.size() > kMaxInlineKeyLength) throw Error("peer id: inlined key too long");
    UnmarshalPublicKey(mh.digest);
  } else if (mh.code == kSha2_256) {
    if (mh.digest.size() != 32) throw Error("peer id: sha2-256 digest must be 32 bytes");
  } else {
    throw Error("peer id: unsupported multihash " + std::to_string(mh.code));
  }
  PeerId p;
  p.bytes_ = std::string(multihash_bytes);
  return p;
}

PeerId PeerId::Parse(std::string_view text) {
  if (text.empty()) throw Error("peer id: empty text");
  // The longest form, a base16 CID of an inlined key, is under 100 characters.
  if (text.size() > kMaxTextLength) throw Error("peer id: text too long");
  // Base58 multihash text starts with "Qm" (sha2-256) or "1" (identity); anything else must
  // be a CID naming a libp2p key.
  if (text[0] == 'Q' || text[0] == '1') return FromBytes(Base58Decode(text));
  const Cid c = Cid::Parse(text);
  if (c.Codec() != kCodecLibp2pKey) throw Error("peer id: CID codec is not libp2p-key");
  return FromBytes(c.Hash().Bytes());
}

std::string PeerId::ToString() const { return Base58Encode(bytes_); }

std::string PeerId::ToCidString() const {
  if (bytes_.empty()) return "";
  return Cid(1, kCodecLibp2pKey, DecodeMultihash(bytes_)).ToString();
}

std::optional<PublicKey> PeerId::ExtractPublicKey() const {
  if (bytes_.empty()) return std::nullopt;
  const Multihash mh = DecodeMultihash(bytes_);
  if (mh.code != kIdentity) return std::nullopt;
  return UnmarshalPublicKey(mh.digest);
}

}  // namespace mf
