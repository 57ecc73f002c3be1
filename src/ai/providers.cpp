// The buffered side of the OpenAI-compatible upstream client: construction,
// the key ring, the request body, the buffered send with its one resend
// without a refused pass-through field, the completion parse, the reading
// of rate-limit headers and the "/slots" capacity wait. The streamed send
// lives in providers_stream.cpp.
#include "ai/providers.h"
#include "ai/providers_internal.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>

#include "ai/chat_wire.h"
#include "ai/model.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_format.h"

namespace vastolin::ai {

// The provider is the one user of its building blocks.
using namespace internal;

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The body keys the client writes itself; an upstream refusing one of them
// is refusing the request, not a pass-through field.
constexpr std::array<std::string_view, 7> kModeledBodyKeys = {
    "model", "messages", "temperature", "tools", "tool_choice", "stream", "stream_options",
};

// Finds the name of a refused field in an upstream error text; each
// alternative captures the name in its own group.
const RE2& unsupportedFieldRe() {
  static const RE2 re(
      "(?i)property '([A-Za-z0-9_]+)' is unsupported"
      "|unrecognized request argument supplied: ([A-Za-z0-9_]+)"
      "|unknown (?:field|parameter)[:\\s]+['\"]?([A-Za-z0-9_]+)");
  return re;
}

constexpr std::string_view kOpenAIHost = "api.openai.com";
constexpr std::string_view kRedacted = "[redacted]";

bool modeledBodyKey(std::string_view name) {
  return std::find(kModeledBodyKeys.begin(), kModeledBodyKeys.end(), name) != kModeledBodyKeys.end();
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}




// A list member, or nullptr when absent or null.
template <class J>
base::Result<const J*> listMember(const base::BasicObjectReader<J>& r, std::string_view name) {
  const J* v = r.Find(name);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_array()) return base::Fail(base::FieldTypeError(*v, name, "array"));
  return v;
}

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

}  // namespace

// ---------------------------------------------------------------------------
// Building blocks of the sends

namespace {

template <class J>
base::Result<TokenUsage> usageTokens(const J& usage, std::string_view what) {
  TokenUsage out;
  auto ur = base::BasicObjectReader<J>::Of(usage, what);
  if (!ur) return base::Fail(ur.error());
  ur->Field("prompt_tokens", out.PromptTokens);
  ur->Field("completion_tokens", out.CompletionTokens);
  std::optional<int64_t> detailCached, hitCached, readCached;
  if (const J* details = ur->Find("prompt_tokens_details")) {
    auto dr = base::BasicObjectReader<J>::Of(*details, "prompt tokens details");
    if (!dr) return base::Fail(dr.error());
    dr->Field("cached_tokens", detailCached);
    if (base::Error err = dr->Err()) return base::Fail(err);
  }
  ur->Field("prompt_cache_hit_tokens", hitCached);
  ur->Field("cache_read_input_tokens", readCached);
  ur->Field("cache_creation_input_tokens", out.CacheCreationTokens);
  if (base::Error err = ur->Err()) return base::Fail(err);
  out.CachedPromptTokens = detailCached ? detailCached : hitCached ? hitCached : readCached;
  return out;
}

}  // namespace

base::Result<TokenUsage> internal::parseUsageTokens(const json& usage, std::string_view what) {
  return usageTokens(usage, what);
}
base::Result<TokenUsage> internal::parseUsageTokens(const ordered_json& usage, std::string_view what) {
  return usageTokens(usage, what);
}

