// Small text helpers used across packages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velk {

// A double-quoted literal with backslash escapes, the form error texts use for names and
// values: Quote("a\"b\n") == "\"a\\\"b\\n\"". Invalid UTF-8 bytes become \xHH.
std::string Quote(std::string_view s);

// Strips ASCII white space from both ends.
std::string_view TrimSpace(std::string_view s);

// Lower-cases ASCII letters.
std::string ToLower(std::string_view s);

bool EqualFoldASCII(std::string_view a, std::string_view b);

// Lowercase hexadecimal of the bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace velk
