#include "test/support/process.h"

#include <gtest/gtest.h>

namespace velk::testsupport {
namespace {

TEST(RunProcess, FeedsInputCollectsOutputsAndStatus) {
  auto r = RunProcess({"/bin/sh", "-c", "cat; echo oops >&2; exit 3"}, "hello");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.err, "oops\n");
  auto env = RunProcess({"/bin/sh", "-c", "printf %s \"$VELK_X\""}, {}, {"VELK_X=1"});
  EXPECT_EQ(env.out, "1");
  auto slow = RunProcess({"/bin/sleep", "10"}, {}, {}, 1);
  EXPECT_TRUE(slow.timed_out);
}

}  // namespace
}  // namespace velk::testsupport
