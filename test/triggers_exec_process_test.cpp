// Exec bindings and timer events on a real daemon: only the root token registers a shell
// binding, the timer clocks announce themselves at start, and a tick wakes an exec binding
// whose command writes what it was given. Scan and autobind against a runtime mock on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test/daemon_proc.h"
#include "test/support/mock_openai.h"
#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(TriggersProcess, ExecBindingsAndTimerTicks) {
  TempDir dir;
  DaemonProc d(dir);
  ASSERT_TRUE(d.WaitLog("[trigger] K169 timer events online: tick.1min, tick.5min", 20s))
      << d.Log();
  TempDir out("velk-tick");
  const std::string file = out.Join("ticks");
  const json exec = {{"name", "ticker"},
                     {"backend", "exec"},
                     {"endpoint", "printf '%s\\n' {{.IdempotencyKey}} >> '" + file + "'"},
                     {"policy", {{"min_score", {{"tick.1min", 0}, {"tick.5min", 0}}}}}};
  HTTPReply scoped = d.Post("/api/trigger/bindings", exec.dump(), d.Agent());
  EXPECT_EQ(scoped.status, 403) << scoped.body;
  HTTPReply root = d.Post("/api/trigger/bindings", exec.dump());
  ASSERT_EQ(root.status, 200) << root.body;
  // A scoped token still registers other kinds.
  EXPECT_EQ(
      d.Post("/api/trigger/bindings", json{{"name", "n"}, {"backend", "noop"}}.dump(), d.Agent())
          .status,
      200);
  // The first minute tick comes one minute after start.
  ASSERT_TRUE(WaitUntil([&] { return readAll(file).find("tick.1min:") != std::string::npos; },
                        Scaled(75s), 500ms))
      << d.Log();
  std::string key = readAll(file);
  key = key.substr(key.find("tick.1min:"));
  key = key.substr(0, key.find('\n'));
  const std::string secs = key.substr(std::string("tick.1min:").size());
  EXPECT_FALSE(secs.empty());
  EXPECT_EQ(secs.find_first_not_of("0123456789"), std::string::npos) << key;
}

TEST(TriggersProcess, ScanAndAutobindThroughTheDaemon) {
  MockOpenAI model;
  model.Set("/v1/models", {.body = R"({"data":[{"id":"m-1"}]})"});
  TempDir dir;
  DaemonProc d(dir);
  ASSERT_TRUE(d.WaitLog("[trigger] watcher service started", 20s)) << d.Log();
  HTTPReply scan =
      d.Post("/api/trigger/scan", json{{"endpoints", {model.URL()}}, {"token", "t"}}.dump());
  ASSERT_EQ(scan.status, 200) << scan.body;
  json r = json::parse(scan.body);
  EXPECT_EQ(r[0]["models"], json::array({"m-1"}));
  HTTPReply bind =
      d.Post("/api/trigger/autobind", json{{"endpoint", model.URL()}, {"prefer", "chat"}}.dump());
  ASSERT_EQ(bind.status, 200) << bind.body;
  json b = json::parse(bind.body);
  EXPECT_EQ(b["binding"]["backend"], "openai_chat");
  EXPECT_EQ(b["binding"]["config"]["model"], "m-1");
  HTTPReply none = d.Post("/api/trigger/autobind", "");
  EXPECT_EQ(none.status, 400);
}

}  // namespace
}  // namespace velk::testsupport
