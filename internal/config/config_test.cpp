#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/config/config.h"
#include "internal/config/config_internal.h"

namespace velk::config {
namespace {

// Binary form of a textual IPv4 or IPv6 address, as the interface listing gives it.
std::string ip(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1)
    return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  ADD_FAILURE() << "bad address " << text;
  return {};
}

std::vector<std::string> ips(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) out.push_back(ip(t));
  return out;
}

const char* kEnvVars[] = {"VELMORA_ANNOUNCE_ADDRS",      "VELMORA_BOOTSTRAP_PEERS",
                          "VELMORA_FORCE_PRIVATE",       "VELMORA_OVERLAY_ENABLED",
                          "VELMORA_OVERLAY_ORGS",        "VELMORA_ISOLATION_MODE",
                          "VELMORA_SVC_REMOTE_ALLOWLIST"};

// Every test runs on a fresh data folder, with no overrides and a machine that has a public
// IPv4 address unless it says otherwise.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velk-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/data";
    setenv("VELMORA_DATA_DIR", dir_.c_str(), 1);
    for (const char* v : kEnvVars) unsetenv(v);
    setInterfaces({"192.168.1.5", "203.0.113.7"});
  }
  void TearDown() override {
    setInterfaceAddrListerForTest(nullptr);
    for (const char* v : kEnvVars) unsetenv(v);
    unsetenv("VELMORA_DATA_DIR");
    std::filesystem::remove_all(root_);
  }

  void setInterfaces(const std::vector<std::string>& texts) {
    auto list = ips(texts);
    setInterfaceAddrListerForTest([list] { return std::optional(list); });
  }
  void writeConfig(const std::string& text) {
    fs::MkdirAll(dir_, 0700);
    fs::WriteFile(ConfigPath(), text, 0600);
  }
  nlohmann::json savedJSON() { return nlohmann::json::parse(*fs::ReadFile(ConfigPath())); }

  std::string root_, dir_;
};

TEST_F(ConfigTest, NoFileGivesDefaults) {
  Config c = Load();
  EXPECT_EQ(c, Config{});
  EXPECT_EQ(c.ListenAddrs,
            (std::vector<std::string>{"/ip4/0.0.0.0/tcp/4001", "/ip6/::/tcp/4001",
                                      "/ip4/0.0.0.0/udp/4001/quic-v1", "/ip6/::/udp/4001/quic-v1",
                                      "/ip4/0.0.0.0/tcp/4002/ws"}));
  ASSERT_EQ(c.BootstrapPeers.size(), 1u);
  EXPECT_EQ(c.BootstrapPeers[0].rfind("/dns4/", 0), 0u);
  EXPECT_NE(c.BootstrapPeers[0].find("/tcp/4001/p2p/12D3KooW"), std::string::npos);
  EXPECT_EQ(c.MaxConnections, 200);
  EXPECT_TRUE(c.RelayEnabled);
  EXPECT_FALSE(c.ForcePrivate);
  EXPECT_EQ(c.APIPort, 3998);
  EXPECT_EQ(c.TopicsAutoJoin, (std::vector<std::string>{"/velk/ans", "/velk/echo"}));
  EXPECT_TRUE(c.Overlay.Enabled);
  EXPECT_EQ(c.Overlay.IsolationMode, "off");
  EXPECT_EQ(c.Quota, (QuotaConfig{500, 1024, 10, true, true}));
  EXPECT_TRUE(c.MDNSEnabledOrDefault());
  EXPECT_TRUE(MDNSEnabledOrDefault(nullptr));
}

