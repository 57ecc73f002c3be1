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

void countReadingSteps(size_t n) {
  if (countedReading != nullptr) countedReading->steps += n;
}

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
  if (resp == nullptr || !resp->is_object()) return nullptr;
  const auto code = resp->find("status_code");
  if (code == resp->end() || !code->is_number_integer() || code->get<int64_t>() == 0) return nullptr;
  return resp;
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

template <size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (std::string_view p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

bool holdsPhrase(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

// How upstreams say a request is beyond the route's own context: their
// codes and their words (DashScope's input range, Moonshot's max length,
// Cerebras's ask to shorten the messages among them).
constexpr std::array<std::string_view, 14> kContextPhrases = {
    "context_length_exceeded",   "exceed_context_size",      "context length",
    "context window",            "context size",             "maximum context",
    "prompt is too long",        "too many tokens",          "maximum number of tokens",
    "range of input length",     "max length exceeded",      "reduce the length of the messages",
    "context limit",             "string_above_max_length",
};

// A request too large for a limit of tokens per minute (Groq's 413,
// OpenAI's 429): this request alone is beyond what the route takes in a
// minute, while shorter ones still fit, so it is the route's limit, not a
// wait.
const RE2& perMinuteTooLargeRe() {
  static const RE2 re(R"(request too large\b(?:[^.;\n]|\.\S)*?(?:tokens per min|\btpm\b))");
  return re;
}

// Words of a rate over time: a wait, whatever else the words say of tokens
// ("too many tokens per minute" is no context length).
constexpr std::array<std::string_view, 3> kRateOverTimePhrases = {"per minute", "rate limit reached",
                                                                  "try again in"};

// A key refused in words, whatever status it came with (Gemini's
// API_KEY_INVALID reason in a 400, xAI's wrong key): another key of the
// provider may serve.
constexpr std::array<std::string_view, 3> kKeyRefusedPhrases = {"api_key_invalid", "api key not valid",
                                                                "incorrect api key provided"};

// A moderation check that flagged the client's own input (OpenRouter's 403,
// MiniMax's new_sensitive): every route would refuse it, whatever the status.
constexpr std::array<std::string_view, 2> kFlaggedInputPhrases = {"input was flagged", "new_sensitive"};

// The request's output budget named as above the model's cap.
const RE2& outputCapRe() {
  static const RE2 re(
      R"(max_(?:completion_|output_|new_)?tokens\W(?:[^.;\n]|\.\S)*?)"
      R"((?:too large|less than or equal|at most|exceed|maximum|valid range))");
  return re;
}

// How upstreams say a capability is missing, said of tools.
constexpr std::array<std::string_view, 8> kUnsupportedPhrases = {
    "not supported", "unsupported", "does not support", "not support", "cannot use", "not implemented",
    "not enabled", "n't support"};
// A route that cannot carry a tool request, whatever status it says so
// with: a model server started without the tool parser or chat template a
// tool request needs (vLLM's flags, llama.cpp's --jinja, sent as a 400 or a
// 500), an aggregator with no endpoint behind it that takes tools (a 404).
constexpr std::array<std::string_view, 4> kToolSetupPhrases = {"--enable-auto-tool-choice", "--tool-call-parser",
                                                               "requires --jinja",
                                                               "no endpoints found that support tool use"};

// A balance or quota spent, among them the account-wide refusals some send
// as a 403 (Moonshot's exceeded_current_quota_error, xAI's team without
// credits), accounts in arrears or overdue (DashScope's, Volcengine's, and
// in the words Chinese upstreams use) and a billing limit reached.
constexpr std::array<std::string_view, 17> kQuotaPhrases = {
    "insufficient_quota",           "insufficient_balance",   "exceeded your current quota",
    "credit balance",               "out of credits",         "insufficient credits",
    "exceeded_current_quota_error", "exceeded current quota", "does not have any credits",
    "arrear",                       "overdue",                "billing_hard_limit",
    "insufficient funds",           "余额不足",               "欠费",
    "充值",                         "billing_not_active",
};
// The same by what the words mean, however an upstream puts them: a
// balance insufficient, too low or used up, an account suspended for its
// billing, a spending or usage limit reached, credits used up or missing,
// an ask to top up or pay.
const RE2& spentBalanceRe() {
  static const RE2 re(
      R"(\bbalances?\b(?:[^.;\n]|\.\S)*?\b(?:insufficient|not enough|too low|exhausted|depleted|negative|used up|run out|ran out)\b)"
      R"(|\b(?:insufficient|not enough|low|negative|outstanding|unpaid|zero)\s+(?:\w+\s+)?balances?\b)"
      R"(|\b(?:suspended|not active|inactive|deactivated|on hold)\b(?:[^.;\n]|\.\S)*?)"
      R"(\b(?:billing|invoices?|pay|payments?|spending|balance|credits?)\b)"
      R"(|\b(?:billing|invoices?|payments?|unpaid)\b(?:[^.;\n]|\.\S)*?\bsuspended\b)"
      R"(|\b(?:spending|spend|usage|billing|budget|credit) (?:hard )?(?:limits?|caps?)\b(?:[^.;\n]|\.\S)*?\b(?:reached|exceeded|hit)\b)"
      R"(|\b(?:reached|exceeded|hit)\b(?:[^.;\n]|\.\S)*?\b(?:spending|spend|usage|billing|budget|credit) (?:hard )?(?:limits?|caps?)\b)"
      R"(|\bcredits?\b(?:[^.;\n]|\.\S)*?\b(?:used up|exhausted|run out|ran out|depleted|insufficient|not enough)\b)"
      R"(|\b(?:out of|insufficient|not enough|no remaining|no more|run out of|ran out of|used up|exhausted|exceeded))"
      R"( (?:(?:all|your|the|of|monthly|included|free|available|api|account) ){0,3}credits?\b)"
      R"(|(?:\bnot|n't) (?:have|has) (?:any|enough|sufficient|remaining) (?:\w+ )?credits?\b)"
      R"(|\btop[ -]?up\b|\brecharge\b|\bpayment required\b|\b(?:add|purchase|buy) (?:more )?(?:funds|credits?)\b)"
      R"(|\b(?:out of|insufficient|not enough|no) funds\b)"
      R"(|\b(?:budget|allowance)\b (?:\w+ ){0,2}(?:exceeded|exhausted|reached|used up)\b)"
      R"(|\b(?:exceeded|exhausted|reached|used up) (?:\w+ ){0,3}(?:budget|allowance)\b)"
      R"(|\badd (?:a )?(?:valid )?payment method\b|\b(?:free )?trial\b(?:[^.;\n]|\.\S)*?\b(?:has ended|expired|is over)\b)"
      R"(|\bused up\b(?:[^.;\n]|\.\S)*?\b(?:allocation|allowance|quota)\b)"
      R"(|\bquota\b(?:[^.;\n]|\.\S)*?\b(?:exceeded|exhausted|used up|run out|ran out|insufficient)\b)"
      R"(|\b(?:exceeded|exhausted|used up|out of)(?: \w+){0,3} quota\b)");
  return re;
}

bool spendsQuota(std::string_view words) {
  return containsAny(words, kQuotaPhrases) || RE2::PartialMatch(words, spentBalanceRe());
}

// An organisation, account or key disabled: another key of the provider may
// belong to another account. One suspended for its billing is a spent
// quota, read before this.
const RE2& disabledAccountRe() {
  static const RE2 re(
      R"(\b(?:organi[sz]ations?|orgs?|accounts?|teams?|workspaces?|tenants?|projects?|consumers?|(?:api[ _-]?)?keys?)\b)"
      R"((?:[^.;\n]|\.\S)*?)"
      R"(\b(?:disabled|deactivated|banned|terminated|revoked|restricted|suspended|inactive|not active|blocked|closed|deleted)\b)");
  return re;
}

constexpr std::array<std::string_view, 3> kRateLimitPhrases = {"rate limit", "rate_limit", "too many requests"};
// The upstream's own fault in an answer to a good request: the model's own
// failed output, whatever member it names.
constexpr std::array<std::string_view, 3> kProviderFaultPhrases = {"tool call validation failed", "tool_use_failed",
                                                                  "unsupported_model"};
// What this request asks that this route does not take: a member or value
// it carries (OpenAI's codes for a parameter or value the model does not
// take among them), thinking asked of a model without it, parameters no
// endpoint of an aggregator handles. Another route may take it, and this
// one still serves requests without it.
constexpr std::array<std::string_view, 6> kRequestAskPhrases = {
    "unsupported_parameter", "unsupported_value",  "unsupported parameter",
    "unsupported value",     "invalid temperature", "no endpoints found that can handle",
};
const RE2& requestAskRe() {
  static const RE2 re(
      R"(\b(?:not supported|unsupported|does not support|do not support|doesn't support|cannot be used|)"
      R"(cannot be specified|cannot both be specified|cannot be set|not compatible|incompatible)\b)"
      R"((?:[^.;\n]|\.\S)*?\b(?:with|for|on|by|in) (?:this|the (?:current|selected|requested|specified)) model\b)"
      R"(|\b(?:does not|doesn't|do not|cannot) support (?:the )?(?:\w+ )?)"
      R"((?:parameters?|arguments?|fields?|thinking|reasoning|images?|inputs?|vision|audio|video|files?|pdfs?|documents?|)"
      R"(multimodal|system (?:prompts?|messages?|roles?|instructions?)|streaming|json mode|structured outputs?)\b)"
      // A feature of the request that the route's model lacks, said of the
      // model ("... is not enabled for models/gemma-3-27b-it") or of models
      // in general ("only supported by certain models").
      R"(|\bnot (?:enabled|supported|available) for models/)"
      R"(|\bonly (?:supported|available) (?:by|for|on|with) (?:certain|some|specific|select|selected) models\b)"
      // A value only some value is taken for with this model.
      R"(|\b(?:must be|only supports?|only accepts?|can only be|is only)\b(?:[^.;\n]|\.\S)*?)"
      R"(\b(?:for|with|by|on) (?:this|the (?:current|selected|requested|specified)) model\b)"
      R"(|\b(?:thinking|reasoning)(?:[ _](?:mode|effort|budget|content|format))? (?:is |are )?)"
      R"((?:not supported|unsupported|not enabled|not available)\b)"
      R"(|\bno endpoints found that support\b)");
  return re;
}

bool refusesRequestAsk(std::string_view words) {
  return containsAny(words, kRequestAskPhrases) || RE2::PartialMatch(words, requestAskRe());
}

// The route's own model or setup refused: a model retired or not served
// as the route names it, an endpoint not running, a project or location the
// route's account may not use, a server with no model loaded, a model no
// enabled provider of an aggregator serves, an operation the deployment's
// model cannot do, a model served only through an inference profile.
constexpr std::array<std::string_view, 20> kRouteSetupPhrases = {
    "decommissioned",
    "invalid model",
    "invalid_model",
    "non-serverless model",
    "model_not_available",
    "dedicated_endpoint_not_running",
    "no models loaded",
    "user location is not supported",
    "no such model",
    "not supported by any provider you have enabled",
    "is not allowed to use publisher model",
    "operationnotsupported",
    "does not work with the specified model",
    "inference profile",
    "on-demand throughput",
    "unsupported_country_region_territory",
    "model_not_in_plan",
    "deploymentnotfound",
    "unexpected model name",
    "模型不存在",
};
// The same by what the words mean: an operation the model cannot do, a
// country, plan or project that may not use it, no access to a model.
const RE2& routeSetupRe() {
  static const RE2 re(
      R"(\boperation\b(?:[^.;\n]|\.\S)*?\b(?:does not work with|is not supported|not supported)\b)"
      R"(|\bnot (?:available|supported|allowed|offered) (?:in|for|from) (?:your|this|the user's|the caller's) )"
      R"((?:country|region|location|territory)\b)"
      R"(|\b(?:country|region|territory|location)\b(?:[^.;\n]|\.\S)*?\b(?:not supported|unsupported|not available|not allowed)\b)"
      R"(|\b(?:plan|tier|subscription)\b(?:[^.;\n]|\.\S)*?)"
      R"(\b(?:not support|does not (?:include|support|allow|cover)|not (?:available|included|allowed|eligible|supported))\b)"
      R"(|\bnot (?:available|included|supported|allowed) (?:on|in|for|with|under) (?:your|the) (?:current |free |selected )?)"
      R"((?:plan|tier|subscription)\b)"
      R"(|\bprojects?\b(?:[^.;\n]|\.\S)*?\b(?:not allowed|not authorized|not permitted|does not have access|not have permission)\b)"
      // A stopped dedicated endpoint, in Together's words.
      R"(|\bendpoint\b(?:[^.;\n]|\.\S)*?\bis not running)"
      // A model kept for some accounts, or out of this account's reach.
      R"(|\bmodels?\b(?:[^.;\n]|\.\S)*?\bonly available (?:to|for|on|in)\b)"
      R"(|\b(?:organi[sz]ation|account|project|team|key|you|workspace)\b (?:\w+ ){0,2})"
      R"((?:does not|doesn't|do not|don't) have access to\b)"
      // An endpoint or API of the upstream that does not serve the model.
      R"(|\b(?:endpoint|api)\b(?:[^.;\n]|\.\S)*?\b(?:does not|doesn't) (?:support|work with|serve) (?:the |this )?(?:specified )?model\b)");
  return re;
}
// How an upstream says the model it was asked for is not there.
constexpr std::array<std::string_view, 5> kMissingPhrases = {"not found", "not loaded", "does not exist",
                                                            "not available", "not exist"};

const RE2& roleNotAllowedRe() {
  static const RE2 re(R"(role \S+ not allowed)");
  return re;
}

// "model" (or the deployment that serves it) as the subject of a clause
// that says it is not there, not valid or no longer served.
const RE2& missingModelRe() {
  static const RE2 re(
      R"(\b(?:models?|deployments?)\b(?:[^.;\n]|\.\S)*?(?:not found|not loaded|not exists?\b|doesn't exist|not available|)"
      R"(unavailable|not (?:a )?valid|is invalid|not recogni[sz]ed|not deployed|not activated|)"
      R"(no longer (?:available|supported|served|exists?)|not served|(?:has been|is) (?:deprecated|retired)|end of (?:its )?life))"
      R"(|\bunknown (?:model|deployment)\b|\bnot (?:a )?(?:valid|known|recogni[sz]ed|supported) model\b)"
      // The model itself refused as a whole, not one of the request's
      // members with it.
      R"(|\bmodels?(?: \S+)? (?:is|are) (?:not supported|unsupported)(?:[.;,\n]|$| (?:for|by|in|on) this (?:operation|endpoint|api|method|server|region)\b))");
  return re;
}

// A member of a chat request, or a word for one, standing as a word.
const RE2& requestMemberRe() {
  static const RE2 re(
      "\\b(messages|tools?|tool_choice|functions?|max_tokens|max_completion_tokens|temperature|top_p|stop|"
      "response_format|logit_bias|logprobs|top_logprobs|seed|stream_options|parallel_tool_calls|"
      "parameters?|params?|fields?|arguments?|property|properties)\\b");
  return re;
}

// The prompt or input named as above the route's cap, as text-generation
// servers say it ("inputs tokens must be <= 4096", "`inputs` must have less
// than 4096 tokens", "length of prompt_tokens (9000) must be less than").
const RE2& inputCapRe() {
  static const RE2 re(
      R"(\b(?:prompt|inputs?)(?:[_ ]tokens)?\b(?:[^.;\n]|\.\S)*?(?:must be <=|must be less than|must have less than))");
  return re;
}

// The input said to be over a limit of tokens, characters or length, in
// whatever words: too long, exceeding a count, above a maximum length.
const RE2& inputOverLimitRe() {
  static const RE2 re(
      R"(\b(?:inputs?|prompts?|messages?|request|text|content|payload)\b(?:[^.;\n]|\.\S)*?\b(?:too long|too large|too big)\b)"
      R"(|\b(?:inputs?|prompts?|messages?|request|text|content|payload|context)\b(?:[^.;\n]|\.\S)*?)"
      R"(\b(?:exceeds?|exceeded|exceeding|is over|are over|is above|is longer than|is larger than|is greater than)\b)"
      R"((?:[^.;\n]|\.\S)*?\b(?:tokens?|characters?|chars|bytes|length|(?:token|character|length|size|context|input|prompt) limit)\b)"
      R"(|\bmax(?:imum)? (?:prompt|input) (?:length|size|tokens)\b)"
      // The input's own measure named first ("prompt length 140000 exceeds
      // the limit", "the total number of tokens in the request is larger
      // than the model's limit").
      R"(|\b(?:(?:prompt|input|context|message|request)s? (?:length|size|tokens?)|(?:number|count) of (?:\w+ ){0,2}tokens))"
      R"(\b(?:[^.;\n]|\.\S)*?\b(?:exceeds?|exceeded|exceeding|is over|is above|is (?:larger|greater|longer|more) than)\b)");
  return re;
}

bool beyondRouteLimit(std::string_view words) {
  return containsAny(words, kContextPhrases) || RE2::PartialMatch(words, outputCapRe()) ||
         RE2::PartialMatch(words, inputCapRe()) || RE2::PartialMatch(words, inputOverLimitRe());
}

bool refusesTools(std::string_view words) {
  if (!holdsPhrase(words, "tool") && !holdsPhrase(words, "function call")) return false;
  return containsAny(words, kUnsupportedPhrases);
}

// No access to a model, said of the key, its project or its account.
const RE2& modelAccessRe() {
  static const RE2 re(R"((?:\bnot|n't) have access to (?:the |this )?(?:\S+ )?models?\b)");
  return re;
}

bool refusesRouteSetup(std::string_view words) {
  return containsAny(words, kRouteSetupPhrases) || RE2::PartialMatch(words, routeSetupRe()) ||
         RE2::PartialMatch(words, modelAccessRe());
}

// The rules that outrank any status, the ones a 429 or 5xx speaking alone
// is read for too: a request too large for a per-minute token limit, and a
// route that cannot carry tools.
FailureClass judgeAboveStatus(std::string_view words) {
  if (RE2::PartialMatch(words, perMinuteTooLargeRe())) return FailureClass::RouteLimit;
  if (containsAny(words, kToolSetupPhrases)) return FailureClass::CapabilityMiss;
  return FailureClass::None;
}

// Whether "param" names a member of the client's request: any but the
// model, which the route chose.
bool namesRequestParam(std::string_view param) {
  param = base::TrimSpace(param);
  if (param.empty()) return false;
  return !base::EqualFold(base::TrimSpace(param.substr(0, param.find_first_of(".["))), "model");
}

// Where the clause that goes on at from ends in words: at the first ". ",
// ";" or line break, else at the end.
size_t clauseEnd(std::string_view words, size_t from) {
  size_t end = from;
  while (end < words.size() && words[end] != ';' && words[end] != '\n' &&
         !(words[end] == '.' && end + 1 < words.size() && words[end + 1] == ' '))
    ++end;
  countReadingSteps(end - from);
  return end;
}

// Whether the words say the model is not there: "model" as the subject of
// a clause that says so, or the route's model named in one.
bool namesMissingModel(std::string_view words, std::string_view model) {
  countReadingSteps(2 * words.size());
  if (holdsPhrase(words, "model_not_found") || RE2::PartialMatch(words, missingModelRe())) return true;
  const std::string name = base::ToLower(base::TrimSpace(model));
  if (name.empty()) return false;
  // The rest of a clause after a later place of the name within it is a
  // tail of what was read after the first: each clause is read once, however
  // often a short name stands in it.
  size_t readTo = 0;
  bool read = false;
  size_t last = 0;
  for (size_t at = words.find(name); at != std::string_view::npos; at = words.find(name, at + 1)) {
    countReadingSteps(at - last + name.size());
    last = at;
    const size_t from = at + name.size();
    if (read && from <= readTo) continue;
    readTo = clauseEnd(words, from);
    read = true;
    const std::string_view clause = words.substr(from, readTo - from);
    countReadingSteps(kMissingPhrases.size() * clause.size());
    if (containsAny(clause, kMissingPhrases)) return true;
  }
  return false;
}

// Whether a 400 or 422 speaks of the request in its own words: the type
// "invalid_request_error", a refused field, or a member of the request.
bool speaksOfRequest(const readRefusal& read) {
  if (base::EqualFold(read.said.Type, "invalid_request_error")) return true;
  return RE2::PartialMatch(read.words, refusedFieldRe()) || RE2::PartialMatch(read.words, requestMemberRe());
}

// The class of a refusal of status, from what its own members say, in a
// fixed order; model is the route's model.
FailureClass judgeRead(int status, const readRefusal& read, std::string_view model) {
  const std::string& words = read.words;
  // The key's refusal, the balance and a key's cap, whatever else is said.
  if (status == 401) return FailureClass::KeyRefused;
  if (status == 402) return holdsPhrase(words, "limit") ? FailureClass::KeyCap : FailureClass::Quota;
  if (containsAny(words, kKeyRefusedPhrases)) return FailureClass::KeyRefused;
  // The client's own input flagged: every route would refuse it.
  if (containsAny(words, kFlaggedInputPhrases)) return FailureClass::RequestFault;
  if (const FailureClass above = judgeAboveStatus(words); above != FailureClass::None) return above;
  // A rate over time is a wait, before any words of tokens are read as the
  // context.
  if (containsAny(words, kRateOverTimePhrases)) return FailureClass::RateLimited;
  // Beyond this route's own limits: a later route may have room.
  if (beyondRouteLimit(words)) return FailureClass::RouteLimit;
  if ((status == 400 || status == 422) && refusesTools(words)) return FailureClass::CapabilityMiss;
  // The upstream's own fault, whatever member it names.
  if ((status == 400 || status == 422) &&
      (containsAny(words, kProviderFaultPhrases) || RE2::PartialMatch(words, roleNotAllowedRe())))
    return FailureClass::ProviderFault;
  // What this request asks that this route does not take, whatever member
  // it names: one client's member moves no one else's traffic.
  if (refusesRequestAsk(words)) return FailureClass::RouteLimit;
  // The request named as at fault, whatever its message quotes.
  if (read.locatedInBody || namesRequestParam(read.param)) return FailureClass::RequestFault;
  // The account's balance, before an account said to be suspended is read
  // as disabled.
  if (spendsQuota(words)) return FailureClass::Quota;
  if (RE2::PartialMatch(words, disabledAccountRe())) return FailureClass::KeyRefused;
  if (containsAny(words, kRateLimitPhrases)) return FailureClass::RateLimited;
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
  return holdsPhrase(words, "model_not_found") || RE2::PartialMatch(words, missingModelRe()) ||
         RE2::PartialMatch(words, modelAccessRe());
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
