// The time texts of the program, as the daemon's API, its files and the command line have always
// written and read them: every row here is an output of the code these functions replace.
#include "internal/base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "internal/base/error.h"
#include "internal/base/strings.h"

namespace velk {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// The text ParseDuration throws, or "" when it reads.
std::string DurationError(std::string_view in) {
  try {
    ParseDuration(in);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(Durations, ParseTable) {
  struct Case {
    std::string in;
    int64_t ns;       // when it reads
    std::string err;  // when it does not
  };
  const std::string kMicro = "\xC2\xB5s", kMu = "\xCE\xBCs";
  for (const auto& c : std::vector<Case>{
           {"0", 0, ""},
           {"+0", 0, ""},
           {"-0", 0, ""},
           {"24h", 86400000000000, ""},
           {"1h30m", 5400000000000, ""},
           {"1.5h", 5400000000000, ""},
           {"-5m", -300000000000, ""},
           {"+1m", 60000000000, ""},
           {"90s", 90000000000, ""},
           {"1.5s", 1500000000, ""},
           {"300ms", 300000000, ""},
           {"2us", 2000, ""},
           {"2" + kMicro, 2000, ""},
           {"2" + kMu, 2000, ""},
           {"7ns", 7, ""},
           {"1ms2us3ns", 1002003, ""},
           {".5s", 500000000, ""},
           {"5.s", 5000000000, ""},
           {"1.h", 3600000000000, ""},
           {"01s", 1000000000, ""},
           {"-1.5h", -5400000000000, ""},
           {"1h-2m", 0, "time: unknown unit \"h-\" in duration \"1h-2m\""},
           {"2562047h", 9223369200000000000, ""},
           {"9223372036s", 9223372036000000000, ""},
           {"9200000000000000001ns", 9200000000000000001, ""},
           // Digits are summed in long double, so some fractions land a nanosecond low.
           {"1.36h", 4895999999999, ""},
           {"27.85h", 100259999999999, ""},
           {"3.999999999s", 3999999998, ""},
           {"0.000000001s", 0, ""},
           {"1m0.999999999s", 60999999999, ""},
           {"", 0, "time: invalid duration \"\""},
           {"+", 0, "time: invalid duration \"+\""},
           {"-", 0, "time: invalid duration \"-\""},
           {".", 0, "time: invalid duration \".\""},
           {".s", 0, "time: invalid duration \".s\""},
           {".h", 0, "time: invalid duration \".h\""},
           {"h", 0, "time: invalid duration \"h\""},
           {"1", 0, "time: missing unit in duration \"1\""},
           {"00", 0, "time: missing unit in duration \"00\""},
           {"1.2.3s", 0, "time: missing unit in duration \"1.2.3s\""},
           {"1..5s", 0, "time: missing unit in duration \"1..5s\""},
           {"1x", 0, "time: unknown unit \"x\" in duration \"1x\""},
           {"5sx", 0, "time: unknown unit \"sx\" in duration \"5sx\""},
           {"5s3x", 0, "time: unknown unit \"x\" in duration \"5s3x\""},
           {"-5x", 0, "time: unknown unit \"x\" in duration \"-5x\""},
           {"1e5s", 0, "time: unknown unit \"e\" in duration \"1e5s\""},
           {"1h 2m", 0, "time: unknown unit \"h \" in duration \"1h 2m\""},
           {"2562048h", 0, "time: invalid duration \"2562048h\""},
           {"9223372037s", 0, "time: invalid duration \"9223372037s\""},
           {"99999999999h", 0, "time: invalid duration \"99999999999h\""},
           {"100000000000000000000ns", 0, "time: invalid duration \"100000000000000000000ns\""},
       }) {
    EXPECT_EQ(DurationError(c.in), c.err) << c.in;
    const auto got = TryParseDuration(c.in);
    EXPECT_EQ(got.has_value(), c.err.empty()) << c.in;
    if (got && c.err.empty()) {
      EXPECT_EQ(got->count(), c.ns) << c.in;
      EXPECT_EQ(ParseDuration(c.in).count(), c.ns) << c.in;
    }
  }
}

TEST(Durations, FormatTable) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {0, "0s"},
           {1, "1ns"},
           {12, "12ns"},
           {999, "999ns"},
           {1000, "1\xC2\xB5s"},
           {1500, "1.5\xC2\xB5s"},
           {999999, "999.999\xC2\xB5s"},
           {1000000, "1ms"},
           {1500000, "1.5ms"},
           {999999999, "999.999999ms"},
           {1000000000, "1s"},
           {1000000001, "1.000000001s"},
           {2000000000, "2s"},
           {59999999999, "59.999999999s"},
           {60000000000, "1m0s"},
           {61000000000, "1m1s"},
           {3599999999999, "59m59.999999999s"},
           {3600000000000, "1h0m0s"},
           {3723500000000, "1h2m3.5s"},
           {86400000000000, "24h0m0s"},
           {123456789012345, "34h17m36.789012345s"},
           {-1, "-1ns"},
           {-1500, "-1.5\xC2\xB5s"},
           {-3723500000000, "-1h2m3.5s"},
           {INT64_MAX, "2562047h47m16.854775807s"},
           {INT64_MIN, "-2562047h47m16.854775808s"},
       }) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
  }
}

