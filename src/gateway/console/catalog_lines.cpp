#include "gateway/console/catalog_lines.h"

#include <algorithm>

namespace vastolin::gateway {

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

int lastLine(const base::YAMLNode& node) {
  int last = node.line;
  if (node.kind == base::YAMLKind::Scalar &&
      (node.style == base::YAMLStyle::Literal || node.style == base::YAMLStyle::Folded)) {
    last += static_cast<int>(std::count(node.value.begin(), node.value.end(), '\n'));
    if (!node.value.empty() && node.value.back() != '\n') ++last;
  }
  for (const base::YAMLNode& child : node.children) last = std::max(last, lastLine(child));
  return last;
}

std::string joinLines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::string_view l : lines) out += l;
  return out;
}

}  // namespace vastolin::gateway
