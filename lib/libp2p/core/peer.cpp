#include "lib/libp2p/core/peer.h"

#include "lib/libp2p/core/error.h"
#include "lib/multiformats/error.h"

namespace libp2p {

AddrInfo AddrInfo::FromP2pAddr(const Multiaddr& addr) {
  // The last /p2p/ names the peer: in a circuit address the first one is the relay's.
  std::optional<std::string> id;
  try {
    for (const auto& c : addr.Components())
      if (c.code == mf::kP_P2P) id = c.ValueString();
  } catch (const mf::Error& e) {
    throw Error(Errc::kMalformed, std::string("invalid multiaddr: ") + e.what());
  }
  if (!id) throw Error(Errc::kMalformed, "multiaddr has no /p2p/ part: " + addr.ToString());
  AddrInfo info;
  try {
    info.ID = PeerId::Parse(*id);
  } catch (const mf::Error& e) {
    throw Error(Errc::kMalformed, std::string("invalid peer id: ") + e.what());
  }
  Multiaddr transport = addr.DecapsulateCode(mf::kP_P2P);
  if (!transport.Empty()) info.Addrs.push_back(transport);
  return info;
}

std::vector<Multiaddr> AddrInfo::P2pAddrs() const {
  std::vector<Multiaddr> out;
  auto suffix = Multiaddr::Parse("/p2p/" + ID.ToString());
  for (const auto& a : Addrs) out.push_back(a.Encapsulate(suffix));
  return out;
}

const char* ToString(Connectedness c) {
  switch (c) {
    case Connectedness::kNotConnected:
      return "NotConnected";
    case Connectedness::kConnected:
      return "Connected";
    case Connectedness::kCanConnect:
      return "CanConnect";
    case Connectedness::kCannotConnect:
      return "CannotConnect";
    case Connectedness::kLimited:
      return "Limited";
  }
  return "Unknown";
}

std::string ShortID(const PeerId& p) {
  auto s = p.ToString();
  return s.size() > 12 ? s.substr(s.size() - 8) : s;
}

}  // namespace libp2p
