// Package lean: shrinks the combined output of one command into a shorter text for an agent to
// read. Balanced mode keeps every fact (escape removal, blank lines, progress redraws, repeated
// and near-repeated lines, a size cap); aggressive mode also applies the lossy passes of the rule
// chosen for the command line, and marks the result with the SHA-256 of the raw bytes so that
// the full output can be fetched back from the daemon's stash.
//
// Everything here is pure: the compiled patterns are read-only after first use, rules are fresh
// values per call, and any function may run on several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace velk::lean {

enum class Mode : int { kOff = 0, kBalanced = 1, kAggressive = 2 };

// "off", "balanced", "aggressive", or "unknown" for any other value.
std::string ModeName(Mode m);

using Lines = std::vector<std::string>;

struct Rule {
  std::string Name;
  std::shared_ptr<const re2::RE2> Match;  // null: a fallback rule
  bool StripANSI = false;
  std::vector<std::shared_ptr<const re2::RE2>> Drop;
  int Lines = 0;  // 0: no line cap
  bool Tail = false;
  int Cols = 0;  // 0: no column cap (code points)
  std::function<lean::Lines(lean::Lines)> Reduce;
};

struct Result {
  std::string Filtered;
  int64_t RawBytes = 0;
  int64_t OutBytes = 0;
  std::string Rule;
  lean::Mode Mode = lean::Mode::kOff;
  std::string RecoveryHash;  // empty, or lower-case hex SHA-256 of the raw bytes
  int64_t RecoveryBytes = 0;
};

// The hard cap of balanced mode and the marker that follows a cut.
inline constexpr size_t kBalancedHardCap = 4 << 20;
inline constexpr std::string_view kHardCapMarker =
    "\n… [balanced hard cap; output truncated at 4MB] …\n";

// The engine reduces its input a window of kWindow bytes (cut after a line feed) at a time and
// keeps at most kReducedLimit bytes of reduced text (balanced mode: its hard cap); the rest is
// marked with kReducedLimitMarker and left to the recovery stash.
inline constexpr size_t kWindow = 1 << 20;
inline constexpr size_t kReducedLimit = 16 << 20;
inline constexpr std::string_view kReducedLimitMarker =
    "… [reduction stopped: the rest of the output is kept only in the recovery stash] …";

// The whole engine; never fails.
Result ApplyMode(const std::vector<Rule>& rules, const std::vector<std::string>& argv,
                 std::string_view raw, Mode mode);

// The first rule whose Match finds cmdline, else the first fallback rule, else null.
const Rule* pick(const std::vector<Rule>& rules, std::string_view cmdline);

// The passes, exposed for tests and the diagnose command.
Lines splitLines(std::string_view bytes);  // no line is too long: the input is in memory
std::string stripANSI(std::string_view bytes);
Lines dropBlankLines(Lines lines);
Lines collapseProgressRedraws(Lines lines);
Lines runLengthCoalesce(Lines lines);
Lines variantCoalesce(Lines lines);
std::string skeleton(std::string_view line);
bool isVariable(std::string_view token);
std::string extractVariant(std::string_view line, std::string_view skel);
bool isAllPlaceholders(std::string_view skel);
bool matchesAny(const std::vector<std::shared_ptr<const re2::RE2>>& patterns,
                std::string_view line);
Lines keepFailureBlocks(Lines lines);
// True when the line holds one of the failure markers ("FAIL", "ERROR", " fail", "panic:",
// "Error:", "Traceback").
bool hasFailureMarker(std::string_view line);

// Lower-case hex SHA-256 of bytes.
std::string SHA256Hex(std::string_view bytes);

// ---- rules ----

// A fresh list of the built-in rules, the fallback "default-cap" last.
std::vector<Rule> BuiltinRules();
// One rule file's contents; throws velk::Error with the first problem.
Rule parseRule(std::string_view text);

struct Loaded {
  std::vector<Rule> Rules;
  std::vector<std::string> Errors;  // one text per bad file, never stopping the others
};
// Every rule file (".rules", ".lean") of one folder, sorted by name. A missing folder is no
// error.
Loaded LoadOverlay(const std::string& folder);
// The rules of ~/.velk/lean.d, then, when include_cwd is set, those of ./.velk/lean.d. Rules of
// the working folder come from whoever controls that folder (a checked-out repository), so the
// caller opts in to them explicitly.
Loaded LoadFromDefaultLocations(bool include_cwd);
// The user rules, then the built-in ones.
std::vector<Rule> MergedRules(std::vector<Rule> user);

}  // namespace velk::lean
