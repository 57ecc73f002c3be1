// A fast fake of an OpenAI-compatible upstream for the fault tests and the
// overhead benchmark: a real HTTP server (our own server layer) on 127.0.0.1
// that answers chat completions, buffered or as an event stream, with a
// behaviour per route: a delay before the headers, the number, size and
// spacing of the streamed events, and one fault (reset, stalls, a malformed
// event, a missing [DONE], 429, 402, 5xx, tool calls, a tool call written as
// text, an answer of blank content, an answer cut at its output limit or by
// the content filter).
//
// URLs, each a base URL as an upstream entry takes it:
//   /r/<route>/v1   a route configured with setRoute (unknown routes: 404)
//   /s/<recipe>/v1  a behaviour written in the URL itself (parseBehaviour)
// Under a base URL: "POST /chat/completions" ("stream":true in the body asks
// for an event stream), "GET /models", which lists the behaviour's model,
// and "GET /requests", which answers {"requests": N} with the count that
// requests() gives, for a client in another process.
//
// Replies are built once per behaviour; a request does no parsing beyond a
// scan for the stream flag (and, for the length fault alone, a reading of
// its "max_tokens"), and nothing is logged.
//
// Thread safety: every member function may be called from any thread while
// requests are served. The destructor stops the server; stalled replies end
// at once (they wait on their request's context), so it never hangs on them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vastolin::support {

// The model answers name and GET /models lists unless a behaviour names
// another.
inline constexpr std::string_view kFakeModel = "fake-model";
// The function named by the answers with tool calls (structured or as text).
inline constexpr std::string_view kFakeToolName = "x";
// Token counts in the usage of every answer that completes.
inline constexpr int kFakePromptTokens = 10;

enum class UpstreamFault {
  None,
  // Headers and part of the body, then the connection closes before the
  // declared length: streamed, half of the content events.
  ResetMidBody,
  // Nothing is sent until the client goes away or the server stops.
  StallBeforeHeaders,
  // Headers and half of the body (streamed: of the content events, flushed),
  // then silence until the client goes away or the server stops.
  StallMidStream,
  // Streamed: one line of broken JSON in the middle of good events, then the
  // rest and [DONE]. Buffered: a body that is not valid JSON.
  MalformedEvent,
  // Streamed: the content events and a usage chunk, then the body ends
  // without a finish_reason and without [DONE]. Buffered: a normal answer.
  NoDone,
  RateLimited,  // 429 with Retry-After: retryAfterSeconds
  Quota,        // 402, insufficient quota
  // 400 whose text says the quota is spent, as some upstreams answer.
  QuotaBadRequest,
  ServerError,  // status (400..599) with an error body
  // An answer with one structured call of kFakeToolName; streamed, its
  // arguments arrive in `events` fragments.
  ToolCalls,
  // An answer whose content is the call written as markup:
  // <tool_call>{"name":"x","arguments":{}}</tool_call> (one content event).
  TextToolCall,
  // A complete answer whose content is white space only, without a tool
  // call; streamed, `events` content events of `eventBytes` blanks each.
  BlankContent,
  // --- Answers that end short of their whole (finish reasons).
  // An answer cut at an output limit, as a real upstream cuts one: the
  // upstream's own limit is `events` tokens (one content event each), the
  // request's "max_tokens" when that is fewer; the answer ends there with
  // finish_reason "length" and that many completion tokens.
  Length,
  // An answer the content filter stopped: the first half of the `events`
  // content events (rounded up), then finish_reason "content_filter".
  ContentFilter,
  // --- End of the answers that end short.
};

