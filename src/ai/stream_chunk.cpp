#include "ai/stream_chunk.h"

#include <utility>

#include "ai/providers_internal.h"
#include "base/json.h"
#include "base/text.h"

namespace vastolin::ai {

namespace {

using nlohmann::ordered_json;

base::Result<ToolCallFragment> readToolCallFragment(const ordered_json& call) {
  auto tr = base::OrderedObjectReader::Of(call, "stream tool call");
  if (!tr) return base::Fail(tr.error());
  ToolCallFragment f;
  tr->Field("index", f.Index);
  tr->Field("id", f.ID);
  tr->Field("type", f.Type);
  if (const ordered_json* fn = tr->Find("function")) {
    auto fr = base::OrderedObjectReader::Of(*fn, "stream tool call function");
    if (!fr) return base::Fail(fr.error());
    fr->Field("name", f.Name);
    fr->Field("arguments", f.Arguments);
    if (base::Error err = fr->Err()) return base::Fail(err);
    f.Function = !fn->is_null();
  }
  if (base::Error err = tr->Err()) return base::Fail(err);
  if (call.is_object())
    for (const auto& [key, value] : call.items())
      if (!base::ASCIIEqualFold(key, "index") && !base::ASCIIEqualFold(key, "id") &&
          !base::ASCIIEqualFold(key, "type") && !base::ASCIIEqualFold(key, "function"))
        f.Other.emplace(key, value);
  return f;
}

// One choice; keep tells whether what it says goes into out.
base::Error readStreamChoice(const ordered_json& c, bool keep, StreamChunk& out) {
  auto cr = base::OrderedObjectReader::Of(c, "stream choice");
  if (!cr) return cr.error();
  std::string reason;
  cr->Field("finish_reason", reason);
  std::string content;
  std::vector<ToolCallFragment> fragments;
  if (const ordered_json* delta = cr->Find("delta")) {
    auto dr = base::OrderedObjectReader::Of(*delta, "stream delta");
    if (!dr) return dr.error();
    content = StreamContentText(dr->Find("content"));
    if (const ordered_json* calls = dr->Find("tool_calls"); calls != nullptr && !calls->is_null()) {
      if (!calls->is_array()) return base::FieldTypeError(*calls, "tool_calls", "array");
      for (const ordered_json& call : *calls) {
        auto f = readToolCallFragment(call);
        if (!f) return f.error();
        fragments.push_back(std::move(*f));
      }
    }
    if (base::Error err = dr->Err()) return err;
  }
  if (base::Error err = cr->Err()) return err;
  if (keep) {
    out.Content = std::move(content);
    out.ToolCalls = std::move(fragments);
    out.FinishReason = std::string(base::TrimSpace(reason));
  }
  return {};
}

}  // namespace

std::string StreamContentText(const ordered_json* raw) {
  if (raw == nullptr || raw->is_null()) return {};
  if (raw->is_string()) return raw->get<std::string>();
  if (!raw->is_array()) return {};
  std::string out;
  for (const ordered_json& part : *raw) {
    auto r = base::OrderedObjectReader::Of(part, "content part");
    if (!r) return {};
    std::string text;
    if (!r->Field("text", text)) return {};
    out += text;
  }
  return out;
}

base::Result<StreamChunk> ParseStreamChunk(std::string_view payload) {
  // In order: a call of another type goes on with its members as they came.
  auto doc = base::ParseOrderedJSON(payload);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object() && !doc->is_null()) return base::Fail(base::Error::New("stream chunk is not an object"));
  // Only the exact spelling marks an error event.
  if (doc->is_object()) {
    auto it = doc->find("error");
    if (it != doc->end() && !it->is_null()) return base::Fail(base::Error::New("stream chunk is an error event"));
  }

  auto top = base::OrderedObjectReader::Of(*doc, "stream chunk");
  if (!top) return base::Fail(top.error());
  StreamChunk out;
  if (const ordered_json* model = top->Find("model"); model != nullptr && model->is_string())
    out.Model = model->get<std::string>();
  if (const ordered_json* choices = top->Find("choices"); choices != nullptr && !choices->is_null()) {
    if (!choices->is_array()) return base::Fail(base::FieldTypeError(*choices, "choices", "array"));
    bool first = true;
    for (const ordered_json& c : *choices) {
      if (base::Error err = readStreamChoice(c, first, out)) return base::Fail(err);
      first = false;
    }
  }
  if (const ordered_json* u = top->Find("usage"); u != nullptr && !u->is_null()) {
    auto read = internal::parseUsageTokens(*u, "stream usage");
    if (!read) return base::Fail(read.error());
    out.Usage = std::move(*read);
  }
  if (base::Error err = top->Err()) return base::Fail(err);
  return out;
}

}  // namespace vastolin::ai
