// File helpers shared by every package: whole-file reads and writes with explicit modes,
// atomic replacement, and joining of untrusted relative paths.
// All functions are safe for concurrent use on different paths; failures throw velk::Error
// whose message is the system's description of the failure (strerror text).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace velk::fs {

// The whole file, or nullopt when it does not exist. Other failures throw.
std::optional<std::string> ReadFile(const std::string& path);

// Writes data straight to path (created with mode, or truncated in place keeping its mode).
void WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Writes data to "<path>.tmp" with mode, syncs it and renames it over path, so readers see the
// old or the new content, never a part.
void WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates path and missing parents with mode. An existing folder is not an error.
void MkdirAll(const std::string& path, mode_t mode);

bool Exists(const std::string& path) noexcept;

// "a/b" joined with "c" -> "a/b/c". Join never fails and does not clean either side.
std::string Join(std::string_view a, std::string_view b);
// The folder part of path ("." when there is none).
std::string Dir(std::string_view path);

// Joins an outside-supplied relative path under base; throws for an absolute path, a ".."
// segment or an embedded NUL, so the result always stays under base.
std::string SafeJoin(std::string_view base, std::string_view rel);

}  // namespace velk::fs
