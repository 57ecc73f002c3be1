/*
 * Carries a request along a chain of provider routes, from the wait before the first attempt to
 * the error after the last. openWalk waits out a fully cooling chain, has the cooling head
 * reported and the entries sorted, and returns the walk state with its gate. For each position the
 * send loop then calls gateRoute, dispatch and one of the note functions, which record an outcome
 * and reorder what is left; endWalk turns the record into the final error. The chainWalk passed
 * between these steps holds the order, the outcomes, the keys already reported and the probe
 * ticket, so it belongs to one walk, while the health table and settings are shared by all walks.
 */
#include "ai/walk_steps.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "ai/answer.h"
#include "ai/cooldown_state.h"
#include "ai/failover.h"
#include "ai/model.h"
#include "base/text.h"
#include "net/client.h"
#include "net/request.h"

namespace vastolin::ai::internal {

// ---------------------------------------------------------------------------
// Small rules of the dispatch

namespace {
// Trimming decides only whether there is a prompt; chatDefaults copies the prompt untrimmed.
bool needsChatDefaults(const Request& req) { return req.Messages.empty() && !base::TrimSpace(req.Prompt).empty(); }
}  // namespace

Request chatDefaults(const Request& req) {
  Request out = req;
  if (needsChatDefaults(out)) {
    out.Messages.push_back(ChatMessage{.Role = "user", .Content = out.Prompt});
    out.Wire = nullptr;  // it described no messages
  }
  return out;
}

// The result refers to req or to storage, so both must outlive its use. Storage stays empty when
// req is returned as it is.
const Request& asChat(const Request& req, std::optional<Request>& storage) {
  if (!needsChatDefaults(req)) return req;
  return storage.emplace(chatDefaults(req));
}

int64_t capacityWaitMs() {
  // The name is a string_view, which promises no terminating null, so it is copied into a string
  // for getenv.
  const char* raw = std::getenv(std::string(kCapacityWaitEnv).c_str());
  if (raw == nullptr) return defaultCapacityWaitMs;
  std::string_view v = base::TrimSpace(raw);
  // from_chars takes a minus sign but no plus, so a leading plus is removed by hand: " +500 "
  // reads as 500.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t ms = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  // The whole text must be one number. "5s", "-1", an empty value and a number too large for 64
  // bits all give the default of 15000, not the maximum; 0 is valid, and 90000 passes here to be
  // cut to 60000 below.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || ms < 0) return defaultCapacityWaitMs;
  return ms > maxCapacityWaitMs ? maxCapacityWaitMs : ms;
}

void walkSteps::setPause(SleepFunc sleep) { sleep_ = std::move(sleep); }

base::Error walkSteps::pause(const base::Context& ctx, base::Duration d) const {
  if (sleep_) return sleep_(ctx, d);
  return base::SleepContext(ctx, d);
}

std::shared_ptr<Provider> walkSteps::providerFor(std::string_view name) const {
  auto it = providers_.find(providerKey(name));
  return it == providers_.end() ? nullptr : it->second;
}

// A provider that is not configured counts as paid. A spent allowance takes away both free rungs,
// so a free or local provider then falls through to paid, and a cheap one to cheap even for a
// model that was free.
Rung walkSteps::rungOf(std::string_view provider, std::string_view model) const {
  std::shared_ptr<Provider> p = providerFor(provider);
  if (!p) return std::string(kRungPaid);
  const std::string name = p->Name();
  const std::string m(model);
  // The rule is asked with the lock released; it may take locks of its own.
  std::shared_ptr<FreeAllowance> rule = settings_.freeAllowance();
  // Asked once, so that both free checks below rest on the same answer. The shared pointer keeps
  // the rule alive through these calls even if the settings get another one meanwhile.
  const bool spent = rule->Spent(name, m);
  const ProviderTier tier = p->Tier();
  if (!spent && (tier == kTierFree || tier == kTierLocal)) return std::string(kRungFreeProvider);
  if (!spent && rule->FreeModel(name, m)) return std::string(kRungFreeModelOfPaid);
  if (tier == kTierCheap) return std::string(kRungCheap);
  return std::string(kRungPaid);
}

// ---------------------------------------------------------------------------
// Ordering, on the route health table

int walkSteps::rankEntry(const ChainEntry& entry, std::string_view reqModel) const {
  std::shared_ptr<Provider> p = providerFor(entry.ProviderName);
  // An unconfigured provider ranks with the cooling routes, so it sinks to the end of the order
  // but stays in it, and gateRoute can record it as not configured.
  if (!p) return kHealthHeld;
  const std::string name = p->Name();
  if (health_.CoolingDown(name, ResolveUpstreamModel(reqModel, entry.Model))) return kHealthHeld;
  const auto [lastOK, lastFail] = health_.LastOutcomes(providerKey(name));
  // Zero for both outcomes means the provider has not been used yet. Outcomes are kept per
  // provider, while the cooldown above is looked up per provider and model.
  if (lastOK == 0 && lastFail == 0) return kHealthUnused;
  // A tie counts as a success.
  return lastOK >= lastFail ? kHealthLastOK : kHealthLastFail;
}

// Each rank is computed once, before the sort. Another walk may change the health table at any
// moment, and a comparison that read it live could contradict itself halfway through the sort.
std::vector<ChainEntry> walkSteps::orderChain(const std::vector<ChainEntry>& chain, std::string_view reqModel) const {
  if (chain.size() < 2) return chain;
  std::vector<scored> keyed;
  keyed.reserve(chain.size());
  for (const auto& e : chain) {
    const int health = rankEntry(e, reqModel);
    // Rung weighs ten times health: health 2 on rung 1 gives 12 and goes before health 1 on rung 2
    // with 21. A held route on rung 2 gets 102. This holds only while health ranks and rung orders
    // stay between 0 and 9, which keeps usable routes at 99 or less.
    const int rung = rungOrder(rungOf(e.ProviderName, ResolveUpstreamModel(reqModel, e.Model)));
    // Held routes sort after every usable one, among themselves by rung.
    keyed.push_back({e, health == kHealthHeld ? 100 + rung : health + 10 * rung});
  }
  // Stability matters: routes of equal rank keep the order the caller gave them.
  std::stable_sort(keyed.begin(), keyed.end(), [](const scored& a, const scored& b) { return a.rank < b.rank; });
  std::vector<ChainEntry> out;
  out.reserve(keyed.size());
  for (auto& s : keyed) out.push_back(std::move(s.e));
  return out;
}

std::set<std::string> walkSteps::noteLeadingCoolingSkips(const CoolingSkipObserver& on,
                                                         const std::vector<ChainEntry>& chain,
                                                         std::string_view reqModel) const {
  std::set<std::string> keys;
  if (!on) return keys;
  for (const auto& e : chain) {
    std::shared_ptr<Provider> p = providerFor(e.ProviderName);
    if (!p) continue;
    const std::string name = p->Name();
    const std::string model = ResolveUpstreamModel(reqModel, e.Model);
    // Only the head counts. Cooling routes behind a usable one are reported by admitEntry, if the
    // walk gets that far.
    if (!health_.CoolingDown(name, model)) break;
    // The insert tells whether the key is new, so a route listed twice is told once. The returned
    // keys become w.reported, which keeps admitEntry from telling them again.
    if (keys.insert(modelCooldownKey(name, model)).second) on(name, model, health_.CoolReason(name, model));
  }
  return keys;
}

// ---------------------------------------------------------------------------
// The cooling-chain wait

base::Duration walkSteps::waitCapFor(const base::Context&) const { return settings_.cooldownWait(); }

std::optional<base::Time> walkSteps::nextAvailable(const std::vector<ChainEntry>& chain,
                                                   std::string_view reqModel) const {
  std::vector<routeKeys> routes;
  routes.reserve(chain.size());
  for (const auto& e : chain) {
    auto p = providerFor(e.ProviderName);
    if (!p) continue;
    const std::string name = p->Name();
    const std::string model = ResolveUpstreamModel(reqModel, e.Model);
    // A route with no model name gets an empty model key and is looked up by its provider alone.
    routes.push_back({providerKey(name), model.empty() ? std::string() : modelCooldownKey(name, model)});
  }
  return health_.NextFree(routes);
}

base::Result<std::optional<base::Time>> walkSteps::awaitRoute(const base::Context& ctx,
                                                              const std::vector<ChainEntry>& chain,
                                                              std::string_view reqModel) const {
  // A request that named its model dispatches cooling routes instead.
  if (cooldownBypassOf(ctx) != nullptr) return std::nullopt;
  // The cap covers all pauses of this call together. With a cap of 10 s, a first wait of 4 s is
  // slept through; if the chain is then found cooling for 7 s more, only 6 s remain and the time
  // is returned without another pause.
  const base::Duration cap = waitCapFor(ctx);
  base::Duration waited = base::Duration::zero();
  for (;;) {
    // Asked anew after each pause, since other walks may have cooled the routes again meanwhile.
    const std::optional<base::Time> next = nextAvailable(chain, reqModel);
    if (!next) return std::nullopt;
    // Waiting disabled: report when the chain frees, never pause.
    if (cap <= base::Duration::zero()) return next;
    const base::Duration wait = *next - health_.Now();
    // waited never exceeds cap, so cap - waited cannot overflow.
    if (wait > cap - waited) return next;
    waited += wait;
    // The route came free between the lookup and the clock reading, so there is nothing to sleep
    // for.
    if (wait <= base::Duration::zero()) return std::nullopt;
    if (base::Error err = pause(ctx, wait)) return base::Fail(err);
  }
}

// ---------------------------------------------------------------------------
// Steps of a walk that both send loops take

chainWalk walkSteps::beginWalk(const base::Context& ctx, const std::vector<ChainEntry>& chain,
                               std::string_view reqModel, std::optional<base::Time> coolingUntil) const {
  chainWalk w;
  w.trail = failoverTrailOf(ctx);
  if (const coolingSkips* skips = coolingSkipsOf(ctx)) w.onCoolingSkip = skips->on;
  w.coolingUntil = coolingUntil;
  // Needs onCoolingSkip set above, and uses the caller's chain, not the sorted one, in which
  // cooling routes have moved to the end.
  w.reported = noteLeadingCoolingSkips(w.onCoolingSkip, chain, reqModel);
  w.order = orderChain(chain, reqModel);
  return w;
}

base::Result<walkSteps::openedWalk> walkSteps::openWalk(const base::Context& ctx, const Request& req,
                                                        const std::vector<ChainEntry>& chain, bool streamed) const {
  if (providers_.empty()) return base::Fail(base::Errorf("{}: no providers configured", ErrProviderUnavailable));
  if (chain.empty()) return base::Fail(base::Errorf("{}: no providers in chain", ErrProviderUnavailable));
  // Read once, before the wait, and carried in the gate, so every route of the walk is held to the
  // same answer.
  const bool cloudBan = settings_.cloudBanned(req);
  auto freeAt = awaitRoute(ctx, chain, req.Model);
  if (!freeAt) return base::Fail(freeAt.error());
  // A time in freeAt does not stop the walk. It is kept for the chain error, and the cooling
  // routes are still offered to admitEntry, which records why each was refused.
  return openedWalk{.walk = beginWalk(ctx, chain, req.Model, *freeAt),
                    .gate = routeGate{.reqModel = req.Model,
                                      .wantsTools = !req.Tools.empty(),
                                      .cloudBan = cloudBan,
                                      .streamed = streamed,
                                      .longerCapacityWaitUnderBan = !streamed}};
}

bool walkSteps::admitEntry(const base::Context& ctx, chainWalk& w, Provider& provider, const std::string& model) {
  // The old ticket goes first, whatever the new route's answer, so a walk does not hold the
  // previous route's probe while it asks for the next.
  w.ticket.reset();
  const std::string name = provider.Name();
  routeAdmission a = health_.Acquire(name, model);
  if (!a.admitted) a = health_.AcquireBypassing(ctx, name, model);
  if (a.admitted) {
    w.ticket = std::move(a.ticket);
    return true;
  }
  const std::string reason = health_.CoolReason(name, model);
  w.outcomes.push_back({.provider = name, .what = coolingSkipText(reason)});
  // The key is inserted before the observer is checked, so it is recorded even when nobody
  // listens.
  if (w.reported.insert(modelCooldownKey(name, model)).second && w.onCoolingSkip) {
    w.onCoolingSkip(name, model, reason);
  }
  return false;
}

// The checks run in a deliberate order: a provider that cannot stream is turned away before it
// takes a probe, and the capacity check comes last because it may block. A route refused after
// admission leaves its ticket in w, where the next admitEntry or endWalk releases it.
std::optional<gatedRoute> walkSteps::gateRoute(const base::Context& ctx, chainWalk& w, size_t i,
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
    // Set before admission, so a chain whose streaming providers are all cooling ends with the
    // chain error and not as unable to stream.
    w.streamerMet = true;
  }
  r.model = ResolveUpstreamModel(gate.reqModel, entry.Model);
  if (!admitEntry(ctx, w, p, r.model)) return std::nullopt;
  if (gate.wantsTools && !settings_.providerSupportsTools(p)) {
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
    // The factor applies after the 60000 limit: the default becomes 120000 ms, and the largest
    // setting 480000.
    if (gate.longerCapacityWaitUnderBan && gate.cloudBan && r.tier == kTierLocal) waitMs *= cloudBanCapacityFactor;
    // A wait carried by the context replaces the value outright, factor included.
    if (auto ms = capacityWaitOf(ctx)) waitMs = *ms;
    if (!capacity->WaitForCapacity(ctx, waitMs)) {
      w.outcomes.push_back({.provider = r.name, .what = std::string(kOutcomeNoCapacity)});
      return std::nullopt;
    }
  }
  return r;
}

