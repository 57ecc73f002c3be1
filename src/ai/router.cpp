/*
 * Answers a request by walking a chain of provider routes in order until one gives a usable
 * answer. Send resolves the use case to a chain and SendWithChain walks it: each entry is gated,
 * dispatched, and its result judged as failed, blank, lacking a capability or accepted. Judgements
 * are fed back into the shared health table and failure handling, so one walk affects which routes
 * later walks try. The setters and health queries around the walk mostly forward to the part that
 * owns the state.
 */
#include "ai/router.h"

#include <utility>

#include "ai/failover.h"
#include "base/text.h"

namespace vastolin::ai {

using namespace internal;

// Members are initialised in the order the class declares them, so settings exists before health,
// and health before failures and steps. The provider table is filled last, in the body, after
// steps has already been given it.
LLMRouter::LLMRouter(std::vector<std::shared_ptr<Provider>> list, ChainTable chainTable, StreamLimits limits)
    : chains(std::move(chainTable)),
      streamLimits(limits),
      health([this](std::string_view provider, std::string_view model) {
        // Settings is asked on each call, so a rule installed later by SetFreeAllowance applies
        // without rebuilding the health table.
        return settings.isFreeModel(provider, model);
      }),
      failures(health, settings),
      steps(providers, health, settings, failures) {
  for (auto& p : list) {
    if (!p) continue;
    // std::move here is only a cast: p is emptied by the assignment itself, after its name has
    // been read for the key.
    providers[providerKey(p->Name())] = std::move(p);
  }
}

std::shared_ptr<LLMRouter> NewLLMRouter(std::vector<std::shared_ptr<Provider>> providers, ChainTable chains,
                                        StreamLimits streamLimits) {
  return std::make_shared<LLMRouter>(std::move(providers), std::move(chains), streamLimits);
}

namespace internal {
// The result borrows references into the router, so it must not outlive it.
routerParts partsOf(LLMRouter& router) {
  return routerParts{.health = router.health, .failures = router.failures, .steps = router.steps};
}
}  // namespace internal

// ---------------------------------------------------------------------------
// Settings

void LLMRouter::SetClock(base::NowFunc nowFn, SleepFunc sleepFn) {
  // The clock goes to the health table, which clock() also reads; the pause goes to the walk
  // steps.
  health.SetClock(std::move(nowFn));
  steps.setPause(std::move(sleepFn));
}

void LLMRouter::SetOnCooled402(std::function<void(const std::string&)> fn) { settings.setOnCooled402(std::move(fn)); }

void LLMRouter::SetCooldownWait(base::Duration d) { settings.setCooldownWait(d); }

void LLMRouter::SetFreeAllowance(std::shared_ptr<FreeAllowance> f) { settings.setFreeAllowance(std::move(f)); }

void LLMRouter::SetProviderMeta(std::string_view name, ProviderMeta m) { settings.setProviderMeta(name, m); }

void LLMRouter::SetChainSource(std::shared_ptr<ChainSource> src) { settings.setChainSource(std::move(src)); }

void LLMRouter::SetPolicy(std::shared_ptr<const Policy> p) { settings.setPolicy(std::move(p)); }

// ---------------------------------------------------------------------------
// What the router was built with

std::shared_ptr<Provider> LLMRouter::providerFor(std::string_view name) const { return steps.providerFor(name); }

std::vector<ChainEntry> LLMRouter::resolveChain(std::string_view useCase) const {
  // The local pointer keeps the source alive during the call, even if SetChainSource replaces it
  // meanwhile.
  if (std::shared_ptr<ChainSource> src = settings.chainSource()) {
    // The source receives the use case exactly as given; trimming and lower-casing apply only to
    // the table lookup below.
    std::vector<ChainEntry> chain = src->ChainForUseCase(std::string(useCase));
    if (!chain.empty()) return chain;
  }
  std::string key = base::TrimmedLower(useCase);
  if (key.empty()) key = "junior_chat";
  // Only the lookup key is normalised, so " Senior_Chat " finds a table entry stored as
  // "senior_chat", but an entry stored with capitals is not matched by it.
  if (auto it = chains.find(key); it != chains.end()) return it->second;
  if (auto it = chains.find("junior_chat"); it != chains.end()) return it->second;
  return {};
}

Rung LLMRouter::RouteRung(std::string_view provider, std::string_view model) const {
  return steps.rungOf(provider, model);
}

bool LLMRouter::isFreeModel(std::string_view provider, std::string_view model) const {
  return settings.isFreeModel(provider, model);
}

base::Duration LLMRouter::cooldownWait() const { return settings.cooldownWait(); }

base::Time LLMRouter::clock() const { return health.Now(); }

// ---------------------------------------------------------------------------
// Route health

bool LLMRouter::RouteUsable(std::string_view provider, std::string_view model) const {
  if (!providerFor(provider)) return false;
  return !health.CoolingDown(provider, model);
}

// An unconfigured provider counts as not usable, so it gets a non-empty reason too.
std::string LLMRouter::RouteCooldownReason(std::string_view provider, std::string_view model) const {
  if (RouteUsable(provider, model)) return "";
  std::string reason = health.CoolReason(provider, model);
  if (knownCoolReason(reason)) return reason;
  return std::string(kClassInconclusive);
}

std::optional<base::Time> LLMRouter::NextFree(const std::vector<ChainEntry>& routes) const {
  // The routes' own models: no client model stands in for theirs.
  return steps.nextAvailable(routes, "");
}

void LLMRouter::CoolRoute(std::string_view provider, std::string_view model, base::Duration d,
                          std::string_view reason) {
  health.CoolRoute(provider, model, d, reason);
}

void LLMRouter::UncoolRoute(std::string_view provider, std::string_view model) { health.UncoolRoute(provider, model); }

std::vector<ProviderStats> LLMRouter::Stats() const {
  std::vector<ProviderStats> rows;
  rows.reserve(providers.size());
  // Provider methods are asked before the table is locked, so a provider
  // that itself reads the router cannot deadlock it.
  for (const auto& [pk, p] : providers) {
    ProviderStats s;
    // The row shows the provider's own spelling of its name, not the normalised table key.
    s.Provider = p->Name();
    // Key count and key index are optional abilities: a provider without the interface leaves the
    // row's default in place.
    if (auto* ring = dynamic_cast<const KeyRingAware*>(p.get())) s.KeyCount = ring->KeyCount();
    if (auto* idx = dynamic_cast<const keyIndexAware*>(p.get())) s.KeyIndex = idx->KeyIndex();
    rows.push_back(std::move(s));
  }
  health.Report(rows);
  return rows;
}

CircuitState LLMRouter::CircuitStateOf(std::string_view provider) const { return health.CircuitStateOf(provider); }

base::Error LLMRouter::SaveCooldownState(const std::string& path) const { return health.Save(path); }

base::Result<int> LLMRouter::LoadCooldownState(const std::string& path) { return health.Load(path); }

// ---------------------------------------------------------------------------
// The buffered walk

namespace internal {
Response responseOf(const ProviderResult& res, std::string text, bool withToolCalls, const std::string& provider,
                    const std::string& model, const ProviderTier& tier, double cost) {
  Response out;
  out.Answer = res.Answer;
  out.Answer.Text = std::move(text);
  // The whole answer was copied above, so calls have to be removed here when the response should
  // carry text alone, as for a degraded answer.
  if (!withToolCalls) out.Answer.Calls.clear();
  out.Provider = provider;
  out.Model = model;
  out.Tier = tier;
  out.DurationMs = res.DurationMs;
  out.CostUSD = cost;
  return out;
}
}  // namespace internal

base::Result<Response> LLMRouter::SendWithChain(const base::Context& ctx, const Request& req,
                                                const std::vector<ChainEntry>& chain) {
  // The false marks a buffered walk; the streamed one passes true. The references taken below
  // point into opened, which therefore has to stay alive until the function returns.
  auto opened = steps.openWalk(ctx, req, chain, false);
  if (!opened) return base::Fail(opened.error());
  // The walk owns the probe ticket of the route admitted last: whichever way
  // this function returns, destroying w frees a half-open probe that no
  // success or breaker failure settled, so the provider is never left
  // refusing every request.
  chainWalk& w = opened->walk;
  const routeGate& gate = opened->gate;
  std::optional<Response> degraded;

  for (size_t i = 0; i < w.order.size(); ++i) {
    // Checked before every entry, so a context that ends during one attempt prevents the next
    // dispatch.
    if (ctx.Done()) return base::Fail(ctx.Err());
    std::optional<gatedRoute> route = steps.gateRoute(ctx, w, i, gate);
    if (!route) continue;
    const std::shared_ptr<Provider>& p = route->provider;
    const std::string& name = route->name;
    const std::string& model = route->model;
    const ProviderTier& tier = route->tier;

    w.dispatching(name, model);
    // The lambda may run more than once, as keys are rotated; res is the result that remains after
    // rotation.
    const ProviderResult res =
        failures.sendWithKeyRotation(*p, model, [&] { return steps.dispatch(ctx, *p, model, req); });
    const double cost = steps.answerCost(*p, res);
    // Usage is recorded before the result is judged, so tokens reported by a failed or blank
    // attempt are counted as well.
    health.RecordUsage(name, res.Answer.Usage);
    const bool capabilityMiss = !base::TrimSpace(res.UnsupportedCapability).empty();

    if (res.Err) {
      // A kept answer lasts only until a later dispatch fails or comes back blank. If entry 0
      // gives text without the wanted tools and entry 1 fails, nothing is kept; a route skipped by
      // the gate leaves it alone.
      degraded.reset();
      // Tested first, so an error that comes with a capability miss moves on to the next route and
      // cannot end the walk.
      if (capabilityMiss) {
        steps.noteCapabilityMiss(w, i, *p, model, res);
        continue;
      }
      // True means that trying other routes is pointless, and the caller gets this route's own
      // error.
      if (steps.noteDispatchFailure(ctx, w, i, *p, model, res)) return base::Fail(walkEndingError(res));
      continue;
    }
    // Blankness is tested before the capability check, so an empty text is never kept as the
    // degraded answer.
    if (isBlankAnswer(res)) {
      steps.noteEmptyDispatch(w, i, *p, model, res);
      degraded.reset();
      continue;
    }
    // A call the client can be shown outweighs a reported miss, and the answer is then accepted in
    // full.
    if (!HasShownCall(res.Answer, req.Calls) && capabilityMiss) {
      // Text where tools were wanted: kept in case nothing better comes.
      steps.noteCapabilityMiss(w, i, *p, model, res);
      degraded = responseOf(res, res.Answer.Text, false, name, model, tier, cost);
      continue;
    }
    // The success is noted while the walk still holds its probe ticket, which is released only
    // afterwards.
    failures.noteAcceptedAnswer(*p);
    w.ticket.reset();
    return responseOf(res, res.Answer.Text, true, name, model, tier, cost);
  }

  // endWalk has to return an error when told that nothing was kept, because the next line
  // dereferences degraded without a check.
  if (base::Error err = steps.endWalk(ctx, w, gate, degraded.has_value())) return base::Fail(err);
  return std::move(*degraded);
}

base::Result<Response> LLMRouter::Send(const base::Context& ctx, const Request& req) {
  if (providers.empty()) return base::Fail(base::Errorf("{}: no providers configured", ErrProviderUnavailable));
  return SendWithChain(ctx, req, resolveChain(req.UseCase));
}

base::Result<std::string> LLMRouter::SendRequest(const base::Context& ctx, std::string_view useCase,
                                                 std::string_view prompt) {
  Request req;
  req.UseCase = std::string(useCase);
  req.Prompt = std::string(prompt);
  auto res = Send(ctx, req);
  if (!res) return base::Fail(res.error());
  // Only the text survives: tool calls, cost and route are dropped, and a degraded answer looks
  // like a full one.
  return std::move(res->Answer.Text);
}

}  // namespace vastolin::ai
