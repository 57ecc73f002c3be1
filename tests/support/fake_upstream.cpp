#include "support/fake_upstream.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "net/server.h"
#include "support/chat_history.h"
#include "support/chat_tools.h"

namespace vastolin::support {

// Named rather than anonymous: Impl's members use these types.
namespace fake_upstream_detail {

using nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

// Request bodies beyond this are refused with 413.
constexpr std::size_t kMaxRequestBody = std::size_t{64} << 20;
// Streamed or buffered answer text beyond this cannot be configured.
constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;
// Distinct recipe texts whose prepared replies are kept; beyond it a recipe is
// prepared per request and not counted.
constexpr std::size_t kMaxCachedRecipes = 1024;
// "T" and 19 digits of nanoseconds.
constexpr std::size_t kStampBytes = 20;
constexpr std::string_view kDoneEvent = "data: [DONE]\n\n";
constexpr std::string_view kCompletionID = "chatcmpl-fake";
constexpr std::int64_t kCreated = 1700000000;

struct FaultName {
  std::string_view name;
  UpstreamFault fault;
};
constexpr FaultName kFaultNames[] = {
    {"none", UpstreamFault::None},
    {"reset_mid_body", UpstreamFault::ResetMidBody},
    {"stall_before_headers", UpstreamFault::StallBeforeHeaders},
    {"stall_mid_stream", UpstreamFault::StallMidStream},
    {"malformed_event", UpstreamFault::MalformedEvent},
    {"no_done", UpstreamFault::NoDone},
    {"rate_limited", UpstreamFault::RateLimited},
    {"quota", UpstreamFault::Quota},
    {"quota_400", UpstreamFault::QuotaBadRequest},
    {"server_error", UpstreamFault::ServerError},
    {"tool_calls", UpstreamFault::ToolCalls},
    {"text_tool_call", UpstreamFault::TextToolCall},
    {"blank_content", UpstreamFault::BlankContent},
    // --- Answers that end short.
    {"length", UpstreamFault::Length},
    {"content_filter", UpstreamFault::ContentFilter},
};

std::string_view faultName(UpstreamFault f) {
  for (const auto& n : kFaultNames)
    if (n.fault == f) return n.name;
  return "none";
}

base::Result<std::int64_t> recipeNumber(std::string_view key, std::string_view value, std::int64_t lo,
                                      std::int64_t hi) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size())
    return base::Fail(base::Errorf("behaviour {}: {:?} is not a whole number", key, value));
  if (v < lo || v > hi) return base::Fail(base::Errorf("behaviour {}: {} is outside {}..{}", key, v, lo, hi));
  return v;
}

// Path segments are sent as they are; anything but unreserved characters
// and the recipe's own "," and "=" is percent-encoded, so a route name can
// never add a segment.
std::string escapeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == ',' || c == '=';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Whether a chat request asks for an event stream: the first "stream" member
// name whose value is true. A string holding the same text has its quotes
// escaped and never matches; a nested "stream" member would, which no
// client of this fake sends.
bool wantsStream(std::string_view body) {
  constexpr std::string_view kKey = "\"stream\"";
  std::size_t pos = 0;
  while ((pos = body.find(kKey, pos)) != std::string_view::npos) {
    std::size_t i = pos + kKey.size();
    auto skip = [&] {
      while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
    };
    skip();
    if (i < body.size() && body[i] == ':') {
      ++i;
      skip();
      return body.substr(i, 4) == "true";
    }
    pos = i;
  }
  return false;
}

std::string compact(const ordered_json& v) {
  return base::MustWriteJSON(v, base::JSONWriteOptions{.indent = 0, .escape_html = false});
}

std::string errorBody(std::string_view message, std::string_view type, std::string_view code) {
  ordered_json e = {{"message", message}, {"type", type}};
  e["code"] = code.empty() ? ordered_json(nullptr) : ordered_json(code);
  return compact(ordered_json{{"error", e}});
}

// n bytes of white space: blanks, with a line feed closing every 8.
std::string blanks(std::size_t n) {
  std::string out(n, ' ');
  for (std::size_t i = 7; i < n; i += 8) out[i] = '\n';
  return out;
}

