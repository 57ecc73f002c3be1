#include "ai/token_count.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/saturating.h"

namespace vastolin::ai {

namespace {

// Whether v, a number, is a count some answer can hold. Fractions within
// the range pass, so that the reader refuses them as before.
bool plausibleTokenCount(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer: {
      const int64_t n = v.get<int64_t>();
      return n >= 0 && n <= kMaxTokenCount;
    }
    case nlohmann::json::value_t::number_unsigned:
      return v.get<uint64_t>() <= static_cast<uint64_t>(kMaxTokenCount);
    case nlohmann::json::value_t::number_float: {
      const double f = v.get<double>();
      return f >= 0 && f <= static_cast<double>(kMaxTokenCount);
    }
    default:
      return true;
  }
}

// True when the member is a count no answer can hold, which the caller
// then takes as absent.
bool implausibleMember(base::ObjectReader& r, std::string_view name) {
  const nlohmann::json* v = r.Find(name);
  if (v == nullptr || !v->is_number() || plausibleTokenCount(*v)) return false;
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true))
    base::Logf("WARNING upstream token count taken as absent: {}={} is outside 0..{} (logged once)", name,
               v->dump(), kMaxTokenCount);
  return true;
}

}  // namespace

void readTokenCount(base::ObjectReader& r, std::string_view name, int64_t& out) {
  if (!implausibleMember(r, name)) r.Field(name, out);
}

void readTokenCount(base::ObjectReader& r, std::string_view name, std::optional<int64_t>& out) {
  if (!implausibleMember(r, name)) r.Field(name, out);
}

int64_t TotalTokens(const TokenUsage& usage) {
  return base::SaturatingAdd(usage.PromptTokens, usage.CompletionTokens);
}

}  // namespace vastolin::ai
