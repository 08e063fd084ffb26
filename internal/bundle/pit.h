// The ".pit" bundle file: the four bytes "PIT" 0x01, then one gzip stream holding one tar
// archive of regular files whose first entry is the manifest "pithcase.json". Packing a folder,
// unpacking into a folder, inspecting without unpacking, and bundles held in memory.
//
// Bundles come from other machines, so reading one is a boundary: every reader takes Limits
// (entry count, size of one entry, total unpacked size, checked while the gzip stream inflates,
// so a small file that inflates without end costs bounded work), and Unpack refuses absolute
// names, "..", links, devices and sparse entries, extracts into a staging folder first and moves
// the files into place only when the whole bundle passed: a refused bundle leaves nothing in
// the target.
//
// All operations are plain functions that keep no state; several may run at once on different
// files. Failures throw velk::Error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bundle/manifest.h"

namespace velk::bundle {

inline constexpr std::string_view kMagic{"PIT\x01", 4};
inline constexpr std::string_view kManifestName = "pithcase.json";

struct Limits {
  int64_t MaxEntries = 20000;
  int64_t MaxEntrySize = int64_t{1} << 30;  // 1 GiB
  int64_t MaxTotalSize = int64_t{2} << 30;  // unpacked bytes of all entries together
  int64_t MaxManifestSize = 16 << 20;
};
// What in-memory readers (OpenBytes) allow: every byte is held at once.
inline constexpr Limits kMemoryLimits{.MaxEntries = 20000,
                                      .MaxEntrySize = 256 << 20,
                                      .MaxTotalSize = 256 << 20,
                                      .MaxManifestSize = 16 << 20};

// "sha256:" + 64 lower-case hex digits.
std::string FileHash(std::string_view data);
// The SHA-256 of data as 64 lower-case hex digits.
std::string HexSHA256(std::string_view data);

// Packs dir into out; returns the manifest as written (files and compression filled). On
// failure the partial output file is removed.
Manifest Pack(const std::string& dir, const std::string& out);

// Extracts file into dest (created when missing); returns the manifest when an entry
// "pithcase.json" decoded. A bundle without a manifest is not an error.
std::optional<Manifest> Unpack(const std::string& file, const std::string& dest,
                               const Limits& limits = {});

struct Inspection {
  bundle::Manifest Manifest;
  std::vector<std::string> Names;  // every entry, in archive order
};
Inspection Inspect(const std::string& file, const Limits& limits = {});
// The same for any byte source: read(buf, n) returns the bytes it put into buf, 0 at the end;
// it may throw.
using ReadFunc = std::function<size_t(char* buf, size_t n)>;
Inspection InspectReader(ReadFunc read, const Limits& limits = {});

// Reads a bundle from any byte source entry by entry, holding no more of an entry than asked:
// want(name) gives how many of its first bytes are wanted (0: none, the entry is inflated past
// and dropped); got(name, size, head) receives them with the entry's full size and returns
// whether to read on. The limits bound the work a hostile bundle can cause.
void ReadEntryHeads(
    ReadFunc read, const std::function<size_t(const std::string& name)>& want,
    const std::function<bool(const std::string& name, int64_t size, std::string_view head)>& got,
    const Limits& limits = kMemoryLimits);
// A byte source over bytes in memory, which must outlive it.
ReadFunc BytesSource(std::string_view data);

// True when data has at least 4 bytes and begins with the magic.
bool IsValidPit(std::string_view data);

// A bundle held in memory. Owned by its caller; not safe for use by several threads at once.
class Bundle {
 public:
  std::string Path;
  std::optional<bundle::Manifest> Manifest;
  std::map<std::string, std::string> Entries;  // the manifest's own entry included
  // Entries written right after the manifest, in this order; the others follow by name.
  std::vector<std::string> Order;

  // Entries whose bytes are streamed from a file (name -> path) when the bundle is written, so
  // that a large one is never held; they come after the entries held in memory.
  std::map<std::string, std::string> FileEntries;

  // Sets an entry, replacing one of the same name.
  void AddFile(const std::string& name, std::string data) { Entries[name] = std::move(data); }
  // Sets an entry read from path when the bundle is written; the file must stay until then.
  void AddFileFrom(const std::string& name, std::string path) {
    FileEntries[name] = std::move(path);
  }
  // Writes the bundle file: the manifest entry first when there is one, then the others.
  void Repack(const std::function<void(std::string_view)>& write) const;
  std::string PackToBytes() const;
};

// A bundle whose one entry is the manifest, serialised.
Bundle NewBundle(const bundle::Manifest& manifest);
// Every entry of the bundle bytes; a bundle without manifest is an error.
Bundle OpenBytes(std::string_view data, const Limits& limits = kMemoryLimits);

// The patterns of dir/.pitignore: trimmed lines, without empty ones and comments.
std::vector<std::string> LoadIgnorePatterns(const std::string& dir);
bool IsIgnored(const std::string& rel, const std::vector<std::string>& patterns);

// An entry name made from free text: every character but ASCII letters and digits becomes "_".
std::string SafeEntryName(std::string_view text);

// The lexically cleaned form of an entry name, or nullopt when it is absolute, holds ".." or
// is empty: such names never reach the disk.
std::optional<std::string> CleanEntryName(std::string_view name);

}  // namespace velk::bundle
