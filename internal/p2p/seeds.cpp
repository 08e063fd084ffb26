#include "internal/p2p/seeds.h"

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/httpclient/httpclient.h"

namespace velk::p2p {

namespace {

constexpr size_t kMaxBody = 1 << 20;  // a seed list is a few kilobytes

}  // namespace

std::string EncodeSeedList(const SeedList& list) {
  nlohmann::ordered_json j;
  j["version"] = list.Version;
  j["updated_at"] = list.UpdatedAt;
  if (!list.MinVersion.empty()) j["min_version"] = list.MinVersion;
  j["seeds"] = nlohmann::ordered_json::array();
  for (const auto& s : list.Seeds) {
    nlohmann::ordered_json e;
    e["peer_id"] = s.PeerID;
    e["addrs"] = s.Addrs;
    if (!s.Region.empty()) e["region"] = s.Region;
    if (!s.Comment.empty()) e["comment"] = s.Comment;
    j["seeds"].push_back(std::move(e));
  }
  if (!list.Signature.empty()) j["signature"] = list.Signature;
  return j.dump(2);
}

SeedList DecodeSeedList(const std::string& text) {
  try {
    auto j = velk::ParseJSON(text);
    if (!j.is_object()) throw Error("seed list is not a JSON object");
    SeedList l;
    l.Version = j.value("version", int64_t{0});
    l.UpdatedAt = j.value("updated_at", std::string());
    l.MinVersion = j.value("min_version", std::string());
    l.Signature = j.value("signature", std::string());
    if (auto it = j.find("seeds"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw Error("seeds is not an array");
      for (const auto& e : *it) {
        if (!e.is_object()) throw Error("seed entry is not an object");
        SeedEntry s;
        s.PeerID = e.value("peer_id", std::string());
        if (auto a = e.find("addrs"); a != e.end() && !a->is_null()) {
          s.Addrs = a->get<std::vector<std::string>>();
        }
        s.Region = e.value("region", std::string());
        s.Comment = e.value("comment", std::string());
        l.Seeds.push_back(std::move(s));
      }
    }
    return l;
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

std::vector<SeedPeer> parseSeedList(const SeedList& list) {
  std::vector<SeedPeer> out;
  for (const auto& s : list.Seeds) {
    SeedPeer p;
    try {
      p.ID = mf::PeerId::Parse(s.PeerID);
    } catch (const std::exception& e) {
      log::Linef("[seeds] invalid peer ID {}: {}", s.PeerID, e.what());
      continue;
    }
    for (const auto& a : s.Addrs) {
      try {
        p.Addrs.push_back(mf::Multiaddr::Parse(a));
      } catch (const std::exception&) {
      }
    }
    if (!p.Addrs.empty()) out.push_back(std::move(p));
  }
  return out;
}

SeedFetcher::SeedFetcher(std::vector<std::string> urls, std::string cache_dir,
                         SeedFetcherOptions opts)
    : urls_(std::move(urls)), cache_dir_(std::move(cache_dir)), opts_(std::move(opts)) {}

SeedList SeedFetcher::fetchURL(const std::string& url) const {
  if (!url.starts_with("https://")) throw Errorf("unsupported URL {}: only https is allowed", url);
  httpclient::Request req{.URL = url,
                          .Headers = {{"User-Agent", "Velmora/1.1"}},
                          .Timeout = opts_.Timeout,
                          .ConnectTimeout = opts_.Timeout,
                          .MaxBodyBytes = kMaxBody,
                          .HTTPSOnly = true,
                          .CAFile = opts_.CAFile};
  httpclient::Response res;
  try {
    res = httpclient::Do(req);
  } catch (const Error& e) {
    if (Is(e, httpclient::ErrBodyTooLarge)) throw Error::Wrap("parse", e);  // "... 1 MiB"
    throw;
  }
  if (res.Status != 200) throw Errorf("HTTP {}", res.Status);
  SeedList list;
  try {
    list = DecodeSeedList(res.Body);
  } catch (const Error& e) {
    throw Error::Wrap("parse", e);
  }
  if (list.Seeds.empty()) throw Error("empty seed list");
  return list;
}

void SeedFetcher::saveToDisk(const SeedList& list) const {
  if (cache_dir_.empty()) return;
  try {
    fs::MkdirAll(cache_dir_, 0700);
    fs::WriteFileAtomic(fs::Join(cache_dir_, "remote-seeds.json"), EncodeSeedList(list), 0600);
  } catch (const std::exception&) {
    // The previous cache file stays in place.
  }
}

SeedList SeedFetcher::loadFromDisk() const {
  if (cache_dir_.empty()) throw Error("no cache directory");
  std::string path = fs::Join(cache_dir_, "remote-seeds.json");
  auto text = fs::ReadFile(path);
  if (!text) throw Errorf("open {}: cannot read file", path);
  SeedList list = DecodeSeedList(*text);
  if (list.Seeds.empty()) throw Error("cached seed list is empty");
  return list;
}

std::vector<SeedPeer> SeedFetcher::Fetch(bool force) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::system_clock::now();
  if (!force && cached_ && now - last_fetch_ < std::chrono::hours(1)) {
    return parseSeedList(*cached_);
  }
  for (const auto& url : urls_) {
    try {
      SeedList list = fetchURL(url);
      cached_ = list;
      last_fetch_ = std::chrono::system_clock::now();
      saveToDisk(list);
      return parseSeedList(list);
    } catch (const std::exception& e) {
      log::Linef("[seeds] fetch {}: {}", url, e.what());
    }
  }
  if (cached_) {
    log::Linef("[seeds] all URLs failed; using in-memory cache from {}",
               FormatRFC3339(last_fetch_));
    return parseSeedList(*cached_);
  }
  SeedList disk;
  try {
    disk = loadFromDisk();
  } catch (const std::exception& e) {
    throw Error::Wrap("all seed URLs failed and no cache", e);
  }
  cached_ = disk;
  log::Line("[seeds] all URLs failed; using on-disk cache");
  return parseSeedList(disk);
}

}  // namespace velk::p2p
