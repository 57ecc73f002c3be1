// An upstream's answer as the gateway holds it: one value, made by one
// reader (answer_reader.h) from a buffered completion or from a stream of
// chunks alike, and read by every writer, guard and record. Beside it stand
// the decisions that every writer shares about it: which of its calls a
// client of each dialect is shown and under which id, why it ended in chat
// words, and whether it is blank for that client.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vastolin::ai {

// The JSON values that travel between a client and an upstream (tools and
// their schemas, the tool choice, pass-through members, content blocks,
// reasoning items, tool calls) keep their objects' members in the order in
// which they came: structured output is generated in the order of its
// schema's members. Members of the body itself go upstream by name.
using JSONMap = std::map<std::string, nlohmann::ordered_json>;

// The token counts of one answer; a cache or reasoning count is none when
// the upstream did not report it.
struct TokenUsage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  std::optional<int64_t> CachedPromptTokens{};
  std::optional<int64_t> CacheCreationTokens{};
  std::optional<int64_t> ReasoningTokens{};
  // The upstream's "prompt_tokens_details" and "completion_tokens_details"
  // as it gave them, in its member order, less the counts no answer can
  // hold and the members of a wrong type; none when it gave none.
  std::optional<nlohmann::ordered_json> PromptDetails{};
  std::optional<nlohmann::ordered_json> CompletionDetails{};

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// Finish reasons an upstream gives that the dialects tell their clients in
// words of their own: the answer was cut at its output limit, or withheld
// in part by the upstream's content filter.
inline constexpr std::string_view kFinishLength = "length";
inline constexpr std::string_view kFinishContentFilter = "content_filter";

// One tool call of an answer.
struct AnswerCall {
  // The upstream's id (a number as its text); empty when the call came
  // without one, or it came only after the call had begun in a stream,
  // when a client may already have been shown the call under Minted.
  std::string ID{};
  std::string Type{};       // "type"; empty when none
  std::string Name{};       // "function"."name"
  // "function"."arguments": a text as given, any other JSON value as its
  // JSON text, empty when absent or null.
  std::string Arguments{};
  // The call came with "function", or with no member of another type.
  bool Function = true;
  // The call's members as the upstream gave them, in its order, but for
  // "id" and "function"."arguments", which are the texts above.
  nlohmann::ordered_json Given = nlohmann::ordered_json::object();
  // The random tail of the id a call without one is shown under, drawn
  // once for the call, so every writer shows the same.
  std::string Minted{};

  friend bool operator==(const AnswerCall&, const AnswerCall&) = default;
};

// Whether a call as it came (a fragment, or the call its fragments
// gathered) is a function call: it came with "function", or with no member
// of another type (AnswerCall::Function).
template <class Came>
bool CameAsFunction(const Came& c) {
  return c.Function || c.Other.empty();
}

struct Answer {
  // The text of the served choice, as written (white space kept).
  std::string Text{};
  // The message's "refusal": the model declined, in its words.
  std::string Refusal{};
  // The message's reasoning members ("reasoning_content", "reasoning", and
  // "reasoning_details", the list a client sends back on its next turn) by
  // name, as given, and the choice's "logprobs" (none when absent).
  JSONMap Reasoning{};
  std::optional<nlohmann::ordered_json> Logprobs{};
  // The completion's members beside its choices that tell where the answer
  // came from ("citations", "search_results": what a search model's [1]
  // markers point at) by name, as given; a stream carries them in its
  // chunks, which its reader does not keep.
  JSONMap Sources{};
  // The message's "annotations" as given (a search model's url citations,
  // each over a span of the text); none when absent. A stream carries them
  // in its deltas, which its reader does not keep.
  std::optional<nlohmann::ordered_json> Annotations{};
  // The calls in the order they began.
  std::vector<AnswerCall> Calls{};
  // The served choice's "finish_reason", trimmed; empty when none.
  std::string FinishReason{};
  TokenUsage Usage{};

  friend bool operator==(const Answer&, const Answer&) = default;
};

// A random tail for Minted.
std::string MintCallTail();

// The dialect a client reads an answer in, as far as its calls go: what a
// client of each can be shown of a call differs, and so does what leaves it
// nothing.
enum class CallView { Chat, Responses, Anthropic };

