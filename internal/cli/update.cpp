// `velk update`: the registry mirror, the public registry and the code host's latest release are
// asked in turn for a newer version; the first that yields one whose digest checks out replaces
// the installed programs.
#include "internal/cli/update.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/cli/help.h"
#include "internal/cli/pidfile.h"
#include "internal/cli/portcheck.h"
#include "internal/cli/render.h"
#include "internal/cli/swap.h"
#include "internal/cli/update_http.h"
#include "internal/config/config.h"
#include "internal/httpclient/httpclient.h"

namespace velk::cli {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t kMaxProgramBytes = 256ull << 20;
constexpr std::uint64_t kMaxDocumentBytes = 32ull << 20;
constexpr const char* kReleasePackage = "@velmora/velk";
constexpr const char* kPlatformPackage = "velk-linux-x64";
constexpr const char* kCLIAsset = "velk-linux-amd64";
constexpr const char* kDaemonAsset = "velk-daemon-linux-amd64";
constexpr const char* kCLIName = "velk";

std::string trimSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return trimSlash(v != nullptr && *v != '\0' ? v : fallback);
}

// A member of an object, or nullptr when j is no object or lacks it.
const json* jsonMember(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string stringAt(const json& j, std::initializer_list<const char*> path) {
  const json* cur = &j;
  for (const char* key : path) {
    cur = jsonMember(*cur, key);
    if (cur == nullptr) return "";
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

json getJSON(const std::string& url, const std::string& accept) {
  auto req = SourceRequest(url, 30s, kMaxDocumentBytes);
  req.Headers.emplace_back("Accept", accept);
  httpclient::Response res;
  try {
    res = httpclient::Do(req);
  } catch (const std::exception& e) {
    throw Error::Wrap("fetch failed", e);
  }
  if (res.Status != 200) throw Errorf("HTTP {}", res.Status);
  try {
    return json::parse(res.Body);
  } catch (const std::exception& e) {
    throw Error::Wrap("parse response", e);
  }
}

std::string platformPackage() { return std::string("@velmora/") + kPlatformPackage; }

std::string tarballURL(const std::string& base, const std::string& version) {
  return fmt::format("{}/@velmora/{}/-/{}-{}.tgz", base, kPlatformPackage, kPlatformPackage,
                     version);
}

// The owner and name of a repository as they may stand in a path: no empty part, no "." or "..",
// nothing but letters, digits, '-', '_' and '.'.
void checkRepo(const std::string& repo) {
  auto slash = repo.find('/');
  bool ok = slash != std::string::npos && repo.find('/', slash + 1) == std::string::npos;
  for (std::string_view part : {std::string_view(repo).substr(0, ok ? slash : 0),
                                std::string_view(repo).substr(ok ? slash + 1 : 0)}) {
    ok = ok && !part.empty() && part != "." && part != "..";
    for (char c : part) {
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.');
    }
  }
  if (!ok) throw Error("invalid repository " + Quote(repo));
}

[[noreturn]] void upToDate() {
  Out("\n" + std::string(kMark) + "Already up to date.\n");
  Exit(0);
}

[[noreturn]] void updated(std::string_view current, const std::string& version) {
  Outf("\n{}Updated: {} → {}\n", kMark, current, version);
  if (auto pid = RunningDaemonPID(config::DataDir())) {
    Outf("  The running daemon (pid {}) still runs {}; `velk restart` starts {}.\n", *pid, current,
         version);
  }
  Exit(0);
}

// The programs of this installation, staged beside the programs they replace, in the order in
// which they are swapped: the daemon program first.
struct Staging {
  std::unique_ptr<StagedFile> daemon, cli;
  explicit Staging(const InstalledPrograms& inst) {
    if (!inst.DaemonPath.empty()) daemon = std::make_unique<StagedFile>(inst.DaemonPath);
    cli = std::make_unique<StagedFile>(inst.CLIPath);
  }
  std::vector<StagedFile*> Files() const {
    std::vector<StagedFile*> out;
    if (daemon) out.push_back(daemon.get());
    out.push_back(cli.get());
    return out;
  }
};

// Downloads the tarball beside the programs, checks its digest against the integrity the
// source publishes (and, for the mirror, the one the public registry publishes), and installs
// the programs it holds.
void installFromTarball(const InstalledPrograms& inst, const std::string& url,
                        const std::string& integrity, const std::string* confirmed) {
  StagedFile tgz(inst.CLIPath);
  SHA512 digest;
  DownloadTo(url, kMaxProgramBytes, "", [&](std::string_view piece) {
    tgz.Write(piece.data(), piece.size());
    digest.Update(piece);
  });
  std::string got = digest.Base64();
  auto want = sriSHA512(integrity);
  if (!want) throw Error("no published sha512 integrity");
  if (*want != got) throw Error("integrity mismatch: the tarball is sha512-" + got);
  if (confirmed != nullptr) {
    auto other = sriSHA512(*confirmed);
    if (!other || *other != got) {
      throw Error("integrity not confirmed by registry: it publishes another digest");
    }
  }
  Staging staged(inst);
  std::vector<TgzProgram> wanted;
  if (staged.daemon) wanted.push_back({kDaemonProgramFile, staged.daemon->fd()});
  wanted.push_back({kCLIName, staged.cli->fd()});
  if (::lseek(tgz.fd(), 0, SEEK_SET) != 0) throw Error("tar: cannot read the download again");
  extractBinaryFromTgz(tgz.fd(), wanted);
  for (auto* f : staged.Files()) f->Finish();
  ReplacePrograms(staged.Files());
}

// The SHA-512 that the release publishes for an asset in "<asset>.sha512".
std::string publishedDigest(const std::string& url, const std::string& asset) {
  auto req = SourceRequest(url + ".sha512", 30s, 4096);
  httpclient::Response res;
  try {
    res = httpclient::Do(req);
  } catch (const std::exception& e) {
    throw Error::Wrap("download failed", e);
  }
  if (res.Status == 404) throw Error("no published digest for " + asset);
  if (res.Status != 200) throw Errorf("HTTP {}", res.Status);
  auto hex = parseSHA512File(res.Body);
  if (!hex) throw Error("no published digest for " + asset);
  return *hex;
}

void installFromAssets(const InstalledPrograms& inst, const std::string& base,
                       const std::string& first_url) {
  Staging staged(inst);
  struct Asset {
    const char* name;
    StagedFile* file;
  };
  std::vector<Asset> assets;
  if (staged.daemon) assets.push_back({kDaemonAsset, staged.daemon.get()});
  assets.push_back({kCLIAsset, staged.cli.get()});
  for (const auto& a : assets) {
    std::string url = base + "/" + a.name;
    if (url != first_url) Outf("   [GitHub] downloading {} ...\n", url);
    std::string want = publishedDigest(url, a.name);
    SHA512 digest;
    DownloadTo(url, kMaxProgramBytes, "", [&](std::string_view piece) {
      a.file->Write(piece.data(), piece.size());
      digest.Update(piece);
    });
    if (digest.Hex() != want) throw Error("digest mismatch for " + std::string(a.name));
  }
  for (auto* f : staged.Files()) f->Finish();
  ReplacePrograms(staged.Files());
}

[[noreturn]] void allSourcesFailed(const std::exception& e, const UpdateSources& src) {
  FlushStdoutANSI();
  Errf("   [GitHub] {}\n", e.what());
  Err("\nError: all update sources failed.\n");
  Errf("Download manually: {}/{}/releases\n", src.ReleasesDownload, src.Repo);
  Exit(1);
}

void tryRegistry(const char* label, const std::string& base, const UpdateSources& src,
                 bool confirm_with_registry, std::string_view current,
                 const InstalledPrograms& inst) {
  Outf("=> Checking {} ...\n", label);
  try {
    checkSourceAddress(base);
    std::string latest = fetchNpmLatestVersion(base, kReleasePackage);
    Outf("   [{}] latest: {}\n", label, latest);
    int cmp = compareVersions(latest, current);
    if (cmp == 0) upToDate();
    if (cmp < 0) {
      Outf("   [{}] latest {} is older than {}, not installed\n", label, latest, current);
      return;
    }
    std::string integrity = fetchNpmIntegrity(base, platformPackage(), latest);
    std::string confirmed;
    if (confirm_with_registry) {
      // A mirror is someone else's copy: what it serves is installed only as the public
      // registry vouches for it.
      try {
        checkSourceAddress(src.RegistryBase);
        confirmed = fetchNpmIntegrity(src.RegistryBase, platformPackage(), latest);
      } catch (const std::exception& e) {
        throw Error::Wrap("integrity not confirmed by registry", e);
      }
    }
    std::string url = tarballURL(base, latest);
    Outf("   [{}] downloading {} ...\n", label, url);
    installFromTarball(inst, url, integrity, confirm_with_registry ? &confirmed : nullptr);
    updated(current, latest);
  } catch (const std::exception& e) {
    Outf("   [{}] {}, skipping\n", label, e.what());
  }
}

}  // namespace

UpdateSources UpdateSourcesFromEnvironment() {
  return UpdateSources{
      .MirrorBase = envOr("VELK_UPDATE_MIRROR", "https://registry.npmmirror.com"),
      .RegistryBase = envOr("VELK_UPDATE_REGISTRY", "https://registry.npmjs.org"),
      .ReleasesAPI = envOr("VELK_RELEASES_API", "https://api.github.com"),
      .ReleasesDownload = envOr("VELK_RELEASES_DOWNLOAD", "https://github.com"),
      .Repo = envOr("VELK_RELEASES_REPO", "velmora/velk"),
  };
}

std::optional<std::vector<std::uint64_t>> parseVersion(std::string_view v) {
  std::vector<std::uint64_t> out;
  while (true) {
    auto dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    if (part.empty() || part.size() > 18 || out.size() >= 16) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out.push_back(n);
    if (dot == std::string_view::npos) return out;
    v.remove_prefix(dot + 1);
  }
}

int compareVersions(std::string_view a, std::string_view b) {
  auto va = parseVersion(a), vb = parseVersion(b);
  if (!va) throw Error("invalid version " + Quote(a));
  if (!vb) throw Error("invalid version " + Quote(b));
  for (size_t i = 0; i < std::max(va->size(), vb->size()); i++) {
    std::uint64_t x = i < va->size() ? (*va)[i] : 0, y = i < vb->size() ? (*vb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

void checkSourceAddress(std::string_view address) {
  constexpr std::string_view kHTTP = "http://";
  if (address.size() < kHTTP.size() || !EqualFoldASCII(address.substr(0, kHTTP.size()), kHTTP)) {
    return;
  }
  std::string_view authority = address.substr(kHTTP.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    host = close == std::string_view::npos ? std::string_view() : authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  std::string h = ToLower(host);
  if (h == "127.0.0.1" || h == "::1" || h == "localhost") return;
  throw Error("insecure source " + std::string(address));
}

std::string fetchNpmLatestVersion(const std::string& base, const std::string& package) {
  json doc = getJSON(base + "/" + package, "application/json");
  std::string latest = stringAt(doc, {"dist-tags", "latest"});
  if (latest.empty()) throw Error("no latest version found");
  return latest;
}

std::string fetchNpmIntegrity(const std::string& base, const std::string& package,
                              const std::string& version) {
  json doc = getJSON(base + "/" + package, "application/json");
  const json* versions = jsonMember(doc, "versions");
  std::string integrity =
      versions != nullptr ? stringAt(*versions, {version.c_str(), "dist", "integrity"}) : "";
  if (integrity.empty()) throw Error("no published integrity for " + package + "@" + version);
  return integrity;
}

std::string fetchGitHubLatestTag(const std::string& api, const std::string& repo) {
  json doc = getJSON(api + "/repos/" + repo + "/releases/latest", "application/vnd.github+json");
  std::string tag = stringAt(doc, {"tag_name"});
  if (tag.empty()) throw Error("no tag found");
  return tag;
}

std::optional<std::string> parseSHA512File(std::string_view text) {
  text = TrimSpace(text);
  std::string_view hex = text.substr(0, text.find_first_of(" \t\r\n"));
  if (hex.size() != 128) return std::nullopt;
  std::string out = ToLower(hex);
  for (char c : out) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

std::optional<std::string> sriSHA512(std::string_view integrity) {
  while (!integrity.empty()) {
    auto start = integrity.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    integrity.remove_prefix(start);
    std::string_view token = integrity.substr(0, integrity.find_first_of(" \t\r\n"));
    integrity.remove_prefix(token.size());
    if (!token.starts_with("sha512-")) continue;
    token.remove_prefix(7);
    token = token.substr(0, token.find('?'));  // options of the entry
    if (!token.empty()) return std::string(token);
  }
  return std::nullopt;
}

void extractBinaryFromTgz(int in_fd, std::vector<TgzProgram>& programs) {
  unsigned char magic[2] = {0, 0};
  off_t at = ::lseek(in_fd, 0, SEEK_CUR);
  if (::pread(in_fd, magic, 2, at < 0 ? 0 : at) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    throw Error("gzip: invalid header");
  }
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(),
                                                              archive_read_free);
  auto failure = [&](const char* context) {
    const char* why = archive_error_string(a.get());
    return Error(std::string(context) + ": " + (why != nullptr ? why : "broken archive"));
  };
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), in_fd, 64 << 10) != ARCHIVE_OK) throw failure("tar");
  size_t left = programs.size();
  while (left > 0) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) throw failure("tar");
    const char* p = archive_entry_pathname(entry);
    if (p == nullptr) continue;
    std::string_view path(p);
    for (auto& prog : programs) {
      if (prog.Found) continue;
      if (path != "package/bin/" + prog.Name && !path.ends_with("/bin/" + prog.Name)) continue;
      if (archive_entry_filetype(entry) != AE_IFREG) {
        throw Error("extract binary: " + Quote(path) + " is not a regular file");
      }
      if (archive_entry_size_is_set(entry) &&
          static_cast<std::uint64_t>(archive_entry_size(entry)) > kMaxProgramBytes) {
        throw Error("extract binary: " + prog.Name + " is larger than 256 MiB");
      }
      std::uint64_t total = 0;
      char buf[64 << 10];
      la_ssize_t n;
      while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) {
        total += static_cast<std::uint64_t>(n);
        if (total > kMaxProgramBytes) {
          throw Error("extract binary: " + prog.Name + " is larger than 256 MiB");
        }
        for (la_ssize_t off = 0; off < n;) {
          ssize_t w = ::write(prog.FD, buf + off, static_cast<size_t>(n - off));
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) throw Error("extract binary: " + std::string(std::strerror(errno)));
          off += w;
        }
      }
      if (n < 0) throw failure("extract binary");
      prog.Found = true;
      left--;
      break;
    }
  }
  for (const auto& prog : programs) {
    if (!prog.Found) {
      throw Error("binary " + Quote("package/bin/" + prog.Name) + " not found in tarball");
    }
  }
}

