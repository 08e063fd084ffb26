#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "internal/base/fs.h"
#include "internal/cli/client.h"
#include "internal/cli/envelope.h"
#include "internal/cli/help.h"
#include "internal/cli/pidfile.h"
#include "internal/cli/portcheck.h"
#include "internal/cli/render.h"
#include "internal/config/config.h"
#include "internal/identity/identity.h"

namespace velk::cli {
namespace {

using namespace std::chrono_literals;

// The significant digits of a number's text: no sign, point, exponent, or outer zeros.
std::string SignificantDigits(std::string_view text) {
  text = text.substr(0, text.find('e'));
  std::string d;
  for (char c : text) {
    if (c >= '0' && c <= '9') d += c;
  }
  size_t first = d.find_first_not_of('0');
  return first == std::string::npos ? "" : d.substr(first, d.find_last_not_of('0') + 1 - first);
}

// goFloat shows the shortest digits that read back as the same number: those of
// std::to_chars's shortest form, over random bit patterns and every decimal scale.
TEST(GoFloat, ShortestRoundTripDigits) {
  std::vector<double> xs = {1,        -1,     0.1,         1e-4,
                            9.999e-5, 123456, 1e6,         999999.5,
                            1e21,     1e22,   5e-324,      1.7976931348623157e308,
                            2.5,      100,    0.001,       1234.5678,
                            1e15,     1e16,   -0.000123456};
  std::mt19937_64 rng(7);
  while (xs.size() < 100000) {
    uint64_t bits = rng();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (std::isfinite(x) && x != 0) xs.push_back(x);
  }
  for (int e = -320; e <= 308; e++)
    xs.push_back(std::strtod(("3.25e" + std::to_string(e)).c_str(), nullptr));
  for (double x : xs) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string shortest(buf, r.ptr);
    std::string shown = goFloat(x);
    ASSERT_EQ(SignificantDigits(shown), SignificantDigits(shortest)) << shortest;
    ASSERT_EQ(std::strtod(shown.c_str(), nullptr), x) << shown;
  }
  EXPECT_EQ(goFloat(1e6), "1e+06");
  EXPECT_EQ(goFloat(123456), "123456");
  EXPECT_EQ(goFloat(0.0001), "0.0001");
  EXPECT_EQ(goFloat(-1.5e-5), "-1.5e-05");
  EXPECT_EQ(goFloat(2.5), "2.5");
}

TEST(FormatAPIError, BothShapesAndRawFallback) {
  struct Case {
    int status;
    std::string body, want;
  };
  for (const auto& c : std::vector<Case>{
           {404, R"({"message":"no such task","suggestion":"velk board"})",
            "no such task\n  💡 Suggestion: velk board"},
           {400, R"({"message":"m","suggestion":"s","example":"e","doc_url":"d"})",
            "m\n  💡 Suggestion: s\n  📋 Example:    e\n  📖 Docs:       d"},
           {409, R"({"code":"ANS-1011","name":"alice"})",
            "Name \"alice\" is already registered by another agent.\n  → try: velk resolve alice "
            "— see who owns it"},
           {400, R"({"code":"ANS-1004","error":"bad signature","detail":"sig"})",
            "bad signature: sig"},
           {400, R"({"code":"ANS-1004"})", "ANS-1004"},
           {400, R"({"code":"ANS-1012","name":"root"})",
            "Name \"root\" is reserved (system / well-known)."},
           {500, "boom", "HTTP 500: boom"},
           {500, R"({"message":""})", R"(HTTP 500: {"message":""})"},
           {500, R"({"message":5})", R"(HTTP 500: {"message":5})"},
           {502, "[1,2]", "HTTP 502: [1,2]"},
           {500, "", "HTTP 500: "},
       }) {
    auto e = formatAPIError(c.status, c.body);
    EXPECT_EQ(e.message(), c.want) << c.body;
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.body(), c.body);
  }
}

