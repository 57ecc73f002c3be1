// What an upstream answer that failed makes of a send's result, written
// once for the buffered and the streamed send of the upstream client, so
// that the two can never read the same answer differently: the statuses
// that speak alone (429 and 5xx) and the wait a 429 asks for, the refusal
// of a request (any other status outside 2xx, an error object in place of
// an answer, a stream's error event), what its body says and the failure
// class (attempt_outcome.h) that the status and the body's own members
// give, and a refusal whose body broke off. This is the one place an
// upstream's words are read for a class (what each kind of words means is
// refusal_words.h's; the order they are asked in is here); every later
// judgement reads the class.
//
// Thread safety: the functions are pure.
#pragma once

#include <cstdint>
#include <optional>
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

// Most of the body of an answer whose status speaks alone that is read for
// the few words that outrank the status; a longer one speaks by its status.
inline constexpr size_t maxSpeakingBodyBytes = size_t{16} << 10;

// For an answer whose status (res.HTTPStatus) speaks alone, fills res and
// answers true: the error "%w: %s status %d" of ErrProviderUnavailable, the
// provider and the status, its class (statusClass), and for a 429 the wait
// the headers ask for, counted from now. Any other status leaves res as it
// is and answers false, and so does one whose body, read whole and no
// longer than maxSpeakingBodyBytes, says what outranks any status (a
// request too large for a per-minute token limit, a server that cannot
// carry tools): the caller then judges it as a refusal (failOnRefusal).
bool failOnStatus(ProviderResult& res, std::string_view provider, const net::Headers& headers, base::Time now,
                  std::optional<std::string_view> body);

// Fills res for a refused request, an answer whose status (res.HTTPStatus)
// is neither accepted nor speaks alone (1xx, 3xx never followed, 4xx other
// than 429), or one that speaks alone whose body failOnStatus left to be
// judged: the error "provider %s rejected %s with status %d: %s" of the
// provider, what was refused ("request" or "stream"), the status and quoted
// (the body as an error text may quote it), the refusal the body says and
// its class (judgeRefusal; model is the route's model). Answers the body
// trimmed and uncut for a refusal of the request itself to a request with
// pass-through fields (withExtra), where the refused-field check looks for
// the field's name; empty otherwise.
std::string failOnRefusal(ProviderResult& res, std::string_view provider, std::string_view refused,
                          std::string_view body, std::string_view quoted, bool withExtra, std::string_view model);

// Whether an accepted answer's body, as the completion reader read it, may
// be an error object in place of an answer: it did not read, or it read as
// an answer that holds nothing at all. Only then is it read again as one.
bool mayBeErrorAnswer(const base::Result<Answer>& read);

// For an accepted answer's body or a stream event's payload that is an
// error object in place of an answer (a top-level "error" that is not null
// and no "choices", or a list of one such object; or, MiniMax's, no
// "choices" and a "base_resp" whose "status_code" is not 0), fills res and answers
// true: the error "%w: %s answered with an error: %s" of
// ErrProviderUnavailable, the provider and quoted, the refusal it says, and its class by the refusal's rules
// (judgeRefusal), the error's own "code" standing for the status when it
// is one of 400 to 599; an error whose words tell nothing is a server
// error. Anything else leaves res as it is and answers false.
bool failOnErrorAnswer(ProviderResult& res, std::string_view provider, std::string_view body,
                       std::string_view quoted, std::string_view model);

// For an accepted answer, buffered or a stream's chunk, whose finish says
// the upstream's generation failed (FailedFinish, answer.h), fills res and
// answers true: the error "%w: %s ended the answer with finish_reason %q"
// of ErrProviderUnavailable, the provider and the finish, a server error.
// Whatever came before the finish is no answer: the walk fails over while
// the client has seen nothing, and ends the stream with its error event
// after that. Any other finish leaves res as it is and answers false.
bool failOnFailedFinish(ProviderResult& res, std::string_view provider, std::string_view finish);

// Fills res for a refusal whose body broke off before its end (a reset, an
// early end, a time limit), the same for the buffered and the streamed
// send: "%w: %s answered status %d but its body broke off: %w" of
// ErrProviderUnavailable, the provider, the status and cause, the class of
// the failed read (bodyReadClass), and no refusal. A cut body is never
// judged by what came of it, nor shown to a client: the route failed to
// answer.
void failOnBrokenBody(ProviderResult& res, std::string_view provider, const base::Error& cause);

