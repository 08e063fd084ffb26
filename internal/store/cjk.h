// Word separation of Chinese, Japanese and Korean text for the full-text indexes: the default
// tokeniser splits only at blanks and punctuation, so a run of CJK characters would otherwise be
// one word. Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace velk::store {

// True for the code points indexed one character to a word (CJK ideographs, symbols and
// punctuation, kana, Hangul syllables).
bool isCJK(char32_t c);

// text with a blank before every CJK character (unless it starts the text) and a blank after
// every CJK character that is followed by something other than a blank. Every byte of the input
// is kept in order; text without CJK characters comes back unchanged. Bytes that are not valid
// UTF-8 count as non-CJK characters of one byte each. Never fails.
std::string segmentCJK(std::string_view text);

}  // namespace velk::store