TEST(TranslateANSError, TooShortStripsSchemeAndClassifies) {
  auto [msg, hint] = translateANSError("ANS-1010", "", "", "agent://bob");
  EXPECT_EQ(msg.rfind("Name \"bob\"", 0), 0u) << msg;
  EXPECT_NE(msg.find("is too short"), std::string::npos);
  EXPECT_NE(msg.find("at least 5 characters"), std::string::npos) << "the policy enforced";
  EXPECT_EQ(hint, "velk register --confirm <longer-name>");
  auto c = classifyCLIError(msg + "\n  → try: " + hint);
  EXPECT_EQ(c.Kind, "name-too-short");
  EXPECT_EQ(c.Code, "ANS-1010");
  EXPECT_EQ(c.Msg, msg);
  ASSERT_EQ(c.Next.size(), 1u);
  EXPECT_EQ(c.Next[0].Cmd, hint);
  // A code of another length is never one of the four.
  EXPECT_EQ(translateANSError("ANS-10100", "x", "", "n").first, "x");
}

TEST(ClassifyCLIError, Kinds) {
  struct Case {
    std::string text, kind, code;
  };
  for (const auto& c : std::vector<Case>{
           {"invalid task id \"x\"", "invalid-task-id", ""},
           {"task abc not found locally — gossip may not have arrived", "task-not-found-locally",
            ""},
           {"Name \"a\" is already registered by another agent.", "name-already-taken", "ANS-1011"},
           {"Name \"a\" is reserved (system / well-known).", "name-reserved", "ANS-1012"},
           {"Name \"a\" has an invalid format (use a-z)", "invalid-name-format", "ANS-1013"},
           {"the name is too short", "error", ""},
           {"unknown task subcommand: x", "unknown-subcommand", ""},
           {"unknown svc subcommand: x", "unknown-subcommand", ""},
           {"usage: velk ping <peer-id>", "usage", ""},
           {"cannot reach daemon: Connection refused", "daemon-unreachable", ""},
           {"unauthorized: missing or invalid API token", "unauthorized", ""},
           {"something else", "error", ""},
       }) {
    auto got = classifyCLIError(c.text);
    EXPECT_EQ(got.Kind, c.kind) << c.text;
    EXPECT_EQ(got.Code, c.code) << c.text;
    EXPECT_TRUE(got.Next.empty());
  }
}

TEST(Envelope, ErrorOnlyWithEscapes) {
  Envelope e;
  e.Error = EnvelopeError{"usage", "", "use <name> & more", {}};
  EXPECT_EQ(EncodeEnvelope(e),
            "{\n  \"error\": {\n    \"kind\": \"usage\",\n    \"msg\": \"use \\u003cname\\u003e "
            "\\u0026 more\"\n  }\n}\n");
  Envelope full;
  full.Data = nlohmann::json{{"x", 1}};
  full.Next = {{"velk status", ""}};
  full.Undo = UndoHint{true, "", 0, ""};
  full.Warnings = {"w"};
  EXPECT_EQ(EncodeEnvelope(full),
            "{\n  \"data\": {\n    \"x\": 1\n  },\n  \"next\": [\n    {\n      \"cmd\": \"velk "
            "status\"\n    }\n  ],\n  \"undo\": {\n    \"available\": true\n  },\n  \"warnings\": "
            "[\n    \"w\"\n  ]\n}\n");
}

TEST(NextBlock, FiltersAndPads) {
  EXPECT_EQ(
      FormatNextBlock(
          {{"velk status", ""}, {" velk help ", ""}, {"velkx", ""}, {"status", ""}, {"", ""}}),
      "\nNext:\n  → velk status\n  → velk help\n");
  EXPECT_EQ(FormatNextBlock({{"velk status", "a"}, {"velk quickstart", "b"}}),
            "\nNext:\n  → velk status     — a\n  → velk quickstart — b\n");
  EXPECT_EQ(FormatNextBlock({{"nope", "x"}}), "");
  // Width counts characters, not bytes.
  EXPECT_EQ(FormatNextBlock({{"velk é", "a"}, {"velk ab", "b"}}),
            "\nNext:\n  → velk é  — a\n  → velk ab — b\n");
}

TEST(TaskIDGate, OnlyWriteVerbsOnOtherTasks) {
  ::setenv("VELK_TASK_ID", "  T1 ", 1);
  EXPECT_FALSE(EnforceTaskIDEnvGate("claim", "T1"));
  auto refused = EnforceTaskIDEnvGate("claim", " T2");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->TargetTaskID, "T2");
  EXPECT_EQ(refused->EnvTaskID, "T1");
  EXPECT_NE(refused->Error().find("velk-cli refused: task claim targets task T2"),
            std::string::npos);
  EXPECT_FALSE(EnforceTaskIDEnvGate("get", "T2"));
  EXPECT_FALSE(EnforceTaskIDEnvGate("claim", ""));
  ::unsetenv("VELK_TASK_ID");
  EXPECT_FALSE(EnforceTaskIDEnvGate("claim", "T2"));
  EXPECT_EQ(TaskWriteVerbs.size(), 17u);
}