// The class of a refusal, from its status and what its body's own members
// say (parseRefusalBody: the message, type, code and param of its error, a
// top-level message with its type and code, an "errors" list, the reasons
// of an error's details, a top-level error text, a validation entry's
// location, message and type; the text of a body that is not JSON; never a
// member's name nor what an entry quotes of the request; an aggregator's
// "Provider returned error" read as what it wraps: an error object, an
// envelope or the provider's plain words), the message read without the
// passages it quotes that hold white space (the client's own text), each
// list read no further than the bound of one text. The words are read by
// what they mean, in any upstream's phrasing. An answer's own status of 429
// or 5xx is read only for the rules marked "any status" below, and is
// otherwise statusClass; an error object's code standing for a status is
// read by the whole order (failOnErrorAnswer). The first rule that holds:
//  - 401: key refused, whatever the body says;
//  - 402: key cap when its words say "limit", else quota;
//  - words that refuse the key ("API_KEY_INVALID", "API key not valid",
//    "Incorrect API key provided"): key refused;
//  - words that say the client's input was flagged: the request's fault;
//  - any status: a request too large for a limit of tokens per minute
//    ("tokens per min", "TPM"): route limit;
//  - any status: a server without the tool parser or template a tool
//    request needs, or an aggregator without an endpoint that takes tools:
//    capability miss;
//  - words of a rate over time ("per minute", "rate limit reached", "try
//    again in"): rate-limited;
//  - the request beyond this route's own limits: its context (the code
//    "context_length_exceeded", words of the context length, window or
//    limit, the maximum context, too many tokens, the input's range or max
//    length), its input said to be too long or over a count of tokens,
//    characters or bytes, or its output budget named above the model's cap:
//    route limit;
//  - a 400 or 422 that says tools are not supported or not enabled:
//    capability miss;
//  - a 400 or 422 in a phrase or code of the model's own failed output
//    ("tool call validation failed", "tool_use_failed", "unsupported_model")
//    or "role x not allowed": provider fault, whatever member it names;
//  - what this request asks that the route does not take, whatever member
//    it names: a member or value it carries (the codes
//    "unsupported_parameter" and "unsupported_value", "unsupported
//    parameter", "invalid temperature", a member or value not supported
//    with this model or taken only at one value there), thinking,
//    reasoning or another feature the model lacks (images, a system
//    instruction, structured output), parameters no endpoint of an
//    aggregator handles: route limit;
//  - a "param" that names a member of the request (any but the model) or a
//    validation entry located in the body: the request's fault;
//  - a spent balance in any words (a quota code or phrase, a balance
//    insufficient or overdue, an account in arrears or suspended for its
//    billing, a spending, usage or budget limit reached, credits or funds
//    used up, a trial ended, an ask to top up or to add a payment method):
//    quota;
//  - an organisation, account or key disabled, deactivated or suspended:
//    key refused;
//  - a rate-limit code or phrase: rate-limited;
//  - the route's model or setup refused (decommissioned, invalid, not
//    serverless, a stopped endpoint, an operation the model cannot do, a
//    model served only through an inference profile, a country, plan,
//    project or location not allowed, a model kept for some accounts, no
//    access to the model, an endpoint that does not serve it, no model
//    loaded) or the model said to be missing (the code "model_not_found",
//    "model" as the subject of a clause saying not found, not loaded, does
//    not exist, not valid or no longer served, or the route's model named
//    in such a clause): unusable, key refused for a 403;
//  - 403: key refused; 404, 410: unusable; 408: timeout;
//  - 400 or 422: words that speak of the request (an
//    "invalid_request_error", a refused field, a member of the request or
//    the words parameter, field, argument or property): the request's
//    fault; otherwise a 400 is the request's fault, one an aggregator says
//    only its provider returned a provider fault, and a 422 unusable;
//  - any other: inconclusive.
FailureClass judgeRefusal(int status, std::string_view body, std::string_view model = {});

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

// A member of a request that an upstream refused while naming the member
// it takes the value under instead.
struct RenamedMember {
  std::string from{};
  std::string to{};
  friend bool operator==(const RenamedMember&, const RenamedMember&) = default;
};
// What a refusal body says of a member it takes under another name, as
// OpenAI's reasoning models refuse "max_tokens": the member refused (the
// error's "param", else the one its message calls unsupported), which the
// message or the code "unsupported_parameter" says is not taken at all,
// and the one the message says to use instead ("Use
// 'max_completion_tokens' instead."); none when the body names no such
// pair of two plain names, or names one member twice.
std::optional<RenamedMember> renamedMemberOf(std::string_view body);

// What the body of a refused request says: the "message", "type" and
// "code" of its "error" object (a code given as a whole number as its
// decimal text), the "error" member when it is a text, else a top-level
// "message", else a validation "detail" (at the top, or in a "message"
// object): a text, or a list whose entries read "loc.as.path: msg", joined
// by "; "; a list of one error object reads as that object; a failing
// "base_resp" beside no "choices" reads its "status_msg" and "status_code"
// as the message and code; an aggregator's "Provider returned error" reads
// as what its provider said (error.metadata.raw: an error object, an
// envelope or plain words); the whole body as the message when it is not
// JSON or names none. Members of other types are passed over. Each text is
// trimmed and cut to maxRefusalTextBytes,
// keeping UTF-8 whole.
UpstreamRefusal parseRefusalBody(std::string_view body);

// Whether a refusal names the one model it was refused for: the code
// "model_not_found", words that the model is missing, or that the key, its
// project or its account has no access to a model. A key refused so may
// still serve the provider's other models.
bool refusesOneModel(const UpstreamRefusal& refusal);

// The seconds an upstream asks to wait: "Retry-After" as seconds or as an
// HTTP date (counted from now, rounded up), else the largest of the
// X-Ratelimit-Reset* headers (a duration text or plain seconds below one
// week); 0 when none says anything usable.
int64_t retryAfterFromHeader(const net::Headers& headers, base::Time now);

}  // namespace vastolin::ai::internal