base::Result<parsedCompletion> internal::parseCompletionBody(std::string_view body) {
  // Read in order: the tool calls go on to the client as they came.
  auto doc = base::ParseOrderedJSON(body);
  if (!doc) return base::Fail(doc.error());
  auto top = base::OrderedObjectReader::Of(*doc, "completion");
  if (!top) return base::Fail(top.error());

  parsedCompletion out;
  std::string response, text, output, result, choiceContent;
  top->Field("response", response);
  top->Field("text", text);
  top->Field("output", output);
  top->Field("result", result);

  auto choices = listMember(*top, "choices");
  if (!choices) return base::Fail(choices.error());
  if (*choices != nullptr) {
    bool first = true;
    for (const ordered_json& c : **choices) {
      auto cr = base::OrderedObjectReader::Of(c, "completion choice");
      if (!cr) return base::Fail(cr.error());
      std::string finish;
      cr->Field("finish_reason", finish);
      std::string content;
      std::vector<ordered_json> calls;
      if (const ordered_json* msg = cr->Find("message")) {
        auto mr = base::OrderedObjectReader::Of(*msg, "completion message");
        if (!mr) return base::Fail(mr.error());
        mr->Field("content", content);
        auto tc = listMember(*mr, "tool_calls");
        if (!tc) return base::Fail(tc.error());
        if (*tc != nullptr) {
          for (const ordered_json& call : **tc) {
            if (!call.is_object() && !call.is_null()) return base::Fail(base::FieldTypeError(call, "tool_calls", "object"));
            calls.push_back(call);
          }
        }
        if (base::Error err = mr->Err()) return base::Fail(err);
      }
      if (base::Error err = cr->Err()) return base::Fail(err);
      if (first) {
        choiceContent = std::move(content);
        out.ToolCalls = std::move(calls);
        out.FinishReason = std::string(base::TrimSpace(finish));
        first = false;
      }
    }
  }

  if (const ordered_json* usage = top->Find("usage")) {
    auto u = parseUsageTokens(*usage, "completion usage");
    if (!u) return base::Fail(u.error());
    out.Usage = *u;
  }
  if (base::Error err = top->Err()) return base::Fail(err);

  for (const std::string* s : {&response, &text, &output, &result, &choiceContent}) {
    std::string_view t = base::TrimSpace(*s);
    if (!t.empty()) {
      out.Content = std::string(t);
      break;
    }
  }
  return out;
}

namespace {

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

}  // namespace

UpstreamRefusal internal::parseRefusalBody(std::string_view body) {
  UpstreamRefusal out;
  base::Result<json> doc = base::ParseJSON(base::TrimSpace(body));
  if (doc && doc->is_object()) {
    auto top = base::ObjectReader::Of(*doc, "refusal");
    if (top) {
      const json* error = top->Find("error");
      if (error != nullptr && error->is_object()) {
        auto inner = base::ObjectReader::Of(*error, "refusal error");
        if (inner) {
          out.Message = refusalMember(*inner, "message", false);
          out.Type = refusalMember(*inner, "type", false);
          out.Code = refusalMember(*inner, "code", true);
        }
      } else if (error != nullptr && error->is_string()) {
        out.Message = refusalText(error->get_ref<const std::string&>());
      } else {
        out.Message = refusalMember(*top, "message", false);
      }
    }
  }
  if (out.Message.empty()) out.Message = refusalText(body);
  return out;
}

