/*
 * Asks providers for one forced tool call and turns the answer into a status, a tool verdict and,
 * for some failures, a cooldown. ProbeProviders orders the entries, settles those that cannot be
 * sent, and hands the rest to probeOneModel; when that model is refused or missing, or the spend
 * limit stops it, probeListed goes on through the provider's other models. One ProviderProbe is
 * moved through these calls, and its Failure, HTTPStatus, ErrorCode and OneModel decide whether
 * the walk goes on. Verdicts go to cfg.toolCaps and cooldowns to cfg.Router, either of which may
 * be null.
 */
#include "gateway/assembly/tool_probe.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "ai/failover.h"
#include "ai/providers.h"
#include "ai/router.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time_format.h"
#include "gateway/assembly/probe_settings.h"
#include "gateway/assembly/routed_provider.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/config.h"
#include "gateway/config/free_models.h"
#include "gateway/config/model_catalog.h"
#include "gateway/config/pinned_models.h"
#include "gateway/config/provider_keys.h"
#include "gateway/config/route_view.h"

namespace vastolin::gateway {

namespace {

// The model list's answer is read this far before it is dropped.
constexpr size_t kProbeListDrainBytes = 4096;

// The upstream codes a probe record keeps.
constexpr std::string_view kKnownProbeCodes[] = {
    "invalid_api_key",      "model_not_found",       "not_found_error",       "failed_generation",
    "model_not_in_plan",    "permission_denied",     "insufficient_quota",    "rate_limit_exceeded",
    "authentication_error", "invalid_request_error", "unsupported_tool_choice"};

// The client of the model-list check, shared by every probe.
const net::HTTPClient& probeListClient() {
  // Allocated once and not deleted, so no destructor runs at exit while another thread may still
  // be using it. The language makes the first initialization safe between threads.
  static const net::HTTPClient* client = new net::HTTPClient();
  return *client;
}

// Rounds to the nearest millisecond rather than down, so 1.6 ms is recorded as 2 ms. The steady
// clock keeps the figure right when the wall clock is set during a probe.
base::Duration roundedSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// A local provider counts as free too, so probeIsPaid reserves no spend for it.
bool isFreeTier(const ProviderEntry& entry) {
  const std::string tier = parseTier(entry.Tier);
  return tier == ai::kTierFree || tier == ai::kTierLocal;
}

// The wait before the next try: the backoff step, or the upstream's
// Retry-After when that is longer, capped.
base::Duration probeRetryWait(size_t attempt, const ai::ProviderResult& res) {
  // attempt must be below probeRetryBackoff.size(); the retry loop in probeOneModel checks this
  // before it calls.
  base::Duration wait = probeRetryBackoff[attempt];
  if (res.RetryAfterSec > 0) {
    // The comparison is made in whole seconds before any conversion, so a huge Retry-After cannot
    // overflow the duration. With a step of 2 s and a cap of 20 s, for example, a Retry-After of 1
    // waits 2 s, 7 waits 7 s and 90 waits 20 s. The cap bounds the upstream's wish alone, not the
    // backoff step.
    const base::Duration asked =
        res.RetryAfterSec >= probeRetryAfterMax / std::chrono::seconds(1) ? probeRetryAfterMax
                                                                          : std::chrono::seconds(res.RetryAfterSec);
    wait = std::max(wait, asked);
  }
  return wait;
}

}  // namespace

// Optional fields are left out when empty or zero, so a reader must take a missing count as zero.
// Failure and OneModel steer the walk over models and are not written out.
nlohmann::ordered_json ProviderProbe::ToJSON() const {
  nlohmann::ordered_json o;
  o["provider"] = Provider;
  if (!Model.empty()) o["model"] = Model;
  o["configured_enabled"] = ConfiguredEnabled;
  o["status"] = Status;
  o["duration"] = base::FormatDuration(Duration);
  if (HTTPStatus != 0) o["http_status"] = HTTPStatus;
  if (!ErrorCode.empty()) o["error_code"] = ErrorCode;
  if (KeyAttempts != 0) o["key_attempts"] = KeyAttempts;
  if (PromptTokens != 0) o["prompt_tokens"] = PromptTokens;
  if (CompletionTokens != 0) o["completion_tokens"] = CompletionTokens;
  if (ToolCalls != 0) o["tool_calls"] = ToolCalls;
  return o;
}

// The tool takes no arguments, so a model can call it without inventing any, and the tool choice
// "required" makes plain text a sign of missing support. The token limit set here is the one
// probeAnswerInconclusive compares the usage with, so the two must stay the same constant.
ai::Request probeRequest(std::string_view useCase, std::string_view model) {
  ai::Request req;
  req.UseCase = std::string(useCase);
  req.Messages.push_back(ai::ChatMessage{.Role = "user", .Content = std::string(kProbePrompt)});
  req.Tools.push_back(nlohmann::json{
      {"type", "function"},
      {"function",
       {{"name", kProbeToolName},
        {"description", kProbeToolDescription},
        {"parameters",
         {{"type", "object"}, {"properties", nlohmann::json::object()}, {"additionalProperties", false}}}}}});
  req.Model = std::string(model);
  req.NoCloudAllowed = false;
  req.Temperature = 0;
  req.ToolChoice = nlohmann::json("required");
  req.Extra["max_tokens"] = probeBudgetTokens;
  return req;
}

// Spend is reserved before the send, so a refused reservation means that nothing goes out. The
// refusal comes back looking like an ordinary failed result, and denied_ is what tells it apart:
// callers must test denied() before they classify the result. Unpaid models and a missing
// capability store skip the reservation.
ai::ProviderResult spendGuard::SendChat(const base::Context& ctx, const std::string& model, const ai::Request& req) {
  if (paid_ && caps_ != nullptr && !caps_->probes().reserveSpend(provider_, limit_)) {
    denied_.store(true);
    ai::ProviderResult refused;
    refused.Err = base::Error::New(std::string(kCauseSpendLimitReached));
    return refused;
  }
  return inner_.SendChat(ctx, model, req);
}

// An empty answer means that the route is not cooled. The causes named here lie with the key, the
// model or the balance, which a quick retry would not change.
std::string probeCoolReason(std::string_view cause) {
  if (cause == kCauseAuthRejected || cause == kCauseForbidden || cause == kCauseNotFoundListed ||
      cause == kCauseModelNotOffered)
    return std::string(ai::kClassUnusable);
  if (cause == kCauseOutOfBalance) return std::string(ai::kClassQuota);
  return {};
}

// The switch names the classes without a default, so a compiler that warns about unhandled
// enumerators points here when one is added. The two classes that blame the request get the
// probe's own status; the others keep the router's wording.
std::string probeStatusOf(const ai::ProviderResult& res) {
  switch (ai::OutcomeOf(res)) {
    case ai::FailureClass::RequestFault:
    case ai::FailureClass::RouteLimit: return std::string(kProbeRequestRejected);
    case ai::FailureClass::None:
    case ai::FailureClass::Quota:
    case ai::FailureClass::RateLimited:
    case ai::FailureClass::KeyCap:
    case ai::FailureClass::Timeout:
    case ai::FailureClass::KeyRefused:
    case ai::FailureClass::Unusable:
    case ai::FailureClass::ProviderFault:
    case ai::FailureClass::ServerError:
    case ai::FailureClass::StreamIncomplete:
    case ai::FailureClass::RawMarkup:
    case ai::FailureClass::CapabilityMiss:
    case ai::FailureClass::Inconclusive: break;
  }
  return ai::FailureReason(res);
}

// True when another key of the same provider might succeed. RateLimited is also transient: the
// remaining keys are tried first, and a wait follows when the walk still ends in that failure.
bool probeShouldRotateKey(const ai::ProviderResult& res) {
  switch (ai::OutcomeOf(res)) {
    case ai::FailureClass::Quota:
    case ai::FailureClass::KeyCap:
    case ai::FailureClass::RateLimited: return true;
    // A refused key may be this key alone; a missing model or a dead
    // address is the same on every key.
    case ai::FailureClass::KeyRefused: return true;
    case ai::FailureClass::Unusable: return false;
    case ai::FailureClass::None:
    case ai::FailureClass::Timeout:
    case ai::FailureClass::RequestFault:
    case ai::FailureClass::RouteLimit:
    case ai::FailureClass::ProviderFault:
    case ai::FailureClass::ServerError:
    case ai::FailureClass::StreamIncomplete:
    case ai::FailureClass::RawMarkup:
    case ai::FailureClass::CapabilityMiss:
    case ai::FailureClass::Inconclusive: return false;
  }
  return false;
}

bool probeTransient(const ai::ProviderResult& res) {
  if (!res.Err) return false;
  switch (ai::OutcomeOf(res)) {
    case ai::FailureClass::RateLimited:
    case ai::FailureClass::Timeout:
    case ai::FailureClass::ServerError:
    case ai::FailureClass::StreamIncomplete: return true;
    // A refused connection may be a server coming back up.
    case ai::FailureClass::KeyRefused: return false;
    // Status 0 means that no HTTP answer came, which a restart may cure. An Unusable result with a
    // status, such as 404, is a real answer and would come back the same.
    case ai::FailureClass::Unusable: return res.HTTPStatus == 0;
    case ai::FailureClass::None:
    case ai::FailureClass::Quota:
    case ai::FailureClass::KeyCap:
    case ai::FailureClass::RequestFault:
    case ai::FailureClass::RouteLimit:
    case ai::FailureClass::ProviderFault:
    case ai::FailureClass::RawMarkup:
    case ai::FailureClass::CapabilityMiss:
    case ai::FailureClass::Inconclusive: return false;
  }
  return false;
}

// True when the answer proves nothing about tools. A shown call settles the matter even in a cut
// answer. Without one, a model that was blank, cut, filtered or out of tokens may simply not have
// reached its call, and counting that as a failure would mark a capable model as unsupported.
bool probeAnswerInconclusive(const ai::Answer& a) {
  if (ai::HasShownCall(a, ai::CallView::Chat)) return false;
  return ai::BlankAnswer(a, ai::CallView::Chat) || ai::CutAnswer(a) || ai::FilteredAnswer(a) ||
         a.Usage.CompletionTokens >= probeBudgetTokens;
}

// A free or local tier covers all the entry's models; on another tier the model's ID decides, so
// one provider can have both paid and free probes.
bool probeIsPaid(const ProviderEntry& entry, std::string_view model) {
  if (isFreeTier(entry)) return false;
  return !isFreeModelID(model);
}

// Type stands in for a blank Code alone. Code " Model_Not_Found " gives "model_not_found", while
// an unknown Code gives nothing even beside a known Type. Matching against the fixed list keeps
// arbitrary upstream text out of the record.
std::string probeErrorCode(const ai::ProviderResult& res) {
  if (!res.Err || !res.Refusal) return {};
  std::string found = base::ToLower(base::TrimSpace(res.Refusal->Code));
  if (found.empty()) found = base::ToLower(base::TrimSpace(res.Refusal->Type));
  for (std::string_view known : kKnownProbeCodes)
    if (found == known) return found;
  return {};
}

// Tells a missing model from a wrong base URL after a chat answered 404, by asking the same
// provider for its model list. A 200, a 401 or a redirect shows that something answers there, so
// the model is at fault; a 404, a 5xx or no answer blames the address. The first key is enough,
// since even its refusal proves the address.
std::string probeNotFoundStatus(const base::Context& ctx, const ProviderEntry& entry,
                                const std::vector<std::string>& keys, base::Duration timeout) {
  auto url = modelListURL(entry);
  if (!url) return std::string(kProbeBadBaseURL);
  auto bounded = base::WithTimeout(ctx, timeout);
  net::ClientRequest req;
  req.method = "GET";
  req.url = *url;
  req.timeout = timeout;
  req.headers.Set("Accept", "application/json");
  if (!keys.empty() && !base::TrimSpace(keys.front()).empty())
    req.headers.Set("Authorization", "Bearer " + keys.front());
  // The client follows no redirect: a 3xx is the list's answer, and the key
  // goes nowhere else.
  auto resp = probeListClient().Do(bounded.ctx, std::move(req));
  bounded.cancel();
  if (!resp) return std::string(kProbeBadBaseURL);
  (void)resp->body->Read(kProbeListDrainBytes);
  resp->body->Close();
  if (resp->status != 404 && resp->status < 500) return std::string(kProbeMissingModel);
  return std::string(kProbeBadBaseURL);
}

// An error from the wait ends the caller's retries, and the last result then stands.
base::Error probePause(const Config& cfg, const base::Context& ctx, base::Duration d) {
  if (cfg.seams.probeSleep) return cfg.seams.probeSleep(ctx, d);
  return base::SleepContext(ctx, d);
}

// Sends until there is an answer, a lasting failure or no try left, then records the outcome in
// that order of precedence: spend refusal, error, tool call, inconclusive answer, plain text.
// KeyAttempts is added to and not reset, so over a walk it counts the calls for all models: two
// for the first and one for each of two more gives 4.
ProviderProbe probeOneModel(const base::Context& ctx, const Config& cfg, const ProviderEntry& entry,
                            const std::vector<std::string>& keys, const std::string& model, base::Duration timeout,
                            bool, ProviderProbe result) {
  result.Model = model;
  result.OneModel = false;
  const std::string name(base::TrimSpace(entry.Name));
  toolCapabilities* caps = cfg.toolCaps.get();

  // A client is built for each model, so key rotation during one model's probe does not affect the
  // next.
  auto client = ai::NewOpenAICompatProvider(name, entry.BaseURL, model, keys, parseTier(entry.Tier));
  client->SetCosts(entry.CostInput, entry.CostOutput);
  const ai::Request req = probeRequest(kProbeUseCase, model);
  spendGuard guard(*client, caps, name, probeSpendLimit(cfg), probeIsPaid(entry, model));
  const auto started = std::chrono::steady_clock::now();

  // Tries, each a walk over the keys; the key index carries over, so a
  // later try starts with the key at which the previous one stopped.
  const size_t sendsPerTry = std::max<size_t>(1, keys.size());
  ai::ProviderResult res;
  for (size_t attempt = 0;; ++attempt) {
    // One time limit covers the whole walk over the keys, so a slow first key leaves less time for
    // the others. The backoff wait runs under ctx and does not use it up.
    auto bounded = base::WithTimeout(ctx, timeout);
    for (size_t send = 0; send < sendsPerTry; ++send) {
      // Rotating before a send rather than after a failure leaves the client on the last key
      // tried. With keys A, B and C all rate limited, the first try ends on C and the next one
      // begins there.
      if (send > 0) client->RotateKey();
      ++result.KeyAttempts;
      res = sendChatWithToolChoiceFallback(bounded.ctx, name, caps, guard, model, req);
      if (guard.denied() || !res.Err || !probeShouldRotateKey(res)) break;
    }
    bounded.cancel();
    if (guard.denied() || !res.Err) break;
    // The bound is tested before the wait reads probeRetryBackoff[attempt]. Two backoff steps
    // would allow three tries, which with three keys is at most nine passes through the inner
    // loop.
    if (!probeTransient(res) || attempt >= probeRetryBackoff.size()) break;
    if (probePause(cfg, ctx, probeRetryWait(attempt, res))) break;
  }

  // This comes before any reading of res, which now holds the guard's own refusal and not an
  // upstream answer; classifying it would record a failure that the provider did not cause.
  if (guard.denied()) {
    if (caps != nullptr) caps->verdicts().markCause(name, model, kCauseSpendLimitReached);
    result.Duration = roundedSince(started);
    result.Status = std::string(kProbeSpendLimitReached);
    return result;
  }

  // A refusal of the tools themselves is evidence about support, so it counts as a failed sample
  // and is kept out of the inconclusive verdict and the 404 check below.
  const bool refusesTools = toolUnsupportedResponse(res);
  if (refusesTools && caps != nullptr) caps->verdicts().failSample(name, model);
  result.Duration = roundedSince(started);
  result.HTTPStatus = res.HTTPStatus;
  result.ErrorCode = probeErrorCode(res);
  result.Failure = res.Err ? ai::OutcomeOf(res) : ai::FailureClass::None;
  result.OneModel = ai::RefusesOneModel(res);
  result.Status = refusesTools ? std::string(kProbeUnsupportedTools) : probeStatusOf(res);
  // A 404 fits both a wrong address and a missing model, so the list request is spent on this case
  // alone. Duration is already set and does not include it.
  if (!refusesTools && res.HTTPStatus == 404 && ai::OutcomeOf(res) == ai::FailureClass::Unusable)
    result.Status = probeNotFoundStatus(ctx, entry, keys, timeout);

  if (res.Err) {
    if (!refusesTools && caps != nullptr)
      caps->verdicts().markInconclusive(name, model, result.Failure, res.HTTPStatus, result.ErrorCode);
    if (cfg.Router != nullptr) {
      // The cooldown follows the recorded cause, not the status text. Causes for which
      // probeCoolReason has no reason leave the router as it was.
      const std::string cause = causeFor(caps, name, model, result.Failure, res.HTTPStatus, result.ErrorCode);
      if (const std::string reason = probeCoolReason(cause); !reason.empty())
        cfg.Router->CoolRoute(name, model, probeRetryAfter(cause), reason);
    }
    return result;
  }

  // An answer without an error lifts the cooldown even if it holds no tool call: the route works,
  // and tool support is kept apart in the verdicts.
  if (cfg.Router != nullptr) cfg.Router->UncoolRoute(name, model);
  result.PromptTokens = res.Answer.Usage.PromptTokens;
  result.CompletionTokens = res.Answer.Usage.CompletionTokens;
  result.ToolCalls = static_cast<int64_t>(ai::ShownCalls(res.Answer).size());
  if (result.ToolCalls > 0) {
    if (caps != nullptr) caps->verdicts().markSupported(name, model);
    result.Status = std::string(ai::kClassOK);
  } else if (probeAnswerInconclusive(res.Answer)) {
    if (caps != nullptr) caps->verdicts().markCause(name, model, kCauseNoAnswer);
    result.Status = std::string(ai::kClassInconclusive);
  } else if (caps == nullptr || caps->probes().inCycle()) {
    // Inside a cycle a failure is a first strike; the second must come
    // from a later cycle.
    if (caps != nullptr) caps->verdicts().failSample(name, model);
    result.Status = std::string(kProbeUnsupportedTools);
  } else {
    // Outside a cycle a second send decides at once.
    auto bounded = base::WithTimeout(ctx, timeout);
    // This send has a fresh time limit but no rotation and no retry. Plain text followed by a call
    // counts as supported, while plain text followed by an error or an unfinished answer stays
    // inconclusive.
    ai::ProviderResult again = sendChatWithToolChoiceFallback(bounded.ctx, name, caps, guard, model, req);
    bounded.cancel();
    if (guard.denied()) {
      // caps needs no null check in this branch, because the condition before it takes the null
      // case.
      caps->verdicts().markCause(name, model, kCauseSpendLimitReached);
      result.Status = std::string(kProbeSpendLimitReached);
      return result;
    }
    ++result.KeyAttempts;
    const auto againCalls = static_cast<int64_t>(ai::ShownCalls(again.Answer).size());
    if (again.Err || probeAnswerInconclusive(again.Answer)) {
      caps->verdicts().markCause(name, model, kCauseNoAnswer);
      result.Status = std::string(ai::kClassInconclusive);
    } else if (againCalls > 0) {
      result.ToolCalls = againCalls;
      caps->verdicts().markSupported(name, model);
      result.Status = std::string(ai::kClassOK);
    } else {
      caps->verdicts().failSample(name, model);
      result.Status = std::string(kProbeUnsupportedTools);
    }
  }
  return result;
}

// Keeps the first place of a repeated ID: configured models a and b with discovered models b and c
// give a, b, c. IDs are compared exactly as listed; probeListed trims them later.
std::vector<std::string> probeWalkIDs(const Config& cfg, std::string_view name) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  auto add = [&](const std::vector<std::string>& list) {
    for (const std::string& id : list)
      if (seen.insert(id).second) ids.push_back(id);
  };
  add(providerListed(routeViewOf(cfg), name));
  if (cfg.toolCaps != nullptr) add(cfg.toolCaps->probes().listedModels(name));
  return ids;
}

