#include "internal/store/cjk.h"

namespace velk::store {

namespace {

// Decodes one UTF-8 sequence at s[i]; sets len to its byte count. Invalid input decodes as
// U+FFFD of length 1, which is not CJK, so the byte is copied through untouched.
char32_t Decode(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  len = 1;
  if (c < 0x80) return c;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0xFFFD;
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = n;
  return cp;
}

}  // namespace

bool isCJK(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x3000 && c <= 0x303F) ||
         (c >= 0x3040 && c <= 0x309F) || (c >= 0x30A0 && c <= 0x30FF) ||
         (c >= 0xAC00 && c <= 0xD7AF);
}

std::string segmentCJK(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  bool prev_cjk = false;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t c = Decode(text, i, len);
    bool cjk = isCJK(c);
    if (cjk) {
      if (!out.empty()) out.push_back(' ');
    } else if (prev_cjk && c != ' ') {
      out.push_back(' ');
    }
    out.append(text.substr(i, len));
    prev_cjk = cjk;
    i += len;
  }
  return out;
}

}  // namespace velk::store