ProviderResult walkSteps::dispatch(const base::Context& ctx, Provider& provider, const std::string& model,
                                   const Request& req) const {
  auto* chat = dynamic_cast<ChatAware*>(&provider);
  ProviderResult res;
  // A bare prompt goes through Send even when the provider can chat. With tools but no messages,
  // asChat turns the prompt into the user message.
  if (chat != nullptr && (!req.Tools.empty() || !req.Messages.empty())) {
    std::optional<Request> defaulted;
    res = chat->SendChat(ctx, model, asChat(req, defaulted));
  } else {
    std::string prompt = req.Prompt;
    // A non-empty prompt wins over the messages. Otherwise their contents are joined by newlines
    // and the roles are lost: "a" and "b" become "a\nb".
    if (prompt.empty() && !req.Messages.empty()) {
      std::vector<std::string> parts;
      parts.reserve(req.Messages.size());
      for (const auto& m : req.Messages) parts.push_back(m.Content);
      prompt = base::JoinStrings(parts, "\n");
    }
    res = provider.Send(ctx, model, prompt);
  }
  // The walk judges the answer for the client that asked.
  res.ShownIn = req.Calls;
  return res;
}

double walkSteps::answerCost(Provider& provider, const ProviderResult& res) const {
  // A reported 0 cannot be told from no report, so it is priced from the token counts.
  if (res.CostUSD != 0) return res.CostUSD;
  const TokenUsage& u = res.Answer.Usage;
  if (auto* c = dynamic_cast<CostAware*>(&provider)) return c->CostOf(u.PromptTokens, u.CompletionTokens);
  return settings_.costOf(provider, u.PromptTokens, u.CompletionTokens);
}