TEST_F(ConfigTest, PartialFilesKeepOtherDefaults) {
  struct Case {
    std::string file;
    std::function<void(Config&)> want;  // applied to the defaults
  };
  const std::vector<Case> cases = {
      {R"({"api_port": 4000})", [](Config& c) { c.APIPort = 4000; }},
      {R"({"overlay": {"orgs": ["acme"]}})", [](Config& c) { c.Overlay.Orgs = {"acme"}; }},
      {R"({"listen_addrs": []})", [](Config& c) { c.ListenAddrs.clear(); }},
      {R"({"listen_addrs": null, "bootstrap_peers": ["/ip4/127.0.0.1/tcp/1"]})",
       [](Config& c) {
         c.ListenAddrs.clear();
         c.BootstrapPeers = {"/ip4/127.0.0.1/tcp/1"};
       }},
      {R"({"quota": {"storage_mb": 10}, "overlay": null})",
       [](Config& c) { c.Quota.StorageMB = 10; }},
      {R"({"mdns_enabled": false})", [](Config& c) { c.MDNSEnabled = false; }},
      {R"({"mdns_enabled": null})", [](Config&) {}},
      {R"({"seed_urls": ["https://seeds.example/s.json"]})",
       [](Config& c) { c.SeedURLs = std::vector<std::string>{"https://seeds.example/s.json"}; }},
      {R"({"seed_urls": []})", [](Config& c) { c.SeedURLs = std::vector<std::string>{}; }},
      {R"({"seed_urls": null})", [](Config&) {}},
      {R"({"API_PORT": 1, "Api_Port": 2, "unknown": {"x": [1]}})", [](Config&) {}},
      {R"({"max_connections": 5, "max_connections": 7})", [](Config& c) { c.MaxConnections = 7; }},
      {"null", [](Config&) {}},
      {R"({"limits": {"json_max_depth": 10, "dm_per_minute": 5, "log_repeat_burst": 500,
                      "trigger_history_days": 7}})",
       [](Config& c) {
         c.Limits.JSONMaxDepth = 10;
         c.Limits.DMPerMinute = 5;
         c.Limits.LogRepeatBurst = 500;
         c.Limits.TriggerHistoryDays = 7;
       }},
      {R"({"limits": {"name_records_max": 3, "cards_max": 4, "dm_received_max": 5,
                      "dm_received_per_sender": 2}})",
       [](Config& c) {
         c.Limits.NameRecordsMax = 3;
         c.Limits.CardsMax = 4;
         c.Limits.DMReceivedMax = 5;
         c.Limits.DMReceivedPerSender = 2;
       }},
      {R"({"lean_enabled": true, "lean_mode": "terse", "default_task_scope": "org"})",
       [](Config& c) {
         c.LeanEnabled = true;
         c.LeanMode = "terse";
         c.DefaultTaskScope = "org";
       }},
  };
  for (const auto& tc : cases) {
    writeConfig(tc.file);
    Config want;
    tc.want(want);
    Config got = Load();
    EXPECT_EQ(got, want) << tc.file << "\n got: " << got.Marshal();
  }
}

TEST_F(ConfigTest, MDNSSwitch) {
  struct Case {
    std::string file;
    bool want;
  };
  for (const auto& tc : std::vector<Case>{{"{}", true},
                                          {R"({"mdns_enabled": null})", true},
                                          {R"({"mdns_enabled": true})", true},
                                          {R"({"mdns_enabled": false})", false}}) {
    writeConfig(tc.file);
    EXPECT_EQ(Load().MDNSEnabledOrDefault(), tc.want) << tc.file;
  }
}

