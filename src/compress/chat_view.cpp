// The view of a chat completions body: one message per element of
// "messages", each with the span of its "content" string.
#include "base/json.h"
#include "compress/wire_view.h"

namespace vastolin::compress::internal {

namespace {

// Missing or null gives no calls. A null element becomes an empty object, so the calls keep their
// number and positions, while an element of another type fails the whole list.
base::Result<std::vector<nlohmann::json>> decodeToolCalls(std::string_view raw) {
  std::vector<nlohmann::json> calls;
  if (raw.empty() || raw == "null") return calls;
  auto v = base::ParseJSON(raw);
  if (!v) return base::Fail(v.error());
  if (!v->is_array()) return base::Fail(base::FieldTypeError(*v, "tool_calls", "array"));
  for (auto& call : *v) {
    if (call.is_null()) {
      calls.push_back(nlohmann::json::object());
    } else if (call.is_object()) {
      calls.push_back(std::move(call));
    } else {
      return base::Fail(base::FieldTypeError(call, "tool_calls", "object"));
    }
  }
  return calls;
}

// The first member that does not decode fails the message, and through chatWireView the whole
// view.
base::Result<wireMsg> decodeWireMsg(const objectMembers& record) {
  wireMsg m;
  if (base::Error err = record.String("role", m.Role)) return base::Fail(err);
  auto content = wireChatContent(record.Raw("content"));
  if (!content) return base::Fail(content.error());
  m.Content = std::move(*content);
  auto calls = decodeToolCalls(record.Raw("tool_calls"));
  if (!calls) return base::Fail(calls.error());
  m.ToolCalls = std::move(*calls);
  if (base::Error err = record.String("tool_call_id", m.ToolCallID)) return base::Fail(err);
  if (base::Error err = record.String("name", m.Name)) return base::Fail(err);
  return m;
}

}  // namespace

// Keeps exactly one view message per array element, numbered by its index n, so a message can be
// traced back to its place in the body. An error in one element returns no partial view.
base::Result<wireView> chatWireView(std::string_view body) {
  wireView view;
  auto members = objectSpans(body, 0);
  if (!members) return base::Fail(members.error());
  auto items = arrayField(body, *members, "messages");
  if (!items) return base::Fail(items.error());
  view.cached = lastCached(body, *items);
  for (size_t n = 0; n < items->size(); ++n) {
    const base::JSONSpan item = (*items)[n];
    auto record = readRecord(body, item.begin, "chat message");
    if (!record) return base::Fail(record.error());
    auto msg = decodeWireMsg(*record);
    if (!msg) return base::Fail(msg.error());
    // A null element decodes as an empty message but has no spans.
    if (body[item.begin] != '{') return base::Fail(ErrNotJSONObject);
    // A message without content, such as an assistant turn holding only tool calls, gets an empty
    // span.
    const base::JSONSpan span = record->Span("content").value_or(base::JSONSpan{});
    const auto sole = record->Sole("content");
    // Replaceable only when the content member is unambiguous and a JSON string. Content given as
    // a list of parts keeps its span in the view but is marked as not replaceable.
    view.add(std::move(*msg), span, sole && isJSONString(sole->Of(body)), static_cast<int>(n));
  }
  return view;
}

}  // namespace vastolin::compress::internal