TEST(Times, FormatTable) {
  struct Case {
    int64_t sec;
    int32_t nsec;
    std::string nano, whole;  // FormatRFC3339Nano, FormatRFC3339 ("" where a clock cannot hold it)
  };
  for (const auto& c : std::vector<Case>{
           {1765771362, 0, "2025-12-15T04:02:42Z", "2025-12-15T04:02:42Z"},
           {1765771362, 120000000, "2025-12-15T04:02:42.12Z", "2025-12-15T04:02:42Z"},
           {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
           {0, 1, "1970-01-01T00:00:00.000000001Z", "1970-01-01T00:00:00Z"},
           {1, 100, "1970-01-01T00:00:01.0000001Z", "1970-01-01T00:00:01Z"},
           // Whole seconds count toward zero, as the C clock conversion does.
           {-1, 500000000, "1969-12-31T23:59:59.5Z", "1970-01-01T00:00:00Z"},
           {951782400, 5, "2000-02-29T00:00:00.000000005Z", "2000-02-29T00:00:00Z"},
           {Time::kZeroSec, 0, "0001-01-01T00:00:00Z", ""},
           {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z", ""},
           {253402300800, 10, "10000-01-01T00:00:00.00000001Z", ""},
       }) {
    EXPECT_EQ(FormatRFC3339Nano(Time{c.sec, c.nsec}), c.nano) << c.sec;
    if (c.whole.empty()) continue;
    const system_clock::time_point t(
        std::chrono::duration_cast<system_clock::duration>(seconds(c.sec) + nanoseconds(c.nsec)));
    EXPECT_EQ(FormatRFC3339(t), c.whole) << c.sec;
    EXPECT_EQ(Time::FromSystem(t), (Time{c.sec, c.nsec})) << c.sec;
  }
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time{}.IsZero());
}

TEST(Times, AddCarriesAcrossSeconds) {
  struct Case {
    Time t;
    int64_t ns;
    Time want;
  };
  for (const auto& c : std::vector<Case>{
           {{1765771362, 0}, -1500000000, {1765771360, 500000000}},
           {{1765771362, 0}, 999999999, {1765771362, 999999999}},
           {{1765771362, 120000000}, 999999999, {1765771363, 119999999}},
           {{0, 1}, -1500000000, {-2, 500000001}},
           {{0, 1}, 999999999, {1, 0}},
           {{-1, 500000000}, -1500000000, {-2, 0}},
           {{951782400, 5}, 999999999, {951782401, 4}},
       }) {
    EXPECT_EQ(c.t.Add(nanoseconds(c.ns)), c.want) << c.t.Sec << " + " << c.ns;
  }
  EXPECT_TRUE(Time({5, 1}).After(Time{5, 0}));
  EXPECT_FALSE(Time({5, 0}).After(Time{5, 0}));
}

TEST(Times, ParseTable) {
  // The clock reading is "" where ParseRFC3339Clock gives none; otherwise nanoseconds since
  // the epoch.
  struct Case {
    std::string in;
    bool api;  // ParseRFC3339 reads it
    int64_t sec;
    int32_t nsec;
    std::optional<int64_t> clock_ns;
  };
  const auto none = std::nullopt;
  for (const auto& c : std::vector<Case>{
           {"2025-12-15T04:02:42Z", true, 1765771362, 0, 1765771362000000000},
           {"2025-12-15t04:02:42z", true, 1765771362, 0, 1765771362000000000},
           {"2025-12-15T04:02:42.12Z", true, 1765771362, 120000000, 1765771362120000000},
           {"2025-12-15T05:02:42.12+01:00", true, 1765771362, 120000000, 1765771362120000000},
           {"2025-12-15T04:02:42.123456789Z", true, 1765771362, 123456789, 1765771362123456789},
           {"2025-12-15T04:02:42.000000001Z", true, 1765771362, 1, 1765771362000000001},
           {"2026-03-01T14:05:00.5+01:00", true, 1772370300, 500000000, 1772370300500000000},
           {"2020-01-02T03:04:05.123+02:00", true, 1577927045, 123000000, 1577927045123000000},
           {"2020-01-01T00:00:00-23:59", true, 1577923140, 0, 1577923140000000000},
           {"2020-02-30T00:00:00Z", true, 1583020800, 0, 1583020800000000000},  // carries
           {"1969-12-31T23:59:59.5Z", true, -1, 500000000, -500000000},
           {"2112-08-01T00:00:00Z", true, 4499452800, 0, 4499452800000000000},
           // Where the two readers differ.
           {"2025-12-15T04:02:42.1234567890Z", false, 0, 0, 1765771362123456789},
           {"0001-01-01T00:00:00Z", true, Time::kZeroSec, 0, none},
           {"0000-01-01T00:00:00Z", true, -62167219200, 0, none},
           {"9999-12-31T23:59:59Z", true, 253402300799, 0, none},
           {"1827-01-01T00:00:00Z", true, -4512672000, 0, none},
           {"2113-01-01T00:00:00Z", true, 4512672000, 0, none},
           {"2016-12-31T23:59:60Z", true, 1483228800, 0, none},
           {"2020-01-01T00:00:00+25:99", true, 1577740860, 0, none},
           {"2020-01-01T00:00:00+24:00", true, 1577750400, 0, none},
           {"2020-01-01T00:00:00+01:60", true, 1577829600, 0, none},
           // Neither reads these.
           {"", false, 0, 0, none},
           {"yesterday", false, 0, 0, none},
           {"2025-12-15", false, 0, 0, none},
           {"2025-12-15T04:02:42", false, 0, 0, none},
           {"2025-12-15T04:02:42.Z", false, 0, 0, none},
           {"2025-13-15T04:02:42Z", false, 0, 0, none},
           {"2020-00-10T00:00:00Z", false, 0, 0, none},
           {"2020-01-00T00:00:00Z", false, 0, 0, none},
           {"2020-01-01T24:00:00Z", false, 0, 0, none},
           {"2020-01-01T23:60:00Z", false, 0, 0, none},
           {"2020-01-01T00:00:00Zx", false, 0, 0, none},
           {"2020-01-01T00:00:00Z ", false, 0, 0, none},
           {"2020-01-01T00:00:00+0100", false, 0, 0, none},
           {"2020-01-01 00:00:00Z", false, 0, 0, none},
           {"+020-01-01T00:00:00Z", false, 0, 0, none},
           {"2020-01-01T00:00:00.5", false, 0, 0, none},
           {"2020-01-01T00:00:00.1a2Z", false, 0, 0, none},
       }) {
    if (c.api) {
      EXPECT_EQ(ParseRFC3339(c.in), (Time{c.sec, c.nsec})) << c.in;
    } else {
      try {
        ParseRFC3339(c.in);
        ADD_FAILURE() << c.in;
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "parsing time " + Quote(c.in) + ": not RFC 3339");
      }
    }
    const auto t = ParseRFC3339Clock(c.in);
    ASSERT_EQ(t.has_value(), c.clock_ns.has_value()) << c.in;
    if (t) {
      EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(t->time_since_epoch()).count(), *c.clock_ns)
          << c.in;
    }
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z").IsZero());
}

