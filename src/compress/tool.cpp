/*
 * Picks a compressor by content and decides whether its result is worth keeping. Tool asks
 * detectFamily for the first matching rule of the table, runs that rule's compressor over the
 * whole text, and falls back to the input when too few bytes are saved.
 */
#include "compress/tool.h"

#include <array>

#include "base/text.h"
#include "compress/crush.h"
#include "compress/crush_diff.h"
#include "compress/crush_json.h"
#include "compress/families.h"

namespace vastolin::compress {

namespace internal {

namespace {

struct familyRule {
  std::string_view name;
  bool (*match)(std::string_view);
  compressor compress;
};

// Tried in order: the specific families first, then JSON and logs, which
// many of them would also pass for.
constexpr std::array<familyRule, 11> families = {{
    {"go-test", looksGoTest, Crush},
    {"go-build", looksGoBuild, Crush},
    {"git-log", looksGitLog, Crush},
    {"git-status", looksGitStatus, Crush},
    {"git-diff", looksDiff, CrushDiff},
    {"cargo", looksCargo, Crush},
    {"pytest", looksPytest, Crush},
    {"npm", looksNpm, Crush},
    {"dir-listing", looksDirListing, Crush},
    {"json", isJSONText, CrushJSON},
    {"log", looksLog, Crush},
}};

constexpr std::string_view genericFamily = "generic";

// A compressed text counts only when it saves at least this share.
constexpr double minSavedShare = 0.15;

}  // namespace

detectedFamily detectFamily(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  // Matchers see the trimmed text, but Tool hands the compressor the untrimmed one and measures
  // sizes on that.
  for (const familyRule& rule : families)
    if (rule.match(t)) return {rule.name, rule.compress};
  return {genericFamily, Crush};
}

}  // namespace internal

Result Tool(std::string_view text) {
  using namespace internal;
  Result r;
  r.Family = std::string(genericFamily);
  // Returning here also keeps BytesIn above zero for the division below.
  if (text.empty()) return r;
  const detectedFamily family = detectFamily(text);
  r.Family = std::string(family.name);
  r.BytesIn = static_cast<int64_t>(text.size());
  std::string out = family.compress(text);
  const int64_t saved = r.BytesIn - static_cast<int64_t>(out.size());
  // 1000 bytes cut to 850 save 0.15 and are kept; cut to 851 they save 0.149 and the input is
  // returned. A result that grew gives a negative saving.
  if (saved <= 0 || static_cast<double>(saved) / static_cast<double>(r.BytesIn) < minSavedShare) {
    r.Out = std::string(text);
    r.BytesOut = r.BytesIn;
    return r;
  }
  r.Out = std::move(out);
  r.BytesOut = static_cast<int64_t>(r.Out.size());
  r.Net = saved;
  return r;
}

}  // namespace vastolin::compress
