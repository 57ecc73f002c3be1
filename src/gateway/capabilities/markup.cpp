#include "gateway/capabilities/markup.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_scan.h"
#include "base/text.h"

namespace vastolin::gateway {

using nlohmann::json;

namespace {

constexpr size_t longestMarker() {
  size_t n = 0;
  for (std::string_view m : rawToolMarkers) n = std::max(n, m.size());
  return n;
}

bool hasMarker(std::string_view lowered) {
  for (std::string_view m : rawToolMarkers)
    if (lowered.find(m) != std::string_view::npos) return true;
  return false;
}

bool isCallObject(const json& item) {
  if (!item.is_object()) return false;
  if (item.contains("tool_calls") || item.contains("function_call")) return true;
  auto name = item.find("name");
  if (name == item.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return false;
  return item.contains("arguments") || item.contains("parameters");
}

// The member of an object for a field name, exactly first, else ignoring
// ASCII case; nullptr when absent.
const json* member(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(name));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::ASCIIToLower(it.key()) == base::ASCIIToLower(name)) return &*it;
  return nullptr;
}

// One choice of a chunk as the guard reads it.
struct chunkChoice {
  std::string content;
  bool toolCalls = false;
  bool final = false;
};

// The choices of a chunk payload of the shape
// {"choices":[{"delta":{"content":"","tool_calls":[]},"finish_reason":""}]};
// nullopt when the payload does not decode in that shape (a member of
// another type included). Absent members and null are empty.
std::optional<std::vector<chunkChoice>> decodeChunk(std::string_view payload) {
  auto doc = base::ParseJSON(payload);
  if (!doc) return std::nullopt;
  if (doc->is_null()) return std::vector<chunkChoice>{};
  if (!doc->is_object()) return std::nullopt;
  std::vector<chunkChoice> out;
  const json* choices = member(*doc, "choices");
  if (choices == nullptr || choices->is_null()) return out;
  if (!choices->is_array()) return std::nullopt;
  for (const json& c : *choices) {
    chunkChoice cc;
    if (c.is_null()) {
      out.push_back(cc);
      continue;
    }
    if (!c.is_object()) return std::nullopt;
    if (const json* delta = member(c, "delta"); delta != nullptr && !delta->is_null()) {
      if (!delta->is_object()) return std::nullopt;
      if (const json* content = member(*delta, "content"); content != nullptr && !content->is_null()) {
        if (!content->is_string()) return std::nullopt;
        cc.content = content->get<std::string>();
      }
      if (const json* calls = member(*delta, "tool_calls"); calls != nullptr && !calls->is_null()) {
        if (!calls->is_array()) return std::nullopt;
        cc.toolCalls = !calls->empty();
      }
    }
    if (const json* finish = member(c, "finish_reason"); finish != nullptr && !finish->is_null()) {
      if (!finish->is_string()) return std::nullopt;
      cc.final = !finish->get_ref<const std::string&>().empty();
    }
    out.push_back(std::move(cc));
  }
  return out;
}

// A validated JSON value without the white space between its tokens.
std::string compactJSON(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool inString = false;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < v.size()) {
        out += v[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

}  // namespace

bool looksLikeCallBlob(std::string_view content) {
  std::string_view t = base::TrimSpace(content);
  if (t.size() > 6 && t.starts_with("```json")) t.remove_prefix(7);
  if (t.size() > 2 && t.starts_with("```")) t.remove_prefix(3);
  if (t.size() > 2 && t.ends_with("```")) t.remove_suffix(3);
  t = base::TrimSpace(t);
  if (t.empty() || (t.front() != '{' && t.front() != '[')) return false;
  auto doc = base::ParseJSON(t);
  if (!doc) return false;
  if (doc->is_array()) {
    if (doc->empty()) return false;
    return std::all_of(doc->begin(), doc->end(), isCallObject);
  }
  return isCallObject(*doc);
}

bool rawToolMarkup(std::string_view content, bool hadStructuredCalls) {
  if (base::TrimSpace(content).empty()) return false;
  if (hasMarker(base::ToLower(content))) return true;
  if (hadStructuredCalls) return false;
  return looksLikeCallBlob(content);
}

toolMarkupGuard::toolMarkupGuard(ai::Writer& dst, bool skipDetect, std::string servedModel)
    : dst_(dst), skipDetect_(skipDetect), servedModel_(std::move(servedModel)) {}

void toolMarkupGuard::addText(std::string_view delta) {
  if (delta.empty()) return;
  text_.append(delta);
  // Lower-casing maps rune by rune and every delta is whole UTF-8, so the
  // running lower-cased text is the lower-cased running text; only the new
  // part, with room for a marker that began before it, needs a search.
  const size_t before = lowered_.size();
  lowered_.append(base::ToLower(delta));
  if (markerSeen_) return;
  const size_t from = before > longestMarker() ? before - (longestMarker() - 1) : 0;
  markerSeen_ = hasMarker(std::string_view(lowered_).substr(from));
}

bool toolMarkupGuard::inspect(std::string_view line) {
  const std::string_view t = base::TrimSpace(line);
  if (!t.starts_with("data:")) return false;
  const std::string_view payload = base::TrimSpace(t.substr(5));
  // The running text is never blank once a marker is in it, so the marker
  // flag stands for rawToolMarkup(text, true).
  if (payload == "[DONE]") return markerSeen_ || (!calls_ && looksLikeCallBlob(text_));
  auto choices = decodeChunk(payload);
  if (!choices) return false;
  bool final = false;
  for (const chunkChoice& c : *choices) {
    addText(c.content);
    if (c.toolCalls) calls_ = true;
    if (c.final) final = true;
  }
  if (markerSeen_) return true;
  return final && !calls_ && looksLikeCallBlob(text_);
}

std::string toolMarkupGuard::rewriteModel(std::string_view line) const {
  const std::string_view t = base::TrimSpace(line);
  if (!t.starts_with("data:")) return std::string(line);
  const std::string_view rest = base::TrimSpace(t.substr(5));
  if (!base::ScanDocument(rest)) return std::string(line);
  auto members = base::ScanObjectMembers(rest);
  if (!members) return std::string(line);
  // A later duplicate replaces an earlier member; the members are written
  // in key order.
  std::map<std::string, std::string_view> byKey;
  for (const base::JSONMember& m : *members) byKey[m.key] = m.value_span.Of(rest);
  if (!byKey.contains("model")) return std::string(line);
  const std::string model = base::WriteJSONString(servedModel_);
  std::string out = "data: {";
  bool first = true;
  for (const auto& [key, raw] : byKey) {
    if (!first) out += ',';
    first = false;
    base::AppendJSONString(out, key);
    out += ':';
    out += key == "model" ? model : compactJSON(raw);
  }
  out += "}\n\n";
  return out;
}

base::Error toolMarkupGuard::Write(std::string_view p) {
  if (tripped_) return errRawToolMarkup;
  pending_.append(p);
  size_t start = 0;
  for (;;) {
    const size_t nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    const std::string_view line = std::string_view(pending_).substr(start, nl + 1 - start);
    if (!skipDetect_ && inspect(line)) {
      tripped_ = true;
      pending_.clear();
      return errRawToolMarkup;
    }
    if (base::Error err = dst_.Write(rewriteModel(line))) {
      pending_.erase(0, nl + 1);
      return err;
    }
    start = nl + 1;
  }
  pending_.erase(0, start);
  if (pending_.size() > maxPendingBytes) {
    pending_.clear();
    return base::Error::New("stream line exceeds the length limit");
  }
  return base::Error();
}

base::Error countingWriter::Write(std::string_view p) {
  base::Error err = dst_.Write(p);
  if (!err) written_ += static_cast<int64_t>(p.size());
  return err;
}

}  // namespace vastolin::gateway
