#include "ai/failover.h"

#include <re2/re2.h>

#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "ai/upstream_failure.h"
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
  if (!res.Err || !judgedAs400(res)) return false;
  const std::string text = lowerText(res.Err);
  return containsAny(text, kProviderFault400Phrases) || RE2::PartialMatch(text, roleNotAllowedRe());
}

bool isKeyCap402(const ProviderResult& res) {
  return res.Err && res.HTTPStatus == 402 && lowerText(res.Err).find("limit") != std::string::npos;
}

bool isRequestFault(const ProviderResult& res) {
  // A spent quota or rate limit is the route's state, not the request's:
  // another provider would take the same request.
  return res.Err && judgedAs400(res) && !isProviderFault400(res) && !isQuotaOrRateLimited(res) &&
         !isQuotaResult(res);
}

base::Error walkEndingError(const ProviderResult& res) {
  if (!res.Refusal || !isRequestFault(res)) return res.Err;
  auto detail = std::make_shared<RequestRefused>();
  detail->Status = res.HTTPStatus;
  detail->Refusal = *res.Refusal;
  return base::Error::WithDetail(res.Err.Message(), std::move(detail), {res.Err});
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
  if (!res.Err) return std::string(isBlankAnswer(res) ? kClassInconclusive : kClassOK);
  const int status = res.HTTPStatus;
  if (isQuotaResult(res)) return std::string(kClassQuota);
  if (res.Err.Is(ErrStreamIdleTimeout)) return std::string(kClassTimeout);
  if (status == 429) return std::string(kClassRateLimited);
  if (isTimeout(res.Err)) return std::string(kClassTimeout);
  if (statusIn(status, {401, 403, 404, 410, 422}) && !judgedAs400(res)) return std::string(kClassUnusable);
  if (status == 0) return std::string(isRefused(res.Err) ? kClassUnusable : kClassInconclusive);
  if (status == 408 || status == 504) return std::string(kClassTimeout);
  return std::string(kClassInconclusive);
}

bool isBlankAnswer(const ProviderResult& res) { return !res.Err && BlankAnswer(res.Answer); }

}  // namespace vastolin::ai
