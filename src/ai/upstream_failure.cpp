#include "ai/upstream_failure.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time_format.h"
#include "net/client.h"

namespace vastolin::ai::internal {

namespace {

using nlohmann::json;

// A whole non-negative-or-signed decimal integer, as a strict integer
// parse would take it; nullopt otherwise (overflow included).
std::optional<int64_t> parseInteger(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parseNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whole seconds of d, rounded up, saturating.
int64_t ceilSeconds(base::Duration d) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(d);
  return s.count();
}

// One X-Ratelimit-Reset* value in seconds, 0 when unusable.
int64_t resetSeconds(std::string_view raw) {
  const std::string_view v = base::TrimSpace(raw);
  if (v.empty()) return 0;
  if (auto d = base::ParseDuration(v); d && *d > base::Duration::zero()) return ceilSeconds(*d);
  // A plain number of a week or more is a time stamp, not a wait.
  if (auto n = parseNumber(v); n && *n > 0 && *n < 604800) return static_cast<int64_t>(std::ceil(*n));
  return 0;
}

// A refusal's text as a result keeps it: trimmed, bounded.
std::string refusalText(std::string_view s) {
  return std::string(base::CutUTF8(base::TrimSpace(s), maxRefusalTextBytes));
}

// The text of a member given as a string, or as a whole number for a code;
// empty for anything else.
std::string refusalMember(const base::ObjectReader& r, std::string_view name, bool numbers) {
  const json* v = r.Find(name);
  if (v == nullptr) return {};
  if (v->is_string()) return refusalText(v->get_ref<const std::string&>());
  if (numbers && v->is_number_integer()) return v->dump();
  return {};
}

// The reason of a validation "detail" list: each entry's "msg", after its
// "loc" as a path when it has one, joined by "; "; entries of another shape
// are passed over, and so is what an entry quotes of the request ("input").
std::string validationReason(const json& detail) {
  std::string out;
  for (const json& entry : detail) {
    if (out.size() >= maxRefusalTextBytes) break;
    if (!entry.is_object()) continue;
    const auto msg = entry.find("msg");
    if (msg == entry.end() || !msg->is_string()) continue;
    std::string path;
    if (const auto loc = entry.find("loc"); loc != entry.end() && loc->is_array()) {
      for (const json& step : *loc) {
        if (!step.is_string() && !step.is_number_integer()) continue;
        if (!path.empty()) path += '.';
        path += step.is_string() ? step.get_ref<const std::string&>() : step.dump();
      }
    }
    if (!out.empty()) out += "; ";
    if (!path.empty()) out += path + ": ";
    out += msg->get_ref<const std::string&>();
  }
  return refusalText(out);
}

// The upstream's phrases, read in its body lower-cased.
constexpr std::array<std::string_view, 6> kQuotaPhrases = {
    "insufficient_quota", "insufficient_balance", "exceeded your current quota",
    "credit balance",     "out of credits",       "insufficient credits",
};
constexpr std::array<std::string_view, 3> kRateLimitPhrases = {"rate limit", "rate_limit", "too many requests"};
constexpr std::array<std::string_view, 5> kProviderFaultPhrases = {
    "tool call validation failed", "tool_use_failed",     "unsupported parameter",
    "unsupported_model",           "invalid temperature",
};
// How an upstream says the model (or the route) it was asked for is not
// there; said next to "model", or as the code.
constexpr std::array<std::string_view, 4> kMissingPhrases = {"not found", "not loaded", "does not exist",
                                                            "not available"};

template <size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (std::string_view p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

const RE2& roleNotAllowedRe() {
  static const RE2 re(R"(role \S+ not allowed)");
  return re;
}

// A member of a chat request, or a word for one, standing as a word.
const RE2& requestMemberRe() {
  static const RE2 re(
      "\\b(messages?|tools?|tool_choice|functions?|max_tokens|max_completion_tokens|temperature|top_p|stop|"
      "response_format|logit_bias|logprobs|top_logprobs|seed|stream_options|parallel_tool_calls|"
      "parameters?|params?|fields?|arguments?|property|properties)\\b");
  return re;
}

// What a refusal body says, and what in it names the request.
struct readRefusal {
  UpstreamRefusal said;
  bool namesRequest = false;  // a located validation entry or a named parameter
};

// Whether a validation entry locates its fault in the request's body.
bool locatedInBody(const json& entry) {
  if (!entry.is_object()) return false;
  const auto loc = entry.find("loc");
  return loc != entry.end() && loc->is_array() && !loc->empty() && loc->front().is_string() &&
         loc->front().get_ref<const std::string&>() == "body";
}

readRefusal readRefusalBody(std::string_view body) {
  readRefusal out;
  UpstreamRefusal& said = out.said;
  base::Result<json> doc = base::ParseJSON(base::TrimSpace(body));
  if (doc && doc->is_object()) {
    auto top = base::ObjectReader::Of(*doc, "refusal");
    if (top) {
      const json* error = top->Find("error");
      const json* detail = top->Find("detail");
      if (error != nullptr && error->is_object()) {
        auto inner = base::ObjectReader::Of(*error, "refusal error");
        if (inner) {
          said.Message = refusalMember(*inner, "message", false);
          said.Type = refusalMember(*inner, "type", false);
          said.Code = refusalMember(*inner, "code", true);
          out.namesRequest = !refusalMember(*inner, "param", false).empty();
        }
      } else if (error != nullptr && error->is_string()) {
        said.Message = refusalText(error->get_ref<const std::string&>());
      } else if (said.Message = refusalMember(*top, "message", false); !said.Message.empty()) {
      } else if (detail != nullptr && detail->is_string()) {
        said.Message = refusalText(detail->get_ref<const std::string&>());
      } else if (detail != nullptr && detail->is_array()) {
        said.Message = validationReason(*detail);
        out.namesRequest = std::any_of(detail->begin(), detail->end(), locatedInBody);
      }
    }
  }
  if (said.Message.empty()) said.Message = refusalText(body);
  return out;
}

// Whether a 400 or 422 names its model or route as missing.
bool namesMissingModel(std::string_view lower, const UpstreamRefusal& said) {
  if (base::EqualFold(said.Code, "model_not_found") || lower.find("model_not_found") != std::string_view::npos)
    return true;
  return lower.find("model") != std::string_view::npos && containsAny(lower, kMissingPhrases);
}

// Whether a 400 or 422 names the request as at fault.
bool namesRequest(std::string_view body, std::string_view lower, const readRefusal& read) {
  if (read.namesRequest || base::EqualFold(read.said.Type, "invalid_request_error")) return true;
  if (RE2::PartialMatch(body, refusedFieldRe())) return true;
  return RE2::PartialMatch(lower, requestMemberRe());
}

FailureClass judgeRead(int status, std::string_view body, const readRefusal& read) {
  if (status == 401) return FailureClass::Unusable;
  const std::string lower = base::ToLower(body);
  // A 402 is the balance or a key's cap, whatever else its body says.
  if (status == 402) return lower.find("limit") != std::string::npos ? FailureClass::KeyCap : FailureClass::Quota;
  if (containsAny(lower, kQuotaPhrases)) return FailureClass::Quota;
  if (containsAny(lower, kRateLimitPhrases)) return FailureClass::RateLimited;
  switch (status) {
    case 403:
    case 404:
    case 410: return FailureClass::Unusable;
    case 408: return FailureClass::Timeout;
    case 400:
    case 422: break;
    default: return FailureClass::Inconclusive;
  }
  if (containsAny(lower, kProviderFaultPhrases) || RE2::PartialMatch(lower, roleNotAllowedRe()))
    return FailureClass::ProviderFault;
  if (namesMissingModel(lower, read.said)) return FailureClass::Unusable;
  if (namesRequest(body, lower, read)) return FailureClass::RequestFault;
  return status == 400 ? FailureClass::RequestFault : FailureClass::Unusable;
}

}  // namespace

const RE2& refusedFieldRe() {
  static const RE2 re(
      "(?i)property '([A-Za-z0-9_]+)' is unsupported"
      "|unrecognized request argument supplied: ([A-Za-z0-9_]+)"
      "|unknown (?:field|parameter)[:\\s]+['\"]?([A-Za-z0-9_]+)");
  return re;
}

bool acceptedStatus(int status) { return status >= 200 && status <= 299; }

bool statusSpeaksAlone(int status) { return status == 429 || status >= 500; }

FailureClass statusClass(int status) {
  if (status == 429) return FailureClass::RateLimited;
  if (status == 504) return FailureClass::Timeout;
  return FailureClass::ServerError;
}

bool failOnStatus(ProviderResult& res, std::string_view provider, const net::Headers& headers, base::Time now) {
  const int status = res.HTTPStatus;
  if (!statusSpeaksAlone(status)) return false;
  res.Err = base::Errorf("{}: {} status {}", ErrProviderUnavailable, provider, status);
  res.Failure = statusClass(status);
  if (status == 429) res.RetryAfterSec = retryAfterFromHeader(headers, now);
  return true;
}

std::string failOnRefusal(ProviderResult& res, std::string_view provider, std::string_view refused,
                          std::string_view body, std::string_view quoted, bool withExtra) {
  const int status = res.HTTPStatus;
  res.Err = base::Errorf("provider {} rejected {} with status {}: {}", provider, refused, status, quoted);
  readRefusal read = readRefusalBody(body);
  res.Failure = judgeRead(status, body, read);
  res.Refusal = std::move(read.said);
  if (res.Failure == FailureClass::RequestFault && withExtra) return std::string(base::TrimSpace(body));
  return {};
}

FailureClass judgeRefusal(int status, std::string_view body) {
  return judgeRead(status, body, readRefusalBody(body));
}

FailureClass transportClass(const base::Error& err) {
  if (!err) return FailureClass::None;
  if (err.Is(base::ErrDeadlineExceeded) || base::IsTimeout(err)) return FailureClass::Timeout;
  if (err.Is(net::ErrConnectionRefused) || err.Is(net::ErrConnectionReset) || err.Is(net::ErrNoSuchHost) ||
      err.Is(net::ErrUnexpectedEOF))
    return FailureClass::Unusable;
  if (const int e = base::ErrnoOf(err); e == ECONNREFUSED || e == ECONNRESET) return FailureClass::Unusable;
  return FailureClass::ServerError;
}

FailureClass bodyReadClass(const base::Error& err) {
  if (!err) return FailureClass::None;
  return transportClass(err) == FailureClass::Timeout ? FailureClass::Timeout : FailureClass::ServerError;
}

void failOnOversizedBody(ProviderResult& res, std::string_view provider, const base::Error& cause) {
  res.Err = base::Errorf("provider {} answered more than {} bytes: {}", provider, maxAnswerBodyBytes, cause);
  res.Failure = FailureClass::Inconclusive;
}

UpstreamRefusal parseRefusalBody(std::string_view body) { return readRefusalBody(body).said; }

int64_t retryAfterFromHeader(const net::Headers& headers, base::Time now) {
  const std::string raw = headers.Get("Retry-After");
  const std::string_view ra = base::TrimSpace(raw);
  if (auto n = parseInteger(ra); n && *n > 0) return *n;
  if (!ra.empty()) {
    if (auto at = base::ParseHTTPDate(ra); at && *at > now) {
      if (int64_t s = ceilSeconds(*at - now); s > 0) return s;
    }
  }
  int64_t best = 0;
  for (std::string_view name : {"X-Ratelimit-Reset-Requests", "X-Ratelimit-Reset-Tokens", "X-Ratelimit-Reset"})
    best = std::max(best, resetSeconds(headers.Get(name)));
  return best;
}

}  // namespace vastolin::ai::internal
