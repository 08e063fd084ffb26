// Minimal multiformats pieces the stack needs, built only while lib/multiformats has no
// implementation of its own (see CMakeLists.txt). Covers the multiaddr protocols the host
// speaks, base58btc, varints, sha2-256/identity multihashes and Ed25519 peer IDs.
#include <arpa/inet.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "lib/multiformats/base.h"
#include "lib/multiformats/error.h"
#include "lib/multiformats/multiaddr.h"
#include "lib/multiformats/multihash.h"
#include "lib/multiformats/peerid.h"
#include "lib/multiformats/varint.h"

namespace mf {

void PutUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::string Uvarint(uint64_t v) {
  std::string s;
  PutUvarint(s, v);
  return s;
}

std::optional<VarintRead> ReadUvarint(std::string_view in) noexcept {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size() && i < 9; i++) {
    auto b = static_cast<uint8_t>(in[i]);
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      if (b == 0 && i > 0) return std::nullopt;
      return VarintRead{v, i + 1};
    }
  }
  return std::nullopt;
}

static const char kB58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

std::string Base58Encode(std::string_view bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) zeros++;
  std::vector<uint8_t> digits;
  for (size_t i = zeros; i < bytes.size(); i++) {
    int carry = static_cast<uint8_t>(bytes[i]);
    for (auto& d : digits) {
      carry += d << 8;
      d = carry % 58;
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(carry % 58);
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kB58[*it]);
  return out;
}

std::string Base58Decode(std::string_view text) {
  if (text.empty()) throw Error("base58: empty input");
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ones++;
  std::vector<uint8_t> bytes;
  for (size_t i = ones; i < text.size(); i++) {
    const char* p = std::strchr(kB58, text[i]);
    if (p == nullptr || text[i] == 0) throw Error("base58: invalid character");
    int carry = static_cast<int>(p - kB58);
    for (auto& b : bytes) {
      carry += b * 58;
      b = carry & 0xff;
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(carry & 0xff);
      carry >>= 8;
    }
  }
  std::string out(ones, '\0');
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out.push_back(static_cast<char>(*it));
  return out;
}

std::string Multihash::Bytes() const {
  std::string out = Uvarint(code);
  PutUvarint(out, digest.size());
  return out + digest;
}

Multihash Sum(uint64_t code, std::string_view data) {
  if (code == kIdentity) return {code, std::string(data)};
  if (code != kSha2_256) throw Error("multihash: unsupported function");
  std::string d(32, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(d.data()));
  return {code, d};
}

Multihash ReadMultihash(std::string_view in, size_t& consumed) {
  auto c = ReadUvarint(in);
  if (!c) throw Error("multihash: bad code");
  auto l = ReadUvarint(in.substr(c->length));
  if (!l) throw Error("multihash: bad length");
  size_t off = c->length + l->length;
  if (in.size() - off < l->value) throw Error("multihash: truncated digest");
  consumed = off + l->value;
  return {c->value, std::string(in.substr(off, l->value))};
}

Multihash DecodeMultihash(std::string_view bytes) {
  size_t n = 0;
  auto mh = ReadMultihash(bytes, n);
  if (n != bytes.size()) throw Error("multihash: trailing bytes");
  return mh;
}

// ---- peer IDs

std::string MarshalPublicKey(KeyType type, std::string_view data) {
  std::string out;
  out.push_back(0x08);
  PutUvarint(out, static_cast<uint64_t>(type));
  out.push_back(0x12);
  PutUvarint(out, data.size());
  out.append(data);
  return out;
}

PublicKey UnmarshalPublicKey(std::string_view proto) {
  std::optional<uint64_t> type;
  std::optional<std::string> data;
  while (!proto.empty()) {
    auto tag = ReadUvarint(proto);
    if (!tag) throw Error("public key: bad tag");
    proto.remove_prefix(tag->length);
    auto v = ReadUvarint(proto);
    if (!v) throw Error("public key: bad value");
    proto.remove_prefix(v->length);
    if (tag->value == 0x08) {
      type = v->value;
    } else if (tag->value == 0x12) {
      if (proto.size() < v->value) throw Error("public key: truncated");
      data = std::string(proto.substr(0, v->value));
      proto.remove_prefix(v->value);
    } else {
      throw Error("public key: unexpected field");
    }
  }
  if (!type || !data || *type > 3) throw Error("public key: missing field");
  return {static_cast<KeyType>(*type), *data};
}

