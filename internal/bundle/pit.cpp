#include "internal/bundle/pit.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/strings.h"
#include "internal/crypto/sha256.h"

namespace velk::bundle {
namespace stdfs = std::filesystem;
namespace {

constexpr size_t kChunk = 64 << 10;

std::string sysError(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// ---- writing: tar through libarchive into a gzip stream of zlib ----

class Writer {
 public:
  explicit Writer(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {
    zs_.zalloc = Z_NULL;
    zs_.zfree = Z_NULL;
    zs_.opaque = Z_NULL;
    if (deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      throw Error("gzip: cannot start the compressor");
    }
    a_ = archive_write_new();
    archive_write_set_format_pax_restricted(a_);
    archive_write_set_bytes_in_last_block(a_, 1);
    if (archive_write_open(a_, this, nullptr, &Writer::onWrite, nullptr) != ARCHIVE_OK) {
      Error e(archiveError("tar"));
      archive_write_free(a_);
      deflateEnd(&zs_);
      throw e;
    }
  }
  ~Writer() {
    if (a_) archive_write_free(a_);
    deflateEnd(&zs_);
  }

  // Writes the header of one regular file of size bytes; data follows through Data.
  void Begin(const std::string& name, int64_t size) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(),
                                                               archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_size(e.get(), size);
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    if (archive_write_header(a_, e.get()) != ARCHIVE_OK) throw Error(archiveError("tar header"));
  }
  void Data(std::string_view d) {
    while (!d.empty()) {
      la_ssize_t n = archive_write_data(a_, d.data(), std::min(d.size(), kChunk));
      if (n < 0) throw Error(archiveError("tar data"));
      d.remove_prefix(static_cast<size_t>(n));
    }
  }
  void File(const std::string& name, std::string_view data) {
    Begin(name, static_cast<int64_t>(data.size()));
    Data(data);
  }
  // Ends the archive and the gzip stream; their faults are reported.
  void Close() {
    if (archive_write_close(a_) != ARCHIVE_OK) throw Error(archiveError("tar close"));
    deflateChunk(Z_FINISH);
  }

 private:
  std::string archiveError(std::string_view what) {
    if (!failure_.empty()) return failure_;
    const char* m = archive_error_string(a_);
    return fmt::format("{}: {}", what, m ? m : "write failed");
  }
  static la_ssize_t onWrite(archive*, void* self, const void* buf, size_t n) {
    auto* w = static_cast<Writer*>(self);
    try {
      w->zs_.next_in = static_cast<Bytef*>(const_cast<void*>(buf));
      w->zs_.avail_in = static_cast<uInt>(n);
      w->deflateChunk(Z_NO_FLUSH);
      return static_cast<la_ssize_t>(n);
    } catch (const std::exception& e) {
      w->failure_ = e.what();
      return -1;
    }
  }
  void deflateChunk(int flush) {
    char out[kChunk];
    int rc;
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      zs_.avail_out = sizeof out;
      rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) throw Error("gzip: compressor failed");
      sink_(std::string_view(out, sizeof out - zs_.avail_out));
    } while (zs_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }

  std::function<void(std::string_view)> sink_;
  z_stream zs_{};
  archive* a_ = nullptr;
  std::string failure_;
};

// ---- reading: zlib inflates, libarchive reads the tar, Limits bound both ----

class Reader {
 public:
  Reader(ReadFunc source, const Limits& limits) : source_(std::move(source)), limits_(limits) {
    // Headers, extended records and padding come on top of the entries' own bytes.
    inflateCap_ = limits.MaxTotalSize + (limits.MaxEntries + 2) * 3072 + (1 << 20);
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) throw Error("gzip: cannot start the decompressor");
    a_ = archive_read_new();
    archive_read_support_format_tar(a_);
    if (archive_read_open(a_, this, nullptr, &Reader::onRead, nullptr) != ARCHIVE_OK) {
      Error e(failure());
      archive_read_free(a_);
      inflateEnd(&zs_);
      throw e;
    }
  }
  ~Reader() {
    archive_read_free(a_);
    inflateEnd(&zs_);
  }