TEST_F(ConfigTest, BrokenFileNamesFileAndFault) {
  struct Case {
    std::string file, want;
  };
  const std::vector<Case> cases = {
      {"not json", "parse error"},
      {"", "parse error"},
      {R"({"api_port": 4)", "parse error"},
      {"{\"lean_mode\": \"\xff\"}", "parse error"},
      {R"({"api_port": "4000"})", R"(key "api_port" must be an integer, not string)"},
      {R"({"api_port": 4000.5})", R"(key "api_port" must be an integer, not number)"},
      {R"({"api_port": 99999999999})", R"(key "api_port" is out of range)"},
      {R"({"max_connections": -99999999999})", R"(key "max_connections" is out of range)"},
      {R"({"overlay": {"enabled": 1}})", R"(key "overlay.enabled" must be a boolean, not number)"},
      {R"({"overlay": []})", R"(key "overlay" must be an object, not array)"},
      {R"({"quota": {"pin_remote": "yes"}})", R"(key "quota.pin_remote" must be a boolean)"},
      {R"({"listen_addrs": ["a", 5]})", R"(key "listen_addrs[1]" must be a string, not number)"},
      {R"({"listen_addrs": "a"})", R"(key "listen_addrs" must be an array of strings)"},
      {R"({"seed_urls": "a"})", R"(key "seed_urls" must be an array of strings)"},
      {R"({"mdns_enabled": "no"})", R"(key "mdns_enabled" must be a boolean, not string)"},
      {R"({"lean_mode": 3})", R"(key "lean_mode" must be a string, not number)"},
      {"[1, 2]", "must hold a JSON object, not array"},
  };
  for (const auto& tc : cases) {
    writeConfig(tc.file);
    try {
      Load();
      ADD_FAILURE() << "no error for " << tc.file;
    } catch (const Error& e) {
      std::string msg = e.what();
      EXPECT_EQ(msg.rfind(ConfigPath() + ": ", 0), 0u) << msg;
      EXPECT_NE(msg.find(tc.want), std::string::npos) << msg;
      EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    }
    EXPECT_EQ(LoadEffective(), Config{}) << tc.file;
  }
}

// A port the socket layer would cut to 16 bits (70000 listens on 4464, -1 on 65535), or 0
// where it would pick a port nobody can find, is refused with the key named.
TEST_F(ConfigTest, PortsOutsideTheirRangeAreSettingsErrors) {
  struct Case {
    std::string file;
    std::string error;  // empty: loads
    int api = 3998, overlay = 0;
  };
  const std::string api = R"(key "api_port" is out of range: a port is from 1 to 65535, not )";
  const std::string ovl =
      R"(key "overlay.listen_port" is out of range: a port is from 0 to 65535, not )";
  const std::vector<Case> cases = {
      {R"({"api_port": 70000})", api + "70000"},
      {R"({"api_port": 65536})", api + "65536"},
      {R"({"api_port": 0})", api + "0"},
      {R"({"api_port": -1})", api + "-1"},
      {R"({"api_port": -70000})", api + "-70000"},
      {R"({"api_port": 1})", "", 1},
      {R"({"api_port": 65535})", "", 65535},
      {R"({"overlay": {"listen_port": 65536}})", ovl + "65536"},
      {R"({"overlay": {"listen_port": -1}})", ovl + "-1"},
      {R"({"overlay": {"listen_port": 0}})", "", 3998, 0},
      {R"({"overlay": {"listen_port": 65535}})", "", 3998, 65535},
  };
  for (const auto& c : cases) {
    writeConfig(c.file);
    if (c.error.empty()) {
      Config cfg = Load();
      EXPECT_EQ(cfg.APIPort, c.api) << c.file;
      EXPECT_EQ(cfg.Overlay.ListenPort, c.overlay) << c.file;
      continue;
    }
    try {
      Load();
      ADD_FAILURE() << "no error for " << c.file;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), ConfigPath() + ": " + c.error);
    }
  }
}

TEST_F(ConfigTest, UnreadableFileIsAnError) {
  fs::MkdirAll(ConfigPath(), 0700);  // a folder where the file should be
  try {
    Load();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(ConfigPath()), std::string::npos) << e.what();
  }
  EXPECT_EQ(LoadEffective(), Config{});
}

