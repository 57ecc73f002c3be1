#include "base/json_fast.h"

#include <simdjson.h>

#include <cmath>
#include <string>
#include <type_traits>
#include <utility>

#include "base/json_scan.h"

namespace vastolin::base::internal {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace dom = simdjson::dom;

// Documents up to this size reuse one parser per thread; larger ones get a
// parser of their own, so no thread keeps the buffers of a huge body.
constexpr size_t kReusedParserBytes = 64 << 10;

// The library reads "-0" as a signed integer and "0" as an unsigned one;
// simdjson gives both as the same signed zero. True when the text may hold
// the integer "-0": a "-0" that no digit, point or exponent follows. (One
// inside a string counts too; that only costs the quick path.)
bool mayHoldNegativeZero(std::string_view text) {
  for (size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
    if (at + 2 == text.size()) return true;
    const char next = text[at + 2];
    if (!(next >= '0' && next <= '9') && next != '.' && next != 'e' && next != 'E') return true;
  }
  return false;
}

template <class J>
struct converter {
  bool sawZero = false;  // an integer zero, which "-0" would also give
  bool sawRepeat = false;  // an object named a member twice

  // Builds the value the library parser would have built: non-negative
  // integers unsigned, negative ones signed, an object's last duplicate
  // member winning. False for what only the exact reader may decide.
  bool convert(dom::element e, J& out);
};

template <class J>
bool converter<J>::convert(dom::element e, J& out) {
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      out = J::object();
      auto& members = out.template get_ref<typename J::object_t&>();
      if constexpr (std::is_same_v<J, ordered_json>) {
        orderedMembers put(members);
        for (dom::key_value_pair member : dom::object(e)) {
          bool repeated = false;
          J& slot = put.slot(std::string(member.key), repeated);
          sawRepeat = sawRepeat || repeated;
          if (!convert(member.value, slot)) return false;
        }
      } else {
        for (dom::key_value_pair member : dom::object(e)) {
          J value;
          if (!convert(member.value, value)) return false;
          if (!members.insert_or_assign(std::string(member.key), std::move(value)).second) sawRepeat = true;
        }
      }
      return true;
    }
    case dom::element_type::ARRAY: {
      out = J::array();
      auto& items = out.template get_ref<typename J::array_t&>();
      for (dom::element item : dom::array(e)) {
        J value;
        if (!convert(item, value)) return false;
        items.push_back(std::move(value));
      }
      return true;
    }
    case dom::element_type::STRING:
      out = std::string(std::string_view(e));
      return true;
    case dom::element_type::INT64: {
      const int64_t v = int64_t(e);
      if (v == 0) sawZero = true;
      if (v >= 0) {
        out = static_cast<uint64_t>(v);
      } else {
        out = v;
      }
      return true;
    }
    case dom::element_type::UINT64:
      out = uint64_t(e);
      return true;
    case dom::element_type::DOUBLE: {
      const double v = double(e);
      // "-0" is an integer to the library and "-0.0" a float; both arrive
      // here as the same double.
      if (v == 0 && std::signbit(v)) return false;
      out = v;
      return true;
    }
    case dom::element_type::BOOL:
      out = bool(e);
      return true;
    case dom::element_type::NULL_VALUE:
      out = nullptr;
      return true;
  }
  return false;
}

template <class J>
std::optional<J> parseWith(dom::parser& parser, std::string_view text, bool* repeated) {
  const simdjson::padded_string padded(text);
  dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) return std::nullopt;
  J out;
  converter<J> c;
  if (!c.convert(root, out)) return std::nullopt;
  if (c.sawZero && mayHoldNegativeZero(text)) return std::nullopt;
  if (repeated != nullptr) *repeated = c.sawRepeat;
  return out;
}

template <class J>
std::optional<J> fastParse(std::string_view text, bool* repeated) {
  // The library skips a byte-order mark; our scan does not accept one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  try {
    if (text.size() <= kReusedParserBytes) {
      thread_local dom::parser parser(kReusedParserBytes);
      thread_local const bool ready = parser.allocate(kReusedParserBytes, kMaxJSONDepth) == simdjson::SUCCESS;
      if (!ready) return std::nullopt;
      return parseWith<J>(parser, text, repeated);
    }
    dom::parser parser(text.size());
    if (parser.allocate(text.size(), kMaxJSONDepth) != simdjson::SUCCESS) return std::nullopt;
    return parseWith<J>(parser, text, repeated);
  } catch (const std::exception&) {
    // Out of memory, or a type simdjson did not expect: the exact reader
    // gives its own answer.
    return std::nullopt;
  }
}

}  // namespace

std::optional<json> FastParseJSON(std::string_view text, bool* repeated) { return fastParse<json>(text, repeated); }

std::optional<ordered_json> FastParseOrderedJSON(std::string_view text, bool* repeated) {
  return fastParse<ordered_json>(text, repeated);
}

ordered_json& orderedMembers::slot(std::string key, bool& repeated) {
  repeated = false;
  if (index_.empty() && members_.size() < kWalkedMembers) {
    for (auto& member : members_) {
      if (member.first != key) continue;
      repeated = true;
      return member.second;
    }
  } else {
    if (index_.empty())
      for (size_t i = 0; i < members_.size(); ++i) index_.emplace(members_.begin()[i].first, i);
    if (auto it = index_.find(key); it != index_.end()) {
      repeated = true;
      return members_.begin()[it->second].second;
    }
    index_.emplace(key, members_.size());
  }
  // The vector's own append: the map's would search the members again.
  members_.emplace_back(std::move(key), ordered_json());
  return members_.back().second;
}

}  // namespace vastolin::base::internal
