// The one reader of an upstream's answer: a buffered completion body and a
// stream of chunks become the same Answer by the same rules (stream_chunk.h
// for a choice, tool_call_fragments.h for a stream's calls, usage_reading.h
// for the counts). The stream half reads each chunk once and tells what it
// added as a StreamStep, which the relay hands on with the chunk's line to
// every writer after it, so no writer reads the bytes again.
//
// Thread safety: ReadCompletion is pure; a StreamAnswerReader belongs to one
// stream. A StreamStep is an immutable value once handed on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/answer.h"
#include "ai/tool_call_fragments.h"
#include "base/error.h"

namespace vastolin::ai {

// What one tool-call fragment of a chunk did: an event of the gatherer.
struct CallStep {
  size_t Call = 0;     // the position of its call among the answer's calls
  bool Began = false;  // the fragment began the call
  int64_t Index = 0;   // the upstream's index of the fragment
  std::string Arguments{};  // the arguments piece it added
  // The call as it stands after the fragment, its arguments aside.
  std::string ID{};
  std::string Type{};
  std::string Name{};
  std::string Minted{};
  bool Function = true;
  // The id the fragment itself gave, as a text; empty when it gave none. A
  // fragment that goes on a call may bring an id other than the call's.
  std::string FragmentID{};
  // The fragment with its id and arguments as texts, when one of them came
  // as another JSON value (a chat stream shows the client that).
  std::optional<nlohmann::ordered_json> Retyped{};
};

// What one chunk added to the answer.
struct StreamStep {
  std::string Model{};  // the chunk's "model" when it is a text
  std::string Text{};   // the text piece
  bool TextAsParts = false;
  std::string Refusal{};  // the refusal piece
  std::vector<CallStep> Calls{};
  std::string FinishReason{};  // trimmed; empty when the chunk gave none
  // Why the answer so far ended, in chat words (ChatFinishReason), when the
  // chunk gave a finish; empty when it gave none.
  std::string ChatFinish{};
  // The chunk's counts, when it carried a usage object, wherever the
  // upstream put it (ReadUsageOf, usage_reading.h).
  std::optional<TokenUsage> Usage{};
  // The chunk had "usage" of any value, or counts in another place.
  bool UsageMember = false;
  // The chunk as the reader decoded it, so that a writer that shows it
  // otherwise edits a copy instead of reading the line again.
  std::shared_ptr<const nlohmann::ordered_json> Chunk{};
};

// The call a step's call stands for, for the questions of answer.h
// (CallShown, ShownCallID); its arguments are empty.
AnswerCall StepCall(const CallStep& s);

// Reads a completion body. The text is the first non-blank of "response",
// "text", "output" and "result", else the served choice's message content,
// as written (white space kept, NULs gone). A body that is not JSON, or not
// an object, or a choice of the wrong structure, is an error.
base::Result<Answer> ReadCompletion(std::string_view body);
// The same of a body already decoded.
base::Result<Answer> ReadDecodedCompletion(const nlohmann::ordered_json& body);

class StreamAnswerReader {
 public:
  // offered names the functions the request offered, for the gatherer.
  explicit StreamAnswerReader(std::vector<std::string> offered = {}) : calls_(std::move(offered)) {}

  // Reads one chunk payload (a data line's text after "data:", trimmed) or
  // an already decoded chunk into the answer, and tells what it added. A
  // chunk that does not read leaves the answer as it was. Later counts
  // refine the earlier: a zero or absent count keeps the one before; the
  // last non-empty finish reason stands.
  // The step keeps the chunk (StreamStep::Chunk).
  base::Result<StreamStep> Read(std::string_view payload);
  base::Result<StreamStep> ReadChunk(std::shared_ptr<const nlohmann::ordered_json> chunk);
  base::Result<StreamStep> ReadChunk(const nlohmann::ordered_json& chunk);

  // The answer as far as it came.
  Answer Sofar() const;
  const std::string& Text() const { return answer_.Text; }
  const TokenUsage& Usage() const { return answer_.Usage; }
  // Chunks that carried a usage object.
  int64_t UsageChunks() const { return usageChunks_; }

 private:
  Answer answer_{};  // all but the calls
  ToolCallFragments calls_;
  int64_t usageChunks_ = 0;
};

// The names of the functions a request's tools offer.
std::vector<std::string> OfferedToolNames(const std::vector<nlohmann::ordered_json>& tools);

}  // namespace vastolin::ai
