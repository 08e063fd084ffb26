// Helpers shared by the relay's service and client: limits in and out of wire messages and the
// address arithmetic of circuits. Internal to the relay package.
#pragma once
#include <optional>
#include <string>

#include "lib/libp2p/core/async.h"

#include "lib/libp2p/core/peer.h"
#include "lib/libp2p/protocol/relay/relay.h"
#include "relay.pb.h"

namespace libp2p::relay {

inline void SetLimit(pb::Limit& out, const Limit& l) {
  if (l.Duration.count() > 0) out.set_duration(static_cast<uint32_t>(l.Duration.count()));
  if (l.Data > 0) out.set_data(l.Data);
}

inline Limit FromWire(const pb::Limit& l) {
  return Limit{std::chrono::seconds(l.duration()), l.data()};
}

inline bool IsCircuit(const Multiaddr& a) {
  for (const auto& c : a.Components())
    if (c.code == mf::kP_P2P_CIRCUIT) return true;
  return false;
}

// The share of per-address bounds an address counts against: its IPv4 address or its IPv6 /64;
// empty for addresses without an IP.
inline std::string IPShare(const Multiaddr& a) {
  auto cs = a.Components();
  if (cs.empty()) return "";
  if (cs[0].code == mf::kP_IP4) return cs[0].value;
  if (cs[0].code == mf::kP_IP6 && cs[0].value.size() == 16) return cs[0].value.substr(0, 8);
  return "";
}

// Reads the one request of a hop or stop stream (Msg is HopMessage or StopMessage). A cut,
// oversized or undecodable message, or one without a type, is answered with MALFORMED_MESSAGE
// through reply; then, as at a clean end of the stream, the result is nullopt.
template <class Msg, class Reply>
detail::awaitable<std::optional<Msg>> ReadRequest(Stream& s, Reply reply) {
  s.SetDeadline(Clock::now() + std::chrono::minutes(1));
  std::optional<std::string> frame;
  bool bad = false;
  try {
    frame = co_await ReadDelimited(s, kMaxMessage);
  } catch (const std::exception&) {
    bad = true;
  }
  Msg msg;
  if (!bad && frame && (!msg.ParseFromString(*frame) || !msg.has_type())) bad = true;
  if (bad) {
    co_await reply(s, Status::kMalformedMessage);
    co_return std::nullopt;
  }
  if (!frame) co_return std::nullopt;
  co_return msg;
}

}  // namespace libp2p::relay
