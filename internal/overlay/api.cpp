#include "internal/overlay/api.h"

#include <algorithm>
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

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.starts_with('/')) return out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

bool OverlayRoutePermitted(std::string_view method, std::string_view path,
                           const std::vector<std::string>& member_orgs) {
  if (method != "GET" && method != "HEAD") return false;
  // Only clean, literal paths: the front door decodes and cleans what it routes, and a grant
  // must name exactly what it lets through.
  const auto segs = segments(path);
  if (segs.empty()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    const auto s = segs[i];
    if (s.find('%') != std::string_view::npos || s == "." || s == "..") return false;
    if (s.empty() && i + 1 != segs.size()) return false;
  }
  // What any node may read of another.
  if (path == "/api/status" || path.starts_with("/api/status/")) return true;
  if (path.starts_with("/.well-known/") && path.size() > 13) return true;
  if (path == "/api/peers") return true;
  // An organisation's member reads that organisation's record, members, events and health.
  if (segs.size() < 3 || segs.size() > 4 || segs[0] != "api" || segs[1] != "org") return false;
  if (std::find(member_orgs.begin(), member_orgs.end(), segs[2]) == member_orgs.end()) return false;
  if (segs.size() == 3) return true;
  return segs[3] == "members" || segs[3] == "events" || segs[3] == "health";
}

std::string SignOverlayRequest(std::string_view private_key, const std::string& did,
                               const std::string& method, const std::string& path, int64_t ts) {
  nlohmann::ordered_json c;
  c["did"] = did;
  c["ts"] = ts;
  c["method"] = method;
  c["path"] = path;
  return jws::SignCompact(private_key, did, c.dump());
}

OverlayAPIGuard::OverlayAPIGuard(Clock now, size_t max_seen, MemberOrgs member_orgs)
    : now_(std::move(now)), maxSeen_(max_seen), memberOrgs_(std::move(member_orgs)) {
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
  const std::string key = identity::DIDToPublicKey(signer);
  if (FormatOverlayAddress(key) != remoteHost(req.RemoteAddr))
    return refuse(403, "source IP does not match signer's overlay address");
  const std::vector<std::string> orgs = memberOrgs_ ? memberOrgs_(key) : std::vector<std::string>{};
  if (!OverlayRoutePermitted(req.Method, path, orgs))
    return refuse(403, "route not open to overlay peers: " + req.Method + " " + path);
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
