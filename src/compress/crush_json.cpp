#include "compress/crush_json.h"

#include "base/json.h"
#include "compress/crush.h"

namespace vastolin::compress {

namespace internal {

namespace {
constexpr size_t maxObjectMembers = 80;
constexpr size_t maxStringBytes = 400;
constexpr std::string_view ellipsis = "\u2026";
}  // namespace

nlohmann::json truncateJSON(const nlohmann::json& value, size_t depth, size_t maxDepth, size_t maxArr) {
  using nlohmann::json;
  if (depth > maxDepth) return json(ellipsis);
  switch (value.type()) {
    case json::value_t::object: {
      json out = json::object();
      size_t kept = 0;
      // Members in the decoded object's order, which is by name.
      for (const auto& [name, member] : value.items()) {
        if (kept == maxObjectMembers) {
          out[std::string(ellipsis)] = "truncated";
          break;
        }
        out[name] = truncateJSON(member, depth + 1, maxDepth, maxArr);
        ++kept;
      }
      return out;
    }
    case json::value_t::array: {
      json out = json::array();
      const size_t keep = std::min(value.size(), maxArr);
      for (size_t i = 0; i < keep; ++i) out.push_back(truncateJSON(value[i], depth + 1, maxDepth, maxArr));
      if (value.size() > maxArr) out.push_back(json{{std::string(ellipsis), value.size() - maxArr}});
      return out;
    }
    case json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (s.size() <= maxStringBytes) return value;
      return json(s.substr(0, maxStringBytes) + std::string(ellipsis));
    }
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return json(value.get<double>());
    default:
      return value;
  }
}

}  // namespace internal

std::string CrushJSON(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return Crush(text);
  auto out = base::WriteJSON(internal::truncateJSON(*doc, 0, 6, 40));
  if (!out) return Crush(text);
  return std::move(*out);
}

}  // namespace vastolin::compress
