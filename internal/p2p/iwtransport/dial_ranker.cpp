#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>

#include "internal/p2p/iwtransport/iwtransport.h"
#include "lib/multiformats/base.h"
#include "lib/multiformats/error.h"

namespace velk::p2p::iwtransport {

using namespace std::chrono_literals;

namespace {

std::atomic<bool>& preferRelayFlag() {
  static std::atomic<bool> flag{[] {
    const char* e = std::getenv("VELK_PREFER_RELAY");
    return e && std::string_view(e) == "1";
  }()};
  return flag;
}

bool hasCircuit(const mf::Multiaddr& a) {
  return a.ValueFor(mf::kP_P2P_CIRCUIT).has_value() ||
         a.ToString().find("/p2p-circuit") != std::string::npos;
}

}  // namespace

mf::Multiaddr MultiaddrForKey(std::string_view key) {
  if (key.size() != 32) throw mf::Error("velk-overlay: ed25519 key must be 32 bytes");
  return mf::Multiaddr::FromComponent(mf::kP_VELK_OVERLAY, key);
}

bool hasOverlay(const mf::Multiaddr& addr) {
  for (const auto& c : addr.Components())
    if (c.code == mf::kP_VELK_OVERLAY) return true;
  return false;
}

std::string keyFromMultiaddr(const mf::Multiaddr& addr) {
  for (const auto& c : addr.Components()) {
    if (c.code != mf::kP_VELK_OVERLAY) continue;
    if (c.value.size() != 32) throw mf::Error("velk-overlay: ed25519 key must be 32 bytes");
    return c.value;
  }
  throw mf::Error("protocol velk-overlay not found in multiaddr");
}

void SetPreferRelay(bool on) {
  if (on) preferRelayFlag().store(true);
}
bool PreferRelay() { return preferRelayFlag().load(); }

bool isPrivateMA(const mf::Multiaddr& addr) {
  for (const auto& c : addr.Components()) {
    if (c.code == mf::kP_IP4 && c.value.size() == 4) {
      auto b0 = static_cast<uint8_t>(c.value[0]), b1 = static_cast<uint8_t>(c.value[1]);
      return b0 == 10 || b0 == 127 || (b0 == 192 && b1 == 168) ||
             (b0 == 172 && b1 >= 16 && b1 <= 31);
    }
    if (c.code == mf::kP_IP6 && c.value.size() == 16) {
      auto b0 = static_cast<uint8_t>(c.value[0]), b1 = static_cast<uint8_t>(c.value[1]);
      if (b0 == 0xfe && (b1 & 0xc0) == 0x80) return true;
      return c.value == std::string(15, '\0') + '\x01';
    }
    return false;
  }
  return false;
}

std::vector<libp2p::AddrDelay> relayFirstRanker(const std::vector<mf::Multiaddr>& addrs) {
  std::vector<libp2p::AddrDelay> relay, priv, pub, over;
  for (const auto& a : addrs) {
    if (hasCircuit(a)) {
      relay.push_back({a, 0ms});
    } else if (hasOverlay(a)) {
      over.push_back({a, 500ms});
    } else if (isPrivateMA(a)) {
      priv.push_back({a, 50ms});
    } else {
      pub.push_back({a, 250ms});
    }
  }
  for (auto* g : {&priv, &pub, &over}) relay.insert(relay.end(), g->begin(), g->end());
  return relay;
}

std::vector<libp2p::AddrDelay> VelkOverlayRanker(const std::vector<mf::Multiaddr>& addrs) {
  if (PreferRelay()) return relayFirstRanker(addrs);
  std::vector<mf::Multiaddr> over, rest;
  for (const auto& a : addrs) (hasOverlay(a) ? over : rest).push_back(a);
  if (over.empty()) return libp2p::DefaultDialRanker(addrs);
  std::vector<libp2p::AddrDelay> out;
  if (!rest.empty()) out = libp2p::DefaultDialRanker(rest);
  std::chrono::milliseconds m{0};
  for (const auto& e : out)
    if (!hasCircuit(e.Addr)) m = std::max(m, e.Delay);
  for (const auto& a : over) out.push_back({a, rest.empty() ? 0ms : m + 250ms});
  return out;
}

}  // namespace velk::p2p::iwtransport
