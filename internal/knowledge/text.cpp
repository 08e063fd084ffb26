#include "internal/knowledge/text.h"

#include <locale.h>
#include <wctype.h>
#include <clocale>

namespace velk::knowledge {
namespace {

// glibc's C.UTF-8 carries the full Unicode character classes and case tables; the process's
// own locale stays untouched.
locale_t unicodeLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

char32_t DecodeUTF8(std::string_view t, size_t at, size_t& len) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
  const unsigned char c = b(at);
  len = 1;
  if (c < 0x80) return c;
  size_t n = 0;
  char32_t v = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07;
  } else {
    return 0xFFFD;
  }
  if (at + n > t.size()) return 0xFFFD;
  for (size_t i = 1; i < n; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) return 0xFFFD;
    v = (v << 6) | (b(at + i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0xFFFD;
  len = n;
  return v;
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string LowerUnicode(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  locale_t loc = unicodeLocale();
  for (size_t i = 0; i < t.size();) {
    size_t len = 0;
    char32_t c = DecodeUTF8(t, i, len);
    if (c == 0xFFFD && len == 1 && static_cast<unsigned char>(t[i]) >= 0x80) {
      out.push_back(t[i]);  // an invalid byte stays as it was
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else {
      AppendUTF8(out, loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c);
    }
    i += len;
  }
  return out;
}

bool IsUnicodeSpace(char32_t c) {
  if (c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0) return true;
  if (c < 0x80) return false;
  locale_t loc = unicodeLocale();
  return loc && iswspace_l(static_cast<wint_t>(c), loc);
}

bool IsLetterOrDigit(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  if (c == 0xFFFD) return false;
  locale_t loc = unicodeLocale();
  // Without the character tables, every other character counts as a letter: text is kept.
  return loc ? iswalnum_l(static_cast<wint_t>(c), loc) != 0 : true;
}

std::string_view TrimUnicodeSpace(std::string_view t) {
  size_t start = 0;
  while (start < t.size()) {
    size_t len = 0;
    char32_t c = DecodeUTF8(t, start, len);
    if (!IsUnicodeSpace(c)) break;
    start += len;
  }
  size_t end = t.size();
  while (end > start) {
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(t[b]) & 0xC0) == 0x80) --b;
    size_t len = 0;
    char32_t c = DecodeUTF8(t, b, len);
    if (b + len != end || !IsUnicodeSpace(c)) break;
    end = b;
  }
  return t.substr(start, end - start);
}

}  // namespace velk::knowledge
