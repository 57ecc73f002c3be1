#include "ai/upstream_failure.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>

#include "ai/providers.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time_format.h"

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

// What a refusal body says, and whether it speaks of the request: an error
// answer of JSON, whatever its reason.
struct readRefusal {
  UpstreamRefusal said;
  bool aboutRequest = false;
};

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
        out.aboutRequest = true;
        auto inner = base::ObjectReader::Of(*error, "refusal error");
        if (inner) {
          said.Message = refusalMember(*inner, "message", false);
          said.Type = refusalMember(*inner, "type", false);
          said.Code = refusalMember(*inner, "code", true);
        }
      } else if (error != nullptr && error->is_string()) {
        out.aboutRequest = true;
        said.Message = refusalText(error->get_ref<const std::string&>());
      } else if (said.Message = refusalMember(*top, "message", false); !said.Message.empty()) {
        out.aboutRequest = true;
      } else if (detail != nullptr && detail->is_string()) {
        out.aboutRequest = true;
        said.Message = refusalText(detail->get_ref<const std::string&>());
      } else if (detail != nullptr && detail->is_array()) {
        out.aboutRequest = true;
        said.Message = validationReason(*detail);
      }
    }
  }
  if (said.Message.empty()) said.Message = refusalText(body);
  return out;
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

bool failOnStatus(ProviderResult& res, std::string_view provider, const net::Headers& headers, base::Time now) {
  const int status = res.HTTPStatus;
  if (!statusSpeaksAlone(status)) return false;
  res.Err = base::Errorf("{}: {} status {}", ErrProviderUnavailable, provider, status);
  if (status == 429) res.RetryAfterSec = retryAfterFromHeader(headers, now);
  return true;
}

std::string failOnRefusal(ProviderResult& res, std::string_view provider, std::string_view refused,
                          std::string_view body, std::string_view quoted, bool withExtra) {
  const int status = res.HTTPStatus;
  res.Err = base::Errorf("provider {} rejected {} with status {}: {}", provider, refused, status, quoted);
  readRefusal read = readRefusalBody(body);
  res.Refusal = std::move(read.said);
  res.RefusalNamesRequest = read.aboutRequest || RE2::PartialMatch(body, refusedFieldRe());
  if (judgedAs400(res) && withExtra) return std::string(base::TrimSpace(body));
  return {};
}

bool judgedAs400(const ProviderResult& res) {
  return res.HTTPStatus == 400 || (res.HTTPStatus == 422 && res.RefusalNamesRequest);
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
