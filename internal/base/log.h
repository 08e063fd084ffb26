// The program's one log pipeline: plain lines, one per event, tagged by component
// ("[p2p] connected to ..."), no levels and no time stamps. Each line is written whole, so lines
// of concurrent tasks never interleave. Safe for concurrent use.
#pragma once

#include <fmt/format.h>

#include <functional>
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

}  // namespace velk::log
