// The tool probe: one short conversation that forces a call of a tool the
// gateway defines, sent to one upstream model through a fresh upstream
// client of its own (its own key walk, tries and backoff, every send
// checked against the provider's daily budget of paid probes), and the
// answer turned into a verdict in the tool-capability store, a cooldown or
// the end of one on the router, and a ProviderProbe record. ProbeProviders
// is the probe command's walk over the configured providers; the probe
// cycle, the sweeps and the quota rechecks call probeOneModel.
//
// Thread safety: many probes may run at once; each owns its client and its
// guard and sends strictly one after the other. Shared state is reached
// only through the capability store and the router, which carry their own
// locks. The free functions without a configuration are pure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace vastolin::gateway {

struct Config;
struct ProviderEntry;
class toolCapabilities;

// The use case of the tool probe, and the one under which the route
// health probe sends the same request through the router.
inline constexpr std::string_view kProbeUseCase = "vastolin-provider-probe";
inline constexpr std::string_view kHealthUseCase = "vastolin-health";
// The one message and the tool of the probe request.
inline constexpr std::string_view kProbePrompt = "Call vastolin_probe now with an empty object. Do not answer in text.";
inline constexpr std::string_view kProbeToolName = "vastolin_probe";
inline constexpr std::string_view kProbeToolDescription = "Confirms this provider accepts tool calls.";

// "max_tokens" of the probe request; a clean answer without a tool call
// that used this many completion tokens was cut off, not refused.
inline constexpr int64_t probeBudgetTokens = 512;
// Time limit of one try of the command's probes when none is given.
inline constexpr base::Duration defaultProbeTimeout = std::chrono::seconds(12);
// Time limit of one try of a background probe.
inline constexpr base::Duration probeCallTimeout = std::chrono::seconds(20);
// Cap of an upstream's Retry-After between two tries.
inline constexpr base::Duration probeRetryAfterMax = std::chrono::seconds(30);

// Statuses of a probe record besides the words of the failure classes
// (ai/attempt_outcome.h).
inline constexpr std::string_view kProbeUnsupportedTools = "unsupported_tools";
inline constexpr std::string_view kProbeRequestRejected = "request_rejected";
inline constexpr std::string_view kProbeMissingModel = "missing_model";
inline constexpr std::string_view kProbeBadBaseURL = "bad_base_url";
inline constexpr std::string_view kProbeSpendLimitReached = "spend_limit_reached";
inline constexpr std::string_view kProbeInvalidConfig = "invalid_config";
inline constexpr std::string_view kProbeMissingCredentials = "missing_credentials";
inline constexpr std::string_view kProbeNotConfigured = "not_configured";

// The record of one provider's probe.
struct ProviderProbe {
  std::string Provider{};          // "provider": the configured name, trimmed
  std::string Model{};             // "model": the model probed last
  bool ConfiguredEnabled = false;  // "configured_enabled"
  std::string Status{};            // "status"
  base::Duration Duration{};       // "duration": the tries, rounded to the millisecond
  int HTTPStatus = 0;              // "http_status": of the last answer; 0 when none came
  std::string ErrorCode{};         // "error_code": a known upstream code
  int64_t KeyAttempts = 0;         // "key_attempts": sends over the provider's whole walk
  int64_t PromptTokens = 0;        // "prompt_tokens" of a clean answer
  int64_t CompletionTokens = 0;    // "completion_tokens" of a clean answer
  int64_t ToolCalls = 0;           // "tool_calls" in the deciding clean answer
  // How the last send failed, as the router judges it; none after a clean
  // answer. Not part of the record's JSON: the causes it gives are.
  ai::FailureClass Failure = ai::FailureClass::None;
  // The last send's refusal named the one model it was refused for
  // (ai::RefusesOneModel): the key may still serve the provider's other
  // models. Not part of the record's JSON either.
  bool OneModel = false;

  // Members in field order; every one but "provider", "configured_enabled",
  // "status" and "duration" (the duration text) left out when zero.
  nlohmann::ordered_json ToJSON() const;

  friend bool operator==(const ProviderProbe&, const ProviderProbe&) = default;
};

// The probe request under useCase for model: one user message, the one
// tool, tool_choice "required" and max_tokens probeBudgetTokens.
ai::Request probeRequest(std::string_view useCase, std::string_view model);

// The sender through which every send of a probe goes: a paid probe
// reserves one send of the provider's daily budget first and is refused
// ("spend_limit_reached", and denied set) when the budget is spent.
class spendGuard final : public ai::ChatAware {
 public:
  spendGuard(ai::ChatAware& inner, toolCapabilities* caps, std::string provider, int64_t limit, bool paid)
      : inner_(inner), caps_(caps), provider_(std::move(provider)), limit_(limit), paid_(paid) {}

