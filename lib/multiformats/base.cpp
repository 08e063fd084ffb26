#include "lib/multiformats/base.h"

#include <array>
#include <cstdint>

#include "lib/multiformats/error.h"

namespace mf {
namespace {

constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase36Alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64URLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHex = "0123456789abcdef";

// Reverse lookup table: -1 for characters outside the alphabet. With fold_case, upper-case
// letters decode like their lower-case forms.
std::array<int8_t, 256> ReverseTable(std::string_view alphabet, bool fold_case) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    const auto c = static_cast<unsigned char>(alphabet[i]);
    t[c] = static_cast<int8_t>(i);
    if (fold_case && c >= 'a' && c <= 'z') t[c - 'a' + 'A'] = static_cast<int8_t>(i);
  }
  return t;
}

// Big-number conversion used by base58 and base36: the bytes are one big-endian number and
// each leading zero byte becomes one leading zero digit.
std::string EncodeBigBase(std::string_view bytes, std::string_view alphabet) {
  const uint32_t base = static_cast<uint32_t>(alphabet.size());
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::string digits;  // little-endian digit values
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = static_cast<uint8_t>(bytes[i]);
    for (char& d : digits) {
      carry += static_cast<uint32_t>(static_cast<uint8_t>(d)) << 8;
      d = static_cast<char>(carry % base);
      carry /= base;
    }
    while (carry > 0) {
      digits.push_back(static_cast<char>(carry % base));
      carry /= base;
    }
  }
  std::string out(zeros, alphabet[0]);
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    out.push_back(alphabet[static_cast<uint8_t>(*it)]);
  }
  return out;
}

// Big-number decoding takes time quadratic in the length; these bases name short things
// (keys, hashes, peer IDs), so longer text is refused before it can tie up a thread.
constexpr size_t kMaxBigBaseText = 4096;

std::string DecodeBigBase(std::string_view text, std::string_view alphabet,
                          const std::array<int8_t, 256>& table, const char* name) {
  if (text.size() > kMaxBigBaseText) throw Error(std::string(name) + ": text too long");
  const uint32_t base = static_cast<uint32_t>(alphabet.size());
  size_t zeros = 0;
  while (zeros < text.size() && table[static_cast<unsigned char>(text[zeros])] == 0) ++zeros;
  std::string bytes;  // little-endian
  for (size_t i = zeros; i < text.size(); ++i) {
    const int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0)
      throw Error(std::string("invalid ") + name + " character at offset " + std::to_string(i));
    uint32_t carry = static_cast<uint32_t>(v);
    for (char& b : bytes) {
      carry += static_cast<uint32_t>(static_cast<uint8_t>(b)) * base;
      b = static_cast<char>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<char>(carry & 0xff));
      carry >>= 8;
    }
  }
  std::string out(zeros, '\0');
  out.append(bytes.rbegin(), bytes.rend());
  return out;
}

// RFC 4648 bit packing for the power-of-two bases (5 or 6 bits a character).
std::string EncodeBits(std::string_view bytes, std::string_view alphabet, int bits, bool pad) {
  std::string out;
  out.reserve((bytes.size() * 8 + bits - 1) / bits + 4);
  uint32_t buffer = 0;
  int have = 0;
  const uint32_t mask = (1u << bits) - 1;
  for (char c : bytes) {
    buffer = (buffer << 8) | static_cast<uint8_t>(c);
    have += 8;
    while (have >= bits) {
      have -= bits;
      out.push_back(alphabet[(buffer >> have) & mask]);
    }
  }
  if (have > 0) out.push_back(alphabet[(buffer << (bits - have)) & mask]);
  if (pad) {
    const size_t group = bits == 5 ? 8 : 4;
    while (out.size() % group != 0) out.push_back('=');
  }
  return out;
}

std::string DecodeBits(std::string_view text, const std::array<int8_t, 256>& table, int bits,
                       bool padded, const char* name) {
  if (padded) {
    const size_t group = bits == 5 ? 8 : 4;
    if (text.size() % group != 0) throw Error(std::string(name) + ": bad padding");
    size_t pads = 0;
    while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    if (pads >= group) throw Error(std::string(name) + ": bad padding");
    text.remove_suffix(pads);
  }
  std::string out;
  out.reserve(text.size() * bits / 8);
  uint32_t buffer = 0;
  int have = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0)
      throw Error(std::string("invalid ") + name + " character at offset " + std::to_string(i));
    buffer = (buffer << bits) | static_cast<uint32_t>(v);
    have += bits;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<char>((buffer >> have) & 0xff));
    }
  }
  // What is left must be fewer bits than one character and all zero; anything else is a
  // length no encoder produces or a non-canonical last character.
  if (have >= bits || (buffer & ((1u << have) - 1)) != 0) {
    throw Error(std::string(name) + ": bad length or trailing bits");
  }
  return out;
}

