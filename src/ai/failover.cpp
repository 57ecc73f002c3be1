#include "ai/failover.h"

#include <re2/re2.h>

#include <array>
#include <cerrno>
#include <limits>

#include "ai/cooldown_state.h"
#include "ai/router.h"
#include "base/context.h"
#include "base/text.h"
#include "net/client.h"

namespace vastolin::ai {

using namespace internal;

namespace {

constexpr std::array<std::string_view, 6> kQuotaPhrases = {
    "insufficient_quota", "insufficient_balance", "exceeded your current quota",
    "credit balance",     "out of credits",       "insufficient credits",
};

// The quota phrases that also take key rotation and the quota cooldown;
// "insufficient credits" is deliberately not among them.
constexpr std::array<std::string_view, 8> kQuotaOrRateLimitPhrases = {
    "insufficient_quota", "insufficient_balance", "exceeded your current quota", "credit balance", "out of credits",
    "rate limit",         "rate_limit",           "too many requests",
};

constexpr std::array<std::string_view, 10> kRefusalPhrases = {
    "connection refused", "connection reset", "no such host",  "eof",   "actively refused",
    "forcibly closed",    "wsaeconnrefused",  "wsaeconnreset", "10061", "10054",
};

constexpr std::array<std::string_view, 5> kProviderFault400Phrases = {
    "tool call validation failed", "tool_use_failed",     "unsupported parameter",
    "unsupported_model",           "invalid temperature",
};

// Without a key count, RotateKey alone decides; this bounds one attempt
// against a provider that would rotate forever.
constexpr int kMaxRotationsWithoutKeyCount = 64;

const RE2& roleNotAllowedRe() {
  static const RE2 re(R"(role \S+ not allowed)");
  return re;
}

std::string lowerText(const base::Error& err) { return base::ToLower(err.Message()); }

template <size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (std::string_view p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

bool statusIn(int status, std::initializer_list<int> set) {
  for (int s : set)
    if (status == s) return true;
  return false;
}

int64_t unixNanos(base::Time t) { return t.time_since_epoch().count(); }

// Seconds as a duration, saturating instead of overflowing.
base::Duration secondsClamped(int64_t sec) {
  constexpr int64_t kMaxSec = std::numeric_limits<base::Duration::rep>::max() / 1'000'000'000;
  if (sec >= kMaxSec) return base::Duration::max();
  return std::chrono::seconds(sec);
}

}  // namespace

// ---------------------------------------------------------------------------
// Tests on results and errors

namespace internal {
bool isQuotaResult(const ProviderResult& res) {
  if (!res.Err) return false;
  return res.HTTPStatus == 402 || containsAny(lowerText(res.Err), kQuotaPhrases);
}

bool isQuotaOrRateLimited(const ProviderResult& res) {
  if (!res.Err) return false;
  return res.HTTPStatus == 402 || res.HTTPStatus == 429 || containsAny(lowerText(res.Err), kQuotaOrRateLimitPhrases);
}

bool isProviderFault400(const ProviderResult& res) {
  if (!res.Err || res.HTTPStatus != 400) return false;
  const std::string text = lowerText(res.Err);
  return containsAny(text, kProviderFault400Phrases) || RE2::PartialMatch(text, roleNotAllowedRe());
}

bool isKeyCap402(const ProviderResult& res) {
  return res.Err && res.HTTPStatus == 402 && lowerText(res.Err).find("limit") != std::string::npos;
}

bool isRequestFault(const ProviderResult& res) {
  // A spent quota or rate limit is the route's state, not the request's:
  // another provider would take the same request.
  return res.Err && res.HTTPStatus == 400 && !isProviderFault400(res) && !isQuotaOrRateLimited(res) &&
         !isQuotaResult(res);
}

bool isTimeout(const base::Error& err) {
  if (!err) return false;
  if (err.Is(base::ErrDeadlineExceeded) || base::IsTimeout(err)) return true;
  return lowerText(err).find("timeout") != std::string::npos;
}

bool isRefused(const base::Error& err) {
  if (!err) return false;
  if (err.Is(net::ErrConnectionRefused) || err.Is(net::ErrConnectionReset)) return true;
  const int e = base::ErrnoOf(err);
  if (e == ECONNREFUSED || e == ECONNRESET) return true;
  return containsAny(lowerText(err), kRefusalPhrases);
}

bool errorsIsUnavailable(const base::Error& err) {
  return err && lowerText(err).find("unavailable") != std::string::npos;
}
}  // namespace internal

std::string FailureReason(const ProviderResult& res) {
  if (!res.Err) {
    const bool answered = !base::TrimSpace(res.Content).empty() || !res.ToolCalls.empty();
    return std::string(answered ? kClassOK : kClassInconclusive);
  }
  const int status = res.HTTPStatus;
  if (isQuotaResult(res)) return std::string(kClassQuota);
  if (res.Err.Is(ErrStreamIdleTimeout)) return std::string(kClassTimeout);
  if (status == 429) return std::string(kClassRateLimited);
  if (isTimeout(res.Err)) return std::string(kClassTimeout);
  if (statusIn(status, {401, 403, 404, 410, 422})) return std::string(kClassUnusable);
  if (status == 0) return std::string(isRefused(res.Err) ? kClassUnusable : kClassInconclusive);
  if (status == 408 || status == 504) return std::string(kClassTimeout);
  return std::string(kClassInconclusive);
}

namespace internal {
std::string cleanAnswerText(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (size_t i = 0; i < content.size();) {
    if (content[i] == '\0') {
      ++i;
    } else if (content.substr(i, 6) == R"(\u0000)") {
      i += 6;
    } else {
      out.push_back(content[i++]);
    }
  }
  return std::string(base::TrimSpace(out));
}
}  // namespace internal

bool isEmptyAnswer(const ProviderResult& res) {
  return !res.Err && res.ToolCalls.empty() && cleanAnswerText(res.Content).empty();
}

// ---------------------------------------------------------------------------
// Consequences

bool LLMRouter::keyRotationAvailable(Provider& provider, int rotations) const {
  if (auto* ring = dynamic_cast<KeyRingAware*>(&provider)) {
    const int64_t keys = ring->KeyCount();
    if (keys == 1) return false;
    if (keys > 1) return rotations < keys - 1;
  }
  return rotations < kMaxRotationsWithoutKeyCount;
}

bool LLMRouter::rotateKeyOnly(Provider& provider, int rotations) {
  if (!keyRotationAvailable(provider, rotations) || !provider.RotateKey()) return false;
  countersFor(provider.Name()).rotations.fetch_add(1);
  return true;
}

bool LLMRouter::rotateOrCooldown429(Provider& provider, std::string_view model, int rotations,
                                    const ProviderResult& res) {
  if (rotateKeyOnly(provider, rotations)) return true;
  const std::string name = provider.Name();
  // A 402 on a paid model means the provider's balance is gone: every paid
  // model is held back. A free model, a 429 or a quota phrase cools the
  // route alone.
  const bool withModel = !base::TrimSpace(model).empty();
  const bool routeOnly = withModel && (res.HTTPStatus != 402 || isFreeModel(name, model));
  providerCounters& c = countersFor(name);
  c.cooldowns.fetch_add(1);
  if (res.HTTPStatus == 402) c.cooled402.fetch_add(1);
  const base::Duration ttl =
      res.RetryAfterSec > 0 ? std::min(secondsClamped(res.RetryAfterSec), longestUpstreamWait) : cooldownRateLimitedSec;
  markCooldown(routeOnly ? modelCooldownKey(name, model) : providerKey(name), ttl);
  if (res.HTTPStatus == 402) {
    // Told once the cooldown stands, and outside the lock.
    std::function<void(const std::string&)> cb;
    {
      std::lock_guard lock(mu);
      cb = onCooled402;
    }
    if (cb) cb(name);
  }
  return false;
}

void LLMRouter::handleFailure(Provider& provider, std::string_view model, const ProviderResult& res) {
  if (!res.Err) return;
  const std::string name = provider.Name();
  const bool withModel = !base::TrimSpace(model).empty();
  const std::string routeKey = withModel ? modelCooldownKey(name, model) : providerKey(name);
  const int status = res.HTTPStatus;

  if (isQuotaOrRateLimited(res)) {
    // The rotation loop has cooled the route already; this acts only for a
    // caller that skipped it.
    if (!coolingDown(name, model)) rotateOrCooldown429(provider, model, 0, res);
    return;
  }
  if (isProviderFault400(res) || statusIn(status, {401, 403, 404, 408, 422})) {
    countersFor(name).cooldowns.fetch_add(1);
    markCooldown(routeKey, cooldownProviderFaultSec);
    return;
  }
  // Any other 4xx blames the request, not the route.
  if (status >= 400 && status <= 499) return;
  // Without an HTTP answer only a transport failure says something about
  // the route; a request that could not even be built does not.
  if (status < 500 && !errorsIsUnavailable(res.Err)) return;

  countersFor(name).cooldowns.fetch_add(1);
  const bool local = provider.Tier() == kTierLocal;
  if (!local && withModel) {
    markCooldown(routeKey, cooldownRouteServerSec);
    return;
  }
  const base::Duration openFor =
      local ? cooldownOwnInfraSec : (status > 0 ? cooldownUnreachableSec : cooldownTransportSec);
  markCooldown(providerKey(name), openFor);
  cbFailure(name, openFor);
}

void LLMRouter::noteEmptyAnswer(Provider& provider, std::string_view model) {
  const std::string name = provider.Name();
  providerCounters& c = countersFor(name);
  c.lastFail.store(unixNanos(clock()));
  if (base::TrimSpace(model).empty()) return;
  c.cooldowns.fetch_add(1);
  markCooldown(modelCooldownKey(name, model), cooldownEmptyAnswerSec);
}

ProviderResult LLMRouter::sendWithKeyRotation(Provider& provider, std::string_view model,
                                              const std::function<ProviderResult()>& send) {
  int rotations = 0;
  for (;;) {
    ProviderResult res = send();
    if (res.Err && (res.HTTPStatus == 401 || res.HTTPStatus == 403) && rotateKeyOnly(provider, rotations)) {
      ++rotations;
      continue;
    }
    if (!res.Err || !isQuotaOrRateLimited(res)) return res;
    if (!rotateOrCooldown429(provider, model, rotations, res)) return res;
    ++rotations;
  }
}

std::string LLMRouter::noteFailedAttempt(Provider& provider, std::string_view model, const ProviderResult& res) {
  const std::string name = provider.Name();
  countersFor(name).lastFail.store(unixNanos(clock()));
  handleFailure(provider, model, res);
  std::string cls = FailureReason(res);
  noteCoolReason(name, model, cls);
  return cls;
}

void LLMRouter::noteAcceptedAnswer(Provider& provider) {
  if (auto* ring = dynamic_cast<KeyRingAware*>(&provider)) ring->NoteKeyAccepted();
  const std::string name = provider.Name();
  cbSuccess(name);
  countersFor(name).lastOK.store(unixNanos(clock()));
}

}  // namespace vastolin::ai
