// The local bundle words of the built velk binary, run in a temporary folder: they work on
// files only and start no daemon.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/fs.h"
#include "internal/bundle/manifest.h"
#include "internal/bundle/testutil.h"
#include "test/support/process.h"

namespace velk::testsupport {
namespace {

using json = nlohmann::json;

struct Shell {
  TempDir dir;
  ProcResult Run(const std::string& cmd) {
    return RunProcess({"/bin/sh", "-c", "cd '" + dir.path() + "' && " + cmd}, {},
                      {"VELK=" VELK_BIN, "VELMORA_DATA_DIR=" + dir.Join("data"), "NO_COLOR=1"});
  }
};

TEST(BundleCLI, InitCheckPackUnpackInspectValidateDiff) {
  Shell sh;
  auto r = sh.Run("$VELK bundle init d && $VELK bundle check d");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("✗ Bundle directory d is incomplete:\n  MISSING: task.title is empty"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  MISSING: context.requirements: referenced but missing "
                       "(context/requirements.md)"),
            std::string::npos);
  EXPECT_EQ(
      sh.Run("$VELK bundle init d").err.find("error: bundle init: d/pithcase.json already exists"),
      0u);

  json m = json::parse(*fs::ReadFile(sh.dir.Join("d/pithcase.json")));
  m["task"]["title"] = "T";
  m["tags"]["skills_required"] = {"go"};
  fs::WriteFile(sh.dir.Join("d/pithcase.json"), m.dump(2), 0644);
  fs::WriteFile(sh.dir.Join("d/context/requirements.md"), "r", 0644);
  r = sh.Run("$VELK bundle check d && $VELK bundle pack d");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("✓ Bundle directory d is complete."), std::string::npos);
  EXPECT_NE(r.out.find("Packed d → d.pit\n"), std::string::npos);
  std::string pit = *fs::ReadFile(sh.dir.Join("d.pit"));
  EXPECT_EQ(pit.substr(0, 4), std::string("PIT\x01", 4));
  r = sh.Run("tail -c +5 d.pit | tar tzf -");
  EXPECT_EQ(r.out, "pithcase.json\ncontext/requirements.md\n");

  r = sh.Run(
      "$VELK --json bundle unpack d.pit out && $VELK bundle inspect d.pit && "
      "$VELK bundle validate d.pit && $VELK bundle diff d.pit d.pit && $VELK bundle diff d d.pit");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(R"("action":"unpack")"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::Exists(sh.dir.Join("out/context/requirements.md")));
  EXPECT_NE(
      r.out.find("  task:    T\n  files:   2\n    pithcase.json\n    context/requirements.md\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("is valid.\n"), std::string::npos);
  EXPECT_NE(r.out.find("Bundles are identical.\n"), std::string::npos);
  EXPECT_NE(r.out.find("  files.total_count     A: 0  B: 2\n"), std::string::npos) << r.out;

  r = sh.Run("$VELK --json bundle diff d.pit d.pit; $VELK bundle schema");
  EXPECT_EQ(r.out.substr(0, 5), "null\n");
  EXPECT_NE(r.out.find("\"title\": \"Pithcase Manifest\""), std::string::npos);
  r = sh.Run("$VELK bundle pack2");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("unknown bundle sub-command: pack2"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::Exists(sh.dir.Join("data/daemon.pid"))) << "no daemon for local words";
}

TEST(BundleCLI, DeprecatedPackAndRefusedUnpack) {
  Shell sh;
  fs::MkdirAll(sh.dir.Join("x"), 0755);
  fs::WriteFile(sh.dir.Join("x/pithcase.json"), "{\"task\":{\"title\":\"t\"}}", 0644);
  auto r = sh.Run("$VELK pack x && $VELK unpack x.pit y");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[deprecated] 'velk pack' is deprecated. Use 'velk bundle pack' instead."),
            std::string::npos);
  EXPECT_TRUE(fs::Exists(sh.dir.Join("y/pithcase.json")));
  fs::WriteFile(sh.dir.Join("evil.pit"),
                bundle::testutil::Pit(bundle::testutil::Tar({{.Name = "../escape", .Data = "x"}})),
                0644);
  r = sh.Run("$VELK bundle unpack evil.pit z");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("error: bundle unpack: unsafe path in bundle: ../escape"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::Exists(sh.dir.Join("escape")));
}

}  // namespace
}  // namespace velk::testsupport
