#include "ai/token_count.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/saturating.h"

namespace vastolin::ai {

namespace {

// Whether v, a number, is a count some answer can hold. Fractions within
// the range pass, so that the reader refuses them as before.
template <class J>
bool plausibleTokenCount(const J& v) {
  switch (v.type()) {
    case J::value_t::number_integer: {
      const int64_t n = v.template get<int64_t>();
      return n >= 0 && n <= kMaxTokenCount;
    }
    case J::value_t::number_unsigned:
      return v.template get<uint64_t>() <= static_cast<uint64_t>(kMaxTokenCount);
    case J::value_t::number_float: {
      const double f = v.template get<double>();
      return f >= 0 && f <= static_cast<double>(kMaxTokenCount);
    }
    default:
      return true;
  }
}

// Whether a count taken as absent has been logged: once per process,
// whichever reader met it.
std::atomic<bool> countNoted{false};

}  // namespace

template <class J>
bool implausibleTokenMember(base::BasicObjectReader<J>& r, std::string_view name) {
  const J* v = r.Find(name);
  if (v == nullptr || !v->is_number() || plausibleTokenCount(*v)) return false;
  if (!countNoted.exchange(true))
    base::Logf("WARNING upstream token count taken as absent: {}={} is outside 0..{} (logged once)", name,
               v->dump(), kMaxTokenCount);
  return true;
}

template bool implausibleTokenMember(base::ObjectReader& r, std::string_view name);
template bool implausibleTokenMember(base::OrderedObjectReader& r, std::string_view name);

int64_t TotalTokens(const TokenUsage& usage) {
  return base::SaturatingAdd(usage.PromptTokens, usage.CompletionTokens);
}

}  // namespace vastolin::ai