// Readable filler text of n bytes: letters and spaces only, so it needs no
// escaping and never looks like markup.
std::string filler(std::size_t n) {
  static constexpr std::string_view kWords = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do ";
  std::string out;
  out.reserve(n);
  while (out.size() < n) out += kWords.substr(0, std::min(kWords.size(), n - out.size()));
  return out;
}

ordered_json usageJSON(int completionTokens) {
  return {{"prompt_tokens", kFakePromptTokens},
          {"completion_tokens", completionTokens},
          {"total_tokens", kFakePromptTokens + completionTokens}};
}

ordered_json chunkJSON(const std::string& model, ordered_json delta, ordered_json finish) {
  ordered_json choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}};
  return {{"id", kCompletionID},
          {"object", "chat.completion.chunk"},
          {"created", kCreated},
          {"model", model},
          {"choices", ordered_json::array({std::move(choice)})}};
}

std::string event(const ordered_json& chunk) { return "data: " + compact(chunk) + "\n\n"; }

constexpr std::string_view kMarkupCall = R"(<tool_call>{"name":"x","arguments":{}}</tool_call>)";

// One piece of a streamed reply.
struct StreamItem {
  std::string text;
  std::size_t stampAt = std::string::npos;  // offset of the content to stamp
};

// Everything a behaviour answers, built once.
struct Prepared {
  UpstreamBehaviour b;
  // Error faults: the same for both kinds of request.
  int errorStatus = 0;
  std::string errorBody;
  std::string retryAfter;
  // Buffered.
  std::string completion;
  std::string models;  // the model list
  // Streamed: the whole reply in order; the first `cut` items go out before
  // a mid-body fault; `total` is the size of all of them.
  std::vector<StreamItem> stream;
  std::size_t cut = 0;
  std::size_t total = 0;
  // checksBody: the same answer for a request that asks for JSON; none
  // for the faults that answer no text.
  std::shared_ptr<const Prepared> asJSON;
};

// A text answer may be given as JSON (checksBody).
bool answersText(UpstreamFault f) {
  return f != UpstreamFault::ToolCalls && f != UpstreamFault::TextToolCall && f != UpstreamFault::BlankContent;
}

// The id of the i-th call (from 0) of a ToolCalls answer.
std::string callID(int i) { return i == 0 ? std::string("call_fake") : fmt::format("call_fake_{}", i + 1); }

