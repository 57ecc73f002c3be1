// Client admission: the check in front of every route that needs a
// credential. A request passes with the local client key as a bearer token
// (it then has no seat credential and the caller scope "local"), or with a
// bearer token that authenticates as a seat credential under the pinned keys
// of the configured seat issuers (seats/seat_tokens.h), which is attached to
// the request context. Everything else is answered 401 and no handler
// behind the check runs. The two Anthropic messages routes also take the
// key from x-api-key, as that dialect's clients send it.
//
// Thread safety: the returned handlers hold only immutable copies of the
// key and the next handler, and the configuration whose verifier (fixed at
// load) and seat clock they read; they may run on many connection threads at
// once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/handler.h"

namespace vastolin::gateway {

struct Config;

// The token of an Authorization header value: the value trimmed, at least 7
// characters, beginning with "Bearer " in any letter case (exactly one blank
// after the word; a tab does not count), and the rest trimmed. None for any
// other form; the token itself may be empty.
std::optional<std::string> bearerToken(std::string_view authorization);

// Admits a request whose bearer token equals key (compared in constant time;
// an empty key admits no one by key) or is a seat credential that the
// verifier of seats authenticates at its seat clock (none without seats or
// a verifier). A refused token is never logged.
net::Handler withAuth(std::string key, std::shared_ptr<const Config> seats, net::Handler next);

// Without an Authorization header (blank after trimming) but with a
// non-blank x-api-key, judges "Bearer " and the trimmed x-api-key instead;
// a request with both is judged by Authorization alone. Then withAuth.
net::Handler withAnthropicAuth(std::string key, std::shared_ptr<const Config> seats, net::Handler next);

}  // namespace vastolin::gateway
