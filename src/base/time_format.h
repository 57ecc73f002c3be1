// Text forms of durations and times: the duration text used in messages and
// log lines ("1h5m0s", "1.5ms"), RFC 3339 times, and HTTP dates. Civil dates
// are computed with the proleptic Gregorian calendar; nothing here depends on
// the locale.
//
// Thread safety: every function is safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace vastolin::base {

// "1h5m0s", "1m30s", "1.25s", "250ms", "1.5ms", "1.5µs", "800ns", "0s", "-1s".
std::string FormatDuration(Duration d);

// A signed sequence of decimal numbers, each with an optional fraction and a
// unit (ns, us, µs, ms, s, m, h), such as "1h30m", "1.5s" or "-2m"; "0"
// alone needs no unit.
Result<Duration> ParseDuration(std::string_view s);

// "2006-01-02T15:04:05Z" in UTC, whole seconds.
std::string FormatRFC3339(Time t);
// As FormatRFC3339 with the fraction of the second, trailing zeros dropped
// and no fraction at all when it is zero.
std::string FormatRFC3339Nano(Time t);
// The time in the local zone with its offset ("2006-01-02T16:04:05+01:00",
// "Z" when the offset is zero), whole seconds.
std::string FormatRFC3339Local(Time t);
// The time at a fixed offset east of UTC (in seconds), whole seconds.
std::string FormatRFC3339Offset(Time t, int offset_seconds);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)", fraction of 1 to 9
// digits. Out-of-range fields and times outside what Time can hold are errors.
Result<Time> ParseRFC3339(std::string_view s);
// As ParseRFC3339, but a valid time before or after what Time can hold
// (about 1677 to 2262) gives Time::min() or Time::max(); a bound given by a
// client needs no more.
Result<Time> ParseRFC3339Clamped(std::string_view s);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(Time t);
// The preferred form above, the obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and
// the asctime form "Sun Nov  6 08:49:37 1994".
Result<Time> ParseHTTPDate(std::string_view s);

}  // namespace vastolin::base
