// Files of the data folder that the node keeps as JSON lists and rewrites (the scoped tokens,
// the peer journal), read so that damage costs only what is damaged: every entry that can be
// read is kept, and a file that could not be read whole is never overwritten but renamed aside
// under a time-stamped name, with one line on standard error (the daemon's log) naming both
// paths.
//
// Thread-safety: the functions share no state; two of them on one path race on the file.
#pragma once

#include <ctime>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace velk::config {

// "<path>.damaged-<UTC time, e.g. 20261215T130000Z>", with "-2", "-3", ... appended when that
// name is taken already. Never fails.
std::string DamagedName(const std::string& path, std::time_t now);

// Renames path to DamagedName(path, now) and returns the new name. Throws velk::Error when the
// rename fails; path is then where it was.
std::string SetAsideDamaged(const std::string& path);

struct ArrayFileLoad {
  size_t Kept = 0;       // entries handed to take without an error
  bool Damaged = false;  // some part of the file could not be read
  std::string Aside;     // the damaged file's new name; empty when not damaged or not moved
  // False for a damaged file that is still in place: it must not be overwritten.
  bool Writable() const { return !Damaged || !Aside.empty(); }
};

// Reads the JSON array at path and hands each entry to take, which throws for an entry it
// cannot use; an exception's text must not quote the entry (it may hold secrets). A missing
// or blank file has no entries and is not damaged. When anything could not be read, the file
// is set aside and one line says so on standard error:
//   "<tag> WARN: <path> is damaged (<what>); kept <n> readable entries; the damaged file is
//   kept as <aside>"
// or, when the rename fails, that the file is left in place and will not be rewritten.
// Never throws.
ArrayFileLoad LoadJSONArrayFile(const std::string& path, std::string_view tag,
                                const std::function<void(const nlohmann::json&)>& take);

}  // namespace velk::config