bool walkSteps::noteDispatchFailure(const base::Context& ctx, chainWalk& w, size_t i, Provider& provider,
                                    const std::string& model, const ProviderResult& res) {
  // Neither a departed client nor a lack of descriptors of our own says
  // anything about the route, and with no descriptors no other route can be
  // reached either.
  if (net::ClientGone(ctx) || res.Err.Is(net::ErrNoDescriptors)) return true;
  const std::string name = provider.Name();
  // The class comes from the failure handling, which also applies the consequences for the route,
  // and is passed on to the trail below.
  const std::string cls = failures_.noteFailedAttempt(provider, model, res);
  w.outcomes.push_back({.provider = name,
                        .what = describeFailure(res),
                        .cause = walkEndingError(res),
                        .quota = QuotaOrRateLimited(OutcomeOf(res)),
                        .tried = true});
  w.failed(name, model, cls);
  // Only the entries after i are reordered; positions already walked stay put, so the caller's
  // index remains valid.
  preferOtherProvider(w.restAfter(i), name);
  return EndsWalk(OutcomeOf(res));
}

void walkSteps::noteCapabilityMiss(chainWalk& w, size_t i, Provider& provider, const std::string& model,
                                   const ProviderResult& res) {
  const std::string name = provider.Name();
  // The failure handling is not called here, unlike in noteDispatchFailure: lacking a capability
  // does not make the route unhealthy for other requests.
  w.outcomes.push_back(
      {.provider = name, .what = capabilityMissText(res.UnsupportedCapability), .cause = res.Err, .tried = true});
  w.failed(name, model, kReasonUnsupportedCapability);
  preferOtherProvider(w.restAfter(i), name);
}

