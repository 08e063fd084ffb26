// Unsigned varints as multiformats define them: little-endian base-128, at most 9 bytes,
// minimal encoding only (a redundant trailing zero group is refused).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mf {

void PutUvarint(std::string& out, uint64_t v);
std::string Uvarint(uint64_t v);

struct VarintRead {
  uint64_t value;
  size_t length;  // bytes consumed
};
// Reads a varint from the front of in; nullopt when it is truncated, longer than 9 bytes or
// not minimal. Never throws.
std::optional<VarintRead> ReadUvarint(std::string_view in) noexcept;

}  // namespace mf
