#include "gateway/secrets/withholding.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "gateway/config/config.h"
#include "gateway/config/provider_keys.h"
#include "gateway/secrets/operator_key.h"
#include "gateway/secrets/secret_readings.h"
#include "net/request.h"

namespace vastolin::gateway {

namespace withholding_internal {

// The shape of a key variable name: upper-case words joined by "_".
const RE2& envNameShape() {
  static const RE2 re("^[A-Z][A-Z0-9]*(_[A-Z0-9]+)+$");
  return re;
}

// The shape of a harmless URL path segment: a lower-case word, a version
// such as v1 or v1beta2, or a number. Anything else (capitals, digits mixed
// into letters) may be a token or a key placed in the path.
const RE2& pathWordShape() {
  static const RE2 re("^([a-z][a-z.-]*|v[0-9]+([a-z]+[0-9]*)?|[0-9]+)$");
  return re;
}

// Whether a text has "://", and what follows the first one.
struct urlRest {
  bool found = false;
  std::string_view rest{};
};

urlRest afterScheme(std::string_view text) {
  const size_t pos = text.find("://");
  if (pos == std::string_view::npos) return {};
  return {true, text.substr(pos + 3)};
}

// Where the URL whose rest starts at text[from] ends: at the first ASCII
// byte that no URL holds (a control, "\"", "<", ">", "\\", "^", "`", "{",
// "|", "}"), else at the end of text.
size_t urlEnd(std::string_view text, size_t from) {
  for (size_t pos = from; pos < text.size(); ++pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c <= 0x20 || c == 0x7f || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos)
      return pos;
  }
  return text.size();
}

void appendTrimmed(std::vector<std::string>& out, std::string_view s) {
  s = base::TrimSpace(s);
  if (!s.empty()) out.emplace_back(s);
}

bool isASCIIDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isASCIILetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Punctuation that opens or closes a word in a sentence rather than belonging
// to it, as in "(request id: req_a1b2c3)." or "see https://h/p?k=v.": it stays
// shown around a withheld word, and a URL or token is judged without it.
bool opensWord(char c) { return std::string_view("([{<\"'`").find(c) != std::string_view::npos; }
bool closesWord(char c) { return std::string_view(")]}>\"'`.,;:!?").find(c) != std::string_view::npos; }

bool looksLikeCredential(std::string_view text) {
  return urlCarriesCredential(text) || pathCarriesToken(text) || carriesTokenSegment(text);
}

// A segment of a key's kind prefix: a short lower-case word, perhaps with a
// version number ("sk", "ant", "api03"), and the "-" or "_" after it.
size_t kindSegment(std::string_view s) {
  constexpr size_t kMostLetters = 6;
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return 0;
  size_t n = 1;
  while (n < s.size() && n < kMostLetters &&
         ((s[n] >= 'a' && s[n] <= 'z') || isASCIIDigit(static_cast<unsigned char>(s[n]))))
    ++n;
  if (n >= s.size() || (s[n] != '-' && s[n] != '_')) return 0;
  return n + 1;
}

// The secrets of one judgement, prepared once for every text it judges: a
// reason's words, a log line's words, the members of a refusal.
class secretCheck {
 public:
  explicit secretCheck(const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
      // An empty secret would match every text; it stands for no secret.
      if (secret.empty()) continue;
      whole_.push_back({secret, flatten(secret)});
      const std::string_view tail = std::string_view(secret).substr(sharedKeyPrefix(secret).size());
      for (size_t at = 0; at + kSecretPiece <= tail.size(); ++at) pieces_.insert(tail.substr(at, kSecretPiece));
    }
  }

  // Whether text holds a secret whole, in one of its readings: verbatim or,
  // for a secret whose flattened form is longer than 5 characters,
  // flattened.
  bool holdsWhole(std::string_view text) const {
    if (whole_.empty()) return false;
    return holdsWholeIn(secretReadings(text));
  }

  // Whether text holds a secret whole or a piece of one, in one of its
  // readings.
  bool reveals(std::string_view text) const {
    if (whole_.empty()) return false;
    return revealsIn(secretReadings(text));
  }
  // The same of readings already made (secretReadings).
  bool revealsIn(const std::vector<std::string>& readings) const {
    if (whole_.empty()) return false;
    return holdsWholeIn(readings) || holdsPieceIn(readings);
  }

