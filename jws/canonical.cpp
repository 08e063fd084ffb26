#include <charconv>
#include <cmath>
#include <cstdint>

#include "internal/base/error.h"
#include "jws/internal.h"
#include "jws/jws.h"
#include "lib/multiformats/base.h"

namespace velk::jws {
namespace internal {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr double kTwo63 = 9223372036854775808.0;

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one.
// Overlong forms, surrogates and code points above U+10FFFF are invalid, as in RFC 3629.
size_t ValidUTF8Length(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<uint8_t>(s[i + k]) & 0xc0) == 0x80;
  };
  if (b0 < 0x80) return 1;
  if (b0 < 0xc2) return 0;
  if (b0 < 0xe0) return cont(1) ? 2 : 0;
  if (b0 < 0xf0) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<uint8_t>(s[i + 1]);
    if (b0 == 0xe0 && b1 < 0xa0) return 0;   // overlong
    if (b0 == 0xed && b1 >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (b0 < 0xf5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<uint8_t>(s[i + 1]);
    if (b0 == 0xf0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xf4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void WriteUnicodeEscape(std::string& buf, unsigned code) {
  buf += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) buf.push_back(kHex[(code >> shift) & 0xf]);
}

// Shortest digits that read back to v (v finite, not zero), in positional notation.
void WritePositional(std::string& buf, double v) {
  char tmp[64];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
  std::string_view sci(tmp, static_cast<size_t>(res.ptr - tmp));
  if (sci.front() == '-') {
    buf.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  // digits d1 d2 ... dn stand for d1.d2...dn * 10^exp.
  const int point = exp + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    buf += "0.";
    buf.append(static_cast<size_t>(-point), '0');
    buf += digits;
  } else if (point >= n) {
    buf += digits;
    buf.append(static_cast<size_t>(point - n), '0');
  } else {
    buf.append(digits, 0, static_cast<size_t>(point));
    buf.push_back('.');
    buf.append(digits, static_cast<size_t>(point));
  }
}

}  // namespace

void writeNumber(std::string& buf, double v) {
  if (v == std::trunc(v) && v >= -kTwo63 && v < kTwo63) {
    char tmp[24];
    auto res = std::to_chars(tmp, tmp + sizeof tmp, static_cast<int64_t>(v));
    buf.append(tmp, res.ptr);
    return;
  }
  WritePositional(buf, v);
}

void writeString(std::string& buf, std::string_view s) {
  buf.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      const size_t n = ValidUTF8Length(s, i);
      if (n == 0) {
        buf += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in JavaScript source.
      if (n == 3 && c == 0xe2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
          (static_cast<uint8_t>(s[i + 2]) & 0xfe) == 0xa8) {
        WriteUnicodeEscape(buf, 0x2028 | (static_cast<uint8_t>(s[i + 2]) & 1));
      } else {
        buf.append(s, i, n);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        buf += "\\\"";
        break;
      case '\\':
        buf += "\\\\";
        break;
      case '\b':
        buf += "\\b";
        break;
      case '\f':
        buf += "\\f";
        break;
      case '\n':
        buf += "\\n";
        break;
      case '\r':
        buf += "\\r";
        break;
      case '\t':
        buf += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        WriteUnicodeEscape(buf, c);
        break;
      default:
        if (c < 0x20) {
          WriteUnicodeEscape(buf, c);
        } else {
          buf.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  buf.push_back('"');
}

void canonicalWrite(std::string& buf, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
      buf += "null";
      return;
    case T::boolean:
      buf += value.get<bool>() ? "true" : "false";
      return;
    // Numbers are 64-bit floats in the canonical form whatever their source type, as a JSON
    // reader without big integers sees them.
    case T::number_integer:
      writeNumber(buf, static_cast<double>(value.get<int64_t>()));
      return;
    case T::number_unsigned:
      writeNumber(buf, static_cast<double>(value.get<uint64_t>()));
      return;
    case T::number_float: {
      const double v = value.get<double>();
      if (!std::isfinite(v)) {
        throw Error::Wrap("jws: canonicalize marshal",
                          Errorf("json: unsupported value: {}", std::isnan(v) ? "NaN" : "Inf"));
      }
      writeNumber(buf, v);
      return;
    }
    case T::string:
      writeString(buf, value.get_ref<const std::string&>());
      return;
    // Byte strings have the base64 text form they have in any JSON writer of the system.
    case T::binary: {
      const auto& bin = value.get_binary();
      writeString(buf, mf::Base64Encode(std::string_view(reinterpret_cast<const char*>(bin.data()),
                                                         bin.size())));
      return;
    }
    case T::array: {
      buf.push_back('[');
      bool first = true;
      for (const auto& el : value) {
        if (!first) buf.push_back(',');
        first = false;
        canonicalWrite(buf, el);
      }
      buf.push_back(']');
      return;
    }
    case T::object: {
      // The object's map is ordered by std::string's comparison, which is byte-wise on the
      // unescaped UTF-8 keys: exactly the canonical order.
      buf.push_back('{');
      bool first = true;
      for (const auto& [k, v] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) buf.push_back(',');
        first = false;
        writeString(buf, k);
        buf.push_back(':');
        canonicalWrite(buf, v);
      }
      buf.push_back('}');
      return;
    }
    case T::discarded:
      break;
  }
  throw Error::Wrap("jws: canonicalize marshal", Error("json: unsupported value"));
}

}  // namespace internal

std::string Canonicalize(const nlohmann::json& value) {
  std::string buf;
  internal::canonicalWrite(buf, value);
  return buf;
}

}  // namespace velk::jws
