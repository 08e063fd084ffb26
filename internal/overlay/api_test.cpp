// The overlay API guard: the open status path, the bearer JWS and its window, the request it
// names, the signer's own source address, and one use per token.
#include "internal/overlay/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/identity/identity.h"
#include "internal/overlay/address.h"
#include "jws/jws.h"

namespace velk::overlay {
namespace {

constexpr int64_t kNow = 1'800'000'000;

TEST(OverlayAPIGuard, RefusesAndPassesAsItShould) {
  const identity::Identity me = identity::Generate(), other = identity::Generate();
  const std::string myAddr = FormatOverlayAddress(me.PublicKey);
  auto tok = [&](const identity::Identity& id, std::string method, std::string path, int64_t ts) {
    return SignOverlayRequest(id.PrivateKey, id.DID, method, path, ts);
  };
  // The claim names another DID than the key that signed it.
  const std::string foreignDID = jws::SignCompact(
      me.PrivateKey, me.DID,
      R"({"did":")" + other.DID + R"(","ts":1800000000,"method":"GET","path":"/.well-known/x"})");
  struct Case {
    std::string name, method, target, auth, remote;
    int status;  // 0: passes
    std::string message;
  } cases[] = {
      {"open status", "GET", "/api/status", "", "[::1]:1", 0, ""},
      {"status with a slash", "GET", "/api/status/", "", "[" + myAddr + "]:5", 401,
       "overlay API requires JWS authentication (Authorization: Bearer <jws>)"},
      {"no bearer", "POST", "/api/status", "Basic x", "[" + myAddr + "]:5", 401,
       "overlay API requires JWS authentication (Authorization: Bearer <jws>)"},
      {"bad token", "GET", "/.well-known/x", "Bearer abc", "[" + myAddr + "]:5", 401,
       "JWS verification failed: jws: malformed JWS"},
      {"stale", "GET", "/.well-known/x", "Bearer " + tok(me, "GET", "/.well-known/x", kNow - 301),
       "[" + myAddr + "]:5", 401, "timestamp outside 5-minute window (CIS-06 §3.6)"},
      {"edge of the past", "GET", "/.well-known/x",
       "Bearer " + tok(me, "GET", "/.well-known/x", kNow - 300), "[" + myAddr + "]:5", 0, ""},
      {"edge of the future", "GET", "/.well-known/x",
       "Bearer " + tok(me, "GET", "/.well-known/x", kNow + 300), "[" + myAddr + "]:5", 0, ""},
      {"method", "POST", "/.well-known/x", "Bearer " + tok(me, "GET", "/.well-known/x", kNow),
       "[" + myAddr + "]:5", 401, "method mismatch: token=GET request=POST"},
      {"path", "GET", "/.well-known/y?q=1", "Bearer " + tok(me, "GET", "/.well-known/x", kNow),
       "[" + myAddr + "]:5", 401, "path mismatch: token=/.well-known/x request=/.well-known/y"},
      {"claim of another DID", "GET", "/.well-known/x", "Bearer " + foreignDID,
       "[" + myAddr + "]:5", 401, "claim did " + other.DID + " is not the signer " + me.DID},
      {"other source", "GET", "/.well-known/x",
       "Bearer " + tok(other, "GET", "/.well-known/x", kNow), "[" + myAddr + "]:5", 403,
       "source IP does not match signer's overlay address"},
      {"peers", "GET", "/api/peers", "Bearer " + tok(me, "GET", "/api/peers", kNow),
       "[" + myAddr + "]:5", 0, ""},
      {"a route not open", "GET", "/api/tasks/board",
       "Bearer " + tok(me, "GET", "/api/tasks/board", kNow), "[" + myAddr + "]:5", 403,
       "route not open to overlay peers: GET /api/tasks/board"},
      {"a member's route", "GET", "/api/org/did:key:zAcme/members",
       "Bearer " + tok(me, "GET", "/api/org/did:key:zAcme/members", kNow), "[" + myAddr + "]:5", 0,
       ""},
      {"another organisation's", "GET", "/api/org/did:key:zOther/members",
       "Bearer " + tok(me, "GET", "/api/org/did:key:zOther/members", kNow), "[" + myAddr + "]:5",
       403, "route not open to overlay peers"},
  };
  // me has proven membership of one organisation; other of none.
  OverlayAPIGuard g([] { return kNow; }, 65536,
                    [&](const std::string& key) {
                      return key == me.PublicKey ? std::vector<std::string>{"did:key:zAcme"}
                                                 : std::vector<std::string>{};
                    });
  for (const auto& c : cases) {
    daemon::Request r{.Method = c.method, .Target = c.target, .RemoteAddr = c.remote};
    if (!c.auth.empty()) r.Header.emplace_back("Authorization", c.auth);
    r.Header.emplace_back("x-velmora-peer-did", "did:key:forged");
    auto res = g.Check(r);
    EXPECT_EQ(r.Get("X-Velmora-Peer-DID").find("forged"), std::string::npos) << c.name;
    if (c.status == 0) {
      EXPECT_FALSE(res) << c.name << ": " << (res ? res->Body : "");
      continue;
    }
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->Status, c.status) << c.name;
    EXPECT_NE(nlohmann::json::parse(res->Body).value("message", "").find(c.message),
              std::string::npos)
        << c.name << ": " << res->Body;
    if (c.message.starts_with("overlay API requires")) {
      bool realm = false;
      for (const auto& [k, v] : res->Header)
        realm |= k == "WWW-Authenticate" && v == "Bearer realm=\"velk-overlay\"";
      EXPECT_TRUE(realm) << c.name;
    }
  }

