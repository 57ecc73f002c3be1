#include "ai/upstream_failure.h"
#include "ai/upstream_failure_internal.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>

#include "ai/answer.h"
#include "ai/refusal_words.h"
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

// What a refusal body says, read from its own members only: what a result
// keeps of it, and what its class is judged by.
struct readRefusal {
  UpstreamRefusal said;
  // Lower-cased, one member a line: the message without what it quotes of
  // the client's text, the type and the code; of a validation list each
  // entry's location, message and type; the text of a body that is not
  // JSON. Never a member's name, nor what an entry quotes of the request.
  std::string words;
  std::string param;           // error.param, when a text
  bool locatedInBody = false;  // a validation entry locates its fault in the request's body
  // error.code given as an HTTP status, for an error in place of an answer.
  int statusCode = 0;
  // A top-level "error" that is not null, or a failing "base_resp".
  bool errorMember = false;
  bool choices = false;      // a top-level "choices" that is not null
  // An aggregator's "Provider returned error": the refusal is the
  // provider's, whatever the aggregator's status says of the request.
  bool providerWrapped = false;
};

void addWords(std::string& words, std::string_view text) {
  if (text.empty()) return;
  if (!words.empty()) words += '\n';
  words += base::ToLower(text);
}

bool quoteWordByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 || c == '_' || u >= 0x80;
}

// The work of reading the refusal being counted, when a caller counts it
// (judgeRefusalCounted); none otherwise.
thread_local RefusalReadingWork* countedReading = nullptr;

}  // namespace

void countReadingSteps(size_t n) {
  if (countedReading != nullptr) countedReading->steps += n;
}

namespace {

// A text whose every byte read is counted while a reading is counted: what
// a scan over it costs is what it reads, not what its loops say of
// themselves.
class countedText {
 public:
  explicit countedText(std::string_view text) : text_(text) {}
  size_t size() const { return text_.size(); }
  char operator[](size_t i) const {
    countReadingSteps(1);
    return text_[i];
  }
  // A piece the caller goes on to read: each of its bytes counts.
  std::string_view substr(size_t pos, size_t n) const {
    const std::string_view piece = text_.substr(pos, n);
    countReadingSteps(piece.size());
    return piece;
  }

 private:
  std::string_view text_;
};

// Where each passage that a mark opens closes: at the first same mark after
// it that no word byte follows. A passage that closes is passed over whole,
// so the bytes read for it are never read again; once a mark is found to
// close nowhere, no later one closes either, and the rest is not read again
// for each mark that opens a passage never closed (" 'a 'a 'a ...").
class quoteCloser {
 public:
  quoteCloser(const countedText& text, char mark) : text_(text), mark_(mark) {}

  // The close of the passage opened at i, npos when none closes it.
  size_t after(size_t i) {
    if (closesNowhere_) return std::string_view::npos;
    size_t end = i + 1;
    while (end < text_.size() && !closesAt(end)) ++end;
    if (end < text_.size()) return end;
    closesNowhere_ = true;
    return std::string_view::npos;
  }

 private:
  bool closesAt(size_t at) const {
    return text_[at] == mark_ && (at + 1 == text_.size() || !quoteWordByte(text_[at + 1]));
  }

