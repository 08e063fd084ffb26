// `velk overlay` against a stand-in host: the probe and its recommendations, both outputs, and
// what enable and disable run (and refuse to run).
#include "internal/cli/overlay.h"

#include <gtest/gtest.h>

namespace velk::cli {
namespace {

struct Fake {
  bool cap = false, tun = true, writable = false;
  std::string status =
      R"({"overlay_address":"200:1::2","overlay_peers":3,"network":{"tun_device_up":true,"overlay_listen":true}})";
  std::string answer = "y";
  int rc = 0;
  std::vector<std::vector<std::string>> ran;
  OverlayHost host() {
    OverlayHost h;
    h.Executable = [] { return std::string("/bin/sh"); };
    h.HasCap = [this](const std::string&) { return cap; };
    h.TUNExists = [this] { return tun; };
    h.StatusBody = [this] {
      if (status.empty()) throw std::runtime_error("cannot reach daemon");
      return status;
    };
    h.ReadAnswer = [this] { return answer; };
    h.RunAttached = [this](const std::vector<std::string>& a) {
      ran.push_back(a);
      return rc;
    };
    h.UserCanWrite = [this](const std::string&) { return writable; };
    return h;
  }
};

std::string run(Fake& f, std::vector<std::string> args, bool json = false) {
  testing::internal::CaptureStdout();
  try {
    overlayRun(f.host(), json, args, [] { throw std::runtime_error("svc not built"); });
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

TEST(OverlayCommands, StatusAndRecommendations) {
  Fake f;
  std::string text = run(f, {});
  EXPECT_NE(text.find("Overlay status\n  binary:               /bin/sh\n  CAP_NET_ADMIN:        ✗\n"
                      "  TUN /dev/net/tun:     ✓\n  TUN device active:    ✓\n"
                      "  libp2p listening on overlay IPv6: ✓\n  overlay address:      200:1::2\n"
                      "  overlay peer count:   3\n  can provide svc gateway behind NAT: ✓\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("→"), std::string::npos);
  EXPECT_EQ(
      run(f, {"status"}, true),
      "{\n  \"binary_path\": \"/bin/sh\",\n  \"has_cap_net_admin\": false,\n"
      "  \"tun_available\": true,\n  \"tun_device_up\": true,\n  \"overlay_listen_ok\": true,\n"
      "  \"overlay_address\": \"200:1::2\",\n  \"overlay_peer_count\": 3,\n"
      "  \"can_provide_svc\": true\n}\n");
  struct Case {
    bool tun, cap;
    std::string status, starts;
  } cases[] = {
      {false, false, "", "/dev/net/tun missing on this host."},
      {true, false, "", "Run `velk overlay enable` (sudo, one-time)"},
      {true, true, R"({"network":{"tun_device_up":true}})",
       "TUN is up but libp2p overlay listen failed."},
      {true, true, "{}", "Daemon is up but TUN device isn't."},
  };
  for (const auto& c : cases) {
    Fake g;
    g.tun = c.tun;
    g.cap = c.cap;
    g.status = c.status;
    OverlayStatus s = detectOverlayStatus(g.host());
    EXPECT_EQ(s.Recommendation.rfind(c.starts, 0), 0u) << s.Recommendation;
    EXPECT_FALSE(s.CanProvideSvc);
    EXPECT_NE(run(g, {}).find("\n  → " + c.starts), std::string::npos);
  }
  EXPECT_NE(run(f, {"help"}).find("Usage: velk overlay <command>"), std::string::npos);
  try {
    run(f, {"frobnicate"});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "unknown overlay subcommand: frobnicate\n  → try: velk overlay help");
  }
}

TEST(OverlayCommands, EnableAndDisable) {
  for (std::string answer : {"", "n", "yes"}) {
    Fake f;
    f.answer = answer;
    EXPECT_THROW(run(f, {"enable"}), std::exception) << answer;
    EXPECT_TRUE(f.ran.empty());
  }
  Fake ok;
  ok.answer = " Y \n";
  std::string out = run(ok, {"enable"});
  ASSERT_EQ(ok.ran.size(), 1u);
  EXPECT_EQ(ok.ran[0],
            (std::vector<std::string>{"sudo", "setcap", "cap_net_admin+ep", "/usr/bin/dash"}))
      << out;  // the resolved path
  EXPECT_NE(out.find("✓ overlay enabled."), std::string::npos);
  // A file its user can write never gets the capability.
  Fake mine;
  mine.writable = true;
  try {
    run(mine, {"enable"});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("refusing to grant cap_net_admin"), std::string::npos);
  }
  EXPECT_TRUE(mine.ran.empty());
  Fake has;
  has.cap = true;
  EXPECT_NE(run(has, {"enable"}).find("Already enabled (binary has cap_net_admin+ep)."),
            std::string::npos);
  EXPECT_NE(run(has, {"disable"}).find("✓ overlay disabled. Run `velk restart` to apply."),
            std::string::npos);
  EXPECT_EQ(has.ran.back(), (std::vector<std::string>{"sudo", "setcap", "-r", "/usr/bin/dash"}));
  Fake none;
  EXPECT_EQ(run(none, {"disable"}), "Already disabled (binary has no cap_net_admin).\n");
  EXPECT_TRUE(none.ran.empty());
}

// Without a listening overlay the test prints the status and the two lines and succeeds, with no
// service call; with one it announces the probe and runs it.
TEST(OverlayCommands, TestProbesOnlyOverAListeningOverlay) {
  Fake down;
  down.status = R"({"network":{"tun_device_up":false,"overlay_listen":false}})";
  std::string text = run(down, {"test"});
  EXPECT_NE(text.find("Overlay status\n"), std::string::npos) << text;
  EXPECT_NE(text.find("✗ overlay listen not active — test would not exercise the overlay path.\n"
                      "  Run `velk overlay enable` first if you want this to work.\n"),
            std::string::npos)
      << text;
  Fake up;
  testing::internal::CaptureStdout();
  EXPECT_THROW(overlayRun(up.host(), false, {"test"}, [] { throw std::runtime_error("called"); }),
               std::runtime_error);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "Probing svc call via overlay (target: agent://demo-echo)...\n"),
            std::string::npos);
}

}  // namespace
}  // namespace velk::cli
