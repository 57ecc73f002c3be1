/*
 * Detects answers whose tool calls arrive as plain text and puts a streamed answer through that
 * test. Bytes given to Write are cut into lines; these, like the lines given to WriteLine, go
 * through forward, which inspects a line before sending it on with the model renamed. inspect
 * gathers the answer's text and remembers whether a marker or a structured call has been seen.
 * Once it reports markup the guard is tripped, and every later write returns the same error. The
 * counting writer adds a length only after its destination took the data.
 */
#include "gateway/capabilities/markup.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/answer_reader.h"
#include "base/json.h"
#include "base/json_scan.h"
#include "base/text.h"

namespace vastolin::gateway {

using nlohmann::json;

namespace {

// Length in bytes, not characters, because addText uses it to step back in a UTF-8 text.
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

// The first two keys count whatever their value is. A name alone is not enough, so an ordinary
// JSON answer such as {"name":"x"} is not taken for a call.
bool isCallObject(const json& item) {
  if (!item.is_object()) return false;
  if (item.contains("tool_calls") || item.contains("function_call")) return true;
  auto name = item.find("name");
  if (name == item.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return false;
  return item.contains("arguments") || item.contains("parameters");
}

// A validated JSON value without the white space between its tokens.
std::string compactJSON(std::string_view v) {
  // Works on the text instead of parsing and writing it again, so numbers and string escapes keep
  // their exact spelling.
  std::string out;
  out.reserve(v.size());
  bool inString = false;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (inString) {
      out += c;
      // The character after a backslash is copied along with it, so an escaped quote does not end
      // the string and the spaces after it are kept.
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
  // More than 6 means at least the 7 bytes of the fence that are removed. The language name has to
  // go together with the fence, or the text would not begin with a bracket below.
  if (t.size() > 6 && t.starts_with("```json")) t.remove_prefix(7);
  if (t.size() > 2 && t.starts_with("```")) t.remove_prefix(3);
  if (t.size() > 2 && t.ends_with("```")) t.remove_suffix(3);
  t = base::TrimSpace(t);
  // Prose and bare JSON values such as numbers leave here without the cost of a parse.
  if (t.empty() || (t.front() != '{' && t.front() != '[')) return false;
  auto doc = base::ParseJSON(t);
  if (!doc) return false;
  if (doc->is_array()) {
    // std::all_of is true for an empty range, so without this line "[]" would count as a call.
    if (doc->empty()) return false;
    return std::all_of(doc->begin(), doc->end(), isCallObject);
  }
  return isCallObject(*doc);
}

bool rawToolMarkup(std::string_view content, bool hadStructuredCalls) {
  if (base::TrimSpace(content).empty()) return false;
  // Markers count even beside structured calls; only the weaker JSON test is skipped when such
  // calls exist.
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
  // A marker of n bytes that ends in the new part has at most n - 1 bytes in the old one. With a
  // longest marker of 26 bytes and 100 bytes already held, the search starts at 75.
  const size_t from = before > longestMarker() ? before - (longestMarker() - 1) : 0;
  markerSeen_ = hasMarker(std::string_view(lowered_).substr(from));
}

bool toolMarkupGuard::inspect(std::string_view line, const ai::StreamStep* step) {
  // The running text is never blank once a marker is in it, so the marker
  // flag stands for rawToolMarkup(text, true).
  if (step == nullptr) {
    const std::string_view t = base::TrimSpace(line);
    // Of the lines without a step only the closing "[DONE]" matters: it is the last chance to test
    // the whole text as JSON.
    if (!t.starts_with("data:") || base::TrimSpace(t.substr(5)) != "[DONE]") return false;
    return markerSeen_ || (!calls_ && looksLikeCallBlob(text_));
  }
  addText(step->Text);
  if (!step->Calls.empty()) calls_ = true;
  if (markerSeen_) return true;
  // The JSON test waits for a finish reason because an unfinished object does not parse. Markers
  // need no such wait and stop the stream at once.
  return !step->FinishReason.empty() && !calls_ && looksLikeCallBlob(text_);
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
  // The values stay views into the line, which outlives the map.
  for (const base::JSONMember& m : *members) byKey[m.key] = m.value_span.Of(rest);
  // A chunk without "model" is passed on untouched, with its own member order and spacing.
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

base::Error toolMarkupGuard::forward(std::string_view line, const std::shared_ptr<const ai::StreamStep>& step) {
  // Inspection comes before the write, so the line that completes a marker is not sent; lines
  // before it already were. With skipDetect_ set, text() stays empty.
  if (!skipDetect_ && inspect(line, step.get())) {
    tripped_ = true;
    pending_.clear();
    return errRawToolMarkup;
  }
  if (step == nullptr || step->Model.empty()) return dst_.WriteLine(rewriteModel(line), step);
  // The writers after the guard read the model from the step, as the
  // client is shown it in the line.
  auto shown = std::make_shared<ai::StreamStep>(*step);
  shown->Model = servedModel_;
  return dst_.WriteLine(rewriteModel(line), shown);
}

base::Error toolMarkupGuard::WriteLine(std::string_view line, const std::shared_ptr<const ai::StreamStep>& step) {
  if (tripped_) return errRawToolMarkup;
  // The relay hands over whole lines; a partial one before it waits no
  // longer.
  if (!pending_.empty()) {
    // Moved out first, so a failed forward does not leave the partial line behind to be sent
    // again.
    std::string before = std::move(pending_);
    pending_.clear();
    if (base::Error err = forward(before, nullptr)) return err;
  }
  return forward(line, step);
}

base::Error toolMarkupGuard::Write(std::string_view p) {
  if (tripped_) return errRawToolMarkup;
  pending_.append(p);
  size_t start = 0;
  for (;;) {
    const size_t nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    // Has to be a copy: forward clears pending_ when it trips, and a view into it would then be
    // left dangling.
    const std::string line = pending_.substr(start, nl + 1 - start);
    start = nl + 1;
    if (base::Error err = forward(line, nullptr)) {
      // When the destination fails, the lines up to and including the failed one are dropped and
      // the rest stays. After a trip forward has already emptied the buffer.
      if (!tripped_) pending_.erase(0, start);
      return err;
    }
  }
  pending_.erase(0, start);
  // Measured after the complete lines are gone, so one large write of many short lines passes.
  // Exactly 8388608 waiting bytes are accepted, one more fails; this failure does not trip the
  // guard.
  if (pending_.size() > maxPendingBytes) {
    pending_.clear();
    return base::Error::New("stream line exceeds the length limit");
  }
  return base::Error();
}

base::Error countingWriter::Write(std::string_view p) {
  base::Error err = dst_.Write(p);
  // Counts the length handed to this writer; a rewrite further down the chain does not change the
  // sum.
  if (!err) written_ += static_cast<int64_t>(p.size());
  return err;
}

base::Error countingWriter::WriteLine(std::string_view line, const std::shared_ptr<const ai::StreamStep>& step) {
  base::Error err = dst_.WriteLine(line, step);
  if (!err) written_ += static_cast<int64_t>(line.size());
  return err;
}

}  // namespace vastolin::gateway