 private:
  struct known {
    std::string_view verbatim;
    std::string flat;
  };

  bool holdsWholeIn(const std::vector<std::string>& readings) const {
    std::vector<std::string> flatReadings;
    for (const known& secret : whole_) {
      for (const std::string& reading : readings)
        if (reading.find(secret.verbatim) != std::string::npos) return true;
      if (secret.flat.size() <= 5) continue;
      if (flatReadings.empty())
        for (const std::string& reading : readings) flatReadings.push_back(flatten(reading));
      for (const std::string& flat : flatReadings)
        if (flat.find(secret.flat) != std::string::npos) return true;
    }
    return false;
  }

  // Each piece is as long as every other, so one pass over a reading looks
  // up each of its places once, however many secrets there are.
  bool holdsPieceIn(const std::vector<std::string>& readings) const {
    if (pieces_.empty()) return false;
    for (const std::string& reading : readings) {
      const std::string_view r = reading;
      for (size_t at = 0; at + kSecretPiece <= r.size(); ++at)
        if (pieces_.contains(r.substr(at, kSecretPiece))) return true;
    }
    return false;
  }

  std::vector<known> whole_;
  // Every kSecretPiece bytes of each secret past its kind prefix; views into
  // the caller's secrets, which outlive the check.
  std::unordered_set<std::string_view> pieces_;
};

// Whether text ends in an HTML character reference without its ";"
// ("&#115", "&#x73", "&amp").
bool endsInReference(std::string_view text) {
  size_t at = text.size();
  while (at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1])) != 0) --at;
  if (at == text.size()) return false;
  if (at > 0 && text[at - 1] == '&') return true;
  return at > 1 && text[at - 1] == '#' && text[at - 2] == '&';
}

// Whether one of a word's readings (secretReadings) looks like a
// credential. The client is shown an upstream's words as its body reads
// them, the log quotes the body as it came: a key escaped for JSON or
// percent-encoded shows its shape only once read, and both withhold it.
bool readingLooksLikeCredential(const std::vector<std::string>& readings) {
  return std::any_of(readings.begin(), readings.end(), [](const std::string& r) { return looksLikeCredential(r); });
}

// Where a word's core stands: the word without the punctuation that opens
// or closes it.
struct wordCore {
  size_t begin = 0;
  size_t end = 0;
};

wordCore coreOf(std::string_view word) {
  size_t begin = 0;
  while (begin < word.size() && opensWord(word[begin])) ++begin;
  size_t end = word.size();
  while (end > begin && closesWord(word[end - 1])) --end;
  // The ";" that closes a character reference is the reference's own, not
  // the sentence's: it goes with the word.
  if (end < word.size() && word[end] == ';' && endsInReference(word.substr(begin, end - begin))) ++end;
  return {begin, end};
}

// Appends word, its core (the word without the punctuation around it)
// replaced by kWithheld when a reading of the core looks like a credential
// or reveals a secret; the whole word when only the word with its
// punctuation reveals one.
void appendSafeWord(std::string& out, std::string_view word, const secretCheck& check) {
  const auto [begin, end] = coreOf(word);
  const std::string_view core = word.substr(begin, end - begin);
  if (!core.empty()) {
    const std::vector<std::string> readings = secretReadings(core);
    if (readingLooksLikeCredential(readings) || check.revealsIn(readings)) {
      out.append(word.substr(0, begin));
      out.append(kWithheld);
      out.append(word.substr(end));
      return;
    }
  }
  if (core.size() < word.size() && check.reveals(word)) {
    out.append(kWithheld);
    return;
  }
  out.append(word);
}

using appendWord = void (*)(std::string&, std::string_view, const secretCheck&);