void walkSteps::noteEmptyDispatch(chainWalk& w, size_t i, Provider& provider, const std::string& model,
                                  const ProviderResult& res) {
  const std::string name = provider.Name();
  // A chat client is shown every call a client of any dialect is.
  if (BlankAnswer(res.Answer, CallView::Chat)) failures_.noteEmptyAnswer(provider, model);
  // Recorded as tried even when nothing cools, so endWalk does not report that no local provider
  // was available.
  w.outcomes.push_back({.provider = name, .what = std::string(kOutcomeEmptyResponse), .tried = true});
  w.failed(name, model, kClassInconclusive);
  preferOtherProvider(w.restAfter(i), name);
}

base::Error walkSteps::endWalk(const base::Context& ctx, chainWalk& w, const routeGate& gate,
                               bool degradedKept) const {
  w.ticket.reset();
  if (gate.streamed && !w.streamerMet) return ErrStreamUnsupported;
  // Tested before degradedKept without losing a kept answer, since such an answer comes from a
  // dispatched route and the walk then counts as tried.
  if (w.cloudSkipped && !w.anyTried()) {
    return base::Errorf("{}: no_local_provider_available", ErrProviderUnavailable);
  }
  if (degradedKept) return base::Error();
  return exhaustedChain(ctx, w);
}

base::Error walkSteps::exhaustedChain(const base::Context& ctx, const chainWalk& w) const {
  // The time comes from the health table's clock, the same one awaitRoute measures cooldowns
  // against, so it can be compared with coolingUntil.
  return chainError(w.outcomes, w.coolingUntil, waitCapFor(ctx), health_.Now());
}

}  // namespace vastolin::ai::internal
