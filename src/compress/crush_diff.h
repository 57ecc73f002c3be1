// The diff compressor of tool outputs: headers and changed lines stay, and
// of each stretch of context only the first keepContext lines after a
// change, the rest counted in one line.
//
// Thread safety: a pure function; call it from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vastolin::compress {

std::string CrushDiff(std::string_view text);

}  // namespace vastolin::compress
