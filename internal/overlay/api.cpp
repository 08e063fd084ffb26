#include "internal/overlay/api.h"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/identity/identity.h"
#include "internal/overlay/address.h"
#include "jws/jws.h"

namespace velk::overlay {

namespace {

constexpr int64_t kWindow = 300;

bool sameHeader(const std::string& a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void dropHeader(daemon::Request& req, std::string_view name) {
  std::erase_if(req.Header, [&](const auto& h) { return sameHeader(h.first, name); });
}

daemon::Response refuse(int status, std::string msg) {
  daemon::Response res;
  res.Error(status, std::move(msg));
  return res;
}

// The host part of "ip:port" or "[ip]:port", in the standard text form.
std::string remoteHost(const std::string& remote) {
  std::string h = remote;
  if (h.starts_with('[')) {
    h = h.substr(1, h.find(']') - 1);
  } else if (auto c = h.rfind(':'); c != std::string::npos) {
    h = h.substr(0, c);
  }
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(h, ec);
  if (ec) return h;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return ip.to_v6().to_v4().to_string();
  return ip.to_string();
}

}  // namespace

std::string SignOverlayRequest(std::string_view private_key, const std::string& did,
                               const std::string& method, const std::string& path, int64_t ts) {
  nlohmann::ordered_json c;
  c["did"] = did;
  c["ts"] = ts;
  c["method"] = method;
  c["path"] = path;
  return jws::SignCompact(private_key, did, c.dump());
}

OverlayAPIGuard::OverlayAPIGuard(Clock now, size_t max_seen)
    : now_(std::move(now)), maxSeen_(max_seen) {
  if (!now_)
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
}

std::optional<daemon::Response> OverlayAPIGuard::Check(daemon::Request& req) {
  // Only this guard names the peer.
  dropHeader(req, "X-Velmora-Peer-DID");
  const std::string path = req.Target.substr(0, req.Target.find('?'));
  if (req.Method == "GET" && path == "/api/status") return std::nullopt;
  const std::string auth = req.Get("Authorization");
  if (!auth.starts_with("Bearer ")) {
    auto res = refuse(401, "overlay API requires JWS authentication (Authorization: Bearer <jws>)");
    res.Set("WWW-Authenticate", "Bearer realm=\"velk-overlay\"");
    return res;
  }
  const std::string token = auth.substr(7);
  std::string signer, payload;
  jws::KeyResolverFunc resolver([&](std::string_view kid) {
    signer = std::string(kid);
    return identity::DIDToPublicKey(kid);
  });
  try {
    payload = jws::VerifyCompact(token, resolver);
  } catch (const std::exception& e) {
    return refuse(401, std::string("JWS verification failed: ") + e.what());
  }
  std::string did, method, cpath;
  int64_t ts = 0;
  try {
    auto c = velk::ParseJSON(payload);
    did = c.at("did").get<std::string>();
    ts = c.at("ts").get<int64_t>();
    method = c.at("method").get<std::string>();
    cpath = c.at("path").get<std::string>();
  } catch (const std::exception&) {
    return refuse(401, "invalid JWS payload: cannot parse auth claim");
  }
  const int64_t now = now_();
  if (ts < now - kWindow || ts > now + kWindow)
    return refuse(401, "timestamp outside 5-minute window (CIS-06 §3.6)");
  if (method != req.Method)
    return refuse(401, "method mismatch: token=" + method + " request=" + req.Method);
  if (cpath != path) return refuse(401, "path mismatch: token=" + cpath + " request=" + path);
  if (did != signer) return refuse(401, "claim did " + did + " is not the signer " + signer);
  if (FormatOverlayAddress(identity::DIDToPublicKey(signer)) != remoteHost(req.RemoteAddr))
    return refuse(403, "source IP does not match signer's overlay address");
  {
    // A token is good for one request: kept until its window has passed.
    const std::string sig = token.substr(token.rfind('.') + 1);
    std::lock_guard lock(mu_);
    std::erase_if(seen_, [&](const auto& kv) { return kv.second < now; });
    if (seen_.count(sig)) return refuse(401, "JWS already used: a signed request is accepted once");
    if (seen_.size() >= maxSeen_) return refuse(429, "too many signed requests in the window");
    seen_[sig] = ts + kWindow;
  }
  dropHeader(req, "Authorization");
  req.Header.emplace_back("X-Velmora-Peer-DID", did);
  return std::nullopt;
}

}  // namespace velk::overlay
