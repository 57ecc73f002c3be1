// The probe cycle: over all configured providers at once, it refreshes the
// model catalog, records each live provider's model list in the capability
// store and probes the models whose tool support is not freshly known. With
// a coding ranking in use each provider gets a ranking sweep (its candidate
// models in ranking order, pinned first, several in flight, their starts
// spaced out); without one a plain walk (its configured models and, for a
// paid provider, the free models it lists, one after the other, within a
// per-cycle cap of paid probes). A run of refusals for key or balance
// reasons stops a provider's walk and leaves a probe stop in the store.
//
// Thread safety: one cycle at a time per process (the scheduler runs them
// one after the other). A cycle runs one task per provider, and a ranking
// sweep one per candidate; they share atomic counters, and a sweep's own
// mutex guards its pacing and stop state (taken before the store's lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "gateway/config/coding_ranking.h"

namespace vastolin::gateway {

struct Config;
struct ProviderEntry;
struct ProviderProbe;

// The sort key of a candidate that is not pinned, or matches no family.
inline constexpr int64_t kSweepUnranked = 1048576;

// One cycle; answers the number of models probed. Does nothing without a
// capability store.
int runProbeCycle(const base::Context& ctx, Config& cfg);

// The candidate models of one provider in sweep order: its listed chat
// models that automatic routing may offer, once per model key, pinned ones
// first in pin order, then those of a ranked family in ranking order, then
// the rest in listing order.
std::vector<std::string> sweepCandidates(const Config& cfg, std::string_view provider, const CodingRanking& r);

// The ranking sweep of one provider; answers the number of probe tasks it
// started. paidSpent is not touched: the per-cycle cap is the plain walk's.
int sweepProvider(const base::Context& ctx, const Config& cfg, const ProviderEntry& entry,
                  const std::vector<std::string>& keys, const CodingRanking& r);

// The stop reason of a refusal run that ends with r: "stopped_out_of_balance"
// after a refusal whose cause is "out_of_balance", else
// "stopped_auth_rejected".
std::string refusalStopReason(const ProviderProbe& r);
// The record counts towards a stop: not "ok", and its cause (probeCause of
// its class, status and code) is "auth_rejected", "forbidden" or
// "out_of_balance".
bool probeRefusal(const ProviderProbe& r);

}  // namespace vastolin::gateway
