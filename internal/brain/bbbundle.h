// A concluded board packed as an ordinary task bundle: the manifest, a Markdown report, every
// unit and the conclusion in their signed canonical CBOR, and a JSON index of the files. The
// board's members and units are copied once, under its lock, so later changes to the board do
// not reach a bundle being built. Pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/brain/cogunit.h"

namespace velk::brain {

class Blackboard;

struct BBBundle {
  std::string Bytes, Hash;  // Hash: SHA-256 of Bytes, 64 lower-case hex digits
};

// Throws "nil blackboard" for a null board and "pack: ..." when packing fails. Units that do
// not encode are left out; every build has a fresh bundle id.
BBBundle BuildBBBundle(const std::string& task, const std::shared_ptr<const Blackboard>& board,
                       const Unit& conclusion);
// The same over copies already taken (members in report order, units in list order).
BBBundle BuildBBBundleFrom(const std::string& task, const std::vector<std::string>& members,
                           const std::vector<std::shared_ptr<const Unit>>& units,
                           const Unit& conclusion);

// The file-name form of a unit id: its last 24 bytes, every character that is not an ASCII
// letter or digit (and every byte of invalid UTF-8) replaced by one "_".
std::string sanitizeFile(std::string_view id);

// The first n bytes of s, cut back to a UTF-8 character boundary.
std::string CutUTF8(std::string_view s, size_t n);

// The unit of highest confidence, the first of equals; null for an empty list.
std::shared_ptr<const Unit> StrongestUnit(const std::vector<std::shared_ptr<const Unit>>& units);

// Runs fn up to five times while it fails with a busy database ("database is locked",
// "SQLITE_BUSY"), calling sleep with 50, 100, ... 250 ms after each such failure; rethrows the
// last busy error, or at once any other.
void RetryWhileBusy(const std::function<void()>& fn, const std::function<void(int64_t ms)>& sleep);

}  // namespace velk::brain
