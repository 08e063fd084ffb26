// Small random edits of a valid input for the fuzz tests of decoders: deletes, inserts and
// replacements of bytes drawn from an alphabet that matters to the decoder (its delimiters,
// escapes, digits, broken UTF-8), so that mutants stay near the valid shape and reach deep.
#pragma once

#include <random>
#include <string>
#include <string_view>

namespace velk::testsupport {

// Applies between 1 and max_edits edits to s.
inline std::string MutateWith(std::string s, std::mt19937& rng, std::string_view alphabet,
                              int max_edits) {
  std::uniform_int_distribution<int> ops(1, max_edits);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  for (int n = ops(rng); n > 0; --n) {
    std::uniform_int_distribution<size_t> at(0, s.empty() ? 0 : s.size() - 1);
    switch (ops(rng) % 3) {
      case 0:
        if (!s.empty()) s.erase(at(rng), 1);
        break;
      case 1:
        s.insert(s.begin() + static_cast<long>(s.empty() ? 0 : at(rng)), alphabet[pick(rng)]);
        break;
      default:
        if (!s.empty()) s[at(rng)] = alphabet[pick(rng)];
    }
  }
  return s;
}

}  // namespace velk::testsupport