TEST(Suggestions, DistanceAndRanking) {
  EXPECT_EQ(LevenshteinDistance("stauts", "status", 2), 2);
  EXPECT_EQ(LevenshteinDistance("x", "status", 2), 3);
  EXPECT_EQ(LevenshteinDistance("", "abc", 5), 3);
  EXPECT_EQ(LevenshteinDistance("abc", "abc", 0), 0);
  EXPECT_EQ(LevenshteinDistance("abcdef", "uvwxyz", 2), 3);
  using V = std::vector<std::string>;
  EXPECT_EQ(SuggestCommands("stauts", CommandWords()), V{"status"});
  EXPECT_EQ(SuggestCommands("hlep", CommandWords()), (V{"help", "rep"}));
  EXPECT_EQ(SuggestCommands("lg", CommandWords()), (V{"lb", "log", "id"}));
  EXPECT_EQ(SuggestCommands("zzzzzzzzzz", CommandWords()), V{});
  EXPECT_EQ(CommandWords().size(), 60u);
}

TEST(HelpSearch, ScoresAndErrors) {
  EXPECT_EQ(scoreMatch("status", "velk status", "show daemon status (version, peers, uptime)"),
            145);
  EXPECT_EQ(scoreMatch("velk peers", "velk peers", "list connected libp2p peers"),
            1100 + 30 + 30 + 5 + 20);
  auto hits = SearchHelp("status");
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].cmd, "velk status");
  EXPECT_LE(SearchHelp("velk").size(), 8u);
  try {
    SearchHelp("   ");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "usage: velk help <query>\n  → e.g.: velk help send message");
  }
  try {
    SearchHelp("qqqqqq\"");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "no command matches \"qqqqqq\\\"\"\n  → try: velk help (full list)");
  }
}

TEST(Completion, ScriptsAndErrors) {
  auto bash = CompletionScript("bash");
  EXPECT_NE(bash.find("complete -F _velk_completion velk"), std::string::npos);
  EXPECT_NE(bash.find("api approve balance bid"), std::string::npos);  // sorted
  EXPECT_EQ(CompletionScript("zsh").rfind("#compdef velk\n", 0), 0u);
  EXPECT_NE(CompletionScript("fish").find("-a whoami\n"), std::string::npos);
  auto msg = [](std::string_view s) {
    try {
      CompletionScript(s);
    } catch (const Error& e) {
      return e.message();
    }
    return std::string();
  };
  EXPECT_EQ(msg("tcsh"), "unsupported shell \"tcsh\"\n  → try one of: bash, zsh, fish");
  EXPECT_EQ(msg("Bash"), "unsupported shell \"Bash\"\n  → try one of: bash, zsh, fish");
  EXPECT_EQ(msg(""),
            "usage: velk completion {bash|zsh|fish}\n  → e.g.: velk completion bash > "
            "/etc/bash_completion.d/velk");
}

TEST(Render, Numbers) {
  EXPECT_EQ(fmtNum(3), "3");
  EXPECT_EQ(fmtNum(2.5), "2.5");
  EXPECT_EQ(fmtNum(-0.5), "-0.5");
  EXPECT_EQ(fmtNum(1.005), "1");
  EXPECT_EQ(fmtNum(std::nan("")), "NaN");
  EXPECT_EQ(str(nlohmann::json()), "");
  EXPECT_EQ(str(nlohmann::json(4.0)), "4");
  EXPECT_EQ(str(nlohmann::json("t")), "t");
  EXPECT_EQ(fmtScore(nlohmann::json(0.25)), "0.25");
}

TEST(Render, Uptime) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"3725s", "1h2m5s"},
                                         {"2h", "2h0m0s"},
                                         {"90", "1m30s"},
                                         {"45.9", "45s"},
                                         {"60", "1m0s"},
                                         {"0", "0s"},
                                         {"1.5h", "1h30m0s"},
                                         {"abc", "abc"},
                                         {"", ""},
                                         {"5x", "5x"}}) {
    EXPECT_EQ(formatUptime(c.in), c.want) << c.in;
  }
}

