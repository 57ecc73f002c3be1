// The two readers behind ParseJSON. The quick one parses with simdjson and
// builds the same document the exact one would; whenever it cannot vouch
// for that (a syntax error, invalid UTF-8, an unpaired surrogate, a number
// out of range, a negative zero, a byte-order mark, nesting beyond
// kMaxJSONDepth) it gives nothing, and the exact reader decides, with its
// own messages and repairs. A large request body is read in a fraction of
// the exact reader's time, which copies every string byte by byte.
//
// Each reader comes in two forms: one builds values whose objects sort
// their members by name, the other values whose objects keep them in the
// order of the text.
//
// Thread safety: the functions may be called from any thread; an
// orderedMembers belongs to the one read that builds its object.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vastolin::base::internal {

// repeated, when given, learns whether an object of the text named a member
// more than once (the last one is in the document).
std::optional<nlohmann::json> FastParseJSON(std::string_view text, bool* repeated = nullptr);
std::optional<nlohmann::ordered_json> FastParseOrderedJSON(std::string_view text, bool* repeated = nullptr);

// Our validating scan, then the library parser, then the library parser
// again over a copy with ill-formed strings repaired.
Result<nlohmann::json> CheckedParseJSON(std::string_view text);
Result<nlohmann::ordered_json> CheckedParseOrderedJSON(std::string_view text);

// The members of one object being read in the order of its text. A name
// given again keeps its first place and takes the later value, as the
// library's reader does. A large object finds names through an index
// rather than by a walk over its members, so that a body of many members
// reads in linear time.
class orderedMembers {
 public:
  explicit orderedMembers(nlohmann::ordered_json::object_t& members) : members_(members) {}
  // The value slot of the member key, added when new; repeated learns
  // whether it was there before.
  nlohmann::ordered_json& slot(std::string key, bool& repeated);

 private:
  // Up to this many members a walk is cheaper than an index.
  static constexpr size_t kWalkedMembers = 16;

  nlohmann::ordered_json::object_t& members_;
  std::unordered_map<std::string, size_t> index_;  // empty until the object grows past kWalkedMembers
};

}  // namespace vastolin::base::internal
