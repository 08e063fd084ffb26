// Unicode text helpers of the knowledge package: case mapping, white space and the letter and
// digit classes, over UTF-8. Bytes that begin no valid character pass through unchanged and
// count as neither letters nor digits. Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace velk::knowledge {

// text in lower case by the Unicode simple case mapping.
std::string LowerUnicode(std::string_view text);
// text without leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view text);
// Whether c is a letter or a decimal digit in the Unicode sense.
bool IsLetterOrDigit(char32_t c);
bool IsUnicodeSpace(char32_t c);
// Decodes the character at text[at]; sets len to its byte length (1 for an invalid byte, which
// gives U+FFFD).
char32_t DecodeUTF8(std::string_view text, size_t at, size_t& len);
void AppendUTF8(std::string& out, char32_t c);

}  // namespace velk::knowledge
