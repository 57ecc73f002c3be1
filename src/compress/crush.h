// The generic line compressor of tool outputs: bulky success lines that
// differ only in their numbers fold into one line with a count, while lines
// that speak of failures, and their neighbours, stay as they were.
//
// Thread safety: pure functions over immutable tables; call them from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vastolin::compress {

// Neighbouring lines kept on each side of a protected line by Crush, and
// context lines kept after a change line by CrushDiff.
inline constexpr size_t keepContext = 2;

// Folds runs of bulky success lines; every line loses its trailing white
// space. An empty text comes back as it is.
std::string Crush(std::string_view text);

namespace internal {

// Per line: true when it is protected or within keepContext lines of a
// protected line.
std::vector<bool> keepMask(const std::vector<std::string_view>& lines);
// The line holds one of the keep words, ignoring case.
bool mustKeep(std::string_view line);
// A success line worth folding: a marker such as "passed" or "downloading",
// or a long repetitive line; never one that mentions a failure.
bool isBulkySuccess(std::string_view line);
// Digit runs as "#", the rest lower-cased, trimmed: the fold key of a line.
std::string normalizeSuccess(std::string_view line);
bool looksRepetitive(std::string_view line);
// The one line of a folded run that stays visible: an HTTP-like error status
// or a number far above its column's median.
std::optional<size_t> anomalyIndex(const std::vector<std::string_view>& lines);
// The upper median: element n/2 of the values sorted; 0 for none.
int64_t median(std::vector<int64_t> values);
// The number of Unicode decimal digits in text.
size_t countDigits(std::string_view text);

}  // namespace internal

}  // namespace vastolin::compress