  // The next entry, checked against the limits; null at the end of the archive.
  archive_entry* Next() {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a_, &e);
    if (rc == ARCHIVE_EOF) return nullptr;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw Error(failure());
    if (++entries_ > limits_.MaxEntries) {
      throw Errorf("bundle has more than {} entries", limits_.MaxEntries);
    }
    const char* name = archive_entry_pathname(e);
    if (archive_entry_sparse_count(e) > 0) {
      throw Errorf("sparse entry in bundle refused: {}", name ? name : "");
    }
    int64_t size = archive_entry_size(e);
    if (size < 0 || size > limits_.MaxEntrySize) {
      throw Errorf("entry {} too large: {} bytes (limit {})", name ? name : "", size,
                   limits_.MaxEntrySize);
    }
    total_ += size;
    if (total_ > limits_.MaxTotalSize) {
      throw Errorf("bundle unpacks to more than {} bytes", limits_.MaxTotalSize);
    }
    return e;
  }
  // Streams the current entry's bytes to sink in pieces.
  void Copy(const std::function<void(std::string_view)>& sink) {
    char buf[kChunk];
    for (;;) {
      la_ssize_t n = archive_read_data(a_, buf, sizeof buf);
      if (n == 0) return;
      if (n < 0) throw Error(failure());
      sink(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  std::string ReadAll(int64_t cap, const std::string& name) {
    std::string out;
    Copy([&](std::string_view d) {
      if (static_cast<int64_t>(out.size() + d.size()) > cap) {
        throw Errorf("reading {}: entry larger than {} bytes", name, cap);
      }
      out.append(d);
    });
    return out;
  }
  // The first cap bytes of the current entry; the rest is read past and dropped.
  std::string ReadHead(size_t cap) {
    std::string out;
    char buf[kChunk];
    while (out.size() < cap) {
      la_ssize_t n = archive_read_data(a_, buf, std::min(sizeof buf, cap - out.size()));
      if (n == 0) return out;
      if (n < 0) throw Error(failure());
      out.append(buf, static_cast<size_t>(n));
    }
    Skip();
    return out;
  }
  void Skip() {
    if (archive_read_data_skip(a_) != ARCHIVE_OK) throw Error(failure());
  }

 private:
  std::string failure() {
    if (!failure_.empty()) return failure_;
    const char* m = archive_error_string(a_);
    return fmt::format("tar: {}", m ? m : "corrupt archive");
  }
  static la_ssize_t onRead(archive*, void* self, const void** buf) {
    auto* r = static_cast<Reader*>(self);
    try {
      return r->inflateSome(buf);
    } catch (const std::exception& e) {
      r->failure_ = e.what();
      return -1;
    }
  }
  la_ssize_t inflateSome(const void** buf) {
    while (!done_) {
      if (zs_.avail_in == 0) {
        size_t n = source_(in_, sizeof in_);
        if (n == 0) {
          if (produced_ == 0) throw Error("invalid gzip: unexpected EOF");
          throw Error("gzip: unexpected EOF");
        }
        zs_.next_in = reinterpret_cast<Bytef*>(in_);
        zs_.avail_in = static_cast<uInt>(n);
      }
      zs_.next_out = reinterpret_cast<Bytef*>(out_);
      zs_.avail_out = sizeof out_;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        const char* m = zs_.msg ? zs_.msg : "corrupt stream";
        if (produced_ == 0) throw Errorf("invalid gzip: {}", m);
        throw Errorf("gzip: {}", m);
      }
      if (rc == Z_STREAM_END) done_ = true;
      size_t n = sizeof out_ - zs_.avail_out;
      produced_ += static_cast<int64_t>(n);
      if (produced_ > inflateCap_) {
        throw Errorf("bundle inflates past {} bytes", inflateCap_);
      }
      if (n > 0) {
        *buf = out_;
        return static_cast<la_ssize_t>(n);
      }
    }
    return 0;
  }

  ReadFunc source_;
  Limits limits_;
  int64_t inflateCap_ = 0;
  int64_t produced_ = 0;
  int64_t entries_ = 0;
  int64_t total_ = 0;
  bool done_ = false;
  z_stream zs_{};
  archive* a_ = nullptr;
  std::string failure_;
  char in_[kChunk];
  char out_[kChunk];
};

// A byte source over a file, after its magic was checked.
ReadFunc fileSource(std::shared_ptr<std::ifstream> f) {
  return [f](char* buf, size_t n) -> size_t {
    f->read(buf, static_cast<std::streamsize>(n));
    if (f->bad()) throw Error("read: " + std::string(std::strerror(errno)));
    return static_cast<size_t>(f->gcount());
  };
}

std::shared_ptr<std::ifstream> openBundle(const std::string& file) {
  auto f = std::make_shared<std::ifstream>(file, std::ios::binary);
  if (!*f) throw Error(sysError("open " + file));
  return f;
}

void checkMagic(const ReadFunc& read) {
  char m[4];
  size_t got = 0;
  while (got < 4) {
    size_t n = read(m + got, 4 - got);
    if (n == 0) throw Error("reading magic bytes: EOF");
    got += n;
  }
  if (std::string_view(m, 4) != kMagic) {
    throw Error("not a valid pithcase bundle (bad magic bytes)");
  }
}

Manifest decodeManifest(std::string_view text, const char* context) {
  try {
    return ParseManifest(TrimSpace(text));
  } catch (const Error& e) {
    throw Error::Wrap(context, e);
  }
}

// ---- the folder walk of packing ----

struct Kept {
  std::string Full, Rel;
};

void walk(const stdfs::path& top, const stdfs::path& dir, const std::vector<std::string>& ignore,
          const stdfs::path& skip, std::vector<Kept>& out) {
  std::vector<stdfs::directory_entry> items;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    items.push_back(*it);
  }
  if (ec) throw Error("walking directory: " + ec.message());
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& it : items) {
    const std::string name = it.path().filename().string();
    // A link is taken as a file (folders behind links are not entered).
    const bool folder = it.is_directory(ec) && !it.is_symlink(ec);
    if (folder) {
      if (name.starts_with(".")) continue;
      walk(top, it.path(), ignore, skip, out);
      continue;
    }
    std::string rel = it.path().lexically_relative(top).generic_string();
    if (rel == ".pitignore" || IsIgnored(rel, ignore)) continue;
    if (!skip.empty() && stdfs::equivalent(it.path(), skip, ec)) continue;  // the output itself
    out.push_back({it.path().string(), rel});
  }
}

