// What an upstream answer that failed makes of a send's result, written
// once for the buffered and the streamed send of the upstream client, so
// that the two can never read the same answer differently: the statuses
// that speak alone (429 and 5xx) and the wait a 429 asks for, the refusal
// of a request (any other status outside 2xx) and what its body says.
// The failure classes (failover.h) then read the result alike, whichever
// send made it.
//
// Thread safety: the functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ai/types.h"
#include "base/clock.h"
#include "net/headers.h"

namespace re2 {
class RE2;
}

namespace vastolin::ai::internal {

// Whether an answer was accepted: a status of 200 to 299.
bool acceptedStatus(int status);

// Whether the status alone speaks for an answer, whatever its body says: a
// 429 or a status of 500 or above. No send needs the body of such an answer.
bool statusSpeaksAlone(int status);

// For an answer whose status (res.HTTPStatus) speaks alone, fills res and
// answers true: the error "%w: %s status %d" of ErrProviderUnavailable, the
// provider and the status, and for a 429 the wait the headers ask for,
// counted from now. Any other status leaves res as it is and answers false.
bool failOnStatus(ProviderResult& res, std::string_view provider, const net::Headers& headers, base::Time now);

// Fills res for a refused request, an answer whose status (res.HTTPStatus)
// is neither accepted nor speaks alone (1xx, 3xx never followed, 4xx other
// than 429): the error "provider %s rejected %s with status %d: %s" of the
// provider, what was refused ("request" or "stream"), the status and quoted
// (the body as an error text may quote it), the refusal the body says and
// whether the body speaks of the request (ProviderResult::
// RefusalNamesRequest). Answers the body trimmed and uncut for a refusal
// judged as a 400 to a request with pass-through fields (withExtra), where
// the refused-field check looks for the field's name; empty otherwise.
std::string failOnRefusal(ProviderResult& res, std::string_view provider, std::string_view refused,
                          std::string_view body, std::string_view quoted, bool withExtra);

// Whether a refusal is judged as a 400 is: a 400, or a 422 whose body
// speaks of the request, as a server that validates requests answers one
// it finds invalid. A 422 with an empty body or a status page keeps the
// rule of its own status.
bool judgedAs400(const ProviderResult& res);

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
