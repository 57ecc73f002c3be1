// The JSON compressor of tool outputs: a document pruned to a bounded depth,
// width and string length, written compactly with sorted members.
//
// Thread safety: pure functions; call them from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_scan.h"

namespace vastolin::compress {

// The pruned document; a text that does not read as JSON goes to Crush.
std::string CrushJSON(std::string_view text);

namespace internal {

// Appends value pruned at depth: deeper than maxDepth becomes "…", objects
// keep 80 members, arrays maxArr elements and a count of the rest, strings
// 400 bytes. Members are written sorted by name. text is the document the
// value was read from and span the value's bytes in it: a number is written
// in its shortest form when that says the same value as its own text, and as
// its own text otherwise (an integer beyond 64 bits, more digits than a
// double holds, a negative zero). Without a span numbers take their shortest
// form.
void truncateJSON(std::string& out, const nlohmann::json& value, std::string_view text,
                  std::optional<base::JSONSpan> span, size_t depth, size_t maxDepth, size_t maxArr);

}  // namespace internal

}  // namespace vastolin::compress
