/*
 * Judges a tool output by substrings, line shapes and, for JSON, a scan. The family matchers are
 * independent tests and one text can pass several, so the order in which a caller tries them
 * decides the answer. DetectKind is the coarser judge: it trims the text, then tries JSON, diff
 * and log.
 */
#include "compress/families.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "base/json_scan.h"
#include "base/text.h"
#include "compress/crush.h"

namespace vastolin::compress {

namespace {

bool hasAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != text.npos) return true;
  return false;
}

bool has(std::string_view text, std::string_view word) { return text.find(word) != text.npos; }

// The text begins with prefix, or a line of it does.
bool lineStarts(std::string_view text, std::string_view prefix) {
  // The first line has no newline before it, so it needs its own test.
  return text.starts_with(prefix) || has(text, "\n" + std::string(prefix));
}

// Calls fn on each line of text (split at "\n") until it answers false.
template <class Fn>
void eachLine(std::string_view text, Fn fn) {
  // An empty text still gives one empty line, and "a\n" gives "a" and then an empty line. A "\r"
  // before the newline stays in the line.
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    if (!fn(text.substr(start, nl == text.npos ? text.npos : nl - start))) return;
    if (nl == text.npos) return;
    start = nl + 1;
  }
}

}  // namespace

bool looksGoTest(std::string_view text) {
  return hasAny(text, {"=== RUN", "--- PASS", "--- FAIL"}) || lineStarts(text, "ok  \t") || lineStarts(text, "ok \t");
}

bool looksGoBuild(std::string_view text) {
  return has(text, ".go:") && hasAny(text, {"undefined:", "cannot find package", "syntax error",
                                            "imported and not used", "# command-line-arguments"});
}

bool looksGitLog(std::string_view text) { return lineStarts(text, "commit "); }

bool looksGitStatus(std::string_view text) {
  return hasAny(text, {"On branch ", "Untracked files:", "Changes not staged for commit", "Changes to be committed",
                       "nothing to commit, working tree clean"});
}

bool looksDiff(std::string_view text) {
  if (lineStarts(text, "diff --git ")) return true;
  return has(text, "\n@@ ") && (has(text, "\n+++ ") || has(text, "\n--- "));
}

bool looksCargo(std::string_view text) {
  return hasAny(text, {"Compiling ", "error[E"}) || (has(text, "Finished ") && has(text, "target(s)"));
}

bool looksPytest(std::string_view text) {
  return hasAny(text, {"PASSED", "FAILED"}) || (has(text, "collected ") && has(text, " item"));
}

bool looksNpm(std::string_view text) {
  const std::string lower = base::ToLower(text);
  return hasAny(lower, {"npm warn", "npm error", "npm notice"}) ||
         (has(lower, "added ") && has(lower, "packages in"));
}

bool looksDirListing(std::string_view text) {
  if (has(text, "Directory of ")) return true;
  int listed = 0;
  eachLine(text, [&](std::string_view line) {
    // The length test comes first because it also keeps line[0] off an empty line.
    if (line.size() > 10 && (line[0] == '-' || line[0] == 'd' || line[0] == 'l') &&
        hasAny(line, {"rwx", "rw-", "r--"}))
      ++listed;
    return listed < 3;
  });
  return listed >= 3;
}

bool isJSONText(std::string_view text) { return DetectKind(text) == KindJSON; }

bool looksLog(std::string_view text) {
  int marked = 0;
  eachLine(text, [&](std::string_view line) {
    if (hasAny(base::ToLower(line), {"info:", "debug:", "[info]", "passed", "=== run", "compiled"})) ++marked;
    return marked < 3;
  });
  if (marked >= 3) return true;
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  // 40 newlines make 41 lines, the fewest that reach the digit scan. That scan then wants eleven
  // lines of at least 21 bytes with nine or more digits each.
  if (lines <= 40) return false;
  int numeric = 0;
  eachLine(text, [&](std::string_view line) {
    if (line.size() > 20 && internal::countDigits(line) > 8) ++numeric;
    return true;
  });
  return numeric > 10;
}

Kind DetectKind(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return KindPlain;
  // Text such as "[info] ready" begins with a bracket but fails the scan, and goes on to the diff
  // and log tests.
  if ((t.front() == '{' || t.front() == '[') && base::ScanDocument(t).has_value()) return KindJSON;
  // A diff with "passed" on three of its lines would also pass for a log, so this test runs first.
  if (looksDiff(t)) return KindDiff;
  if (looksLog(t)) return KindLog;
  return KindPlain;
}

}  // namespace vastolin::compress
