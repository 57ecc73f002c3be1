// Unicode data behind the text helpers: simple lower-case mappings, the
// printable code points (letters, marks, numbers, punctuation, symbols and the
// ASCII space) and the decimal digits (category Nd). The tables are generated; see scripts/gen_unicode_tables.py.
//
// Thread safety: immutable data, safe to read from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace vastolin::base::unicode_tables {

// Code points lo..hi, every stride-th one, lower-case to cp + delta.
struct CaseRange {
  char32_t lo;
  char32_t hi;
  int32_t delta;
  uint8_t stride;
};

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

// Each sorted by lo, without overlaps.
extern const std::span<const CaseRange> kLowerRanges;
extern const std::span<const RuneRange> kPrintRanges;
extern const std::span<const RuneRange> kDigitRanges;

}  // namespace vastolin::base::unicode_tables
