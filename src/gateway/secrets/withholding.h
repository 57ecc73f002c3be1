// Secret withholding for texts that the gateway shows to a person or a
// client (the console page, route decisions, administration answers): a text
// that holds a known secret of the request, or merely looks like a
// credential, is replaced whole by "[withheld]". An upstream's own words
// shown to a client (safeWords) lose only the words that look like a
// credential, so that a reason ending in a request id stays readable.
// Nothing is masked or truncated, so no part of a secret ever leaks.
//
// Thread safety: every function is safe to call from any thread; the compiled
// patterns are immutable after their first use. consoleSecrets reads the
// configuration fields it needs without locking, like every request handler.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vastolin::net {
class Request;
}

namespace vastolin::gateway {

struct Config;

inline constexpr std::string_view kWithheld = "[withheld]";

// The secret texts of one request, each trimmed, empties dropped, in this
// order: the local client key; the operator key of cfg.ConsoleHome (read from
// operator.key at every call, none without a home or file); the
// X-Vastolin-Operator header; the acceptance key; every value of Keys; every
// key of RemoteKeys; and the Authorization header past its first 7 bytes
// (the scheme word), when the trimmed header is longer than 7 bytes.
std::vector<std::string> consoleSecrets(const Config& cfg, std::string_view clientKey, const net::Request& r);

// Whether text holds one of secrets (empty ones are ignored), in one of its
// secretReadings (as given, or JSON-unescaped, percent-decoded,
// entity-decoded, without zero-width characters): verbatim or, for a secret
// whose flattened form is longer than 5 characters, flattened.
bool holdsSecret(std::string_view text, const std::vector<std::string>& secrets);

// kWithheld when text is credential-shaped (urlCarriesCredential,
// pathCarriesToken, carriesTokenSegment) or holds a secret (holdsSecret); else
// text unchanged.
std::string safeText(std::string_view text, const std::vector<std::string>& secrets);

// kWithheld when text holds a secret (holdsSecret); else text with each
// credential-shaped word (by the rules of safeText) replaced by kWithheld. A
// word is a run between Unicode white space; the punctuation that opens or
// closes it ("(", "\"", ")", ".", ":", ...) is not judged with it and stays
// shown around the marker. White space is kept as it was.
std::string safeWords(std::string_view text, const std::vector<std::string>& secrets);

// A URL (text with "://") whose rest has a query or fragment marker anywhere,
// or user-info ("@") in its authority.
bool urlCarriesCredential(std::string_view text);

// A URL whose path (up to "?" or "#") has a non-empty segment that is not a
// lower-case word, a version such as v1 or v1beta2, or a number.
bool pathCarriesToken(std::string_view text);

// A text in which some run of ASCII letters and digits outside a URL switches
// between letters and digits four or more times. A URL runs from its "://"
// to the first ASCII byte no URL holds (a control, "\"", "<", ">", "\\",
// "^", "`", "{", "|", "}") or the end of text; what stands before its "://"
// (the scheme, and whatever is joined to it) is outside it.
bool carriesTokenSegment(std::string_view text);

// A non-empty key variable name that is not shaped like one (upper-case
// words joined by "_", at least two of them).
bool envNameCarriesCredential(std::string_view name);

// text lower-cased (Unicode), keeping only a-z and 0-9.
std::string flatten(std::string_view text);

// message with every occurrence of each submitted value longer than 7 bytes
// after trimming replaced by kWithheld. Overlapping occurrences of several
// values become one marker, and the marker itself is never rewritten.
std::string withholdSubmitted(std::string_view message, const std::vector<std::string>& submitted);

}  // namespace vastolin::gateway
