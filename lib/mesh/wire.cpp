#include "lib/mesh/wire.h"

#include <sodium.h>

#include <cstring>

namespace mesh::wire {
namespace {

class Writer {
 public:
  explicit Writer(uint8_t type) { out_.push_back(static_cast<char>(type)); }
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U64(uint64_t v) {
    for (int i = 7; i >= 0; --i) out_.push_back(static_cast<char>(v >> (8 * i)));
  }
  void Bytes(std::string_view b, size_t want) {
    if (b.size() != want) throw Error("mesh: field of wrong length");
    out_.append(b);
  }
  void Coord(const Coords& c) {
    if (c.size() > kMaxDepth) throw Error("mesh: coordinates too deep");
    U8(static_cast<uint8_t>(c.size()));
    for (uint64_t p : c) U64(p);
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  uint8_t U8() { return static_cast<uint8_t>(Take(1)[0]); }
  uint64_t U64() {
    std::string_view b = Take(8);
    uint64_t v = 0;
    for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
    return v;
  }
  std::string Bytes(size_t n) { return std::string(Take(n)); }
  Coords Coord() {
    size_t n = U8();
    if (n > kMaxDepth) throw Error("mesh: coordinates too deep");
    Coords c(n);
    for (auto& p : c) p = U64();
    return c;
  }
  std::string_view Rest() { return Take(in_.size()); }
  void End() const {
    if (!in_.empty()) throw Error("mesh: trailing bytes in frame");
  }

 private:
  std::string_view Take(size_t n) {
    if (in_.size() < n) throw Error("mesh: frame truncated");
    std::string_view v = in_.substr(0, n);
    in_.remove_prefix(n);
    return v;
  }
  std::string_view in_;
};

std::string u64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * (7 - i)));
  return s;
}

std::string coordBytes(const Coords& c) {
  std::string s(1, static_cast<char>(c.size()));
  for (uint64_t p : c) s += u64(p);
  return s;
}

}  // namespace

std::string RootSigningBytes(std::string_view root, uint64_t seq) {
  return "mesh-root-v1" + std::string(root) + u64(seq);
}

std::string ResponseSigningBytes(const LookupResponse& r) {
  return "mesh-path-v1" + r.Dest + r.Src + r.Root + coordBytes(r.SrcCoords);
}

std::string TrafficAAD(const Traffic& t) {
  return "mesh-data-v1" + t.Dest + t.Src + coordBytes(t.SrcCoords) + t.Nonce;
}

std::string EncodeHello() {
  Writer w(kHello);
  w.U8(kVersion);
  return w.Take();
}

std::string EncodeAnnounce(const Announce& a) {
  if (a.Path.empty() || a.Path.size() > kMaxDepth + 1) throw Error("mesh: bad announced path");
  Writer w(kAnnounce);
  w.Bytes(a.Root, kKeySize);
  w.U64(a.Seq);
  w.Bytes(a.Sig, kSigSize);
  w.U8(static_cast<uint8_t>(a.Path.size()));
  for (const auto& h : a.Path) {
    w.Bytes(h.NodeKey, kKeySize);
    w.U64(h.Port);
  }
  return w.Take();
}

std::string EncodeBloom(const Bloom& b) {
  Writer w(kBloom);
  for (uint64_t v : b.Words()) w.U64(v);
  return w.Take();
}

std::string EncodeLookup(const Lookup& l) {
  Writer w(kLookup);
  w.U8(l.Hops);
  w.Bytes(l.Src, kKeySize);
  w.Coord(l.SrcCoords);
  w.Bytes(l.Dest, kKeySize);
  return w.Take();
}

std::string EncodeLookupResponse(const LookupResponse& r) {
  Writer w(kLookupResponse);
  w.U8(r.Hops);
  w.Coord(r.DestCoords);
  w.Bytes(r.Dest, kKeySize);
  w.Bytes(r.Src, kKeySize);
  w.Bytes(r.Root, kKeySize);
  w.Coord(r.SrcCoords);
  w.Bytes(r.Sig, kSigSize);
  return w.Take();
}

std::string EncodeTraffic(const Traffic& t) {
  if (t.Box.size() < kTagSize) throw Error("mesh: sealed box too short");
  Writer w(kTraffic);
  w.U8(t.Hops);
  w.Coord(t.DestCoords);
  w.Bytes(t.Dest, kKeySize);
  w.Bytes(t.Src, kKeySize);
  w.Coord(t.SrcCoords);
  w.Bytes(t.Nonce, kNonceSize);
  std::string out = w.Take();
  out += t.Box;
  if (out.size() > kMaxFrame) throw Error("mesh: packet too large");
  return out;
}