TEST(Render, DefaultTextForm) {
  using nlohmann::json;
  struct Case {
    json in;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{3, "3"},
                                         {1.5, "1.5"},
                                         {123456, "123456"},
                                         {1000000, "1e+06"},
                                         {1234567.0, "1.234567e+06"},
                                         {0.0001, "0.0001"},
                                         {0.00001, "1e-05"},
                                         {-2.25, "-2.25"},
                                         {nullptr, "<nil>"},
                                         {json::array({"a", 2}), "[a 2]"},
                                         {true, "true"}}) {
    EXPECT_EQ(vText(c.in), c.want) << c.in.dump();
  }
  EXPECT_EQ(vMember(json::object(), "x"), "<nil>");
  EXPECT_EQ(shorten("abcdef", 4), "abc…");
  EXPECT_EQ(shorten("abcd", 4), "abcd");
}

// A cut never splits a character; bytes that begin none are cut like any other.
TEST(Render, ShortenIsUTF8Safe) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"h\xc3\xa9llo", 3, "h…"},          // é (2 bytes) would be split
           {"h\xc3\xa9llo", 4, "h\xc3\xa9…"},  // é fits
           {"a\xe2\x82\xac"
            "bc",
            3, "a…"},  // € (3 bytes)
           {"a\xe2\x82\xac"
            "bc",
            4, "a…"},
           {"a\xe2\x82\xac"
            "bc",
            5, "a\xe2\x82\xac…"},
           {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 5, "\xf0\x9f\x98\x80…"},  // emoji
           {"\xf0\x9f\x98\x80xyz", 3, "…"},
           {"ab\x80\x80\x80\x80"
            "cd",
            5, "ab\x80\x80…"},  // stray continuation bytes
           {"ab\xff"
            "cdef",
            4, "ab\xff…"},         // a byte that is never UTF-8
           {"abc\xe2", 3, "ab…"},  // a cut-off lead byte at the end
       }) {
    EXPECT_EQ(shorten(c.in, c.limit), c.want) << c.in << " " << c.limit;
  }
  EXPECT_EQ(utf8Prefix("a\xe2\x82\xac", 2), "a");
  EXPECT_EQ(utf8Prefix("\xe2\x82\xac", 0), "");
}

TEST(Render, TabWriterAlignsByCharacters) {
  TabWriter tw;
  tw.Write("ID\tNOTE\tX\n");
  tw.Write("long-id\tnöte…\tlast cell free\n");
  tw.Write("a\tb");
  EXPECT_EQ(tw.Flush(),
            "ID       NOTE   X\n"
            "long-id  nöte…  last cell free\n"
            "a        b\n");
}

// Answers to questions come line by line from standard input, as std::getline gave them: the
// newline dropped, spaces and a carriage return kept, and the rest at end of input.
TEST(Render, ReadLineTakesOneLineOfStandardInput) {
  auto path = std::filesystem::temp_directory_path() / ("readline-" + std::to_string(::getpid()));
  std::ofstream(path) << " EXILE \r\n\nnöte…\nno newline";
  ASSERT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
  for (const char* want : {" EXILE \r", "", "nöte…", "no newline", "", ""}) {
    EXPECT_EQ(ReadLine(), want);
  }
  std::filesystem::remove(path);
}
TEST(Logs, LineTimeStamps) {
  struct Case {
    std::string line;
    bool stamped;
  };
  for (const auto& c : std::vector<Case>{{"2026-01-02T03:04:05Z [p2p] up", true},
                                         {"2026-01-02T03:04:05.123+02:00 x", true},
                                         {"2026-01-02T03:04:05Z", false},  // no blank after it
                                         {"2026/01/02 03:04:05 [p2p] legacy", false},
                                         {"[p2p] 2026-01-02T03:04:05Z later", false},
                                         {"", false}}) {
    EXPECT_EQ(parseLogTime(c.line).has_value(), c.stamped) << c.line;
  }
}

