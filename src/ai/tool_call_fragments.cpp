/*
 * Gathers the fragments of streamed tool calls into whole calls. Add finds the call its index
 * holds now, or has begin open a new one, and then merges the fragment into it; Calls turns the
 * gathered calls into answer calls through AnswerCallOf. calls_ keeps the calls in the order they
 * began, while atIndex_ points each index at its latest one.
 */
#include "ai/tool_call_fragments.h"

#include <string_view>

namespace vastolin::ai {

void JoinToolNamePiece(std::string& name, std::string_view piece) {
  if (piece.empty() || piece == name) return;
  name += piece;
}

bool ToolCallFragments::offeredPrefix(std::string_view name) const {
  // An empty name is a prefix of every offered one, so Add rules out an empty piece before it
  // asks.
  for (const std::string& o : offered_)
    if (std::string_view(o).starts_with(name)) return true;
  return false;
}

size_t ToolCallFragments::begin(int64_t index, const std::string& id) {
  GatheredToolCall c{.Index = index, .ID = id};
  if (id.empty()) c.Minted = MintCallTail();
  calls_.push_back(std::move(c));
  // Points the index at the new call; an earlier call under it stays in calls_ but gets no further
  // fragments.
  atIndex_[index] = calls_.size() - 1;
  return calls_.size() - 1;
}

ToolCallFragments::Added ToolCallFragments::Add(const ToolCallFragment& f) {
  Added added;
  auto held = atIndex_.find(f.Index);
  if (held == atIndex_.end()) {
    added = {begin(f.Index, f.ID), true};
  } else {
    // This reference does not survive begin, whose push_back may move the calls; the call is
    // looked up again by position below.
    const GatheredToolCall& h = calls_[held->second];
    const bool newID = !f.ID.empty() && !h.ID.empty() && h.ID != f.ID && !f.Name.empty();
    // Two calls without ids under one index tell apart only by their names:
    // a piece that makes no offered name of the one before but is the start
    // of one itself begins the next call.
    const bool newName = !offered_.empty() && !f.Name.empty() && f.Name != h.Name && !h.Arguments.empty() &&
                         !offeredPrefix(h.Name + f.Name) && offeredPrefix(f.Name);
    // With "get" and "set" offered and "get" already holding arguments, the piece "set" begins a
    // call, since "getset" starts no offered name and "set" does.
    added = newID || newName ? Added{begin(f.Index, f.ID), true} : Added{held->second, false};
  }
  GatheredToolCall& c = calls_[added.at];
  if (!f.Type.empty()) c.Type = f.Type;
  JoinToolNamePiece(c.Name, f.Name);
  c.Arguments += f.Arguments;
  c.Function = c.Function || f.Function;
  // A call of another type streams its own member in pieces, as a
  // function call streams its arguments: {"custom":{"input":"pr"}}, ...
  for (const auto& [key, value] : f.Other) {
    nlohmann::ordered_json& have = c.Other[key];
    // A key seen for the first time is null here, so its first value is taken whole; only an
    // object after an object is merged member by member.
    if (!have.is_object() || !value.is_object()) {
      have = value;
      continue;
    }
    for (const auto& [member, piece] : value.items()) {
      nlohmann::ordered_json& now = have[member];
      if (member == "name" && piece.is_string() && piece.get_ref<const std::string&>().empty()) continue;
      if (member == "name" && piece.is_string() && now.is_string()) {
        JoinToolNamePiece(now.get_ref<std::string&>(), piece.get_ref<const std::string&>());
      } else if (member != "name" && now.is_string() && piece.is_string()) {
        // Text grows piece by piece: "pr" and then "int" make "print".
        now.get_ref<std::string&>() += piece.get_ref<const std::string&>();
      } else {
        now = piece;
      }
    }
  }
  return added;
}

AnswerCall AnswerCallOf(const GatheredToolCall& c) {
  AnswerCall out;
  out.ID = c.ID;
  out.Type = c.Type;
  out.Name = c.Name;
  out.Arguments = c.Arguments;
  out.Function = CameAsFunction(c);
  out.Minted = c.Minted;
  if (!c.ID.empty()) out.Given["id"] = c.ID;
  if (!c.Type.empty()) out.Given["type"] = c.Type;
  if (out.Function) out.Given["function"] = {{"name", c.Name}, {"arguments", c.Arguments}};
  // The members set above win over one of the same key in Other.
  for (const auto& [key, value] : c.Other)
    if (!out.Given.contains(key)) out.Given[key] = value;
  return out;
}

std::vector<AnswerCall> ToolCallFragments::Calls() const {
  std::vector<AnswerCall> out;
  out.reserve(calls_.size());
  for (const GatheredToolCall& c : calls_) out.push_back(AnswerCallOf(c));
  return out;
}

}  // namespace vastolin::ai
