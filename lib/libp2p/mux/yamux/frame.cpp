#include "lib/libp2p/mux/yamux/frame.h"

namespace libp2p::yamux {
namespace {
void Put32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}
uint32_t Get32(const char* p) {
  auto u = reinterpret_cast<const uint8_t*>(p);
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}
}  // namespace

void EncodeHeader(const Header& h, char out[kHeaderLen]) {
  out[0] = static_cast<char>(h.version);
  out[1] = static_cast<char>(h.type);
  out[2] = static_cast<char>(h.flags >> 8);
  out[3] = static_cast<char>(h.flags);
  Put32(out + 4, h.stream_id);
  Put32(out + 8, h.length);
}

std::string EncodeHeader(const Header& h) {
  std::string s(kHeaderLen, '\0');
  EncodeHeader(h, s.data());
  return s;
}

std::optional<Header> DecodeHeader(const char in[kHeaderLen]) {
  Header h;
  h.version = static_cast<uint8_t>(in[0]);
  auto t = static_cast<uint8_t>(in[1]);
  if (h.version != 0 || t > 3) return std::nullopt;
  h.type = static_cast<Type>(t);
  h.flags = static_cast<uint16_t>((uint8_t(in[2]) << 8) | uint8_t(in[3]));
  h.stream_id = Get32(in + 4);
  h.length = Get32(in + 8);
  return h;
}

}  // namespace libp2p::yamux
