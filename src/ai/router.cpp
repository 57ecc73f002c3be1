#include "ai/router.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "ai/failover.h"
#include "ai/model.h"
#include "base/text.h"
#include "net/client.h"
#include "net/request.h"

namespace vastolin::ai {

using namespace internal;

LLMRouter::LLMRouter(std::vector<std::shared_ptr<Provider>> list, ChainTable chainTable)
    : chains(std::move(chainTable)), policy(LoadPolicy()), free(std::make_shared<noFreeAllowance>()) {
  for (auto& p : list) {
    if (!p) continue;
    providers[providerKey(p->Name())] = std::move(p);
  }
}

std::shared_ptr<LLMRouter> NewLLMRouter(std::vector<std::shared_ptr<Provider>> providers, ChainTable chains) {
  return std::make_shared<LLMRouter>(std::move(providers), std::move(chains));
}

void LLMRouter::SetClock(base::NowFunc nowFn, SleepFunc sleepFn) {
  now = std::move(nowFn);
  sleep = std::move(sleepFn);
}

void LLMRouter::SetOnCooled402(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu);
  onCooled402 = std::move(fn);
}

void LLMRouter::SetFreeAllowance(std::shared_ptr<FreeAllowance> f) {
  if (!f) f = std::make_shared<noFreeAllowance>();
  std::lock_guard lock(mu);
  free = std::move(f);
}

void LLMRouter::SetProviderMeta(std::string_view name, ProviderMeta m) {
  const std::string key = providerKey(name);
  std::lock_guard lock(mu);
  meta[key] = m;
}

void LLMRouter::SetChainSource(std::shared_ptr<ChainSource> src) {
  std::lock_guard lock(mu);
  chainSrc = std::move(src);
}

void LLMRouter::SetPolicy(std::shared_ptr<const Policy> p) {
  if (!p) return;
  std::lock_guard lock(mu);
  policy = std::move(p);
}

std::shared_ptr<Provider> LLMRouter::providerFor(std::string_view name) const {
  auto it = providers.find(providerKey(name));
  return it == providers.end() ? nullptr : it->second;
}

base::Time LLMRouter::clock() const {
  // Time is wall-clock UTC without a monotonic part, so deadlines compare
  // by the wall clock and move with it.
  return now ? now() : base::Now();
}

base::Error LLMRouter::pause(const base::Context& ctx, base::Duration d) const {
  if (sleep) return sleep(ctx, d);
  return base::SleepContext(ctx, d);
}

std::shared_ptr<FreeAllowance> LLMRouter::freeAllowance() const {
  std::lock_guard lock(mu);
  return free;
}

bool LLMRouter::isFreeModel(std::string_view provider, std::string_view model) const {
  if (base::TrimSpace(model).empty()) return false;
  // The rule may take locks of its own, so it is asked with mu released.
  return freeAllowance()->FreeModel(std::string(provider), std::string(model));
}

std::pair<int64_t, int64_t> LLMRouter::lastOutcomes(const std::string& pkey) const {
  std::lock_guard lock(mu);
  auto it = counters.find(pkey);
  if (it == counters.end()) return {0, 0};
  return {it->second.lastOK.load(), it->second.lastFail.load()};
}

// ---------------------------------------------------------------------------
// Small rules of the dispatch

namespace {
bool needsChatDefaults(const Request& req) { return req.Messages.empty() && !base::TrimSpace(req.Prompt).empty(); }
}  // namespace

namespace internal {
Request chatDefaults(const Request& req) {
  Request out = req;
  if (needsChatDefaults(out)) {
    out.Messages.push_back(ChatMessage{.Role = "user", .Content = out.Prompt});
    out.Wire = nullptr;  // it described no messages
  }
  return out;
}

const Request& asChat(const Request& req, std::optional<Request>& storage) {
  if (!needsChatDefaults(req)) return req;
  return storage.emplace(chatDefaults(req));
}
}  // namespace internal

ProviderResult LLMRouter::dispatch(const base::Context& ctx, Provider& provider, const std::string& model,
                                   const Request& req) {
  auto* chat = dynamic_cast<ChatAware*>(&provider);
  if (chat != nullptr && (!req.Tools.empty() || !req.Messages.empty())) {
    std::optional<Request> defaulted;
    return chat->SendChat(ctx, model, asChat(req, defaulted));
  }
  std::string prompt = req.Prompt;
  if (prompt.empty() && !req.Messages.empty()) {
    std::vector<std::string> parts;
    parts.reserve(req.Messages.size());
    for (const auto& m : req.Messages) parts.push_back(m.Content);
    prompt = base::JoinStrings(parts, "\n");
  }
  return provider.Send(ctx, model, prompt);
}

