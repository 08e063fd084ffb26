#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/config/config_internal.h"
#include "internal/config/preferences.h"

namespace velk::config {
namespace {

const std::vector<std::string> kAll = {"super-peer", "ans-mirror", "concierge"};
const char* kNotOptedIn = "not opted into Vantrel Plan; run `velk self join-vantrel` first";

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velk-prefs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/data";
    setenv("VELMORA_DATA_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VELMORA_DATA_DIR");
    std::filesystem::remove_all(root_);
  }
  void writePrefs(const std::string& text) {
    fs::MkdirAll(dir_, 0700);
    fs::WriteFile(PreferencesPath(), text, 0600);
  }
  static std::string errorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.what();
    }
    return "(no error)";
  }

  std::string root_, dir_;
};

TEST_F(PreferencesTest, NoFileGivesDefaultsAndSavesEmptyArray) {
  Preferences p = LoadPreferences();
  EXPECT_EQ(p, Preferences{});
  EXPECT_FALSE(p.VantrelPlan.OptedIn);
  EXPECT_EQ(p.VantrelPlan.Version, 1);
  EXPECT_TRUE(p.VantrelPlan.TiersAccepted.empty());
  EXPECT_EQ(p.VantrelPlan.Limits, (VantrelResourceCaps{5, 100, 10, 64}));

  p.Save();
  std::string text = *fs::ReadFile(PreferencesPath());
  EXPECT_EQ(text,
            "{\n"
            "  \"vantrel_plan\": {\n"
            "    \"opted_in\": false,\n"
            "    \"version\": 1,\n"
            "    \"tiers_accepted\": [],\n"
            "    \"resource_limits\": {\n"
            "      \"max_bandwidth_mbps\": 5,\n"
            "      \"max_storage_mb\": 100,\n"
            "      \"max_concurrent_concierge\": 10,\n"
            "      \"max_relay_reservations\": 64\n"
            "    }\n"
            "  }\n"
            "}");
  struct stat st {};
  ASSERT_EQ(stat(PreferencesPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::Exists(PreferencesPath() + ".tmp"));
}

TEST_F(PreferencesTest, LoadRepairsAndFallsBack) {
  auto make = [](bool opted, int version, std::vector<std::string> tiers, VantrelResourceCaps caps,
                 std::string at = "") {
    return Preferences{VantrelPrefs{opted, std::move(at), version, std::move(tiers), caps}};
  };
  const VantrelResourceCaps defaults{};
  struct Case {
    std::string file;
    Preferences want;
  };
  const std::vector<Case> cases = {
      {R"({"vantrel_plan": {"version": 0}})", make(false, 1, {}, defaults)},
      {R"({"vantrel_plan": {"opted_in": true, "version": 3, "tiers_accepted": ["concierge"],
           "resource_limits": {"max_bandwidth_mbps": 0, "max_storage_mb": 500}}})",
       make(true, 3, {"concierge"}, defaults)},
      {R"({"vantrel_plan": {"resource_limits": {"max_bandwidth_mbps": 7}}})",
       make(false, 1, {}, {7, 0, 0, 0})},
      {R"({"vantrel_plan": {"opted_in": true, "opted_in_at": "2026-01-02T03:04:05Z",
           "tiers_accepted": null, "unknown": 1}})",
       make(true, 1, {}, defaults, "2026-01-02T03:04:05Z")},
      {"garbage", Preferences{}},
      {"", Preferences{}},
      {"[]", Preferences{}},
      {R"({"vantrel_plan": {"opted_in": "yes"}})", Preferences{}},
      {R"({"vantrel_plan": {"tiers_accepted": [1]}})", Preferences{}},
      {R"({"vantrel_plan": {"version": 1.5}})", Preferences{}},
      {R"({"vantrel_plan": []})", Preferences{}},
      {R"({"vantrel_plan": {"opted_in": true)", Preferences{}},
  };
  for (const auto& tc : cases) {
    writePrefs(tc.file);
    EXPECT_EQ(LoadPreferences(), tc.want) << tc.file;
  }
  std::filesystem::remove(PreferencesPath());
  fs::MkdirAll(PreferencesPath(), 0700);  // unreadable: a folder in its place
  EXPECT_EQ(LoadPreferences(), Preferences{});
}

