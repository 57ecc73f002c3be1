/*
 * Runs one cycle of tool probes over the configured providers, with one task per eligible
 * provider. runProbeCycle refreshes the ranking and the model lists, then picks the method:
 * sweepProvider when a ranking is in use, which probes candidates in ranked order with several
 * probes at once, or plainWalk, which probes one model after another. Both skip models whose
 * evidence is fresh and stop a provider after enough refusals in a row, leaving the reason in the
 * capability store for the next cycle to read. Tasks borrow the cycle's locals by reference, so
 * every task is joined before the function that started it returns.
 */
#include "gateway/assembly/probe_cycle.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "gateway/assembly/probe_settings.h"
#include "gateway/assembly/tool_probe.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/config.h"
#include "gateway/config/free_models.h"
#include "gateway/config/model_catalog.h"
#include "gateway/config/model_slugs.h"
#include "gateway/config/pinned_models.h"
#include "gateway/config/provider_keys.h"
#include "gateway/config/route_view.h"
#include "gateway/config/route_vocabulary.h"
#include "gateway/names/route_keys.h"

namespace vastolin::gateway {

namespace {

// A pin's sort key is shifted past every ranking position.
constexpr int64_t kSweepPinShift = 2097152;

// The counters of one cycle, shared by its tasks.
struct cycleCounters {
  std::atomic<int32_t> total{0};
  // Counts claims, not probes, so it can run past paidCap; the log line at the end of the cycle
  // clamps it.
  std::atomic<int32_t> paidSpent{0};
  int32_t paidCap = 0;  // written before any task starts
};

// Runs fn in a task of its own, kept in tasks; on this thread when no
// thread can be had, so the work is never lost.
void startProbeTask(std::vector<std::thread>& tasks, const std::function<void()>& fn) {
  try {
    tasks.emplace_back(fn);
  } catch (const std::system_error& e) {
    base::Logf("tool probe task not started ({}); probing inline", e.what());
    // The inline run happens on the caller's thread, so the caller must hold no lock that fn
    // takes.
    fn();
  }
}

void joinProbeTasks(std::vector<std::thread>& tasks) {
  for (std::thread& t : tasks)
    if (t.joinable()) t.join();
  tasks.clear();
}

// A local provider counts as free too, so neither the paid cap nor the daily spend limit holds
// back its probes.
bool freeTier(const ProviderEntry& entry) {
  const std::string tier = parseTier(entry.Tier);
  return tier == ai::kTierFree || tier == ai::kTierLocal;
}

// How many refusals in a row stop a walk: one after an earlier refusal
// stop, else probeStopAfterRefusals.
int stopAfterFor(toolCapabilities& caps, const std::string& name) {
  // Reads the record that clearProbeStop removes, so callers ask this first and clear afterwards;
  // in the other order an earlier refusal stop would be forgotten.
  std::optional<probeStopRecord> stop = caps.probes().probeStop(name);
  return stop && stop->Reason.starts_with("stopped_") ? 1 : probeStopAfterRefusals;
}

ProviderProbe backgroundRecord(const std::string& name) {
  return ProviderProbe{.Provider = name, .ConfiguredEnabled = true};
}

// The plain walk of one provider, as one task of the cycle.
void plainWalk(const base::Context& ctx, const Config& cfg, const ProviderEntry& entry,
               const std::vector<std::string>& keys, std::vector<std::string> walk, std::vector<std::string> spare,
               cycleCounters& counters) {
  toolCapabilities& caps = *cfg.toolCaps;
  const std::string name(base::TrimSpace(entry.Name));
  const bool free = freeTier(entry);
  const int stopAfter = stopAfterFor(caps, name);
  caps.probes().clearProbeStop(name);

  int refusals = 0;
  std::set<std::string> seen;
  // The list may grow at its end (the spare list), so it is walked by index.
  for (size_t i = 0; i < walk.size(); ++i) {
    // A copy and not a reference, since the insert further down may reallocate walk.
    const std::string model(base::TrimSpace(walk[i]));
    std::string key = normalizeCapabilityModel(model);
    // Names are compared in normalized form, so two spellings of one model cost a single probe.
    // This also drops the repeats that plainWalkLists can put in the walk.
    if (model.empty() || seen.contains(key) || !isChatModel(model)) continue;
    seen.insert(std::move(key));
    // An ended context does not leave the loop; the remaining models are passed over without a
    // probe.
    if (ctx.Done() || caps.verdicts().evidenceFresh(name, model)) continue;
    if (!free && !isFreeModelID(model)) {
      // The claim stays spent even when the model is then skipped.
      const int32_t claimed = counters.paidSpent.fetch_add(1) + 1;
      if (claimed > counters.paidCap || caps.probes().spendToday(name) >= probeSpendLimit(cfg)) continue;
    }
    const ProviderProbe r =
        probeOneModel(ctx, cfg, entry, keys, model, probeCallTimeout, false, backgroundRecord(name));
    counters.total.fetch_add(1);
    // The spare list joins at most once, because it is empty afterwards; the loop then reaches its
    // models through the grown size.
    if (!spare.empty() && probeModelMissing(cfg, name, model, r)) {
      walk.insert(walk.end(), spare.begin(), spare.end());
      spare.clear();
    }
    // Any other result, even a failed one, breaks the run: refusal, timeout, refusal counts as one
    // in a row and not two.
    if (!probeRefusal(r)) {
      refusals = 0;
      continue;
    }
    if (++refusals >= stopAfter) {
      caps.probes().markProbeStop(name, refusalStopReason(r));
      return;
    }
  }
}

// The plain walk's lists of one provider: the walk and the spare list that
// joins it after a 404 or 410.
std::pair<std::vector<std::string>, std::vector<std::string>> plainWalkLists(
    const ProviderEntry& entry, const std::vector<std::string>* discovered) {
  // For a paid provider configured with a, whose discovered list is a, b and c with c a free model
  // id, the walk is a, c and the spare list is b. Untried paid models thus cost nothing unless a
  // walked model turns out to be missing. A free or local provider walks its whole discovered
  // list, or the configured one when nothing was discovered.
  const std::vector<std::string> configured = modelNames(entry);
  const std::vector<std::string>& first = discovered != nullptr && !discovered->empty() ? *discovered : configured;
  if (freeTier(entry)) return {first, {}};
  const std::string name(base::TrimSpace(entry.Name));
  std::vector<std::string> walk = configured;
  for (const std::string& model : first)
    if (isFreeModelID(model)) walk.push_back(model);
  std::set<std::string> walkKeys;
  for (const std::string& model : walk) walkKeys.insert(normalizeCapabilityModel(model));
  std::vector<std::string> spare;
  if (discovered != nullptr)
    for (const std::string& model : *discovered)
      if (!walkKeys.contains(normalizeCapabilityModel(model))) spare.push_back(model);
  return {std::move(walk), std::move(spare)};
}

// The state of one provider's ranking sweep.
struct sweepState {
  explicit sweepState(std::ptrdiff_t slots) : sem(slots) {}
  // One permit per probe in flight; a permit is held from before the task starts until the task
  // ends, its pacing wait included.
  std::counting_semaphore<> sem;
  std::mutex mu;
  // The earliest time at which the next probe may start.
  base::Time nextSlot{};       // guarded by mu
  int refusals = 0;            // guarded by mu
  bool stopped = false;        // guarded by mu
  std::string stoppedReason;   // guarded by mu
  // Set before the first task starts and only read after that.
  int stopAfter = probeStopAfterRefusals;
};

}  // namespace

// Only these three causes count as the provider turning the caller away; a failure with another
// cause says nothing about the provider's other models.
bool probeRefusal(const ProviderProbe& r) {
  if (r.Status == ai::kClassOK) return false;
  const std::string cause = probeCause(r.Failure, r.HTTPStatus, r.ErrorCode);
  return cause == kCauseAuthRejected || cause == kCauseForbidden || cause == kCauseOutOfBalance;
}

std::string refusalStopReason(const ProviderProbe& r) {
  // A forbidden answer has no stop reason of its own and is filed with the rejected keys.
  const bool broke = probeCause(r.Failure, r.HTTPStatus, r.ErrorCode) == kCauseOutOfBalance;
  return std::string(broke ? kStopOutOfBalance : kStopAuthRejected);
}

std::vector<std::string> sweepCandidates(const Config& cfg, std::string_view provider, const CodingRanking& r) {
  struct item {
    std::string model;
    int64_t pin = kSweepUnranked;
    int64_t pos = kSweepUnranked;
    // The pin outweighs the position: pin 0 at position 500 gives 500, while pin 1 at position 3
    // gives 2,097,155 and comes later.
    int64_t sortKey() const { return pin * kSweepPinShift + pos; }
  };
  std::vector<item> items;
  std::set<std::string> taken;
  const routeView view = routeViewOf(cfg);
  for (const std::string& listed : providerListed(view, provider)) {
    std::string model(base::TrimSpace(listed));
    if (model.empty()) continue;
    std::string key = normalizeCapabilityModel(model);
    if (taken.contains(key) || !isChatModel(model) || !isCandidate(view, provider, model)) continue;
    taken.insert(std::move(key));
    item it{.model = model};
    // A negative index means not pinned; the item then keeps kSweepUnranked and sorts behind the
    // pinned models.
    if (const int64_t pin = pinIndex(cfg.settings().PinnedModels, provider, model); pin >= 0) it.pin = pin;
    if (auto match = r.Match(model)) it.pos = match->Position;
    items.push_back(std::move(it));
  }
  // Stable, so models with equal keys, such as those neither pinned nor ranked, stay in the
  // provider's listed order.
  std::stable_sort(items.begin(), items.end(),
                   [](const item& a, const item& b) { return a.sortKey() < b.sortKey(); });
  std::vector<std::string> out;
  out.reserve(items.size());
  for (item& it : items) out.push_back(std::move(it.model));
  return out;
}

int sweepProvider(const base::Context& ctx, const Config& cfg, const ProviderEntry& entry,
                  const std::vector<std::string>& keys, const CodingRanking& r) {
  toolCapabilities* caps = cfg.toolCaps.get();
  const std::string name(base::TrimSpace(entry.Name));
  const std::vector<std::string> candidates = sweepCandidates(cfg, entry.Name, r);
  if (candidates.empty()) {
    if (caps != nullptr) caps->probes().markProbeStop(name, kStopNoModelsKnown);
    return 0;
  }
  const bool free = freeTier(entry);
  // No more slots than candidates can ever be taken.
  const auto slots = static_cast<std::ptrdiff_t>(
      std::min<int64_t>(probeConcurrency(cfg), static_cast<int64_t>(candidates.size())));
  const base::Duration interval = probeMinInterval(cfg);
  const int64_t limit = probeSpendLimit(cfg);

  auto state = std::make_shared<sweepState>(slots);
  if (caps != nullptr) {
    state->stopAfter = stopAfterFor(*caps, name);
    caps->probes().clearProbeStop(name);
  }

  std::vector<std::thread> tasks;
  int started = 0;
  for (const std::string& model : candidates) {
    if (ctx.Done()) break;
    if (caps != nullptr && caps->verdicts().evidenceFresh(name, model)) continue;
    // Waiting for a permit before looking at the stop state matters: a finishing task records its
    // result first and gives up its permit after, so with one slot each probe's refusal is seen
    // before the next one starts.
    state->sem.acquire();
    bool skip = false, stop = false;
    {
      std::lock_guard lock(state->mu);
      if (state->stopped) {
        // Out of balance, a paid provider's free models still answer.
        if (state->stoppedReason != kStopOutOfBalance)
          stop = true;
        else if (free || !isFreeModelID(model))
          skip = true;
      }
    }
    if (stop) {
      // A turn that starts no task must give the permit back itself; a lost permit would in the
      // end leave acquire waiting forever.
      state->sem.release();
      break;
    }
    if (skip) {
      state->sem.release();
      continue;
    }
    // Checked anew for each paid model, since probes that ended meanwhile may have added to the
    // day's spending. Later free models are still tried.
    if (!free && !isFreeModelID(model) && caps != nullptr && caps->probes().spendToday(name) >= limit) {
      caps->verdicts().markCause(name, model, kCauseSpendLimitReached);
      state->sem.release();
      continue;
    }
    base::Duration wait{};
    if (interval > base::Duration::zero()) {
      std::lock_guard lock(state->mu);
      // Start times are reserved here, in candidate order, and waited out in the tasks. With an
      // interval of 2 seconds and three permits free at time 0, the waits are 0, 2 and 4 seconds.
      const base::Time now = cfg.statsNow();
      const base::Time start = state->nextSlot >= now ? state->nextSlot : now;
      state->nextSlot = base::DeadlineAfter(start, interval);
      wait = start - now;
    }
    ++started;
    // ctx, cfg, entry and keys are borrowed, which holds only because the tasks are joined before
    // this function returns; the rest is copied into the task.
    startProbeTask(tasks, [&ctx, &cfg, &entry, &keys, caps, name, model, wait, state] {
      // Declared before the lock below, so it is destroyed after it: the outcome is written and
      // the mutex free before the permit goes back.
      base::ScopeGuard release([&] { state->sem.release(); });
      if (wait > base::Duration::zero() && probePause(cfg, ctx, wait)) return;
      const ProviderProbe rec =
          probeOneModel(ctx, cfg, entry, keys, model, probeCallTimeout, false, backgroundRecord(name));
      std::lock_guard lock(state->mu);
      if (!probeRefusal(rec)) {
        state->refusals = 0;
        return;
      }
      // With the reason changed, the starting loop breaks at its next turn and no longer goes on
      // to the free models.
      if (state->stopped && state->stoppedReason == kStopOutOfBalance && refusalStopReason(rec) != kStopOutOfBalance) {
        // A key refusal of a free model: the provider is not only broke.
        state->stoppedReason = std::string(kStopAuthRejected);
        if (caps != nullptr) caps->probes().markProbeStop(name, kStopAuthRejected);
        return;
      }
      ++state->refusals;
      // Probes already in flight may be refused after the stop; the test on stopped keeps them
      // from replacing its reason.
      if (state->refusals >= state->stopAfter && !state->stopped) {
        state->stopped = true;
        state->stoppedReason = refusalStopReason(rec);
        if (caps != nullptr) caps->probes().markProbeStop(name, state->stoppedReason);
      }
    });
  }
  joinProbeTasks(tasks);
  return started;
}

int runProbeCycle(const base::Context& ctx, Config& cfg) {
  const std::shared_ptr<toolCapabilities> caps = cfg.toolCaps;
  if (caps == nullptr) return 0;
  // Comes before inUse below, so the choice between sweep and plain walk rests on the refreshed
  // ranking.
  cfg.rankings->refresh(cfg.ConsoleHome, cfg.seams.nowSeam);
  caps->probes().beginCycle();
  // The guard pairs beginCycle with endCycle however the function is left.
  base::ScopeGuard endCycle([&] { caps->probes().endCycle(); });

  // Probe against fresh lists.
  cfg.catalog->expire();
  (void)catalogOf(cfg).listModels(ctx);
  caps->verdicts().pruneStaleInconclusive();

  // The snapshot is immutable: read in place, no lock held.
  static const catalogSnapshot kNoCatalog;
  // Held in a local for the whole cycle, because seen and discovered are references into it.
  const heldSnapshot snapshot = cfg.catalog->current();
  const catalogSnapshot& seen = snapshot ? *snapshot : kNoCatalog;
  const auto& discovered = seen.byProvider;
  std::set<std::string> live;
  for (const auto& [name, status] : seen.statuses)
    if (status.State == kCatalogLive) live.insert(name);

  cycleCounters counters;
  // Clamped to the 32-bit range of the claim counter it is compared with.
  counters.paidCap = static_cast<int32_t>(std::min<int64_t>(probePaidCap(cfg), std::numeric_limits<int32_t>::max()));

  // Only a list that came live in this cycle replaces the recorded one.
  for (const ProviderEntry& entry : cfg.settings().Providers) {
    const std::string name(base::TrimSpace(entry.Name));
    auto it = discovered.find(entry.Name);
    if (live.contains(name) && it != discovered.end()) caps->probes().setListed(name, it->second);
  }

  const std::shared_ptr<const CodingRanking> ranking =
      cfg.rankings->inUse(cfg.ConsoleHome, cfg.seams.nowSeam);
  std::vector<std::thread> tasks;
  for (const ProviderEntry& entry : cfg.settings().Providers) {
    const std::string name(base::TrimSpace(entry.Name));
    // An entry that does not say whether it supports tools is taken to support them.
    if (!entry.Enabled || base::TrimSpace(entry.BaseURL).empty() || !entry.SupportsTools.value_or(true)) {
      // A provider left out of this cycle must not go on showing the stop of an earlier one.
      caps->probes().clearProbeStop(name);
      continue;
    }
    std::vector<std::string> keys = resolveKeys(keySourceOf(cfg), entry);
    // Only an entry that names a key variable needs a key; one without a variable is probed with
    // an empty key list.
    if (!entry.APIKeyEnv.empty() && keys.empty()) {
      caps->probes().clearProbeStop(name);
      continue;
    }
    if (ranking != nullptr) {
      // entry lives in the settings and may be borrowed, but keys belongs to this turn of the loop
      // and is copied. A sweep adds to the total only and makes no claim on paidCap, so its paid
      // probes are bounded by the daily spend limit.
      startProbeTask(tasks, [&ctx, &cfg, &entry, &counters, ranking, keys] {
        counters.total.fetch_add(sweepProvider(ctx, cfg, entry, keys, *ranking));
      });
      continue;
    }
    auto found = discovered.find(entry.Name);
    auto [walk, spare] = plainWalkLists(entry, found == discovered.end() ? nullptr : &found->second);
    if (walk.empty()) {
      caps->probes().markProbeStop(name, kStopNoModelsKnown);
      continue;
    }
    startProbeTask(tasks, [&ctx, &cfg, &entry, &counters, keys, walk = std::move(walk), spare = std::move(spare)] {
      plainWalk(ctx, cfg, entry, keys, walk, spare, counters);
    });
  }
  // The tasks refer to counters, so they must all have ended before the totals are read and the
  // locals go away.
  joinProbeTasks(tasks);

  // The first listing after the cycle refreshes again.
  cfg.catalog->expire();
  const int32_t total = counters.total.load();
  base::Logf("tool probe cycle models_probed={} paid_probes={} paid_cap={}", total,
             std::min(counters.paidSpent.load(), counters.paidCap), counters.paidCap);
  return total;
}

}  // namespace vastolin::gateway
