#include "test/support/process.h"

#include <gtest/gtest.h>

#include <vector>

#include "test/support/time_scale.h"

namespace velk::testsupport {
namespace {

TEST(RunProcess, FeedsInputCollectsOutputsAndStatus) {
  auto r = RunProcess({"/bin/sh", "-c", "cat; echo oops >&2; exit 3"}, "hello");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.err, "oops\n");
  auto env = RunProcess({"/bin/sh", "-c", "printf %s \"$VELK_X\""}, {}, {"VELK_X=1"});
  EXPECT_EQ(env.out, "1");
  // Killed at the (scaled) limit long before it would end by itself.
  auto slow = RunProcess({"/bin/sleep", "3600"}, {}, {}, 1);
  EXPECT_TRUE(slow.timed_out);
}

TEST(TimeScale, ReadsAPositiveNumberAndRefusesTheRest) {
  struct Case {
    const char* in;
    std::optional<double> want;
  };
  for (const auto& c : std::vector<Case>{{nullptr, 1.0},
                                         {"", 1.0},
                                         {"3", 3.0},
                                         {"2.5", 2.5},
                                         {"0.5", 0.5},
                                         {"0", std::nullopt},
                                         {"-2", std::nullopt},
                                         {"2x", std::nullopt},
                                         {"fast", std::nullopt},
                                         {"inf", std::nullopt}}) {
    EXPECT_EQ(ParseTimeScale(c.in), c.want) << (c.in ? c.in : "(unset)");
  }
}

TEST(WaitUntil, ReturnsOnceTheConditionHoldsAndFalseAtTheDeadline) {
  int calls = 0;
  EXPECT_TRUE(WaitUntil([&] { return ++calls == 3; }, std::chrono::minutes(10),
                        std::chrono::milliseconds(1)));
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(WaitUntil([] { return false; }, std::chrono::milliseconds(30)));
}

}  // namespace
}  // namespace velk::testsupport
