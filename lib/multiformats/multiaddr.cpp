#include "lib/multiformats/multiaddr.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include "lib/multiformats/base.h"
#include "lib/multiformats/error.h"
#include "lib/multiformats/multihash.h"
#include "lib/multiformats/peerid.h"
#include "lib/multiformats/varint.h"

namespace mf {
namespace {

// How a protocol's value is sized in the binary form.
enum class Size {
  kNone,      // no value
  kFixed,     // a fixed number of bytes, no length prefix
  kVariable,  // varint length, then the bytes
};

enum class Kind { kNone, kIP4, kIP6, kPort, kDomain, kPeer, kCerthash, kKey32 };

struct Protocol {
  uint64_t code;
  std::string_view name;
  Size size;
  size_t fixed_bytes;
  Kind kind;
};

// The protocols this library reads and writes. "velk-overlay" names a node of the overlay mesh
// by its 32-byte Ed25519 key.
constexpr std::array kProtocols = {
    Protocol{kP_IP4, "ip4", Size::kFixed, 4, Kind::kIP4},
    Protocol{kP_TCP, "tcp", Size::kFixed, 2, Kind::kPort},
    Protocol{kP_DNS, "dns", Size::kVariable, 0, Kind::kDomain},
    Protocol{kP_DNS4, "dns4", Size::kVariable, 0, Kind::kDomain},
    Protocol{kP_DNS6, "dns6", Size::kVariable, 0, Kind::kDomain},
    Protocol{kP_DNSADDR, "dnsaddr", Size::kVariable, 0, Kind::kDomain},
    Protocol{kP_IP6, "ip6", Size::kFixed, 16, Kind::kIP6},
    Protocol{kP_UDP, "udp", Size::kFixed, 2, Kind::kPort},
    Protocol{kP_WEBRTC_DIRECT, "webrtc-direct", Size::kNone, 0, Kind::kNone},
    Protocol{kP_WEBRTC, "webrtc", Size::kNone, 0, Kind::kNone},
    Protocol{kP_P2P_CIRCUIT, "p2p-circuit", Size::kNone, 0, Kind::kNone},
    Protocol{kP_P2P, "p2p", Size::kVariable, 0, Kind::kPeer},
    Protocol{kP_TLS, "tls", Size::kNone, 0, Kind::kNone},
    Protocol{kP_SNI, "sni", Size::kVariable, 0, Kind::kDomain},
    Protocol{kP_NOISE, "noise", Size::kNone, 0, Kind::kNone},
    Protocol{kP_QUIC, "quic", Size::kNone, 0, Kind::kNone},
    Protocol{kP_QUIC_V1, "quic-v1", Size::kNone, 0, Kind::kNone},
    Protocol{kP_WEBTRANSPORT, "webtransport", Size::kNone, 0, Kind::kNone},
    Protocol{kP_CERTHASH, "certhash", Size::kVariable, 0, Kind::kCerthash},
    Protocol{kP_WS, "ws", Size::kNone, 0, Kind::kNone},
    Protocol{kP_WSS, "wss", Size::kNone, 0, Kind::kNone},
    Protocol{kP_HTTP, "http", Size::kNone, 0, Kind::kNone},
    Protocol{kP_VELK_OVERLAY, "velk-overlay", Size::kFixed, 32, Kind::kKey32},
};

// Guards against absurd values in addresses from the network.
constexpr size_t kMaxValueBytes = 1024;

const Protocol* ByCode(uint64_t code) {
  for (const auto& p : kProtocols) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

const Protocol* ByName(std::string_view name) {
  if (name == "ipfs") return ByCode(kP_P2P);  // the old name of p2p
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

Error ValueError(const Protocol& p, std::string_view why) {
  return Error("multiaddr: invalid " + std::string(p.name) + " value: " + std::string(why));
}

// Checks a binary value of a protocol; the text and binary decoders both end here, so an
// address that was built is always valid.
void CheckValue(const Protocol& p, std::string_view v) {
  switch (p.kind) {
    case Kind::kNone:
    case Kind::kIP4:
    case Kind::kIP6:
    case Kind::kPort:
      return;  // fixed sizes are checked by the framing
    case Kind::kKey32:
      if (v.size() != 32) throw Error("velk-overlay: ed25519 key must be 32 bytes");
      return;
    case Kind::kDomain:
      if (v.empty()) throw ValueError(p, "empty");
      if (v.find('/') != std::string_view::npos) throw ValueError(p, "contains '/'");
      if (v.find('\0') != std::string_view::npos) throw ValueError(p, "contains NUL");
      return;
    case Kind::kPeer:
      try {
        PeerId::FromBytes(v);
      } catch (const Error& e) {
        throw ValueError(p, e.what());
      }
      return;
    case Kind::kCerthash:
      try {
        DecodeMultihash(v);
      } catch (const Error& e) {
        throw ValueError(p, e.what());
      }
      return;
  }
}

std::string IP4FromText(const Protocol& p, std::string_view text) {
  std::string out;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') throw ValueError(p, "not a dotted quad");
      ++i;
    }
    const size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) {
      throw ValueError(p, "not a dotted quad");
    }
    out.push_back(static_cast<char>(value));
  }
  if (i != text.size()) throw ValueError(p, "not a dotted quad");
  return out;
}

std::string IP6FromText(const Protocol& p, std::string_view text) {
  if (text.size() > INET6_ADDRSTRLEN) throw ValueError(p, "too long");
  const std::string z(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET6, z.c_str(), buf) != 1) throw ValueError(p, "not an IPv6 address");
  return std::string(reinterpret_cast<const char*>(buf), sizeof buf);
}