std::vector<ChainEntry> LLMRouter::resolveChain(std::string_view useCase) const {
  std::shared_ptr<ChainSource> src;
  {
    std::lock_guard lock(mu);
    src = chainSrc;
  }
  if (src) {
    std::vector<ChainEntry> chain = src->ChainForUseCase(std::string(useCase));
    if (!chain.empty()) return chain;
  }
  std::string key = base::TrimmedLower(useCase);
  if (key.empty()) key = "junior_chat";
  if (auto it = chains.find(key); it != chains.end()) return it->second;
  if (auto it = chains.find("junior_chat"); it != chains.end()) return it->second;
  return {};
}

bool LLMRouter::providerSupportsTools(Provider& provider) const {
  if (auto* t = dynamic_cast<ToolAware*>(&provider)) return t->SupportsTools();
  const std::string key = providerKey(provider.Name());
  std::lock_guard lock(mu);
  if (auto it = meta.find(key); it != meta.end()) return it->second.SupportsTools;
  return true;
}

double LLMRouter::costOf(Provider& provider, int64_t promptTokens, int64_t completionTokens) const {
  const std::string key = providerKey(provider.Name());
  std::lock_guard lock(mu);
  auto it = meta.find(key);
  if (it == meta.end()) return 0;
  return it->second.CostPerMillionInput * (static_cast<double>(promptTokens) / 1e6) +
         it->second.CostPerMillionOutput * (static_cast<double>(completionTokens) / 1e6);
}

double LLMRouter::answerCost(Provider& provider, const ProviderResult& res) const {
  if (res.CostUSD != 0) return res.CostUSD;
  const TokenUsage& u = res.Usage;
  if (auto* c = dynamic_cast<CostAware*>(&provider)) return c->CostOf(u.PromptTokens, u.CompletionTokens);
  return costOf(provider, u.PromptTokens, u.CompletionTokens);
}

namespace {

std::string monthOf(base::Time t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()));
}

}  // namespace

void LLMRouter::recordUsage(std::string_view provider, const TokenUsage& usage) {
  const std::string key = providerKey(provider);
  const std::string month = monthOf(clock());
  std::lock_guard lock(mu);
  usageBucket& b = providerUse[key];
  if (b.month != month) b = usageBucket{.month = month};
  b.promptTokens += usage.PromptTokens;
  b.completionTokens += usage.CompletionTokens;
  ++b.requests;
}

usageBucket LLMRouter::usageOf(std::string_view provider) const {
  const std::string key = providerKey(provider);
  std::lock_guard lock(mu);
  auto it = providerUse.find(key);
  return it == providerUse.end() ? usageBucket{} : it->second;
}

int64_t LLMRouter::capacityWaitMs() {
  const char* raw = std::getenv(std::string(kCapacityWaitEnv).c_str());
  if (raw == nullptr) return defaultCapacityWaitMs;
  std::string_view v = base::TrimSpace(raw);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t ms = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || ms < 0) return defaultCapacityWaitMs;
  return ms > maxCapacityWaitMs ? maxCapacityWaitMs : ms;
}

bool LLMRouter::cloudBanned(const Request& req) const {
  if (req.NoCloudAllowed) return true;
  std::shared_ptr<const Policy> p;
  {
    std::lock_guard lock(mu);
    p = policy;
  }
  return p->IsCloudForbidden(req.UseCase);
}

// ---------------------------------------------------------------------------
// Steps of a walk that both send loops take

chainWalk LLMRouter::beginWalk(const base::Context& ctx, const std::vector<ChainEntry>& chain,
                               std::string_view reqModel, std::optional<base::Time> coolingUntil) const {
  chainWalk w;
  w.trail = failoverTrailOf(ctx);
  if (const coolingSkips* skips = coolingSkipsOf(ctx)) w.onCoolingSkip = skips->on;
  w.coolingUntil = coolingUntil;
  w.reported = noteLeadingCoolingSkips(w.onCoolingSkip, chain, reqModel);
  w.order = orderChain(chain, reqModel);
  return w;
}