// asJSON: the answer's text is the JSON object {"text": the text}.
std::shared_ptr<const Prepared> prepare(const UpstreamBehaviour& b, bool asJSON = false) {
  auto p = std::make_shared<Prepared>();
  p->b = b;
  const int events = std::max(0, b.events);
  p->models = compact(ordered_json{
      {"object", "list"},
      {"data", ordered_json::array(
                   {{{"id", b.model}, {"object", "model"}, {"created", kCreated}, {"owned_by", "fake-upstream"}}})}});
  auto message = [&](std::string_view own) { return b.errorMessage.empty() ? own : std::string_view(b.errorMessage); };
  switch (b.fault) {
    case UpstreamFault::RateLimited:
      p->errorStatus = 429;
      p->errorBody = errorBody(message("rate limit reached for requests, retry later"), "rate_limit_error",
                               "rate_limit_exceeded");
      p->retryAfter = std::to_string(b.retryAfterSeconds);
      return p;
    case UpstreamFault::Quota:
      p->errorStatus = 402;
      p->errorBody = errorBody(message("insufficient quota: add credits to continue"), "insufficient_quota",
                               "insufficient_quota");
      return p;
    case UpstreamFault::QuotaBadRequest:
      p->errorStatus = 400;
      p->errorBody = errorBody(message("You exceeded your current quota, please check your plan and billing details."),
                               "insufficient_quota", "insufficient_quota");
      return p;
    case UpstreamFault::ServerError:
      p->errorStatus = b.status;
      p->errorBody = errorBody(message("the fake upstream failed on purpose"), "server_error", "");
      return p;
    default: break;
  }

  // --- Answers that end short: the text as far as it came, and why.
  const int answered = b.fault == UpstreamFault::ContentFilter ? (events + 1) / 2 : events;
  const std::string textFinish = b.fault == UpstreamFault::Length          ? "length"
                                 : b.fault == UpstreamFault::ContentFilter ? "content_filter"
                                                                           : "stop";
  // --- End of the answers that end short.
  const std::size_t textBytes = static_cast<std::size_t>(answered) * b.eventBytes;
  const std::string plainText = b.fault == UpstreamFault::BlankContent ? blanks(textBytes) : filler(textBytes);
  const std::string toolArgs = compact(ordered_json{{"text", plainText}});
  const std::string text = asJSON ? toolArgs : plainText;
  const int completionTokens = std::max(1, answered);
  if (b.checksBody && !asJSON && answersText(b.fault)) p->asJSON = prepare(b, true);

  // Buffered answer.
  {
    ordered_json message = {{"role", "assistant"}};
    std::string finish = textFinish;
    if (b.fault == UpstreamFault::ToolCalls) {
      message["content"] = nullptr;
      ordered_json calls = ordered_json::array();
      for (int c = 0; c < b.calls; ++c)
        calls.push_back(
            {{"id", callID(c)}, {"type", "function"}, {"function", {{"name", kFakeToolName}, {"arguments", toolArgs}}}});
      message["tool_calls"] = std::move(calls);
      finish = "tool_calls";
    } else if (b.fault == UpstreamFault::TextToolCall) {
      message["content"] = kMarkupCall;
    } else {
      message["content"] = text;
    }
    ordered_json choice = {{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}};
    p->completion = compact(ordered_json{{"id", kCompletionID},
                                         {"object", "chat.completion"},
                                         {"created", kCreated},
                                         {"model", b.model},
                                         {"choices", ordered_json::array({std::move(choice)})},
                                         {"usage", usageJSON(completionTokens)}});
    if (b.fault == UpstreamFault::MalformedEvent) p->completion.resize(p->completion.size() / 2);
  }

  // Streamed answer.
  auto& s = p->stream;
  std::string finish = textFinish;
  s.push_back({event(chunkJSON(b.model, {{"role", "assistant"}, {"content", ""}}, nullptr))});
  if (b.fault == UpstreamFault::ToolCalls) {
    finish = "tool_calls";
    // Each call's arguments in `events` fragments (one at least), the calls
    // one after the other; a call's first fragment carries its id and name.
    const int pieces = std::max(1, events);
    const std::size_t step = (toolArgs.size() + pieces - 1) / pieces;
    for (int c = 0; c < b.calls; ++c) {
      for (int i = 0; i < pieces; ++i) {
        const std::size_t from = std::min(toolArgs.size(), static_cast<std::size_t>(i) * step);
        ordered_json fn = {{"arguments", toolArgs.substr(from, step)}};
        ordered_json call = {{"index", c}};
        if (i == 0) {
          call["id"] = callID(c);
          call["type"] = "function";
          fn = {{"name", kFakeToolName}, {"arguments", toolArgs.substr(from, step)}};
        }
        call["function"] = std::move(fn);
        s.push_back({event(chunkJSON(b.model, {{"tool_calls", ordered_json::array({std::move(call)})}}, nullptr))});
      }
    }
    p->cut = s.size() - static_cast<std::size_t>(pieces * b.calls) / 2;
  } else if (b.fault == UpstreamFault::TextToolCall) {
    s.push_back({event(chunkJSON(b.model, {{"content", kMarkupCall}}, nullptr))});
    p->cut = s.size();
  } else {
    const std::size_t half = (static_cast<std::size_t>(answered) + 1) / 2;
    // As JSON, the text is longer than the events' bytes: it is cut into
    // as many pieces, and not stamped.
    const std::size_t step =
        asJSON && answered > 0 ? (text.size() + static_cast<std::size_t>(answered) - 1) / answered : b.eventBytes;
    for (int i = 0; i < answered; ++i) {
      const std::size_t from = std::min(text.size(), static_cast<std::size_t>(i) * step);
      const std::string piece = text.substr(from, step);
      StreamItem item{event(chunkJSON(b.model, {{"content", piece}}, nullptr))};
      if (b.stampEvents && !asJSON) item.stampAt = item.text.find("\"content\":\"") + 11;
      s.push_back(std::move(item));
      if (static_cast<std::size_t>(i) + 1 == half) p->cut = s.size();
      if (b.fault == UpstreamFault::MalformedEvent && static_cast<std::size_t>(i) + 1 == half)
        s.push_back({"data: {\"id\":\"chatcmpl-fake\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\n\n"});
    }
    if (answered == 0) p->cut = s.size();
  }
  if (b.fault == UpstreamFault::NoDone) {
    ordered_json usageOnly = chunkJSON(b.model, ordered_json::object(), nullptr);
    usageOnly["choices"] = ordered_json::array();
    usageOnly["usage"] = usageJSON(completionTokens);
    s.push_back({event(usageOnly)});
  } else {
    ordered_json last = chunkJSON(b.model, ordered_json::object(), finish);
    last["usage"] = usageJSON(completionTokens);
    s.push_back({event(last)});
    s.push_back({std::string(kDoneEvent)});
  }
  for (const auto& item : s) p->total += item.text.size();
  return p;
}