int64_t internal::retryAfterFromHeader(const net::Headers& headers, base::Time now) {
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

bool internal::systemForDeveloper(std::string_view baseURL) {
  // Only the official API knows the developer role; elsewhere it is the
  // system role under its older name.
  return base::ToLower(baseURL).find(kOpenAIHost) == std::string::npos;
}

ordered_json internal::upstreamMessages(std::string_view baseURL, const std::vector<ChatMessage>& messages) {
  if (messages.empty()) return nullptr;
  const bool rewrite = systemForDeveloper(baseURL);
  ordered_json out = ordered_json::array();
  for (const ChatMessage& m : messages) out.push_back(WireMessage(m, rewrite));
  return out;
}

// ---------------------------------------------------------------------------
// Construction and settings

OpenAICompatProvider::OpenAICompatProvider(std::string_view name, std::string_view baseURL,
                                           std::string_view defaultModel, std::vector<std::string> keys,
                                           ProviderTier tier)
    : name_(base::TrimSpace(name)),
      baseURL_(trimTrailingSlashes(base::TrimSpace(baseURL))),
      defaultModel_(base::TrimSpace(defaultModel)),
      keys_(std::move(keys)),
      tier_(std::move(tier)),
      systemForDeveloper_(systemForDeveloper(baseURL_)) {}

std::shared_ptr<OpenAICompatProvider> NewOpenAICompatProvider(std::string_view name, std::string_view baseURL,
                                                              std::string_view defaultModel,
                                                              std::vector<std::string> keys, ProviderTier tier) {
  return std::make_shared<OpenAICompatProvider>(name, baseURL, defaultModel, std::move(keys), std::move(tier));
}

void OpenAICompatProvider::SetRequestTimeout(base::Duration d) {
  requestTimeout_ = d > base::Duration::zero() ? d : DefaultRequestTimeout;
}

void OpenAICompatProvider::SetCapacityPollInterval(base::Duration d) {
  capacityPollInterval_ = d > base::Duration::zero() ? d : DefaultCapacityPollInterval;
}

// ---------------------------------------------------------------------------
// Accessors and the key ring

int64_t OpenAICompatProvider::KeyIndex() const {
  if (keys_.empty()) return 0;
  return static_cast<int64_t>(keyIndex_.load() % keys_.size());
}

std::string OpenAICompatProvider::currentKey() const {
  if (keys_.empty()) return {};
  return keys_[keyIndex_.load() % keys_.size()];
}

bool OpenAICompatProvider::RotateKey() {
  if (keys_.size() < 2) return false;
  keyIndex_.fetch_add(1);  // unsigned: wraps at 2^32
  return true;
}

double OpenAICompatProvider::CostOf(int64_t promptTokens, int64_t completionTokens) const {
  return static_cast<double>(promptTokens) / 1'000'000 * costPerMillionInput_ +
         static_cast<double>(completionTokens) / 1'000'000 * costPerMillionOutput_;
}

// ---------------------------------------------------------------------------
// Requests

bool OpenAICompatProvider::extraDropped(const std::string& key) const {
  std::shared_lock lock(droppedMu_);
  return droppedExtra_.count(key) != 0;
}

base::Result<std::string> OpenAICompatProvider::chatBody(const std::string& model, const Request& req,
                                                         bool stream) const {
  // Each member encoded on its own and joined in name order: linear in the
  // size of the request however many pass-through members it has. The
  // messages and tools come from the request's wire when it has one, made
  // once for every attempt of the request, or the client's own bytes.
  std::map<std::string, std::string_view, std::less<>> members;
  std::deque<std::string> texts;  // the member texts made here
  auto put = [&](const std::string& name, const auto& value) -> base::Error {
    auto text = base::WriteJSON(value);
    if (!text) return text.error();
    members[name] = texts.emplace_back(std::move(*text));
    return base::Error();
  };
  {
    std::shared_lock lock(droppedMu_);
    for (const auto& [k, v] : req.Extra) {
      if (droppedExtra_.count(k) != 0) continue;
      // A buffered answer is parsed as one completion: a pass-through
      // "stream" must not turn it into an event stream.
      if (!stream && (k == "stream" || k == "stream_options")) continue;
      if (base::Error err = put(k, v)) return base::Fail(err);
    }
  }
  if (base::Error err = put("model", json(ResolveUpstreamModel(model, defaultModel_)))) return base::Fail(err);
  if (req.Wire != nullptr && !req.Messages.empty()) {
    auto text = req.Wire->Messages(req.Messages, systemForDeveloper_, texts.emplace_back());
    if (!text) return base::Fail(text.error());
    members["messages"] = *text;
  } else if (base::Error err = put("messages", upstreamMessages(baseURL_, req.Messages))) {
    return base::Fail(err);
  }
  if (req.Temperature != 0) {
    if (base::Error err = put("temperature", json(req.Temperature))) return base::Fail(err);
  }
  if (!req.Tools.empty()) {
    if (req.Wire != nullptr) {
      auto text = req.Wire->Tools(req.Tools, texts.emplace_back());
      if (!text) return base::Fail(text.error());
      members["tools"] = *text;
    } else if (base::Error err = put("tools", ordered_json(req.Tools))) {
      return base::Fail(err);
    }
  }
  if (req.ToolChoice) {
    if (base::Error err = put("tool_choice", *req.ToolChoice)) return base::Fail(err);
  }
  if (stream) {
    members["stream"] = "true";
    members["stream_options"] = R"({"include_usage":true})";
  }

  size_t size = 2;
  for (const auto& [k, v] : members) size += k.size() + v.size() + 4;
  std::string out;
  out.reserve(size);
  out += '{';
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out += ',';
    base::AppendJSONString(out, k);
    out += ':';
    out += v;
  }
  out += '}';
  return out;
}

std::string OpenAICompatProvider::chatURL() const {
  if (base::ASCIIToLower(baseURL_).find("/chat/completions") != std::string::npos) return baseURL_;
  return std::string(trimTrailingSlashes(baseURL_)) + "/chat/completions";
}

