// The guard of the API served on the node's overlay address. Peers on the overlay hold no API
// token; each request carries "Authorization: Bearer <compact JWS>" signed with the caller's
// Ed25519 identity, whose payload {"did","ts","method","path"} names the request and a time.
// The guard checks the token, the 5-minute window, that the token is used once, and that the
// request comes from the overlay address of the signing key; a verified signer then acts with
// the open scopes of the API ("/api/status", "/.well-known/"): the request reaches the front
// door without the token and with "X-Velmora-Peer-DID" naming the signer.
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

#include "internal/daemon/http.h"

namespace velk::overlay {

// The bearer token of one overlay request, signed with a 64-byte Ed25519 key.
std::string SignOverlayRequest(std::string_view private_key, const std::string& did,
                               const std::string& method, const std::string& path, int64_t ts);

class OverlayAPIGuard {
 public:
  using Clock = std::function<int64_t()>;  // Unix seconds
  explicit OverlayAPIGuard(Clock now = nullptr, size_t max_seen = 65536);
  // nullopt: the request passes (changed as described above); otherwise the refusal.
  std::optional<daemon::Response> Check(daemon::Request& req);

 private:
  Clock now_;
  size_t maxSeen_;
  std::mutex mu_;
  std::map<std::string, int64_t> seen_;  // signature part to the end of its window
};

}  // namespace velk::overlay
