// The level walk: one client request answered over its planned chain, one
// dispatch group (one router call) at a time, until a group answers, output
// has reached the client or the walk budget is spent. An automatic request
// without a deadline of its own gets a walk budget that all its groups
// share, enforced by cancelling the walk's context when it runs out; every
// group of a walk with a deadline (the caller's, or the walk budget's) gets
// a dispatch budget, its share of the time left, so that one slow model
// cannot eat the whole wait. Providers that refused during the walk are left
// out of its later groups. levelWalk is built from the planning inputs
// (plan_inputs.h), and cuts the chain with the route levels built from the
// same inputs.
//
// The walk's clock (planInputs::clock) gives the walk deadline, the shares
// and the timers that enforce them.
//
// Thread safety: the free functions keep no state of their own. The timers
// of the walk and of the groups fire on the clock's timer threads (a fake
// clock's on the thread that moves it), possibly after the walk has
// returned: they touch only state they share by reference count and call
// the caller's test of whether output has begun, which must be safe to call
// from any thread. The settings below are replaced only before use (tests),
// and read without locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "gateway/planning/plan_inputs.h"
#include "gateway/planning/route_levels.h"

namespace vastolin::gateway {

class walkRefusals;

// The walk budget of an automatic request when neither the planning inputs
// nor walk_budget_sec set one.
inline constexpr base::Duration WalkBudget = std::chrono::seconds(30);
// The smallest share a dispatch group gets while time allows.
inline constexpr base::Duration DispatchFloor = std::chrono::seconds(8);

// The walk budget's end, carried as a value (not as a context deadline) in
// the context of an automatic walk; only the dispatch budgets read it.
inline const base::ContextKey<base::Time> walkDeadlineKey{"walk deadline"};

// Reports whether a streamed reply has written any byte to the client;
// empty for a buffered reply. Called from timer threads.
using outputBegun = std::function<bool()>;

struct walkDeadlineInfo {
  base::Time deadline{};
  bool budgeted = false;  // the walk budget's deadline, not the context's
};

// The context's own deadline (budgeted false), else the walk deadline it
// carries (budgeted true), else none.
std::optional<walkDeadlineInfo> walkDeadline(const base::Context& ctx);

// The time share of a group with remaining groups still to go (this one
// included) and left until the deadline: left / remaining, raised to
// min(floor, left / 2) while the floor is above 0, never above left.
base::Duration dispatchShare(base::Duration left, int64_t remaining, base::Duration floor);

// A dispatch group's context and the function that ends it (stops its timer
// and cancels it). share is the length of the group's own timer, 0 when it
// has none and runs under ctx as given.
struct groupBudget {
  base::Context ctx{};
  std::function<void()> cancel{};
  base::Duration share{0};
};

// The budget of the next group when remaining groups are left, by the
// walk's clock. Without a deadline, with remaining of 0 or less, when the
// deadline has passed, or when the walk budget's own timer already bounds
// the group (its share is all that is left), ctx itself with nothing to
// cancel. Otherwise a child of ctx cancelled after its share, by a timer of
// clock, unless output has begun by then. The share is at least floor
// while time allows (dispatchShare); 0 or less switches the floor off.
groupBudget dispatchBudget(const base::Context& ctx, int64_t remaining, const outputBegun& began,
                           base::Clock& clock, base::Duration floor);

// The error detail of a walk that failed after its budget was spent. The
// error's message is "walk budget 30s spent over 4 route(s)"; its cause is
// the error of the last group sent, so the router's error values and the
// category of that error stay findable through it.
struct walkBudgetErr : base::ErrorDetail {
  base::Duration budget{};
  std::vector<std::string> walked{};  // public ids of every route of the chain (walkedRoutes)
  std::vector<ai::ChainEntry> chain{};
  base::Error cause{};

  std::string text() const;
};
base::Error makeWalkBudgetErr(walkBudgetErr detail);

// The error detail of a walk that failed after some provider refused: the
// message is that of the last group's error, which stays its cause; the
// front end builds a model refusal from the recorded refusals.
struct walkRefusedErr : base::ErrorDetail {
  base::Error err{};
  std::vector<ai::ChainEntry> chain{};
  std::shared_ptr<const walkRefusals> refusals{};
};
base::Error makeWalkRefusedErr(walkRefusedErr detail);

// The walk's context, the function that ends it (stops the walk timer, then
// cancels the context) and the test of whether the budget ran out.
struct walkBinding {
  base::Context bound{};
  std::function<void()> release{};
  std::function<bool()> spent{};
};

// The send step of one dispatch group: one router call over routes.
using groupSend =
    std::function<base::Result<ai::Response>(const base::Context& groupCtx, const std::vector<ai::ChainEntry>& routes)>;

class levelWalk {
 public:
  explicit levelWalk(planInputs in) : levels_(in), in_(std::move(in)) {}

  // The budget of the planning inputs when above 0, else walk_budget_sec
  // seconds, else WalkBudget.
  base::Duration walkBudget() const;
  // For an automatic request whose ctx has no deadline: a child of ctx
  // carrying the walk deadline, cancelled when the budget runs out unless
  // began reports output. Otherwise ctx itself, never spent.
  walkBinding boundWalk(const base::Context& ctx, std::string_view requested, outputBegun began) const;
  // Answers a request over its chain group by group (began empty for a
  // buffered reply): the first answer; a failure after output began
  // unchanged; a walkBudgetErr once the budget is spent; a walkRefusedErr
  // when a provider refused; else the last group's error.
  base::Result<ai::Response> walkLevels(const base::Context& ctx, std::string_view requested, bool coding,
                                        const std::vector<ai::ChainEntry>& chain, outputBegun began,
                                        const groupSend& send) const;
  // Logs the spent budget and returns the walkBudgetErr around err.
  base::Error walkBudgetSpent(std::string_view requested, const std::vector<ai::ChainEntry>& chain,
                              const base::Error& err) const;
  // The public id of every route of chain whose provider entry exists, in
  // order, duplicates kept; empty for a model without a slug.
  std::vector<std::string> walkedRoutes(const std::vector<ai::ChainEntry>& chain) const;

 private:
  routeLevels levels_;
  planInputs in_;
};

}  // namespace vastolin::gateway
