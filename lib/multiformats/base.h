// Text encodings of bytes and the multibase prefixes that name them.
// Decoders throw mf::Error on any character outside the alphabet, bad padding or bad length.
#pragma once
#include <string>
#include <string_view>

namespace mf {

// base58btc, Bitcoin alphabet; each leading zero byte is a leading '1'. The decoders of
// base58 and base36 refuse text longer than 4096 characters (their cost grows with the square
// of the length, and they are meant for keys, hashes and identifiers).
std::string Base58Encode(std::string_view bytes);
std::string Base58Decode(std::string_view text);  // an empty text is an error

// RFC 4648 base32, lower-case alphabet, no padding (the decoder also takes upper case).
std::string Base32Encode(std::string_view bytes);
std::string Base32Decode(std::string_view text);

// RFC 4648 base64url without padding.
std::string Base64URLEncode(std::string_view bytes);
std::string Base64URLDecode(std::string_view text);

// RFC 4648 standard base64 ("+", "/") with padding.
std::string Base64Encode(std::string_view bytes);
std::string Base64Decode(std::string_view text);

// Standard base64 without padding (the multibase "m" form).
std::string Base64RawEncode(std::string_view bytes);
std::string Base64RawDecode(std::string_view text);

// base36, lower-case digits and letters (the decoder also takes upper case); big-endian
// number like base58, each leading zero byte a leading '0'.
std::string Base36Encode(std::string_view bytes);
std::string Base36Decode(std::string_view text);

std::string Base16Encode(std::string_view bytes);  // lower case
std::string Base16Decode(std::string_view text);   // either case

// Multibase: one prefix character names the encoding of the rest. None of these forms is
// padded ("m" is standard base64 without "=").
enum class Multibase : char {
  kBase16 = 'f',
  kBase32 = 'b',
  kBase36 = 'k',
  kBase58btc = 'z',
  kBase64 = 'm',
  kBase64URL = 'u',
};
std::string MultibaseEncode(Multibase base, std::string_view bytes);
struct MultibaseDecoded {
  Multibase base;
  std::string bytes;
};
MultibaseDecoded MultibaseDecode(std::string_view text);  // unknown prefix: mf::Error

}  // namespace mf