struct UpstreamBehaviour {
  std::chrono::milliseconds delay{0};      // before the reply headers
  int events = 4;                          // streamed content events (buffered: one answer with the same text)
  std::size_t eventBytes = 16;             // content bytes per event
  std::chrono::microseconds eventGap{0};   // between events
  UpstreamFault fault = UpstreamFault::None;
  int retryAfterSeconds = 1;               // RateLimited
  int status = 500;                        // ServerError
  // Each streamed content event begins with "T" and the server's
  // CLOCK_MONOTONIC time in nanoseconds (19 digits) when it was written, so
  // a client on the same machine can tell how long every event took to
  // reach it. Needs eventBytes >= 20.
  bool stampEvents = false;
  // The model the answers name and the one GET /models lists.
  std::string model = std::string(kFakeModel);
  // The "message" of an error answer (RateLimited, Quota, QuotaBadRequest,
  // ServerError) in place of the fault's own; not part of a recipe.
  std::string errorMessage{};
  // ---- A context window.
  // When above 0, the request's length is checked as a real upstream checks
  // it against its context window: a chat request whose body holds more
  // tokens than this, counting a token for every four bytes (rounded up), is
  // refused in both modes with status 400 and the error body of an exceeded
  // context ("invalid_request_error", "context_length_exceeded"); shorter
  // ones get the behaviour's answer. Recipe key context_tokens.
  int contextTokens = 0;
  // ---- End of the context window.
  // When set, a stream writes all but its end (the finishing chunk and the
  // closing "[DONE]") and waits until this context ends (or its client
  // goes), so that a test, not the time, decides when streams may end; not
  // part of a recipe.
  std::optional<base::Context> holdEnd{};

  // ---- What a real upstream reads of a request (off by default: the
  // fast path parses nothing but the stream flag).
  // ToolCalls: the calls the answer makes side by side (1 to 16), each of
  // kFakeToolName under an id of its own: "call_fake", "call_fake_2", ...
  int calls = 1;
  // The body is read as the official API reads it: a history whose tool
  // messages do not answer the calls of the assistant message before them,
  // or whose calls go unanswered, is refused with its 400
  // (support/chat_history.h), and so is a "tool_choice" or
  // "parallel_tool_calls" without tools, or a tool that is not a named
  // function (support/chat_tools.h); a text answer to a request whose
  // "response_format" asks for JSON (type "json_schema" or "json_object")
  // is the JSON object {"text": the answer's text}, split into the same
  // number of events.
  bool checksBody = false;
};

// Reads "key=value,key=value" with the keys fault, events, event_bytes,
// delay_ms, gap_us, retry_after, status, stamp (0 or 1), context_tokens
// (0 to 10,000,000), model (letters, digits, ".", "_" and "-", 128 at
// most), calls and checks (0 or 1); the fault names
// are none, reset_mid_body, stall_before_headers, stall_mid_stream,
// malformed_event, no_done, rate_limited, quota, quota_400, server_error,
// tool_calls, text_tool_call, blank_content, length and content_filter.
// Omitted keys keep their
// defaults; an empty text is
// the default behaviour. Unknown keys, bad numbers and values out of range
// are errors.
base::Result<UpstreamBehaviour> parseBehaviour(std::string_view recipe);
// The recipe text of a behaviour, as parseBehaviour reads it back.
std::string formatBehaviour(const UpstreamBehaviour& b);

class FakeUpstream {
 public:
  // Listens on the address (an ephemeral loopback port by default) and serves
  // on a thread of its own.
  static base::Result<std::unique_ptr<FakeUpstream>> Start(std::string_view listen = "127.0.0.1:0");
  ~FakeUpstream();  // stops
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  // "http://127.0.0.1:PORT/r/<route>/v1" (the route percent-encoded).
  std::string baseURL(std::string_view route) const;
  // "http://127.0.0.1:PORT/s/<recipe>/v1"; an empty recipe is the default
  // behaviour.
  std::string recipeURL(std::string_view recipe) const;
  // A 127.0.0.1 URL whose port refuses connections: the port stays bound
  // (never listening) for the life of the process, so nothing else takes it.
  static std::string refusedURL();

  // Sets or replaces a route's behaviour; its counters and last body stay.
  void setRoute(std::string route, UpstreamBehaviour b);
  // Chat completion requests received on the route (or on the recipe URL of
  // that recipe text); model lists are not counted.
  int requests(std::string_view route) const;
  // Those of them whose client went away (or whose body could not be read)
  // before the answer was complete, stalled ones included once they end.
  int cancelled(std::string_view route) const;
  // The event-stream items (events and the closing lines) written and
  // flushed on the route so far, over all its requests.
  int streamedItems(std::string_view route) const;
  // The body of the route's latest chat completion request; empty if none.
  std::string lastBody(std::string_view route) const;
  std::string addr() const;  // "127.0.0.1:PORT"

 private:
  struct Impl;
  explicit FakeUpstream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vastolin::support