TEST_F(ConfigTest, EnvironmentLists) {
  struct Case {
    const char* var;
    std::string value;
    std::function<void(Config&)> want;
  };
  const std::vector<Case> cases = {
      {"VELMORA_BOOTSTRAP_PEERS", " /ip4/127.0.0.1/tcp/1 , , /ip4/127.0.0.1/tcp/2 ",
       [](Config& c) {
         c.BootstrapPeers = {"/ip4/127.0.0.1/tcp/1", "/ip4/127.0.0.1/tcp/2"};
       }},
      {"VELMORA_BOOTSTRAP_PEERS", ",", [](Config& c) { c.BootstrapPeers.clear(); }},
      {"VELMORA_BOOTSTRAP_PEERS", "", [](Config&) {}},
      {"VELMORA_ANNOUNCE_ADDRS", "/ip4/1.2.3.4/tcp/4001",
       [](Config& c) { c.AnnounceAddrs = {"/ip4/1.2.3.4/tcp/4001"}; }},
      {"VELMORA_OVERLAY_ORGS", "acme, beta",
       [](Config& c) {
         c.Overlay.Orgs = {"acme", "beta"};
       }},
      {"VELMORA_OVERLAY_ORGS", " , ", [](Config& c) { c.Overlay.Orgs.clear(); }},
      {"VELMORA_ISOLATION_MODE", " Strict ",
       [](Config& c) { c.Overlay.IsolationMode = " Strict "; }},
      {"VELMORA_SVC_REMOTE_ALLOWLIST", "a,b",
       [](Config& c) {
         c.SvcRemoteAllowlist = {"a", "b"};
       }},
  };
  // The file has its own values for every list, so the override visibly replaces them.
  writeConfig(R"({"bootstrap_peers": ["/ip4/127.0.0.1/tcp/9"], "announce_addrs": ["x"],
                  "overlay": {"orgs": ["file-org"]}, "svc_remote_allowlist": ["f"]})");
  for (const auto& tc : cases) {
    setenv(tc.var, tc.value.c_str(), 1);
    Config want;
    want.BootstrapPeers = {"/ip4/127.0.0.1/tcp/9"};
    want.AnnounceAddrs = {"x"};
    want.Overlay.Orgs = {"file-org"};
    want.SvcRemoteAllowlist = {"f"};
    tc.want(want);
    Config got = Load();
    EXPECT_EQ(got, want) << tc.var << "=" << tc.value << "\n got: " << got.Marshal();
    unsetenv(tc.var);
  }
}

TEST_F(ConfigTest, EnvironmentSwitchesOnlyTurnOn) {
  struct Case {
    std::string file, value;
    bool want;
  };
  for (const auto& tc : std::vector<Case>{{"{}", "TRUE", true},
                                          {"{}", "True", true},
                                          {"{}", "1", true},
                                          {"{}", "yes", false},
                                          {"{}", "on", false},
                                          {"{}", "0", false},
                                          {"{}", " true", false},
                                          {R"({"force_private": true})", "0", true},
                                          {R"({"force_private": true})", "false", true}}) {
    writeConfig(tc.file);
    setenv("VELMORA_FORCE_PRIVATE", tc.value.c_str(), 1);
    EXPECT_EQ(Load().ForcePrivate, tc.want) << tc.file << " " << tc.value;
  }
  unsetenv("VELMORA_FORCE_PRIVATE");
  for (const auto& tc : std::vector<Case>{{R"({"overlay": {"enabled": false}})", "TRUE", true},
                                          {R"({"overlay": {"enabled": false}})", "1", true},
                                          {R"({"overlay": {"enabled": false}})", "yes", false},
                                          {R"({"overlay": {"enabled": true}})", "0", true},
                                          {R"({"overlay": {"enabled": true}})", "false", true}}) {
    writeConfig(tc.file);
    setenv("VELMORA_OVERLAY_ENABLED", tc.value.c_str(), 1);
    EXPECT_EQ(Load().Overlay.Enabled, tc.want) << tc.file << " " << tc.value;
  }
}