std::string readWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw Error(std::strerror(errno));
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) throw Error(std::strerror(errno));
  return s;
}

// Streams a file in pieces; returns its size.
int64_t streamFile(const std::string& path, const std::function<void(std::string_view)>& sink) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw Error(std::strerror(errno));
  char buf[kChunk];
  int64_t total = 0;
  while (f) {
    f.read(buf, sizeof buf);
    auto n = f.gcount();
    if (n > 0) sink(std::string_view(buf, static_cast<size_t>(n)));
    total += n;
  }
  if (f.bad()) throw Error(std::strerror(errno));
  return total;
}

// ---- unpacking into a staging folder ----

// Creates the folders of rel under root one by one, refusing anything that is not a folder
// of our own (a link planted in the target cannot redirect a write).
void makeParents(const stdfs::path& root, const stdfs::path& rel) {
  stdfs::path at = root;
  for (const auto& part : rel.parent_path()) {
    at /= part;
    struct stat st;
    if (lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        throw Errorf("unsafe path in target: {} is not a folder", at.string());
      continue;
    }
    if (mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
      throw Error(sysError("mkdir " + at.string()));
  }
}

void writeEntry(Reader& r, const stdfs::path& target) {
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw Error(sysError("open " + target.string()));
  try {
    r.Copy([fd](std::string_view d) {
      while (!d.empty()) {
        ssize_t n = write(fd, d.data(), d.size());
        if (n < 0) throw Error(sysError("write"));
        d.remove_prefix(static_cast<size_t>(n));
      }
    });
  } catch (...) {
    close(fd);
    throw;
  }
  if (close(fd) != 0) throw Error(sysError("close " + target.string()));
}

// Whether rel can be placed under root: every folder on its way is a folder of our own or
// absent, and a file does not take the place of a folder. Throws the refusal.
void checkPlace(const stdfs::path& root, const stdfs::path& rel, bool folder) {
  stdfs::path at = root;
  for (const auto& part : folder ? rel : rel.parent_path()) {
    at /= part;
    struct stat st;
    if (lstat(at.c_str(), &st) != 0) return;  // absent: made as a folder, and all below it
    if (!S_ISDIR(st.st_mode)) {
      throw Errorf("unsafe path in target: {} is not a folder", at.string());
    }
  }
  if (folder) return;
  struct stat st;
  stdfs::path target = root / rel;
  if (lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw Errorf("cannot replace folder {} with a file", target.string());
  }
}

// Moves every file of the staging folder into dest, creating folders as needed. Every place is
// checked before the first move, so a refused merge leaves dest as it was.
void mergeInto(const stdfs::path& staging, const stdfs::path& dest) {
  std::vector<std::pair<stdfs::path, bool>> items;  // relative path, is a folder
  for (auto it = stdfs::recursive_directory_iterator(staging);
       it != stdfs::recursive_directory_iterator(); ++it) {
    items.emplace_back(it->path().lexically_relative(staging), it->is_directory());
  }
  for (const auto& [rel, folder] : items) checkPlace(dest, rel, folder);
  for (const auto& [rel, folder] : items) {
    if (folder) {
      makeParents(dest, rel / "x");
      continue;
    }
    makeParents(dest, rel);
    stdfs::path target = dest / rel;
    if (rename((staging / rel).c_str(), target.c_str()) != 0) {
      throw Error(sysError("rename " + target.string()));
    }
  }
}

std::string stagingName(const stdfs::path& dest) {
  std::random_device rd;
  return fmt::format("{}.unpack-{:08x}", dest.string(), rd());
}

}  // namespace

