// The program's one log pipeline: plain lines, one per event, tagged by component
// ("[p2p] connected to ..."), no levels and no time stamps. Each line is written whole, so lines
// of concurrent tasks never interleave. Safe for concurrent use.
//
// A long-running process (the daemon) also bounds what the log can cost: lines that repeat one
// kind past a burst are counted instead of written, with one line that says how many were left
// out, and standard output that is the log file rotates by size while the process runs.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velk::log {

// Writes text and a line feed to standard output.
void Line(std::string_view text);
// Writes text and a line feed to standard error.
void ErrLine(std::string_view text);

template <typename... Args>
void Linef(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void ErrLinef(fmt::format_string<Args...> f, Args&&... args) {
  ErrLine(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture lines by installing a sink; nullptr restores the standard streams.
// The bool is true for standard error.
using Sink = std::function<void(std::string_view line, bool to_stderr)>;
void SetSink(Sink sink);

// The kind of a line: its text with every word that holds a digit (ids, addresses, counts)
// replaced by "#", cut to 64 bytes. Lines of one kind differ only in such words.
std::string KindOf(std::string_view line);

// From now on, at most burst lines of one kind are written per interval; the rest are counted,
// and the first line written after the interval (or FlushRepeats) says
// "[log] <n> lines like this were left out in <s> s: <kind>". A zero interval turns it off.
void LimitRepeats(std::chrono::seconds interval, int burst = 10);
// Writes the counts of an interval that has ended; called periodically by a long-running
// process so that the counts of a burst that stopped are not lost.
void FlushRepeats();

// From now on, when standard output is the file at path (the same file, not just the name), it
// is renamed to path.1 once it holds max_bytes or more (path.1 to path.2 and so on, keeping
// keep generations) and a new file takes its place on standard output and, when it was the same
// file, standard error. Failures to rotate are not errors: the log goes on in the old file.
void RotateAt(std::string path, int64_t max_bytes, int keep);

}  // namespace velk::log
