#include "internal/p2p/bootstrap.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace velk::p2p {

namespace {

std::optional<PeerAddr> ParseP2pAddr(const std::string& text) {
  try {
    auto addr = mf::Multiaddr::Parse(text);
    auto comps = addr.Components();
    if (comps.empty() || comps.back().code != mf::kP_P2P) return std::nullopt;
    PeerAddr p{.ID = mf::PeerId::FromBytes(comps.back().value), .Addrs = {}};
    auto transport = addr.DecapsulateCode(mf::kP_P2P);
    if (!transport.Empty()) p.Addrs.push_back(transport);
    return p;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<PeerAddr> ParseBootstrapPeers(const std::vector<std::string>& entries,
                                          const mf::PeerId& self) {
  std::vector<PeerAddr> out;
  for (const auto& e : entries) {
    auto p = ParseP2pAddr(e);
    if (!p || p->ID == self) continue;
    out.push_back(std::move(*p));
  }
  return out;
}

std::string ShortPeerID(const mf::PeerId& p) { return p.ToString().substr(0, 16); }

std::string FormatBackoff(std::chrono::seconds d) {
  auto s = d.count();
  if (s < 60) return fmt::format("{}s", s);
  return fmt::format("{}m{}s", s / 60, s % 60);
}

std::chrono::seconds NextBackoff(std::chrono::seconds d) {
  return std::min(d * 2, std::chrono::seconds(std::chrono::minutes(5)));
}

bool BootstrapLoops::TryStart(const mf::PeerId& p) {
  std::lock_guard lock(mu_);
  return running_.insert(p).second;
}

void BootstrapLoops::Done(const mf::PeerId& p) {
  std::lock_guard lock(mu_);
  running_.erase(p);
}

bool BootstrapLoops::Running(const mf::PeerId& p) const {
  std::lock_guard lock(mu_);
  return running_.count(p) > 0;
}

void RunBootstrapLoop(const PeerAddr& peer, const BootstrapLoopHooks& hooks) {
  std::chrono::seconds backoff(5);
  std::string short_id = ShortPeerID(peer.ID);
  for (;;) {
    auto err = hooks.Dial(peer);
    if (!err) {
      log::Linef("[p2p] bootstrap {}: connected", short_id);
      if (hooks.Protect) hooks.Protect(peer.ID);
      return;
    }
    log::Linef("[p2p] bootstrap {}: {} (retry in {})", short_id, *err, FormatBackoff(backoff));
    if (!hooks.Sleep(backoff)) return;
    backoff = NextBackoff(backoff);
  }
}

std::string EncodePEXMessage(const std::vector<PEXEntry>& peers) {
  nlohmann::ordered_json j;
  if (peers.empty()) {
    j["peers"] = nullptr;
  } else {
    j["peers"] = nlohmann::ordered_json::array();
    for (const auto& p : peers) {
      nlohmann::ordered_json e = {{"id", p.ID}, {"addrs", p.Addrs}};
      if (!p.Record.empty()) e["record"] = HexEncode(p.Record);
      j["peers"].push_back(std::move(e));
    }
  }
  return j.dump();
}

std::vector<PEXEntry> DecodePEXMessage(std::string_view text) {
  if (text.size() > kPEXMaxMessage) throw Error("pex message too large");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  if (!j.is_object()) throw Error("pex message is not an object");
  std::vector<PEXEntry> out;
  auto it = j.find("peers");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) throw Error("pex peers is not an array");
  for (const auto& e : *it) {
    if (!e.is_object()) throw Error("pex entry is not an object");
    PEXEntry p;
    auto id = e.find("id");
    if (id != e.end() && id->is_string()) p.ID = id->get<std::string>();
    if (auto a = e.find("addrs"); a != e.end() && a->is_array()) {
      for (const auto& s : *a) {
        if (s.is_string()) p.Addrs.push_back(s.get<std::string>());
      }
    }
    if (auto r = e.find("record"); r != e.end() && r->is_string()) {
      if (auto bytes = HexDecode(r->get<std::string>())) p.Record = std::move(*bytes);
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<PeerAddr> SelectPEXPeers(const std::vector<PEXEntry>& entries, const mf::PeerId& self,
                                     const std::function<bool(const mf::PeerId&)>& is_connected) {
  std::vector<PeerAddr> out;
  for (const auto& e : entries) {
    if (out.size() >= kPEXMaxPeers) break;
    PeerAddr p;
    try {
      p.ID = mf::PeerId::Parse(e.ID);
    } catch (const std::exception&) {
      continue;
    }
    if (p.ID == self || (is_connected && is_connected(p.ID))) continue;
    for (const auto& a : e.Addrs) {
      try {
        p.Addrs.push_back(mf::Multiaddr::Parse(a));
      } catch (const std::exception&) {
      }
    }
    if (!p.Addrs.empty()) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace velk::p2p