TEST(AnsiStripper, SequencesAcrossWrites) {
  ansiStripper s(-1);
  s.Write("a\x1b[3");
  s.Write("1mred\x1b[0m b");
  s.Write("\x1b(B c\x1b");
  EXPECT_EQ(s.captured(), "ared b\x1b(B c");
  s.Write("[1mX");
  EXPECT_EQ(s.captured(), "ared b\x1b(B cX");
  ansiStripper t(-1);
  t.Write("\x1b[");
  t.Write("12;3");
  t.Write("4Hz");
  EXPECT_EQ(t.captured(), "z");
}

TEST(RenderNames, ShortFormsWithoutDaemon) {
  Client c = NewClient(1);  // nothing listens on port 1
  std::string did(56, 'd');
  EXPECT_EQ(c.RenderDID(did), std::string(16, 'd') + "…");
  EXPECT_EQ(c.RenderDID(std::string(17, 'd')), std::string(17, 'd'));
  EXPECT_EQ(c.RenderPeerID(std::string(52, 'p')), std::string(12, 'p') + "…");
  EXPECT_EQ(c.RenderDID(""), "");
  c.JSONOutput = true;
  EXPECT_EQ(c.RenderDID(did), did);
  EXPECT_FALSE(c.fastResolveLocal("agent://nobody"));
}

TEST(Client, UnreachableDaemonIsWrapped) {
  Client c = NewClient(1);
  try {
    c.get("/api/status");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot reach daemon: ", 0), 0u) << e.what();
    EXPECT_NE(e.cause(), nullptr);
    EXPECT_EQ(classifyCLIError(e.what()).Kind, "daemon-unreachable");
  }
  EXPECT_EQ(c.fetchMyBalance(), 0);
}

// Argument errors of velk auth are returned before any request (the client's port has no
// daemon, so a request would fail differently).
TEST(Auth, ArgumentErrorsBeforeAnyRequest) {
  Client c = NewClient(1);
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  for (const auto& k : std::vector<Case>{
           {{"bogus"}, "unknown auth subcommand: bogus\nRun 'velk auth help' for usage"},
           {{"token", "mint"}, "unknown auth token subcommand: mint"},
           {{"token", "create", "--note", "x", "--scope"},
            "--scope is required (e.g. --scope trigger,dm or --scope admin)"},
           {{"token", "create", "--scope", " , ,"},
            "--scope is required (e.g. --scope trigger,dm or --scope admin)"},
           {{"token", "create", "--scope", "dm", "--ttl", "3d"},
            "bad --ttl \"3d\": unknown unit \"d\" in duration \"3d\""},
           {{"token", "create", "--scope", "dm", "--ttl", "72"},
            "bad --ttl \"72\": missing unit in duration \"72\""},
           {{"token", "revoke"}, "usage: velk auth token revoke <id>"},
       }) {
    try {
      c.Auth(k.words);
      ADD_FAILURE() << k.words[0];
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), k.err);
    }
  }
}

// A loopback server that answers every request with one status and body.
class OneAnswerServer {
 public:
  OneAnswerServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneAnswerServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  void Set(int status, std::string body) {
    std::lock_guard l(mu_);
    status_ = status;
    body_ = std::move(body);
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string out;
      {
        std::lock_guard l(mu_);
        out = "HTTP/1.1 " + std::to_string(status_) +
              " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
              std::to_string(body_.size()) + "\r\n\r\n" + body_;
      }
      (void)!::write(c, out.data(), out.size());
      ::close(c);
    }
  }
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
};