bool probeModelMissing(const Config& cfg, std::string_view provider, std::string_view model,
                       const ProviderProbe& r) {
  // The cause is worked out again from the record, so r must come from a probe of this same
  // provider and model.
  const std::string cause = causeFor(cfg.toolCaps.get(), provider, model, r.Failure, r.HTTPStatus, r.ErrorCode);
  return cause == kCauseModelNotOffered || cause == kCauseNotFoundListed;
}

// True when another model of the provider is worth trying. A quota or key cap may apply to one
// model alone, whereas a timeout or a rate limit gives no such hint and leaves the result to the
// missing-model check.
bool probeModelRefused(const Config& cfg, std::string_view provider, std::string_view model,
                       const ProviderProbe& r) {
  switch (r.Failure) {
    case ai::FailureClass::Quota:
    case ai::FailureClass::KeyCap: return true;
    // A key refused the one model its words name may serve the others.
    case ai::FailureClass::KeyRefused:
      if (r.OneModel) return true;
      break;
    case ai::FailureClass::None:
    case ai::FailureClass::RateLimited:
    case ai::FailureClass::Timeout:
    case ai::FailureClass::Unusable:
    case ai::FailureClass::RequestFault:
    case ai::FailureClass::RouteLimit:
    case ai::FailureClass::ProviderFault:
    case ai::FailureClass::ServerError:
    case ai::FailureClass::StreamIncomplete:
    case ai::FailureClass::RawMarkup:
    case ai::FailureClass::CapabilityMiss:
    case ai::FailureClass::Inconclusive: break;
  }
  return probeModelMissing(cfg, provider, model, r);
}