std::string HexSHA256(std::string_view data) { return HexEncode(crypto::SHA256(data)); }

std::string FileHash(std::string_view data) { return "sha256:" + HexSHA256(data); }

bool IsValidPit(std::string_view data) { return data.size() >= 4 && data.substr(0, 4) == kMagic; }

std::optional<std::string> CleanEntryName(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= name.size()) {
    size_t slash = name.find('/', at);
    if (slash == std::string_view::npos) slash = name.size();
    std::string p(name.substr(at, slash - at));
    at = slash + 1;
    if (p.empty() || p == ".") continue;
    if (p == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  if (out.empty() || out.find("..") != std::string::npos) return std::nullopt;
  return out;
}

Manifest Pack(const std::string& dir, const std::string& out) {
  Manifest m;
  {
    std::string text;
    try {
      text = readWhole((stdfs::path(dir) / kManifestName).string());
    } catch (const Error& e) {
      throw Error::Wrapf(e, "no pithcase.json found in {}: ", dir);
    }
    m = decodeManifest(text, "invalid pithcase.json");
  }
  auto ignore = LoadIgnorePatterns(dir);
  std::vector<Kept> kept;
  std::error_code ec;
  stdfs::path skip = stdfs::exists(out, ec) ? stdfs::path(out) : stdfs::path();
  walk(stdfs::path(dir), stdfs::path(dir), ignore, skip, kept);

  m.Files = FileManifest{};
  for (const auto& k : kept) {
    crypto::Sha256 h;
    int64_t size;
    try {
      size = streamFile(k.Full, [&h](std::string_view d) { h.Update(d); });
    } catch (const Error& e) {
      throw Error::Wrapf(e, "hashing {}: ", k.Rel);
    }
    m.Files.Tree.push_back({.Path = k.Rel, .Size = size, .Hash = "sha256:" + HexEncode(h.Final())});
    m.Files.TotalSizeBytes += size;
  }
  m.Files.TotalCount = static_cast<int64_t>(kept.size());
  if (!m.Compression) m.Compression = Compression{};
  m.Compression->OriginalSizeBytes = m.Files.TotalSizeBytes;

  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw Error::Wrap("creating output file", Error(sysError("open " + out)));
  auto sink = [fd](std::string_view d) {
    while (!d.empty()) {
      ssize_t n = write(fd, d.data(), d.size());
      if (n < 0) throw Error(sysError("write"));
      d.remove_prefix(static_cast<size_t>(n));
    }
  };
  try {
    sink(kMagic);
    Writer w(sink);
    w.File(std::string(kManifestName), Serialize(m));
    for (size_t i = 0; i < kept.size(); i++) {
      const auto& k = kept[i];
      if (k.Rel == kManifestName) continue;
      try {
        w.Begin(k.Rel, m.Files.Tree[i].Size);
        int64_t n = streamFile(k.Full, [&w](std::string_view d) { w.Data(d); });
        if (n != m.Files.Tree[i].Size) throw Error("file changed while packing");
      } catch (const Error& e) {
        throw Error::Wrapf(e, "adding {}: ", k.Rel);
      }
    }
    w.Close();
  } catch (...) {
    close(fd);
    unlink(out.c_str());
    throw;
  }
  if (close(fd) != 0) {
    unlink(out.c_str());
    throw Error(sysError("close " + out));
  }
  return m;
}

std::optional<Manifest> Unpack(const std::string& file, const std::string& dest,
                               const Limits& limits) {
  auto f = openBundle(file);
  ReadFunc src = fileSource(f);
  checkMagic(src);
  std::error_code ec;
  stdfs::create_directories(dest, ec);
  if (ec) throw Error("mkdir " + dest + ": " + ec.message());
  const stdfs::path staging = stagingName(stdfs::absolute(dest).lexically_normal());
  if (mkdir(staging.c_str(), 0755) != 0) throw Error(sysError("mkdir " + staging.string()));
  std::optional<Manifest> found;
  try {
    Reader r(src, limits);
    while (archive_entry* e = r.Next()) {
      const char* raw = archive_entry_pathname(e);
      std::string name = raw ? raw : "";
      auto clean = CleanEntryName(name);
      if (!clean) throw Errorf("unsafe path in bundle: {}", name);
      if (archive_entry_hardlink(e) || archive_entry_symlink(e)) {
        throw Errorf("link in bundle refused: {}", name);
      }
      const auto type = archive_entry_filetype(e);
      if (type == AE_IFDIR) {
        makeParents(staging, stdfs::path(*clean) / "x");
        continue;
      }
      if (type != AE_IFREG) throw Errorf("special file in bundle refused: {}", name);
      makeParents(staging, *clean);
      if (*clean == kManifestName) {
        std::string text = r.ReadAll(limits.MaxManifestSize, name);
        fs::WriteFile((staging / *clean).string(), text, 0666);
        try {
          found = ParseManifest(TrimSpace(text));
        } catch (const Error&) {
          // a manifest that does not decode is passed over
        }
        continue;
      }
      writeEntry(r, staging / *clean);
    }
    mergeInto(staging, dest);
  } catch (...) {
    stdfs::remove_all(staging, ec);
    throw;
  }
  stdfs::remove_all(staging, ec);
  return found;
}

Inspection InspectReader(ReadFunc read, const Limits& limits) {
  checkMagic(read);
  Reader r(read, limits);
  Inspection out;
  bool have = false;
  while (archive_entry* e = r.Next()) {
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    out.Names.push_back(name);
    if (name == kManifestName) {
      out.Manifest = decodeManifest(r.ReadAll(limits.MaxManifestSize, name), "invalid manifest");
      have = true;
    } else {
      r.Skip();
    }
  }
  if (!have) throw Error("no pithcase.json in bundle");
  return out;
}

Inspection Inspect(const std::string& file, const Limits& limits) {
  return InspectReader(fileSource(openBundle(file)), limits);
}

void ReadEntryHeads(
    ReadFunc read, const std::function<size_t(const std::string& name)>& want,
    const std::function<bool(const std::string& name, int64_t size, std::string_view head)>& got,
    const Limits& limits) {
  checkMagic(read);
  Reader r(std::move(read), limits);
  while (archive_entry* e = r.Next()) {
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    const size_t n = archive_entry_filetype(e) == AE_IFREG ? want(name) : 0;
    if (n == 0) {
      r.Skip();
      continue;
    }
    const int64_t size = archive_entry_size(e);
    if (!got(name, size, r.ReadHead(n))) return;
  }
}

ReadFunc BytesSource(std::string_view data) {
  auto rest = std::make_shared<std::string_view>(data);
  return [rest](char* buf, size_t n) {
    n = std::min(n, rest->size());
    std::memcpy(buf, rest->data(), n);
    rest->remove_prefix(n);
    return n;
  };
}

Bundle OpenBytes(std::string_view data, const Limits& limits) {
  if (!IsValidPit(data)) throw Error("not a valid pithcase bundle (bad magic bytes)");
  Reader r(BytesSource(data.substr(4)), limits);
  Bundle b;
  while (archive_entry* e = r.Next()) {
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    std::string content = r.ReadAll(limits.MaxEntrySize, name);
    if (name == kManifestName) b.Manifest = decodeManifest(content, "invalid manifest");
    b.Entries[name] = std::move(content);
  }
  if (!b.Manifest) throw Error("no pithcase.json in bundle");
  return b;
}

Bundle NewBundle(const bundle::Manifest& manifest) {
  Bundle b;
  b.Manifest = manifest;
  b.Entries[std::string(kManifestName)] = Serialize(manifest);
  return b;
}

void Bundle::Repack(const std::function<void(std::string_view)>& write) const {
  write(kMagic);
  Writer w(write);
  auto m = Entries.find(std::string(kManifestName));
  if (m != Entries.end()) w.File(m->first, m->second);
  std::set<std::string> done{std::string(kManifestName)};
  for (const auto& name : Order) {
    auto it = Entries.find(name);
    if (it != Entries.end() && done.insert(name).second) w.File(name, it->second);
  }
  for (const auto& [name, data] : Entries) {
    if (!done.count(name)) w.File(name, data);
  }
  for (const auto& [name, path] : FileEntries) {
    std::error_code ec;
    const auto size = stdfs::file_size(path, ec);
    if (ec) throw Error(fmt::format("{}: {}", path, ec.message()));
    w.Begin(name, static_cast<int64_t>(size));
    // The tar entry must hold exactly the size its header gave.
    if (streamFile(path, [&w](std::string_view d) { w.Data(d); }) != static_cast<int64_t>(size)) {
      throw Error(fmt::format("{}: changed while packed", path));
    }
  }
  w.Close();
}

std::string Bundle::PackToBytes() const {
  std::string out;
  Repack([&out](std::string_view d) { out.append(d); });
  return out;
}

std::vector<std::string> LoadIgnorePatterns(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream f(stdfs::path(dir) / ".pitignore");
  std::string line;
  while (std::getline(f, line)) {
    if (line.size() > (64 << 10)) break;
    auto t = std::string(TrimSpace(line));
    if (t.empty() || t[0] == '#') continue;
    out.push_back(t);
  }
  return out;
}

bool IsIgnored(const std::string& rel, const std::vector<std::string>& patterns) {
  const std::string base = stdfs::path(rel).filename().string();
  for (const auto& p : patterns) {
    if (fnmatch(p.c_str(), rel.c_str(), FNM_PATHNAME) == 0) return true;
    if (fnmatch(p.c_str(), base.c_str(), FNM_PATHNAME) == 0) return true;
    std::string d = p;
    if (!d.empty() && d.back() == '/') d.pop_back();
    if (rel.starts_with(d + "/") || rel == d) return true;
  }
  return false;
}

std::string SafeEntryName(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte of a character already replaced
    out += std::isalnum(c) && c < 0x80 ? static_cast<char>(c) : '_';
  }
  return out;
}

}  // namespace velk::bundle
