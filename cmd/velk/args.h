// Word and flag conventions shared by the rows of the command table: flags with a value in
// the separated and the "=" form, last value wins, repeatable flags, base-10 numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::cmd {

enum FlagForm { kBoth, kSeparatedOnly, kEqualsOnly };

// The last value of flag among words, or nullopt. The separated form needs a next word.
std::optional<std::string> flagValue(const std::vector<std::string>& words, std::string_view flag,
                                     FlagForm form = kBoth);
// Every value of a repeatable flag, in order.
std::vector<std::string> flagValues(const std::vector<std::string>& words, std::string_view flag,
                                    FlagForm form = kBoth);
bool hasWord(const std::vector<std::string>& words, std::string_view word);
// A whole base-10 integer, or nullopt.
std::optional<long long> parseInt(std::string_view s);
std::optional<double> parseFloat(std::string_view s);
std::string joinWords(const std::vector<std::string>& words, size_t from = 0);
std::vector<std::string> tail(const std::vector<std::string>& words, size_t from);
std::vector<std::string> splitComma(std::string_view s);

}  // namespace velk::cmd
