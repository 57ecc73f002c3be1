// The tool calls of one event stream, gathered from their fragments by one
// rule, the stream half of the answer reader (answer_reader.h): the relay's
// answer and every dialect's stream read the calls it gathers. Upstreams
// differ in how they cut a call: some send the name once, some repeat it
// whole in every fragment, some split it, some send it late, some put a new
// id on every fragment, and some send two calls under one index.
//
// Thread safety: none; one gatherer belongs to one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/answer.h"
#include "ai/stream_chunk.h"

namespace vastolin::ai {

// One call as far as its fragments came.
struct GatheredToolCall {
  int64_t Index = 0;        // the upstream's index
  std::string ID{};         // the id of the fragment that began it, if any
  std::string Type{};       // the last non-empty one
  std::string Name{};       // the function's name pieces, joined
  std::string Arguments{};  // the arguments pieces in arrival order
  bool Function = false;    // a fragment had "function"
  // The members of a call of another type ("custom" and the like), merged.
  JSONMap Other{};
  std::string Minted{};  // the tail of its shown id when it has no id
};

class ToolCallFragments {
 public:
  // offered names the functions the request offered (none: every name
  // piece joins the name).
  explicit ToolCallFragments(std::vector<std::string> offered = {}) : offered_(std::move(offered)) {}

  struct Added {
    size_t at = 0;       // the position in Gathered() of the call it went on
    bool began = false;  // it began that call
  };

  // Adds one fragment. A new index begins a call; so does a fragment that
  // brings an id other than the one its index holds together with a name
  // (a new id with arguments alone goes on the call). A name piece equal to
  // the whole name so far is a repeat and adds nothing. A name piece after
  // the arguments began joins the name while the joined name is (a prefix
  // of) an offered name; when it is not, and the piece alone is, the piece
  // begins a call. Any other name piece is appended. A non-empty type
  // replaces the earlier one; the arguments are appended. Other members
  // merge into the call's: an object into the one before it as the function
  // does ("name" by the name rule, other texts appended, any other value
  // replacing), any other value replacing.
  Added Add(const ToolCallFragment& f);

  // The calls in the order they began.
  const std::vector<GatheredToolCall>& Gathered() const { return calls_; }

  // The answer's calls, in order: "id" and "type" when not empty, then
  // "function" with "name" and "arguments" unless a call of another type
  // came without it, and the call's other members.
  std::vector<AnswerCall> Calls() const;

 private:
  // Whether name is an offered name or the start of one.
  bool offeredPrefix(std::string_view name) const;
  size_t begin(int64_t index, const std::string& id);

  std::vector<std::string> offered_;
  std::vector<GatheredToolCall> calls_{};
  std::map<int64_t, size_t> atIndex_{};  // the position of the call each index holds now
};

// Adds a name piece by the gatherer's rule: nothing for an empty piece or
// one equal to the whole name so far, else the piece appended.
void JoinToolNamePiece(std::string& name, std::string_view piece);

// The call of a gathered one, its Given built as Calls() says.
AnswerCall AnswerCallOf(const GatheredToolCall& c);

}  // namespace vastolin::ai
