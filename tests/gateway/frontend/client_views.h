// What a client reads of an answer the gateway served, in each dialect,
// buffered or streamed: the text, the refusal, the reasoning (chat), the
// text blocks (Anthropic), the calls with their ids, how it ended in the
// dialect's words and the counts, read as the dialect's clients read them.
// A stream is read as a forgiving client reads it (a byte that is not UTF-8
// as U+FFFD) and checked on the way; what is wrong in its form is kept in
// the view, so that a test can tell which answer it was.
//
// Thread safety: pure functions.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "gateway/dialects/responses_events.h"
#include "gateway/frontend/client_dialects.h"
#include "gateway/frontend/live_gateway.h"

namespace vastolin::gateway::testing {

// One call: its arguments (Anthropic: its input; a Responses custom tool
// call: its input) as compact JSON, or as given when they are not JSON;
// status is a Responses item's, empty in the other dialects.
struct viewCall {
  std::string name{}, id{}, arguments{};
  std::string status{};
  friend bool operator==(const viewCall&, const viewCall&) = default;
};

// The answer's status, text, refusal, calls, and how it ended in the
// dialect's words (Responses: its status, and ":" and the reason when it is
// incomplete); the reasoning a chat client reads, what a chat client reads
// beside the answer (by name: the message's "reasoning_details" and
// "annotations", a stream's lists of each joined, and the reply's
// "citations" and "search_results", a stream's last), the texts of an
// Anthropic answer's text blocks, the counts (chat: the "usage" object; the others: input and
// output tokens; null when none came), and what is wrong in the form of
// what was written (none when nothing).
struct clientView {
  int status = 0;
  std::string text{}, refusal{}, ending{};
  std::vector<viewCall> calls{};
  std::string reasoning{};
  nlohmann::json added = nlohmann::json::object();
  std::vector<std::string> blocks{};
  nlohmann::json usage{};
  std::vector<std::string> form{};
  friend bool operator==(const clientView&, const clientView&) = default;
};

inline nlohmann::json viewCallJSON(const viewCall& c) {
  return {{"name", c.name}, {"id", c.id}, {"arguments", c.arguments}, {"status", c.status}};
}
inline nlohmann::json viewJSON(const clientView& v) {
  nlohmann::json calls = nlohmann::json::array();
  for (const viewCall& c : v.calls) calls.push_back(viewCallJSON(c));
  return {{"status", v.status},   {"text", v.text},     {"refusal", v.refusal}, {"ending", v.ending},
          {"calls", calls},       {"reasoning", v.reasoning}, {"added", v.added}, {"blocks", v.blocks},
          {"usage", v.usage},     {"form", v.form}};
}
inline void PrintTo(const clientView& v, std::ostream* os) { *os << viewJSON(v).dump(); }
inline void PrintTo(const viewCall& c, std::ostream* os) { *os << viewCallJSON(c).dump(); }

// Arguments text as one form: compact JSON when it is JSON, else as given,
// so that a stream's pieces and a buffered answer compare alike.
inline std::string viewArguments(const std::string& text) {
  const nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  return v.is_discarded() ? text : v.dump();
}

// A member that must be a text for the dialect's clients to read it: its
// text, else a failure and the member's JSON, so that the mismatch shows.
inline std::string viewText(const nlohmann::json& v, const nlohmann::json& whole) {
  if (v.is_string()) return v.get<std::string>();
  ADD_FAILURE() << "not a text: " << v.dump() << " in " << whole.dump();
  return v.dump();
}

// The member name of object as a text ("" when absent or null).
inline std::string viewMember(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return {};
  return viewText(*it, object);
}

// The member name of object when it is an object, else the empty object.
inline nlohmann::json viewObject(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nlohmann::json::object();
  auto it = object.find(name);
  return it != object.end() && it->is_object() ? *it : nlohmann::json::object();
}
// The member name of object when it is a list, else the empty list.
inline nlohmann::json viewList(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nlohmann::json::array();
  auto it = object.find(name);
  return it != object.end() && it->is_array() ? *it : nlohmann::json::array();
}

// A JSON text as a forgiving client reads it: a byte that is not UTF-8 as
// U+FFFD; discarded when it is no JSON.
inline nlohmann::json viewParse(std::string_view text) {
  base::Result<nlohmann::json> v = base::ParseJSON(text);
  return v ? std::move(*v) : nlohmann::json(nlohmann::json::value_t::discarded);
}

// The "data:" payloads of an event stream, [DONE] left out; a payload that
// is not JSON fails the test.
inline std::vector<nlohmann::json> viewPayloads(std::string_view body) {
  std::vector<nlohmann::json> out;
  size_t from = 0;
  for (size_t nl = body.find('\n'); nl != std::string_view::npos; nl = body.find('\n', from)) {
    const std::string_view line = body.substr(from, nl - from);
    from = nl + 1;
    if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
    nlohmann::json v = viewParse(line.substr(6));
    EXPECT_FALSE(v.is_discarded()) << line;
    out.push_back(std::move(v));
  }
  return out;
}

inline clientView chatBufferedView(const reply& got) {
  clientView v;
  v.status = got.status;
  const nlohmann::json body = viewParse(got.body);
  EXPECT_FALSE(body.is_discarded()) << got.body;
  if (body.is_discarded() || !body.contains("choices") || body["choices"].empty()) {
    ADD_FAILURE() << "no choice: " << got.body;
    return v;
  }
  // Chat clients read the first choice as the answer.
  const nlohmann::json& choice = body["choices"][0];
  EXPECT_EQ(choice.value("index", 0), 0) << got.body;
  const nlohmann::json message = viewObject(choice, "message");
  v.text = viewMember(message, "content");
  v.refusal = viewMember(message, "refusal");
  v.reasoning = viewMember(message, "reasoning_content");
  for (const char* name : {"reasoning_details", "annotations"})
    if (message.contains(name)) v.added[name] = message[name];
  for (const char* name : {"citations", "search_results"})
    if (body.contains(name)) v.added[name] = body[name];
  for (const nlohmann::json& c : viewList(message, "tool_calls")) {
    EXPECT_TRUE(c.is_object() && c.contains("id") && c["id"].is_string()) << c.dump();
    const nlohmann::json function = viewObject(c, "function");
    v.calls.push_back({viewMember(function, "name"), viewMember(c, "id"),
                       function.contains("arguments") ? viewArguments(viewText(function["arguments"], c)) : "", ""});
  }
  v.ending = viewMember(choice, "finish_reason");
  v.usage = body.value("usage", nlohmann::json());
  return v;
}

inline clientView chatStreamedView(const reply& got) {
  clientView v;
  v.status = got.status;
  std::map<int, viewCall> calls;
  std::map<int, std::string> arguments;
  // Each kind of fault once, with the first chunk that shows it.
  std::set<std::string> noted;
  auto note = [&](const std::string& kind, const nlohmann::json& chunk) {
    if (noted.insert(kind).second) v.form.push_back(kind + ", first " + chunk.dump());
  };
  for (const nlohmann::json& chunk : viewPayloads(got.body)) {
    if (!chunk.is_object()) {
      note("a payload that is no object", chunk);
      continue;
    }
    // Every chunk is written as the gateway's own.
    for (const char* member : {"id", "created", "model"})
      if (!chunk.contains(member)) note(fmt::format("chunks without \"{}\"", member), chunk);
    if (chunk.value("object", "") != "chat.completion.chunk") note("chunks not of object chat.completion.chunk", chunk);
    if (chunk.contains("usage") && !chunk["usage"].is_null()) v.usage = chunk["usage"];
    for (const char* name : {"citations", "search_results"})
      if (chunk.contains(name)) v.added[name] = chunk[name];
    for (const nlohmann::json& choice : viewList(chunk, "choices")) {
      if (!choice.is_object() || choice.value("index", 0) != 0) continue;
      const nlohmann::json delta = viewObject(choice, "delta");
      v.text += viewMember(delta, "content");
      v.refusal += viewMember(delta, "refusal");
      v.reasoning += viewMember(delta, "reasoning_content");
      for (const char* name : {"reasoning_details", "annotations"})
        for (const nlohmann::json& d : viewList(delta, name)) v.added[name].push_back(d);
      for (const nlohmann::json& f : viewList(delta, "tool_calls")) {
        if (!f.is_object()) {
          note("a tool_calls entry that is no call", chunk);
          continue;
        }
        const int index = f.value("index", 0);
        // A client keys a call by the id on its first fragment, which must
        // be there, and never null on any.
        const bool first = !calls.contains(index);
        if (first) {
          EXPECT_TRUE(f.contains("id") && f["id"].is_string()) << "first fragment without an id: " << chunk.dump();
        } else if (f.contains("id")) {
          EXPECT_TRUE(f["id"].is_string()) << chunk.dump();
        }
        viewCall& c = calls[index];
        const std::string id = viewMember(f, "id");
        if (first) c.id = id;
        // A fragment that continues the call says no other id.
        if (!first && !id.empty() && id != c.id)
          v.form.push_back(fmt::format("call {} shown under {} is continued under {}", index, c.id, id));
        const nlohmann::json function = viewObject(f, "function");
        if (function.contains("name") && function["name"].is_string() && function["name"] != c.name)
          c.name += function["name"].get<std::string>();
        if (function.contains("arguments")) arguments[index] += viewText(function["arguments"], chunk);
      }
      if (const std::string finish = viewMember(choice, "finish_reason"); !finish.empty()) v.ending = finish;
    }
  }
  for (auto& [index, c] : calls) {
    c.arguments = viewArguments(arguments[index]);
    v.calls.push_back(c);
  }
  return v;
}

inline clientView chatView(const reply& got, bool stream) {
  if (got.status != 200) return {.status = got.status};
  return stream ? chatStreamedView(got) : chatBufferedView(got);
}

inline clientView anthropicView(const reply& got, bool stream) {
  clientView v;
  v.status = got.status;
  if (got.status != 200) return v;
  if (!stream) {
    const nlohmann::json body = viewParse(got.body);
    EXPECT_FALSE(body.is_discarded()) << got.body;
    if (body.is_discarded()) return v;
    for (const nlohmann::json& block : body.value("content", nlohmann::json::array())) {
      if (block["type"] == "text") {
        v.blocks.push_back(viewText(block["text"], body));
        v.text += v.blocks.back();
      }
      if (block["type"] == "tool_use")
        v.calls.push_back({viewText(block["name"], block), viewText(block["id"], block), block["input"].dump(), ""});
    }
    v.ending = viewMember(body, "stop_reason");
    const nlohmann::json usage = body.value("usage", nlohmann::json::object());
    v.usage = {{"input_tokens", usage.value("input_tokens", nlohmann::json())},
               {"output_tokens", usage.value("output_tokens", nlohmann::json())}};
    return v;
  }
  const std::vector<nlohmann::json> events = viewPayloads(got.body);
  if (events.empty()) {
    ADD_FAILURE() << "no events: " << got.body;
    return v;
  }
  EXPECT_EQ(events.front()["type"], "message_start");
  EXPECT_EQ(events.back()["type"], "message_stop");
  std::map<int, size_t> at;
  std::map<int, size_t> textAt;  // the text blocks by index
  std::map<int, std::string> input;
  nlohmann::json inputTokens, outputTokens;
  for (const nlohmann::json& e : events) {
    if (e["type"] == "message_start")
      inputTokens = e["message"].value("usage", nlohmann::json::object()).value("input_tokens", nlohmann::json());
    if (e["type"] == "content_block_start" && e["content_block"]["type"] == "tool_use") {
      at[e["index"]] = v.calls.size();
      v.calls.push_back({viewText(e["content_block"]["name"], e), viewText(e["content_block"]["id"], e), "", ""});
    }
    if (e["type"] == "content_block_start" && e["content_block"]["type"] == "text") {
      textAt[e["index"]] = v.blocks.size();
      v.blocks.push_back(viewText(e["content_block"]["text"], e));
    }
    if (e["type"] == "content_block_delta" && e["delta"]["type"] == "text_delta") {
      const std::string piece = viewText(e["delta"]["text"], e);
      v.text += piece;
      if (auto it = textAt.find(e["index"]); it != textAt.end()) v.blocks[it->second] += piece;
    }
    if (e["type"] == "content_block_delta" && e["delta"]["type"] == "input_json_delta")
      input[e["index"]] += viewText(e["delta"]["partial_json"], e);
    if (e["type"] == "message_delta") {
      if (!e["delta"]["stop_reason"].is_null()) v.ending = viewText(e["delta"]["stop_reason"], e);
      const nlohmann::json usage = e.value("usage", nlohmann::json::object());
      if (usage.contains("input_tokens")) inputTokens = usage["input_tokens"];
      outputTokens = usage.value("output_tokens", nlohmann::json());
    }
  }
  // A tool_use block with no input deltas is read as the empty input.
  for (const auto& [index, k] : at) v.calls[k].arguments = viewArguments(input[index].empty() ? "{}" : input[index]);
  v.usage = {{"input_tokens", inputTokens}, {"output_tokens", outputTokens}};
  return v;
}

// The result a Responses answer carries: the body, or the last event's
// response, the stream checked on the way: numbered in order, ended by the
// one event of the result's status, each item announced once, and the
// deltas adding up to the result's texts, refusals, arguments and custom
// tool inputs, which their done events say too. What is
// wrong in the items' events goes to form.
inline nlohmann::json responsesViewResult(const reply& got, bool stream, std::vector<std::string>& form) {
  if (!stream) {
    const nlohmann::json body = viewParse(got.body);
    EXPECT_FALSE(body.is_discarded()) << got.body;
    return body;
  }
  const std::vector<responsesEvent> events = readResponsesEvents(got.body);
  if (events.empty()) {
    ADD_FAILURE() << "no events: " << got.body;
    return nlohmann::json::object();
  }
  EXPECT_TRUE(numberedInOrder(events));
  const nlohmann::json result = events.back().data["response"];
  EXPECT_EQ(events.back().type, "response." + result.value("status", std::string()));
  std::set<int> added;
  std::map<std::string, int> addedAt, doneCount;
  std::string text, refusal;
  std::map<std::string, std::string> arguments, inputs, doneInputs;
  for (size_t i = 0; i < events.size(); ++i) {
    const responsesEvent& e = events[i];
    if (i + 1 < events.size()) {
      EXPECT_THAT(e.type,
                  ::testing::Not(::testing::AnyOf("response.completed", "response.incomplete", "response.failed")));
    }
    if (e.type == "response.output_item.added") {
      EXPECT_TRUE(added.insert(e.data["output_index"].get<int>()).second) << e.data.dump();
      addedAt[e.data["item"].value("id", "")] = e.data["output_index"].get<int>();
    }
    if (e.type == "response.output_item.done") {
      const std::string id = e.data["item"].value("id", "");
      ++doneCount[id];
      if (!addedAt.contains(id)) {
        form.push_back("item " + id + " done, never added");
      } else if (addedAt[id] != e.data["output_index"].get<int>()) {
        form.push_back(fmt::format("item {} added at {}, done at {}", id, addedAt[id], e.data["output_index"].dump()));
      }
    }
    if (e.type == "response.output_text.delta") text += e.data["delta"].get<std::string>();
    if (e.type == "response.refusal.delta") refusal += e.data["delta"].get<std::string>();
    if (e.type == "response.function_call_arguments.delta")
      arguments[e.data["item_id"]] += e.data["delta"].get<std::string>();
    if (e.type == "response.custom_tool_call_input.delta")
      inputs[e.data["item_id"]] += e.data["delta"].get<std::string>();
    if (e.type == "response.custom_tool_call_input.done") doneInputs[e.data["item_id"]] = e.data["input"];
  }
  for (const auto& [id, index] : addedAt)
    if (doneCount[id] != 1) form.push_back(fmt::format("item {} done {} times", id, doneCount[id]));
  std::string resultText, resultRefusal;
  for (const nlohmann::json& item : result.value("output", nlohmann::json::array())) {
    if (item["type"] == "function_call") {
      EXPECT_EQ(arguments[item["id"]], item["arguments"]) << item.dump();
    }
    if (item["type"] == "custom_tool_call") {
      EXPECT_EQ(inputs[item["id"]], item["input"]) << "the input's deltas: " << item.dump();
      EXPECT_EQ(doneInputs[item["id"]], item["input"]) << "the input's done event: " << item.dump();
    }
    if (item["type"] != "message") continue;
    for (const nlohmann::json& part : item["content"]) {
      if (part["type"] == "output_text") resultText += part["text"].get<std::string>();
      if (part["type"] == "refusal") resultRefusal += part["refusal"].get<std::string>();
    }
  }
  EXPECT_EQ(text, resultText);
  EXPECT_EQ(refusal, resultRefusal);
  return result;
}

inline clientView responsesView(const reply& got, bool stream) {
  clientView v;
  v.status = got.status;
  if (got.status != 200) return v;
  const nlohmann::json result = responsesViewResult(got, stream, v.form);
  for (const nlohmann::json& item : result.value("output", nlohmann::json::array())) {
    if (item["type"] == "message") {
      for (const nlohmann::json& part : item["content"]) {
        if (part["type"] == "output_text") v.text += viewText(part["text"], item);
        if (part["type"] == "refusal") v.refusal += viewText(part["refusal"], item);
      }
    }
    if (item["type"] == "function_call")
      v.calls.push_back({viewText(item["name"], item), viewText(item["call_id"], item),
                         viewArguments(viewText(item["arguments"], item)), item.value("status", "")});
    if (item["type"] == "custom_tool_call")
      v.calls.push_back({viewText(item["name"], item), viewText(item["call_id"], item),
                         viewArguments(viewText(item["input"], item)), item.value("status", "")});
  }
  v.ending = result.value("status", "");
  if (v.ending == "incomplete") {
    v.ending += ":" + result["incomplete_details"].value("reason", "");
  } else {
    EXPECT_TRUE(result.value("incomplete_details", nlohmann::json()).is_null()) << result.dump();
  }
  const nlohmann::json usage = result.value("usage", nlohmann::json::object());
  if (usage.is_object())
    v.usage = {{"input_tokens", usage.value("input_tokens", nlohmann::json())},
               {"output_tokens", usage.value("output_tokens", nlohmann::json())}};
  return v;
}

inline clientView viewOf(dialect d, bool stream, const reply& got) {
  switch (d) {
    case dialect::chat: return chatView(got, stream);
    case dialect::anthropic: return anthropicView(got, stream);
    case dialect::responses: return responsesView(got, stream);
  }
  return {};
}

}  // namespace vastolin::gateway::testing
