/*
 * Thins out the context of a diff in one pass. ctx counts the context lines since the last header
 * or change: the first keepContext are written at once, and the rest are only counted until the
 * next header, change or end of text.
 */
#include "compress/crush_diff.h"

#include "compress/crush.h"

namespace vastolin::compress {

namespace {

bool isDiffHeader(std::string_view line) {
  return line.starts_with("diff ") || line.starts_with("index ") || line.starts_with("--- ") ||
         line.starts_with("+++ ") || line.starts_with("@@");
}

std::string contextCountLine(size_t dropped) {
  return " … " + std::to_string(dropped) + " context lines …";
}

}  // namespace

std::string CrushDiff(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  auto emit = [&](std::string_view line) {
    // A flag rather than out.empty(), because an empty first line leaves out empty and still needs
    // its newline.
    if (!first) out += '\n';
    out += line;
    first = false;
  };
  size_t ctx = 0;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == text.npos ? text.npos : nl - start);
    if (isDiffHeader(line) || line.starts_with('+') || line.starts_with('-')) {
      // Five context lines leave two written and three counted here.
      if (ctx > keepContext) emit(contextCountLine(ctx - keepContext));
      emit(line);
      ctx = 0;
    } else {
      ++ctx;
      if (ctx <= keepContext) emit(line);
    }
    if (nl == text.npos) break;
    start = nl + 1;
  }
  if (ctx > keepContext) emit(contextCountLine(ctx - keepContext));
  return out;
}

}  // namespace vastolin::compress