std::string EncodePing(uint8_t type, uint64_t stamp) {
  Writer w(type);
  w.U64(stamp);
  return w.Take();
}

uint8_t DecodeHello(std::string_view body) {
  Reader r(body);
  uint8_t v = r.U8();
  r.End();
  return v;
}

Announce DecodeAnnounce(std::string_view body) {
  Reader r(body);
  Announce a;
  a.Root = r.Bytes(kKeySize);
  a.Seq = r.U64();
  a.Sig = r.Bytes(kSigSize);
  size_t n = r.U8();
  if (n == 0 || n > kMaxDepth + 1) throw Error("mesh: bad announced path");
  a.Path.resize(n);
  for (auto& h : a.Path) {
    h.NodeKey = r.Bytes(kKeySize);
    h.Port = r.U64();
  }
  r.End();
  if (a.Path.front().NodeKey != a.Root) throw Error("mesh: announced path does not start at root");
  return a;
}

Bloom DecodeBloom(std::string_view body) {
  Reader r(body);
  std::array<uint64_t, Bloom::kWords> w;
  for (auto& v : w) v = r.U64();
  r.End();
  return Bloom::FromWords(w);
}

Lookup DecodeLookup(std::string_view body) {
  Reader r(body);
  Lookup l;
  l.Hops = r.U8();
  l.Src = r.Bytes(kKeySize);
  l.SrcCoords = r.Coord();
  l.Dest = r.Bytes(kKeySize);
  r.End();
  return l;
}

LookupResponse DecodeLookupResponse(std::string_view body) {
  Reader r(body);
  LookupResponse l;
  l.Hops = r.U8();
  l.DestCoords = r.Coord();
  l.Dest = r.Bytes(kKeySize);
  l.Src = r.Bytes(kKeySize);
  l.Root = r.Bytes(kKeySize);
  l.SrcCoords = r.Coord();
  l.Sig = r.Bytes(kSigSize);
  r.End();
  return l;
}

Traffic DecodeTraffic(std::string_view body) {
  Reader r(body);
  Traffic t;
  t.Hops = r.U8();
  t.DestCoords = r.Coord();
  t.Dest = r.Bytes(kKeySize);
  t.Src = r.Bytes(kKeySize);
  t.SrcCoords = r.Coord();
  t.Nonce = r.Bytes(kNonceSize);
  t.Box = std::string(r.Rest());
  if (t.Box.size() < kTagSize) throw Error("mesh: sealed box too short");
  return t;
}

uint64_t DecodePing(std::string_view body) {
  Reader r(body);
  uint64_t v = r.U64();
  r.End();
  return v;
}

std::string Frame(std::string_view body) {
  if (body.size() > kMaxFrame) throw Error("mesh: frame too large");
  std::string out(2, '\0');
  out[0] = static_cast<char>(body.size() >> 8);
  out[1] = static_cast<char>(body.size());
  out.append(body);
  return out;
}

size_t TreeDistance(const Coords& a, const Coords& b) {
  size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  return a.size() + b.size() - 2 * common;
}

}  // namespace mesh::wire

namespace mesh {

Bloom Bloom::FromWords(const std::array<uint64_t, kWords>& w) {
  Bloom b;
  b.words_ = w;
  return b;
}

namespace {
std::array<uint16_t, 8> bloomIndexes(std::string_view key) {
  unsigned char h[16];
  crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                     nullptr, 0);
  std::array<uint16_t, 8> idx;
  for (size_t i = 0; i < 8; ++i) idx[i] = ((h[2 * i] << 8) | h[2 * i + 1]) % Bloom::kBits;
  return idx;
}
}  // namespace

void Bloom::Add(std::string_view key) {
  for (uint16_t i : bloomIndexes(key)) words_[i / 64] |= uint64_t{1} << (i % 64);
}

bool Bloom::Test(std::string_view key) const {
  for (uint16_t i : bloomIndexes(key)) {
    if (!(words_[i / 64] & (uint64_t{1} << (i % 64)))) return false;
  }
  return true;
}

void Bloom::Merge(const Bloom& o) {
  for (size_t i = 0; i < kWords; ++i) words_[i] |= o.words_[i];
}

}  // namespace mesh