std::string OpenAICompatProvider::slotsURL() const {
  std::string_view u = trimTrailingSlashes(baseURL_);
  if (u.ends_with("/v1")) u.remove_suffix(3);
  u = trimTrailingSlashes(u);
  return std::string(u) + "/slots";
}

net::ClientRequest OpenAICompatProvider::newRequest(std::string body, std::string_view accept) const {
  net::ClientRequest r;
  r.method = "POST";
  r.url = chatURL();
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Accept", accept);
  if (std::string key = currentKey(); !key.empty()) r.headers.Set("Authorization", "Bearer " + key);
  r.body = std::move(body);
  return r;
}

std::string OpenAICompatProvider::redactKeys(std::string s) const {
  for (const auto& k : keys_) {
    if (k.empty()) continue;
    for (size_t pos = 0; (pos = s.find(k, pos)) != std::string::npos; pos += kRedacted.size())
      s.replace(pos, k.size(), kRedacted);
  }
  return s;
}

std::string OpenAICompatProvider::quoteBody(std::string_view body) const {
  std::string_view t = base::TrimSpace(body);
  // Cut with room for a key that straddles the cut, so blanking sees it whole.
  size_t longestKey = 0;
  for (const auto& k : keys_) longestKey = std::max(longestKey, k.size());
  std::string s(t.substr(0, std::min(t.size(), maxQuotedBodyBytes + longestKey)));
  const bool longer = t.size() > maxQuotedBodyBytes;
  s = redactKeys(std::move(s));
  // A body must not be able to start a line of its own in a log.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  if (s.size() > maxQuotedBodyBytes) s.resize(base::CutUTF8(s, maxQuotedBodyBytes).size());
  if (longer) s += "...";
  return s;
}

base::Error OpenAICompatProvider::unavailable(const base::Error& transport) const {
  // The cause is written, not wrapped: only the provider's unavailability
  // is meant to be found through this error, and the lack of descriptors.
  std::string text = fmt::format("{}: {} unavailable: {}", ErrProviderUnavailable.Message(), name_,
                                 redactKeys(transport.Message()));
  std::vector<base::Error> causes{ErrProviderUnavailable};
  if (transport.Is(net::ErrNoDescriptors)) causes.push_back(net::ErrNoDescriptors);
  return base::Error::Wrap(std::move(text), std::move(causes));
}

// ---------------------------------------------------------------------------
// The buffered send

OpenAICompatProvider::attempt OpenAICompatProvider::sendChatOnce(const base::Context& ctx, const std::string& model,
                                                                 const Request& req) {
  attempt a;
  ProviderResult& res = a.res;
  auto body = chatBody(model, req, false);
  if (!body) {
    res.Err = body.error();
    return a;
  }
  net::ClientRequest creq = newRequest(std::move(*body), "application/json");
  creq.timeout = requestTimeout_;

  const auto start = std::chrono::steady_clock::now();
  auto resp = client_.Do(ctx, std::move(creq));
  if (!resp) {
    res.Err = unavailable(resp.error());
    return a;
  }
  const int status = resp->status;
  res.HTTPStatus = status;
  auto raw = resp->body->ReadAll(maxAnswerBodyBytes);
  resp->body->Close();
  const bool statusOnly = status == 429 || status >= 500;
  if (!raw) {
    // The status alone speaks for a 429 or 5xx, however long its body.
    if (!(statusOnly && raw.error().Is(net::ErrResponseTooLarge))) {
      res.Err = raw.error().Is(net::ErrResponseTooLarge)
                    ? base::Errorf("provider {} answered more than {} bytes: {}", name_, maxAnswerBodyBytes,
                                   raw.error())
                    : raw.error();
      return a;
    }
  }

  if (status == 429) {
    res.Err = base::Errorf("{}: {} status {}", ErrProviderUnavailable, name_, status);
    res.RetryAfterSec = retryAfterFromHeader(resp->headers, base::Now());
    return a;
  }
  if (status >= 500) {
    res.Err = base::Errorf("{}: {} status {}", ErrProviderUnavailable, name_, status);
    return a;
  }
  if (status >= 200 && status <= 299) {
    auto parsed = parseCompletionBody(*raw);
    if (!parsed) {
      res.Err = parsed.error();
      return a;
    }
    res.Content = std::move(parsed->Content);
    res.ToolCalls = std::move(parsed->ToolCalls);
    res.FinishReason = std::move(parsed->FinishReason);
    res.Usage = parsed->Usage;
    res.DurationMs = elapsedMs(start);
    res.CostUSD = CostOf(res.Usage.PromptTokens, res.Usage.CompletionTokens);
    return a;
  }
  // 1xx, 3xx (never followed) and 4xx other than 429.
  res.Err = base::Errorf("provider {} rejected request with status {}: {}", name_, status, quoteBody(*raw));
  res.Refusal = parseRefusalBody(*raw);
  if (status == 400 && !req.Extra.empty()) a.refusedBody = std::string(base::TrimSpace(*raw));
  return a;
}