// Sets the local time zone for one test and puts the old one back.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void Use(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, LayoutsAndHumanTimes) {
  struct Case {
    int64_t sec;
    std::string utc, kolkata;  // "%Y-%m-%dT%H:%M:%S%z"
  };
  for (const auto& c : std::vector<Case>{
           {1765771362, "2025-12-15T04:02:42+0000", "2025-12-15T09:32:42+0530"},
           {0, "1970-01-01T00:00:00+0000", "1970-01-01T05:30:00+0530"},
           {951782400, "2000-02-29T00:00:00+0000", "2000-02-29T05:30:00+0530"},
       }) {
    const system_clock::time_point t{seconds(c.sec)};
    Use("UTC");
    EXPECT_EQ(FormatLocal(t, "%Y-%m-%dT%H:%M:%S%z"), c.utc);
    Use("Asia/Kolkata");
    EXPECT_EQ(FormatLocal(t, "%Y-%m-%dT%H:%M:%S%z"), c.kolkata);
  }
  // A moment half a second before the epoch counts as the epoch's second.
  Use("UTC");
  EXPECT_EQ(FormatLocal(system_clock::time_point{std::chrono::milliseconds(-500)}, "%H:%M:%S"),
            "00:00:00");

  struct Human {
    std::string in, utc, kolkata;
  };
  for (const auto& c : std::vector<Human>{
           {"2025-12-15T05:02:42.12+01:00", "2025-12-15 04:02", "2025-12-15 09:32"},
           {"2020-01-01T00:00:00-23:59", "2020-01-01 23:59", "2020-01-02 05:29"},
           {"2020-02-30T00:00:00Z", "2020-03-01 00:00", "2020-03-01 05:30"},
           {"1969-12-31T23:59:59.5Z", "1970-01-01 00:00", "1970-01-01 05:30"},
           {"2025-12-15T04:02:42.1234567890Z", "2025-12-15 04:02", "2025-12-15 09:32"},
       }) {
    const auto t = ParseRFC3339Clock(c.in);
    ASSERT_TRUE(t) << c.in;
    Use("UTC");
    EXPECT_EQ(FormatTimeHuman(c.in), RelativeFromNow(*t) + " (" + c.utc + ")");
    Use("Asia/Kolkata");
    EXPECT_EQ(FormatTimeHuman(c.in), RelativeFromNow(*t) + " (" + c.kolkata + ")");
  }
  // Texts that do not read stay as they are.
  for (const char* in : {"", "yesterday", "2020-01-01T00:00:00+25:99", "0001-01-01T00:00:00Z",
                         "2016-12-31T23:59:60Z", "2025-12-15T04:02:42"}) {
    EXPECT_EQ(FormatTimeHuman(in), in);
  }
}