  const countedText& text_;
  char mark_;
  bool closesNowhere_ = false;
};

// text without the passages it quotes that hold white space: what a refusal
// quotes of the client's own text ("Invalid 'messages[0].content': 'why is
// my model not found' is flagged") is none of the upstream's words. A quoted
// name ('max_tokens', `8192`, "auto") stays, and so does an apostrophe
// within a word ("model's"). The text is read through its counter, so that
// the cost of the scan is what the scan reads.
std::string withoutQuotedText(const countedText& text) {
  constexpr std::string_view kMarks = "'\"`";
  std::array<quoteCloser, 3> closers = {quoteCloser(text, kMarks[0]), quoteCloser(text, kMarks[1]),
                                        quoteCloser(text, kMarks[2])};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const size_t mark = kMarks.find(c);
    if (mark != std::string_view::npos && (i == 0 || !quoteWordByte(text[i - 1]))) {
      if (const size_t end = closers[mark].after(i); end != std::string_view::npos) {
        const std::string_view inner = text.substr(i + 1, end - i - 1);
        if (inner.find_first_of(" \t\r\n") != std::string_view::npos)
          out += ' ';
        else
          out.append(text.substr(i, end - i + 1));
        i = end + 1;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// Appends piece to text, cut so that text holds at most max bytes (UTF-8
// kept whole).
void appendCut(std::string& text, std::string_view piece, size_t max) {
  if (text.size() >= max) return;
  text.append(base::CutUTF8(piece, max - text.size()));
}

// A validation "detail" list: the reason kept (each entry's "msg", after
// its "loc" as a path when it has one, joined by "; "), and the words of
// each entry's "loc", "msg" and "type". Entries of another shape are passed
// over, and so is what an entry quotes of the request ("input"). Each text
// is cut to maxRefusalTextBytes before it is read, and the list is read
// until its reason or its words reach that bound, so that neither one long
// entry nor many short ones cost more than a refusal's text.
void readValidation(const json& detail, readRefusal& out) {
  std::string reason;
  for (const json& entry : detail) {
    if (reason.size() >= maxRefusalTextBytes || out.words.size() >= maxRefusalTextBytes) break;
    if (!entry.is_object()) continue;
    const auto msg = entry.find("msg");
    if (msg == entry.end() || !msg->is_string()) continue;
    std::string path;
    if (const auto loc = entry.find("loc"); loc != entry.end() && loc->is_array()) {
      for (const json& step : *loc) {
        if (path.size() >= maxRefusalTextBytes) break;
        if (!step.is_string() && !step.is_number_integer()) continue;
        if (!path.empty()) path += '.';
        appendCut(path, step.is_string() ? step.get_ref<const std::string&>() : step.dump(), maxRefusalTextBytes);
      }
      if (!loc->empty() && loc->front().is_string() && loc->front().get_ref<const std::string&>() == "body")
        out.locatedInBody = true;
    }
    const std::string_view text = base::CutUTF8(msg->get_ref<const std::string&>(), maxRefusalTextBytes);
    if (!reason.empty()) reason += "; ";
    if (!path.empty()) reason += path + ": ";
    reason += text;
    addWords(out.words, path + ": " + withoutQuotedText(countedText(text)));
    if (const auto type = entry.find("type"); type != entry.end() && type->is_string())
      addWords(out.words, base::CutUTF8(type->get_ref<const std::string&>(), maxRefusalTextBytes));
    countReadingSteps(path.size() + text.size());
  }
  out.said.Message = refusalText(reason);
}

// The object a refusal stands in: the body's own, or the one entry of a
// list some upstreams wrap their error in.
const json* refusalObject(const json& doc) {
  if (doc.is_object()) return &doc;
  if (doc.is_array() && !doc.empty() && doc.front().is_object() && doc.front().contains("error")) return &doc.front();
  return nullptr;
}

// A validation list, given as "detail" at the top or (as some upstreams do)
// inside a "message" object.
const json* validationList(const json* v) {
  if (v == nullptr) return nullptr;
  if (v->is_array()) return v;
  if (!v->is_object()) return nullptr;
  const auto detail = v->find("detail");
  return detail != v->end() && detail->is_array() ? &*detail : nullptr;
}

// The "reason" of each entry of an error's "details" list (Google's
// ErrorInfo), added to the words: it names a refused key where the message
// may not. The reasons are read until they reach the bound of one text, so
// that a list of many entries costs no more than one long message.
void readDetailReasons(const base::ObjectReader& error, readRefusal& out) {
  const json* details = error.Find("details");
  if (details == nullptr || !details->is_array()) return;
  std::string reasons;
  for (const json& entry : *details) {
    if (reasons.size() >= maxRefusalTextBytes) break;
    if (!entry.is_object()) continue;
    const auto reason = entry.find("reason");
    if (reason == entry.end() || !reason->is_string()) continue;
    const std::string_view text = base::TrimSpace(reason->get_ref<const std::string&>());
    if (text.empty()) continue;
    if (!reasons.empty()) reasons += '\n';
    appendCut(reasons, text, maxRefusalTextBytes);
  }
  addWords(out.words, reasons);
}

// An "errors" list (Cloudflare's envelope): each entry's "message", joined
// by "; " up to the bound of one text, and the first entry's "code".
void readErrorsList(const json& errors, readRefusal& out) {
  std::string reason;
  for (const json& entry : errors) {
    if (reason.size() >= maxRefusalTextBytes) break;
    if (!entry.is_object()) continue;
    const auto msg = entry.find("message");
    if (msg == entry.end() || !msg->is_string()) continue;
    if (!reason.empty()) reason += "; ";
    appendCut(reason, msg->get_ref<const std::string&>(), maxRefusalTextBytes);
    if (const auto code = entry.find("code"); out.said.Code.empty() && code != entry.end()) {
      if (code->is_string()) out.said.Code = refusalText(code->get_ref<const std::string&>());
      else if (code->is_number_integer()) out.said.Code = code->dump();
    }
  }
  out.said.Message = refusalText(reason);
}

// Whether an error says no more than that the provider behind an
// aggregator returned one.
bool wrapsProviderError(std::string_view message) {
  return base::EqualFold(base::TrimSpace(message), "provider returned error");
}

// What the provider behind an aggregator said, as the aggregator wraps it
// in error.metadata.raw: an error object or envelope as text, or the
// provider's plain words. Empty when there is none.
std::string_view wrappedRefusal(const base::ObjectReader& error) {
  const json* metadata = error.Find("metadata");
  if (metadata == nullptr || !metadata->is_object()) return {};
  const auto raw = metadata->find("raw");
  if (raw == metadata->end() || !raw->is_string()) return {};
  return base::TrimSpace(raw->get_ref<const std::string&>());
}

// A "base_resp" whose status_code is a whole number other than 0, which
// MiniMax answers beside a 200 without choices in place of an error
// object; null otherwise.
const json* failingBaseResp(const base::ObjectReader& top) {
  const json* resp = top.Find("base_resp");
  return resp != nullptr && FailingBaseResp(*resp) ? resp : nullptr;
}

readRefusal readRefusalBody(std::string_view body, bool unwrap = true);

readRefusal readRefusalBody(std::string_view body, bool unwrap) {
  readRefusal out;
  UpstreamRefusal& said = out.said;
  base::Result<json> doc = base::ParseJSON(base::TrimSpace(body));
  const json* root = doc ? refusalObject(*doc) : nullptr;
  if (root == nullptr) {
    // A body that is not JSON (or holds no refusal object) speaks in its
    // text.
    said.Message = refusalText(body);
    addWords(out.words, withoutQuotedText(countedText(said.Message)));
    return out;
  }
  auto top = base::ObjectReader::Of(*root, "refusal");
  if (!top) return out;
  const json* error = top->Find("error");
  const json* message = top->Find("message");
  const json* detail = top->Find("detail");
  const json* choices = top->Find("choices");
  const json* errors = top->Find("errors");
  out.errorMember = error != nullptr && !error->is_null();
  out.choices = choices != nullptr && !choices->is_null();
  bool validation = false;
  if (error != nullptr && error->is_object()) {
    auto inner = base::ObjectReader::Of(*error, "refusal error");
    if (inner) {
      said.Message = refusalMember(*inner, "message", false);
      said.Type = refusalMember(*inner, "type", false);
      said.Code = refusalMember(*inner, "code", true);
      out.param = refusalMember(*inner, "param", false);
      if (const json* code = inner->Find("code"); code != nullptr && code->is_number_integer()) {
        const int64_t n = code->get<int64_t>();
        if (n >= 100 && n <= 599) out.statusCode = static_cast<int>(n);
      }
      readDetailReasons(*inner, out);
      // What the provider behind an aggregator said is the refusal, read by
      // the same rules whether it is an error object, an envelope or plain
      // words; the outer answer's shape still tells whether it stands in
      // place of an answer. One level only: a wrapper inside a wrapper is
      // read as it stands.
      out.providerWrapped = wrapsProviderError(said.Message);
      if (const std::string_view raw = wrappedRefusal(*inner); unwrap && out.providerWrapped && !raw.empty()) {
        readRefusal wrapped = readRefusalBody(raw, false);
        wrapped.errorMember = out.errorMember;
        wrapped.choices = out.choices;
        wrapped.providerWrapped = true;
        if (wrapped.statusCode == 0) wrapped.statusCode = out.statusCode;
        return wrapped;
      }
    }
  } else if (error != nullptr && error->is_string()) {
    said.Message = refusalText(error->get_ref<const std::string&>());
  } else if (message != nullptr && message->is_string()) {
    said.Message = refusalText(message->get_ref<const std::string&>());
    // An error object at the top (Mistral's): its own type and code are
    // read as an error member's would be, and kept as the shown refusal
    // was before.
    addWords(out.words, refusalMember(*top, "type", false));
    addWords(out.words, refusalMember(*top, "code", true));
  } else if (errors != nullptr && errors->is_array() && !errors->empty()) {
    readErrorsList(*errors, out);
  } else if (const json* resp = failingBaseResp(*top); resp != nullptr && !out.choices) {
    // Its words and code are the error's; it stands in place of an answer.
    if (auto inner = base::ObjectReader::Of(*resp, "refusal base_resp")) {
      said.Message = refusalMember(*inner, "status_msg", false);
      said.Code = refusalMember(*inner, "status_code", true);
    }
    out.errorMember = true;
  } else if (const json* list = validationList(message)) {
    readValidation(*list, out);
    validation = true;
  } else if (detail != nullptr && detail->is_string()) {
    said.Message = refusalText(detail->get_ref<const std::string&>());
  } else if (detail != nullptr && detail->is_array()) {
    readValidation(*detail, out);
    validation = true;
  }
  if (!validation) addWords(out.words, withoutQuotedText(countedText(said.Message)));
  addWords(out.words, said.Type);
  addWords(out.words, said.Code);
  // Shown as the reason, never read for the class.
  if (said.Message.empty()) said.Message = refusalText(body);
  return out;
}

// Whether "param" names a member of the client's request: any but the
// model, which the route chose.
bool namesRequestParam(std::string_view param) {
  param = base::TrimSpace(param);
  if (param.empty()) return false;
  return !base::EqualFold(base::TrimSpace(param.substr(0, param.find_first_of(".["))), "model");
}

// Whether a 400 or 422 speaks of the request in its own words: the type
// "invalid_request_error", a refused field, or a member of the request.
bool speaksOfRequest(const readRefusal& read) {
  if (base::EqualFold(read.said.Type, "invalid_request_error")) return true;
  return RE2::PartialMatch(read.words, refusedFieldRe()) || namesRequestMember(read.words);
}

// The class of a refusal of status, from what its own members say, in a
// fixed order; model is the route's model.
FailureClass judgeRead(int status, const readRefusal& read, std::string_view model) {
  const std::string& words = read.words;
  // The key's refusal, the balance and a key's cap, whatever else is said.
  if (status == 401) return FailureClass::KeyRefused;
  if (status == 402) return words.find("limit") != std::string::npos ? FailureClass::KeyCap : FailureClass::Quota;
  if (refusesKeyInWords(words)) return FailureClass::KeyRefused;
  // The client's own input flagged: every route would refuse it.
  if (flagsClientInput(words)) return FailureClass::RequestFault;
  if (const FailureClass above = judgeAboveStatus(words); above != FailureClass::None) return above;
  // A rate over time is a wait, before any words of tokens are read as the
  // context.
  if (speaksOfRateOverTime(words)) return FailureClass::RateLimited;
  // Beyond this route's own limits: a later route may have room.
  if (beyondRouteLimit(words)) return FailureClass::RouteLimit;
  if ((status == 400 || status == 422) && refusesTools(words)) return FailureClass::CapabilityMiss;
  // The upstream's own fault, whatever member it names.
  if ((status == 400 || status == 422) && blamesOwnOutput(words)) return FailureClass::ProviderFault;
  // What this request asks that this route does not take, whatever member
  // it names: one client's member moves no one else's traffic.
  if (refusesRequestAsk(words)) return FailureClass::RouteLimit;
  // The request named as at fault, whatever its message quotes.
  if (read.locatedInBody || namesRequestParam(read.param)) return FailureClass::RequestFault;
  // The account's balance, before an account said to be suspended is read
  // as disabled.
  if (spendsQuota(words)) return FailureClass::Quota;
  if (disablesAccount(words)) return FailureClass::KeyRefused;
  if (speaksOfRateLimit(words)) return FailureClass::RateLimited;
  if (refusesRouteSetup(words) || namesMissingModel(words, model))
    return status == 403 ? FailureClass::KeyRefused : FailureClass::Unusable;
  switch (status) {
    // A 403 that says nothing more refuses the key, as a 401 does.
    case 403: return FailureClass::KeyRefused;
    case 404:
    case 410: return FailureClass::Unusable;
    case 408: return FailureClass::Timeout;
    case 400:
    case 422: break;
    default: return statusSpeaksAlone(status) ? statusClass(status) : FailureClass::Inconclusive;
  }
  if (speaksOfRequest(read)) return FailureClass::RequestFault;
  // One that names neither the request nor the model is the route's when it
  // is a 422 (a loading or overloaded server answers so), and when an
  // aggregator says only that the provider behind it failed.
  if (status == 400 && !read.providerWrapped) return FailureClass::RequestFault;
  return status == 400 ? FailureClass::ProviderFault : FailureClass::Unusable;
}

// The class of an answer whose status speaks alone (429, 5xx): the status's
// own, unless its body says what outranks any status.
FailureClass judgeSpeakingStatus(int status, const readRefusal& read) {
  const FailureClass above = judgeAboveStatus(read.words);
  return above != FailureClass::None ? above : statusClass(status);
}

// The class of a refusal the upstream client read: a status that speaks
// alone by the few rules that outrank it, any other by the whole order.
FailureClass judgeRefused(int status, const readRefusal& read, std::string_view model) {
  return statusSpeaksAlone(status) ? judgeSpeakingStatus(status, read) : judgeRead(status, read, model);
}

}  // namespace

const RE2& refusedFieldRe() {
  static const RE2 re(
      "(?i)property '([A-Za-z0-9_]+)' is unsupported"
      "|unrecognized request argument supplied: ([A-Za-z0-9_]+)"
      "|unknown (?:field|parameter)[:\\s]+['\"]?([A-Za-z0-9_]+)");
  return re;
}

std::optional<RenamedMember> renamedMemberOf(std::string_view body) {
  // A plain member name, in quotes or not; the two phrases say the member
  // itself is not taken, not one of its values.
  static const RE2 unsupportedRe(
      "(?i)unsupported (?:parameter|field|argument|property)[:\\s]+['\"`]?([A-Za-z_][A-Za-z0-9_]*)"
      "|['\"`]([A-Za-z_][A-Za-z0-9_]*)['\"`] is not supported\\b");
  static const RE2 insteadRe("(?i)\\buse\\s+['\"`]?([A-Za-z_][A-Za-z0-9_]*)['\"`]?\\s+instead\\b");
  static const RE2 nameRe("[A-Za-z_][A-Za-z0-9_]*");
  const readRefusal read = readRefusalBody(body);
  const std::string& message = read.said.Message;
  RenamedMember out;
  if (!RE2::PartialMatch(message, insteadRe, &out.to)) return std::nullopt;
  std::string named1, named2;
  RE2::PartialMatch(message, unsupportedRe, &named1, &named2);
  const std::string& named = named1.empty() ? named2 : named1;
  const std::string_view param = base::TrimSpace(read.param);
  out.from = RE2::FullMatch(param, nameRe) ? std::string(param) : named;
  const bool unsupported = named == out.from || base::EqualFold(read.said.Code, "unsupported_parameter");
  if (out.from.empty() || !unsupported || out.from == out.to) return std::nullopt;
  return out;
}

bool acceptedStatus(int status) { return status >= 200 && status <= 299; }

bool statusSpeaksAlone(int status) { return status == 429 || status >= 500; }

FailureClass statusClass(int status) {
  if (status == 429) return FailureClass::RateLimited;
  if (status == 504) return FailureClass::Timeout;
  return FailureClass::ServerError;
}

bool failOnStatus(ProviderResult& res, std::string_view provider, const net::Headers& headers, base::Time now,
                  std::optional<std::string_view> body) {
  const int status = res.HTTPStatus;
  if (!statusSpeaksAlone(status)) return false;
  // A short body whose words outrank the status is a refusal to judge.
  if (body && body->size() <= maxSpeakingBodyBytes &&
      judgeSpeakingStatus(status, readRefusalBody(*body)) != statusClass(status))
    return false;
  res.Err = base::Errorf("{}: {} status {}", ErrProviderUnavailable, provider, status);
  res.Failure = statusClass(status);
  if (status == 429) res.RetryAfterSec = retryAfterFromHeader(headers, now);
  return true;
}

std::string failOnRefusal(ProviderResult& res, std::string_view provider, std::string_view refused,
                          std::string_view body, std::string_view quoted, bool withExtra, std::string_view model) {
  const int status = res.HTTPStatus;
  res.Err = base::Errorf("provider {} rejected {} with status {}: {}", provider, refused, status, quoted);
  readRefusal read = readRefusalBody(body);
  res.Failure = judgeRefused(status, read, model);
  res.Refusal = std::move(read.said);
  if (res.Failure == FailureClass::RequestFault && withExtra) return std::string(base::TrimSpace(body));
  return {};
}

bool mayBeErrorAnswer(const base::Result<Answer>& read) {
  if (!read) return true;
  return read->Text.empty() && read->Refusal.empty() && read->Calls.empty() && read->FinishReason.empty();
}

bool failOnErrorAnswer(ProviderResult& res, std::string_view provider, std::string_view body,
                       std::string_view quoted, std::string_view model) {
  readRefusal read = readRefusalBody(body);
  if (!read.errorMember || read.choices) return false;
  // The error's own code stands for the status the answer did not give.
  const int status = read.statusCode >= 400 ? read.statusCode : 0;
  FailureClass cls = judgeRead(status, read, model);
  // An error whose words tell nothing is still no answer: the upstream
  // failed to give one.
  if (cls == FailureClass::Inconclusive) cls = FailureClass::ServerError;
  res.Err = base::Errorf("{}: {} answered with an error: {}", ErrProviderUnavailable, provider, quoted);
  res.Failure = cls;
  res.Refusal = std::move(read.said);
  return true;
}

bool failOnFailedFinish(ProviderResult& res, std::string_view provider, std::string_view finish) {
  if (!FailedFinish(finish)) return false;
  res.Err = base::Errorf("{}: {} ended the answer with finish_reason {}", ErrProviderUnavailable, provider,
                         base::Quote(finish));
  res.Failure = FailureClass::ServerError;
  return true;
}

void failOnBrokenBody(ProviderResult& res, std::string_view provider, const base::Error& cause) {
  res.Err = base::Errorf("{}: {} answered status {} but its body broke off: {}", ErrProviderUnavailable, provider,
                         res.HTTPStatus, cause);
  res.Failure = bodyReadClass(cause);
  res.Refusal.reset();
}

FailureClass judgeRefusal(int status, std::string_view body, std::string_view model) {
  return judgeRefused(status, readRefusalBody(body), model);
}

FailureClass judgeRefusalCounted(int status, std::string_view body, std::string_view model, RefusalReadingWork& work) {
  countedReading = &work;
  const readRefusal read = readRefusalBody(body);
  work.wordsBytes += read.words.size();
  const FailureClass cls = judgeRead(status, read, model);
  countedReading = nullptr;
  return cls;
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

bool refusesOneModel(const UpstreamRefusal& refusal) {
  std::string words = base::ToLower(withoutQuotedText(countedText(refusal.Message)));
  addWords(words, refusal.Type);
  addWords(words, refusal.Code);
  return namesOneModel(words);
}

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
