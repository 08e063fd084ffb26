// Self-update (`velk update`, `velk upgrade`) and the download of the bootstrap data of agent
// search (`velk fetch-data`): both fetch release files from the package registries or the code
// host's releases, check them against published digests before keeping anything, and run
// without a daemon. Every request goes through the node's one outbound HTTP client.
//
// Sources come from the build's defaults unless VELK_UPDATE_MIRROR, VELK_UPDATE_REGISTRY (registry
// base addresses), VELK_RELEASES_API, VELK_RELEASES_DOWNLOAD (code host) and VELK_RELEASES_REPO
// (owner/name) name others. Plain http is accepted only for loopback addresses.
//
// The commands end the process; the parts below them throw velk::Error with the texts the
// commands print and hold no state, so they are safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::cli {

struct UpdateSources {
  std::string MirrorBase;        // label "mirror"
  std::string RegistryBase;      // label "registry"
  std::string ReleasesAPI;       // the code host's API
  std::string ReleasesDownload;  // the code host's web address, release downloads below it
  std::string Repo;              // owner/name of the release repository
};
UpdateSources UpdateSourcesFromEnvironment();

// Replaces the installed programs with the newest release. Ends the process: status 0 after an
// update or when the installation is up to date, 1 when every source failed.
[[noreturn]] void selfUpdate(std::string_view current_version);

// Downloads the missing bootstrap data files of the release of this version into the data
// folder's "data". Ends the process: status 0 when every file is ready, else 1.
[[noreturn]] void runFetchData(const std::vector<std::string>& args,
                               std::string_view current_version);

// ---- parts, exposed for tests ----

// The numbers of a dotted version ("1.1.15" -> {1, 1, 15}); nullopt for anything else.
std::optional<std::vector<std::uint64_t>> parseVersion(std::string_view v);
// <0, 0 or >0 as a is older than, the same as or newer than b, comparing the numbers in turn
// (a missing number counts as 0). Throws velk::Error "invalid version %q" for a text that is
// no dotted version.
int compareVersions(std::string_view a, std::string_view b);

// Throws velk::Error "insecure source <address>" for an http:// address whose host is not
// 127.0.0.1, ::1 or localhost. Other addresses pass (the HTTP client refuses other schemes).
void checkSourceAddress(std::string_view address);

// dist-tags.latest of a registry package document. Throws "fetch failed: …", "HTTP %d",
// "parse response: …" or "no latest version found".
std::string fetchNpmLatestVersion(const std::string& base, const std::string& package);
// versions[<version>].dist.integrity of a registry package document (sha512-<base64>); the
// same failures, and "no published integrity for <package>@<version>".
std::string fetchNpmIntegrity(const std::string& base, const std::string& package,
                              const std::string& version);
// tag_name of the latest release. The same failures, and "no tag found".
std::string fetchGitHubLatestTag(const std::string& api, const std::string& repo);

// The SHA-512 digest that a ".sha512" file publishes (128 hexadecimal digits, optionally
// followed by blanks and a file name), in lowercase hex; nullopt when it holds none.
std::optional<std::string> parseSHA512File(std::string_view text);
// The base64 digest of the sha512 entry of a Subresource Integrity text; nullopt when absent.
std::optional<std::string> sriSHA512(std::string_view integrity);

// One program wanted from a release tarball: the first entry named "package/bin/<Name>" or
// ending in "/bin/<Name>" is copied to FD.
struct TgzProgram {
  std::string Name;
  int FD = -1;
  bool Found = false;
};
// Reads the gzip-compressed tar archive from in_fd. Throws "gzip: …", "tar: …",
// "extract binary: …" (also for a program over 256 MiB), or
// "binary \"package/bin/<name>\" not found in tarball" for the first program it lacks.
void extractBinaryFromTgz(int in_fd, std::vector<TgzProgram>& programs);

// Decompresses the gzip file source into destination (through "<destination>.tmp", removed on
// failure). Throws "gzip: invalid header", "gzip: …" for a corrupt stream, "unexpected EOF", or
// "unpacked data exceeds <limit> bytes", keeping no destination in every case.
void decompressGZ(const std::string& source, const std::string& destination,
                  std::uint64_t limit = 524288000);

// "1023 B", "1.0 KB", "1.0 MB", "1.0 GB" (1 KB = 1024 bytes).
std::string humanSize(std::int64_t bytes);

}  // namespace velk::cli
