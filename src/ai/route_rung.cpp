/*
 * Supplies the ordering, wording and final error for a walk over a chain of routes. During a walk
 * each route looked at leaves a routeOutcome, and after a failed dispatch the entries not yet
 * visited can be reordered to try other providers first. When nothing has served, chainError folds
 * the outcomes into one error whose head depends on how many routes were dispatched and how many
 * of those failed by quota. The free functions keep no state; chainWalk only reads its outcomes
 * and passes events to its trail.
 */
#include "ai/route_rung.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "ai/cooldown_state.h"
#include "ai/failover.h"
#include "base/text.h"
#include "base/time_format.h"

namespace vastolin::ai {

using namespace internal;

namespace internal {
int rungOrder(std::string_view rung) {
  // Lower sorts first. An unknown rung shares the last place with "paid", so a misspelt one is
  // never taken for a cheap route.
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
  // The key is built before anything moves, so failed may view an entry of rest. With A failed,
  // the rest A, B, A, C becomes B, C, A, A.
  const std::string key = providerKey(failed);
  std::stable_partition(rest.begin(), rest.end(),
                        [&](const ChainEntry& e) { return providerKey(e.ProviderName) != key; });
}

std::string describeFailure(const ProviderResult& res) {
  // The switch has no default, so a compiler that checks enum switches can point out a class added
  // later. A rate limit is worded as quota too: status 429 gives "out of quota (HTTP 429)".
  switch (OutcomeOf(res)) {
    case FailureClass::KeyCap: return "key spending cap reached (raise the key's limit)";
    case FailureClass::Quota:
    case FailureClass::RateLimited:
      if (res.HTTPStatus > 0) return fmt::format("out of quota (HTTP {})", res.HTTPStatus);
      return "out of quota";
    case FailureClass::None:
    case FailureClass::Timeout:
    case FailureClass::KeyRefused:
    case FailureClass::Unusable:
    case FailureClass::RequestFault:
    case FailureClass::RouteLimit:
    case FailureClass::ProviderFault:
    case FailureClass::ServerError:
    case FailureClass::StreamIncomplete:
    case FailureClass::RawMarkup:
    case FailureClass::CapabilityMiss:
    case FailureClass::Inconclusive: break;
  }
  // A status of 0 or less means there is no HTTP answer to quote, so the error's own text is used.
  if (res.HTTPStatus > 0) return fmt::format("refused with HTTP {}", res.HTTPStatus);
  return fmt::format("failed: {}", res.Err.Message());
}

base::Duration roundToSecond(base::Duration d) {
  using Rep = base::Duration::rep;
  constexpr Rep m = 1'000'000'000;
  const Rep n = d.count();
  // Near the ends of the range there is no whole second to round to.
  if (n > std::numeric_limits<Rep>::max() - m || n < std::numeric_limits<Rep>::min() + m) return d;
  // The remainder takes the sign of n, so negatives are handled apart. 1.4 s gives 1 s and 1.5 s
  // gives 2 s; -1.4 s gives -1 s and -1.5 s gives -2 s.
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
  // Subtracting a negative now can pass the maximum and a positive one the minimum. Each test
  // moves now to the other side of the comparison, where the sum cannot overflow.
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
    // Causes are gathered from skipped routes as well, so a caller can match any of them in the
    // final error; the counts below take dispatched routes only.
    if (o.cause) causes.push_back(o.cause);
    if (o.tried) {
      ++tried;
      if (o.quota) ++quota;
    }
  }
  const std::string detail = base::JoinStrings(lines, "; ");
  if (tried == 0 && detail.empty()) return base::Errorf("{}: no usable provider found", ErrProviderUnavailable);

  std::string head;
  // The order of these cases matters: with nothing dispatched, quota and tried are both 0 and
  // would otherwise pass the test for all routes out of quota. Three dispatched and three by quota
  // gives that head; three and two gives the general one.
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

bool chainWalk::anyTried() const {
  // Skipped routes leave outcomes too, so a list that is not empty does not mean something was
  // dispatched.
  return std::any_of(outcomes.begin(), outcomes.end(), [](const routeOutcome& o) { return o.tried; });
}

void chainWalk::failed(const std::string& provider, const std::string& model, std::string_view reason) {
  // trail is null when no failover observer is set, and the event is then dropped.
  if (trail) trail->failed(provider, model, std::string(reason));
}

void chainWalk::dispatching(const std::string& provider, const std::string& model) {
  if (trail) trail->dispatching(provider, model);
}

}  // namespace vastolin::ai
