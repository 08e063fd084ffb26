// The guard of the API served on the node's overlay address. Peers on the overlay hold no API
// token; each request carries "Authorization: Bearer <compact JWS>" signed with the caller's
// Ed25519 identity, whose payload {"did","ts","method","path"} names the request and a time.
// The guard checks the token, the 5-minute window, that the request comes from the overlay
// address of the signing key and that the token is used once. A verified signer may then read
// what one node offers another (OverlayRoutePermitted): the node's status, its agent card and
// the other well-known documents, and its peers; a signer that has proven membership of one of
// this node's organisations may also read that organisation's record, members, events and
// health. Any other route answers 403. A request that passes reaches the front door without the
// token, with "X-Velmora-Peer-DID" naming the signer, and is admitted there as the guard's.
//
// Thread-safety: Check may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/daemon/http.h"

namespace velk::overlay {

// The bearer token of one overlay request, signed with a 64-byte Ed25519 key.
std::string SignOverlayRequest(std::string_view private_key, const std::string& did,
                               const std::string& method, const std::string& path, int64_t ts);

// Whether a verified signer who has proven membership of member_orgs may use method on path
// (the raw path of the request, without its query). Encoded or unclean paths match nothing.
bool OverlayRoutePermitted(std::string_view method, std::string_view path,
                           const std::vector<std::string>& member_orgs);

class OverlayAPIGuard {
 public:
  using Clock = std::function<int64_t()>;  // Unix seconds
  // The organisations whose membership the holder of a 32-byte key has proven to this node.
  using MemberOrgs = std::function<std::vector<std::string>(const std::string& key)>;
  explicit OverlayAPIGuard(Clock now = nullptr, size_t max_seen = 65536,
                           MemberOrgs member_orgs = nullptr);
  // nullopt: the request passes (changed as described above); otherwise the refusal.
  std::optional<daemon::Response> Check(daemon::Request& req);

 private:
  Clock now_;
  size_t maxSeen_;
  MemberOrgs memberOrgs_;
  std::mutex mu_;
  std::map<std::string, int64_t> seen_;  // signature part to the end of its window
};

}  // namespace velk::overlay
