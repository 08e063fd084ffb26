#include "orp/relay.h"

#include <fmt/format.h>

#include "internal/base/log.h"
#include "lib/multiformats/peerid.h"
#include "orp/orp.h"

namespace velk::orp {
namespace {

// The peer behind a destination URI, as an agent URI naming it.
std::optional<std::string> NextHop(const aip::Message& m, const aip::NameTable* names) {
  if (names != nullptr) {
    if (auto peer = names->Resolve(m.Dest)) return aip::URIForPeer(*peer);
  }
  auto text = aip::PeerOfURI(m.Dest);
  if (!text) return std::nullopt;
  try {
    return aip::URIForPeer(mf::PeerId::Parse(*text).ToString());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void RelayDatagram(const aip::Message& m, const RelayEnv& env) {
  if (m.TTL == 0) throw Errorf("relay: TTL expired for {}→{}", m.Source, m.Dest);
  if (!aip::Has(m.Flags, aip::kFlagRelay)) {
    throw Errorf("relay: no RLY flag on datagram {}→{}", m.Source, m.Dest);
  }
  auto via = NextHop(m, env.Names);
  if (!via) throw Errorf("relay: cannot resolve destination {}", m.Dest);
  aip::Message copy = m;
  copy.TTL = m.TTL - 1;
  std::string bytes;
  try {
    bytes = aip::Marshal(copy);
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "relay: marshal: ");
  }
  if (!env.Forward) throw Error("relay: no ORP handler");
  env.Forward(std::move(*via), std::move(bytes), env.OnForwarded);
}

void InitRelay(aip::Module& aip, std::shared_ptr<StreamHandler> orp,
               std::function<void()> on_forwarded) {
  RelayEnv env;
  env.Names = &aip.GetNameTable();
  if (orp) {
    std::weak_ptr<StreamHandler> weak = orp;
    env.Forward = [weak](std::string via, std::string bytes, std::function<void()> on_sent) {
      auto h = weak.lock();
      if (!h) throw Error("relay: no ORP handler");
      h->SendEncodedDetached(std::move(via), std::move(bytes), std::move(on_sent));
    };
  }
  env.OnForwarded = std::move(on_forwarded);
  aip.SetRelayHandler([env](const aip::Message& m) { RelayDatagram(m, env); });
  log::Line("[relay] AIP relay forwarding enabled");
}

}  // namespace velk::orp