PeerId PeerId::FromPublicKeyProto(std::string_view proto) {
  PeerId p;
  p.bytes_ = proto.size() <= 42 ? Sum(kIdentity, proto).Bytes() : Sum(kSha2_256, proto).Bytes();
  return p;
}

PeerId PeerId::FromEd25519PublicKey(std::string_view key32) {
  if (key32.size() != 32) throw Error("peer id: ed25519 key must be 32 bytes");
  return FromPublicKeyProto(MarshalPublicKey(KeyType::kEd25519, key32));
}

PeerId PeerId::FromBytes(std::string_view mh) {
  auto h = DecodeMultihash(mh);
  if (h.code != kIdentity && h.code != kSha2_256) throw Error("peer id: bad multihash");
  if (h.code == kSha2_256 && h.digest.size() != 32) throw Error("peer id: bad digest");
  PeerId p;
  p.bytes_ = std::string(mh);
  return p;
}

PeerId PeerId::Parse(std::string_view text) {
  if (text.empty()) throw Error("peer id: empty");
  if (text[0] == '1' || text.substr(0, 2) == "Qm") return FromBytes(Base58Decode(text));
  throw Error("peer id: unsupported text form");
}

std::string PeerId::ToString() const { return Base58Encode(bytes_); }

std::optional<PublicKey> PeerId::ExtractPublicKey() const {
  auto h = DecodeMultihash(bytes_);
  if (h.code != kIdentity) return std::nullopt;
  return UnmarshalPublicKey(h.digest);
}

// ---- multiaddrs

namespace {
struct Proto {
  uint64_t code;
  const char* name;
  int size;  // bytes; -1 varint-length-prefixed; 0 none
};
const Proto kProtos[] = {
    {kP_IP4, "ip4", 4},
    {kP_TCP, "tcp", 2},
    {kP_UDP, "udp", 2},
    {kP_IP6, "ip6", 16},
    {kP_DNS4, "dns4", -1},
    {kP_DNS6, "dns6", -1},
    {kP_DNSADDR, "dnsaddr", -1},
    {53, "dns", -1},
    {kP_P2P, "p2p", -1},
    {kP_WS, "ws", 0},
    {kP_WSS, "wss", 0},
    {kP_QUIC_V1, "quic-v1", 0},
    {kP_P2P_CIRCUIT, "p2p-circuit", 0},
    {kP_WEBRTC_DIRECT, "webrtc-direct", 0},
    {kP_CERTHASH, "certhash", -1},
    {460, "quic", 0},
};
const Proto* ByName(std::string_view n) {
  for (auto& p : kProtos)
    if (n == p.name) return &p;
  if (n == "ipfs") return ByName("p2p");
  return nullptr;
}
const Proto* ByCode(uint64_t c) {
  for (auto& p : kProtos)
    if (c == p.code) return &p;
  return nullptr;
}
std::string ValueToBytes(const Proto& p, std::string_view v) {
  if (p.code == kP_IP4 || p.code == kP_IP6) {
    unsigned char buf[16];
    if (inet_pton(p.code == kP_IP4 ? AF_INET : AF_INET6, std::string(v).c_str(), buf) != 1)
      throw Error("multiaddr: bad ip address");
    return std::string(reinterpret_cast<char*>(buf), p.size);
  }
  if (p.code == kP_TCP || p.code == kP_UDP) {
    if (v.empty() || v.size() > 5 || !std::all_of(v.begin(), v.end(), ::isdigit))
      throw Error("multiaddr: bad port");
    int port = std::stoi(std::string(v));
    if (port > 65535) throw Error("multiaddr: bad port");
    return std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  }
  if (p.code == kP_P2P) return PeerId::Parse(v).Bytes();
  if (p.code == kP_CERTHASH) return MultibaseDecode(v).bytes;
  if (v.empty()) throw Error("multiaddr: empty value");
  return std::string(v);
}
}  // namespace

