// Help of the command line: the usage banner, help search over a fixed table of command
// descriptions, shell completion scripts for bash, zsh and fish, and "did you mean"
// suggestions ranked by edit distance. Pure functions over read-only tables; none needs the
// daemon, and all are safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velk::cli {

// The theme mark that opens banner lines.
inline constexpr std::string_view kMark = "🐚 ";

// The 60 top-level words known to suggestions (in this order) and completion (sorted).
const std::vector<std::string>& CommandWords();

// The usage banner, ending with a line break.
std::string UsageText();

struct HelpHit {
  std::string cmd;
  std::string desc;
  int score = 0;
};
int scoreMatch(std::string_view query, std::string_view command, std::string_view description);
// Ranked hits (at most 8) for a query; throws velk::Error for an empty query or no match.
std::vector<HelpHit> SearchHelp(std::string_view query);
std::string FormatHelpSearch(std::string_view query);

int LevenshteinDistance(std::string_view a, std::string_view b, int max);
std::vector<std::string> SuggestCommands(std::string_view word,
                                         const std::vector<std::string>& candidates);

// The completion script for "bash", "zsh" or "fish"; throws velk::Error otherwise.
std::string CompletionScript(std::string_view shell);
std::string printBashCompletion(const std::vector<std::string>& words);
std::string printZshCompletion(const std::vector<std::string>& words);
std::string printFishCompletion(const std::vector<std::string>& words);

}  // namespace velk::cli
