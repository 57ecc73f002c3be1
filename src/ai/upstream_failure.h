// What an upstream answer that failed makes of a send's result, written
// once for the buffered and the streamed send of the upstream client, so
// that the two can never read the same answer differently: the statuses
// that speak alone (429 and 5xx) and the wait a 429 asks for, the refusal
// of a request (any other status outside 2xx), what its body says and the
// failure class (attempt_outcome.h) that the status and the body give. This
// is the one place an upstream's words are read for a class; every later
// judgement reads the class.
//
// Thread safety: the functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ai/attempt_outcome.h"
#include "ai/types.h"
#include "base/clock.h"
#include "net/headers.h"

namespace re2 {
class RE2;
}

namespace vastolin::ai::internal {

// Most of each text of an upstream's refusal that a result keeps: more than
// a client is ever shown of it, so that withholding secrets sees a secret
// that stands across the edge of what is shown.
inline constexpr size_t maxRefusalTextBytes = size_t{16} << 10;
// Most that is read of an upstream's answer body, buffered or a refused
// stream's, to read and judge it; a longer one fails the attempt.
inline constexpr size_t maxAnswerBodyBytes = size_t{32} << 20;

// Whether an answer was accepted: a status of 200 to 299.
bool acceptedStatus(int status);

// Whether the status alone speaks for an answer, whatever its body says: a
// 429 or a status of 500 or above. No send needs the body of such an answer.
bool statusSpeaksAlone(int status);

// The class of a status that speaks alone: 429 rate-limited, 504 timeout,
// any other of 500 or above a server error.
FailureClass statusClass(int status);

// For an answer whose status (res.HTTPStatus) speaks alone, fills res and
// answers true: the error "%w: %s status %d" of ErrProviderUnavailable, the
// provider and the status, its class (statusClass), and for a 429 the wait
// the headers ask for, counted from now. Any other status leaves res as it
// is and answers false.
bool failOnStatus(ProviderResult& res, std::string_view provider, const net::Headers& headers, base::Time now);

// Fills res for a refused request, an answer whose status (res.HTTPStatus)
// is neither accepted nor speaks alone (1xx, 3xx never followed, 4xx other
// than 429): the error "provider %s rejected %s with status %d: %s" of the
// provider, what was refused ("request" or "stream"), the status and quoted
// (the body as an error text may quote it), the refusal the body says and
// its class (judgeRefusal). Answers the body trimmed and uncut for a
// refusal of the request itself to a request with pass-through fields
// (withExtra), where the refused-field check looks for the field's name;
// empty otherwise.
std::string failOnRefusal(ProviderResult& res, std::string_view provider, std::string_view refused,
                          std::string_view body, std::string_view quoted, bool withExtra);

// The class of a refusal (a status neither accepted nor speaking alone),
// from its status and body, the first rule that holds:
//  - 401: unusable, whatever the body says (a key the upstream refused);
//  - 402: key cap when its body says "limit", else quota;
//  - a quota phrase in the body: quota;
//  - a rate-limit phrase: rate-limited;
//  - 403, 404, 410: unusable; 408: timeout;
//  - 400 or 422: a phrase of the upstream's own fault ("tool call
//    validation failed", "unsupported parameter", "role x not allowed"...):
//    provider fault; the model or the route named as missing (not found,
//    not loaded, does not exist, not available, "model_not_found"):
//    unusable; the request named (a validation entry located in the body, a
//    parameter named by "param", a refused field, an "invalid_request_error",
//    a member of the request or the words parameter, field, argument or
//    property): the request's fault; otherwise a 400 is the request's fault
//    and a 422 unusable, by its status;
//  - any other: inconclusive.
FailureClass judgeRefusal(int status, std::string_view body);

// The class of a failure with no HTTP answer, from the identity of the
// upstream client's own error, never its text: its time limit or a
// deadline a timeout; a refused or reset connection (or its errno), an
// unknown host or an early end unusable; anything else a server error.
FailureClass transportClass(const base::Error& err);

// The class of a failure to read an answer's body after its status came:
// the client's time limit a timeout, anything else (a reset, an early end)
// a server error, the connection having been made.
FailureClass bodyReadClass(const base::Error& err);

// Fills res for an answer body longer than maxAnswerBodyBytes, the same for
// the buffered and the streamed send: "provider %s answered more than %d
// bytes: %w", inconclusive.
void failOnOversizedBody(ProviderResult& res, std::string_view provider, const base::Error& cause);

// Finds the name of a refused field in an upstream error text; each
// alternative captures the name in its own group.
const re2::RE2& refusedFieldRe();

// What the body of a refused request says: the "message", "type" and "code"
// of its "error" object (a code given as a whole number as its decimal
// text), the "error" member when it is a text, else a top-level "message",
// else a validation "detail": a text, or a list whose entries read
// "loc.as.path: msg", joined by "; "; the whole body as the message when it
// is not JSON or names none. Members of other types are passed over. Each
// text is trimmed and cut to maxRefusalTextBytes, keeping UTF-8 whole.
UpstreamRefusal parseRefusalBody(std::string_view body);

// The seconds an upstream asks to wait: "Retry-After" as seconds or as an
// HTTP date (counted from now, rounded up), else the largest of the
// X-Ratelimit-Reset* headers (a duration text or plain seconds below one
// week); 0 when none says anything usable.
int64_t retryAfterFromHeader(const net::Headers& headers, base::Time now);

}  // namespace vastolin::ai::internal
