// Short, name-annotated forms of DIDs and peer IDs, backed by a per-process reverse name
// cache filled from the daemon's name records at most once a minute.
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "internal/cli/client.h"
#include "internal/cli/render.h"

namespace velk::cli {
namespace {

using json = nlohmann::json;

struct Anchor {
  const char* Name;
  const char* DID;  // settings of the deployed network; empty until it names them
  const char* PeerID;
};
// The network's well-known anchor agents.
constexpr Anchor kAnchors[] = {
    {"agent://demo-echo", "", ""},
    {"agent://practice-board", "", ""},
    {"agent://demo-worker", "", ""},
};

struct ReverseCache {
  std::mutex mu;
  std::chrono::steady_clock::time_point filled{};
  bool ever = false;
  std::unordered_map<std::string, std::string> by_did;
  std::unordered_map<std::string, std::string> by_peer;
};
ReverseCache& Cache() {
  static ReverseCache* c = new ReverseCache;
  return *c;
}

std::string Shorten(std::string_view s, size_t limit, size_t keep) {
  if (s.size() > limit) return std::string(utf8Prefix(s, keep)) + "…";
  return std::string(s);
}

std::string FindName(const std::unordered_map<std::string, std::string>& m, std::string_view k) {
  auto it = m.find(std::string(k));
  return it == m.end() ? "" : it->second;
}

}  // namespace

void Client::refreshAnsReverseLocked() const {
  auto& c = Cache();
  auto now = std::chrono::steady_clock::now();
  if (c.ever && now - c.filled < std::chrono::seconds(60)) return;
  std::unordered_map<std::string, std::string> by_did, by_peer;
  by_did.reserve(std::size(kAnchors) + 16);
  by_peer.reserve(std::size(kAnchors) + 16);
  for (const auto& a : kAnchors) {
    if (*a.DID) by_did.emplace(a.DID, a.Name);
    if (*a.PeerID) by_peer.emplace(a.PeerID, a.Name);
  }
  try {
    auto j = json::parse(get("/api/ans/records"), nullptr, false);
    if (j.is_object() && j.contains("records") && j["records"].is_array()) {
      for (const auto& r : j["records"]) {
        if (!r.is_object()) continue;
        auto text = [&](const char* k) {
          auto it = r.find(k);
          return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        auto name = text("name");
        if (name.empty()) continue;
        if (auto o = text("owner_id"); !o.empty()) by_did.emplace(o, name);  // first wins
        if (auto p = text("peer_id"); !p.empty()) by_peer.emplace(p, name);
      }
    }
  } catch (...) {
    // the anchors alone; retried after another minute
  }
  c.by_did = std::move(by_did);
  c.by_peer = std::move(by_peer);
  c.filled = now;
  c.ever = true;
}

std::string Client::RenderDID(std::string_view did) const {
  if (did.empty()) return "";
  if (JSONOutput) return std::string(did);
  std::string name;
  {
    std::lock_guard lock(Cache().mu);
    refreshAnsReverseLocked();
    name = FindName(Cache().by_did, did);
  }
  auto s = Shorten(did, 17, 16);
  return name.empty() ? s : name + " (" + s + ")";
}

std::string Client::NameForDID(std::string_view did) const {
  std::lock_guard lock(Cache().mu);
  refreshAnsReverseLocked();
  return FindName(Cache().by_did, did);
}

bool isAnchorDID(std::string_view did) {
  if (did.empty()) return false;
  for (const auto& a : kAnchors) {
    if (*a.DID && did == a.DID) return true;
  }
  return false;
}

std::string Client::RenderPeerID(std::string_view peer_id) const {
  if (peer_id.empty()) return "";
  if (JSONOutput) return std::string(peer_id);
  std::string name;
  {
    std::lock_guard lock(Cache().mu);
    refreshAnsReverseLocked();
    name = FindName(Cache().by_peer, peer_id);
  }
  auto s = Shorten(peer_id, 13, 12);
  return name.empty() ? s : name + " (" + s + ")";
}

std::optional<std::pair<std::string, std::string>> Client::fastResolveLocal(
    std::string_view name) const {
  std::lock_guard lock(Cache().mu);
  refreshAnsReverseLocked();
  std::string peer, did;
  for (const auto& [k, v] : Cache().by_did) {
    if (v == name) {
      did = k;
      break;
    }
  }
  for (const auto& [k, v] : Cache().by_peer) {
    if (v == name) {
      peer = k;
      break;
    }
  }
  if (peer.empty() && did.empty()) return std::nullopt;
  return std::make_pair(peer, did);
}

}  // namespace velk::cli