std::string Component::ValueString() const {
  if (code == kP_IP4 || code == kP_IP6) {
    char buf[64];
    inet_ntop(code == kP_IP4 ? AF_INET : AF_INET6, value.data(), buf, sizeof buf);
    return buf;
  }
  if (code == kP_TCP || code == kP_UDP)
    return std::to_string((static_cast<uint8_t>(value[0]) << 8) | static_cast<uint8_t>(value[1]));
  if (code == kP_P2P) return Base58Encode(value);
  if (code == kP_CERTHASH) return MultibaseEncode(Multibase::kBase64URL, value);
  return value;
}

Multiaddr Multiaddr::Parse(std::string_view text) {
  if (text.empty() || text[0] != '/') throw Error("multiaddr: must begin with /");
  std::vector<std::string_view> parts;
  size_t i = 1;
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    parts.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  std::string out;
  for (size_t k = 0; k < parts.size(); k++) {
    const Proto* p = ByName(parts[k]);
    if (p == nullptr) throw Error("multiaddr: unknown protocol " + std::string(parts[k]));
    PutUvarint(out, p->code);
    if (p->size == 0) continue;
    if (++k >= parts.size()) throw Error("multiaddr: missing value");
    std::string v = ValueToBytes(*p, parts[k]);
    if (p->size < 0) PutUvarint(out, v.size());
    out += v;
  }
  Multiaddr m;
  m.bytes_ = out;
  return m;
}

Multiaddr Multiaddr::FromBytes(std::string_view bytes) {
  Multiaddr m;
  m.bytes_ = std::string(bytes);
  m.Components();  // validates
  return m;
}

std::vector<Component> Multiaddr::Components() const {
  std::vector<Component> out;
  std::string_view in = bytes_;
  while (!in.empty()) {
    auto c = ReadUvarint(in);
    if (!c) throw Error("multiaddr: bad code");
    in.remove_prefix(c->length);
    const Proto* p = ByCode(c->value);
    if (p == nullptr) throw Error("multiaddr: unknown code");
    size_t n = p->size > 0 ? p->size : 0;
    if (p->size < 0) {
      auto l = ReadUvarint(in);
      if (!l) throw Error("multiaddr: bad length");
      in.remove_prefix(l->length);
      n = l->value;
    }
    if (in.size() < n) throw Error("multiaddr: truncated");
    out.push_back({p->code, p->name, std::string(in.substr(0, n))});
    in.remove_prefix(n);
  }
  return out;
}

std::string Multiaddr::ToString() const {
  std::string out;
  for (auto& c : Components()) {
    out += "/" + c.name;
    if (!c.value.empty() || ByCode(c.code)->size != 0) out += "/" + c.ValueString();
  }
  return out;
}

std::optional<std::string> Multiaddr::ValueFor(uint64_t code) const {
  for (auto& c : Components())
    if (c.code == code) return c.ValueString();
  return std::nullopt;
}

Multiaddr Multiaddr::Encapsulate(const Multiaddr& inner) const {
  Multiaddr m;
  m.bytes_ = bytes_ + inner.bytes_;
  return m;
}

Multiaddr Multiaddr::DecapsulateCode(uint64_t code) const {
  auto cs = Components();
  size_t last = cs.size();
  for (size_t i = 0; i < cs.size(); i++)
    if (cs[i].code == code) last = i;
  if (last == cs.size()) return *this;
  std::string out;
  for (size_t i = 0; i < last; i++) {
    PutUvarint(out, cs[i].code);
    if (ByCode(cs[i].code)->size < 0) PutUvarint(out, cs[i].value.size());
    out += cs[i].value;
  }
  Multiaddr m;
  m.bytes_ = out;
  return m;
}

std::string MultibaseEncode(Multibase base, std::string_view bytes) {
  if (base != Multibase::kBase64URL) throw Error("multibase: unsupported");
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out = "u";
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(t[(v >> s) & 63]);
  }
  if (i + 1 == bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out.push_back(t[(v >> 18) & 63]);
    out.push_back(t[(v >> 12) & 63]);
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out.push_back(t[(v >> 18) & 63]);
    out.push_back(t[(v >> 12) & 63]);
    out.push_back(t[(v >> 6) & 63]);
  }
  return out;
}

MultibaseDecoded MultibaseDecode(std::string_view text) { throw Error("multibase: unsupported"); }

}  // namespace mf