// Whether a client is shown the call: a function call with a name, or a
// call of another type. A function call without a name is nothing a client
// could run or answer.
bool CallShown(const AnswerCall& c);
// The one decision of whether a client of the view is shown the call. Chat
// and Responses: CallShown. Anthropic: a function call ("type" none or
// "function") with a name whose arguments are a JSON object or none; its
// tool_use block takes the input as an object, and arguments that do not
// read as one (cut, broken, a number, a list) would have to be written as
// an input the model never gave, which a client would run a tool on.
bool CallShownIn(const AnswerCall& c, CallView v);
// The id a client is shown for the call: the upstream's, else prefix
// ("call_", "toolu_") and the call's Minted tail.
std::string ShownCallID(const AnswerCall& c, std::string_view prefix);
// The call as a chat client is shown it: the upstream's members in its
// order, under ShownCallID(c, "call_") given first when the upstream gave
// none, a function call's missing arguments as "{}".
nlohmann::ordered_json ChatCallJSON(const AnswerCall& c);
// Arguments text as the JSON value the model meant: the text as written
// when it reads as JSON; else the text with each of its strings read as
// its writer wrote it: a raw control character (a tab, a line feed) as
// that character, and in a string that holds a backslash beginning no JSON
// escape ("\U" of C:\Users, "\H" of App\Http, one before the closing
// quote of C:\dir\), which shows it was written unescaped, each backslash
// as itself, but for one before a quote that does not end the string;
// none when neither reads. The one reading of every writer that must show
// arguments as a value, where a chat client is given them as written.
std::optional<nlohmann::ordered_json> ArgumentsJSON(std::string_view arguments);
// Whether the call's arguments are a JSON object (ArgumentsJSON), or none
// at all (empty, or null): what a client that takes the input as an object
// can run.
bool ArgumentsObject(const AnswerCall& c);
// The calls of a that a client of the view is shown, and whether there is
// one.
std::vector<const AnswerCall*> ShownCalls(const Answer& a, CallView v = CallView::Chat);
bool HasShownCall(const Answer& a, CallView v = CallView::Chat);

// The text without NUL bytes: the answer's text, as the reader leaves it.
// Nothing else is taken out: the six characters of an escape text such as
// "\u0000" are what the model wrote (a C literal, a regex, a note on JSON
// escapes), and a stream that splits them over two chunks could not take
// them out alike.
std::string CleanAnswerText(std::string_view text);

// The upstream's content filter ended the answer: its decision about the
// request, whatever it left, not a fault of the route.
bool FilteredAnswer(const Answer& a);
// The upstream cut the answer at an output limit: the request's budget ran
// out, whatever the answer holds (a thinking model may have spent it all
// on its reasoning).
bool CutAnswer(const Answer& a);
// The upstream says its generation failed: a finish of "error",
// "insufficient_system_resource", "network_error" or "abort" (ASCII case
// aside).
// Whatever came before it is no answer; the upstream client fails such an
// attempt as a server error (upstream_failure.h).
bool FailedFinish(std::string_view finish);
// The upstream says in its own envelope that the answer failed: a
// "base_resp" (resp) that is an object whose "status_code" is a whole
// number other than 0, as MiniMax answers beside a 200 without choices in
// place of an error object. The one reading of it for a buffered body and a
// stream's chunk, of either JSON kind.
template <class J>
bool FailingBaseResp(const J& resp) {
  if (!resp.is_object()) return false;
  const auto code = resp.find("status_code");
  return code != resp.end() && code->is_number_integer() && code->template get<int64_t>() != 0;
}
// The blank rule, for a client of the view: no text (white space and NULs
// aside; an escape text the model wrote, "\u0000" among them, is text), no
// refusal, no call that client is shown, and neither cut nor ended by the
// content filter. A blank answer serves no client: the walks fail over
// from it, and every record counts it as inconclusive.
bool BlankAnswer(const Answer& a, CallView v);

// Why the answer ended, in chat words: a cut or filtered answer as the
// upstream said it, whatever calls it holds; else "tool_calls" when a call
// is shown; else "stop".
std::string_view ChatFinishReason(const Answer& a);

}  // namespace vastolin::ai