std::string PortFromText(const Protocol& p, std::string_view text) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port > 65535) {
    throw ValueError(p, "not a port number");
  }
  return std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

std::string ValueFromText(const Protocol& p, std::string_view text) {
  // No text form is more than twice as long as its bytes; refusing longer text early keeps
  // the quadratic base58 decoder away from oversized input.
  if (text.size() > 2 * kMaxValueBytes + 8) throw ValueError(p, "too long");
  switch (p.kind) {
    case Kind::kNone:
      return "";
    case Kind::kIP4:
      return IP4FromText(p, text);
    case Kind::kIP6:
      return IP6FromText(p, text);
    case Kind::kPort:
      return PortFromText(p, text);
    case Kind::kDomain:
      return std::string(text);
    case Kind::kPeer:
      try {
        return PeerId::Parse(text).Bytes();
      } catch (const Error& e) {
        throw ValueError(p, e.what());
      }
    case Kind::kCerthash:
      try {
        return MultibaseDecode(text).bytes;
      } catch (const Error& e) {
        throw ValueError(p, e.what());
      }
    case Kind::kKey32:
      try {
        return Base58Decode(text);
      } catch (const Error& e) {
        throw ValueError(p, e.what());
      }
  }
  return "";
}

std::string ValueToText(uint64_t code, std::string_view v) {
  const Protocol* p = ByCode(code);
  if (p == nullptr) return Base16Encode(v);
  switch (p->kind) {
    case Kind::kNone:
      return "";
    case Kind::kIP4:
      return std::to_string(static_cast<uint8_t>(v[0])) + "." +
             std::to_string(static_cast<uint8_t>(v[1])) + "." +
             std::to_string(static_cast<uint8_t>(v[2])) + "." +
             std::to_string(static_cast<uint8_t>(v[3]));
    case Kind::kIP6: {
      char buf[INET6_ADDRSTRLEN];
      if (v.size() != 16 || inet_ntop(AF_INET6, v.data(), buf, sizeof buf) == nullptr) return "";
      return buf;
    }
    case Kind::kPort:
      return std::to_string((static_cast<unsigned>(static_cast<uint8_t>(v[0])) << 8) |
                            static_cast<uint8_t>(v[1]));
    case Kind::kDomain:
      return std::string(v);
    case Kind::kPeer:
    case Kind::kKey32:
      return Base58Encode(v);
    case Kind::kCerthash:
      return MultibaseEncode(Multibase::kBase64URL, v);
  }
  return "";
}

