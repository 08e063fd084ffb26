// `velk fetch-data`: the bootstrap data of agent search, published gzip-compressed beside the
// program's own release, checked against its published digest, unpacked into the data folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/cli/render.h"
#include "internal/cli/update.h"
#include "internal/cli/update_http.h"
#include "internal/config/config.h"

namespace velk::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMaxDataDownload = 524288000;

const Sentinel ErrUnpackLimit{"unpacked data over the limit"};

struct dataAsset {
  std::string Name;
  std::string File;
  std::string URL;
};

std::vector<dataAsset> dataAssets(const std::string& release_base) {
  return {
      {"Bootstrap templates (FindAgent corpus)", "bootstrap_templates.json.gz",
       release_base + "/bootstrap_templates.json.gz"},
      {"Bootstrap anchors (URI metadata)", "bootstrap_anchors.json.gz",
       release_base + "/bootstrap_anchors.json.gz"},
  };
}

std::string unpackedName(const std::string& file) {
  return file.ends_with(".gz") ? file.substr(0, file.size() - 3) : file;
}

Error errnoError(const std::string& context) {
  return Error(context + ": " + std::strerror(errno));
}

void writeAllFD(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw errnoError("write");
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// Closes and removes a ".tmp" file unless it was kept.
class TempOut {
 public:
  explicit TempOut(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  ~TempOut() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  // Flushes, closes and renames the file to dest.
  void KeepAs(const std::string& dest) {
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      throw errnoError("write");
    }
    fd_ = -1;
    if (::rename(path_.c_str(), dest.c_str()) != 0) throw errnoError("rename");
    kept_ = true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

// The SHA-512 that the release publishes beside an asset.
std::string publishedDataDigest(const std::string& url) {
  auto req = SourceRequest(url + ".sha512", 30s, 4096);
  httpclient::Response res;
  try {
    res = httpclient::Do(req);
  } catch (const std::exception& e) {
    throw Error::Wrap("no published digest", e);
  }
  if (res.Status == 404) throw Error("no published digest");
  if (res.Status != 200) throw Errorf("no published digest: HTTP {}", res.Status);
  auto hex = parseSHA512File(res.Body);
  if (!hex) throw Error("no published digest");
  return *hex;
}

// Downloads url to destination through "<destination>.tmp"; only a file whose digest matches
// the published one is kept. line: what the asset's line shows so far, for the progress.
void downloadFile(const std::string& url, const std::string& destination, const std::string& line) {
  checkSourceAddress(url);
  TempOut out(destination + ".tmp");
  if (out.fd() < 0) throw errnoError("create");
  SHA512 digest;
  try {
    DownloadTo(url, kMaxDataDownload, line, [&](std::string_view piece) {
      try {
        writeAllFD(out.fd(), piece.data(), piece.size());
      } catch (const std::exception& e) {
        throw Error::Wrap("download", e);
      }
      digest.Update(piece);
    });
  } catch (const Error& e) {
    // The shared downloader names transport failures "download failed"; here they are "GET".
    std::string msg = e.message();
    if (msg.starts_with("download failed: ")) throw Error("GET: " + msg.substr(17));
    throw;
  }
  std::string want = publishedDataDigest(url);
  if (digest.Hex() != want) throw Error("digest mismatch");
  out.KeepAs(destination);
}

}  // namespace

void decompressGZ(const std::string& source, const std::string& destination, std::uint64_t limit) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw errnoError("open " + source);
  struct CloseIn {
    int fd;
    ~CloseIn() { ::close(fd); }
  } close_in{in};
  std::vector<unsigned char> inbuf(64 << 10), outbuf(256 << 10);
  auto readMore = [&]() -> size_t {
    for (;;) {
      ssize_t n = ::read(in, inbuf.data(), inbuf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw errnoError("read " + source);
      return static_cast<size_t>(n);
    }
  };
  size_t have = readMore();
  if (have < 2 || inbuf[0] != 0x1f || inbuf[1] != 0x8b) throw Error("gzip: invalid header");

  TempOut out(destination + ".tmp");
  if (out.fd() < 0) throw errnoError("open " + destination + ".tmp");
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw Error("gzip: cannot start");
  struct EndInflate {
    z_stream* z;
    ~EndInflate() { inflateEnd(z); }
  } end_inflate{&z};
  z.next_in = inbuf.data();
  z.avail_in = static_cast<uInt>(have);
  bool eof = false, in_member = true, output_full = false;
  std::uint64_t total = 0;
  for (;;) {
    if (z.avail_in == 0 && !eof) {
      size_t n = readMore();
      if (n == 0) eof = true;
      z.next_in = inbuf.data();
      z.avail_in = static_cast<uInt>(n);
    }
    if (!in_member) {
      // A gzip file may hold several members one after the other; anything else after one is
      // not gzip data.
      if (z.avail_in == 0) {
        if (eof) break;
        continue;
      }
      if (z.next_in[0] != 0x1f) throw Error("gzip: invalid header");
      if (inflateReset(&z) != Z_OK) throw Error("gzip: cannot restart");
      in_member = true;
    }
    // Input ran out inside a member; unless the last round filled the output, which zlib may
    // still have more of.
    if (z.avail_in == 0 && eof && !output_full) throw Error("unexpected EOF");
    z.next_out = outbuf.data();
    z.avail_out = static_cast<uInt>(outbuf.size());
    int r = inflate(&z, Z_NO_FLUSH);
    output_full = z.avail_out == 0;
    size_t produced = outbuf.size() - z.avail_out;
    if (produced > 0) {
      total += produced;
      if (total > limit) {
        throw Error(ErrUnpackLimit, fmt::format("unpacked data exceeds {} bytes", limit));
      }
      writeAllFD(out.fd(), reinterpret_cast<const char*>(outbuf.data()), produced);
    }
    if (r == Z_STREAM_END) {
      in_member = false;
    } else if (r == Z_BUF_ERROR) {
      if (eof && z.avail_in == 0) throw Error("unexpected EOF");
    } else if (r != Z_OK) {
      throw Error(std::string("gzip: ") + (z.msg != nullptr ? z.msg : "invalid data"));
    }
  }
  out.KeepAs(destination);
}

std::string humanSize(std::int64_t n) {
  if (n >= (1ll << 30)) return fmt::format("{:.1f} GB", static_cast<double>(n) / (1ll << 30));
  if (n >= (1ll << 20)) return fmt::format("{:.1f} MB", static_cast<double>(n) / (1ll << 20));
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / (1ll << 10));
}

void runFetchData(const std::vector<std::string>& /*args: none*/,
                  std::string_view current_version) {
  UpdateSources src = UpdateSourcesFromEnvironment();
  std::string dir = fs::Join(config::DataDir(), "data");
  try {
    fs::MkdirAll(dir, 0755);
  } catch (const std::exception& e) {
    fatalf("create data dir: {}", e.what());
  }
  std::string base =
      fmt::format("{}/{}/releases/download/v{}", src.ReleasesDownload, src.Repo, current_version);
  auto assets = dataAssets(base);
  Outf("Data directory: {}\n", dir);
  Outf("Fetching {} asset(s) from release v{} …\n\n", assets.size(), current_version);
  size_t ready = 0;
  for (const auto& a : assets) {
    std::string line = fmt::format("  {:<45} ", a.Name);
    Out(line);
    std::string unpacked = fs::Join(dir, unpackedName(a.File));
    struct stat st {};
    if (::stat(unpacked.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      Outf("exists ({})\n", humanSize(st.st_size));
      ready++;
      continue;
    }
    std::string dest = fs::Join(dir, a.File);
    try {
      downloadFile(a.URL, dest, line);
    } catch (const std::exception& e) {
      Outf("FAILED: {}\n", e.what());
      continue;
    }
    if (a.File.ends_with(".gz")) {
      try {
        decompressGZ(dest, unpacked);
      } catch (const std::exception& e) {
        // A corrupt download is kept for a look and fetched again next time; data that unpacks
        // past the limit would only fail again, so nothing of it is kept.
        if (Is(e, ErrUnpackLimit)) ::unlink(dest.c_str());
        Outf("FAILED decompress: {}\n", e.what());
        continue;
      }
      ::unlink(dest.c_str());
    }
    st = {};
    ::stat(unpacked.c_str(), &st);
    Outf("ok ({})\n", humanSize(st.st_size));
    ready++;
  }
  Outf("\nDone: {}/{} assets ready.\n", ready, assets.size());
  if (ready == assets.size()) Exit(0);
  Out("Missing assets can be retried with: velk fetch-data\n");
  Out("The daemon runs fine without them — FindAgent just won't have pre-seeded data.\n");
  Exit(1);
}

}  // namespace velk::cli
