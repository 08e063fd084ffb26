#include "internal/p2p/seeds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <map>
#include <thread>

#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "test/support/process.h"
#include "test/support/log_capture.h"

namespace velk::p2p {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string PeerText(int n) {
  std::string key(32, '\0');
  key[0] = static_cast<char>(n);
  return mf::PeerId::FromEd25519PublicKey(key).ToString();
}

// A test CA and a server certificate for localhost, made with the openssl command.
struct TestPKI {
  testsupport::TempDir dir{"velk-seeds-pki"};
  std::string ca, key, cert;
  TestPKI() {
    ca = dir.Join("ca.pem");
    key = dir.Join("srv.key");
    cert = dir.Join("srv.pem");
    fs::WriteFile(dir.Join("ext.cnf"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n", 0600);
    Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", dir.Join("ca.key"), "-out", ca, "-days", "2", "-subj", "/CN=Velk Test CA"});
    Run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
         "-out", dir.Join("srv.csr"), "-subj", "/CN=localhost"});
    Run({"x509", "-req", "-in", dir.Join("srv.csr"), "-CA", ca, "-CAkey", dir.Join("ca.key"),
         "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", dir.Join("ext.cnf")});
  }
  static void Run(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    auto r = testsupport::RunProcess(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

// An HTTPS server on 127.0.0.1 answering each path with a fixed status and body.
class TestServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  TestServer(const TestPKI& pki, std::map<std::string, Reply> replies)
      : replies_(std::move(replies)), tls_(asio::ssl::context::tls_server) {
    tls_.use_certificate_chain_file(pki.cert);
    tls_.use_private_key_file(pki.key, asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestServer() {
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(ioc_);
    poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  std::string URL(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }
  int requests() const { return requests_; }
  std::string last_agent() const {
    std::lock_guard lock(mu_);
    return agent_;
  }

 private:
  void Serve() {
    while (!stop_) {
      asio::ip::tcp::socket sock(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec || stop_) return;
      beast::ssl_stream<asio::ip::tcp::socket> s(std::move(sock), tls_);
      s.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      if (ec) continue;
      requests_++;
      {
        std::lock_guard lock(mu_);
        agent_ = std::string(req[http::field::user_agent]);
      }
      auto it = replies_.find(std::string(req.target()));
      Reply r = it == replies_.end() ? Reply{404, "not found"} : it->second;
      http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
      res.body() = r.body;
      res.prepare_payload();
      http::write(s, res, ec);
      s.shutdown(ec);
    }
  }

  std::map<std::string, Reply> replies_;
  asio::io_context ioc_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::string agent_;
  std::thread thread_;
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
  TestServer srv(pki, {{"/seeds.json", {200, GoodList()}},
                       {"/empty.json", {200, R"({"version":1,"seeds":[]})"}},
                       {"/garbage.json", {200, "{not json"}}});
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
  int before = srv.requests();
  EXPECT_EQ(f.Fetch(false).size(), 1u);  // fresh cache: no request
  EXPECT_EQ(srv.requests(), before);
  EXPECT_EQ(f.Fetch(true).size(), 1u);
  EXPECT_GT(srv.requests(), before);
}

TEST(SeedFetcher, RefusesUntrustedCertificateAndPlainHTTP) {
  TestPKI pki;
  TestServer srv(pki, {{"/seeds.json", {200, GoodList()}}});
  SeedFetcher system_store({srv.URL("/seeds.json")}, "");
  EXPECT_ANY_THROW(system_store.fetchURL(srv.URL("/seeds.json")));
  SeedFetcher plain({}, "");
  EXPECT_ANY_THROW(plain.fetchURL("http://localhost/seeds.json"));
  SeedFetcher trusted({}, "", {.CAFile = pki.ca});
  EXPECT_NO_THROW(trusted.fetchURL(srv.URL("/seeds.json")));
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
    auto srv = std::make_unique<TestServer>(
        pki, std::map<std::string, TestServer::Reply>{{"/seeds.json", {200, GoodList()}}});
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
                                  std::string(200000, '{')};
  for (size_t cut = 1; cut < good.size(); cut += 11) bad.push_back(good.substr(0, cut));
  for (const auto& b : bad) EXPECT_ANY_THROW(DecodeSeedList(b)) << b.substr(0, 40);
  EXPECT_EQ(DecodeSeedList(good).Seeds.size(), 3u);
}

}  // namespace
}  // namespace velk::p2p
