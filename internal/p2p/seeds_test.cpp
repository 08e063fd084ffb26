#include "internal/p2p/seeds.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "test/support/http_server.h"
#include "test/support/log_capture.h"
#include "test/support/process.h"
#include "test/support/time_scale.h"

namespace velk::p2p {
namespace {

std::string PeerText(int n) {
  std::string key(32, '\0');
  key[0] = static_cast<char>(n);
  return mf::PeerId::FromEd25519PublicKey(key).ToString();
}

using testsupport::TestPKI;
using Replies = std::map<std::string, testsupport::Reply>;

// An HTTPS server on 127.0.0.1 answering each path with a fixed reply.
class TestServer : public testsupport::HTTPServer {
 public:
  TestServer(const TestPKI& pki, Replies replies)
      : HTTPServer(std::move(replies), {pki.cert, pki.key}) {}
  std::string last_agent() const {
    auto log = Requests();
    return log.empty() ? "" : log.back().Header("User-Agent");
  }
};

using testsupport::LogCapture;

std::string GoodList() {
  return R"({"version": 3, "updated_at": "2026-12-01", "min_version": "1.1.0",
    "seeds": [{"peer_id": ")" +
         PeerText(1) + R"(", "addrs": ["/ip4/10.0.0.1/tcp/4001", "junk"], "region": "eu",
    "comment": "first"}, {"peer_id": "notapeer", "addrs": ["/ip4/10.0.0.2/tcp/4001"]},
    {"peer_id": ")" +
         PeerText(3) + R"(", "addrs": ["bad"]}], "signature": "sig"})";
}

TEST(SeedFetcher, FetchesOverVerifiedTLSAndCachesOnDisk) {
  TestPKI pki;
  TestServer srv(pki, {{"/seeds.json", {.Body = GoodList()}},
                       {"/empty.json", {.Body = R"({"version":1,"seeds":[]})"}},
                       {"/garbage.json", {.Body = "{not json"}}});
  testsupport::TempDir cache;
  LogCapture logs;
  SeedFetcher f({srv.URL("/missing"), srv.URL("/empty.json"), srv.URL("/garbage.json"),
                 srv.URL("/seeds.json")},
                cache.path(), {.CAFile = pki.ca});
  auto peers = f.Fetch(false);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].ID.ToString(), PeerText(1));
  EXPECT_EQ(peers[0].Addrs.size(), 1u);
  EXPECT_EQ(srv.last_agent(), "Velmora/1.1");
  EXPECT_TRUE(logs.Has("[seeds] fetch " + srv.URL("/missing") + ": HTTP 404"));
  EXPECT_TRUE(logs.Has("[seeds] fetch " + srv.URL("/empty.json") + ": empty seed list"));
  EXPECT_TRUE(logs.Has("[seeds] fetch " + srv.URL("/garbage.json") + ": parse: "));
  EXPECT_TRUE(logs.Has("[seeds] invalid peer ID notapeer: "));
  // The cache keeps the carried fields as received.
  auto disk = fs::ReadFile(cache.Join("remote-seeds.json"));
  ASSERT_TRUE(disk);
  for (const char* k : {"\"signature\"", "\"min_version\"", "\"region\"", "\"comment\""}) {
    EXPECT_NE(disk->find(k), std::string::npos) << k;
  }
  int before = srv.RequestCount();
  EXPECT_EQ(f.Fetch(false).size(), 1u);  // fresh cache: no request
  EXPECT_EQ(srv.RequestCount(), before);
  EXPECT_EQ(f.Fetch(true).size(), 1u);
  EXPECT_GT(srv.RequestCount(), before);
}

