#include "internal/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <tuple>

#include "test/support/http_server.h"

namespace velk::httpclient {
namespace {

using testsupport::HTTPServer;
using testsupport::Reply;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7919) % 26);
  return s;
}

// The counterparts of every test here: an HTTPS server with a certificate of the test CA, one
// whose certificate names another host, and a plain HTTP one.
struct Servers {
  testsupport::TestPKI pki;
  std::unique_ptr<HTTPServer> plain, tls, wrong;
  Servers() {
    std::map<std::string, Reply> replies = {
        {"/hello", {.Headers = {{"X-Reply", "yes"}}, .Body = "hello"}},
        {"/post", {.Status = 201, .Body = "made"}},
        {"/big", {.Body = Pattern((1 << 20) + 1)}},
        {"/big-chunked", {.Body = Pattern((1 << 20) + 1), .Chunked = true}},
        {"/large", {.Body = Pattern(3 << 20)}},
        {"/stall", {.Stall = true}},
        {"/r1", {.RedirectTo = "/hello"}},
        {"/r2", {.Status = 301, .RedirectTo = "/r1"}},
        {"/post-see", {.Status = 303, .RedirectTo = "/hello"}},
    };
    plain = std::make_unique<HTTPServer>(replies);
    tls = std::make_unique<HTTPServer>(replies, testsupport::ServerTLS{pki.cert, pki.key});
    auto [key, cert] = pki.Issue("other", "DNS:other.invalid");
    wrong = std::make_unique<HTTPServer>(replies, testsupport::ServerTLS{cert, key});
    tls->SetReply("/to-plain", {.RedirectTo = plain->URL("/hello")});
    plain->SetReply("/to-tls", {.RedirectTo = tls->URL("/hello")});
  }
  std::string Expand(std::string s) const {
    for (const auto& [name, srv] :
         {std::pair{"{tls}", tls.get()}, std::pair{"{plain}", plain.get()},
          std::pair{"{wrong}", wrong.get()}}) {
      for (size_t at; (at = s.find(name)) != std::string::npos;) {
        s.replace(at, std::strlen(name), srv->URL(""));
      }
    }
    return s;
  }
  // What the servers received since the marks: "tls GET /hello [X-Test=v] [auth] [body=...]".
  std::vector<std::string> SeenSince(size_t tls_mark, size_t plain_mark) const {
    std::vector<std::string> out;
    for (const auto& [name, srv, mark] :
         {std::tuple{"tls", tls.get(), tls_mark}, std::tuple{"plain", plain.get(), plain_mark}}) {
      auto log = srv->Requests();
      for (size_t i = mark; i < log.size(); i++) {
        std::string s = std::string(name) + " " + log[i].Method + " " + log[i].Target;
        if (auto v = log[i].Header("X-Test"); !v.empty()) s += " X-Test=" + v;
        if (!log[i].Header("Authorization").empty()) s += " auth";
        if (!log[i].Body.empty()) s += " body=" + log[i].Body;
        out.push_back(s);
      }
    }
    return out;
  }
};

Servers& Shared() {
  static Servers s;
  return s;
}