// Whatever the daemon answers, the node's commands return or throw velk errors; the
// sanitizers would end this test on any undefined behaviour.
TEST(NodeCommands, GarbageAnswersNeverCrash) {
  OneAnswerServer srv;
  const std::vector<std::string> bodies = {
      "",
      "{",
      "null",
      "[1,\"x\",null]",
      R"({"did":5,"peers":"many","listen_addrs":"no","orgs":{},"cas_quota_mb":1e308,)"
      R"("cas_size_mb":"1e308","uptime":[1],"version":{"a":1},"count":-1e300})",
      R"([{"peer_id":null,"TraceID":[1],"Status":1e300,"StartTS":"2026-01-01T00:00:00Z",)"
      R"("EndTS":"0001-01-01T00:00:00Z","method":7,"scopes":"x","token":5,)"
      R"("expires_at":"9999-12-31T23:59:59Z","created_at":"2026-13-45T25:61:61Z"}])",
      R"({"ok":"yes","count":1e300,"storage_mb":-5,"storage_used_mb":"nan","peers":1e300,)"
      R"("active_blackboards":1e-300,"scopes":[{"x":1}],"expires_at":"2026-01-01T00:00:00Z"})",
  };
  // The renderings go to /dev/null; only the outcome matters here.
  std::fflush(stdout);
  int saved = ::dup(1);
  int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);
  for (bool machine : {false, true}) {
    Client c = NewClient(srv.port());
    c.JSONOutput = machine;
    const std::vector<std::function<void()>> commands = {
        [&] { c.Status(); },
        [&] { c.WhoAmI(); },
        [&] { c.Api(); },
        [&] { c.Peers(); },
        [&] { c.Ping("x"); },
        [&] { c.Traces(); },
        [&] { c.Shutdown(); },
        [&] { c.DoctorOpts(machine); },
        [&] { c.Init("somebody", "d", {"a"}); },
        [&] {
          c.Auth({"token", "list"});
        },
        [&] {
          c.Auth({"token", "create", "--scope", "dm", "--ttl", "1h"});
        },
        [&] {
          c.Auth({"token", "print", "--scope", "dm"});
        },
    };
    for (const auto& body : bodies) {
      for (int status : {200, 500}) {
        srv.Set(status, body);
        for (const auto& run : commands) {
          try {
            run();
          } catch (const Error&) {
          } catch (const nlohmann::json::exception&) {
            // a decoding failure that the command returns as its error
          }
        }
      }
    }
  }
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null_fd);
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("velk-cli-token-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    data_ = root_ / "data";
    home_ = root_ / "home";
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(home_ / ".velk");
    ::chmod(data_.c_str(), 0700);
    ::chmod((home_ / ".velk").c_str(), 0700);
    ::setenv("VELMORA_DATA_DIR", data_.c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("VELMORA_API_TOKEN");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void Put(const std::filesystem::path& p, const std::string& s) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << s;
  }
  std::filesystem::path root_, data_, home_;
};

TEST_F(TokenTest, EnvironmentUnchangedFilesTrimmed) {
  ::setenv("VELMORA_API_TOKEN", "  tok  ", 1);
  Put(data_ / "api_token", "file");
  EXPECT_EQ(loadAPIToken(), "  tok  ");
  ::unsetenv("VELMORA_API_TOKEN");
  Put(data_ / "api_token", "  file-token\n");
  EXPECT_EQ(loadAPIToken(), "file-token");
  Put(data_ / "api_token", " \n\t");
  Put(data_ / "agent_token", "agent\n");
  EXPECT_EQ(loadAPIToken(), "agent");
}

TEST_F(TokenTest, HomeInstallationOnlyWithoutIdentity) {
  Put(home_ / ".velk" / "api_token", "home-token");
  Put(home_ / ".velk" / "velk" / "identity.json", R"({"did":"did:key:zHome"})");
  auto src = discoverAPIToken();
  EXPECT_EQ(src.Token, "home-token");
  EXPECT_EQ(src.ExpectedDID, "did:key:zHome");
  Put(data_ / "velk" / "identity.json", R"({"did":"did:key:zData"})");
  EXPECT_EQ(loadAPIToken(), "");
}

TEST_F(TokenTest, NeverFromWorldWritableFolder) {
  Put(home_ / ".velk" / "api_token", "planted");
  ::chmod((home_ / ".velk").c_str(), 0777);
  EXPECT_EQ(discoverAPIToken().Folder.find("/.velk"), std::string::npos);
  EXPECT_NE(loadAPIToken(), "planted");
}

TEST_F(TokenTest, TokenIsBoundToTheDIDOfItsInstallation) {
  auto id = identity::LoadOrGenerate();  // writes the data folder's identity file
  Put(data_ / "api_token", "t");
  EXPECT_EQ(readLocalDID(), id.DID);
  auto src = discoverAPIToken();
  EXPECT_EQ(src.Token, "t");
  EXPECT_EQ(src.ExpectedDID, id.DID);
}

