#include "ai/route_rung.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "ai/cooldown_state.h"
#include "ai/failover.h"
#include "ai/model.h"
#include "ai/router.h"
#include "base/text.h"
#include "base/time_format.h"

namespace vastolin::ai {

using namespace internal;

namespace internal {
int rungOrder(std::string_view rung) {
  if (rung == kRungFreeProvider) return 0;
  if (rung == kRungFreeModelOfPaid) return 1;
  if (rung == kRungCheap) return 2;
  return 3;
}

std::string coolingSkipText(std::string_view reason) {
  return fmt::format("skipped: in cooldown or circuit open ({})", reason);
}

std::string capabilityMissText(std::string_view capability) {
  return fmt::format("unsupported request capability: {}", capability);
}

void preferOtherProvider(std::span<ChainEntry> rest, std::string_view failed) {
  const std::string key = providerKey(failed);
  std::stable_partition(rest.begin(), rest.end(),
                        [&](const ChainEntry& e) { return providerKey(e.ProviderName) != key; });
}

std::string describeFailure(const ProviderResult& res) {
  if (isKeyCap402(res)) return "key spending cap reached (raise the key's limit)";
  if (isQuotaOrRateLimited(res)) {
    if (res.HTTPStatus > 0) return fmt::format("out of quota (HTTP {})", res.HTTPStatus);
    return "out of quota";
  }
  if (res.HTTPStatus > 0) return fmt::format("refused with HTTP {}", res.HTTPStatus);
  return fmt::format("failed: {}", res.Err.Message());
}

base::Duration roundToSecond(base::Duration d) {
  using Rep = base::Duration::rep;
  constexpr Rep m = 1'000'000'000;
  const Rep n = d.count();
  // Near the ends of the range there is no whole second to round to.
  if (n > std::numeric_limits<Rep>::max() - m || n < std::numeric_limits<Rep>::min() + m) return d;
  Rep r = n % m;
  if (n < 0) {
    r = -r;
    return base::Duration(r + r < m ? n + r : n - m + r);
  }
  return base::Duration(r + r < m ? n - r : n + m - r);
}
}  // namespace internal

namespace {

// coolingUntil - now without overflow, for a deadline that may saturate.
base::Duration timeLeft(base::Time until, base::Time now) {
  using Rep = base::Duration::rep;
  const Rep a = until.time_since_epoch().count();
  const Rep b = now.time_since_epoch().count();
  if (b < 0 && a > std::numeric_limits<Rep>::max() + b) return base::Duration::max();
  if (b > 0 && a < std::numeric_limits<Rep>::min() + b) return base::Duration::min();
  return base::Duration(a - b);
}

}  // namespace

namespace internal {
base::Error chainError(const std::vector<routeOutcome>& outcomes, std::optional<base::Time> coolingUntil,
                       base::Duration waitCap, base::Time now) {
  std::vector<base::Error> causes{ErrProviderUnavailable};
  std::vector<std::string> lines;
  lines.reserve(outcomes.size());
  int tried = 0;
  int quota = 0;
  for (const auto& o : outcomes) {
    lines.push_back(fmt::format("{} {}", o.provider, o.what));
    if (o.cause) causes.push_back(o.cause);
    if (o.tried) {
      ++tried;
      if (o.quota) ++quota;
    }
  }
  const std::string detail = base::JoinStrings(lines, "; ");
  if (tried == 0 && detail.empty()) return base::Errorf("{}: no usable provider found", ErrProviderUnavailable);

  std::string head;
  if (tried == 0 && coolingUntil) {
    head = fmt::format("no provider was dispatched: every route is cooling, soonest available in {}",
                       base::FormatDuration(roundToSecond(timeLeft(*coolingUntil, now))));
    if (waitCap <= base::Duration::zero()) {
      head += ", and waiting is disabled";
    } else {
      head += fmt::format(", beyond the {} wait cap", base::FormatDuration(waitCap));
    }
    causes.push_back(ErrAllRoutesCooling);
  } else if (tried == 0) {
    head = "no provider was dispatched";
  } else if (quota == tried) {
    head = ErrAllRoutesQuota.Message();
    causes.push_back(ErrAllRoutesQuota);
  } else {
    head = "no provider returned a usable answer";
  }
  return base::Error::Wrap(fmt::format("{}: {}: {}", ErrProviderUnavailable.Message(), head, detail),
                           std::move(causes));
}
}  // namespace internal

// ---------------------------------------------------------------------------
// Ordering, on the router's health table

Rung LLMRouter::RouteRung(std::string_view provider, std::string_view model) const {
  std::shared_ptr<Provider> p = providerFor(provider);
  if (!p) return std::string(kRungPaid);
  const std::string name = p->Name();
  const std::string m(model);
  // The rule is asked with the lock released; it may take locks of its own.
  std::shared_ptr<FreeAllowance> rule = freeAllowance();
  const bool spent = rule->Spent(name, m);
  const ProviderTier tier = p->Tier();
  if (!spent && (tier == kTierFree || tier == kTierLocal)) return std::string(kRungFreeProvider);
  if (!spent && rule->FreeModel(name, m)) return std::string(kRungFreeModelOfPaid);
  if (tier == kTierCheap) return std::string(kRungCheap);
  return std::string(kRungPaid);
}

int LLMRouter::rankEntry(const ChainEntry& entry, std::string_view reqModel) const {
  std::shared_ptr<Provider> p = providerFor(entry.ProviderName);
  if (!p) return kHealthHeld;
  const std::string name = p->Name();
  if (coolingDown(name, ResolveUpstreamModel(reqModel, entry.Model))) return kHealthHeld;
  const auto [lastOK, lastFail] = lastOutcomes(providerKey(name));
  if (lastOK == 0 && lastFail == 0) return kHealthUnused;
  return lastOK >= lastFail ? kHealthLastOK : kHealthLastFail;
}

std::vector<ChainEntry> LLMRouter::orderChain(const std::vector<ChainEntry>& chain, std::string_view reqModel) const {
  if (chain.size() < 2) return chain;
  std::vector<scored> keyed;
  keyed.reserve(chain.size());
  for (const auto& e : chain) {
    const int health = rankEntry(e, reqModel);
    const int rung = rungOrder(RouteRung(e.ProviderName, ResolveUpstreamModel(reqModel, e.Model)));
    // Held routes sort after every usable one, among themselves by rung.
    keyed.push_back({e, health == kHealthHeld ? 100 + rung : health + 10 * rung});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const scored& a, const scored& b) { return a.rank < b.rank; });
  std::vector<ChainEntry> out;
  out.reserve(keyed.size());
  for (auto& s : keyed) out.push_back(std::move(s.e));
  return out;
}

std::set<std::string> LLMRouter::noteLeadingCoolingSkips(const CoolingSkipObserver& on,
                                                         const std::vector<ChainEntry>& chain,
                                                         std::string_view reqModel) const {
  std::set<std::string> keys;
  if (!on) return keys;
  for (const auto& e : chain) {
    std::shared_ptr<Provider> p = providerFor(e.ProviderName);
    if (!p) continue;
    const std::string name = p->Name();
    const std::string model = ResolveUpstreamModel(reqModel, e.Model);
    if (!coolingDown(name, model)) break;
    if (keys.insert(modelCooldownKey(name, model)).second) on(name, model, coolReason(name, model));
  }
  return keys;
}

// ---------------------------------------------------------------------------

bool chainWalk::anyTried() const {
  return std::any_of(outcomes.begin(), outcomes.end(), [](const routeOutcome& o) { return o.tried; });
}

void chainWalk::failed(const std::string& provider, const std::string& model, std::string_view reason) {
  if (trail) trail->failed(provider, model, std::string(reason));
}

void chainWalk::dispatching(const std::string& provider, const std::string& model) {
  if (trail) trail->dispatching(provider, model);
}

}  // namespace vastolin::ai