TEST(HTTPClient, Exchanges) {
  Servers& s = Shared();
  const std::string ca = s.pki.ca;
  struct Case {
    std::string name;
    Request req;
    int status = 0;  // wanted when error is empty
    std::string body;
    std::pair<std::string, std::string> header;  // a wanted header of the answer
    std::string error;                           // the wanted failure
    const Sentinel* sentinel = nullptr;
    std::vector<std::string> seen;  // what the servers received
  };
  using std::chrono_literals::operator""ms;
  const std::vector<Case> cases = {
      {"GET",
       {.URL = "{tls}/hello", .CAFile = ca},
       200,
       "hello",
       {"x-reply", "yes"},
       "",
       nullptr,
       {"tls GET /hello"}},
      {"POST with body and headers",
       {.Method = "POST",
        .URL = "{tls}/post",
        .Headers = {{"X-Test", "1"}},
        .Body = "ping",
        .CAFile = ca},
       201,
       "made",
       {},
       "",
       nullptr,
       {"tls POST /post X-Test=1 body=ping"}},
      {"a 404 is an answer",
       {.URL = "{tls}/missing", .CAFile = ca},
       404,
       "not found",
       {},
       "",
       nullptr,
       {"tls GET /missing"}},
      {"plain http", {.URL = "{plain}/hello"}, 200, "hello", {}, "", nullptr, {"plain GET /hello"}},
      {"plain http when HTTPS-only",
       {.URL = "{plain}/hello", .HTTPSOnly = true},
       0,
       "",
       {},
       "unsupported URL {plain}/hello: only https is allowed",
       &ErrRefusedURL,
       {}},
      {"not http at all",
       {.URL = "ftp://localhost/x"},
       0,
       "",
       {},
       "unsupported URL ftp://localhost/x: only http and https are allowed",
       &ErrRefusedURL,
       {}},
      {"untrusted certificate",
       {.URL = "{tls}/hello"},
       0,
       "",
       {},
       "TLS verification failed: ",
       &ErrTLS,
       {}},
      {"certificate of another host",
       {.URL = "{wrong}/hello", .CAFile = ca},
       0,
       "",
       {},
       "TLS verification failed: ",
       &ErrTLS,
       {}},
      {"unreadable CA file",
       {.URL = "{tls}/hello", .CAFile = "/nonexistent/ca.pem"},
       0,
       "",
       {},
       "cannot load CA file /nonexistent/ca.pem",
       &ErrTLS,
       {}},
      {"connection refused",
       {.URL = "http://127.0.0.1:1/x"},
       0,
       "",
       {},
       "connect to 127.0.0.1:1: connection refused",
       &ErrConnect,
       {}},
      {"body over the limit",
       {.URL = "{tls}/big", .MaxBodyBytes = 1 << 20, .CAFile = ca},
       0,
       "",
       {},
       "body larger than 1 MiB",
       &ErrBodyTooLarge,
       {"tls GET /big"}},
      {"chunked body over the limit",
       {.URL = "{tls}/big-chunked", .MaxBodyBytes = 1 << 20, .CAFile = ca},
       0,
       "",
       {},
       "body larger than 1 MiB",
       &ErrBodyTooLarge,
       {"tls GET /big-chunked"}},
      {"stalled server",
       {.URL = "{tls}/stall", .Timeout = 300ms, .CAFile = ca},
       0,
       "",
       {},
       "request timed out",
       &ErrTimeout,
       {"tls GET /stall"}},
      {"redirect returned by default",
       {.URL = "{tls}/r1", .CAFile = ca},
       302,
       "",
       {"Location", "/hello"},
       "",
       nullptr,
       {"tls GET /r1"}},
      {"redirects followed when allowed",
       {.URL = "{tls}/r2", .CAFile = ca, .MaxRedirects = 2},
       200,
       "hello",
       {"X-Reply", "yes"},
       "",
       nullptr,
       {"tls GET /r2", "tls GET /r1", "tls GET /hello"}},
      {"too many redirects",
       {.URL = "{tls}/r2", .CAFile = ca, .MaxRedirects = 1},
       0,
       "",
       {},
       "too many redirects (limit 1)",
       &ErrTooManyRedirects,
       {"tls GET /r2", "tls GET /r1"}},
      {"redirect from https to http",
       {.URL = "{tls}/to-plain", .CAFile = ca, .MaxRedirects = 3},
       0,
       "",
       {},
       "redirect from https to http refused: {plain}/hello",
       &ErrRefusedURL,
       {"tls GET /to-plain"}},
      {"redirect from http to https",
       {.URL = "{plain}/to-tls", .CAFile = ca, .MaxRedirects = 1},
       200,
       "hello",
       {},
       "",
       nullptr,
       {"tls GET /hello", "plain GET /to-tls"}},
      {"credentials stay with the first host",
       {.URL = "{plain}/to-tls",
        .Headers = {{"Authorization", "Bearer s"}},
        .CAFile = ca,
        .MaxRedirects = 1},
       200,
       "hello",
       {},
       "",
       nullptr,
       {"tls GET /hello", "plain GET /to-tls auth"}},
      {"303 turns a POST into a GET",
       {.Method = "POST", .URL = "{tls}/post-see", .Body = "x", .CAFile = ca, .MaxRedirects = 1},
       200,
       "hello",
       {},
       "",
       nullptr,
       {"tls POST /post-see body=x", "tls GET /hello"}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.req.URL = s.Expand(c.req.URL);
    size_t tls_mark = s.tls->Requests().size(), plain_mark = s.plain->Requests().size();
    try {
      Response res = Do(c.req);
      EXPECT_EQ(c.error, "") << "no error";
      EXPECT_EQ(res.Status, c.status);
      EXPECT_EQ(res.Body, c.body);
      if (!c.header.first.empty()) {
        EXPECT_EQ(res.Header(c.header.first), c.header.second);
      }
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(s.Expand(c.error), 0), 0u) << e.what();
      EXPECT_NE(c.error, "");
      if (c.sentinel) {
        EXPECT_TRUE(Is(e, *c.sentinel)) << e.what();
      }
    }
    EXPECT_EQ(s.SeenSince(tls_mark, plain_mark), c.seen);
  }
}

