// Secret withholding for texts that the gateway shows to a person or a
// client (the console page, route decisions, administration answers) or
// writes to its log: a text that holds a known secret of the request, a long
// piece of one, or merely looks like a credential, is replaced whole by
// "[withheld]". An upstream's own words shown to a client or quoted in a log
// line (safeWords) lose only the words that look like a credential or
// reveal a secret, so that a reason ending in a request id stays readable.
// Nothing is masked or truncated, so no telling part of a secret ever leaks.
//
// Thread safety: every function is safe to call from any thread; the compiled
// patterns are immutable after their first use. consoleSecrets and
// requestSecrets read the configuration fields they need without locking,
// like every request handler.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vastolin::net {
class Request;
}

namespace vastolin::gateway {

struct Config;

inline constexpr std::string_view kWithheld = "[withheld]";

// The shortest piece of a known secret that is withheld as the secret is:
// shorter ones tell too little of a key to be worth hiding, and are common
// enough in other text that withholding them would hide harmless words.
inline constexpr size_t kSecretPiece = 12;

// The secret texts of one request, each trimmed, empties dropped, in this
// order: the local client key; the operator key of cfg.ConsoleHome (read from
// operator.key at every call, none without a home or file); the
// X-Vastolin-Operator header; the acceptance key; every value of Keys; every
// key of RemoteKeys; and the Authorization header past its first 7 bytes
// (the scheme word), when the trimmed header is longer than 7 bytes.
std::vector<std::string> consoleSecrets(const Config& cfg, std::string_view clientKey, const net::Request& r);

// The secrets the texts a routed request shows or logs are withheld of:
// consoleSecrets, then every key of cfg's key ring (the keys its providers
// send, those read from the environment included) that is not listed yet.
std::vector<std::string> requestSecrets(const Config& cfg, std::string_view clientKey, const net::Request& r);

// The prefix that every key of secret's kind shares, which tells nothing of
// the key: up to three leading segments, each a lower-case ASCII letter and
// at most five more lower-case letters or digits, then "-" or "_" ("sk-",
// "sk-ant-api03-", "gsk_"); empty when secret starts otherwise.
std::string_view sharedKeyPrefix(std::string_view secret);

// Whether text holds one of secrets (empty ones are ignored), in one of its
// secretReadings (as given, or JSON-unescaped, percent-decoded,
// entity-decoded, without zero-width characters, full-width forms as ASCII):
// verbatim or, for a secret whose flattened form is longer than 5
// characters, flattened.
bool holdsSecret(std::string_view text, const std::vector<std::string>& secrets);

// Whether text holds a secret (holdsSecret) or, verbatim in one of its
// secretReadings, kSecretPiece bytes or more of one that follow its
// sharedKeyPrefix.
bool revealsSecret(std::string_view text, const std::vector<std::string>& secrets);

// kWithheld when text is credential-shaped (urlCarriesCredential,
// pathCarriesToken, carriesTokenSegment) or reveals a secret
// (revealsSecret); else text unchanged.
std::string safeText(std::string_view text, const std::vector<std::string>& secrets);

// text with each word that is credential-shaped (by the rules of safeText)
// in one of its secretReadings, so that a key escaped for JSON or encoded
// is judged as it reads, or that reveals a secret (revealsSecret) replaced
// by kWithheld; kWithheld whole when what is left still reveals one (a
// secret across words, which none of them reveals alone). A word is a run
// between Unicode white space; the punctuation that opens or closes it
// ("(", "\"", ")", ".", ":", ...) is not judged with it and stays shown
// around the marker, unless only the word with it reveals a secret. White
// space is kept as it was.
std::string safeWords(std::string_view text, const std::vector<std::string>& secrets);

// text as a log line quotes an error's text, which holds an upstream's body
// as it came: the client reads the body's texts one JSON level below it (or
// two, of a body that a member carries as a text), so a key the client is
// shown escaped ("\u0073\u006b...") stands escaped once more in the body
// ("\\u0073\\u006b..."), past the one unescape of secretReadings. Each word
// is withheld as safeWords withholds it, and also when its reading one or
// two JSON unescapes down holds a word that safeWords withholds; kWithheld
// whole when what is left reveals a secret in one of those readings.
std::string safeLoggedWords(std::string_view text, const std::vector<std::string>& secrets);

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