TEST_F(PreferencesTest, JoinDropsRepeatsAndStampsTime) {
  Preferences p;
  p.JoinVantrel({"concierge", "concierge", "super-peer"});
  EXPECT_EQ(p.VantrelPlan.TiersAccepted, (std::vector<std::string>{"concierge", "super-peer"}));
  EXPECT_TRUE(p.VantrelPlan.OptedIn);
  EXPECT_EQ(LoadPreferences(), p);

  const std::string& at = p.VantrelPlan.OptedInAt;
  ASSERT_EQ(at.size(), 20u) << at;
  std::tm tm{};
  const char* end = strptime(at.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  ASSERT_NE(end, nullptr) << at;
  EXPECT_EQ(*end, '\0');
  EXPECT_LT(std::abs(std::difftime(timegm(&tm), std::time(nullptr))), 120.0) << at;
}

TEST_F(PreferencesTest, MisspeltTierIsStoredByJoinButRefusedByAdd) {
  Preferences p;
  p.JoinVantrel({"super-per"});
  EXPECT_EQ(LoadPreferences().VantrelPlan.TiersAccepted, std::vector<std::string>{"super-per"});
  EXPECT_EQ(errorOf([&] { p.AddVantrelTier("super-per"); }),
            R"(unknown tier "super-per" (valid: super-peer, ans-mirror, concierge))");
  EXPECT_EQ(errorOf([&] { p.AddVantrelTier("a\"b\n"); }),
            R"(unknown tier "a\"b\n" (valid: super-peer, ans-mirror, concierge))");
  EXPECT_EQ(errorOf([&] { p.AddVantrelTier("Concierge"); }),
            R"(unknown tier "Concierge" (valid: super-peer, ans-mirror, concierge))");
}

TEST_F(PreferencesTest, AddRules) {
  Preferences p;
  EXPECT_EQ(errorOf([&] { p.AddVantrelTier("concierge"); }), kNotOptedIn);
  EXPECT_FALSE(fs::Exists(PreferencesPath())) << "a refused add saves nothing";

  p.JoinVantrel({"concierge"});
  std::filesystem::remove(PreferencesPath());
  p.AddVantrelTier("concierge");
  EXPECT_FALSE(fs::Exists(PreferencesPath())) << "a tier already listed saves nothing";

  p.AddVantrelTier("ans-mirror");
  EXPECT_EQ(LoadPreferences().VantrelPlan.TiersAccepted,
            (std::vector<std::string>{"concierge", "ans-mirror"}));
}

TEST_F(PreferencesTest, LeaveThenJoinAgain) {
  Preferences p;
  p.JoinVantrel({"concierge"});
  p.VantrelPlan.OptedInAt = "2000-01-01T00:00:00Z";
  p.VantrelPlan.Limits.MaxStorageMB = 42;
  p.LeaveVantrel();
  Preferences left = LoadPreferences();
  EXPECT_FALSE(left.VantrelPlan.OptedIn);
  EXPECT_TRUE(left.VantrelPlan.TiersAccepted.empty());
  EXPECT_EQ(left.VantrelPlan.OptedInAt, "2000-01-01T00:00:00Z");
  EXPECT_EQ(left.VantrelPlan.Limits.MaxStorageMB, 42);
  for (const auto& t : kAll) EXPECT_FALSE(left.HasVantrelTier(t)) << t;

  left.JoinVantrel({});
  EXPECT_EQ(left.VantrelPlan.TiersAccepted, kAll);
  EXPECT_NE(left.VantrelPlan.OptedInAt, "2000-01-01T00:00:00Z");
  for (const auto& t : kAll) EXPECT_TRUE(LoadPreferences().HasVantrelTier(t)) << t;
}

TEST_F(PreferencesTest, HasTierNeedsOptIn) {
  writePrefs(R"({"vantrel_plan": {"opted_in": false, "tiers_accepted": ["concierge"]}})");
  Preferences p = LoadPreferences();
  EXPECT_FALSE(p.HasVantrelTier("concierge"));
  p.VantrelPlan.OptedIn = true;
  EXPECT_TRUE(p.HasVantrelTier("concierge"));
  EXPECT_FALSE(p.HasVantrelTier("super-peer"));
}

TEST_F(PreferencesTest, RemoveDropsEveryCopyAndAlwaysSaves) {
  Preferences p;
  p.VantrelPlan.TiersAccepted = {"a", "concierge", "a", "b"};
  p.RemoveVantrelTier("a");
  EXPECT_EQ(p.VantrelPlan.TiersAccepted, (std::vector<std::string>{"concierge", "b"}));
  EXPECT_EQ(LoadPreferences().VantrelPlan.TiersAccepted, p.VantrelPlan.TiersAccepted);

  std::filesystem::remove(PreferencesPath());
  p.RemoveVantrelTier("not-there");
  EXPECT_TRUE(fs::Exists(PreferencesPath()));
}

TEST_F(PreferencesTest, SaveFailuresKeepChangeInMemoryAndOldFile) {
  // Folder cannot be made: the data folder is a plain file.
  const std::string file = root_ + "/plainfile";
  fs::WriteFile(file, "x", 0600);
  setenv("VELMORA_DATA_DIR", file.c_str(), 1);
  Preferences p;
  std::string err = errorOf([&] { p.JoinVantrel({}); });
  EXPECT_EQ(err.rfind("create prefs dir: ", 0), 0u) << err;
  EXPECT_TRUE(p.VantrelPlan.OptedIn);

  // The temporary file cannot be written: a folder sits in its place.
  setenv("VELMORA_DATA_DIR", dir_.c_str(), 1);
  Preferences{}.Save();
  const std::string before = *fs::ReadFile(PreferencesPath());
  fs::MkdirAll(PreferencesPath() + ".tmp", 0700);
  err = errorOf([&] { p.LeaveVantrel(); });
  EXPECT_EQ(err.rfind("write prefs tmp: ", 0), 0u) << err;
  EXPECT_EQ(*fs::ReadFile(PreferencesPath()), before);
  std::filesystem::remove(PreferencesPath() + ".tmp");

  // The rename fails: the target is a non-empty folder.
  std::filesystem::remove(PreferencesPath());
  fs::MkdirAll(PreferencesPath() + "/inner", 0700);
  err = errorOf([&] { p.Save(); });
  EXPECT_EQ(err.rfind("rename prefs: ", 0), 0u) << err;
  EXPECT_FALSE(fs::Exists(PreferencesPath() + ".tmp"));
}

TEST_F(PreferencesTest, TruncatedAndGarbageFilesReadAsSomething) {
  Preferences p;
  p.JoinVantrel({"concierge", "x\"y"});
  const std::string text = *fs::ReadFile(PreferencesPath());
  auto check = [&](const std::string& content) {
    Preferences got = parsePreferences(content);  // never throws
    // Whatever was read, the repairs hold.
    EXPECT_NE(got.VantrelPlan.Version, 0) << content;
    EXPECT_NE(got.VantrelPlan.Limits.MaxBandwidthMbps, 0) << content;
  };
  for (size_t n = 0; n <= text.size(); ++n) check(text.substr(0, n));
  for (size_t i = 0; i < text.size(); ++i) {
    for (char b : {'"', '[', '}', '\0', '\xff', '0'}) {
      std::string bad = text;
      bad[i] = b;
      check(bad);
    }
  }
  check(std::string(200000, '['));
}

}  // namespace
}  // namespace velk::config