// Walks the other models and returns the first record that settles the provider, or else the last
// one made. When no model qualifies, result comes back untouched, which ProbeProviders recognizes
// by its empty Model.
ProviderProbe probeListed(const base::Context& ctx, const Config& cfg, const ProviderEntry& entry,
                          const std::vector<std::string>& keys, const std::string& tried, base::Duration timeout,
                          bool force, ProviderProbe result) {
  const std::string name(base::TrimSpace(entry.Name));
  std::vector<std::string> free, ranked;
  const routeView view = routeViewOf(cfg);
  for (const std::string& listed : probeWalkIDs(cfg, name)) {
    std::string id(base::TrimSpace(listed));
    if (id.empty() || id == tried) continue;
    // Models already known to lack tools are passed over unless force is set, which saves a send
    // whose result is on record.
    if (!force && cfg.toolCaps != nullptr && cfg.toolCaps->verdicts().isUnsupported(name, id)) continue;
    // Free models need no further test, while the others must be routing candidates, so no spend
    // goes to a model the router would not pick.
    if (isFreeModelID(id))
      free.push_back(std::move(id));
    else if (isCandidate(view, name, id))
      ranked.push_back(std::move(id));
  }
  // Free models go first, so a provider that can be settled without spend is.
  for (const std::vector<std::string>* list : {&free, &ranked}) {
    for (const std::string& id : *list) {
      result = probeOneModel(ctx, cfg, entry, keys, id, timeout, force, std::move(result));
      // A refused key refuses every model, unless its words name the one
      // model refused; a spent quota, whatever its status, may leave others
      // that answer.
      if (result.Status == ai::kClassOK || result.Status == kProbeUnsupportedTools ||
          (result.Failure == ai::FailureClass::KeyRefused && !result.OneModel))
        return result;
    }
  }
  return result;
}