TEST_F(ConfigTest, ForcePrivateFollowsInterfaces) {
  struct Case {
    std::vector<std::string> addrs;
    std::string file;
    bool want_private;
  };
  const std::vector<Case> cases = {
      {{"192.168.1.5", "100.64.3.2"}, "{}", true},
      {{"192.168.1.5", "100.64.3.2"}, R"({"force_public": true})", false},
      {{"192.168.1.5", "100.64.3.2", "203.0.113.7"}, "{}", false},
      {{"127.0.0.1", "::1", "2001:db8::1", "2a00:1450:4001::1"}, "{}", true},
      {{"::ffff:203.0.113.7"}, "{}", false},
      {{"::ffff:192.168.1.5", "::ffff:100.127.0.1"}, "{}", true},
      {{"::203.0.113.7"}, "{}", true},  // IPv4-compatible, not mapped: plain IPv6
      {{}, "{}", true},
  };
  for (const auto& tc : cases) {
    setInterfaces(tc.addrs);
    writeConfig(tc.file);
    EXPECT_EQ(Load().ForcePrivate, tc.want_private) << testing::PrintToString(tc.addrs);
  }
  setInterfaceAddrListerForTest([] { return std::optional<std::vector<std::string>>(); });
  EXPECT_TRUE(Load().ForcePrivate) << "a failed listing counts as private";
}

TEST(HasPublicIPv4, Ranges) {
  struct Case {
    std::string addr;
    bool is_public;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", false},       {"127.255.255.254", false}, {"169.254.10.1", false},
      {"169.253.0.1", true},      {"10.0.0.1", false},        {"11.0.0.1", true},
      {"172.15.255.255", true},   {"172.16.0.1", false},      {"172.31.255.255", false},
      {"172.32.0.1", true},       {"192.168.0.1", false},     {"192.169.0.1", true},
      {"100.63.255.255", true},   {"100.64.0.0", false},      {"100.127.255.255", false},
      {"100.128.0.1", true},      {"203.0.113.7", true},      {"::ffff:8.8.8.8", true},
      {"::ffff:10.0.0.1", false}, {"2001:4860::8888", false}, {"::1", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(hasPublicIPv4(ips({tc.addr})), tc.is_public) << tc.addr;
  }
  EXPECT_FALSE(hasPublicIPv4({std::string("\x08\x08\x08\x08\x08", 5)})) << "not an IP address";
}

TEST(SplitComma, TrimsAndDropsEmpty) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{" a , ,b ", {"a", "b"}},
                                         {",", {}},
                                         {"", {}},
                                         {" \t, ,", {}},
                                         {"x", {"x"}},
                                         {"b,a,b", {"b", "a", "b"}},
                                         {"a\n,\tb", {"a", "b"}}}) {
    EXPECT_EQ(splitComma(c.in), c.want) << c.in;
  }
}

TEST(DataDir, Rules) {
  struct Case {
    const char* env;
    bool in_container, opt_data;
    std::optional<std::string> home;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"rel/dir", true, true, "/home/u", "rel/dir"},
      {"/x//y/", false, false, "/home/u", "/x//y/"},
      {"", true, true, "/home/u", "/opt/data/.velk"},
      {nullptr, true, false, "/home/u", "/home/u/.velk"},
      {nullptr, false, true, "/home/u", "/home/u/.velk"},
      {nullptr, false, false, std::nullopt, ".velk"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dataDirFrom(c.env, c.in_container, c.opt_data, c.home), c.want)
        << (c.env ? c.env : "(unset)");
  }
}

TEST_F(ConfigTest, RelativeDataDirGivesRelativePaths) {
  setenv("VELMORA_DATA_DIR", "some/rel", 1);
  EXPECT_EQ(DataDir(), "some/rel");
  EXPECT_EQ(ConfigPath(), "some/rel/config.json");
  setenv("VELMORA_DATA_DIR", "", 1);  // empty counts as unset
  EXPECT_NE(DataDir().find(".velk"), std::string::npos);
}