const std::array<int8_t, 256>& Base58Table() {
  static const auto t = ReverseTable(kBase58Alphabet, false);
  return t;
}
const std::array<int8_t, 256>& Base36Table() {
  static const auto t = ReverseTable(kBase36Alphabet, true);
  return t;
}
const std::array<int8_t, 256>& Base32Table() {
  static const auto t = ReverseTable(kBase32Alphabet, true);
  return t;
}
const std::array<int8_t, 256>& Base64Table() {
  static const auto t = ReverseTable(kBase64Alphabet, false);
  return t;
}
const std::array<int8_t, 256>& Base64URLTable() {
  static const auto t = ReverseTable(kBase64URLAlphabet, false);
  return t;
}

}  // namespace

std::string Base58Encode(std::string_view bytes) { return EncodeBigBase(bytes, kBase58Alphabet); }

std::string Base58Decode(std::string_view text) {
  if (text.empty()) throw Error("base58: empty text");
  return DecodeBigBase(text, kBase58Alphabet, Base58Table(), "base58");
}

std::string Base36Encode(std::string_view bytes) { return EncodeBigBase(bytes, kBase36Alphabet); }

std::string Base36Decode(std::string_view text) {
  return DecodeBigBase(text, kBase36Alphabet, Base36Table(), "base36");
}

std::string Base32Encode(std::string_view bytes) {
  return EncodeBits(bytes, kBase32Alphabet, 5, false);
}
std::string Base32Decode(std::string_view text) {
  return DecodeBits(text, Base32Table(), 5, false, "base32");
}

std::string Base64URLEncode(std::string_view bytes) {
  return EncodeBits(bytes, kBase64URLAlphabet, 6, false);
}
std::string Base64URLDecode(std::string_view text) {
  return DecodeBits(text, Base64URLTable(), 6, false, "base64url");
}

std::string Base64Encode(std::string_view bytes) {
  return EncodeBits(bytes, kBase64Alphabet, 6, true);
}
std::string Base64Decode(std::string_view text) {
  return DecodeBits(text, Base64Table(), 6, true, "base64");
}

std::string Base64RawEncode(std::string_view bytes) {
  return EncodeBits(bytes, kBase64Alphabet, 6, false);
}
std::string Base64RawDecode(std::string_view text) {
  return DecodeBits(text, Base64Table(), 6, false, "base64");
}

std::string Base16Encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string Base16Decode(std::string_view text) {
  static const auto table = ReverseTable(kHex, true);
  if (text.size() % 2 != 0) throw Error("base16: odd length");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = table[static_cast<unsigned char>(text[i])];
    const int lo = table[static_cast<unsigned char>(text[i + 1])];
    if (hi < 0 || lo < 0) {
      throw Error("invalid base16 character at offset " + std::to_string(hi < 0 ? i : i + 1));
    }
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string MultibaseEncode(Multibase base, std::string_view bytes) {
  std::string out(1, static_cast<char>(base));
  switch (base) {
    case Multibase::kBase16:
      return out + Base16Encode(bytes);
    case Multibase::kBase32:
      return out + Base32Encode(bytes);
    case Multibase::kBase36:
      return out + Base36Encode(bytes);
    case Multibase::kBase58btc:
      return out + Base58Encode(bytes);
    case Multibase::kBase64:
      return out + Base64RawEncode(bytes);
    case Multibase::kBase64URL:
      return out + Base64URLEncode(bytes);
  }
  throw Error("multibase: unsupported encoding");
}

MultibaseDecoded MultibaseDecode(std::string_view text) {
  if (text.empty()) throw Error("multibase: empty text");
  const std::string_view rest = text.substr(1);
  switch (text[0]) {
    case 'f':
      return {Multibase::kBase16, Base16Decode(rest)};
    case 'b':
      return {Multibase::kBase32, Base32Decode(rest)};
    case 'k':
      return {Multibase::kBase36, Base36Decode(rest)};
    case 'z':
      return {Multibase::kBase58btc, Base58Decode(rest)};
    case 'm':
      return {Multibase::kBase64, Base64RawDecode(rest)};
    case 'u':
      return {Multibase::kBase64URL, Base64URLDecode(rest)};
  }
  throw Error("multibase: unknown prefix " + std::to_string(static_cast<uint8_t>(text[0])));
}

}  // namespace mf
