// The tool calls of one event stream, gathered from their fragments by the
// one rule that the relay and every dialect's translator share, so that an
// answer's calls read the same buffered and streamed, in every dialect.
// Upstreams differ in how they cut a call: some send the name once, some
// repeat it whole in every fragment, some split it, some send it late, and
// some send two calls under one index.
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

#include "ai/stream_chunk.h"
#include "ai/types.h"

namespace vastolin::ai {

// One call as far as its fragments came.
struct GatheredToolCall {
  int64_t Index = 0;      // the upstream's index
  std::string ID{};       // empty until a fragment gave one
  std::string Type{};     // the last non-empty one
  std::string Name{};     // the function's name pieces, joined
  std::string Arguments{};  // the arguments pieces in arrival order
  bool Function = false;  // a fragment had "function"
  // The members of a call of another type ("custom" and the like), merged.
  JSONMap Other{};
};

class ToolCallFragments {
 public:
  // Adds one fragment and answers the position in Gathered() of the call it
  // belongs to. A new index, or a non-empty id other than the one the
  // call at its index holds, starts a new call; otherwise the fragment
  // goes on the call its index holds. A non-empty type replaces the
  // earlier one; a name piece equal to the whole name gathered so far is
  // a repeat and adds nothing, any other is appended; the arguments are
  // appended. Other members merge into the call's: an object into the one
  // before it as the function does ("name" by the name rule, other texts
  // appended, any other value replacing), any other value replacing.
  size_t Add(const ToolCallFragment& f);

  // The calls in the order they began.
  const std::vector<GatheredToolCall>& Gathered() const { return calls_; }
  bool Empty() const { return calls_.empty(); }

  // One chat-completions tool call per gathered call, in order: "id" and
  // "type" when not empty, then "function" with "name" and "arguments"
  // unless a call of another type came without it, and the call's other
  // members.
  std::vector<nlohmann::ordered_json> Calls() const;

 private:
  std::vector<GatheredToolCall> calls_{};
  std::map<int64_t, size_t> atIndex_{};  // the position of the call each index holds now
};

// Adds a name piece by the gatherer's rule: nothing for an empty piece or
// one equal to the whole name so far, else the piece appended.
void JoinToolNamePiece(std::string& name, std::string_view piece);

}  // namespace vastolin::ai