  ai::ProviderResult SendChat(const base::Context& ctx, const std::string& model, const ai::Request& req) override;
  bool denied() const { return denied_.load(); }

 private:
  ai::ChatAware& inner_;
  toolCapabilities* const caps_;
  const std::string provider_;
  const int64_t limit_;
  const bool paid_;
  std::atomic<bool> denied_{false};
};

// The router cooldown reason of a probe cause: "unusable" for
// "auth_rejected", "forbidden", "not_found_listed" and "model_not_offered",
// "quota" for "out_of_balance", else empty (no cooling).
std::string probeCoolReason(std::string_view cause);

// A probe's status for a failed or blank answer (tools not refused): the
// request's own fault "request_rejected", else the word recorded for the
// outcome (ai::FailureReason).
std::string probeStatusOf(const ai::ProviderResult& res);

// The key walk moves on after a refusal of the key: a spent quota or key
// cap, a rate limit, or an unusable route that refused the key (401, 403).
bool probeShouldRotateKey(const ai::ProviderResult& res);
// A failed answer worth another try: a rate limit, a timeout, a server
// error or a broken stream, or a route that gave no HTTP answer at all.
bool probeTransient(const ai::ProviderResult& res);
// An answer without a call that says nothing of the model's tool support:
// blank by the blank rule (ai::BlankAnswer, in the chat view the probe asks
// in), cut by the output limit, ended by the content filter, or its whole
// token budget used. It is inconclusive, never a model that rejected the
// tool call.
bool probeAnswerInconclusive(const ai::Answer& a);

// Probing the model spends the daily budget: the provider is neither free
// nor local tier and the model is not a free one.
bool probeIsPaid(const ProviderEntry& entry, std::string_view model);

// The known upstream error code of a refused send: the "code" of the
// refusal's body, else its "type", trimmed and lower-cased; empty when
// neither is one of the codes a probe record keeps.
std::string probeErrorCode(const ai::ProviderResult& res);

// After an HTTP 404: "missing_model" when the provider's model list answers
// (any status below 500 but 404), else "bad_base_url". The list is asked
// with the first key; a redirect is an answer, never followed, so the key
// never travels to another address.
std::string probeNotFoundStatus(const base::Context& ctx, const ProviderEntry& entry,
                                const std::vector<std::string>& keys, base::Duration timeout);

// One probe of model on the provider of entry, continuing result (whose
// Provider and ConfiguredEnabled the caller sets). Every failure becomes a
// status of the record. timeout limits each try; force is not read here.
ProviderProbe probeOneModel(const base::Context& ctx, const Config& cfg, const ProviderEntry& entry,
                            const std::vector<std::string>& keys, const std::string& model, base::Duration timeout,
                            bool force, ProviderProbe result);

// The model ids the walk of a provider's listed models may try: the live
// catalog's list (else the probes'), then the store's listed models, each
// once.
std::vector<std::string> probeWalkIDs(const Config& cfg, std::string_view name);

// The probe's cause (causeFor of its class, status and code) says the
// provider does not offer the model: "model_not_offered" or
// "not_found_listed".
bool probeModelMissing(const Config& cfg, std::string_view provider, std::string_view model,
                       const ProviderProbe& r);
// The configured model was refused in a way that makes another model worth
// trying: a spent balance or key cap (a free model may still answer), a key
// refused that model alone (ProviderProbe::OneModel), or the model missing
// (probeModelMissing).
bool probeModelRefused(const Config& cfg, std::string_view provider, std::string_view model,
                       const ProviderProbe& r);

// Probes the provider's other listed models, free ones first, then the
// candidates of automatic routing, until one answers "ok" or
// "unsupported_tools" or the provider refuses the key (FailureClass::KeyRefused)
// for every model, not for the one its refusal names.
ProviderProbe probeListed(const base::Context& ctx, const Config& cfg, const ProviderEntry& entry,
                          const std::vector<std::string>& keys, const std::string& tried, base::Duration timeout,
                          bool force, ProviderProbe result);

// The probe command's walk: every configured provider (or the one named by
// only, any case), sorted by priority, then name; one record each.
std::vector<ProviderProbe> ProbeProviders(const base::Context& ctx, const Config& cfg, std::string_view only,
                                          base::Duration timeout, bool force);

// The configuration's pause of a probe (seams.probeSleep), else a plain sleep
// that ends early with the context's error.
base::Error probePause(const Config& cfg, const base::Context& ctx, base::Duration d);

}  // namespace vastolin::gateway
