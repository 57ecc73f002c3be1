/*
 * Turns the body of an Anthropic messages request into the pieces of a chat request.
 * decodeAnthropicRequest comes first and checks only the outer shape, keeping the system prompt,
 * messages and tool choice as raw JSON. anthropicMessages, anthropicTools, anthropicToolChoice and
 * anthropicResponseFormat then each convert one part of that result, so faults inside a message or
 * a tool choice show up there and not while decoding. estimateAnthropicInput works from the same
 * decoded request, using the message texts as they stood in the body. The functions share no state
 * beyond the request handed to them.
 */
#include "gateway/dialects/anthropic_decode.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_scan.h"
#include "base/text.h"
#include "gateway/dialects/responses_decode.h"

namespace vastolin::gateway {

namespace {

using json = nlohmann::ordered_json;

// The key under which doc holds the member that an ObjectReader found as
// value (an exact match, or the first one ignoring case).
std::string anthropicMemberKey(const json& doc, const json* value) {
  // Compares addresses and not values, so value must point into doc itself; a pointer to a copy
  // would give an empty key.
  for (const auto& [key, v] : doc.items())
    if (&v == value) return key;
  return {};
}

// The elements of the body's member key as their text stood in the body;
// none when they cannot be found there (they always can for a body that
// decoded). The document keeps the last of duplicate members, so the last
// one is the one whose elements were decoded.
std::optional<std::vector<std::string>> anthropicElementTexts(std::string_view body, const std::string& key) {
  base::Result<std::vector<base::JSONMember>> members = base::ScanObjectMembers(body);
  if (!members) return std::nullopt;
  const base::JSONMember* found = nullptr;
  // Runs on past a match on purpose, so that the last of duplicate members wins.
  for (const base::JSONMember& m : *members)
    if (m.key == key) found = &m;
  if (found == nullptr) return std::nullopt;
  base::Result<std::vector<base::JSONSpan>> spans = base::ScanArrayElements(body, found->value_span.begin);
  if (!spans) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(spans->size());
  for (const base::JSONSpan& s : *spans) out.emplace_back(s.Of(body));
  return out;
}

// An absent or null input_schema is let through here and leaves InputSchema unset; anthropicTools
// refuses such a tool later, as it does a blank name.
base::Result<anthropicTool> decodeAnthropicTool(const json& v) {
  auto rd = base::OrderedObjectReader::Of(v, "anthropic tool");
  if (!rd) return base::Fail(rd.error());
  anthropicTool t;
  rd->Field("name", t.Name);
  rd->Field("description", t.Description);
  if (base::Error err = rd->Err()) return base::Fail(err);
  if (const json* schema = rd->Find("input_schema"); schema != nullptr && !schema->is_null()) {
    if (!schema->is_object()) return base::Fail(base::FieldTypeError(*schema, "input_schema", "object"));
    t.InputSchema = *schema;
  }
  return t;
}

// A member of an object read as raw JSON: null when absent.
const json* anthropicMember(const json& object, std::string_view name) {
  // The result points into object, so it may be used only while object lives unchanged. A value
  // that cannot be read as an object has no members here, which spares callers a separate check.
  auto rd = base::OrderedObjectReader::Of(object, "member");
  return rd ? rd->Find(name) : nullptr;
}

// A member that must be a non-empty string.
std::optional<std::string> anthropicNonEmptyString(const json& object, std::string_view name) {
  const json* v = anthropicMember(object, name);
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

// The type word of a block; empty when it is missing or not a string.
std::string anthropicBlockType(const json& block) {
  const json* t = anthropicMember(block, "type");
  return t != nullptr && t->is_string() ? t->get<std::string>() : std::string();
}

base::Error anthropicElementError(std::string_view text) { return base::Error::New(std::string(text)); }

// The places are filled by the message index, the block index and the quoted type, in that order.
constexpr std::string_view kUnsupportedBlockFormat =
    "messages[{}].content[{}]: unsupported Anthropic block type {} (images and server-side tools are not supported)";

// Tool messages answer the calls of the assistant message before them and
// a chat upstream takes them nowhere else: they go right after it (and the
// tool messages that already answer it), ahead of system elements a client
// put between the two turns.
void appendAnthropicToolResults(std::vector<ai::ChatMessage>& results, std::vector<ai::ChatMessage>& out) {
  // Steps back over the system messages at the end. With an assistant message that has calls
  // followed by a system message, at goes from 2 to 1 and the results land between the two.
  size_t at = out.size();
  while (at > 0 && out[at - 1].Role == "system") --at;
  // Without a tool message or a message with calls at that place there is nothing to go next to,
  // so the results go to the very end, after the system messages as well.
  if (at == 0 || (out[at - 1].Role != "tool" && out[at - 1].ToolCalls.empty())) at = out.size();
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(results.begin()),
             std::make_move_iterator(results.end()));
}

// One element of "messages" whose content is a list of blocks: its tool
// results, then the message with its text and tool calls (a user's notes
// beside tool results follow the results); thinking blocks are left out.
// Of a block only the members each type needs are read; others
// ("is_error", "citations", ...) are ignored.
base::Error appendAnthropicBlocks(size_t i, const std::string& role, const json& content,
                                  std::vector<ai::ChatMessage>& out) {
  // The blocks are gathered here first and reach out only after the loop, so a block that is
  // refused leaves out as it was.
  std::string text;
  std::vector<ai::ToolCall> calls;
  std::vector<ai::ChatMessage> results;
  for (size_t j = 0; j < content.size(); ++j) {
    const json& block = content[j];
    // A null block passes the check in appendAnthropicElement but has an empty type, so it ends in
    // the unsupported block error.
    const std::string type = anthropicBlockType(block);
    if (type == "text") {
      const json* t = anthropicMember(block, "text");
      if (t == nullptr || !(t->is_string() || t->is_null()))
        return anthropicElementError(fmt::format("messages[{}].content[{}].text must be a string", i, j));
      // Text blocks are joined with nothing between them: "ab" and "cd" become "abcd". A null text
      // adds nothing.
      if (t->is_string()) text += t->get_ref<const std::string&>();
    } else if (type == "tool_use") {
      if (role != "assistant")
        return anthropicElementError(
            fmt::format("messages[{}].content[{}]: tool_use is valid only in assistant messages", i, j));
      std::optional<std::string> id = anthropicNonEmptyString(block, "id");
      std::optional<std::string> name = anthropicNonEmptyString(block, "name");
      const json* input = anthropicMember(block, "input");
      // The input member must be present, though it may be null; any other value that is not an
      // object is refused.
      if (!id || !name || input == nullptr || !(input->is_object() || input->is_null()))
        return anthropicElementError(fmt::format("messages[{}].content[{}]: invalid tool_use block", i, j));
      ai::ToolCall call;
      call.ID = std::move(*id);
      call.Type = "function";
      call.Function.Name = std::move(*name);
      // Arguments carries JSON as text, so the input object is written out again and not kept as a
      // value.
      call.Function.Arguments = base::MustWriteJSON(*input);
      calls.push_back(std::move(call));
    } else if (type == "tool_result") {
      if (role != "user")
        return anthropicElementError(
            fmt::format("messages[{}].content[{}]: tool_result is valid only in user messages", i, j));
      std::optional<std::string> id = anthropicNonEmptyString(block, "tool_use_id");
      if (!id)
        return anthropicElementError(fmt::format("messages[{}].content[{}]: tool_result requires tool_use_id", i, j));
      const json* inner = anthropicMember(block, "content");
      // A result without content is read as null and gives an empty text, so the call still gets
      // its answer. Several text blocks are joined by line breaks, unlike the text blocks of the
      // message itself.
      base::Result<std::string> result = anthropicText(inner != nullptr ? *inner : json(), "\n");
      if (!result) return base::Errorf("messages[{}].content[{}].content: {}", i, j, result.error());
      ai::ChatMessage m;
      m.Role = "tool";
      m.ToolCallID = std::move(*id);
      m.Content = std::move(*result);
      results.push_back(std::move(m));
    } else if (type == "thinking" || type == "redacted_thinking") {
      // Another model's own record of its reasoning, which a chat upstream
      // cannot take as such: the turn goes on without it.
      continue;
    } else {
      return anthropicElementError(fmt::format(kUnsupportedBlockFormat, i, j, base::Quote(type)));
    }
  }
  // Has to come before the message below is added: a user's text placed first would stand between
  // the calls and their results. In an assistant turn results is empty and this adds nothing.
  appendAnthropicToolResults(results, out);
  // A turn that held only tool results, thinking blocks or empty texts adds no message of its own.
  if (!text.empty() || !calls.empty()) {
    ai::ChatMessage m;
    m.Role = role;
    // A turn of tool_use blocks alone says null: an upstream may refuse ""
    // beside calls, as an empty text block.
    m.NullContent = text.empty();
    m.Content = std::move(text);
    m.ToolCalls = std::move(calls);
    // Filled only when a text block carries a cache mark; otherwise the list stays empty and
    // Content alone holds the text.
    m.ContentBlocks = cacheMarkedBlocks(content).value_or(std::vector<json>{});
    out.push_back(std::move(m));
  }
  return {};
}

// A system text (the top-level prompt, or an element with role "system"):
// a message unless the text is empty.
void appendAnthropicSystem(std::string text, const json& raw, std::vector<ai::ChatMessage>& out) {
  if (text.empty()) return;
  ai::ChatMessage m;
  m.Role = "system";
  m.Content = std::move(text);
  m.ContentBlocks = cacheMarkedBlocks(raw).value_or(std::vector<json>{});
  out.push_back(std::move(m));
}

// Converts one element in steps: role, presence of content, then the content's form. A system
// element takes text only, a plain string becomes one message, and a list goes to
// appendAnthropicBlocks after its elements have been checked. The index i serves only to name the
// element in errors.
base::Error appendAnthropicElement(size_t i, const json& element, std::vector<ai::ChatMessage>& out) {
  std::string role;
  json content;
  auto rd = base::OrderedObjectReader::Of(element, "anthropic message");
  if (rd) {
    rd->Field("role", role);
    if (const json* c = rd->Find("content")) content = *c;
  }
  // Coding clients put system text between the turns of the conversation;
  // it stays a system message at its place.
  if (!rd || rd->Err() || (role != "user" && role != "assistant" && role != "system"))
    return anthropicElementError(fmt::format("messages[{}] must have role user or assistant", i));
  // content starts out as null, so a missing member and an explicit null are refused alike.
  if (content.is_null()) return anthropicElementError(fmt::format("messages[{}].content must not be empty", i));

  if (role == "system") {
    base::Result<std::string> text = anthropicText(content);
    if (!text) return base::Errorf("messages[{}].content: {}", i, text.error());
    appendAnthropicSystem(std::move(*text), content, out);
    return {};
  }
  // A plain string makes a message even when it is empty, whereas a list of blocks without text,
  // calls or results makes none.
  if (content.is_string()) {
    ai::ChatMessage m;
    m.Role = role;
    m.Content = content.get<std::string>();
    out.push_back(std::move(m));
    return {};
  }
  if (!content.is_array())
    return anthropicElementError(fmt::format("messages[{}].content must be text or content blocks", i));
  // Checks the whole list first, so a number or string among the blocks is reported before any
  // fault inside an earlier block.
  for (const json& block : content)
    if (!block.is_object() && !block.is_null())
      return anthropicElementError(fmt::format("messages[{}].content blocks are invalid", i));
  return appendAnthropicBlocks(i, role, content, out);
}

// The structured output of a request: "output_config"."format", else the
// top-level "output_format", which clients of the format's first version
// send. Each must be an object when given.
base::Error decodeAnthropicOutputFormat(const base::OrderedObjectReader& rd, json& out) {
  // Leaves out untouched when the format is absent or null, which is how the code below can tell
  // that the first place gave nothing.
  const auto take = [&out](const json* format, std::string_view field) -> base::Error {
    if (format == nullptr || format->is_null()) return {};
    if (!format->is_object()) return base::FieldTypeError(*format, field, "object");
    out = *format;
    return {};
  };
  if (const json* config = rd.Find("output_config"); config != nullptr && !config->is_null()) {
    auto crd = base::OrderedObjectReader::Of(*config, "output_config");
    if (!crd) return crd.error();
    if (base::Error err = take(crd->Find("format"), "output_config.format")) return err;
  }
  // out must be null on entry for this to work. An output_config whose format is null counts as
  // not given, and output_format is then looked at.
  if (!out.is_null()) return {};
  return take(rd.Find("output_format"), "output_format");
}

}  // namespace

base::Result<anthropicRequest> decodeAnthropicRequest(std::string_view body) {
  base::Result<json> doc = base::ParseOrderedJSON(body);
  if (!doc) return base::Fail(doc.error());
  auto rd = base::OrderedObjectReader::Of(*doc, "anthropic request");
  if (!rd) return base::Fail(rd.error());
  anthropicRequest req;
  rd->Field("model", req.Model);
  rd->Field("max_tokens", req.MaxTokens);
  rd->Field("temperature", req.Temperature);
  rd->Field("top_p", req.TopP);
  rd->Field("top_k", req.TopK);
  rd->Field("stop_sequences", req.StopSequences);
  rd->Field("stream", req.Stream);
  // One check covers the Field calls above, since the reader holds on to their error.
  if (base::Error err = rd->Err()) return base::Fail(err);
  if (const json* s = rd->Find("system")) req.System = *s;
  if (const json* c = rd->Find("tool_choice")) req.ToolChoice = *c;
  // A tool_choice of another kind, such as a string, is passed over here and refused by
  // anthropicToolChoice.
  if (auto crd = base::OrderedObjectReader::Of(req.ToolChoice, "tool_choice"); crd && req.ToolChoice.is_object()) {
    crd->Field("disable_parallel_tool_use", req.DisableParallelToolUse);
    if (base::Error err = crd->Err()) return base::Fail(err);
  }
  if (base::Error err = decodeAnthropicOutputFormat(*rd, req.OutputFormat)) return base::Fail(err);
  if (const json* t = rd->Find("thread")) req.Thread = *t;

  if (const json* m = rd->Find("messages"); m != nullptr && !m->is_null()) {
    if (!m->is_array()) return base::Fail(base::FieldTypeError(*m, "messages", "array"));
    req.Messages.assign(m->begin(), m->end());
    // The key is looked up from the member found, since the reader may have matched it in another
    // letter case while the scan of the body compares keys exactly.
    std::optional<std::vector<std::string>> texts = anthropicElementTexts(body, anthropicMemberKey(*doc, m));
    // The texts are taken only when there is one for each message. Otherwise the messages are
    // written out anew, so both lists have the same length either way.
    if (texts && texts->size() == req.Messages.size()) {
      req.MessageTexts = std::move(*texts);
    } else {
      for (const json& e : req.Messages) req.MessageTexts.push_back(base::MustWriteJSON(e));
    }
  }
  if (const json* tools = rd->Find("tools"); tools != nullptr && !tools->is_null()) {
    if (!tools->is_array()) return base::Fail(base::FieldTypeError(*tools, "tools", "array of objects"));
    for (const json& t : *tools) {
      base::Result<anthropicTool> tool = decodeAnthropicTool(t);
      if (!tool) return base::Fail(tool.error());
      req.Tools.push_back(std::move(*tool));
    }
  }
  return req;
}

// Works in two passes: the first reads every block, the second checks types and joins. In a list
// with an image block followed by the number 5, the number is therefore reported and not the image
// type.
base::Result<std::string> anthropicText(const json& raw, std::string_view joiner) {
  if (raw.is_null()) return std::string();
  if (raw.is_string()) return raw.get<std::string>();
  if (!raw.is_array()) return base::Fail(base::Error::New("must be a string or text blocks"));
  struct typedText {
    std::string type;
    std::string text;
  };
  std::vector<typedText> blocks;
  blocks.reserve(raw.size());
  for (const json& item : raw) {
    auto rd = base::OrderedObjectReader::Of(item, "text block");
    if (!rd) return base::Fail(base::Error::New("must contain text blocks"));
    typedText b;
    rd->Field("type", b.type);
    rd->Field("text", b.text);
    if (rd->Err()) return base::Fail(base::Error::New("must contain text blocks"));
    blocks.push_back(std::move(b));
  }
  std::string text;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // A block without a type has an empty one and is refused here too.
    if (blocks[i].type != "text")
      return base::Fail(base::Error::New(fmt::format("unsupported block type {}", base::Quote(blocks[i].type))));
    // The joiner goes before every block but the first, empty ones included: "a" and "" joined by
    // a line break give "a" and a line break.
    if (i > 0) text += joiner;
    text += blocks[i].text;
  }
  return text;
}