bool LLMRouter::admitEntry(const base::Context& ctx, chainWalk& w, Provider& provider, const std::string& model) {
  w.ticket.reset();
  const std::string name = provider.Name();
  routeAdmission a = acquireRoute(name, model);
  if (!a.admitted) a = acquireRouteBypassing(ctx, name, model);
  if (a.admitted) {
    w.ticket = std::move(a.ticket);
    return true;
  }
  const std::string reason = coolReason(name, model);
  w.outcomes.push_back({.provider = name, .what = coolingSkipText(reason)});
  if (w.reported.insert(modelCooldownKey(name, model)).second && w.onCoolingSkip) {
    w.onCoolingSkip(name, model, reason);
  }
  return false;
}

bool LLMRouter::noteDispatchFailure(const base::Context& ctx, chainWalk& w, size_t i, Provider& provider,
                                    const std::string& model, const ProviderResult& res) {
  // Neither a departed client nor a lack of descriptors of our own says
  // anything about the route, and with no descriptors no other route can be
  // reached either.
  if (net::ClientGone(ctx) || res.Err.Is(net::ErrNoDescriptors)) return true;
  const std::string name = provider.Name();
  const std::string cls = noteFailedAttempt(provider, model, res);
  w.outcomes.push_back({.provider = name,
                        .what = describeFailure(res),
                        .cause = res.Err,
                        .quota = isQuotaOrRateLimited(res),
                        .tried = true});
  w.failed(name, model, cls);
  preferOtherProvider(w.restAfter(i), name);
  return isRequestFault(res);
}

void LLMRouter::noteCapabilityMiss(chainWalk& w, size_t i, Provider& provider, const std::string& model,
                                   const ProviderResult& res) {
  const std::string name = provider.Name();
  w.outcomes.push_back(
      {.provider = name, .what = capabilityMissText(res.UnsupportedCapability), .cause = res.Err, .tried = true});
  w.failed(name, model, kReasonUnsupportedCapability);
  preferOtherProvider(w.restAfter(i), name);
}

void LLMRouter::noteEmptyDispatch(chainWalk& w, size_t i, Provider& provider, const std::string& model) {
  const std::string name = provider.Name();
  noteEmptyAnswer(provider, model);
  w.outcomes.push_back({.provider = name, .what = std::string(kOutcomeEmptyResponse), .tried = true});
  w.failed(name, model, kClassInconclusive);
  preferOtherProvider(w.restAfter(i), name);
}

base::Error LLMRouter::exhaustedChain(const base::Context& ctx, const chainWalk& w) const {
  return chainError(w.outcomes, w.coolingUntil, waitCapFor(ctx), clock());
}

std::optional<gatedRoute> LLMRouter::gateRoute(const base::Context& ctx, chainWalk& w, size_t i,
                                               const routeGate& gate) {
  const ChainEntry& entry = w.order[i];
  gatedRoute r;
  r.provider = providerFor(entry.ProviderName);
  if (!r.provider) {
    w.outcomes.push_back({.provider = entry.ProviderName, .what = std::string(kOutcomeNotConfigured)});
    return std::nullopt;
  }
  Provider& p = *r.provider;
  r.name = p.Name();
  if (gate.streamed) {
    r.streamer = dynamic_cast<StreamAware*>(&p);
    if (r.streamer == nullptr) {
      w.outcomes.push_back({.provider = r.name, .what = std::string(kOutcomeNoTrueStream)});
      return std::nullopt;
    }
    w.streamerMet = true;
  }
  r.model = ResolveUpstreamModel(gate.reqModel, entry.Model);
  if (!admitEntry(ctx, w, p, r.model)) return std::nullopt;
  if (gate.wantsTools && !providerSupportsTools(p)) {
    w.outcomes.push_back({.provider = r.name, .what = std::string(kOutcomeNoToolSupport)});
    return std::nullopt;
  }
  r.tier = p.Tier();
  if (gate.cloudBan && r.tier != kTierLocal) {
    w.outcomes.push_back({.provider = r.name, .what = std::string(kOutcomeCloudNotAllowed)});
    w.cloudSkipped = true;
    return std::nullopt;
  }
  if (auto* capacity = dynamic_cast<CapacityAware*>(&p)) {
    int64_t waitMs = capacityWaitMs();
    if (gate.longerCapacityWaitUnderBan && gate.cloudBan && r.tier == kTierLocal) waitMs *= cloudBanCapacityFactor;
    if (auto ms = capacityWaitOf(ctx)) waitMs = *ms;
    if (!capacity->WaitForCapacity(ctx, waitMs)) {
      w.outcomes.push_back({.provider = r.name, .what = std::string(kOutcomeNoCapacity)});
      return std::nullopt;
    }
  }
  return r;
}

