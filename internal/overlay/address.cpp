#include "internal/overlay/address.h"

#include <arpa/inet.h>

#include <cstdint>

namespace velk::overlay {
namespace {

bool bitAt(std::string_view b, size_t i) {
  return (static_cast<uint8_t>(b[i / 8]) >> (7 - i % 8)) & 1;
}
void setBit(std::string& b, size_t i) {
  b[i / 8] = static_cast<char>(b[i / 8] | (0x80 >> (i % 8)));
}

}  // namespace

std::string OverlayAddress(std::string_view key) {
  std::string addr(16, '\0');
  if (key.size() != 32) return addr;
  std::string inv(key);
  for (auto& c : inv) c = static_cast<char>(~c);
  size_t ones = 0, out = 2, i = 0;
  for (; i < 256 && bitAt(inv, i); ++i) ++ones;
  ++i;  // the first 0 bit ends the count and is not carried
  uint8_t acc = 0;
  int bits = 0;
  for (; i < 256 && out < 16; ++i) {
    acc = static_cast<uint8_t>((acc << 1) | bitAt(inv, i));
    if (++bits == 8) {
      addr[out++] = static_cast<char>(acc);
      acc = 0;
      bits = 0;
    }
  }
  addr[0] = 0x02;
  addr[1] = static_cast<char>(ones);
  return addr;
}

std::string OverlaySubnet(std::string_view key) {
  std::string s = OverlayAddress(key).substr(0, 8);
  s[0] = static_cast<char>(s[0] | 0x01);
  return s;
}

std::string FormatIPv6(std::string_view addr16) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, addr16.data(), buf, sizeof buf);  // glibc follows RFC 5952
  return buf;
}

std::string FormatOverlayAddress(std::string_view key) { return FormatIPv6(OverlayAddress(key)); }

std::string FormatOverlaySubnet(std::string_view key) {
  return FormatIPv6(OverlaySubnet(key) + std::string(8, '\0')) + "/64";
}

std::string PartialKeyForAddr(std::string_view addr) {
  std::string key(32, '\0');
  if (addr.size() != 16) return std::string(32, '\xff');
  size_t n = static_cast<uint8_t>(addr[1]);
  for (size_t i = 0; i < n; ++i) setBit(key, i);
  for (size_t i = 16; i < 128; ++i) {
    size_t target = n + 1 + (i - 16);
    if (target >= 256) break;
    if (bitAt(addr, i)) setBit(key, target);
  }
  for (auto& c : key) c = static_cast<char>(~c);
  return key;
}

std::string SubnetKeyTransform(std::string_view key) {
  return PartialKeyForAddr(OverlaySubnet(key) + std::string(8, '\0'));
}

}  // namespace velk::overlay
