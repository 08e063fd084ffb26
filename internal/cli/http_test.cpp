#include "internal/cli/http.h"

#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "test/support/http_server.h"

namespace velk::cli {
namespace {

using std::chrono_literals::operator""ms;
using testsupport::HTTPServer;

std::string Fields(const testsupport::LoggedRequest& r) {
  std::string out;
  for (const auto& [k, v] : r.Headers) out += k + ": " + v + "\n";
  return out;
}

TEST(HTTPDo, SendsTheRequestAsBefore) {
  HTTPServer srv({{"/x", {.Status = 201, .Body = "made"}}});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(srv.Port()) + "\n";
  const std::string own = host + "User-Agent: velk-cli\nConnection: close\n";
  struct Case {
    HTTPRequest req;
    std::string fields;  // as the server read them, in order
  };
  for (const auto& c : std::vector<Case>{
           {{.Target = "/x"}, own},
           {{.Method = "POST",
           .Target = "/x?a=1",
           .Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
           .Body = "{}",
           .HasBody = true},
            own + "Content-Type: application/json\nAuthorization: Bearer t\nContent-Length: 2\n"},
           {{.Method = "POST", .Target = "/x", .HasBody = true}, own + "Content-Length: 0\n"},
           {{.Method = "DELETE", .Target = "/x", .HasBody = true}, own},
           {{.Method = "POST", .Target = "/x", .Body = "unsent"}, own},
           {{.Target = "/x", .Headers = {{"user-agent", "other"}}},
            host + "Connection: close\nuser-agent: other\n"},
       }) {
    size_t before = srv.Requests().size();
    HTTPResponse res = HTTPDo(srv.Port(), c.req, 5000ms);
    EXPECT_EQ(res.Status, 201);
    EXPECT_EQ(res.Body, "made");
    auto log = srv.Requests();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back().Method, c.req.Method);
    EXPECT_EQ(log.back().Target, c.req.Target);
    EXPECT_EQ(Fields(log.back()), c.fields) << c.req.Method << " " << c.req.Target;
    EXPECT_EQ(log.back().Body, c.req.HasBody ? c.req.Body : "");
  }
  // Nothing the caller gives can add a line to the request.
  EXPECT_THROW(HTTPDo(srv.Port(), {.Target = "/x", .Headers = {{"X", "a\r\nB: c"}}}, 5000ms),
               Error);
  EXPECT_THROW(HTTPDo(srv.Port(), {.Target = "/x HTTP/1.1\r\nB: c\r\n"}, 5000ms), Error);
}

// Every answer is raw bytes from the server, which then closes the connection.
struct AnswerCase {
  std::string raw;
  int status = 0;  // wanted when error is empty
  std::string body;
  std::string error{};  // the wanted failure text
};

std::vector<AnswerCase> AnswerCases() {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  return {
      {ok + "Content-Length: 5\r\n\r\nhello", 200, "hello"},
      {ok + "Content-Length: 5\r\n\r\nhello and more", 200, "hello"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n0\r\nT: 1\r\n\r\n",
       200, "hello world"},
      {"HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nall of it", 404, "all of it"},
      {"HTTP/1.1 204 No Content\r\nX: y\r\n\r\n", 204, ""},
      {"HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nok", 200, "ok"},
      {ok + "Spaced:  a \r\nEmpty:\r\n\r\nx", 200, "x"},
      {"", 0, "", "end of stream"},
      {"HTTP/1.1 200 OK\r\nContent-Le", 0, "", "partial message"},
      {ok + "Content-Length: 10\r\n\r\nshort", 0, "", "partial message"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", 0, "", "partial message"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 0, "", "partial message"},
      {"garbage\r\n\r\n", 0, "", "bad version"},
      {"HTTP/2 200\r\n\r\n", 0, "", "bad version"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", 0, "", "bad status"},
      {"HTTP/1.1 20\r\n\r\n", 0, "", "bad status"},
      {"HTTP/1.1 099 Low\r\n\r\n", 0, "", "bad status"},
      {"HTTP/1.1 2000 OK\r\n\r\n", 0, "", "bad status"},
      {ok + "no colon\r\n\r\n", 0, "", "bad field"},
      {ok + ": empty name\r\n\r\n", 0, "", "bad field"},
      {ok + "Bad Name: x\r\n\r\n", 0, "", "bad field"},
      {ok + "X: a" + std::string(1, '\0') + "b\r\n\r\n", 0, "", "bad value"},
      {ok + "Content-Length: -1\r\n\r\n", 0, "", "bad Content-Length"},
      {ok + "Content-Length: 1 2\r\n\r\n", 0, "", "bad Content-Length"},
      {ok + "Content-Length: 99999999999999999999999\r\n\r\n", 0, "", "bad Content-Length"},
      {ok + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 0, "", "bad Content-Length"},
      {ok + "Content-Length: 600000000\r\n\r\n", 0, "", "body limit exceeded"},
      {ok + "Transfer-Encoding: gzip\r\n\r\n", 0, "", "bad transfer encoding"},
      {ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 0, "", "bad chunk"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n\r\n", 0, "", "bad chunk"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n", 0, "", "bad chunk"},
      {ok + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffff\r\n", 0, "", "body limit exceeded"},
      {ok + "Transfer-Encoding: chunked\r\n\r\n1" + std::string(5000, '0') + "\r\n", 0, "",
       "bad chunk"},
      {ok + "X: " + std::string(70000, 'a') + "\r\n\r\n", 0, "", "header limit exceeded"},
      {ok + std::string(70000, '\n'), 0, "", "header limit exceeded"},
  };
}

TEST(HTTPDo, ReadsAnswersAndRefusesMalformedOnes) {
  auto cases = AnswerCases();
  std::map<std::string, testsupport::Reply> replies;
  for (size_t i = 0; i < cases.size(); i++) {
    // An empty answer is a hang-up: the connection closes before a byte.
    replies["/" + std::to_string(i)] = {.Hangup = cases[i].raw.empty(), .Raw = cases[i].raw};
  }
  HTTPServer srv(replies);
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.raw.substr(0, 60));
    try {
      HTTPResponse res = HTTPDo(srv.Port(), {.Target = "/" + std::to_string(i)}, 5000ms);
      EXPECT_EQ(c.error, "") << "no error";
      EXPECT_EQ(res.Status, c.status);
      EXPECT_EQ(res.Body, c.body);
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// Every cut and every damaged byte of a good answer is read or refused, never a crash (the
// sanitizers of the test build watch the reads).
TEST(HTTPDo, SurvivesTruncatedAndDamagedAnswers) {
  const std::string good =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\n{\"a\"\r\n3;e\r\n:1}\r\n0\r\n\r\n";
  std::vector<std::string> variants;
  for (size_t cut = 1; cut < good.size(); cut++) variants.push_back(good.substr(0, cut));
  for (size_t at = 0; at < good.size(); at++) {
    for (char c : {'\0', '\n', ':', 'f', ' '}) {
      std::string v = good;
      v[at] = c;
      variants.push_back(v);
    }
  }
  std::map<std::string, testsupport::Reply> replies;
  for (size_t i = 0; i < variants.size(); i++)
    replies["/" + std::to_string(i)] = {.Raw = variants[i]};
  HTTPServer srv(replies);
  int answered = 0;
  for (size_t i = 0; i < variants.size(); i++) {
    try {
      HTTPResponse res = HTTPDo(srv.Port(), {.Target = "/" + std::to_string(i)}, 5000ms);
      EXPECT_GE(res.Status, 100);
      EXPECT_LE(res.Body.size(), good.size());
      answered++;
    } catch (const Error&) {
    }
  }
  EXPECT_GT(answered, 0);
  EXPECT_EQ(srv.RequestCount(), static_cast<int>(variants.size()));
}

TEST(HTTPDo, TransportFailures) {
  HTTPServer srv({{"/stall", {.Stall = true}}, {"/slow", {.Body = "late", .Delay = 2000ms}}});
  struct Case {
    int port;
    std::string target;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{srv.Port(), "/stall", "timeout awaiting response"},
                                         {srv.Port(), "/slow", "timeout awaiting response"},
                                         {1, "/", "Connection refused"}}) {
    try {
      HTTPDo(c.port, {.Target = c.target}, 200ms);
      ADD_FAILURE() << c.target << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.target;
    }
  }
  EXPECT_TRUE(ProbePort(srv.Port(), 1000ms));
  EXPECT_FALSE(ProbePort(1, 1000ms));
}

}  // namespace
}  // namespace velk::cli
