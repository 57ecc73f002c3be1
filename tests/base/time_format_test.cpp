/*
 * Checks how durations, RFC 3339 times and HTTP dates are written as text and read back. Tables
 * pair inputs with the exact text, value or error message expected, and round trips feed a
 * formatter's output to its parser. Durations and times are 64-bit nanosecond counts, so many
 * cases sit right at the ends of that range, where the plain time parser fails and the clamped one
 * returns the nearest end. The local-zone test changes TZ for the whole process, so its fixture
 * saves and restores it.
 */
#include "base/time_format.h"

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vastolin::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The ends of a nanosecond count, about 292 years either way. kMinNs has no positive counterpart
// in int64_t, so code that negates first and formats or parses afterwards breaks on it.
constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinNs = std::numeric_limits<int64_t>::min();

// 2006-01-02T15:04:05Z
const Time kRef = Time(seconds(1136214245));

TEST(FormatDuration, MatchesDurationText) {
  struct Case {
    Duration d;
    const char* want;
  };
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(800), "800ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1\u00B5s"},
      {nanoseconds(1100), "1.1\u00B5s"},
      {nanoseconds(1500), "1.5\u00B5s"},
      {microseconds(1500), "1.5ms"},
      {microseconds(2200), "2.2ms"},
      {nanoseconds(1'000'001), "1.000001ms"},
      {milliseconds(250), "250ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1250), "1.25s"},
      {milliseconds(3001), "3.001s"},
      {seconds(1) + nanoseconds(1), "1.000000001s"},
      {seconds(60), "1m0s"},
      {seconds(90), "1m30s"},
      {seconds(3900), "1h5m0s"},
      {seconds(4000), "1h6m40s"},
      {hours(2), "2h0m0s"},
      {hours(100) + milliseconds(500), "100h0m0.5s"},
      {seconds(-1), "-1s"},
      {microseconds(-1500), "-1.5ms"},
      {nanoseconds(-5), "-5ns"},
      {nanoseconds(kMaxNs), "2562047h47m16.854775807s"},
      {nanoseconds(kMinNs), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(ParseDuration, AcceptsSignedUnitSequences) {
  struct Case {
    const char* in;
    Duration want;
  };
  // Parts add up in any order and a leading sign covers them all: -2m3.4s is minus 123.4 s. Only
  // zero may lack a unit. 9007199254740993 is 2^53 + 1, which a double can't hold, so whole counts
  // must stay integers. The long fractions have more digits than int64_t can take, and
  // 0.3333333333333333333h must give exactly 20 minutes although the decimal falls just short of a
  // third.
  const Case cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"1478s", seconds(1478)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"1.0040s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00B5s", microseconds(12)},
      {"12\u03BCs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"250ms", milliseconds(250)},
      {"1.5s", milliseconds(1500)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"-2m", minutes(-2)},
      {"1h30m", minutes(90)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"52763797000ns", nanoseconds(52763797000)},
      {"0.3333333333333333333h", minutes(20)},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds(kMaxNs)},
      {"9223372036854775.807us", nanoseconds(kMaxNs)},
      {"9223372036s854ms775us807ns", nanoseconds(kMaxNs)},
      {"-9223372036854775808ns", nanoseconds(kMinNs)},
      {"-9223372036854775.808us", nanoseconds(kMinNs)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, RejectsBadTextWithClearErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A unit runs up to the next digit, so the space in "1h 30m" becomes part of the unit "h ".
  // 9223372036854775808ns is 2^63, one too many without a minus sign though accepted with one. In
  // "9223372036854ms775us808ns" each part fits and only the sum overflows, so the addition needs
  // its own check.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"1\xFF", R"(time: unknown unit "\xff" in duration "1\xff")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << got->count();
    // Whole messages are compared, including the quoting of the input, where invalid bytes appear
    // as escapes such as \xff.
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ParseDuration, ReadsWhatFormatDurationWrites) {
  // Covers fractions, several units and a negative value: -90'000'000'001 is written as
  // -1m30.000000001s. The two ends must survive exactly as well.
  for (int64_t ns : {int64_t{1}, int64_t{1500}, int64_t{1'500'000}, int64_t{1'250'000'000}, int64_t{3'900'000'000'000},
                     int64_t{-90'000'000'001}, kMaxNs, kMinNs}) {
    auto got = ParseDuration(FormatDuration(nanoseconds(ns)));
    ASSERT_TRUE(got.has_value()) << ns;
    EXPECT_EQ(got->count(), ns);
  }
}

TEST(FormatRFC3339, WritesUTCWithOptionalFraction) {
  EXPECT_EQ(FormatRFC3339(kRef), "2006-01-02T15:04:05Z");
  // The fraction is dropped, not rounded, so even 999'999'999 ns leaves the second at 05.
  EXPECT_EQ(FormatRFC3339(kRef + nanoseconds(999'999'999)), "2006-01-02T15:04:05Z");
  // Times before the epoch round down to the second that contains them, here the last one of 1969.
  EXPECT_EQ(FormatRFC3339(Time(nanoseconds(-1))), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339(Time(seconds(951782400))), "2000-02-29T00:00:00Z");

  struct Case {
    Duration frac;
    const char* want;
  };
  // Zeros at the end of the fraction go and those in front stay: 120 ms is .12, 1 ns needs all
  // nine digits, and a zero fraction loses its point too.
  const Case cases[] = {
      {nanoseconds(0), "2006-01-02T15:04:05Z"},
      {nanoseconds(123456789), "2006-01-02T15:04:05.123456789Z"},
      {milliseconds(120), "2006-01-02T15:04:05.12Z"},
      {nanoseconds(1), "2006-01-02T15:04:05.000000001Z"},
      {milliseconds(500), "2006-01-02T15:04:05.5Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(kRef + c.frac), c.want);
  EXPECT_EQ(FormatRFC3339Nano(Time(nanoseconds(-1))), "1969-12-31T23:59:59.999999999Z");
}

TEST(FormatRFC3339, WritesOffsets) {
  EXPECT_EQ(FormatRFC3339Offset(kRef, 0), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Offset(kRef, 3600), "2006-01-02T16:04:05+01:00");
  // Offsets are seconds east of UTC and move the written clock time, not the instant: -19800 s
  // turns 15:04 into 09:34. Ten hours east, below, carries the date into the next day.
  EXPECT_EQ(FormatRFC3339Offset(kRef, -(5 * 3600 + 30 * 60)), "2006-01-02T09:34:05-05:30");
  EXPECT_EQ(FormatRFC3339Offset(kRef, 10 * 3600), "2006-01-03T01:04:05+10:00");
}

// Sets TZ for one test and restores it afterwards.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied, since the pointer from getenv may not stay valid once setenv changes the variable.
    // An unset TZ leaves saved_ empty, which TearDown tells apart from a TZ set to an empty text.
    if (const char* tz = getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps the zone it has read, so it's told to read TZ again after the change.
    tzset();
  }
  // Changes the environment of the whole process, so no other thread should be reading it or
  // converting local times meanwhile.
  static void Use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, FormatsWithTheLocalOffset) {
  // POSIX zone strings need no zone database: "XST-01:30" is 1h30 east.
  Use("XST-01:30");
  EXPECT_EQ(FormatRFC3339Local(kRef), "2006-01-02T16:34:05+01:30");
  // POSIX counts hours west of UTC as positive, so +08 here comes out as -08:00 and 15:04 becomes
  // 07:04.
  Use("YST+08");
  EXPECT_EQ(FormatRFC3339Local(kRef), "2006-01-02T07:04:05-08:00");
  Use("UTC0");
  EXPECT_EQ(FormatRFC3339Local(kRef), "2006-01-02T15:04:05Z");
}

TEST(ParseRFC3339, ReadsFractionsAndOffsets) {
  struct Case {
    const char* in;
    Time want;
  };
  // The offset is taken off to reach UTC: 16:04:05+01:00 is 15:04:05Z. Time::min() is
  // -9223372036.854775808 s, that is second -9223372037 plus .145224192. That whole second alone
  // is below the range, so turning it into nanoseconds before adding the fraction would overflow
  // on a valid time.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", kRef},
      {"1970-01-01T00:00:00Z", Time(nanoseconds(0))},
      {"2006-01-02T15:04:05.5Z", kRef + milliseconds(500)},
      {"2006-01-02T15:04:05.000000001Z", kRef + nanoseconds(1)},
      {"2006-01-02T15:04:05.123456789Z", kRef + nanoseconds(123456789)},
      {"2006-01-02T16:04:05+01:00", kRef},
      {"2006-01-02T09:34:05-05:30", kRef},
      {"2006-01-03T00:04:05.25+09:00", kRef + milliseconds(250)},
      {"2000-02-29T00:00:00Z", Time(seconds(951782400))},
      {"2024-02-29T23:59:59Z", Time(seconds(1709251199))},
      {"1969-12-31T23:59:59.999999999Z", Time(nanoseconds(-1))},
      // The ends of what Time holds, the first second only in part.
      {"1677-09-21T00:12:43.145224192Z", Time::min()},
      {"2262-04-11T23:47:16.854775807Z", Time::max()},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // The nanosecond form keeps the full value, so reading it back must give the same Time, the two
  // ends included.
  for (Time t : {kRef, kRef + nanoseconds(1), kRef + milliseconds(120), Time(nanoseconds(-1)), Time::min(),
                 Time::max()}) {
    EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(t)).value(), t);
  }
}

TEST(ParseRFC3339, RejectsBadFieldsAndMissingParts) {
  struct Case {
    std::string in;
    const char* why;
  };
  const char* kForm = "not in the form 2006-01-02T15:04:05Z07:00";
  // The rows go from a wrong shape, through text left over and too many digits, to fields out of
  // range. The day limit depends on month and year: 29 February fails in 1900, a century year not
  // divisible by 400, while 2000 passes in the test above. Second 60 is refused, so leap seconds
  // can't be read.
  const Case cases[] = {
      {"", kForm},
      {"2006-01-02", kForm},
      {"2006-01-02T15:04:05", kForm},
      {"2006-01-02T15:04Z", kForm},
      {"2006-01-02 15:04:05Z", kForm},
      {"2006-01-02t15:04:05Z", kForm},
      {"2006-01-02T15:04:05z", kForm},
      {"2006-1-02T15:04:05Z", kForm},
      {"06-01-02T15:04:05Z", kForm},
      {"2006-01-02T15:04:05.Z", kForm},
      {"2006-01-02T15:04:05,5Z", kForm},
      {"2006-01-02T15:04:05+0100", kForm},
      {"2006-01-02T15:04:05+01", kForm},
      {"2006-01-02T15:04:05 Z", kForm},
      {"+2006-01-02T15:04:05Z", kForm},
      {"2006-01-02T15:04:05ZZ", "extra text after the time"},
      {"2006-01-02T15:04:05Z ", "extra text after the time"},
      {"2006-01-02T15:04:05.1234567890Z", "fractional second has more than 9 digits"},
      {"2006-00-02T15:04:05Z", "month out of range"},
      {"2006-13-02T15:04:05Z", "month out of range"},
      {"2006-01-00T15:04:05Z", "day out of range"},
      {"2006-01-32T15:04:05Z", "day out of range"},
      {"2006-04-31T15:04:05Z", "day out of range"},
      {"2006-02-29T15:04:05Z", "day out of range"},
      {"1900-02-29T15:04:05Z", "day out of range"},
      {"2006-01-02T24:00:00Z", "hour out of range"},
      {"2006-01-02T15:60:05Z", "minute out of range"},
      {"2006-01-02T15:04:60Z", "second out of range"},
      {"2006-01-02T15:04:05+24:00", "time zone offset out of range"},
      {"2006-01-02T15:04:05-01:60", "time zone offset out of range"},
      // Valid calendar dates that a nanosecond count cannot hold.
      {"0001-01-01T00:00:00Z", "time out of range"},
      {"9999-12-31T23:59:59Z", "time out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), "parsing time \"" + c.in + "\": " + c.why);
    // Clamping changes nothing but the range.
    if (std::string_view(c.why) == "time out of range") continue;
    // The rows for years 1 and 9999 have been skipped, since the clamped parser accepts them. For
    // the others both parsers must give the same message.
    auto clamped = ParseRFC3339Clamped(c.in);
    ASSERT_FALSE(clamped.has_value()) << c.in;
    EXPECT_EQ(clamped.error().Message(), got.error().Message());
  }
}

TEST(ParseRFC3339, ClampedGivesTheEndsOfTimeForValidTimesBeyondThem) {
  struct Case {
    const char* in;
    Time want;
  };
  // Clamping looks at the instant after the offset is applied: the earliest time written with
  // +00:01 is a minute too early and becomes Time::min(), and the latest with -00:01 is a minute
  // too late and becomes Time::max(). One nanosecond inside either end must come back exact, so a
  // result at an end may be a real time or a clamped one.
  const Case cases[] = {
      {"0000-01-01T00:00:00Z", Time::min()},
      {"0001-01-01T00:00:00Z", Time::min()},
      {"1677-09-21T00:12:43.145224191Z", Time::min()},
      {"1677-09-21T00:12:43.145224192+00:01", Time::min()},  // a minute earlier
      {"1677-09-21T00:12:43.145224192Z", Time::min()},       // the earliest Time itself
      {"1677-09-21T00:12:43.145224193Z", Time::min() + nanoseconds(1)},
      {"2006-01-02T16:04:05+01:00", kRef},
      {"2262-04-11T23:47:16.854775806Z", Time::max() - nanoseconds(1)},
      {"2262-04-11T23:47:16.854775807Z", Time::max()},
      {"2262-04-11T23:47:16.854775807-00:01", Time::max()},
      {"2262-04-11T23:47:16.854775808Z", Time::max()},
      {"9999-12-31T23:59:59.999999999Z", Time::max()},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339Clamped(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(HTTPDate, ReadsAllThreeFormsAndWritesThePreferredOne) {
  const Time want = Time(seconds(784111777));  // 1994-11-06T08:49:37Z
  // The last two inputs are the same form with the day padded by a space or by a zero; both are
  // read.
  for (const char* in : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                         "Sun Nov  6 08:49:37 1994", "Sun Nov 06 08:49:37 1994"}) {
    auto got = ParseHTTPDate(in);
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << in;
  }
  EXPECT_EQ(FormatHTTPDate(want), "Sun, 06 Nov 1994 08:49:37 GMT");
  // HTTP dates hold whole seconds, so 999 ms are dropped and not rounded up.
  EXPECT_EQ(FormatHTTPDate(want + milliseconds(999)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(kRef), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(kRef)).value(), kRef);
  // Ten days later, hence 240 hours. 16 November 1994 was a Wednesday, so this also shows that the
  // weekday has to be a known name but isn't compared with the date.
  EXPECT_EQ(ParseHTTPDate("Sun Nov 16 08:49:37 1994").value(), want + hours(240));

  // Two-digit years: 69 and above are in the 1900s.
  EXPECT_EQ(FormatRFC3339(ParseHTTPDate("Thursday, 01-Jan-70 00:00:00 GMT").value()), "1970-01-01T00:00:00Z");
  // 69 is the first two-digit year read as 19xx; 68, on the next line, becomes 2068.
  EXPECT_EQ(FormatRFC3339(ParseHTTPDate("Monday, 01-Jan-69 00:00:00 GMT").value()), "1969-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(ParseHTTPDate("Sunday, 01-Jan-68 00:00:00 GMT").value()), "2068-01-01T00:00:00Z");
}

TEST(HTTPDate, RejectsMalformedDates) {
  // Parts of different forms can't be mixed: the dashed date needs the full weekday name and a
  // two-digit year, the comma form a short name and four digits. A one-digit day in the last form
  // needs its padding space. Year 0001 has the right shape but lies before anything Time can hold.
  for (const char* in : {
           "",
           "Sun, 06 Nov 1994 08:49:37 UTC",
           "Sun, 06 Nov 1994 08:49:37",
           "Sun, 6 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 94 08:49:37 GMT",
           "Sun 06 Nov 1994 08:49:37 GMT",
           "Xyz, 06 Nov 1994 08:49:37 GMT",
           "Sun, 06 Foo 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 08:49:37 GMT ",
           "Sun, 06 Nov 1994 8:49:37 GMT",
           "Sun, 31 Feb 1994 08:49:37 GMT",
           "Sun, 00 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 08:60:00 GMT",
           "Sun, 06 Nov 1994 08:49:60 GMT",
           "Sun, 06 Nov 0001 08:49:37 GMT",
           "Sun, 06-Nov-94 08:49:37 GMT",
           "Sunday, 06-Nov-1994 08:49:37 GMT",
           "Sun Nov 6 08:49:37 1994",
           "Sun Nov  6 08:49:37 94",
           "120",
       }) {
    auto got = ParseHTTPDate(in);
    // The streamed part is evaluated only when the check fails, so *got is read only when there is
    // a value.
    EXPECT_FALSE(got.has_value()) << in << " gave " << FormatRFC3339(*got);
  }
  // A text that fits a form but has a bad field is reported by that field; one that fits no form,
  // such as "120", gets the general message.
  EXPECT_EQ(ParseHTTPDate("Sun, 31 Feb 1994 08:49:37 GMT").error().Message(),
            R"(parsing http date "Sun, 31 Feb 1994 08:49:37 GMT": day out of range)");
  EXPECT_EQ(ParseHTTPDate("120").error().Message(), R"(parsing http date "120": not a valid date)");
}

}  // namespace
}  // namespace vastolin::base
