// The view of a Responses body: the instructions and every element of
// "input" in the chat form; only the outputs of function calls may be
// replaced.
#include "compress/wire_view.h"

namespace vastolin::compress::internal {

namespace {

struct responsesItem {
  std::string Type;
  std::string Role;
  std::string_view Content;  // raw JSON
  std::string CallID;
  std::string Name;
  std::string_view Args;  // raw JSON
};

base::Result<responsesItem> decodeResponsesItem(const objectMembers& record) {
  responsesItem item;
  for (auto [name, out] : {std::pair<std::string_view, std::string*>{"type", &item.Type},
                           {"role", &item.Role},
                           {"call_id", &item.CallID},
                           {"name", &item.Name}}) {
    if (base::Error err = record.String(name, *out)) return base::Fail(err);
  }
  item.Content = record.Raw("content");
  item.Args = record.Raw("arguments");
  return item;
}

}  // namespace

base::Result<wireView> responsesWireView(std::string_view body) {
  wireView view;
  auto members = objectSpans(body, 0);
  if (!members) return base::Fail(members.error());
  if (const auto instructions = members->Span("instructions");
      instructions && isJSONString(instructions->Of(body))) {
    auto text = decodeJSONString(instructions->Of(body));
    if (text && !text->empty()) view.add(wireMsg{.Role = "system", .Content = std::move(*text)}, {}, false, -1);
  }
  auto items = arrayField(body, *members, "input");
  if (!items) return base::Fail(items.error());
  view.cached = lastCached(body, *items);

  for (size_t n = 0; n < items->size(); ++n) {
    const int from = static_cast<int>(n);
    auto record = readRecord(body, (*items)[n].begin, "responses item");
    if (!record) return base::Fail(record.error());
    auto item = decodeResponsesItem(*record);
    if (!item) return base::Fail(item.error());
    if (item->Type == "message" || item->Type.empty()) {
      auto text = wireChatContent(item->Content);
      view.add(wireMsg{.Role = item->Role == "developer" ? "system" : item->Role,
                       .Content = text ? std::move(*text) : std::string()},
               {}, false, from);
    } else if (item->Type == "function_call") {
      nlohmann::json call = {{"id", item->CallID},
                             {"type", "function"},
                             {"function", {{"name", item->Name}, {"arguments", item->Args}}}};
      view.add(wireMsg{.Role = "assistant", .ToolCalls = {std::move(call)}}, {}, false, from);
    } else if (item->Type == "function_call_output") {
      // The record holds the element's members: it is an object here, since
      // a null element has no type.
      const base::JSONSpan span = record->Span("output").value_or(base::JSONSpan{});
      std::string text;
      if (isJSONString(span.Of(body))) {
        auto s = decodeJSONString(span.Of(body));
        if (!s) return base::Fail(s.error());
        text = std::move(*s);
      }
      // Only an output member that no other member could be read as.
      const auto sole = record->Sole("output");
      view.add(wireMsg{.Role = "tool", .Content = std::move(text), .ToolCallID = item->CallID}, span,
               sole && isJSONString(sole->Of(body)), from);
    }
  }
  return view;
}

}  // namespace vastolin::compress::internal