// --- Answers that end short.
// The request's "max_tokens" when it is a whole number from 0 below a
// billion (more than any answer of this fake), else none.
std::optional<std::int64_t> maxTokensOf(std::string_view body) {
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("max_tokens");
  if (it == doc.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!(v >= 0 && v < 1e9) || std::floor(v) != v) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// The reply to one request: a length fault whose request allows fewer
// tokens than the upstream's own limit is cut at the request's.
std::shared_ptr<const Prepared> replyFor(std::shared_ptr<const Prepared> p, std::string_view body) {
  if (p->b.fault != UpstreamFault::Length) return p;
  const std::optional<std::int64_t> max = maxTokensOf(body);
  if (!max || *max >= p->b.events) return p;
  UpstreamBehaviour cut = p->b;
  cut.events = static_cast<int>(*max);
  return prepare(cut);
}
// --- End of the answers that end short.

// A route's behaviour and what it saw.
struct RouteState {
  std::atomic<int> requests{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> streamed{0};
  mutable std::mutex mu;
  std::shared_ptr<const Prepared> prepared;  // guarded by mu
  std::string lastBody;                      // guarded by mu

  std::shared_ptr<const Prepared> current() const {
    std::lock_guard lock(mu);
    return prepared;
  }
};

enum class Outcome { Complete, Gone };

void setJSON(net::ResponseWriter& w, std::size_t length) {
  auto& h = w.Header();
  h.Set("Content-Type", "application/json");
  h.Set("Content-Length", std::to_string(length));
}

Outcome writeAll(net::ResponseWriter& w, std::string_view data) {
  if (w.Write(data)) return Outcome::Gone;
  if (w.Flush()) return Outcome::Gone;
  return Outcome::Complete;
}

// Waits until the request ends: the client went away or the server stops.
Outcome stall(const base::Context& ctx) {
  ctx.Wait();
  return Outcome::Gone;
}

Outcome answerBuffered(net::ResponseWriter& w, const base::Context& ctx, const Prepared& p) {
  const std::string& body = p.completion;
  switch (p.b.fault) {
    case UpstreamFault::ResetMidBody:
    case UpstreamFault::StallMidStream: {
      // Declares the whole body, sends half of it.
      setJSON(w, body.size());
      if (writeAll(w, std::string_view(body).substr(0, body.size() / 2)) == Outcome::Gone) return Outcome::Gone;
      if (p.b.fault == UpstreamFault::StallMidStream) return stall(ctx);
      return Outcome::Complete;
    }
    default:
      setJSON(w, body.size());
      return writeAll(w, body);
  }
}

// Counts the stream items written and flushed in `written`.
Outcome answerStream(net::ResponseWriter& w, const base::Context& ctx, const Prepared& p, std::atomic<int>& written) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  const bool midFault = p.b.fault == UpstreamFault::ResetMidBody || p.b.fault == UpstreamFault::StallMidStream;
  // A declared length the reply never reaches makes the close a broken body
  // rather than a clean end.
  if (p.b.fault == UpstreamFault::ResetMidBody) h.Set("Content-Length", std::to_string(p.total));
  const std::size_t n = midFault ? p.cut : p.stream.size();
  const auto gap = p.b.eventGap;
  // A blank answer without gaps goes in one write, so that the gateway
  // reads it whole however loaded the machine: the hold's time that a
  // gateway grants a stream cannot run out between its events.
  if (p.b.fault == UpstreamFault::BlankContent && gap.count() == 0 && !p.b.holdEnd && !p.b.stampEvents) {
    std::string all;
    for (std::size_t i = 0; i < n; ++i) all += p.stream[i].text;
    if (ctx.Done() || w.Write(all) || w.Flush()) return Outcome::Gone;
    written.fetch_add(static_cast<int>(n), std::memory_order_relaxed);
    return Outcome::Complete;
  }
  std::string stamped;
  // The held end is the finishing chunk with "[DONE]" after it: a gateway
  // ends its client's stream at the finish and its usage already.
  const std::size_t holdAt =
      p.stream.size() - (p.stream.size() >= 2 && p.stream.back().text == kDoneEvent ? 2 : 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && gap.count() > 0 && ctx.WaitFor(gap)) return Outcome::Gone;
    if (i == holdAt && p.b.holdEnd)
      while (!p.b.holdEnd->Done())
        if (ctx.WaitFor(std::chrono::milliseconds(10))) return Outcome::Gone;
    if (ctx.Done()) return Outcome::Gone;
    const StreamItem& item = p.stream[i];
    std::string_view text = item.text;
    if (item.stampAt != std::string::npos) {
      stamped = item.text;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
      fmt::format_to_n(stamped.data() + item.stampAt, kStampBytes, "T{:019d}", ns);
      text = stamped;
    }
    if (w.Write(text) || w.Flush()) return Outcome::Gone;
    written.fetch_add(1, std::memory_order_relaxed);
  }
  if (p.b.fault == UpstreamFault::StallMidStream) return stall(ctx);
  return Outcome::Complete;
}

