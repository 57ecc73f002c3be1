// One chunk of an upstream's chat-completions event stream as the gateway
// reads it: the relay that serves the stream and every translator that
// writes it in another dialect take the same text, tool-call fragments,
// finish reason and counts from the same bytes.
//
// Thread safety: pure functions; the structs are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/types.h"
#include "base/error.h"

namespace vastolin::ai {

// One element of a delta's "tool_calls", as it came.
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
};

// What one chunk says. Only the first choice is read: an upstream that
// ignores an absent "n" may send more, and one answer is served.
struct StreamChunk {
  std::string Model{};    // the chunk's "model" when it is a text
  std::string Content{};  // the first choice's delta text (StreamContentText)
  std::vector<ToolCallFragment> ToolCalls{};
  std::string FinishReason{};  // the first choice's, trimmed
  std::optional<TokenUsage> Usage{};  // when the chunk carried a usage object
};

// Reads a chunk payload (a data line's text after "data:", trimmed), its
// objects in the upstream's member order. Invalid JSON, a value other than
// an object or null (null carries nothing), a non-null top-level "error"
// and a member of the wrong type, in any choice, are errors.
base::Result<StreamChunk> ParseStreamChunk(std::string_view payload);

// The text of a delta's "content": a text as it is, a list of objects as
// their "text" members joined, anything else (or nullptr) empty.
std::string StreamContentText(const nlohmann::ordered_json* raw);

}  // namespace vastolin::ai