// text with each word appended by append, white space kept as it was;
// kWithheld whole when what is left still reveals a secret: one that stands
// across words, or flattened across several, is revealed by none of them
// alone, so no word can be withheld for it.
std::string safeWordsOf(std::string_view text, const secretCheck& check, appendWord append) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const base::DecodedRune first = base::DecodeRune(text, pos);
    if (base::IsSpaceRune(first.rune)) {
      out.append(text.substr(pos, first.size));
      pos += first.size;
      continue;
    }
    size_t end = pos + first.size;
    while (end < text.size()) {
      const base::DecodedRune r = base::DecodeRune(text, end);
      if (base::IsSpaceRune(r.rune)) break;
      end += r.size;
    }
    append(out, text.substr(pos, end - pos), check);
    pos = end;
  }
  if (check.reveals(out)) return std::string(kWithheld);
  return out;
}

// How many JSON levels below an error's text a client may read a text an
// upstream sent: the body's own members are one level below the body as it
// came, and the members of a body that a member carries as a text (an
// aggregator's wrapped error) one more. Each reading is judged as the
// client's text is, with the one more unescape its readings make.
constexpr int kLoggedBodyLevels = 2;

// Appends a word of a text that quotes an upstream's body as it came: its
// core withheld when a reading of it one or more JSON levels down has a word
// that safeWords withholds (the key a client is shown escaped,
// "\\u0073\\u006b..." in the body for "\u0073\u006b..." in its text), else
// as safeWords appends it.
void appendLoggedWord(std::string& out, std::string_view word, const secretCheck& check) {
  const auto [begin, end] = coreOf(word);
  std::string reading(word.substr(begin, end - begin));
  for (int level = 0; level < kLoggedBodyLevels && !reading.empty(); ++level) {
    std::string next = jsonUnescaped(reading);
    if (next == reading) break;
    reading = std::move(next);
    if (safeWordsOf(reading, check, appendSafeWord) != reading) {
      out.append(word.substr(0, begin));
      out.append(kWithheld);
      out.append(word.substr(end));
      return;
    }
  }
  appendSafeWord(out, word, check);
}

}  // namespace withholding_internal

std::vector<std::string> consoleSecrets(const Config& cfg, std::string_view clientKey, const net::Request& r) {
  std::vector<std::string> out;
  withholding_internal::appendTrimmed(out, clientKey);
  // Read afresh each time: a rotated operator key must be withheld at once.
  withholding_internal::appendTrimmed(out, readOperatorKey(cfg.ConsoleHome));
  withholding_internal::appendTrimmed(out, r.Header().Get("X-Vastolin-Operator"));
  withholding_internal::appendTrimmed(out, cfg.acceptanceKey);
  for (const auto& [name, value] : cfg.Keys) withholding_internal::appendTrimmed(out, value);
  for (const auto& [provider, keys] : cfg.RemoteKeys)
    for (const std::string& key : keys) withholding_internal::appendTrimmed(out, key);
  // The credential of "Bearer <token>" without its scheme word; a header
  // too short to hold more than the scheme adds nothing.
  const std::string header = r.Header().Get("Authorization");
  const std::string_view auth = base::TrimSpace(header);
  if (auth.size() > 7) withholding_internal::appendTrimmed(out, auth.substr(7));
  return out;
}

std::vector<std::string> requestSecrets(const Config& cfg, std::string_view clientKey, const net::Request& r) {
  std::vector<std::string> out = consoleSecrets(cfg, clientKey, r);
  if (cfg.keyRing == nullptr) return out;
  // The keys the providers send, those read from the environment too; a
  // key of keys.env stands once.
  for (const auto& [ring, slots] : *cfg.keyRing) {
    for (const labeledKey& slot : slots) {
      const std::string_view key = base::TrimSpace(slot.key);
      if (!key.empty() && std::find(out.begin(), out.end(), key) == out.end()) out.emplace_back(key);
    }
  }
  return out;
}

bool urlCarriesCredential(std::string_view text) {
  const withholding_internal::urlRest u = withholding_internal::afterScheme(text);
  if (!u.found) return false;
  if (u.rest.find_first_of("?#") != std::string_view::npos) return true;
  const std::string_view authority = u.rest.substr(0, u.rest.find('/'));
  return authority.find('@') != std::string_view::npos;
}

bool pathCarriesToken(std::string_view text) {
  const withholding_internal::urlRest u = withholding_internal::afterScheme(text);
  if (!u.found) return false;
  const size_t slash = u.rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view path = u.rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty()) {
    const size_t next = path.find('/');
    const std::string_view segment = path.substr(0, next);
    if (!segment.empty() && !RE2::FullMatch(segment, withholding_internal::pathWordShape())) return true;
    if (next == std::string_view::npos) break;
    path.remove_prefix(next + 1);
  }
  return false;
}

