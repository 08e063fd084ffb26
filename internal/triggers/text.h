// Text helpers of the trigger package: every text from the network is made valid UTF-8 (an
// invalid byte becomes U+FFFD) and every cut falls on a character boundary, so that no encoder
// downstream can fail on what a peer sent.
#pragma once

#include <string>
#include <string_view>

namespace velk::triggers {

// s with every byte that does not begin a valid UTF-8 sequence replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);
// The longest prefix of valid UTF-8 s of at most n bytes that ends on a character boundary.
std::string_view CutUTF8(std::string_view s, size_t n);
// "cut at N": longer than n bytes becomes its first n bytes (boundary) and "...".
std::string CutDots(std::string_view s, size_t n);

}  // namespace velk::triggers
