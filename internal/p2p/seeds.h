// Package p2p, HTTPS seed list: the network's published list of well-known peers, downloaded
// when the node has found nobody for a long time, with the last good copy kept in memory and in
// "remote-seeds.json" in the data folder.
//
// SeedFetcher is safe for concurrent use: one mutex serialises Fetch, downloads included. The
// download goes through the node's HTTP client (internal/httpclient), HTTPS only, with
// certificate and host name verification always on; Fetch blocks its thread meanwhile.
#pragma once
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/multiformats/multiaddr.h"
#include "lib/multiformats/peerid.h"

namespace velk::p2p {

// The built-in seed-list URLs (a setting of the deployment; tried in order).
inline const std::vector<std::string> kDefaultSeedURLs = {
    "https://seeds.velmora.network/seeds.json"};

struct SeedEntry {
  std::string PeerID;
  std::vector<std::string> Addrs;
  std::string Region;   // omitted when empty
  std::string Comment;  // omitted when empty
};

struct SeedList {
  int64_t Version = 0;
  std::string UpdatedAt;
  std::string MinVersion;  // omitted when empty
  std::vector<SeedEntry> Seeds;
  std::string Signature;  // omitted when empty
};

struct SeedPeer {
  mf::PeerId ID;
  std::vector<mf::Multiaddr> Addrs;
};

struct SeedFetcherOptions {
  std::string CAFile{};  // trust anchors (PEM) used instead of the system store when set
  std::chrono::milliseconds Timeout{std::chrono::seconds(15)};
};

class SeedFetcher {
 public:
  SeedFetcher(std::vector<std::string> urls, std::string cache_dir, SeedFetcherOptions opts = {});

  // Returns the seed peers: the cached list when force is false and it is less than an hour
  // old, else the first URL that answers, else the in-memory copy, else the disk copy. Throws
  // velk::Error "all seed URLs failed and no cache: %w" when nothing is left.
  std::vector<SeedPeer> Fetch(bool force);

  // One download. Throws velk::Error ("HTTP %d", "parse: %w", "empty seed list", transport).
  SeedList fetchURL(const std::string& url) const;
  void saveToDisk(const SeedList& list) const;
  SeedList loadFromDisk() const;  // throws velk::Error

 private:
  std::vector<std::string> urls_;
  std::string cache_dir_;
  SeedFetcherOptions opts_;
  std::mutex mu_;
  std::chrono::system_clock::time_point last_fetch_{};
  std::optional<SeedList> cached_;
};

// Codec of the seed document, shared with tests. DecodeSeedList throws velk::Error.
std::string EncodeSeedList(const SeedList& list);
SeedList DecodeSeedList(const std::string& text);
// Address records of the list: invalid peer IDs are reported and skipped, entries without a
// parseable address are skipped silently.
std::vector<SeedPeer> parseSeedList(const SeedList& list);

}  // namespace velk::p2p