void replyJSON(net::ResponseWriter& w, int status, const std::string& body) {
  setJSON(w, body.size());
  w.WriteHeader(status);
  (void)w.Write(body);
}

// ---------------------------------------------------------------------------
// Reading a request as the official API does (checksBody)

struct APIReading {
  std::string refusal;  // the 400 body of a history the API refuses; empty when it takes it
  bool wantsJSON = false;
};

APIReading readAsTheAPIDoes(std::string_view body) {
  APIReading read;
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return read;
  read.refusal = chatToolsRefusal(doc);
  if (auto messages = doc.find("messages"); read.refusal.empty() && messages != doc.end())
    if (std::string problem = chatHistoryProblem(*messages); !problem.empty())
      read.refusal = chatHistoryRefusal(problem);
  if (auto format = doc.find("response_format"); format != doc.end() && format->is_object()) {
    auto type = format->find("type");
    read.wantsJSON = type != format->end() && (*type == "json_schema" || *type == "json_object");
  }
  return read;
}

// ---- A context window: the refusal of a request longer than the window.

// The tokens of a request body of n bytes, a token for every four.
std::int64_t bodyTokens(std::size_t n) { return static_cast<std::int64_t>((n + 3) / 4); }

// The refusal of a request of `tokens` tokens by a window of `window`, as a
// real upstream words it.
std::string contextExceededBody(int window, std::int64_t tokens) {
  return errorBody(fmt::format("This model's maximum context length is {} tokens. However, your messages resulted "
                               "in {} tokens. Please reduce the length of the messages.",
                               window, tokens),
                   "invalid_request_error", "context_length_exceeded");
}

// ---- End of the context window.

}  // namespace fake_upstream_detail

using namespace fake_upstream_detail;

// ---------------------------------------------------------------------------
// Behaviour recipes