void selfUpdate(std::string_view current) {
  UpdateSources src = UpdateSourcesFromEnvironment();
  Outf("{}Current version: {}\n", kMark, current);
  InstalledPrograms inst;
  std::unique_ptr<UpdateLock> lock;
  try {
    inst = LocateInstalledPrograms();
    lock = std::make_unique<UpdateLock>(inst.Dir);
    RemoveStaleStagedFiles(inst.Dir);
    StagedFile probe(inst.CLIPath);  // the new programs are written beside the old ones
  } catch (const std::exception& e) {
    FlushStdoutANSI();
    Errf("error: {}\n", e.what());
    Exit(1);
  }
  tryRegistry("mirror", src.MirrorBase, src, true, current, inst);
  tryRegistry("registry", src.RegistryBase, src, false, current, inst);

  Out("=> Checking GitHub Releases ...\n");
  std::string tag;
  try {
    checkSourceAddress(src.ReleasesAPI);
    checkSourceAddress(src.ReleasesDownload);
    checkRepo(src.Repo);
    tag = fetchGitHubLatestTag(src.ReleasesAPI, src.Repo);
  } catch (const std::exception& e) {
    allSourcesFailed(e, src);
  }
  Outf("   [GitHub] latest: {}\n", tag);
  std::string version = tag.starts_with('v') ? tag.substr(1) : tag;
  try {
    // Never backwards: an older release counts as nothing newer to install.
    if (compareVersions(version, current) <= 0) upToDate();
    std::string base = src.ReleasesDownload + "/" + src.Repo + "/releases/download/" + tag;
    std::string url = base + "/" + (inst.DaemonPath.empty() ? kCLIAsset : kDaemonAsset);
    Outf("   [GitHub] downloading {} ...\n", url);
    installFromAssets(inst, base, url);
  } catch (const std::exception& e) {
    allSourcesFailed(e, src);
  }
  updated(current, version);
}

}  // namespace velk::cli
