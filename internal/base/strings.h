// Small text helpers used across packages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

// A double-quoted literal with backslash escapes, the form error texts use for names and
// values: Quote("a\"b\n") == "\"a\\\"b\\n\"". Invalid UTF-8 bytes become \xHH.
std::string Quote(std::string_view s);

// Strips ASCII white space from both ends.
std::string_view TrimSpace(std::string_view s);

// The first n bytes of s, or all of it when shorter: ids and keys shortened for log lines.
inline std::string Prefix(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

// Lower-cases ASCII letters.
std::string ToLower(std::string_view s);

bool EqualFoldASCII(std::string_view a, std::string_view b);

// Lowercase hexadecimal of the bytes.
std::string HexEncode(std::string_view bytes);
// The same written over out, which keeps its room (no allocation when it has enough).
void HexEncodeInto(std::string& out, std::string_view bytes);
// The bytes of hexadecimal text (either case); nullopt for an odd length or a non-hex digit.
std::optional<std::string> HexDecode(std::string_view hex);
// Encoded JSON with "<", ">" and "&" written as \u003c, \u003e and \u0026. Structural JSON
// never holds these bytes, so every one sits inside a string.
std::string EscapeHTMLInJSON(std::string_view text);

// Follows JSON text byte by byte and tells which bytes are structure, that is, lie outside
// every string literal, so that a scan for brackets or white space skips string contents. Feed
// every byte of the text in order; the text need not be valid JSON.
class JSONStructure {
 public:
  // True when c lies outside all strings; the quotes that open and close a string count as
  // inside it.
  bool Outside(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return false;
    }
    if (c == '"') {
      in_string_ = true;
      return false;
    }
    return true;
  }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace velk
