// Overlay addresses: the IPv6 address in 200::/7 and the /64 subnet that follow from a node's
// 32-byte Ed25519 key, and the partial key an address or subnet still determines. Pure
// functions, safe for concurrent use, no failures.
#pragma once

#include <string>
#include <string_view>

namespace velk::overlay {

// 16 bytes; all zero when key is not exactly 32 bytes.
std::string OverlayAddress(std::string_view key);
// 8 bytes: the first 8 of OverlayAddress with byte 0 OR 0x01.
std::string OverlaySubnet(std::string_view key);
// RFC 5952 text of OverlayAddress.
std::string FormatOverlayAddress(std::string_view key);
// RFC 5952 text of the subnet followed by 8 zero bytes, then "/64".
std::string FormatOverlaySubnet(std::string_view key);
// 32 bytes: the key bits a 16-byte address determines, every other bit 1.
std::string PartialKeyForAddr(std::string_view addr);
// PartialKeyForAddr of the key's own subnet: keys of one subnet map to one partial key.
std::string SubnetKeyTransform(std::string_view key);
// RFC 5952 text of 16 bytes.
std::string FormatIPv6(std::string_view addr16);

}  // namespace velk::overlay
