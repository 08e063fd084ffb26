// Terminal rendering helpers shared by every client command and the program entry: whether
// standard output is a terminal, the filter that strips ANSI colour from standard output when
// it is not, text forms of JSON values, numbers and uptimes, and the error exit. Time texts
// (durations, RFC 3339, local and relative times) are internal/base/timefmt.h.
//
// stdoutTTY() is computed once per process. The colour filter owns one background copier
// thread between MaybeStripStdoutANSI and FlushStdoutANSI; everything else is stateless or
// guarded by its own lock.
#pragma once

#include <fmt/format.h>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velk::cli {

// True when standard output is a character device and VELK_NO_TRUNCATE is unset or empty.
bool stdoutTTY();

std::string str(const nlohmann::json& v);
// A member of an object as str shows it; empty when j is no object or has no such member.
std::string field(const nlohmann::json& j, const char* key);
// A member of an object as it stands: a string as itself, null or absent as empty, any other
// value as its JSON text.
std::string fieldText(const nlohmann::json& j, const char* key);
std::string fmtNum(double x);
std::string fmtScore(const nlohmann::json& v);
// An uptime as "1h2m5s" (whole seconds) from a duration text or a number of seconds; the text
// as it is when it is neither.
std::string formatUptime(std::string_view text);

// Removes ANSI control sequences (ESC '[' ... final byte) from a byte stream; a sequence cut
// by a write boundary is held back until the next write.
class ansiStripper {
 public:
  explicit ansiStripper(int fd) : fd_(fd) {}
  // Returns the number of input bytes accepted, or -1 when the underlying write failed.
  long Write(std::string_view bytes);
  // For tests: the filtered output when constructed with fd -1.
  const std::string& captured() const { return captured_; }

 private:
  int fd_;
  std::string pending_;
  std::string captured_;
};

// Installs the colour filter on standard output unless it is a terminal or VELK_FORCE_COLOR
// is "1". Acts at most once per process.
void MaybeStripStdoutANSI();
// Drains and removes the filter; a no-op without one. Call before every process exit.
void FlushStdoutANSI();

// ANSI colour wrappers; the filter removes them when output is not a terminal.
std::string Bold(std::string_view s);
std::string Green(std::string_view s);
std::string Yellow(std::string_view s);
std::string Red(std::string_view s);
std::string Dim(std::string_view s);

// The one error exit: "error: <text>\n" on standard error, flush, status 1.
[[noreturn]] void fatal(std::string_view text);
template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatal(fmt::format(f, std::forward<Args>(args)...));
}

// Writes text to standard output as it is (through the colour filter when installed).
void Out(std::string_view text);
template <typename... Args>
void Outf(fmt::format_string<Args...> f, Args&&... args) {
  Out(fmt::format(f, std::forward<Args>(args)...));
}
void Err(std::string_view text);
template <typename... Args>
void Errf(fmt::format_string<Args...> f, Args&&... args) {
  Err(fmt::format(f, std::forward<Args>(args)...));
}

// One line of standard input without its newline; what there is at end of input. Read through
// C stdio, not std::cin: the standard streams would cost every command their start-up.
std::string ReadLine();

// Ends the process with status after flushing standard output and the colour filter.
[[noreturn]] void Exit(int status);

// A value's default text form: texts as they are, numbers in shortest form (exponent form
// from 1e6 up and below 1e-4), lists "[a b]", objects "map[k:v]", null or absent "<nil>".
std::string vText(const nlohmann::json& v);
std::string goFloat(double x);
// vText of obj[key], "<nil>" when obj is no object or lacks key.
std::string vMember(const nlohmann::json& obj, const char* key);
// s itself, or at most its first limit-1 bytes (utf8Prefix) and "…" when it is longer than
// limit bytes.
std::string shorten(std::string_view s, size_t limit);
// shorten(s, limit) while the truncation switch is on (stdoutTTY), else s whole: a table cell
// for a person, the full value for a pipe.
std::string ttyCut(std::string_view s, size_t limit);
// A string member of an object; empty when j is no object, lacks key or holds another type.
std::string stringMember(const nlohmann::json& j, const char* key);
// A number member of an object; 0 when j is no object, lacks key or holds another type.
double numberMember(const nlohmann::json& j, const char* key);
// numberMember as a whole number (a count, a time).
int64_t integerMember(const nlohmann::json& j, const char* key);
// At most n bytes of s, never ending inside a UTF-8 character: a cut that would split one
// ends before it. Bytes that begin no valid character are cut like any other byte.
std::string_view utf8Prefix(std::string_view s, size_t n);

// An elastic-tab table: cells end at '\t', rows at '\n'; each column but a row's last cell is
// as wide as its widest cell (in characters) plus the padding. Rows are held until Flush.
class TabWriter {
 public:
  explicit TabWriter(size_t padding = 2) : padding_(padding) {}
  void Write(std::string_view text);
  std::string Flush();  // the aligned table; the writer is empty afterwards

 private:
  size_t padding_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string> row_;
  std::string cell_;
};

}  // namespace velk::cli