TEST(HTTPClient, SinkTakesTheBodyOfSuccessOnly) {
  Servers& s = Shared();
  std::string got;
  Request req{.URL = s.tls->URL("/large"),
              .MaxBodyBytes = 4 << 20,
              .CAFile = s.pki.ca,
              .Sink = [&](std::string_view piece) { got += piece; }};
  Response res = Do(req);
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, "");
  EXPECT_TRUE(got == Pattern(3 << 20)) << got.size();

  got.clear();
  req.URL = s.tls->URL("/missing");
  res = Do(req);
  EXPECT_EQ(res.Status, 404);
  EXPECT_EQ(res.Body, "not found");
  EXPECT_EQ(got, "");

  // A sink that fails stops the download with its own error.
  req.URL = s.tls->URL("/large");
  req.Sink = [](std::string_view) { throw Error("disk full"); };
  EXPECT_THROW(
      {
        try {
          Do(req);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "disk full");
          throw;
        }
      },
      Error);
  // The thread's handle is fine afterwards.
  req.Sink = nullptr;
  req.URL = s.tls->URL("/hello");
  EXPECT_EQ(Do(req).Body, "hello");
}

TEST(HTTPClient, ThreadsShareNothingAndReuseTheirConnections) {
  HTTPServer srv({{"/n", {.Body = "n"}}});
  constexpr int kThreads = 4, kRequests = 8;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < kRequests; j++) {
        try {
          if (Do({.URL = srv.URL("/n")}).Body == "n") ok++;
        } catch (const std::exception&) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads * kRequests);
  EXPECT_EQ(srv.RequestCount(), kThreads * kRequests);
  EXPECT_LE(srv.ConnectionCount(), kThreads);
}

// A request that waits on a silent server ends when its owner cancels it, long before its limit.
TEST(HTTPClient, CancelledEndsARequestThatWaits) {
  HTTPServer srv({{"/stall", {.Stall = true}}});
  std::atomic<bool> cancel{false};
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.store(true);
  });
  Request req{.URL = srv.URL("/stall"), .Timeout = std::chrono::seconds(60)};
  req.Cancelled = [&] { return cancel.load(); };
  try {
    Do(req);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "request cancelled");
  }
  later.join();
}

TEST(HTTPClient, SizeText) {
  EXPECT_EQ(SizeText(1 << 20), "1 MiB");
  EXPECT_EQ(SizeText(512ull << 20), "512 MiB");
  EXPECT_EQ(SizeText(64 << 10), "64 KiB");
  EXPECT_EQ(SizeText(1000), "1000 bytes");
  EXPECT_EQ(SizeText((1 << 20) + 1), "1048577 bytes");
}

}  // namespace
}  // namespace velk::httpclient