base::Error LLMRouter::endWalk(const base::Context& ctx, chainWalk& w, const routeGate& gate, bool degradedKept) {
  w.ticket.reset();
  if (gate.streamed && !w.streamerMet) return ErrStreamUnsupported;
  if (w.cloudSkipped && !w.anyTried()) {
    return base::Errorf("{}: no_local_provider_available", ErrProviderUnavailable);
  }
  if (degradedKept) return base::Error();
  return exhaustedChain(ctx, w);
}

// ---------------------------------------------------------------------------
// The buffered walk

namespace internal {
Response responseOf(const ProviderResult& res, std::string content, bool withToolCalls, const std::string& provider,
                    const std::string& model, const ProviderTier& tier, double cost) {
  Response out;
  out.Content = std::move(content);
  if (withToolCalls) out.ToolCalls = res.ToolCalls;
  out.Provider = provider;
  out.Model = model;
  out.Tier = tier;
  out.Usage = res.Usage;
  out.DurationMs = res.DurationMs;
  out.CostUSD = cost;
  out.Extra = res.Extra;
  return out;
}
}  // namespace internal

base::Result<Response> LLMRouter::SendWithChain(const base::Context& ctx, const Request& req,
                                                const std::vector<ChainEntry>& chain) {
  if (providers.empty()) return base::Fail(base::Errorf("{}: no providers configured", ErrProviderUnavailable));
  if (chain.empty()) return base::Fail(base::Errorf("{}: no providers in chain", ErrProviderUnavailable));
  const bool cloudBan = cloudBanned(req);
  auto freeAt = awaitRoute(ctx, chain, req.Model);
  if (!freeAt) return base::Fail(freeAt.error());

  // The walk owns the probe ticket of the route admitted last: whichever way
  // this function returns, destroying w frees a half-open probe that no
  // success or breaker failure settled, so the provider is never left
  // refusing every request.
  chainWalk w = beginWalk(ctx, chain, req.Model, *freeAt);
  std::optional<Response> degraded;
  const routeGate gate{.reqModel = req.Model,
                       .wantsTools = !req.Tools.empty(),
                       .cloudBan = cloudBan,
                       .longerCapacityWaitUnderBan = true};

  for (size_t i = 0; i < w.order.size(); ++i) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    std::optional<gatedRoute> route = gateRoute(ctx, w, i, gate);
    if (!route) continue;
    const std::shared_ptr<Provider>& p = route->provider;
    const std::string& name = route->name;
    const std::string& model = route->model;
    const ProviderTier& tier = route->tier;

    w.dispatching(name, model);
    const ProviderResult res = sendWithKeyRotation(*p, model, [&] { return dispatch(ctx, *p, model, req); });
    const double cost = answerCost(*p, res);
    recordUsage(name, res.Usage);
    const bool capabilityMiss = !base::TrimSpace(res.UnsupportedCapability).empty();

    if (res.Err) {
      degraded.reset();
      if (capabilityMiss) {
        noteCapabilityMiss(w, i, *p, model, res);
        continue;
      }
      if (noteDispatchFailure(ctx, w, i, *p, model, res)) return base::Fail(res.Err);
      continue;
    }
    std::string text = cleanAnswerText(res.Content);
    if (text.empty() && res.ToolCalls.empty()) {
      noteEmptyDispatch(w, i, *p, model);
      degraded.reset();
      continue;
    }
    if (res.ToolCalls.empty() && capabilityMiss) {
      // Text where tools were wanted: kept in case nothing better comes.
      noteCapabilityMiss(w, i, *p, model, res);
      degraded = responseOf(res, std::move(text), false, name, model, tier, cost);
      continue;
    }
    noteAcceptedAnswer(*p);
    w.ticket.reset();
    return responseOf(res, std::move(text), true, name, model, tier, cost);
  }

  if (base::Error err = endWalk(ctx, w, gate, degraded.has_value())) return base::Fail(err);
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
  return std::move(res->Content);
}

}  // namespace vastolin::ai