// Reads one component from the front of in; throws on anything malformed.
Component ReadComponent(std::string_view& in) {
  const auto code = ReadUvarint(in);
  if (!code) throw Error("multiaddr: bad or truncated protocol code");
  const Protocol* p = ByCode(code->value);
  if (p == nullptr) throw Error("multiaddr: unknown protocol code " + std::to_string(code->value));
  in.remove_prefix(code->length);
  size_t n = 0;
  switch (p->size) {
    case Size::kNone:
      break;
    case Size::kFixed:
      n = p->fixed_bytes;
      break;
    case Size::kVariable: {
      const auto length = ReadUvarint(in);
      if (!length) throw ValueError(*p, "bad or truncated length");
      if (length->value > kMaxValueBytes) throw ValueError(*p, "too long");
      in.remove_prefix(length->length);
      n = length->value;
      break;
    }
  }
  if (n > in.size()) throw ValueError(*p, "truncated");
  Component c{p->code, std::string(p->name), std::string(in.substr(0, n))};
  in.remove_prefix(n);
  CheckValue(*p, c.value);
  return c;
}

void AppendComponent(std::string& out, const Protocol& p, std::string_view value) {
  CheckValue(p, value);
  PutUvarint(out, p.code);
  if (p.size == Size::kVariable) {
    if (value.size() > kMaxValueBytes) throw ValueError(p, "too long");
    PutUvarint(out, value.size());
  }
  out += value;
}

}  // namespace

std::string Component::ValueString() const { return ValueToText(code, value); }

Multiaddr Multiaddr::Parse(std::string_view text) {
  if (text.empty() || text[0] != '/') throw Error("multiaddr: must begin with '/'");
  if (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  text.remove_prefix(1);
  if (text.empty()) throw Error("multiaddr: empty");
  std::string bytes;
  while (!text.empty()) {
    const size_t slash = text.find('/');
    const std::string_view name = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    const Protocol* p = ByName(name);
    if (p == nullptr) throw Error("multiaddr: unknown protocol " + std::string(name));
    std::string value;
    if (p->size != Size::kNone) {
      if (slash == std::string_view::npos) throw ValueError(*p, "missing");
      const size_t end = text.find('/');
      value = ValueFromText(*p, text.substr(0, end));
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    } else if (slash != std::string_view::npos && text.empty()) {
      throw Error("multiaddr: empty protocol name");
    }
    AppendComponent(bytes, *p, value);
  }
  Multiaddr m;
  m.bytes_ = std::move(bytes);
  return m;
}

Multiaddr Multiaddr::FromBytes(std::string_view bytes) {
  if (bytes.empty()) throw Error("multiaddr: empty");
  std::string_view in = bytes;
  while (!in.empty()) ReadComponent(in);
  Multiaddr m;
  m.bytes_ = std::string(bytes);
  return m;
}

std::vector<Component> Multiaddr::Components() const {
  std::vector<Component> out;
  std::string_view in = bytes_;
  while (!in.empty()) out.push_back(ReadComponent(in));
  return out;
}

std::string Multiaddr::ToString() const {
  std::string out;
  for (const Component& c : Components()) {
    out += '/';
    out += c.name;
    if (ByCode(c.code)->size == Size::kNone) continue;
    out += '/';
    out += c.ValueString();
  }
  return out;
}

std::optional<std::string> Multiaddr::ValueFor(uint64_t code) const {
  for (const Component& c : Components()) {
    if (c.code == code) return c.ValueString();
  }
  return std::nullopt;
}

Multiaddr Multiaddr::Encapsulate(const Multiaddr& inner) const {
  Multiaddr m;
  m.bytes_ = bytes_ + inner.bytes_;
  return m;
}

Multiaddr Multiaddr::DecapsulateCode(uint64_t code) const {
  std::string_view in = bytes_;
  size_t cut = bytes_.size();
  size_t offset = 0;
  while (!in.empty()) {
    const size_t before = in.size();
    const Component c = ReadComponent(in);
    if (c.code == code) cut = offset;
    offset += before - in.size();
  }
  Multiaddr m;
  m.bytes_ = bytes_.substr(0, cut);
  return m;
}

Multiaddr Multiaddr::FromComponent(uint64_t code, std::string_view value) {
  const Protocol* p = ByCode(code);
  if (p == nullptr) throw Error("multiaddr: unknown protocol code " + std::to_string(code));
  if (p->size == Size::kFixed && value.size() != p->fixed_bytes) {
    if (p->kind == Kind::kKey32) throw Error("velk-overlay: ed25519 key must be 32 bytes");
    throw ValueError(*p, "wrong length");
  }
  if (p->size == Size::kNone && !value.empty()) throw ValueError(*p, "takes no value");
  Multiaddr m;
  AppendComponent(m.bytes_, *p, value);
  return m;
}

}  // namespace mf