TEST(PathHint, Cases) {
  EXPECT_EQ(PathHintText("/usr/bin/velk", "", "/root", ""), "");
  EXPECT_EQ(PathHintText("/opt/x/velk", "/a:/opt/x", "/root", ""), "");
  auto t = PathHintText("/root/bin/velk", "/usr/bin", "/root", "/usr/bin/zsh");
  EXPECT_NE(t.find("  ⓘ tip: velk is at /root/bin/velk\n"), std::string::npos);
  EXPECT_NE(t.find("export PATH=$HOME/bin:$PATH' >> ~/.zshrc && source ~/.zshrc"),
            std::string::npos);
  EXPECT_NE(PathHintText("/x/velk", "", "", "/bin/bash").find("~/.bashrc && source ~/.bashrc"),
            std::string::npos);
}

TEST(PortConflict, Explanations) {
  PortCheckResult r;
  r.Endpoint = "http://127.0.0.1:3998";
  r.DataDir = "/d";
  r.IsVelkDaemon = true;
  r.RemoteDID = std::string(18, 'r');
  r.LocalDID = std::string(17, 'l');
  auto t = ExplainPortConflictText(r);
  EXPECT_NE(t.find("      kind:     velk daemon, did=" + std::string(16, 'r') + "…\n"),
            std::string::npos);
  EXPECT_NE(t.find("      your did: " + std::string(17, 'l') + "\n"), std::string::npos);
  EXPECT_NE(t.find("    4. set api_port to a free port in /d/config.json\n"), std::string::npos);
  r.IsVelkDaemon = false;
  EXPECT_NE(ExplainPortConflictText(r).find("kind:     unknown (does not respond like velk)"),
            std::string::npos);
  r.SameDID = true;
  EXPECT_EQ(ExplainPortConflictText(r), "");
}

TEST(Escaping, QueryAndPath) {
  EXPECT_EQ(QueryEscape("a b&c/d"), "a+b%26c%2Fd");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
}

TEST(Takeover, FindsTheListeningProcess) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_EQ(findListenerPID(ntohs(a.sin_port)), ::getpid());
  ::close(fd);
}

TEST(Takeover, NoListener) {
  try {
    findListenerPID(1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "no listener PID found for port 1");
  }
}

TEST(PIDFile, CommandLineEnvironmentAndText) {
  using std::string_literals::operator""s;
  struct Line {
    std::string cmdline, exe;
    bool want;
  };
  for (const auto& c :
       std::vector<Line>{{"/usr/local/bin/velk\0daemon\0"s, "/usr/local/bin/velk", true},
                         {"velk\0--json\0daemon\0--force\0"s, "/opt/velk", true},
                         {"/x/velk\0daemon\0"s, "/x/velk (deleted)", true},
                         {"./v\0daemon\0"s, "/home/u/bin/velk", true},
                         {"./v\0daemon\0"s, "/home/u/bin/velk-daemon", true},
                         {"./v\0status\0"s, "/home/u/bin/velk-daemon", false},
                         {"velk\0status\0"s, "/usr/bin/velk", false},
                         {"velk\0"s, "/usr/bin/velk", false},
                         {"sleep\060\0"s, "/usr/bin/sleep", false},
                         {"/bin/sh\0-c\0velk daemon\0"s, "/usr/bin/dash", false},
                         {"python3\0velk\0daemon\0"s, "/usr/bin/python3.11", false},
                         {"daemon\0velk\0"s, "/usr/bin/daemon", false},
                         {""s, "", false}}) {
    EXPECT_EQ(isVelkDaemonCommandLine(c.cmdline, c.exe), c.want) << c.cmdline << " | " << c.exe;
  }
  const std::string env = "HOME=/h\0VELMORA_DATA_DIR_X=no\0VELMORA_DATA_DIR=/d\0E=\0"s;
  EXPECT_EQ(environValue(env, "VELMORA_DATA_DIR"), "/d");
  EXPECT_EQ(environValue(env, "HOME"), "/h");
  EXPECT_EQ(environValue(env, "E"), "");
  EXPECT_EQ(environValue(env, "PATH"), std::nullopt);
  struct Text {
    std::string text;
    std::optional<int> want;
  };
  for (const auto& c : std::vector<Text>{{"123", 123},
                                         {" 77\n", 77},
                                         {"0", std::nullopt},
                                         {"-5", std::nullopt},
                                         {"12a", std::nullopt},
                                         {"", std::nullopt},
                                         {"99999999999", std::nullopt},
                                         {"2147483648", std::nullopt}}) {
    EXPECT_EQ(parsePIDText(c.text), c.want) << c.text;
  }
}

