// AITP segments: the unit of the request/response transport that runs over AIP datagrams of
// protocol AITP. A segment is a request naming a method, a response carrying a status, a stream
// segment or a control segment that opens and closes associations; it has a 16-byte header,
// a padded method name, type-length-value options and a body that may travel DEFLATE-compressed.
// Plain values and pure functions; safe for concurrent use.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velk::aitp {

inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kMaxMethodLen = 255;
inline constexpr size_t kMaxOptionsLen = 255;
// Largest body a compressed segment may inflate to.
inline constexpr size_t kMaxInflatedBody = 10 * 1024 * 1024;

inline constexpr uint8_t kOptTimeout = 1;    // 4 bytes, big-endian milliseconds
inline constexpr uint8_t kOptSignature = 5;  // signature of a SIGNED segment

inline const Sentinel ErrMethodTooLong{"aitp: method name exceeds 255 octets"};
inline const Sentinel ErrCompress{"aitp: compress body"};
inline const Sentinel ErrOptionsTooLong{"aitp: options exceed 255 octets"};
inline const Sentinel ErrTooShort{"aitp: segment too short for header"};
inline const Sentinel ErrVersion{"aitp: unsupported protocol version"};
inline const Sentinel ErrTruncated{"aitp: segment truncated"};
inline const Sentinel ErrDecompress{"aitp: failed to decompress body"};

enum class SegType : uint8_t { kRequest = 0, kResponse = 1, kStream = 2, kControl = 3 };
std::string String(SegType t);  // "REQUEST", ...; other values "SEGTYPE(n)"

enum class StatusCode : uint8_t {
  kOK = 0,
  kError = 1,
  kNotFound = 2,
  kTimeout = 3,
  kBusy = 4,
  kUnauthorized = 5,
  kInvalidRequest = 6,
  kInternalError = 7,
  kNotImplemented = 8,
  kServiceShutdown = 9,
};
std::string String(StatusCode s);  // "OK", "NOT_FOUND", ...; other values "STATUS(n)"
inline bool IsSuccess(StatusCode s) { return s == StatusCode::kOK; }

using Flag = uint16_t;
inline constexpr Flag kFlagACK = 0x0001;
inline constexpr Flag kFlagFIN = 0x0002;
inline constexpr Flag kFlagINIT = 0x0004;
inline constexpr Flag kFlagRST = 0x0008;
inline constexpr Flag kFlagSEQ = 0x0010;
inline constexpr Flag kFlagNOACK = 0x0020;
inline constexpr Flag kFlagCOMPR = 0x0040;
inline constexpr Flag kFlagSIGNED = 0x0080;
inline constexpr Flag kFlagCBOPEN = 0x4000;
inline constexpr Flag kFlagCBTRIP = 0x8000;
inline bool Has(Flag set, Flag f) { return (set & f) != 0; }
// Names of the known set bits joined by "|" ("ACK|INIT"); "0" when none is set.
std::string FlagString(Flag f);

struct Option {
  uint8_t Type = 0;  // 1..255; 0 ends the option list on the wire
  std::string Data;
  bool operator==(const Option&) const = default;
};

struct Segment {
  uint8_t Version = kVersion;
  SegType Type = SegType::kRequest;
  StatusCode Status = StatusCode::kOK;
  Flag Flags = 0;
  uint32_t ReqID = 0;
  uint32_t BodyLen = 0;  // on-the-wire body length, set by Unmarshal, ignored by Marshal
  std::string Method;
  std::vector<Option> Options;
  std::string Body;  // uncompressed
  uint16_t Window = 0;
};

// Encodes a segment, compressing the body when COMPR is set. Throws ErrMethodTooLong,
// ErrOptionsTooLong, ErrCompress.
std::string Marshal(const Segment& s);
// Decodes one segment; bytes beyond its announced length and malformed bytes inside the options
// area are ignored. Throws ErrTooShort, ErrVersion, ErrTruncated, ErrDecompress (also when a
// compressed body would inflate past kMaxInflatedBody: a cut body is never handed on).
Segment Unmarshal(std::string_view data);

// Raw DEFLATE (no zlib or gzip wrapper) at the default level, and its inverse bounded by limit.
std::string Deflate(std::string_view in);
std::string Inflate(std::string_view in, size_t limit);

}  // namespace velk::aitp