TEST_F(ConfigTest, SaveWritesDefaultsWithModesAndOmissions) {
  setenv("VELMORA_DATA_DIR", (dir_ + "/nested/deeper").c_str(), 1);
  Config{}.Save();
  struct stat st {};
  ASSERT_EQ(stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fs::Dir(ConfigPath()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::Exists(ConfigPath() + ".tmp"));

  std::string text = *fs::ReadFile(ConfigPath());
  EXPECT_EQ(text.rfind("{\n  \"listen_addrs\": [\n    \"/ip4/0.0.0.0/tcp/4001\",", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"listen_addrs", "bootstrap_peers", "max_connections",
                                            "relay_enabled", "force_private", "force_public",
                                            "prefer_relay", "webrtc_direct_enabled", "api_port",
                                            "topics_auto_join", "overlay", "quota"}));
  EXPECT_EQ(j["overlay"].dump(), R"({"enabled":true,"isolation_mode":"off"})");
  EXPECT_EQ(j["quota"].dump(), R"({"storage_mb":500,"bandwidth_kbps":1024,"intelligence_pct":10,)"
                               R"("relay_enabled":true,"pin_remote":true})");
}

TEST_F(ConfigTest, SaveRoundTripsEveryField) {
  Config c;
  c.ListenAddrs = {"/ip4/127.0.0.1/tcp/0"};
  c.AnnounceAddrs = {"/ip4/127.0.0.1/tcp/5"};
  c.BootstrapPeers = {};
  c.MaxConnections = 10;
  c.RelayEnabled = false;
  c.ForcePrivate = true;
  c.ForcePublic = true;
  c.PreferRelay = true;
  c.WebRTCDirectEnabled = true;
  c.APIPort = 4111;
  c.TopicsAutoJoin = {"/t"};
  c.Overlay = {false, 9000, {"tls://h:1"}, {"o1", "o2"}, "strict"};
  c.Quota = {1, 2, 3, false, false};
  c.MDNSEnabled = false;
  c.SvcRemoteAllowlist = {"svc"};
  c.PithcaseExecPeers = {"12D3KooWpeer"};
  c.DefaultTaskScope = "scope \"q\" \xe2\x80\xa8";
  c.LeanEnabled = true;
  c.LeanMode = "terse";
  c.Limits = {2, 3, 4, 5, 6, 7, 8, 9, 10};
  c.Save();
  EXPECT_EQ(Load(), c);

  Config with_override = c;
  with_override.DataDirOverride = "/elsewhere";
  with_override.Save();
  EXPECT_EQ(fs::ReadFile(ConfigPath())->find("elsewhere"), std::string::npos);
  EXPECT_EQ(Load().DataDirOverride, "");
}

TEST_F(ConfigTest, SaveKeepsDerivedValuesOutOfTheFile) {
  setInterfaces({"192.168.1.5", "100.64.3.2"});
  setenv("VELMORA_BOOTSTRAP_PEERS", "/ip4/127.0.0.1/tcp/7", 1);
  setenv("VELMORA_OVERLAY_ORGS", "env-org", 1);
  setenv("VELMORA_ISOLATION_MODE", "strict", 1);
  writeConfig(R"({"api_port": 4000, "overlay": {"enabled": false}})");

  Config c = Load();
  ASSERT_TRUE(c.ForcePrivate);
  ASSERT_EQ(c.BootstrapPeers, std::vector<std::string>{"/ip4/127.0.0.1/tcp/7"});
  c.MaxConnections = 50;
  c.Save();

  auto j = savedJSON();
  EXPECT_EQ(j["api_port"], 4000);
  EXPECT_EQ(j["max_connections"], 50);
  EXPECT_EQ(j["force_private"], false);
  EXPECT_EQ(j["bootstrap_peers"], nlohmann::json::array({kDefaultBootstrapPeer}));
  EXPECT_EQ(j["overlay"].dump(), R"({"enabled":false,"isolation_mode":"off"})");

  // A derived value the caller sets on purpose is the caller's change and is written.
  c.BootstrapPeers = {"/ip4/127.0.0.1/tcp/8"};
  c.ForcePrivate = false;
  c.Save();
  j = savedJSON();
  EXPECT_EQ(j["bootstrap_peers"], nlohmann::json::array({"/ip4/127.0.0.1/tcp/8"}));
  EXPECT_EQ(j["max_connections"], 50);
  // Changed back after a save: measured against the saved state, so it is written again.
  c.ForcePrivate = true;
  c.Save();
  EXPECT_EQ(savedJSON()["force_private"], true);

  // The fallback record of a broken file saves defaults plus changes, never the derivations.
  writeConfig("{broken");
  Config fallback = LoadEffective();
  ASSERT_TRUE(fallback.ForcePrivate);
  fallback.APIPort = 4222;
  fallback.Save();
  j = savedJSON();
  EXPECT_EQ(j["api_port"], 4222);
  EXPECT_EQ(j["force_private"], false);
  EXPECT_EQ(j["bootstrap_peers"], nlohmann::json::array({kDefaultBootstrapPeer}));

  // What is in force, for display, includes the derivations.
  EXPECT_EQ(nlohmann::json::parse(fallback.Marshal())["force_private"], true);
}