// Gives the text blocks back only when at least one has a cache_control object. Without a mark the
// result is none, and callers go on with the joined text alone.
std::optional<std::vector<json>> cacheMarkedBlocks(const json& raw) {
  if (!raw.is_array()) return std::nullopt;
  std::vector<json> blocks;
  bool marked = false;
  for (const json& item : raw) {
    // One element of another kind makes the whole list unusable, so there is no partial result.
    if (!item.is_object() && !item.is_null()) return std::nullopt;
    if (anthropicBlockType(item) != "text") continue;
    const json* text = anthropicMember(item, "text");
    // Builds a new block and does not copy the item, so members other than type, text and
    // cache_control are left behind. A missing or non-string text becomes "".
    json block = {{"type", "text"}, {"text", text != nullptr && text->is_string() ? *text : json("")}};
    if (const json* cc = anthropicMember(item, "cache_control"); cc != nullptr && cc->is_object()) {
      block["cache_control"] = *cc;
      marked = true;
    }
    blocks.push_back(std::move(block));
  }
  // Unmarked text blocks are returned as well once one is marked, so the list still holds the full
  // text in order.
  if (!marked) return std::nullopt;
  return blocks;
}

base::Result<std::vector<ai::ChatMessage>> anthropicMessages(const anthropicRequest& req) {
  std::vector<ai::ChatMessage> out;
  // The extra place is for the system prompt, which comes first; tool results can still make the
  // list grow beyond this.
  out.reserve(req.Messages.size() + 1);
  if (!req.System.is_null()) {
    base::Result<std::string> text = anthropicText(req.System);
    if (!text) return base::Fail(base::Errorf("system: {}", text.error()));
    appendAnthropicSystem(std::move(*text), req.System, out);
  }
  // Order matters: each element sees the messages already converted, and tool results are placed
  // by looking back through them. The first error ends the conversion and nothing converted so far
  // is returned.
  for (size_t i = 0; i < req.Messages.size(); ++i)
    if (base::Error err = appendAnthropicElement(i, req.Messages[i], out)) return base::Fail(err);
  return out;
}

