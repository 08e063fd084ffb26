#include "lib/multiformats/base.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "lib/multiformats/error.h"

namespace mf {
namespace {

constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase36Alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
static_assert(kBase58Alphabet.size() == 58 && kBase36Alphabet.size() == 36);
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
// each leading zero byte becomes one leading zero digit. The number is held in limbs of as many
// digits as fit in 32 bits and fed four bytes at a time, so that peer IDs, which the node turns
// into text all the time, cost a few hundred multiplications instead of thousands.
struct bigLimb {
  uint32_t radix;  // base^digits
  int digits;
};
constexpr bigLimb LimbOf(uint32_t base) {
  bigLimb l{.radix = base, .digits = 1};
  while (static_cast<uint64_t>(l.radix) * base <= 0xffffffffu) {
    l.radix *= base;
    l.digits++;
  }
  return l;
}

// limbs (little-endian) = limbs * mul + add, where add < mul <= 2^32 and every limb < radix:
// each step's value stays below radix * mul <= 2^64, and its carry below mul.
// The radix is a constant, so that the divisions by it compile to multiplications.
template <uint64_t Radix>
void MulAdd(std::vector<uint32_t>& limbs, uint64_t mul, uint64_t add) {
  uint64_t carry = add;
  for (uint32_t& limb : limbs) {
    const uint64_t v = static_cast<uint64_t>(limb) * mul + carry;
    limb = static_cast<uint32_t>(v % Radix);
    carry = v / Radix;
  }
  while (carry > 0) {
    limbs.push_back(static_cast<uint32_t>(carry % Radix));
    carry /= Radix;
  }
}

template <uint32_t Base>
std::string EncodeBigBase(std::string_view bytes, std::string_view alphabet) {
  constexpr uint32_t base = Base;
  constexpr bigLimb limb = LimbOf(Base);
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::vector<uint32_t> limbs;  // little-endian, each < limb.radix
  limbs.reserve((bytes.size() - zeros) / 3 + 1);
  for (size_t i = zeros; i < bytes.size();) {
    const size_t n = std::min<size_t>(4, bytes.size() - i);
    uint64_t chunk = 0;
    for (size_t k = 0; k < n; ++k) chunk = (chunk << 8) | static_cast<uint8_t>(bytes[i + k]);
    MulAdd<limb.radix>(limbs, uint64_t{1} << (8 * n), chunk);
    i += n;
  }
  std::string digits;  // little-endian digit values
  digits.reserve(limbs.size() * limb.digits);
  for (uint32_t v : limbs) {
    for (int k = 0; k < limb.digits; ++k) {
      digits.push_back(static_cast<char>(v % base));
      v /= base;
    }
  }
  while (!digits.empty() && digits.back() == 0) digits.pop_back();
  std::string out(zeros, alphabet[0]);
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    out.push_back(alphabet[static_cast<uint8_t>(*it)]);
  }
  return out;
}

// Big-number decoding takes time quadratic in the length; these bases name short things
// (keys, hashes, peer IDs), so longer text is refused before it can tie up a thread.
constexpr size_t kMaxBigBaseText = 4096;

template <uint32_t Base>
std::string DecodeBigBase(std::string_view text, const std::array<int8_t, 256>& table,
                          const char* name) {
  if (text.size() > kMaxBigBaseText) throw Error(std::string(name) + ": text too long");
  constexpr uint32_t base = Base;
  constexpr bigLimb limb = LimbOf(Base);
  size_t zeros = 0;
  while (zeros < text.size() && table[static_cast<unsigned char>(text[zeros])] == 0) ++zeros;
  std::vector<uint32_t> limbs;  // little-endian, base 2^32
  limbs.reserve((text.size() - zeros) / 5 + 1);
  for (size_t i = zeros; i < text.size();) {
    const size_t n = std::min<size_t>(limb.digits, text.size() - i);
    uint64_t chunk = 0, mul = 1;
    for (size_t k = 0; k < n; ++k, ++i) {
      const int v = table[static_cast<unsigned char>(text[i])];
      if (v < 0)
        throw Error(std::string("invalid ") + name + " character at offset " + std::to_string(i));
      chunk = chunk * base + static_cast<uint64_t>(v);
      mul *= base;
    }
    MulAdd<uint64_t{1} << 32>(limbs, mul, chunk);
  }
  std::string bytes;  // little-endian
  bytes.reserve(limbs.size() * 4);
  for (uint32_t v : limbs) {
    for (int k = 0; k < 4; ++k, v >>= 8) bytes.push_back(static_cast<char>(v & 0xff));
  }
  while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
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

std::string Base58Encode(std::string_view bytes) {
  return EncodeBigBase<58>(bytes, kBase58Alphabet);
}

std::string Base58Decode(std::string_view text) {
  if (text.empty()) throw Error("base58: empty text");
  return DecodeBigBase<58>(text, Base58Table(), "base58");
}

std::string Base36Encode(std::string_view bytes) {
  return EncodeBigBase<36>(bytes, kBase36Alphabet);
}

std::string Base36Decode(std::string_view text) {
  return DecodeBigBase<36>(text, Base36Table(), "base36");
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