  // A signed request passes once, without its token and naming its signer.
  const std::string t = tok(me, "GET", "/.well-known/agent-card.json", kNow);
  daemon::Request r{.Method = "GET",
                    .Target = "/.well-known/agent-card.json",
                    .RemoteAddr = "[" + myAddr + "]:40000"};
  r.Header.emplace_back("Authorization", "Bearer " + t);
  EXPECT_FALSE(g.Check(r));
  EXPECT_EQ(r.Get("Authorization"), "");
  EXPECT_EQ(r.Get("X-Velmora-Peer-DID"), me.DID);
  daemon::Request again{.Method = "GET",
                        .Target = "/.well-known/agent-card.json",
                        .RemoteAddr = "[" + myAddr + "]:40001"};
  again.Header.emplace_back("Authorization", "Bearer " + t);
  auto replay = g.Check(again);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->Status, 401);
  EXPECT_NE(replay->Body.find("JWS already used"), std::string::npos) << replay->Body;
}

// What a verified signer may read: the open documents and the peers for anyone, an
// organisation's own routes for its proven members, nothing that writes, and only literal paths.
TEST(OverlayRoutePermitted, PeersReadMembersReadTheirOrganisation) {
  const std::vector<std::string> acme{"did:key:zAcme"};
  struct Case {
    std::string method, path;
    bool member, want;
  } cases[] = {
      {"GET", "/api/status", false, true},
      {"HEAD", "/api/status", false, true},
      {"GET", "/.well-known/agent-card.json", false, true},
      {"GET", "/.well-known/", false, false},
      {"GET", "/api/peers", false, true},
      {"POST", "/api/peers/connect", true, false},
      {"GET", "/api/peers/quality", true, false},
      {"GET", "/api/tasks/board", true, false},
      {"POST", "/api/tasks", true, false},
      {"GET", "/api/dm/inbox", true, false},
      {"GET", "/api/auth/tokens", true, false},
      {"GET", "/api/org/did:key:zAcme", true, true},
      {"GET", "/api/org/did:key:zAcme/members", true, true},
      {"GET", "/api/org/did:key:zAcme/events", true, true},
      {"GET", "/api/org/did:key:zAcme/health", true, true},
      {"GET", "/api/org/did:key:zAcme/members", false, false},
      {"GET", "/api/org/did:key:zAcme/keychain", true, false},
      {"GET", "/api/org/did:key:zAcme/audit", true, false},
      {"POST", "/api/org/did:key:zAcme/im/send", true, false},
      {"GET", "/api/org/did:key:zOther", true, false},
      {"GET", "/api/org", true, false},
      {"GET", "/api/org/did:key:zAcme/members/x", true, false},
      {"GET", "/api/peers/../tasks/board", false, false},
      {"GET", "/api/pe%65rs", false, false},
      {"GET", "/api//peers", false, false},
      {"GET", "/api/org/did%3Akey%3AzAcme", true, false},
      {"GET", "api/peers", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OverlayRoutePermitted(c.method, c.path, c.member ? acme : std::vector<std::string>{}),
              c.want)
        << c.method << " " << c.path << " member=" << c.member;
  }
}

}  // namespace
}  // namespace velk::overlay
