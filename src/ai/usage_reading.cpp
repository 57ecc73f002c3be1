#include "ai/usage_reading.h"

#include <optional>
#include <string_view>

#include "ai/token_count.h"
#include "base/json.h"

namespace vastolin::ai {

namespace {

using nlohmann::ordered_json;

// The member name of r as a count; none when absent, of another type than
// an integer, or beyond what an answer holds (noted by
// implausibleTokenMember).
std::optional<int64_t> countOf(base::OrderedObjectReader& r, std::string_view name) {
  const ordered_json* v = r.Find(name);
  if (v == nullptr || !v->is_number() || implausibleTokenMember(r, name)) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number_integer()) return v->get<int64_t>();
  // A fraction is no count.
  const double f = v->get<double>();
  if (f != static_cast<double>(static_cast<int64_t>(f))) return std::nullopt;
  return static_cast<int64_t>(f);
}

// A details object: its counts as given, in their order; count is its
// member countName. None when the value is absent or no object.
std::optional<ordered_json> detailsOf(base::OrderedObjectReader& ur, std::string_view name, std::string_view countName,
                                      std::optional<int64_t>& count) {
  const ordered_json* details = ur.Find(name);
  if (details == nullptr || !details->is_object()) return std::nullopt;
  auto dr = base::OrderedObjectReader::Of(*details, "usage details");
  if (!dr) return std::nullopt;
  count = countOf(*dr, countName);
  ordered_json kept = ordered_json::object();
  for (const auto& [key, value] : details->items())
    if (std::optional<int64_t> n = countOf(*dr, key)) kept[key] = value;
  return kept;
}

// The member name of v when v and it are objects; nullptr otherwise.
const ordered_json* usageObjectIn(const ordered_json* v, std::string_view name) {
  if (v == nullptr || !v->is_object()) return nullptr;
  auto r = base::OrderedObjectReader::Of(*v, "usage place");
  if (!r) return nullptr;
  const ordered_json* found = r->Find(name);
  return found != nullptr && found->is_object() ? found : nullptr;
}

}  // namespace

std::optional<TokenUsage> ReadUsageOf(const base::OrderedObjectReader& top, const ordered_json* choice) {
  const ordered_json* usage = top.Find("usage");
  if (usage == nullptr || !usage->is_object()) usage = usageObjectIn(choice, "usage");
  if (usage == nullptr) usage = usageObjectIn(top.Find("x_groq"), "usage");
  if (usage == nullptr) return std::nullopt;
  return ReadUsage(*usage);
}

bool UsageCounted(const TokenUsage& usage) { return usage.PromptTokens > 0 || usage.CompletionTokens > 0; }

TokenUsage ReadUsage(const ordered_json& usage) {
  TokenUsage out;
  if (!usage.is_object()) return out;
  auto ur = base::OrderedObjectReader::Of(usage, "usage");
  if (!ur) return out;
  out.PromptTokens = countOf(*ur, "prompt_tokens").value_or(0);
  out.CompletionTokens = countOf(*ur, "completion_tokens").value_or(0);
  std::optional<int64_t> detailCached;
  out.PromptDetails = detailsOf(*ur, "prompt_tokens_details", "cached_tokens", detailCached);
  out.CompletionDetails = detailsOf(*ur, "completion_tokens_details", "reasoning_tokens", out.ReasoningTokens);
  const std::optional<int64_t> hitCached = countOf(*ur, "prompt_cache_hit_tokens");
  const std::optional<int64_t> readCached = countOf(*ur, "cache_read_input_tokens");
  out.CacheCreationTokens = countOf(*ur, "cache_creation_input_tokens");
  out.CachedPromptTokens = detailCached ? detailCached : hitCached ? hitCached : readCached;
  return out;
}

}  // namespace vastolin::ai