TEST(SeedFetcher, RefusesUntrustedCertificateAndPlainHTTP) {
  TestPKI pki;
  TestServer srv(pki, {{"/seeds.json", {.Body = GoodList()}}});
  SeedFetcher system_store({srv.URL("/seeds.json")}, "");
  EXPECT_ANY_THROW(system_store.fetchURL(srv.URL("/seeds.json")));
  SeedFetcher plain({}, "");
  EXPECT_ANY_THROW(plain.fetchURL("http://localhost/seeds.json"));
  SeedFetcher trusted({}, "", {.CAFile = pki.ca});
  EXPECT_NO_THROW(trusted.fetchURL(srv.URL("/seeds.json")));
}

TEST(SeedFetcher, DownloadFailuresSayWhy) {
  TestPKI pki;
  TestServer srv(pki, {{"/seeds.json", {.Body = GoodList()}},
                       {"/big.json", {.Body = std::string((1 << 20) + 1, ' ')}},
                       {"/stall.json", {.Stall = true}}});
  // Long enough for a TLS handshake on a loaded machine; the stalled answer waits all of it.
  const auto timeout = testsupport::Scaled(std::chrono::milliseconds(2000));
  SeedFetcher f({}, "", {.CAFile = pki.ca, .Timeout = timeout});
  SeedFetcher system_store({}, "", {.Timeout = timeout});
  struct Case {
    const SeedFetcher& fetcher;
    std::string url, want;  // want: the error's beginning
  };
  for (const auto& c : std::vector<Case>{
           {f, "http://localhost/seeds.json",
            "unsupported URL http://localhost/seeds.json: only https is allowed"},
           {f, srv.URL("/missing"), "HTTP 404"},
           {f, srv.URL("/big.json"), "parse: body larger than 1 MiB"},
           {f, srv.URL("/stall.json"), "request timed out"},
           {system_store, srv.URL("/seeds.json"), "TLS verification failed: "},
       }) {
    try {
      c.fetcher.fetchURL(c.url);
      ADD_FAILURE() << c.url << ": no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.want, 0), 0u) << c.url << ": " << e.what();
    }
  }
}

TEST(SeedFetcher, FallsBackOnMemoryThenDiskThenFails) {
  TestPKI pki;
  testsupport::TempDir cache;
  LogCapture logs;
  {
    SeedFetcher none({"https://localhost:1/x"}, cache.path(), {.CAFile = pki.ca});
    try {
      none.Fetch(true);
      FAIL() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("all seed URLs failed and no cache: ", 0), 0u)
          << e.what();
    }
  }
  {
    auto srv = std::make_unique<TestServer>(pki, Replies{{"/seeds.json", {.Body = GoodList()}}});
    SeedFetcher f({srv->URL("/seeds.json")}, cache.path(), {.CAFile = pki.ca});
    ASSERT_EQ(f.Fetch(true).size(), 1u);
    srv.reset();
    EXPECT_EQ(f.Fetch(true).size(), 1u);
    EXPECT_TRUE(logs.Has("[seeds] all URLs failed; using in-memory cache from "));
  }
  SeedFetcher fresh({"https://localhost:1/x"}, cache.path(), {.CAFile = pki.ca});
  EXPECT_EQ(fresh.Fetch(true).size(), 1u);
  EXPECT_TRUE(logs.Has("[seeds] all URLs failed; using on-disk cache"));
}

TEST(SeedList, DecoderRefusesGarbage) {
  std::string good = GoodList();
  std::vector<std::string> bad = {"",
                                  "[]",
                                  "5",
                                  R"({"seeds": 5})",
                                  R"({"seeds": [5]})",
                                  R"({"seeds": [{"addrs": 5}]})",
                                  R"({"version": "x"})",
                                  std::string(200000, '{'),
                                  R"({"seeds": )" + std::string(100000, '[') +
                                      std::string(100000, ']') + "}"};
  for (size_t cut = 1; cut < good.size(); cut += 11) bad.push_back(good.substr(0, cut));
  for (const auto& b : bad) EXPECT_ANY_THROW(DecodeSeedList(b)) << b.substr(0, 40);
  EXPECT_EQ(DecodeSeedList(good).Seeds.size(), 3u);
}

}  // namespace
}  // namespace velk::p2p
