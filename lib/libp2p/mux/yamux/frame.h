// The 12-byte yamux frame header: version, type, flags, stream id, length (big-endian).
// Pure encoding and decoding; the session in session.cpp gives the fields their meaning.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace libp2p::yamux {

inline constexpr size_t kHeaderLen = 12;
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum class Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flag : uint16_t { kSYN = 1, kACK = 2, kFIN = 4, kRST = 8 };
enum GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct Header {
  uint8_t version = 0;
  Type type = Type::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
};

void EncodeHeader(const Header& h, char out[kHeaderLen]);
std::string EncodeHeader(const Header& h);
// nullopt when the version is not 0 or the type is unknown. in must hold 12 bytes.
std::optional<Header> DecodeHeader(const char in[kHeaderLen]);

}  // namespace libp2p::yamux
