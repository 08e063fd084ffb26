// Builders of hostile and ordinary bundle bytes for the tests: tar entries of any type through
// libarchive, raw headers where libarchive would not write them, and the gzip and magic layer.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace velk::bundle::testutil {

struct Entry {
  std::string Name;
  std::string Data;
  unsigned Type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR
  std::string Link;          // symlink target
  std::string HardLink;      // hard-link target
};

inline la_ssize_t appendTo(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// An uncompressed tar (pax) of the entries, without the end-of-archive blocks when open.
inline std::string Tar(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, appendTo, nullptr);
  for (const auto& e : entries) {
    archive_entry* x = archive_entry_new();
    archive_entry_set_pathname(x, e.Name.c_str());
    archive_entry_set_filetype(x, e.Type);
    archive_entry_set_perm(x, 0644);
    if (!e.Link.empty()) archive_entry_set_symlink(x, e.Link.c_str());
    if (!e.HardLink.empty()) archive_entry_set_hardlink(x, e.HardLink.c_str());
    archive_entry_set_size(x, e.Type == AE_IFREG ? static_cast<la_int64_t>(e.Data.size()) : 0);
    archive_write_header(a, x);
    if (!e.Data.empty()) archive_write_data(a, e.Data.data(), e.Data.size());
    archive_entry_free(x);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// One raw ustar header of an entry of the type whose size field says size (base-256 when it does
// not fit in octal), followed by no data at all.
inline std::string RawHeader(const std::string& name, unsigned long long size, char type = '0') {
  char h[512];
  std::memset(h, 0, sizeof h);
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  std::memcpy(h + 100, "0000644", 7);
  std::memcpy(h + 108, "0000000", 7);
  std::memcpy(h + 116, "0000000", 7);
  h[124] = static_cast<char>(0x80);
  for (int i = 0; i < 8; i++) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  std::memcpy(h + 136, "00000000000", 11);
  h[156] = type;
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  return std::string(h, sizeof h);
}

inline std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("gzip");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string Pit(const std::string& tar) { return std::string("PIT\x01", 4) + Gzip(tar); }

}  // namespace velk::bundle::testutil