bool carriesTokenSegment(std::string_view text) {
  int changes = 0;
  int prev = 0;  // 0 outside a run, 1 letter, 2 digit
  for (size_t pos = 0; pos < text.size(); ++pos) {
    // A URL is left to the URL rules: its host may mix letters and digits.
    if (text.substr(pos).starts_with("://")) {
      pos = withholding_internal::urlEnd(text, pos + 3) - 1;
      changes = 0;
      prev = 0;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[pos]);
    const int cls = withholding_internal::isASCIILetter(c) ? 1 : withholding_internal::isASCIIDigit(c) ? 2 : 0;
    if (cls == 0) {
      changes = 0;
    } else if (prev != 0 && cls != prev && ++changes >= 4) {
      return true;
    }
    prev = cls;
  }
  return false;
}

bool envNameCarriesCredential(std::string_view name) {
  return !name.empty() && !RE2::FullMatch(name, withholding_internal::envNameShape());
}

std::string flatten(std::string_view text) {
  std::string lowered = base::ToLower(text);
  std::erase_if(lowered, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return !((c >= 'a' && c <= 'z') || withholding_internal::isASCIIDigit(c));
  });
  return lowered;
}

std::string_view sharedKeyPrefix(std::string_view secret) {
  constexpr int kMostSegments = 3;
  size_t prefix = 0;
  for (int i = 0; i < kMostSegments; ++i) {
    const size_t segment = withholding_internal::kindSegment(secret.substr(prefix));
    if (segment == 0) break;
    prefix += segment;
  }
  return secret.substr(0, prefix);
}

bool holdsSecret(std::string_view text, const std::vector<std::string>& secrets) {
  return withholding_internal::secretCheck(secrets).holdsWhole(text);
}

bool revealsSecret(std::string_view text, const std::vector<std::string>& secrets) {
  return withholding_internal::secretCheck(secrets).reveals(text);
}

std::string safeText(std::string_view text, const std::vector<std::string>& secrets) {
  if (withholding_internal::looksLikeCredential(text) || revealsSecret(text, secrets)) return std::string(kWithheld);
  return std::string(text);
}

std::string safeWords(std::string_view text, const std::vector<std::string>& secrets) {
  return withholding_internal::safeWordsOf(text, withholding_internal::secretCheck(secrets),
                                           withholding_internal::appendSafeWord);
}

std::string safeLoggedWords(std::string_view text, const std::vector<std::string>& secrets) {
  const withholding_internal::secretCheck check(secrets);
  std::string out = withholding_internal::safeWordsOf(text, check, withholding_internal::appendLoggedWord);
  if (out == kWithheld) return out;
  // A secret across words, in the body's texts as a client reads them.
  std::string reading = out;
  for (int level = 0; level < withholding_internal::kLoggedBodyLevels; ++level) {
    std::string next = jsonUnescaped(reading);
    if (next == reading) break;
    reading = std::move(next);
    if (check.reveals(reading)) return std::string(kWithheld);
  }
  return out;
}

std::string withholdSubmitted(std::string_view message, const std::vector<std::string>& submitted) {
  // Every place of the original message that some value covers, found before
  // anything is replaced, so that one value can neither match inside the
  // marker nor leave a fragment of an overlapping longer value behind.
  std::vector<std::pair<size_t, size_t>> spans;
  for (const std::string& raw : submitted) {
    const std::string_view value = base::TrimSpace(raw);
    if (value.size() <= 7) continue;
    for (size_t at = message.find(value); at != std::string_view::npos; at = message.find(value, at + 1))
      spans.emplace_back(at, at + value.size());
  }
  if (spans.empty()) return std::string(message);
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(message.size());
  size_t done = 0;
  for (size_t i = 0; i < spans.size();) {
    size_t start = spans[i].first;
    size_t end = spans[i].second;
    for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
    out.append(message.substr(done, start - done));
    out.append(kWithheld);
    done = end;
  }
  out.append(message.substr(done));
  return out;
}

}  // namespace vastolin::gateway
