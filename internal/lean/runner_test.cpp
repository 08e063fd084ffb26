#include "internal/lean/runner.h"

#include <gtest/gtest.h>

#include "internal/base/error.h"

namespace velk::lean {
namespace {

TEST(LeanRunner, CapturesBothStreamsAndStatus) {
  auto r =
      runInternal({"sh", "-c", "echo out; echo err >&2; exit 3"}, Mode::kBalanced, BuiltinRules());
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.RawBytes, "out\nerr\n");
  EXPECT_EQ(r.Cmd, "sh -c echo out; echo err >&2; exit 3");
  EXPECT_EQ(r.Result.Filtered, "out\nerr\n");
}

TEST(LeanRunner, CapsCaptureAndDrains) {
  // 80 MiB of output: the capture stops at its cap and the command still ends normally.
  auto r = runInternal({"sh", "-c", "head -c 83886080 /dev/zero; echo done >&2"}, Mode::kOff, {});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.RawBytes.size(), kCaptureCap);
}

TEST(LeanRunner, TimeLimitKillsTheGroup) {
  // A child that keeps the pipe open is ended with its parent.
  auto r = runInternal({"sh", "-c", "echo started; sleep 600 & sleep 600"}, Mode::kOff, {},
                       std::chrono::milliseconds(300));
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Signal, SIGKILL);
  EXPECT_EQ(r.RawBytes, "started\n");
}

TEST(LeanRunner, StartFailures) {
  for (const auto& argv : std::vector<std::vector<std::string>>{{}, {"no-such-command-velk"}}) {
    EXPECT_THROW(runInternal(argv, Mode::kOff, {}), Error);
  }
  try {
    runInternal({"no-such-command-velk"}, Mode::kOff, {});
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("start no-such-command-velk: ")) << e.what();
  }
}

}  // namespace
}  // namespace velk::lean