TEST_F(ConfigTest, SaveKeepsKeysItDoesNotKnow) {
  writeConfig(R"({"zz_future": {"a": [1, 2]}, "api_port": 1,
                  "overlay": {"new_knob": "x"}, "quota": {"extra": 5}})");
  Config c = Load();
  c.APIPort = 2;
  c.Save();
  auto j = savedJSON();
  EXPECT_EQ(j["api_port"], 2);
  EXPECT_EQ(j["zz_future"]["a"], nlohmann::json::array({1, 2}));
  EXPECT_EQ(j["overlay"]["new_knob"], "x");
  EXPECT_EQ(j["quota"]["extra"], 5);
}

TEST_F(ConfigTest, SaveReplacesWiderModeAndReportsFolderErrors) {
  writeConfig("{}");
  chmod(ConfigPath().c_str(), 0644);
  Load().Save();
  struct stat st {};
  ASSERT_EQ(stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string file = root_ + "/plainfile";
  fs::WriteFile(file, "x", 0600);
  setenv("VELMORA_DATA_DIR", file.c_str(), 1);
  EXPECT_THROW(Config{}.Save(), Error);
  EXPECT_EQ(*fs::ReadFile(file), "x");
}

TEST_F(ConfigTest, TruncatedAndGarbageFilesNeverCrash) {
  Config full;
  full.AnnounceAddrs = {"/ip4/127.0.0.1/tcp/5"};
  full.Overlay.Orgs = {"o"};
  full.Overlay.ListenPort = 7;
  full.MDNSEnabled = true;
  full.SvcRemoteAllowlist = {"s"};
  full.PithcaseExecPeers = {"p"};
  full.LeanEnabled = true;
  full.LeanMode = "m\u00e9";
  std::string text = full.Marshal();
  text.insert(text.size() - 1, R"(, "extra": {"deep": [1, {"x": null}, "\\"]})");
  ASSERT_NO_THROW(nlohmann::json::parse(text));

  // In memory: the decoder is what meets the bytes; the file round trip is tested above.
  auto tryDecode = [&](const std::string& content) {
    try {
      (void)decodeConfigText("config.json", content);
    } catch (const Error&) {
    }
  };
  for (size_t n = 0; n <= text.size(); ++n) tryDecode(text.substr(0, n));
  for (size_t i = 0; i < text.size(); ++i) {
    for (char b : {'"', '{', ']', '\0', '\xff', '9', '\\'}) {
      std::string bad = text;
      bad[i] = b;
      tryDecode(bad);
    }
  }

  std::string deep = "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  writeConfig(deep);
  try {
    Load();
    ADD_FAILURE() << "deep nesting accepted";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("nested deeper than"), std::string::npos) << e.what();
  }
  writeConfig("{\"x\": " + std::string(300, '[') + std::string(300, ']') + "}");
  EXPECT_NO_THROW(Load().Save());
  EXPECT_NO_THROW(Load());
  writeConfig(
      R"({"s": "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\""})");
  EXPECT_NO_THROW(Load()) << "brackets inside strings do not count";
}

}  // namespace
}  // namespace velk::config
