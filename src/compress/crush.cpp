/*
 * Shortens tool output line by line. Crush splits the text, has keepMask mark the lines around
 * failure words, then walks the lines once: protected and ordinary lines pass through, while
 * consecutive success lines with equal normalizeSuccess keys gather in a run. Closing a run of two
 * or more writes one counted line, preceded by the line anomalyIndex picks, if there is one. Lines
 * are handled as views into the caller's text, and only the fold lines own storage.
 */
#include "compress/crush.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <span>

#include "base/text.h"

namespace vastolin::compress {

namespace internal {

namespace {

// Words that protect a line, and its neighbours, from folding.
constexpr std::array<std::string_view, 6> keepSubstrings = {
    "fail", "error", "panic", "exit status", "warning:", "traceback",
};

// Lower-case forms of the markers of bulky success lines.
constexpr std::array<std::string_view, 17> bulkySuccessMarkers = {
    "ok ",      " ok",         "passed",   "success", "done ",   "compiled", "checking", "downloading", "fetching",
    "cached",   "info:",       "debug:",   "trace:",  "[info]",  "[debug]",  "=== run",  "--- pass",
};

// Plain substring search, so "ok " also matches inside "book ". The words are lower case, and the
// text must be lowered by the caller.
bool containsAny(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

// The runs of ASCII digits of a line, in order (the numRe pattern, [0-9]+).
std::vector<std::string_view> numRuns(std::string_view line) {
  std::vector<std::string_view> runs;
  for (size_t i = 0; i < line.size();) {
    if (line[i] < '0' || line[i] > '9') {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    runs.push_back(line.substr(start, i - start));
  }
  return runs;
}

// A run of digits as a number; one too long for int64 reads as its largest.
int64_t runValue(std::string_view run) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), v);
  // from_chars leaves v unchanged on overflow; without this branch 99999999999999999999 would read
  // as 0 and never stand out.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
  return v;
}

}  // namespace

bool mustKeep(std::string_view line) { return containsAny(base::ToLower(line), keepSubstrings); }

std::vector<bool> keepMask(const std::vector<std::string_view>& lines) {
  std::vector<bool> kept(lines.size(), false);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!mustKeep(lines[i])) continue;
    const size_t from = i >= keepContext ? i - keepContext : 0;
    const size_t to = std::min(lines.size() - 1, i + keepContext);
    for (size_t k = from; k <= to; ++k) kept[k] = true;
  }
  return kept;
}

// Counts over the whole line, not in a row: 21 zeros or 31 dots are enough.
bool looksRepetitive(std::string_view line) {
  return std::count(line.begin(), line.end(), '0') > 20 || std::count(line.begin(), line.end(), '.') > 30;
}

bool isBulkySuccess(std::string_view line) {
  if (base::TrimSpace(line).empty()) return false;
  const std::string lower = base::ToLower(line);
  constexpr std::array<std::string_view, 3> failures = {"fail", "error", "panic"};
  // Comes before the markers, so "3 passed, 1 failed" is not taken for success.
  if (containsAny(lower, failures)) return false;
  if (containsAny(lower, bulkySuccessMarkers)) return true;
  return line.size() > 120 && looksRepetitive(line);
}

// Lines that differ only in numbers or case get the same key: "  Downloading pkg-12 (345 KB)"
// becomes "downloading pkg-# (# kb)".
std::string normalizeSuccess(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool inDigits = false;
  for (size_t i = 0; i < line.size();) {
    auto [r, n] = base::DecodeRune(line, i);
    // A byte that does not decode is copied unchanged, and it ends a digit run like any other
    // non-digit.
    if (n == 1 && r == base::kRuneError) {
      out += line[i];
      inDigits = false;
    } else if (base::IsDigitRune(r)) {
      if (!inDigits) out += '#';
      inDigits = true;
    } else {
      base::AppendRune(out, base::ToLowerRune(r));
      inDigits = false;
    }
    i += n;
  }
  return std::string(base::TrimSpace(out));
}

