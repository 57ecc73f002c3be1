#include "gateway/console/catalog_lines.h"

#include <algorithm>

namespace vastolin::gateway {

namespace {

using base::YAMLKind;
using base::YAMLNode;
using base::YAMLStyle;

bool lineBlankByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int lineFeeds(std::string_view text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// The last line holding content of a node that ends at its own end mark (a
// scalar, an alias, a flow collection); 0 for one without any text, such as
// the empty value of a key written without one.
int spanLastLine(std::string_view text, const YAMLNode& node) {
  const size_t begin = std::min(node.offset, text.size());
  size_t end = std::min(node.end_offset, text.size());
  // A block value's end mark lies at the start of the line after it, past
  // any blank lines that follow it; a plain or quoted value's right after
  // its last character.
  while (end > begin && lineBlankByte(text[end - 1])) --end;
  if (end == begin) return 0;
  const int withText = node.line + lineFeeds(text.substr(begin, end - begin));
  if (node.kind != YAMLKind::Scalar || (node.style != YAMLStyle::Literal && node.style != YAMLStyle::Folded))
    return withText;

  // A block value may end in lines that hold only blanks, or in blank lines
  // it keeps. Each of these counts gives a line that the value reaches: the
  // last one with text, one per line feed of the value from the line after
  // its indicator on (every one for a literal value, so that count is
  // exact), and one per line feed kept at its end after its last text.
  const std::string& v = node.value;
  int last = std::max(withText, node.line + lineFeeds(v) + (!v.empty() && v.back() != '\n' ? 1 : 0));
  const size_t kept = v.size() - std::min(v.size(), v.find_last_not_of('\n') + 1);
  if (kept > 1 && kept < v.size()) last = std::max(last, withText + static_cast<int>(kept) - 1);
  // Never past the end mark, which stands at the start of the line after
  // the value.
  const int bound = node.end_column == 1 ? node.end_line - 1 : node.end_line;
  return std::max(node.line, std::min(last, bound));
}

}  // namespace

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    const size_t n = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return lines;
}

int lastLine(std::string_view text, const YAMLNode& node) {
  if (node.kind == YAMLKind::Scalar || node.kind == YAMLKind::Alias || node.style == YAMLStyle::Flow)
    return std::max(node.line, spanLastLine(text, node));
  // A block collection's end mark lies at the next token, past comments and
  // blank lines: its content ends where its last child's does.
  int last = node.line;
  for (const YAMLNode& child : node.children) {
    // An empty value has no text of its own; its mark may even stand at
    // the next token.
    if (child.kind == YAMLKind::Scalar && child.end_offset == child.offset) continue;
    last = std::max(last, lastLine(text, child));
  }
  return last;
}

std::string joinLines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::string_view l : lines) out += l;
  return out;
}

}  // namespace vastolin::gateway