base::Result<UpstreamBehaviour> parseBehaviour(std::string_view recipe) {
  UpstreamBehaviour b;
  std::size_t pos = 0;
  while (pos < recipe.size()) {
    std::size_t comma = recipe.find(',', pos);
    if (comma == std::string_view::npos) comma = recipe.size();
    const std::string_view item = recipe.substr(pos, comma - pos);
    pos = comma + 1;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) return base::Fail(base::Errorf("behaviour: {:?} is not key=value", item));
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    if (key == "fault") {
      bool found = false;
      for (const auto& n : kFaultNames) {
        if (n.name == value) {
          b.fault = n.fault;
          found = true;
        }
      }
      if (!found) return base::Fail(base::Errorf("behaviour fault: unknown fault {:?}", value));
      continue;
    }
    base::Result<std::int64_t> v;
    if (key == "events") {
      v = recipeNumber(key, value, 0, 1'000'000);
      if (v) b.events = static_cast<int>(*v);
    } else if (key == "event_bytes") {
      v = recipeNumber(key, value, 0, std::int64_t{1} << 20);
      if (v) b.eventBytes = static_cast<std::size_t>(*v);
    } else if (key == "delay_ms") {
      v = recipeNumber(key, value, 0, 3'600'000);
      if (v) b.delay = std::chrono::milliseconds(*v);
    } else if (key == "gap_us") {
      v = recipeNumber(key, value, 0, 60'000'000);
      if (v) b.eventGap = std::chrono::microseconds(*v);
    } else if (key == "retry_after") {
      v = recipeNumber(key, value, 0, 86'400);
      if (v) b.retryAfterSeconds = static_cast<int>(*v);
    } else if (key == "status") {
      v = recipeNumber(key, value, 400, 599);
      if (v) b.status = static_cast<int>(*v);
    } else if (key == "stamp") {
      v = recipeNumber(key, value, 0, 1);
      if (v) b.stampEvents = *v == 1;
    } else if (key == "calls") {
      v = recipeNumber(key, value, 1, 16);
      if (v) b.calls = static_cast<int>(*v);
    } else if (key == "checks") {
      v = recipeNumber(key, value, 0, 1);
      if (v) b.checksBody = *v == 1;
    } else if (key == "context_tokens") {
      v = recipeNumber(key, value, 0, 10'000'000);
      if (v) b.contextTokens = static_cast<int>(*v);
    } else if (key == "model") {
      const bool ok = !value.empty() && value.size() <= 128 &&
                      std::all_of(value.begin(), value.end(), [](unsigned char c) {
                        return std::isalnum(c) || c == '.' || c == '_' || c == '-';
                      });
      if (!ok) return base::Fail(base::Errorf("behaviour model: {:?} is not a model name", value));
      b.model = std::string(value);
      continue;
    } else {
      return base::Fail(base::Errorf("behaviour: unknown key {:?}", key));
    }
    if (!v) return base::Fail(v.error());
  }
  if (static_cast<std::uint64_t>(b.events) * b.eventBytes > kMaxAnswerBytes)
    return base::Fail(base::Errorf("behaviour: events times event_bytes is above {} bytes", kMaxAnswerBytes));
  if (b.stampEvents && b.eventBytes < kStampBytes)
    return base::Fail(base::Errorf("behaviour: stamp needs event_bytes of {} at least", kStampBytes));
  return b;
}

std::string formatBehaviour(const UpstreamBehaviour& b) {
  return fmt::format(
      "fault={},events={},event_bytes={},delay_ms={},gap_us={},retry_after={},status={},stamp={},context_tokens={},"
      "model={},calls={},checks={}",
      faultName(b.fault), b.events, b.eventBytes, b.delay.count(), b.eventGap.count(), b.retryAfterSeconds, b.status,
      b.stampEvents ? 1 : 0, b.contextTokens, b.model, b.calls, b.checksBody ? 1 : 0);
}

// ---------------------------------------------------------------------------
// The server

struct FakeUpstream::Impl {
  std::string addr;
  mutable std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<RouteState>, std::less<>> routes;  // by escaped name; guarded by mu
  std::map<std::string, std::shared_ptr<RouteState>, std::less<>> recipes;   // by escaped text; guarded by mu
  std::string notFound;
  std::unique_ptr<net::Server> server;  // last: stopped before the maps go
  std::thread serveThread;

  std::shared_ptr<RouteState> find(const std::map<std::string, std::shared_ptr<RouteState>, std::less<>>& m,
                                   std::string_view key) const {
    std::shared_lock lock(mu);
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second;
  }

