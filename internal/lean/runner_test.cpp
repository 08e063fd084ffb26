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

#include "internal/lean/commands.h"

namespace velk::lean {
namespace {

TEST(LeanText, HumanBytesAndTruncate) {
  struct B {
    int64_t n;
    std::string want;
  };
  for (const auto& c : std::vector<B>{{-1, "—"},
                                      {1023, "1023B"},
                                      {1024, "1.0K"},
                                      {1048575, "1024.0K"},
                                      {1048576, "1.0M"},
                                      {1073741823, "1024.0M"},
                                      {1073741824, "1.00G"}}) {
    EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
  }
  struct T {
    std::string s;
    int n;
    std::string want;
  };
  for (const auto& c : std::vector<T>{{"abcdef", 4, "abc…"},
                                      {"ab\ncdef", 5, "ab…"},
                                      {"\nabc", 2, "\n…"},
                                      {"abc", 3, "abc"},
                                      {"abc", 0, ""}}) {
    EXPECT_EQ(leanTruncate(c.s, c.n), c.want) << c.s;
  }
}

TEST(LeanText, ModeForRunIgnoresCase) {
  struct M {
    std::string mode;
    bool enabled;
    Mode want;
  };
  for (const auto& c : std::vector<M>{{"", true, Mode::kAggressive},
                                      {"", false, Mode::kOff},
                                      {"Off", true, Mode::kOff},
                                      {"NO", true, Mode::kOff},
                                      {"safe", true, Mode::kBalanced},
                                      {"Balanced", true, Mode::kBalanced},
                                      {"AGGRESSIVE", true, Mode::kAggressive},
                                      {"1", false, Mode::kAggressive}}) {
    EXPECT_EQ(modeForRun(c.mode, c.enabled), c.want) << c.mode;
  }
}

}  // namespace
}  // namespace velk::lean
