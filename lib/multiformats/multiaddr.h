// Multiaddresses: self-describing network addresses, in text ("/ip4/1.2.3.4/tcp/4001") and
// binary (<varint code><value>...). A Multiaddr holds the binary form and is immutable; every
// Multiaddr that was built is valid, so reading its components does not fail.
// The text parser also accepts "ipfs" as the old name of "p2p" and one trailing "/".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mf {

// Protocol codes of the multiaddr table.
inline constexpr uint64_t kP_IP4 = 4;
inline constexpr uint64_t kP_TCP = 6;
inline constexpr uint64_t kP_DNS4 = 54;
inline constexpr uint64_t kP_DNS6 = 55;
inline constexpr uint64_t kP_DNSADDR = 56;
inline constexpr uint64_t kP_IP6 = 41;
inline constexpr uint64_t kP_UDP = 273;
inline constexpr uint64_t kP_WEBRTC_DIRECT = 280;
inline constexpr uint64_t kP_P2P_CIRCUIT = 290;
inline constexpr uint64_t kP_P2P = 421;
inline constexpr uint64_t kP_QUIC_V1 = 461;
inline constexpr uint64_t kP_CERTHASH = 466;
inline constexpr uint64_t kP_WS = 477;
inline constexpr uint64_t kP_WSS = 478;
inline constexpr uint64_t kP_DNS = 53;
inline constexpr uint64_t kP_WEBRTC = 281;
inline constexpr uint64_t kP_TLS = 448;
inline constexpr uint64_t kP_SNI = 449;
inline constexpr uint64_t kP_NOISE = 454;
inline constexpr uint64_t kP_QUIC = 460;
inline constexpr uint64_t kP_WEBTRANSPORT = 465;
inline constexpr uint64_t kP_HTTP = 480;
// "velk-overlay": a node of the overlay mesh named by its Ed25519 key; the value is exactly
// 32 bytes with no length prefix, its text form base58btc.
inline constexpr uint64_t kP_VELK_OVERLAY = 0x301C2A;

struct Component {
  uint64_t code = 0;
  std::string name;                 // "ip4"
  std::string value;                // binary value (empty for protocols without one)
  std::string ValueString() const;  // text form of the value ("1.2.3.4", "4001", "12D3Koo...")
};

class Multiaddr {
 public:
  Multiaddr() = default;
  static Multiaddr Parse(std::string_view text);       // mf::Error on bad input
  static Multiaddr FromBytes(std::string_view bytes);  // mf::Error on bad input
  // A one-component address from a protocol code and its binary value; mf::Error when the
  // value does not fit the protocol.
  static Multiaddr FromComponent(uint64_t code, std::string_view value = {});

  const std::string& Bytes() const { return bytes_; }
  std::string ToString() const;
  bool Empty() const { return bytes_.empty(); }
  std::vector<Component> Components() const;

  // The text value of the first component with this code, if any.
  std::optional<std::string> ValueFor(uint64_t code) const;
  Multiaddr Encapsulate(const Multiaddr& inner) const;
  // Everything before the last component with this code (the whole address when none).
  Multiaddr DecapsulateCode(uint64_t code) const;

  bool operator==(const Multiaddr&) const = default;
  bool operator<(const Multiaddr& o) const { return bytes_ < o.bytes_; }

 private:
  std::string bytes_;
};

}  // namespace mf
