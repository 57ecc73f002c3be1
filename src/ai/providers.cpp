// The buffered side of the OpenAI-compatible upstream client: construction,
// the key ring, the request body, the buffered send with its one resend
// without a refused pass-through field (or with it under the name the
// refusal asked for), the completion parse and the
// "/slots" capacity wait. The streamed send lives in providers_stream.cpp;
// what a failed answer makes of either send's result, in
// upstream_failure.h.
#include "ai/providers.h"
#include "ai/providers_internal.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

#include "ai/answer_reader.h"
#include "ai/chat_wire.h"
#include "ai/model.h"
#include "ai/upstream_failure.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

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

constexpr std::string_view kOpenAIHost = "api.openai.com";
constexpr std::string_view kRedacted = "[redacted]";

bool modeledBodyKey(std::string_view name) {
  return std::find(kModeledBodyKeys.begin(), kModeledBodyKeys.end(), name) != kModeledBodyKeys.end();
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}




}  // namespace

// ---------------------------------------------------------------------------
// Building blocks of the sends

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
  const bool streamOptionsDropped = streamOptionsDropped_.load();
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
      if (k == "stream_options" && streamOptionsDropped) continue;
      const std::string* name = &k;
      if (auto renamed = renamedExtra_.find(k); renamed != renamedExtra_.end()) {
        // The client's own member of the new name stands over the moved one.
        if (req.Extra.count(renamed->second) != 0 || droppedExtra_.count(renamed->second) != 0) continue;
        name = &renamed->second;
      }
      if (base::Error err = put(*name, v)) return base::Fail(err);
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
    if (!streamOptionsDropped) members["stream_options"] = R"({"include_usage":true})";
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
    res.Failure = FailureClass::Inconclusive;
    return a;
  }
  net::ClientRequest creq = newRequest(std::move(*body), "application/json");
  creq.timeout = requestTimeout_;

  const auto start = std::chrono::steady_clock::now();
  auto resp = client_.Do(ctx, std::move(creq));
  if (!resp) {
    res.Err = unavailable(resp.error());
    res.Failure = transportClass(resp.error());
    return a;
  }
  const int status = resp->status;
  res.HTTPStatus = status;
  const std::string upstreamModel = ResolveUpstreamModel(model, defaultModel_);
  if (statusSpeaksAlone(status)) {
    // Only the few words that may outrank the status are waited for.
    net::ResponseBody& body = *resp->body;
    const std::optional<std::string> spoken =
        speakingWords([&body](size_t max, base::Duration wait) { return body.Read(max, wait); }, speakingWordsWait_);
    body.Close();
    if (failOnStatus(res, name_, resp->headers, base::Now(),
                     spoken ? std::optional<std::string_view>(*spoken) : std::nullopt))
      return a;
    a.refusedBody =
        failOnRefusal(res, name_, "request", *spoken, quoteBody(*spoken), !req.Extra.empty(), upstreamModel);
    noteRefusal(a, req, *spoken);
    return a;
  }
  auto raw = resp->body->ReadAll(maxAnswerBodyBytes);
  resp->body->Close();
  if (!raw) {
    if (raw.error().Is(net::ErrResponseTooLarge)) {
      failOnOversizedBody(res, name_, raw.error());
    } else if (!acceptedStatus(status)) {
      failOnBrokenBody(res, name_, raw.error());
    } else {
      res.Err = raw.error();
      res.Failure = bodyReadClass(raw.error());
    }
    return a;
  }

  if (acceptedStatus(status)) {
    auto parsed = ReadCompletion(*raw);
    if (mayBeErrorAnswer(parsed) && failOnErrorAnswer(res, name_, *raw, quoteBody(*raw), upstreamModel)) return a;
    if (!parsed) {
      res.Err = parsed.error();
      res.Failure = FailureClass::Inconclusive;
      return a;
    }
    res.Answer = std::move(*parsed);
    res.DurationMs = elapsedMs(start);
    res.CostUSD = CostOf(res.Answer.Usage.PromptTokens, res.Answer.Usage.CompletionTokens);
    // The counts stay with the failed attempt: the upstream may bill them.
    (void)failOnFailedFinish(res, name_, res.Answer.FinishReason);
    return a;
  }
  // 1xx, 3xx (never followed), 4xx other than 429.
  a.refusedBody = failOnRefusal(res, name_, "request", *raw, quoteBody(*raw), !req.Extra.empty(), upstreamModel);
  noteRefusal(a, req, *raw);
  return a;
}

