#include "lib/libp2p/transport/tcp/tcp.h"

namespace libp2p::tcp {

std::optional<HostPort> SplitTcpAddr(const Multiaddr& a) {
  std::vector<mf::Component> cs;
  try {
    cs = a.Components();
  } catch (...) {
    return std::nullopt;
  }
  if (cs.size() < 2 || cs[1].code != mf::kP_TCP) return std::nullopt;
  HostPort hp;
  switch (cs[0].code) {
    case mf::kP_IP4:
      break;
    case mf::kP_IP6:
      hp.ip6 = true;
      break;
    case mf::kP_DNS4:
    case mf::kP_DNS6:
      hp.dns = true;
      break;
    default:
      return std::nullopt;
  }
  hp.host = cs[0].ValueString();
  hp.port = static_cast<uint16_t>(std::stoi(cs[1].ValueString()));
  for (size_t i = 2; i < cs.size(); i++) hp.rest.push_back(cs[i].code);
  return hp;
}

Multiaddr TcpMultiaddr(const std::string& ip, uint16_t port, bool ip6) {
  return Multiaddr::Parse((ip6 ? "/ip6/" : "/ip4/") + ip + "/tcp/" + std::to_string(port));
}

}  // namespace libp2p::tcp