std::optional<json> anthropicResponseFormat(const anthropicRequest& req) {
  const json* type = anthropicMember(req.OutputFormat, "type");
  // Covers a request without a format and one of any other type; both give none and not an error.
  if (type == nullptr || *type != "json_schema") return std::nullopt;
  json schema = json::object();
  copySchemaMembers(req.OutputFormat, schema);
  const auto name = schema.find("name");
  // A name that is missing, empty or not a string is replaced by the default one.
  if (name == schema.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
    schema["name"] = std::string(kAnthropicSchemaName);
  // Set after the members are copied, so it is true whatever the request's format said.
  schema["strict"] = true;
  return json{{"type", "json_schema"}, {"json_schema", std::move(schema)}};
}

base::Result<std::vector<json>> anthropicTools(const std::vector<anthropicTool>& tools) {
  std::vector<json> out;
  out.reserve(tools.size());
  for (const anthropicTool& t : tools) {
    // One unusable tool fails the whole list. The name is trimmed only for this test and is passed
    // on as given.
    if (base::TrimSpace(t.Name).empty() || !t.InputSchema)
      return base::Fail(base::Error::New(std::string(kAnthropicToolMessage)));
    out.push_back({{"type", "function"},
                   {"function", {{"name", t.Name}, {"description", t.Description}, {"parameters", *t.InputSchema}}}});
  }
  return out;
}

// Has three outcomes: an error for a choice that cannot be used, an empty optional when the
// request made none, and otherwise the chat form, which is a word or, for a named tool, an object.
base::Result<std::optional<json>> anthropicToolChoice(const json& raw) {
  if (raw.is_null()) return std::optional<json>();
  std::string type;
  std::string name;
  auto rd = base::OrderedObjectReader::Of(raw, "tool_choice");
  if (rd) {
    rd->Field("type", type);
    rd->Field("name", name);
  }
  if (!rd || rd->Err()) return base::Fail(base::Error::New("tool_choice is invalid"));
  if (type == "auto" || type == "none") return std::optional<json>(type);
  if (type == "any") return std::optional<json>("required");
  if (type == "tool") {
    if (name.empty()) return base::Fail(base::Error::New("tool_choice type tool requires name"));
    return std::optional<json>(json{{"type", "function"}, {"function", {{"name", name}}}});
  }
  return base::Fail(base::Error::New(fmt::format("unsupported tool_choice type {}", base::Quote(type))));
}

// Counts characters and not bytes, and rounds up: 0 gives 0, 4 gives 1 and 5 gives (5 + 3) / 4 =
// 2.
int64_t quarterRunes(std::string_view text) {
  int64_t runes = 0;
  // Each decoded size must be at least 1, or the loop would not end.
  for (size_t pos = 0; pos < text.size(); ++runes) pos += base::DecodeRune(text, pos).size;
  return (runes + 3) / 4;
}

int64_t estimateAnthropicInput(const anthropicRequest& req) {
  int64_t sum = 0;
  // A system prompt that cannot be read adds nothing here; anthropicMessages is where it becomes
  // an error.
  if (base::Result<std::string> system = anthropicText(req.System)) sum += quarterRunes(*system);
  // These texts are JSON, so quotes, keys and block types count too. Each is rounded up by itself:
  // two texts of 5 characters add 2 + 2 = 4, where 10 characters together would give 3.
  for (const std::string& text : req.MessageTexts) sum += quarterRunes(text);
  if (!req.Tools.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const anthropicTool& t : req.Tools) {
      nlohmann::ordered_json tool;
      tool["name"] = t.Name;
      tool["description"] = t.Description;
      // A tool without a schema is counted with null in its place, so the estimate works on tools
      // that anthropicTools would refuse.
      tool["input_schema"] = t.InputSchema ? nlohmann::ordered_json(*t.InputSchema) : nlohmann::ordered_json();
      list.push_back(std::move(tool));
    }
    sum += quarterRunes(base::MustWriteJSON(list));
  }
  // Even a request without any text is estimated at 1.
  return std::max<int64_t>(sum, 1);
}

}  // namespace vastolin::gateway
