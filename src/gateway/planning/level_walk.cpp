#include "gateway/planning/level_walk.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/scope_guard.h"
#include "base/time_format.h"
#include "base/timer.h"
#include "gateway/config/error_category.h"
#include "gateway/config/model_slugs.h"
#include "gateway/config/requested_model.h"
#include "gateway/config/route_vocabulary.h"
#include "gateway/config/settings.h"
#include "gateway/planning/route_levels.h"
#include "gateway/planning/walk_refusals.h"

namespace vastolin::gateway {


namespace {

using routeList = std::vector<ai::ChainEntry>;

// What a budget timer needs once it fires, shared with the walk or group
// that made it. The timer may fire after the walk returned, so nothing here
// refers to the walk's stack.
struct budgetState {
  base::CancelFunc cancel;
  outputBegun began;
  std::atomic<bool> over{false};

  // A reply that already streams is left to finish.
  void expire() {
    if (began && began()) return;
    over.store(true);
    cancel();
  }
};

std::function<void()> stopAndCancel(std::shared_ptr<base::Timer> timer, base::CancelFunc cancel) {
  return [timer = std::move(timer), cancel = std::move(cancel)] {
    timer->Stop();
    cancel();
  };
}

}  // namespace

std::optional<walkDeadlineInfo> walkDeadline(const base::Context& ctx) {
  if (auto d = ctx.Deadline()) return walkDeadlineInfo{*d, false};
  if (const base::Time* d = ctx.Value(walkDeadlineKey)) return walkDeadlineInfo{*d, true};
  return std::nullopt;
}

base::Duration dispatchShare(base::Duration left, int64_t remaining, base::Duration floor) {
  if (remaining <= 0) return left;
  base::Duration share = left / remaining;
  if (floor > base::Duration::zero()) share = std::max(share, std::min(floor, left / 2));
  return std::min(share, left);
}

groupBudget dispatchBudget(const base::Context& ctx, int64_t remaining, const outputBegun& began,
                           base::Clock& clock, base::Duration floor) {
  const std::optional<walkDeadlineInfo> deadline = walkDeadline(ctx);
  if (!deadline || remaining <= 0) return groupBudget{ctx, [] {}, base::Duration::zero()};
  const base::Duration left = deadline->deadline - clock.Now();
  const base::Duration share = dispatchShare(left, remaining, floor);
  // Under the walk budget the walk's own timer bounds a group that may use
  // all that is left; a share of nothing means the deadline has passed and
  // the send fails on its own.
  if ((deadline->budgeted && share >= left) || share <= base::Duration::zero())
    return groupBudget{ctx, [] {}, base::Duration::zero()};

  base::ContextWithCancel child = base::WithCancel(ctx);
  auto state = std::make_shared<budgetState>();
  state->cancel = child.cancel;
  state->began = began;
  std::shared_ptr<base::Timer> timer = clock.AfterFunc(share, [state] { state->expire(); });
  return groupBudget{child.ctx, stopAndCancel(std::move(timer), child.cancel), share};
}

std::string walkBudgetErr::text() const {
  return fmt::format("walk budget {} spent over {} route(s)", base::FormatDuration(budget), walked.size());
}

base::Error makeWalkBudgetErr(walkBudgetErr detail) {
  std::string message = detail.text();
  std::vector<base::Error> causes;
  if (detail.cause) causes.push_back(detail.cause);
  return base::Error::WithDetail(std::move(message), std::make_shared<const walkBudgetErr>(std::move(detail)),
                                 std::move(causes));
}

base::Error makeWalkRefusedErr(walkRefusedErr detail) {
  std::string message = detail.err.Message();
  std::vector<base::Error> causes;
  if (detail.err) causes.push_back(detail.err);
  return base::Error::WithDetail(std::move(message), std::make_shared<const walkRefusedErr>(std::move(detail)),
                                 std::move(causes));
}

base::Duration levelWalk::walkBudget() const {
  if (in_.walkBudget > base::Duration::zero()) return in_.walkBudget;
  if (const int64_t sec = in_.route.settings->WalkBudgetSec; sec > 0) return std::chrono::seconds(sec);
  return WalkBudget;
}

walkBinding levelWalk::boundWalk(const base::Context& ctx, std::string_view requested, outputBegun began) const {
  // A caller's deadline is the caller's budget; a named model is walked
  // without one.
  if (ctx.Deadline() || !isAutoModel(requested)) return walkBinding{ctx, [] {}, [] { return false; }};

  const base::Duration budget = walkBudget();
  const base::Time deadline = base::DeadlineAfter(in_.clock->Now(), budget);
  base::ContextWithCancel bound = base::WithCancel(base::WithValue(ctx, walkDeadlineKey, deadline));
  auto state = std::make_shared<budgetState>();
  state->cancel = bound.cancel;
  state->began = std::move(began);
  std::shared_ptr<base::Timer> timer = in_.clock->AfterFunc(budget, [state] { state->expire(); });
  return walkBinding{bound.ctx, stopAndCancel(std::move(timer), bound.cancel),
                     [state] { return state->over.load(); }};
}

std::vector<std::string> levelWalk::walkedRoutes(const routeList& chain) const {
  std::vector<std::string> walked;
  for (const auto& route : chain) {
    const ProviderEntry* entry = in_.route.provider(route.ProviderName);
    if (entry == nullptr) continue;
    // A model without a slug was walked too; it has no public id to show.
    walked.push_back(publicModelID(providerModelSlug(route.Model, *entry)));
  }
  return walked;
}

base::Error levelWalk::walkBudgetSpent(std::string_view requested, const routeList& chain,
                                    const base::Error& err) const {
  walkBudgetErr detail;
  detail.walked = walkedRoutes(chain);
  detail.budget = walkBudget();
  detail.chain = chain;
  detail.cause = err;
  const heldSnapshot snapshot = in_.route.snapshot();
  base::Logf("walk budget {} spent requested={} category={} routes={}", base::FormatDuration(detail.budget),
             loggedModel(*snapshot, requested), errorCategory(err), fmt::join(detail.walked, ","));
  return makeWalkBudgetErr(std::move(detail));
}

base::Result<ai::Response> levelWalk::walkLevels(const base::Context& ctx, std::string_view requested, bool coding,
                                              const routeList& chain, outputBegun began,
                                              const groupSend& send) const {
  const walkBinding walk = boundWalk(ctx, requested, began);
  base::ScopeGuard release{[&walk] { walk.release(); }};
  auto refusals = std::make_shared<walkRefusals>();
  const base::Context walkCtx = withWalkRefusals(walk.bound, refusals);

  // Every group is made before the first is sent: the dispatch budgets
  // divide the time by the number of groups still to go. A free level
  // takes a fresh turn so concurrent walks start on different models; the
  // dearer levels after it reuse that turn.
  std::vector<routeList> groups;
  uint64_t turn = 0;
  for (const auto& level : levels_.splitLevels(requested, chain, coding)) {
    if (!level.empty() && levels_.priceLevel(level.front()) == kKindFree) turn = in_.turns->fetch_add(1);
    for (auto& g : levels_.walkGroups(ctx, level, turn)) groups.push_back(std::move(g));
  }

  base::Error last;
  bool sent = false;
  for (size_t i = 0; i < groups.size(); ++i) {
    routeList live;
    for (const auto& route : groups[i])
      if (!refusals->refused(route.ProviderName)) live.push_back(route);
    if (live.empty()) continue;

    groupBudget budget = dispatchBudget(walkCtx, static_cast<int64_t>(groups.size() - i), began, *in_.clock,
                                        in_.dispatchFloor.value_or(DispatchFloor));
    // Only the last group may wait for local capacity or pass on a broken
    // attempt of its last route; an earlier one has later groups to fall
    // back on.
    base::Context groupCtx =
        i + 1 < groups.size() ? ai::WithLaterRoutes(ai::WithCapacityWait(budget.ctx, 0)) : budget.ctx;
    base::Result<ai::Response> res = send(groupCtx, live);
    const bool budgetSpent = walk.spent();
    budget.cancel();

    // Success wins over a spent budget, and a stream that has begun is
    // never continued on another group.
    if (res.has_value() || (began && began())) return res;
    if (budgetSpent) return base::Fail(walkBudgetSpent(requested, chain, res.error()));
    // A route's own limit that no later group got past stays what the walk
    // shows: a client that trims its history on it still can.
    const ai::RequestRefused* limit = last.As<ai::RequestRefused>();
    if (limit == nullptr || limit->Failure != ai::FailureClass::RouteLimit ||
        res.error().As<ai::RequestRefused>() != nullptr)
      last = res.error();
    sent = true;
  }
  if (sent && refusals->any()) {
    walkRefusedErr refused;
    refused.err = last;
    refused.chain = chain;
    refused.refusals = refusals;
    return base::Fail(makeWalkRefusedErr(std::move(refused)));
  }
  if (sent) return base::Fail(last);
  return ai::Response{};
}

}  // namespace vastolin::gateway