std::vector<ProviderProbe> ProbeProviders(const base::Context& ctx, const Config& cfg, std::string_view only,
                                          base::Duration timeout, bool force) {
  // Works on a copy, since sorting must not change the order of the shared settings.
  std::vector<ProviderEntry> entries = cfg.settings().Providers;
  // Lower priority numbers come first, then names regardless of case: beta at 1, Alpha at 1 and
  // zeta at 0 come out as zeta, Alpha, beta. Entries equal in both keep their configured order.
  std::stable_sort(entries.begin(), entries.end(), [](const ProviderEntry& a, const ProviderEntry& b) {
    if (a.Priority != b.Priority) return a.Priority < b.Priority;
    return base::ToLower(a.Name) < base::ToLower(b.Name);
  });
  const std::string wanted = base::TrimmedLower(only);
  // Zero or a negative timeout selects the default rather than an immediate expiry.
  const base::Duration perTry = timeout > base::Duration::zero() ? timeout : defaultProbeTimeout;

  std::vector<ProviderProbe> out;
  bool matched = false;
  for (const ProviderEntry& entry : entries) {
    const std::string name(base::TrimSpace(entry.Name));
    if (!wanted.empty() && !base::EqualFold(name, wanted)) continue;
    matched = true;
    // Enabled is recorded but not tested, so disabled providers are probed as well.
    ProviderProbe r{.Provider = name, .ConfiguredEnabled = entry.Enabled};
    std::string model(base::TrimSpace(entry.Model));
    if (model.empty() && !entry.Models.empty()) model = std::string(base::TrimSpace(entry.Models.front()));

    // An unset SupportsTools counts as true. A declared false holds even under force, which
    // overrides the learned verdict alone.
    if (!entry.SupportsTools.value_or(true) ||
        (!force && cfg.toolCaps != nullptr && cfg.toolCaps->verdicts().isUnsupported(name, model))) {
      r.Status = std::string(kProbeUnsupportedTools);
    } else if (name.empty() || base::TrimSpace(entry.BaseURL).empty()) {
      r.Status = std::string(kProbeInvalidConfig);
    } else if (std::vector<std::string> keys = resolveKeys(keySourceOf(cfg), entry);
               !entry.APIKeyEnv.empty() && keys.empty()) {
      // Having no key is an error just for an entry that names a key variable; one without it,
      // such as a local server, is probed without a key.
      r.Status = std::string(kProbeMissingCredentials);
    } else if (!model.empty()) {
      r = probeOneModel(ctx, cfg, entry, keys, model, perTry, force, std::move(r));
      // After a spend refusal the walk can still help, because free models need no reservation.
      if (probeModelRefused(cfg, name, model, r) || r.Status == kProbeSpendLimitReached)
        r = probeListed(ctx, cfg, entry, keys, model, perTry, force, std::move(r));
    } else {
      r = probeListed(ctx, cfg, entry, keys, "", perTry, force, std::move(r));
      // An empty Model shows that the walk found nothing to send, so the status names the missing
      // model.
      if (r.Model.empty()) r.Status = std::string(kProbeMissingModel);
    }
    out.push_back(std::move(r));
  }
  // A filter that matches nothing still yields one record, under the trimmed lowercase name, so
  // the caller can tell an unknown provider from an empty configuration.
  if (!wanted.empty() && !matched) out.push_back(ProviderProbe{.Provider = wanted, .Status = std::string(kProbeNotConfigured)});
  return out;
}

}  // namespace vastolin::gateway
