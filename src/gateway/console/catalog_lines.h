// ai.yaml as the catalog edits see it: lines split after each line feed,
// each keeping its own ending, numbered from 1 as the YAML node tree numbers
// them, and the last line that a node's content covers.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/yaml.h"

namespace vastolin::gateway {

// text split after each "\n"; the last line has no ending when text does
// not end in one. An empty text has no lines.
std::vector<std::string_view> splitLines(std::string_view text);

// The last line (1-based) of text that holds any of node's content: its own
// line, and at least the last line of every scalar, alias and flow
// collection in it, found from where each ends in text. A folded, quoted or
// plain value that runs over several lines ends on its last line; the blank
// lines that a kept block value holds belong to it. Comments and blank
// lines after the node do not count, so an edit can place a line right
// after the node's content and before a comment that follows it.
int lastLine(std::string_view text, const base::YAMLNode& node);

// The lines joined back into one text.
std::string joinLines(const std::vector<std::string_view>& lines);

}  // namespace vastolin::gateway