// Takes a copy because nth_element reorders it. For 7, 1, 5, 3 the middle index is 2 and the
// result 5.
int64_t median(std::vector<int64_t> values) {
  if (values.empty()) return 0;
  const size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  return values[mid];
}

// Compares the lines column by column, the k-th digit run of each line forming column k, and
// returns the first line that stands out. Lines with unequal numbers of runs have no common
// columns and give nothing; equal fold keys do not rule that out, since the key folds Unicode
// digits while the runs hold ASCII ones.
std::optional<size_t> anomalyIndex(const std::vector<std::string_view>& lines) {
  if (lines.size() < 2) return std::nullopt;
  std::vector<std::vector<std::string_view>> runs;
  runs.reserve(lines.size());
  for (std::string_view line : lines) {
    runs.push_back(numRuns(line));
    if (runs.back().size() != runs.front().size()) return std::nullopt;
  }
  const size_t width = runs.front().size();
  std::vector<int64_t> medians(width);
  for (size_t k = 0; k < width; ++k) {
    std::vector<int64_t> column;
    column.reserve(lines.size());
    for (const auto& line : runs) column.push_back(runValue(line[k]));
    medians[k] = median(std::move(column));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    for (size_t k = 0; k < width; ++k) {
      const std::string_view run = runs[i][k];
      // Any three-digit run from 400 to 599 counts, in whatever column, even if all lines have it;
      // the first line is then the one shown.
      if (run.size() == 3 && (run[0] == '4' || run[0] == '5')) return i;
      // In 128 bits, so that ten times a large median cannot overflow.
      const __int128 value = runValue(run);
      // With a median of 12, 120 still passes and 121 stands out. A median of 0 is skipped, or
      // every positive number would.
      if (medians[k] > 0 && value > static_cast<__int128>(medians[k]) * 10) return i;
    }
  }
  return std::nullopt;
}

size_t countDigits(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::DecodeRune(text, i);
    if (!(n == 1 && r == base::kRuneError) && base::IsDigitRune(r)) ++count;
    i += n;
  }
  return count;
}

}  // namespace internal

std::string Crush(std::string_view text) {
  using namespace internal;
  if (text.empty()) return std::string();
  std::vector<std::string_view> lines;
  // A final newline yields an empty last line, and joining the lines at the end brings that
  // newline back.
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    if (nl == text.npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  const std::vector<bool> kept = keepMask(lines);

  std::vector<std::string_view> emitted;
  std::vector<std::string> folds;  // owns the fold lines that emitted points to
  // Reserved for more folds than can occur: if the vector grew, its strings would move and the
  // views in emitted would dangle.
  folds.reserve(lines.size());
  std::vector<std::string_view> run;
  std::string runKey;
  auto closeRun = [&] {
    if (run.size() == 1) {
      emitted.push_back(run.front());
    } else if (run.size() > 1) {
      if (auto anomalous = anomalyIndex(run)) emitted.push_back(run[*anomalous]);
      // The count covers the whole run, including an anomalous line already shown above it.
      folds.push_back(runKey + " [\u00D7" + std::to_string(run.size()) + "]");
      emitted.push_back(folds.back());
    }
    run.clear();
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = base::TrimRightSpace(lines[i]);
    if (kept[i]) {
      // The run is written before the current line, which keeps the output in input order.
      closeRun();
      emitted.push_back(line);
    } else if (isBulkySuccess(line)) {
      std::string key = normalizeSuccess(line);
      if (run.empty() || key != runKey) {
        closeRun();
        runKey = std::move(key);
      }
      run.push_back(line);
    } else {
      closeRun();
      emitted.push_back(line);
    }
  }
  closeRun();

  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < emitted.size(); ++i) {
    if (i > 0) out += '\n';
    out += emitted[i];
  }
  return out;
}

}  // namespace vastolin::compress