bool OpenAICompatProvider::dropUnsupportedExtra(const attempt& a, const Request& req) {
  if (a.res.HTTPStatus != 400 || !a.res.Err || req.Extra.empty()) return false;
  const std::string& text = a.refusedBody.empty() ? a.res.Err.Message() : a.refusedBody;
  re2::StringPiece input(text);
  std::string g1, g2, g3;
  while (RE2::FindAndConsume(&input, unsupportedFieldRe(), &g1, &g2, &g3)) {
    for (const std::string* g : {&g1, &g2, &g3}) {
      if (g->empty() || modeledBodyKey(*g) || req.Extra.count(*g) == 0) continue;
      bool added;
      {
        std::unique_lock lock(droppedMu_);
        added = droppedExtra_.insert(*g).second;
      }
      // Another request may have dropped it meanwhile: logged once.
      if (added)
        base::Logf("providers: {} refused passthrough field {} as unsupported; dropped for this provider", name_,
                   base::Quote(*g));
      return true;
    }
  }
  return false;
}

ProviderResult OpenAICompatProvider::SendChat(const base::Context& ctx, const std::string& model,
                                              const Request& req) {
  attempt a = sendChatOnce(ctx, model, req);
  if (dropUnsupportedExtra(a, req)) a = sendChatOnce(ctx, model, req);
  return std::move(a.res);
}

ProviderResult OpenAICompatProvider::Send(const base::Context& ctx, const std::string& model,
                                          const std::string& prompt) {
  Request req;
  ChatMessage m;
  m.Role = "user";
  m.Content = prompt;
  req.Messages.push_back(std::move(m));
  return SendChat(ctx, model, req);
}

// ---------------------------------------------------------------------------
// Capacity

bool OpenAICompatProvider::probeSlots(const base::Context& ctx, const std::string& url) const {
  net::ClientRequest r;
  r.method = "GET";
  r.url = url;
  if (std::string key = currentKey(); !key.empty()) r.headers.Set("Authorization", "Bearer " + key);
  r.timeout = requestTimeout_;
  auto resp = client_.Do(ctx, r);
  // A probe that cannot tell never holds a route back.
  if (!resp || resp->status != 200) return true;
  auto body = resp->body->ReadAll(slotsBodyBytes);
  if (!body) return true;
  auto doc = base::ParseJSON(*body);
  if (!doc || !doc->is_array() || doc->empty()) return true;
  bool free = false;
  for (const json& slot : *doc) {
    auto sr = base::ObjectReader::Of(slot, "slot");
    if (!sr) return true;
    std::optional<bool> busy;
    if (!sr->Field("is_processing", busy)) return true;
    if (!busy.value_or(false)) free = true;
  }
  return free;
}

bool OpenAICompatProvider::WaitForCapacity(const base::Context& ctx, int64_t maxWaitMs) {
  if (tier_ != kTierLocal && !slotsProbe_) return true;
  if (maxWaitMs <= 0 && !slotsProbe_) return true;
  const std::string url = slotsURL();
  // Capped at a day so the deadline cannot overflow the clock.
  constexpr int64_t kMaxWaitMs = int64_t{24} * 3600 * 1000;
  base::Clock& clock = *clock_;
  const base::Duration deadline =
      clock.Monotonic() + std::chrono::milliseconds(std::clamp<int64_t>(maxWaitMs, 0, kMaxWaitMs));
  for (;;) {
    if (ctx.Done()) return false;
    // A probe cut short by the caller's own end says nothing about the
    // upstream; the caller is gone either way.
    if (probeSlots(ctx, url)) return !ctx.Done();
    if (maxWaitMs <= 0 || clock.Monotonic() >= deadline) return false;
    if (base::SleepContext(ctx, capacityPollInterval_, clock)) return false;
  }
}

int64_t internal::elapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vastolin::ai
