#include "ai/tool_call_fragments.h"

#include <string_view>

namespace vastolin::ai {

void JoinToolNamePiece(std::string& name, std::string_view piece) {
  if (piece.empty() || piece == name) return;
  name += piece;
}

size_t ToolCallFragments::Add(const ToolCallFragment& f) {
  auto held = atIndex_.find(f.Index);
  const bool fresh = held == atIndex_.end() ||
                     (!f.ID.empty() && !calls_[held->second].ID.empty() && calls_[held->second].ID != f.ID);
  if (fresh) {
    calls_.push_back(GatheredToolCall{.Index = f.Index});
    atIndex_[f.Index] = calls_.size() - 1;
  }
  const size_t at = atIndex_[f.Index];
  GatheredToolCall& c = calls_[at];
  if (c.ID.empty()) c.ID = f.ID;
  if (!f.Type.empty()) c.Type = f.Type;
  JoinToolNamePiece(c.Name, f.Name);
  c.Arguments += f.Arguments;
  c.Function = c.Function || f.Function;
  // A call of another type streams its own member in pieces, as a
  // function call streams its arguments: {"custom":{"input":"pr"}}, ...
  for (const auto& [key, value] : f.Other) {
    nlohmann::ordered_json& have = c.Other[key];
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
        now.get_ref<std::string&>() += piece.get_ref<const std::string&>();
      } else {
        now = piece;
      }
    }
  }
  return at;
}

std::vector<nlohmann::ordered_json> ToolCallFragments::Calls() const {
  std::vector<nlohmann::ordered_json> out;
  out.reserve(calls_.size());
  for (const GatheredToolCall& c : calls_) {
    nlohmann::ordered_json call = nlohmann::ordered_json::object();
    if (!c.ID.empty()) call["id"] = c.ID;
    if (!c.Type.empty()) call["type"] = c.Type;
    if (c.Function || c.Other.empty()) call["function"] = {{"name", c.Name}, {"arguments", c.Arguments}};
    for (const auto& [key, value] : c.Other)
      if (!call.contains(key)) call[key] = value;
    out.push_back(std::move(call));
  }
  return out;
}

}  // namespace vastolin::ai
