#include "internal/p2p/topics.h"

#include <arpa/inet.h>

#include <cstring>

namespace velk::p2p {

std::string NotSubscribedText(const std::string& topic) {
  return "not subscribed to topic " + topic;
}

namespace {

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    parts.push_back(s.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

bool AdvertiseV4(const unsigned char b[4]) {
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;  // unspecified
  if (b[0] == 127) return false;                                       // loopback
  if (b[0] == 169 && b[1] == 254) return false;                        // link-local unicast
  if (b[0] == 224 && b[1] == 0 && b[2] == 0) return false;             // link-local multicast
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return false;           // container networks
  return true;
}

bool shouldAdvertiseV6(const unsigned char b6[16]) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b6, kMapped, 12) == 0) return AdvertiseV4(b6 + 12);
  static const unsigned char kZero[16] = {};
  if (std::memcmp(b6, kZero, 16) == 0) return false;                 // ::
  if (std::memcmp(b6, kZero, 15) == 0 && b6[15] == 1) return false;  // ::1
  if (b6[0] == 0xfe && (b6[1] & 0xc0) == 0x80) return false;         // fe80::/10
  if (b6[0] == 0xff && (b6[1] & 0x0f) == 0x02) return false;         // ff02::
  if ((b6[0] & 0xfe) == 0xfc) return false;                          // fc00::/7
  return true;
}

}  // namespace

bool shouldAdvertiseAddr(const mf::Multiaddr& addr) {
  // An address that starts with an IP is judged on its bytes (the status answer asks for every
  // address on each call); the text path gives the same verdict for those.
  const std::string& raw = addr.Bytes();
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  if (raw.size() >= 5 && bytes[0] == mf::kP_IP4) return AdvertiseV4(bytes + 1);
  if (raw.size() >= 17 && bytes[0] == mf::kP_IP6) return shouldAdvertiseV6(bytes + 1);
  std::string text = addr.ToString();
  for (const char* p : {"/dns4/", "/dns6/", "/dnsaddr/"}) {
    if (text.rfind(p, 0) == 0) return true;
  }
  auto parts = Split(text);
  if (parts.size() < 3) return false;
  const std::string& ip = parts[2];
  unsigned char b4[4];
  if (inet_pton(AF_INET, ip.c_str(), b4) == 1) return AdvertiseV4(b4);
  unsigned char b6[16];
  if (inet_pton(AF_INET6, ip.c_str(), b6) != 1) return false;
  return shouldAdvertiseV6(b6);
}

std::vector<mf::Multiaddr> AdvertisedAddrs(const std::vector<mf::Multiaddr>& host_addrs,
                                           const std::vector<mf::Multiaddr>& announce,
                                           const std::vector<mf::Multiaddr>& extras,
                                           bool advertise_all) {
  std::vector<mf::Multiaddr> out;
  if (!announce.empty()) {
    out = announce;
  } else {
    for (const auto& a : host_addrs) {
      if (advertise_all || shouldAdvertiseAddr(a)) out.push_back(a);
    }
  }
  out.insert(out.end(), extras.begin(), extras.end());
  return out;
}

}  // namespace velk::p2p
