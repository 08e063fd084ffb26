#include "lib/multiformats/varint.h"

namespace mf {

void PutUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::string Uvarint(uint64_t v) {
  std::string out;
  PutUvarint(out, v);
  return out;
}

std::optional<VarintRead> ReadUvarint(std::string_view in) noexcept {
  constexpr size_t kMaxBytes = 9;
  uint64_t value = 0;
  for (size_t i = 0; i < in.size() && i < kMaxBytes; ++i) {
    const auto b = static_cast<uint8_t>(in[i]);
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b & 0x80) continue;
    // A last group of zero after other groups adds nothing: the encoding was not minimal.
    if (b == 0 && i > 0) return std::nullopt;
    return VarintRead{value, i + 1};
  }
  return std::nullopt;
}

}  // namespace mf
