// The default order of dials to one peer's addresses.
#include <algorithm>

#include "lib/libp2p/swarm/swarm.h"

namespace libp2p {
namespace {

using std::chrono::milliseconds;

bool HasCode(const Multiaddr& a, uint64_t code) {
  try {
    for (const auto& c : a.Components())
      if (c.code == code) return true;
  } catch (...) {
  }
  return false;
}

// Loopback and private ranges: dialled first, they are either right here or not at all.
bool IsLocal(const Multiaddr& a) {
  try {
    auto cs = a.Components();
    if (cs.empty()) return false;
    auto v = cs[0].ValueString();
    if (cs[0].code == mf::kP_IP4) {
      auto b = reinterpret_cast<const uint8_t*>(cs[0].value.data());
      return b[0] == 127 || b[0] == 10 || (b[0] == 192 && b[1] == 168) ||
             (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 169 && b[1] == 254);
    }
    if (cs[0].code == mf::kP_IP6) {
      auto b = reinterpret_cast<const uint8_t*>(cs[0].value.data());
      bool loop = std::all_of(b, b + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1;
      return loop || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
    }
  } catch (...) {
  }
  return false;
}

}  // namespace

std::vector<AddrDelay> DefaultDialRanker(const std::vector<Multiaddr>& addrs) {
  std::vector<AddrDelay> local, ip6, ip4, ws, other, relay;
  for (const auto& a : addrs) {
    if (HasCode(a, mf::kP_P2P_CIRCUIT)) {
      relay.push_back({a, milliseconds(0)});
    } else if (IsLocal(a)) {
      local.push_back({a, milliseconds(0)});
    } else if (HasCode(a, mf::kP_WS) || HasCode(a, mf::kP_WSS)) {
      ws.push_back({a, milliseconds(0)});
    } else if (HasCode(a, mf::kP_IP6) && HasCode(a, mf::kP_TCP)) {
      ip6.push_back({a, milliseconds(0)});
    } else if (HasCode(a, mf::kP_TCP)) {
      ip4.push_back({a, milliseconds(0)});
    } else {
      other.push_back({a, milliseconds(0)});
    }
  }
  std::vector<AddrDelay> out;
  auto add = [&](std::vector<AddrDelay>& group, milliseconds base, milliseconds step) {
    for (size_t i = 0; i < group.size(); i++) {
      group[i].Delay = base + step * static_cast<int>(i);
      out.push_back(group[i]);
    }
  };
  add(local, milliseconds(0), milliseconds(0));
  milliseconds base = local.empty() ? milliseconds(0) : milliseconds(250);
  add(ip6, base, milliseconds(0));
  add(ip4, base + (ip6.empty() ? milliseconds(0) : milliseconds(250)), milliseconds(0));
  milliseconds direct_end = out.empty() ? milliseconds(0) : out.back().Delay + milliseconds(250);
  add(ws, direct_end, milliseconds(0));
  add(other, direct_end, milliseconds(0));
  milliseconds last = out.empty() ? milliseconds(0) : out.back().Delay + milliseconds(500);
  add(relay, last, milliseconds(0));
  return out;
}

}  // namespace libp2p
