// The JSON compressor of tool outputs: a document pruned to a bounded depth,
// width and string length, written compactly with sorted members.
//
// Thread safety: pure functions; call them from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vastolin::compress {

// The pruned document; a text that does not read as JSON goes to Crush.
std::string CrushJSON(std::string_view text);

namespace internal {

// value pruned at depth: deeper than maxDepth becomes "…", objects keep 80
// members, arrays maxArr elements and a count of the rest, strings 400 bytes.
// Every number becomes a double, as the writer is to show it.
nlohmann::json truncateJSON(const nlohmann::json& value, size_t depth, size_t maxDepth, size_t maxArr);

}  // namespace internal

}  // namespace vastolin::compress
