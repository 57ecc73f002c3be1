#include "ai/stream_chunk.h"

#include <array>
#include <utility>

#include "ai/usage_reading.h"
#include "base/json.h"
#include "base/text.h"

namespace vastolin::ai {

namespace {

using nlohmann::ordered_json;

// The members of an answer's message that carry its reasoning, passed on
// to a chat client as given.
constexpr std::array<std::string_view, 3> kReasoningMembers = {"reasoning_content", "reasoning", "reasoning_details"};

bool fragmentMember(std::string_view key) {
  return base::ASCIIEqualFold(key, "index") || base::ASCIIEqualFold(key, "id") ||
         base::ASCIIEqualFold(key, "type") || base::ASCIIEqualFold(key, "function");
}

// An id as a text: a text as it is, a number as its text, else none.
std::string idText(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  return {};
}

// Arguments as a text: a text as it is, null none, any other value its JSON
// text, which is what the arguments say.
std::string argumentsText(const ordered_json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// The member of a JSON object for a field name, exactly first, else
// ignoring ASCII case; end() when absent.
ordered_json::iterator memberOf(ordered_json& obj, std::string_view name) {
  auto exact = obj.find(name);
  if (exact != obj.end()) return exact;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::ASCIIEqualFold(it.key(), name)) return it;
  return obj.end();
}

// A finish reason, trimmed, in the one word every writer reads for a
// budget that ran out (the output's or the context window's) and for the
// upstream's moderation.
std::string finishWord(std::string_view given) {
  const std::string_view word = base::TrimSpace(given);
  for (std::string_view cut : {std::string_view("max_tokens"), std::string_view("model_length"),
                               std::string_view("model_context_window_exceeded"), kFinishLength})
    if (base::ASCIIEqualFold(word, cut)) return std::string(kFinishLength);
  for (std::string_view filtered : {std::string_view("sensitive"), kFinishContentFilter})
    if (base::ASCIIEqualFold(word, filtered)) return std::string(kFinishContentFilter);
  return std::string(word);
}

base::Result<ToolCallFragment> readToolCallFragment(const ordered_json& call) {
  auto tr = base::OrderedObjectReader::Of(call, "tool call");
  if (!tr) return base::Fail(tr.error());
  ToolCallFragment f;
  if (const ordered_json* index = tr->Find("index"); index != nullptr && index->is_number_integer())
    f.Index = index->get<int64_t>();
  if (const ordered_json* id = tr->Find("id")) f.ID = idText(*id);
  tr->Field("type", f.Type);
  f.Given = call;
  if (const ordered_json* fn = tr->Find("function"); fn != nullptr && !fn->is_null()) {
    auto fr = base::OrderedObjectReader::Of(*fn, "tool call function");
    if (!fr) return base::Fail(fr.error());
    fr->Field("name", f.Name);
    if (const ordered_json* arguments = fr->Find("arguments")) f.Arguments = argumentsText(*arguments);
    if (base::Error err = fr->Err()) return base::Fail(err);
    f.Function = true;
    auto given = memberOf(f.Given, "function");
    if (auto a = memberOf(*given, "arguments"); a != given->end() && !a->is_null() && !a->is_string()) {
      *a = f.Arguments;
      f.Retyped = true;
    }
  }
  if (base::Error err = tr->Err()) return base::Fail(err);
  if (auto id = memberOf(f.Given, "id"); id != f.Given.end()) {
    f.Retyped = f.Retyped || (!id->is_string() && !f.ID.empty());
    if (f.ID.empty())
      f.Given.erase(id);
    else
      *id = f.ID;
  }
  for (const auto& [key, value] : call.items())
    if (!fragmentMember(key)) f.Other.emplace(key, value);
  return f;
}

}  // namespace

ContentReading ReadContent(const ordered_json* raw) {
  ContentReading out;
  if (raw == nullptr || raw->is_null()) return out;
  if (raw->is_string()) {
    out.Text = raw->get<std::string>();
    return out;
  }
  if (!raw->is_array()) return out;
  for (const ordered_json& part : *raw) {
    if (!part.is_object()) continue;
    auto r = base::OrderedObjectReader::Of(part, "content part");
    if (!r) continue;
    const ordered_json* type = r->Find("type");
    if (type != nullptr && type->is_string() && *type == "refusal") {
      if (const ordered_json* refusal = r->Find("refusal"); refusal != nullptr && refusal->is_string())
        out.Refusal += refusal->get_ref<const std::string&>();
      continue;
    }
    // A part of another kind (an image) is not the text.
    if (type != nullptr && !type->is_null() && !(type->is_string() && *type == "text")) continue;
    if (const ordered_json* text = r->Find("text"); text != nullptr && text->is_string())
      out.Text += text->get_ref<const std::string&>();
  }
  return out;
}

base::Result<const ordered_json*> ServedChoice(const ordered_json* choices) {
  if (choices == nullptr || choices->is_null()) return nullptr;
  if (!choices->is_array()) return base::Fail(base::FieldTypeError(*choices, "choices", "array"));
  for (const ordered_json& c : *choices) {
    if (!c.is_object()) continue;
    auto cr = base::OrderedObjectReader::Of(c, "choice");
    const ordered_json* index = cr ? cr->Find("index") : nullptr;
    if (index == nullptr || index->is_null() || (index->is_number_integer() && index->get<int64_t>() == 0)) return &c;
  }
  return nullptr;
}

base::Result<ChoiceReading> ReadChoice(const ordered_json& choice, std::string_view body) {
  auto cr = base::OrderedObjectReader::Of(choice, "choice");
  if (!cr) return base::Fail(cr.error());
  ChoiceReading out;
  std::string finish;
  cr->Field("finish_reason", finish);
  out.FinishReason = finishWord(finish);
  if (const ordered_json* logprobs = cr->Find("logprobs")) out.Logprobs = *logprobs;
  if (const ordered_json* msg = cr->Find(body); msg != nullptr && !msg->is_null()) {
    auto mr = base::OrderedObjectReader::Of(*msg, body);
    if (!mr) return base::Fail(mr.error());
    const ordered_json* content = mr->Find("content");
    ContentReading said = ReadContent(content);
    out.TextAsParts = content != nullptr && content->is_array();
    if (const ordered_json* refusal = mr->Find("refusal"); refusal != nullptr && refusal->is_string())
      said.Refusal += refusal->get_ref<const std::string&>();
    out.Text = CleanAnswerText(said.Text);
    out.Refusal = CleanAnswerText(said.Refusal);
    for (std::string_view name : kReasoningMembers)
      if (const ordered_json* r = mr->Find(name)) out.Reasoning.emplace(std::string(name), *r);
    if (const ordered_json* notes = mr->Find("annotations"); notes != nullptr && !notes->is_null())
      out.Annotations = *notes;
    if (const ordered_json* calls = mr->Find("tool_calls"); calls != nullptr && !calls->is_null()) {
      if (!calls->is_array()) return base::Fail(base::FieldTypeError(*calls, "tool_calls", "array"));
      for (const ordered_json& call : *calls) {
        // Only an object can be a call.
        if (!call.is_object()) continue;
        auto f = readToolCallFragment(call);
        if (!f) return base::Fail(f.error());
        out.ToolCalls.push_back(std::move(*f));
      }
    }
  }
  if (base::Error err = cr->Err()) return base::Fail(err);
  return out;
}

base::Result<StreamChunk> ReadStreamChunk(const ordered_json& doc) {
  if (!doc.is_object() && !doc.is_null()) return base::Fail(base::Error::New("stream chunk is not an object"));
  // Only the exact spelling marks an error event.
  if (doc.is_object()) {
    auto it = doc.find("error");
    if (it != doc.end() && !it->is_null()) return base::Fail(base::Error::New("stream chunk is an error event"));
    // MiniMax's error in place of a chunk: no choices and a failing
    // base_resp status.
    const auto choices = doc.find("choices");
    const auto resp = doc.find("base_resp");
    if ((choices == doc.end() || choices->is_null()) && resp != doc.end() && FailingBaseResp(*resp))
      return base::Fail(base::Error::New("stream chunk is an error event"));
  }
  auto top = base::OrderedObjectReader::Of(doc, "stream chunk");
  if (!top) return base::Fail(top.error());
  StreamChunk out;
  if (const ordered_json* model = top->Find("model"); model != nullptr && model->is_string())
    out.Model = model->get<std::string>();
  auto choice = ServedChoice(top->Find("choices"));
  if (!choice) return base::Fail(choice.error());
  if (*choice != nullptr) {
    auto read = ReadChoice(**choice, "delta");
    if (!read) return base::Fail(read.error());
    out.Choice = std::move(*read);
  }
  // A usage of another kind than an object carries no counts, and the
  // chunk is no usage chunk; counts in a place of the upstream's own make
  // it one.
  out.UsageMember = top->Find("usage") != nullptr;
  if ((out.Usage = ReadUsageOf(*top, *choice))) out.UsageMember = true;
  return out;
}

}  // namespace vastolin::ai