void OpenAICompatProvider::noteRefusal(attempt& a, const Request& req, std::string_view body) const {
  // Read whatever the class: an upstream that takes the member under
  // another name is not refusing the request, and a later judgement of
  // the refusal must not keep it from being sent as the upstream asks.
  if (a.res.HTTPStatus == 400 && !req.Extra.empty()) a.renamed = renamedMemberOf(body);
}

bool OpenAICompatProvider::dropUnsupportedExtra(const attempt& a, const Request& req) {
  if (a.res.Failure != FailureClass::RequestFault || !a.res.Err || req.Extra.empty()) return false;
  const std::string& text = a.refusedBody.empty() ? a.res.Err.Message() : a.refusedBody;
  for (const std::string& field : refusedFields(text)) {
    if (modeledBodyKey(field) || req.Extra.count(field) == 0) continue;
    bool added;
    {
      std::unique_lock lock(droppedMu_);
      added = droppedExtra_.insert(field).second;
    }
    // Another request may have dropped it meanwhile: logged once.
    if (added)
      base::Logf("providers: {} refused passthrough field {} as unsupported; dropped for this provider", name_,
                 base::Quote(field));
    return true;
  }
  return false;
}

bool OpenAICompatProvider::dropRefusedStreamOptions(const attempt& a) {
  if (!a.streamOptionsRefused) return false;
  // Another request may have dropped it meanwhile: logged once.
  if (!streamOptionsDropped_.exchange(true))
    base::Logf("providers: {} refused \"stream_options\"; streams are sent without it for this provider", name_);
  return true;
}

bool OpenAICompatProvider::renameRefusedExtra(const attempt& a, const Request& req) {
  if (!a.renamed || !a.res.Err) return false;
  const auto& [from, to] = *a.renamed;
  if (modeledBodyKey(from) || modeledBodyKey(to) || req.Extra.count(from) == 0) return false;
  bool added;
  {
    std::unique_lock lock(droppedMu_);
    added = renamedExtra_.emplace(from, to).second;
  }
  // Another request may have moved it meanwhile: logged once.
  if (added)
    base::Logf("providers: {} refused passthrough field {} as unsupported; sent as {} for this provider", name_,
               base::Quote(from), base::Quote(to));
  return true;
}

ProviderResult OpenAICompatProvider::SendChat(const base::Context& ctx, const std::string& model,
                                              const Request& req) {
  attempt a = sendChatOnce(ctx, model, req);
  // A refusal that names the member to use is read first: the value then
  // still reaches the upstream.
  if (renameRefusedExtra(a, req) || dropUnsupportedExtra(a, req)) a = sendChatOnce(ctx, model, req);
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

std::optional<std::string> internal::speakingWords(const boundedBodyRead& read, base::Duration wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::string spoken;
  while (spoken.size() <= maxSpeakingBodyBytes) {
    const auto left = std::chrono::duration_cast<base::Duration>(until - std::chrono::steady_clock::now());
    if (left <= base::Duration::zero()) return std::nullopt;
    auto r = read(maxSpeakingBodyBytes + 1 - spoken.size(), left);
    if (!r) return std::nullopt;
    if (r->empty()) return spoken;
    spoken += *r;
  }
  return std::nullopt;
}

std::vector<std::string> internal::refusedFields(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece input(text);
  std::string g1, g2, g3;
  while (RE2::FindAndConsume(&input, refusedFieldRe(), &g1, &g2, &g3))
    for (std::string* g : {&g1, &g2, &g3})
      if (!g->empty()) out.push_back(std::move(*g));
  return out;
}

int64_t internal::elapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vastolin::ai