TEST(Relative, FromNow) {
  struct Case {
    int64_t ago_s;  // negative: ahead
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {0, "刚刚"},         {3, "刚刚"},          {-3, "刚刚"},        {4, "刚刚"},
           {-4, "刚刚"},        {5, "5 秒前"},        {-5, "5 秒后"},      {42, "42 秒前"},
           {-42, "42 秒后"},    {59, "59 秒前"},      {-59, "59 秒后"},    {60, "1 分钟前"},
           {-60, "1 分钟后"},   {90, "1 分钟前"},     {3599, "59 分钟前"}, {3600, "1 小时前"},
           {-3600, "1 小时后"}, {86399, "23 小时前"}, {86400, "1 天前"},   {-86400, "1 天后"},
           {604799, "6 天前"},  {604800, "1 周前"},   {-604800, "1 周后"}, {1727999, "2 周前"},
       }) {
    // 200 ms further from now than the whole seconds, so the clock moving on cannot cross a
    // boundary.
    const auto off = seconds(std::abs(c.ago_s)) + std::chrono::milliseconds(200);
    const auto now = system_clock::now();
    EXPECT_EQ(RelativeFromNow(c.ago_s >= 0 ? now - off : now + off), c.want) << c.ago_s;
  }
  // From 30 days on: the local date.
  for (int64_t days : {30, -30, 40, -40, 400}) {
    const auto margin = std::chrono::minutes(days > 0 ? 1 : -1);
    const auto t = system_clock::now() - std::chrono::hours(24 * days) - margin;
    const std::string got = RelativeFromNow(t);
    EXPECT_EQ(got, FormatLocal(t, "%Y-%m-%d")) << days;
    EXPECT_EQ(got.size(), 10u);
  }
}

}  // namespace
}  // namespace velk
