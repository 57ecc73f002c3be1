/*
 * Converts Time and Duration values to text and back: durations such as "1h30m0s", RFC 3339 times
 * and HTTP dates. Formatting of times goes through ToCivil, which splits an instant into calendar
 * fields at a given offset. Parsing runs the other way: a TimeScanner reads the fields, ValidDate
 * and ClockRangeError check them, and FromCivil computes the instant or reports that it does not
 * fit. The checks must come first, since FromCivil does not test its fields itself. Values count
 * nanoseconds in 64 signed bits, so times reach only from 1677 to 2262, and four-digit years
 * outside that need the overflow handling here.
 */
#include "base/time_format.h"

#include <time.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/text.h"

namespace vastolin::base {

namespace {

namespace chr = std::chrono;

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// One more than the largest positive count, so only a negative duration may reach it; this is why
// magnitudes are kept unsigned.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

// Appends "." and the prec-digit fraction without its trailing zeros, or
// nothing when the fraction is zero.
void AppendFraction(std::string& out, uint64_t frac, int prec) {
  if (frac == 0) return;
  // prec may be at most 9, the size of this buffer, and frac must be below 10 to the power prec.
  // Filling from the right keeps leading zeros: 50 with prec 3 becomes "050" and is written as
  // ".05". As frac is not zero, a digit always remains after the point.
  std::array<char, 9> digits{};
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int len = prec;
  while (len > 0 && digits[len - 1] == '0') --len;
  out += '.';
  out.append(digits.data(), len);
}

// Sunday comes first to match Civil::weekday, which indexes this table directly.
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Civil {
  int year = 0;
  unsigned month = 0, day = 0;
  unsigned hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
  unsigned weekday = 0;  // 0 = Sunday
};

// The civil fields of t seen at offset_seconds east of UTC. The offset is
// added in whole seconds, which cannot overflow for any Time.
Civil ToCivil(Time t, int offset_seconds) {
  // Rounds towards the past on both sides of the epoch, so nanos stays within 0..999999999: one
  // nanosecond before 1970 is second -1 with nanos 999999999.
  const auto secs = chr::floor<chr::seconds>(t);
  const auto nanos = t - secs;
  const chr::sys_seconds local{secs.time_since_epoch() + chr::seconds(offset_seconds)};
  // The offset is already included, so the date and weekday are those at the offset and may differ
  // from the UTC ones.
  const auto day_start = chr::floor<chr::days>(local);
  const chr::year_month_day ymd(day_start);
  const chr::hh_mm_ss tod(local - day_start);
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(tod.hours().count());
  c.minute = static_cast<unsigned>(tod.minutes().count());
  c.second = static_cast<unsigned>(tod.seconds().count());
  c.nanos = static_cast<uint32_t>(nanos.count());
  c.weekday = chr::weekday(day_start).c_encoding();
  return c;
}

std::string FormatRFC3339Parts(Time t, int offset_seconds, bool with_fraction) {
  const Civil c = ToCivil(t, offset_seconds);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (with_fraction) AppendFraction(out, c.nanos, 9);
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    // The sign is split off before dividing, so that neither part comes out negative: -19800
    // seconds are -330 minutes and are written as -05:30.
    int minutes = offset_seconds / 60;
    char sign = '+';
    if (minutes < 0) {
      sign = '-';
      minutes = -minutes;
    }
    out += fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

// The instant of a civil date and time at an offset east of UTC, or nothing
// when it falls outside what Time holds.
std::optional<Time> FromCivil(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                              unsigned second, uint32_t nanos, int offset_seconds) {
  // The date must have passed ValidDate: the conversion to days gives no dependable result for a
  // month such as 13.
  const chr::sys_days days{chr::year{year} / chr::month{month} / chr::day{day}};
  int64_t secs = static_cast<int64_t>(days.time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 +
                 second - offset_seconds;
  // Before the epoch the fraction is taken from the next whole second, so
  // that the earliest second Time holds only in part still converts.
  int64_t frac = int64_t{nanos};
  // Half a second before second -1, for example, is second -2 plus 500000000 ns and becomes second
  // -1 minus 500000000 ns, the same instant. At the early end, -9223372037 seconds would overflow
  // in the multiplication below, while -9223372036 seconds still fit.
  if (secs < 0 && frac > 0) {
    secs += 1;
    frac -= 1'000'000'000;
  }
  int64_t ns;
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &ns)) return std::nullopt;
  if (__builtin_add_overflow(ns, frac, &ns)) return std::nullopt;
  return Time(Duration(ns));
}

bool ValidDate(int year, unsigned month, unsigned day) {
  return chr::year_month_day(chr::year{year}, chr::month{month}, chr::day{day}).ok();
}

// A cursor over the text being parsed.
class TimeScanner {
 public:
  explicit TimeScanner(std::string_view s) : s_(s) {}
  bool AtEnd() const { return pos_ == s_.size(); }
  bool Literal(std::string_view lit) {
    // pos_ never passes the end, so substr does not throw; near the end it returns a shorter
    // piece, which does not match.
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  // Exactly n digits.
  bool Digits(size_t n, unsigned& value) {
    if (s_.size() - pos_ < n) return false;
    unsigned v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // Written only once all n digits are read, so a failed call leaves the caller's value as it
    // was.
    value = v;
    pos_ += n;
    return true;
  }
  // The run of digits here (possibly empty).
  std::string_view DigitRun() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return s_.substr(start, pos_ - start);
  }
  // One of names, compared ignoring ASCII case; the index or -1.
  template <size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
      std::string_view name = names[i];
      if (s_.size() - pos_ < name.size()) continue;
      // Only a prefix is compared, so "Sun" also matches the start of "Sunday"; the literal the
      // caller expects next tells the two apart.
      if (ASCIIToLower(s_.substr(pos_, name.size())) == ASCIIToLower(name)) {
        pos_ += name.size();
        return static_cast<int>(i);
      }
    }
    return -1;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

struct ClockParts {
  unsigned hour = 0, minute = 0, second = 0;
};

bool ScanClock(TimeScanner& sc, ClockParts& c) {
  // Accepts any two digits per field, so "99:99:99" passes here; callers follow up with
  // ClockRangeError. The && chain stops at the first mismatch and fixes the order of reading.
  return sc.Digits(2, c.hour) && sc.Literal(":") && sc.Digits(2, c.minute) && sc.Literal(":") &&
         sc.Digits(2, c.second);
}

// The field out of range, or nullptr when all are in range.
const char* ClockRangeError(const ClockParts& c) {
  if (c.hour > 23) return "hour out of range";
  if (c.minute > 59) return "minute out of range";
  // Second 60, which RFC 3339 allows for a leap second, is refused too.
  if (c.second > 59) return "second out of range";
  return nullptr;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t v = d.count();
  const bool neg = v < 0;
  // Negate in unsigned arithmetic so the most negative value stays exact.
  const uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out;
  if (neg) out += '-';
  if (u == 0) return "0s";
  if (u < kSecond) {
    uint64_t scale;
    int prec;
    std::string_view unit;
    if (u < kMicrosecond) {
      scale = 1, prec = 0, unit = "ns";
    } else if (u < kMillisecond) {
      // prec is the number of decimal digits in scale, so the remainder fits AppendFraction: 1500
      // ns is 1 with remainder 500 of three digits, written as 1.5 and the unit.
      scale = kMicrosecond, prec = 3, unit = "\u00B5s";
    } else {
      scale = kMillisecond, prec = 6, unit = "ms";
    }
    out += fmt::format("{}", u / scale);
    AppendFraction(out, u % scale, prec);
    out += unit;
    return out;
  }
  const uint64_t secs = u / kSecond;
  const uint64_t hours = secs / 3600;
  const uint64_t minutes = secs / 60;
  if (hours > 0) {
    // Once there are hours, the minutes are written even when zero, and seconds follow in every
    // case: 3600 seconds give "1h0m0s".
    out += fmt::format("{}h{}m", hours, minutes % 60);
  } else if (minutes > 0) {
    out += fmt::format("{}m", minutes);
  }
  out += fmt::format("{}", secs % 60);
  AppendFraction(out, u % kSecond, 9);
  out += 's';
  return out;
}

// Adds up pairs of number and unit as an unsigned magnitude and applies the sign at the end, so
// one leading sign covers the whole text: "-1h30m" is minus 90 minutes. Units may come in any
// order and may repeat.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail(Error::New(fmt::format("time: invalid duration {}", Quote(orig)))); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();

    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Tested before multiplying: below this bound v * 10 + 9 still fits in 64 unsigned bits, so
      // the exact test after it sees an unwrapped value.
      if (v > kMaxMagnitude / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits past what fits are read but ignored.
    uint64_t frac = 0;
    // The power of ten that frac is to be divided by: ".25" leaves frac 25 and scale 100. Ignored
    // digits change neither.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && is_digit(s[i]); ++i) {
        if (overflow) continue;
        if (frac > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t next = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        if (next > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // Digits on one side of the point are enough, so "1.s" and ".5s" pass, while a lone "." is
    // refused.
    if (!pre && !post) return invalid();

    // Unit: everything up to the next number.
    for (i = 0; i < s.size() && !(s[i] == '.' || is_digit(s[i])); ++i) {
    }
    if (i == 0) return Fail(Error::New(fmt::format("time: missing unit in duration {}", Quote(orig))));
    // Whatever is neither digit nor point belongs to the unit, blanks included: in "1h 30m" the
    // first unit reads "h " and is refused as unknown.
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = kNanosecond;
    } else if (unit_text == "us" || unit_text == "\u00B5s" || unit_text == "\u03BCs") {
      // The micro sign U+00B5 and the Greek letter mu U+03BC look alike, and both are accepted;
      // FormatDuration writes the first.
      unit = kMicrosecond;
    } else if (unit_text == "ms") {
      unit = kMillisecond;
    } else if (unit_text == "s") {
      unit = kSecond;
    } else if (unit_text == "m") {
      unit = kMinute;
    } else if (unit_text == "h") {
      unit = kHour;
    } else {
      return Fail(Error::New(
          fmt::format("time: unknown unit {} in duration {}", Quote(unit_text), Quote(orig))));
    }
    // Dividing the limit instead of multiplying v keeps the test itself from overflowing.
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    // In "1.5h", v is already 3600000000000; frac 5 with scale 10 adds half an hour,
    // 1800000000000, for 5400000000000 ns.
    if (frac > 0) {
      // Floating point keeps the fraction's rounding the same as the
      // reference parser's.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    total += v;
    if (total > kMaxMagnitude) return invalid();
  }
  // Negating in unsigned arithmetic turns a total of 2^63 into the most negative Duration. Without
  // a minus sign that total has no counterpart and is refused by the next line.
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - total));
  if (total > kMaxMagnitude - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string FormatRFC3339(Time t) { return FormatRFC3339Parts(t, 0, false); }

std::string FormatRFC3339Nano(Time t) { return FormatRFC3339Parts(t, 0, true); }

std::string FormatRFC3339Offset(Time t, int offset_seconds) {
  return FormatRFC3339Parts(t, offset_seconds, false);
}

std::string FormatRFC3339Local(Time t) {
  // Rounded down rather than towards zero, so a time before 1970 with a fraction looks up the
  // second that ToCivil will show.
  const time_t secs = static_cast<time_t>(chr::floor<chr::seconds>(t).time_since_epoch().count());
  struct tm local {};
  int offset = 0;
  // tm_gmtoff is in seconds east of UTC and belongs to this very instant, so summer time is
  // accounted for. If the lookup fails the offset stays 0 and the time is written in UTC with "Z".
  if (localtime_r(&secs, &local) != nullptr) offset = static_cast<int>(local.tm_gmtoff);
  return FormatRFC3339Parts(t, offset, false);
}

namespace {

// clamp: a valid time outside what Time can hold gives its earliest or
// latest value instead of an error.
Result<Time> parseRFC3339Time(std::string_view s, bool clamp) {
  auto fail = [&](std::string_view why) {
    return Fail(Error::New(fmt::format("parsing time {}: {}", Quote(s), why)));
  };
  auto bad_form = [&] { return fail("not in the form 2006-01-02T15:04:05Z07:00"); };

  // The whole form is read before any date or clock range is tested, so month 13 is reported as
  // out of range and not as a bad form. "T" and "Z" are accepted in upper case only.
  TimeScanner sc(s);
  unsigned year, month, day;
  ClockParts clock;
  if (!(sc.Digits(4, year) && sc.Literal("-") && sc.Digits(2, month) && sc.Literal("-") && sc.Digits(2, day) &&
        sc.Literal("T") && ScanClock(sc, clock)))
    return bad_form();

  uint32_t nanos = 0;
  if (sc.Literal(".")) {
    std::string_view digits = sc.DigitRun();
    if (digits.empty()) return bad_form();
    if (digits.size() > 9) return fail("fractional second has more than 9 digits");
    // Runs nine times whatever the number of digits, padding with zeros on the right, so the
    // result is in nanoseconds: ".25" gives 250000000.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  }

  int offset = 0;
  if (!sc.Literal("Z")) {
    int sign;
    if (sc.Literal("+")) {
      sign = 1;
    } else if (sc.Literal("-")) {
      sign = -1;
    } else {
      return bad_form();
    }
    unsigned oh, om;
    if (!(sc.Digits(2, oh) && sc.Literal(":") && sc.Digits(2, om))) return bad_form();
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    // FromCivil subtracts this: 00:00:00-05:30 has offset -19800 and is 05:30:00 in UTC.
    offset = sign * static_cast<int>(oh * 3600 + om * 60);
  }
  if (!sc.AtEnd()) return fail("extra text after the time");

  if (month < 1 || month > 12) return fail("month out of range");
  // Covers the length of the month and leap years: 2023-02-29 is refused, 2024-02-29 accepted.
  if (!ValidDate(static_cast<int>(year), month, day)) return fail("day out of range");
  if (const char* why = ClockRangeError(clock)) return fail(why);
  auto t = FromCivil(static_cast<int>(year), month, day, clock.hour, clock.minute, clock.second, nanos, offset);
  if (!t) {
    // Only the far ends of the four-digit years overflow, so the year tells
    // which end.
    if (clamp) return year < 1970 ? Time::min() : Time::max();
    return fail("time out of range");
  }
  return *t;
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) { return parseRFC3339Time(s, false); }

Result<Time> ParseRFC3339Clamped(std::string_view s) { return parseRFC3339Time(s, true); }

// Day and month names come from the fixed tables, so the process's locale has no effect. A
// fraction of a second is dropped, towards the past.
std::string FormatHTTPDate(Time t) {
  const Civil c = ToCivil(t, 0);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kShortDays[c.weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

// Tries three forms in turn, each from the start with its own scanner. A form that fails may leave
// some fields set, which does no harm because a form that succeeds sets them all. The weekday must
// be a known name but is not compared with the date.
Result<Time> ParseHTTPDate(std::string_view s) {
  auto bad = [&] { return Fail(Error::New(fmt::format("parsing http date {}: not a valid date", Quote(s)))); };

  unsigned day = 0, year = 0;
  int month = -1;
  ClockParts clock;
  bool parsed = false;

  // "Sun, 06 Nov 1994 08:49:37 GMT"
  {
    TimeScanner sc(s);
    if (sc.Name(kShortDays) >= 0 && sc.Literal(", ") && sc.Digits(2, day) && sc.Literal(" ") &&
        (month = sc.Name(kMonths)) >= 0 && sc.Literal(" ") && sc.Digits(4, year) && sc.Literal(" ") &&
        ScanClock(sc, clock) && sc.Literal(" GMT") && sc.AtEnd())
      parsed = true;
  }
  // "Sunday, 06-Nov-94 08:49:37 GMT"
  if (!parsed) {
    TimeScanner sc(s);
    unsigned yy;
    if (sc.Name(kLongDays) >= 0 && sc.Literal(", ") && sc.Digits(2, day) && sc.Literal("-") &&
        (month = sc.Name(kMonths)) >= 0 && sc.Literal("-") && sc.Digits(2, yy) && sc.Literal(" ") &&
        ScanClock(sc, clock) && sc.Literal(" GMT") && sc.AtEnd()) {
      // Two-digit years are split at 69: 94 becomes 1994 and 69 becomes 1969, while 68 becomes
      // 2068.
      year = yy >= 69 ? 1900 + yy : 2000 + yy;
      parsed = true;
    }
  }
  // "Sun Nov  6 08:49:37 1994"
  if (!parsed) {
    TimeScanner sc(s);
    // The day fills two columns here: after the separating blank comes either another blank with
    // one digit or two digits, as in "Nov  6" and "Nov 16".
    if (sc.Name(kShortDays) >= 0 && sc.Literal(" ") && (month = sc.Name(kMonths)) >= 0 && sc.Literal(" ") &&
        ((sc.Literal(" ") && sc.Digits(1, day)) || sc.Digits(2, day)) && sc.Literal(" ") &&
        ScanClock(sc, clock) && sc.Literal(" ") && sc.Digits(4, year) && sc.AtEnd())
      parsed = true;
  }
  if (!parsed) return bad();

  // month is an index from 0 into kMonths, and a successful form guarantees it is not -1.
  const unsigned m = static_cast<unsigned>(month) + 1;
  if (!ValidDate(static_cast<int>(year), m, day)) {
    return Fail(Error::New(fmt::format("parsing http date {}: day out of range", Quote(s))));
  }
  if (const char* why = ClockRangeError(clock)) {
    return Fail(Error::New(fmt::format("parsing http date {}: {}", Quote(s), why)));
  }
  auto t = FromCivil(static_cast<int>(year), m, day, clock.hour, clock.minute, clock.second, 0, 0);
  // A valid date such as one in year 9999 ends here with an error; this parser has no clamping
  // variant.
  if (!t) return Fail(Error::New(fmt::format("parsing http date {}: time out of range", Quote(s))));
  return *t;
}

}  // namespace vastolin::base
