// Recognising what a tool output is: the matchers of the output families
// (test runs, builds, version control, package managers, listings, JSON,
// logs, diffs) and the coarse kind of a text. Each matcher is a few
// substring scans; only the JSON test parses, and only a text that begins
// with "{" or "[".
//
// Thread safety: pure functions; call them from any thread.
#pragma once

#include <string_view>

namespace vastolin::compress {

enum Kind : int {
  KindPlain = 0,
  KindJSON = 1,
  KindLog = 2,
  KindDiff = 3,
};

// The kind of text, trimmed: one JSON value in braces or brackets, a diff,
// a log, or plain.
Kind DetectKind(std::string_view text);

// The family matchers. Each takes the trimmed text; "contains" is a
// byte-exact test unless the matcher says it ignores case.
bool looksGoTest(std::string_view text);
bool looksGoBuild(std::string_view text);
bool looksGitLog(std::string_view text);
bool looksGitStatus(std::string_view text);
bool looksDiff(std::string_view text);
bool looksCargo(std::string_view text);
bool looksPytest(std::string_view text);
bool looksNpm(std::string_view text);  // ignores case
bool looksDirListing(std::string_view text);
bool isJSONText(std::string_view text);
bool looksLog(std::string_view text);

}  // namespace vastolin::compress
