#include "internal/p2p/limited.h"

#include <string>

#include "lib/libp2p/host/host.h"

namespace velk::p2p {
namespace {

using enum LimitedConnUse;

constexpr LimitedConnRule kRules[] = {
    {"/velk/dm/1.0.0", kSmallMessage, "one sealed message and a short acknowledgement"},
    {"/velk/ans-rpc/1.0.0", kAllowed, "one name asked, one record answered, each within 64 KiB"},
    {"/velk/ans-rpc-bulk/1.0.0", kRefused, "an answer of up to 1 MiB of records"},
    {"/velk/task-sync/1.0.0", kSmallMessage, "one signed task message, no answer"},
    {"/velk/disputes/1.0.0", kSmallMessage, "one signed dispute message, no answer"},
    {"/velk/disputes/sync/1.0.0", kRefused, "up to 8 rounds with answers of up to 1 MiB"},
    {"/velk/outbox/1.0.0", kSmallMessage, "one stored envelope and a short acknowledgement"},
    {"/velk/pex/1.0.0", kAllowed, "one list of at most 20 peers each way, within 64 KiB each"},
    {"/velk/task-board-sync/1.0.0", kRefused,
     "500 task summaries and up to 4 MiB of tasks each way, every 5 minutes"},
    {"/velk/bundle/1.0.0", kRefused, "bundles of up to 100 MiB; pulls fall back to HTTP"},
    {"/velk/plasma-fetch/1.0.0", kAllowed,
     "at most 64 conclusion ids asked, their signed records answered once"},
    {"/velk/pithcase-exec/1.0.0", kSmallMessage,
     "one node request and its answer, whose outputs are cut to a few tens of KiB"},
};

}  // namespace

std::span<const LimitedConnRule> LimitedConnRules() { return kRules; }

bool AllowedOnLimitedConn(std::string_view protocol, size_t message) {
  for (const auto& r : kRules) {
    if (r.Protocol != protocol) continue;
    return r.Use == kAllowed || (r.Use == kSmallMessage && message <= kLimitedConnMessage);
  }
  return false;
}

void ServeAllowedOnLimitedConns(libp2p::Host& host) {
  for (const auto& r : kRules)
    if (r.Use != kRefused) host.AllowOnLimitedConn(std::string(r.Protocol));
}

bool HasUsableConn(const libp2p::Host& host, const mf::PeerId& peer, std::string_view protocol,
                   size_t message) {
  switch (host.PeerConnectedness(peer)) {
    case libp2p::Connectedness::kConnected:
      return true;
    case libp2p::Connectedness::kLimited:
      return AllowedOnLimitedConn(protocol, message);
    default:
      return false;
  }
}

}  // namespace velk::p2p
