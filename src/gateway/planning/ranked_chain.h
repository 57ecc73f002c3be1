// The ranked automatic chain. While a coding ranking is in use, automatic
// routing offers every model that some provider lists and that the ranking
// (or a pin, or a free marker) accepts, ordered cheapest class first and,
// within a class, by the user's pins, the ranked families' prices, proven
// tool support, rank and measured latency; coding clients also lose the
// routes beyond the top ranked families, and routes far dearer than the
// cheapest ranked family of their plan rank are left out. The chain planner
// builds it (chainPlanner::rankedAutoSplit, defined in ranked_chain.cpp);
// this header holds the values it orders by and returns.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ai/types.h"
#include "gateway/config/coding_ranking.h"
#include "gateway/config/pinned_models.h"

namespace vastolin::gateway {

// The price key of pinned routes and of families without a price: above any
// real price.
inline constexpr double kUnpricedFamily = 4611686018427387904.0;  // 2^62

// The ordering of one candidate route, compared field by field.
struct sortKey {
  int kind = 0;              // route kind (a spent free plan counts as cheap)
  int plan = 1;              // 0 for a free route covered by an unspent plan
  bool demoted = false;      // demoted by its recent failures
  int64_t pin = kNotPinned;  // the pin index
  double planPrice = 0;      // the family's low input price, see rankedAutoSplit
  bool unproven = true;      // not known to call tools
  int64_t pos = kNoRankPosition;  // the family match position
  int64_t latency = 0;       // the median latency in milliseconds
  friend bool operator==(const sortKey&, const sortKey&) = default;
};

// Whether a sorts before b.
bool sortKeyLess(const sortKey& a, const sortKey& b);

// The ranked automatic chain and the routes that the top-N rule cut, in
// chain order.
struct rankedSplit {
  std::vector<ai::ChainEntry> chain{};
  std::vector<ai::ChainEntry> dropped{};
};

// The low input price of the family the model matches (the first family of
// the matched name that has a low price point); 0 without a ranking, a
// match or a low price.
double rankedFamilyLow(const CodingRanking* ranking, std::string_view model);

}  // namespace vastolin::gateway
