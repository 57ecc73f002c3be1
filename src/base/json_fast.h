// The two readers behind ParseJSON. The quick one parses with simdjson and
// builds the same document the exact one would; whenever it cannot vouch
// for that (a syntax error, invalid UTF-8, an unpaired surrogate, a number
// out of range, a negative zero, a byte-order mark, nesting beyond
// kMaxJSONDepth) it gives nothing, and the exact reader decides, with its
// own messages and repairs. A large request body is read in a fraction of
// the exact reader's time, which copies every string byte by byte.
//
// Thread safety: both functions may be called from any thread.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vastolin::base::internal {

// repeated, when given, learns whether an object of the text named a member
// more than once (the last one is in the document).
std::optional<nlohmann::json> FastParseJSON(std::string_view text, bool* repeated = nullptr);

// Our validating scan, then the library parser, then the library parser
// again over a copy with ill-formed strings repaired.
Result<nlohmann::json> CheckedParseJSON(std::string_view text);

}  // namespace vastolin::base::internal