// A stand-in for a daemon: cat copied under the name velk and run as "velk - daemon", which
// waits on its standard input, with the given environment and working folder.
class FakeVelkDaemon {
 public:
  FakeVelkDaemon(const std::string& bin_dir, const std::vector<std::string>& env,
                 const std::string& cwd) {
    const std::string exe = bin_dir + "/velk";
    if (!std::filesystem::exists(exe)) std::filesystem::copy_file("/bin/cat", exe);
    ::chmod(exe.c_str(), 0755);
    int in[2];
    EXPECT_EQ(::pipe(in), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::close(in[1]);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>("-"),
                              const_cast<char*>("daemon"), nullptr};
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    stdin_ = in[1];
    // Until exec has happened the child is still this test program.
    for (int i = 0; i < 400; i++) {
      auto cmd = fs::ReadFile("/proc/" + std::to_string(pid_) + "/cmdline");
      if (cmd && cmd->find("daemon") != std::string::npos) break;
      std::this_thread::sleep_for(5ms);
    }
  }
  ~FakeVelkDaemon() {
    ::close(stdin_);
    ::waitpid(pid_, nullptr, 0);
  }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int stdin_ = -1;
};

TEST(PIDFile, TrustsOnlyAVelkDaemonOnThisDataFolder) {
  const std::string root = testing::TempDir() + "/pidfile-" + std::to_string(::getpid());
  std::filesystem::remove_all(root);
  const std::string data = root + "/data", other = root + "/other", home = root + "/home";
  for (const auto& d : {data, other, home + "/.velk", root + "/bin"}) {
    std::filesystem::create_directories(d);
  }
  {
    FakeVelkDaemon d(root + "/bin", {"VELMORA_DATA_DIR=" + data}, "/");
    EXPECT_TRUE(IsDaemonOf(d.pid(), data));
    EXPECT_TRUE(IsDaemonOf(d.pid(), root + "/bin/../data"));
    EXPECT_FALSE(IsDaemonOf(d.pid(), other));
  }
  {
    FakeVelkDaemon d(root + "/bin", {"VELMORA_DATA_DIR=data"}, root);  // relative to its folder
    EXPECT_TRUE(IsDaemonOf(d.pid(), data));
    EXPECT_FALSE(IsDaemonOf(d.pid(), other));
  }
  if (config::DataDirFor(nullptr, home.c_str()) == home + "/.velk") {  // not in a container
    FakeVelkDaemon d(root + "/bin", {"HOME=" + home}, "/");            // the folder its home gives
    EXPECT_TRUE(IsDaemonOf(d.pid(), home + "/.velk"));
    EXPECT_FALSE(IsDaemonOf(d.pid(), data));
  }
  {
    FakeVelkDaemon d(root + "/bin", {"VELMORA_DATA_DIR=/nowhere"}, other);  // seen by its folder
    EXPECT_TRUE(IsDaemonOf(d.pid(), other));
    EXPECT_FALSE(IsDaemonOf(d.pid(), data));
  }
  EXPECT_FALSE(IsDaemonOf(::getpid(), data));

  // A PID file naming anything but this folder's daemon is removed as stale.
  pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execl("/bin/sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  const std::string pid_file = PIDFilePath(data);
  fs::WriteFile(pid_file, std::to_string(sleeper) + "\n", 0600);
  EXPECT_EQ(RunningDaemonPID(data), std::nullopt);
  EXPECT_FALSE(fs::Exists(pid_file));
  EXPECT_EQ(::kill(sleeper, 0), 0) << "the unrelated process is left alone";
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  {
    FakeVelkDaemon d(root + "/bin", {"VELMORA_DATA_DIR=" + data}, "/");
    fs::WriteFile(pid_file, std::to_string(d.pid()), 0600);
    EXPECT_EQ(RunningDaemonPID(data), d.pid());
    EXPECT_TRUE(fs::Exists(pid_file));
    fs::WriteFile(PIDFilePath(other), std::to_string(d.pid()), 0600);
    EXPECT_EQ(RunningDaemonPID(other), std::nullopt);
    EXPECT_FALSE(fs::Exists(PIDFilePath(other)));
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace velk::cli
