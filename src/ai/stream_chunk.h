// What one choice of an upstream's chat-completions answer says, read by one
// set of rules whether it is a buffered completion's "message" or a stream
// chunk's "delta", and the reading of one chunk of an event stream. The
// reader of whole answers (answer_reader.h) builds on these.
//
// The rules, kept alike in both modes:
// - the served choice is the one whose "index" is 0 (absent is 0), wherever
//   it stands in the list: an upstream that ignores an absent "n" may send
//   more, and one answer is served;
// - "content" is a text, or a list of parts whose text parts ("type" absent
//   or "text") are joined; a part {"type":"refusal","refusal":"..."} adds
//   its text to the refusal, in order; parts of other types are neither;
// - "refusal" is a text, after the refusal parts; any other value is none;
// - the text and the refusal hold no NUL bytes (CleanAnswerText), and are
//   otherwise as written: nothing after the reader cleans them again;
// - a "finish_reason" of "max_tokens", "model_length" or
//   "model_context_window_exceeded" (or "length"), ASCII case aside, says
//   the budget ran out: it reads as "length"; one of "sensitive" (or
//   "content_filter") says the upstream's moderation withheld the rest: it
//   reads as "content_filter"; any other word is kept as given, trimmed;
// - a tool call entry that is no object is not a call; its "id" is a text or
//   a number's text, its "arguments" a text as given or any other JSON
//   value's JSON text;
// - the counts are read where the upstream put them (ReadUsageOf), and a
//   "usage" never costs the answer (usage_reading.h).
// A value that is not JSON, or a structure of the wrong kind (choices that
// are no list, a message or delta that is no object, a name or finish
// reason that is no text), is an error.
//
// Thread safety: pure functions; the structs are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/answer.h"
#include "base/error.h"

namespace vastolin::ai {

// One element of a message's or delta's "tool_calls", as it came.
struct ToolCallFragment {
  int64_t Index = 0;  // 0 when absent
  std::string ID{};
  std::string Type{};
  std::string Name{};       // "function"."name"
  std::string Arguments{};  // "function"."arguments"
  bool Function = false;    // the fragment had a non-null "function"
  // The members besides "index", "id", "type" and "function" (a call of
  // another type streams its own: {"custom":{"input":"pr"}}), in the
  // upstream's member order.
  JSONMap Other{};
  // The element as it came, but for "id" and the arguments, which are the
  // texts above.
  nlohmann::ordered_json Given = nlohmann::ordered_json::object();
  // The id or the arguments came as another JSON value than a text.
  bool Retyped = false;
};

// What the served choice says.
struct ChoiceReading {
  std::string Text{};
  bool TextAsParts = false;  // "content" was a list of parts
  std::string Refusal{};
  JSONMap Reasoning{};  // "reasoning_content", "reasoning" and "reasoning_details", as given
  std::optional<nlohmann::ordered_json> Annotations{};  // "annotations", as given; none when absent or null
  std::vector<ToolCallFragment> ToolCalls{};
  std::optional<nlohmann::ordered_json> Logprobs{};
  std::string FinishReason{};  // trimmed
};

// The served choice of a "choices" value (the first whose index is 0), or
// nullptr when there is none; a value that is no list is an error.
base::Result<const nlohmann::ordered_json*> ServedChoice(const nlohmann::ordered_json* choices);

// Reads a choice whose answer stands in its member body ("message" or
// "delta").
base::Result<ChoiceReading> ReadChoice(const nlohmann::ordered_json& choice, std::string_view body);

// What a "content" value says by the rules above, its NULs kept.
struct ContentReading {
  std::string Text{};
  std::string Refusal{};
};
ContentReading ReadContent(const nlohmann::ordered_json* raw);

// What one chunk says.
struct StreamChunk {
  std::string Model{};  // the chunk's "model" when it is a text
  ChoiceReading Choice{};
  std::optional<TokenUsage> Usage{};  // when the chunk carried a usage object
  // The chunk had "usage" of any value, or counts in another place
  // (ReadUsageOf).
  bool UsageMember = false;
};

// Reads a decoded chunk payload, its objects in the upstream's member
// order. A value other than an object or null (null carries nothing), a
// non-null top-level "error" and the wrong structure in the served choice
// are errors.
base::Result<StreamChunk> ReadStreamChunk(const nlohmann::ordered_json& doc);

}  // namespace vastolin::ai
