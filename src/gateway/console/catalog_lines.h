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

// The last line (1-based) that node covers: its own line, plus the line
// feeds of a literal or folded value (and one more for a value that does not
// end in one), at least the last line of every child. Comments and blank
// lines after the node do not count.
int lastLine(const base::YAMLNode& node);

// The lines joined back into one text.
std::string joinLines(const std::vector<std::string_view>& lines);

}  // namespace vastolin::gateway