  // A configured route by name, else the recipe URL of that text.
  std::shared_ptr<RouteState> lookup(std::string_view route) const {
    const std::string key = escapeSegment(route);
    if (auto s = find(routes, key)) return s;
    return find(recipes, key.empty() ? std::string_view("default") : std::string_view(key));
  }

  // The state of a recipe URL, made on first use; an error for a bad recipe.
  base::Result<std::shared_ptr<RouteState>> recipeState(std::string_view escaped) {
    if (auto s = find(recipes, escaped)) return s;
    std::string decoded;
    if (escaped != "default") {
      // Only a recipe's own characters may be in it; anything escaped is bad.
      if (escaped.find('%') != std::string_view::npos)
        return base::Fail(base::Errorf("behaviour: {:?} holds characters no recipe uses", escaped));
      decoded = std::string(escaped);
    }
    auto b = parseBehaviour(decoded);
    if (!b) return base::Fail(b.error());
    auto state = std::make_shared<RouteState>();
    state->prepared = prepare(*b);
    std::unique_lock lock(mu);
    if (recipes.size() >= kMaxCachedRecipes) return state;
    auto [it, fresh] = recipes.try_emplace(std::string(escaped), state);
    return it->second;
  }

  void handle(net::ResponseWriter& w, net::Request& r) {
    // "/r/<name>/v1/..." or "/s/<recipe>/v1/...".
    std::string_view path = r.EscapedPath();
    const bool byRoute = path.starts_with("/r/");
    if (!byRoute && !path.starts_with("/s/")) return replyJSON(w, 404, notFound);
    path.remove_prefix(3);
    const std::size_t slash = path.find('/');
    if (slash == 0 || slash == std::string_view::npos) return replyJSON(w, 404, notFound);
    const std::string_view name = path.substr(0, slash);
    const std::string_view rest = path.substr(slash);
    const bool chat = rest == "/v1/chat/completions";
    const bool counts = rest == "/v1/requests";
    if (!chat && !counts && rest != "/v1/models") return replyJSON(w, 404, notFound);

    std::shared_ptr<RouteState> state;
    if (byRoute) {
      state = find(routes, name);
      if (!state) return replyJSON(w, 404, notFound);
    } else {
      auto s = recipeState(name);
      if (!s) return replyJSON(w, 400, errorBody(s.error().Message(), "invalid_request_error", "bad_behaviour"));
      state = std::move(*s);
    }

    if (counts) return replyJSON(w, 200, compact(ordered_json{{"requests", state->requests.load()}}));
    if (!chat) {
      if (r.Method() != "GET" && r.Method() != "HEAD") {
        w.Header().Set("Allow", "GET, HEAD");
        return replyJSON(w, 405, errorBody("method not allowed", "invalid_request_error", ""));
      }
      return replyJSON(w, 200, state->current()->models);
    }
    if (r.Method() != "POST") {
      w.Header().Set("Allow", "POST");
      return replyJSON(w, 405, errorBody("method not allowed", "invalid_request_error", ""));
    }

    state->requests.fetch_add(1, std::memory_order_relaxed);
    auto body = r.ReadBody(kMaxRequestBody);
    if (!body) {
      if (body.error().Is(net::ErrBodyTooLarge))
        return replyJSON(w, 413, errorBody("request body too large", "invalid_request_error", ""));
      state->cancelled.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const bool stream = wantsStream(*body);
    const std::int64_t tokens = bodyTokens(body->size());
    std::shared_ptr<const Prepared> p;
    {
      std::lock_guard lock(state->mu);
      p = replyFor(state->prepared, *body);
      // A body still to be read is copied; the fast path gives its own away.
      if (p->b.checksBody)
        state->lastBody = *body;
      else
        state->lastBody.swap(*body);
    }
    if (p->b.checksBody) {
      const auto read = readAsTheAPIDoes(*body);
      if (!read.refusal.empty()) return replyJSON(w, 400, read.refusal);
      if (read.wantsJSON && p->asJSON) p = p->asJSON;
    }

    const base::Context& ctx = r.Context();
    Outcome out = Outcome::Complete;
    if (p->b.delay.count() > 0 && ctx.WaitFor(p->b.delay)) {
      out = Outcome::Gone;
    } else if (p->b.fault == UpstreamFault::StallBeforeHeaders) {
      out = stall(ctx);
    } else if (p->b.contextTokens > 0 && tokens > p->b.contextTokens) {
      const std::string refusal = contextExceededBody(p->b.contextTokens, tokens);
      setJSON(w, refusal.size());
      w.WriteHeader(400);
      out = writeAll(w, refusal);
    } else if (p->errorStatus != 0) {
      if (!p->retryAfter.empty()) w.Header().Set("Retry-After", p->retryAfter);
      setJSON(w, p->errorBody.size());
      w.WriteHeader(p->errorStatus);
      out = writeAll(w, p->errorBody);
    } else if (stream) {
      out = answerStream(w, ctx, *p, state->streamed);
    } else {
      out = answerBuffered(w, ctx, *p);
    }
    if (out == Outcome::Gone) state->cancelled.fetch_add(1, std::memory_order_relaxed);
  }
};

FakeUpstream::FakeUpstream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<FakeUpstream>> FakeUpstream::Start(std::string_view listen) {
  auto impl = std::make_unique<Impl>();
  impl->notFound = errorBody("no such route on the fake upstream", "invalid_request_error", "not_found");
  Impl* raw = impl.get();
  net::ServerSettings settings;  // no error log: nothing is logged per request
  impl->server = std::make_unique<net::Server>([raw](net::ResponseWriter& w, net::Request& r) { raw->handle(w, r); },
                                               std::move(settings));
  if (base::Error err = impl->server->Listen(listen)) return base::Fail(base::Errorf("fake upstream: {}", err));
  impl->addr = impl->server->Addr();
  impl->serveThread = std::thread([raw] { (void)raw->server->Serve(); });
  return std::unique_ptr<FakeUpstream>(new FakeUpstream(std::move(impl)));
}

FakeUpstream::~FakeUpstream() {
  // No grace: stalled replies end with their cancelled contexts.
  (void)impl_->server->Shutdown(base::Duration::zero());
  if (impl_->serveThread.joinable()) impl_->serveThread.join();
  impl_->server.reset();
}

std::string FakeUpstream::baseURL(std::string_view route) const {
  return fmt::format("http://{}/r/{}/v1", impl_->addr, escapeSegment(route));
}

std::string FakeUpstream::recipeURL(std::string_view recipe) const {
  return fmt::format("http://{}/s/{}/v1", impl_->addr, recipe.empty() ? std::string("default") : escapeSegment(recipe));
}

std::string FakeUpstream::refusedURL() {
  // Bound but never listening: connections are refused, and no other socket
  // can take the port while this one holds it.
  static const std::string url = [] {
    int port = 1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sa;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        port = ntohs(sa.sin_port);
      } else {
        ::close(fd);
      }
    }
    return fmt::format("http://127.0.0.1:{}/v1", port);
  }();
  return url;
}

void FakeUpstream::setRoute(std::string route, UpstreamBehaviour b) {
  auto p = prepare(b);
  std::string key = escapeSegment(route);
  std::shared_ptr<RouteState> state;
  {
    std::unique_lock lock(impl_->mu);
    auto& slot = impl_->routes[key];
    if (!slot) slot = std::make_shared<RouteState>();
    state = slot;
  }
  std::lock_guard lock(state->mu);
  state->prepared = std::move(p);
}

int FakeUpstream::requests(std::string_view route) const {
  auto s = impl_->lookup(route);
  return s ? s->requests.load() : 0;
}

int FakeUpstream::streamedItems(std::string_view route) const {
  auto s = impl_->lookup(route);
  return s ? s->streamed.load() : 0;
}

int FakeUpstream::cancelled(std::string_view route) const {
  auto s = impl_->lookup(route);
  return s ? s->cancelled.load() : 0;
}

std::string FakeUpstream::lastBody(std::string_view route) const {
  auto s = impl_->lookup(route);
  if (!s) return {};
  std::lock_guard lock(s->mu);
  return s->lastBody;
}

std::string FakeUpstream::addr() const { return impl_->addr; }

}  // namespace vastolin::support
