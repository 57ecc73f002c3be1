// The Responses event stream on its own: upstream chunks handed to the
// stream writer as the relay hands them on, and the events that reach its
// sink, in order and numbered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/answer.h"
#include "ai/fake_upstream.h"
#include "ai/types.h"
#include "gateway/capabilities/step_feed.h"
#include "gateway/dialects/responses_events.h"
#include "gateway/dialects/responses_result.h"
#include "gateway/dialects/responses_stream.h"

namespace vastolin::gateway {
namespace {

using nlohmann::json;
using testing::eventTypes;
using testing::numberedInOrder;
using testing::readResponsesEvents;
using testing::responsesEvent;
using testing::stepFeed;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const base::Time kClock = base::Time(std::chrono::seconds(1'700'000'123));

std::string chunk(const json& v) { return "data: " + v.dump() + "\n\n"; }
std::string textChunk(std::string_view text, std::string model = "") {
  json v = {{"choices", {{{"index", 0}, {"delta", {{"content", std::string(text)}}}}}}};
  if (!model.empty()) v["model"] = model;
  return chunk(v);
}
std::string toolChunk(json call) { return chunk({{"choices", {{{"delta", {{"tool_calls", {std::move(call)}}}}}}}}); }

// A result object as the endpoint hands it over.
json result(json output) {
  return {{"id", "resp_result"}, {"object", "response"}, {"status", "completed"}, {"store", true},
          {"model", "vastolin/m"}, {"output", std::move(output)}};
}

// A sink that fails the writes it is told to.
class flakySink : public ai::Writer {
 public:
  base::Error Write(std::string_view data) override {
    if (failNext) {
      failNext = false;
      return base::Error::New("client went away");
    }
    all.append(data);
    return {};
  }
  bool failNext = false;
  std::string all;
};

struct streamFixture {
  flakySink sink;
  responsesStreamWriter writer{sink, "client-model", "resp_stream", [] { return kClock; }};
  stepFeed feed{writer};
  std::vector<responsesEvent> events() const { return readResponsesEvents(sink.all); }
};

TEST(ResponsesStream, TextOnlyOpensStreamsAndClosesOneMessage) {
  streamFixture f;
  EXPECT_FALSE(f.writer.began());
  ASSERT_FALSE(f.feed(chunk({{"choices", {{{"delta", {{"role", "assistant"}, {"content", ""}}}}}}})));
  // A role chunk without text opens nothing.
  EXPECT_FALSE(f.writer.began());
  EXPECT_TRUE(f.sink.all.empty());
  ASSERT_FALSE(f.feed(textChunk("Hel", "upstream-model") + textChunk("lo")));
  EXPECT_TRUE(f.writer.began());
  ASSERT_FALSE(f.feed(chunk({{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}) +
                              "data: [DONE]\n\n"));
  ASSERT_FALSE(f.writer.finish(result({responseMessageItem("msg_result", "Hello")})));

  std::vector<responsesEvent> ev = f.events();
  EXPECT_THAT(eventTypes(ev), ElementsAre("response.created", "response.in_progress", "response.output_item.added",
                                          "response.content_part.added", "response.output_text.delta",
                                          "response.output_text.delta", "response.output_text.done",
                                          "response.content_part.done", "response.output_item.done",
                                          "response.completed"));
  EXPECT_TRUE(numberedInOrder(ev));
  // The opening object: the model of the chunk that carried the first
  // piece, "store" false whatever the request asked, the first event's time.
  const json opening = {{"id", "resp_stream"},      {"object", "response"}, {"status", "in_progress"},
                        {"model", "upstream-model"}, {"created_at", 1'700'000'123}, {"output", json::array()},
                        {"store", false}};
  EXPECT_EQ(ev[0].data["response"], opening);
  EXPECT_EQ(ev[1].data["response"], opening);
  const std::string itemID = ev[2].data["item"]["id"];
  EXPECT_THAT(itemID, MatchesRegex("msg_[A-Za-z0-9_-]{12}"));
  EXPECT_EQ(ev[2].data, json::parse(R"({"type":"response.output_item.added","sequence_number":2,"output_index":0,
    "item":{"id":")" + itemID + R"(","type":"message","status":"in_progress","role":"assistant","content":[]}})"));
  EXPECT_EQ(ev[3].data["part"], json::parse(R"({"type":"output_text","text":"","annotations":[]})"));
  EXPECT_EQ(ev[4].data, json::parse(R"({"type":"response.output_text.delta","sequence_number":4,"item_id":")" +
                                    itemID + R"(","output_index":0,"content_index":0,"delta":"Hel"})"));
  EXPECT_EQ(ev[6].data["text"], "Hello");
  EXPECT_EQ(ev[7].data["part"], responseTextPart("Hello"));
  // The result's item takes the streamed id.
  EXPECT_EQ(ev[8].data["item"], responseMessageItem(itemID, "Hello"));
  json completed = ev[9].data["response"];
  EXPECT_EQ(completed["id"], "resp_stream");
  EXPECT_EQ(completed["store"], true);
  EXPECT_EQ(completed["model"], "vastolin/m");
  EXPECT_EQ(completed["output"], json::array({responseMessageItem(itemID, "Hello")}));
  // Frames are compact, members sorted.
  EXPECT_THAT(f.sink.all, HasSubstr("event: response.output_text.delta\ndata: {\"content_index\":0,\"delta\":\"Hel\","
                                    "\"item_id\":\"" + itemID + "\",\"output_index\":0,\"sequence_number\":4,"
                                    "\"type\":\"response.output_text.delta\"}\n\n"));
}

TEST(ResponsesStream, ReadsTheStepsNeverTheBytes) {
  streamFixture f;
  ASSERT_FALSE(f.feed(": a comment\n" + std::string("event: ignored\n") + textChunk("a") +
                      chunk({{"choices", {{{"delta", {{"content", "b"}}}}, {{"delta", {{"content", "c"}}}}}}}) +
                      "data:\n\n" + "data: [DONE]\n\n"));
  // Only the served choice is read, as the relay reads it; the other lines
  // make no event, and neither do bytes without a step or a line that came
  // without one.
  ASSERT_FALSE(f.writer.Write(textChunk("never")));
  ASSERT_FALSE(f.writer.WriteLine(textChunk("nor this"), nullptr));
  std::vector<responsesEvent> ev = f.events();
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[4].data["delta"], "a");
  EXPECT_EQ(ev[5].data["delta"], "b");
  EXPECT_EQ(ev[5].data["item_id"], ev[4].data["item_id"]);
}

TEST(ResponsesStream, ToolCallPiecesBuildOneItemPerIndex) {
  streamFixture f;
  // No index counts as 0; the name comes in two pieces, the arguments in
  // three.
  ASSERT_FALSE(f.feed(toolChunk({{"id", "call_a"}, {"function", {{"name", "look"}, {"arguments", "{\"q\""}}}})));
  ASSERT_FALSE(f.feed(toolChunk({{"index", 1}, {"id", "call_b"}, {"function", {{"name", "other"}}}})));
  ASSERT_FALSE(f.feed(toolChunk({{"index", 0}, {"function", {{"name", "up"}, {"arguments", ":1"}}}})));
  ASSERT_FALSE(f.feed(toolChunk({{"function", {{"arguments", ","}}}})));
  // The result knows call_a with more arguments than were streamed, and a
  // call of its own; call_b was streamed only.
  ASSERT_FALSE(f.writer.finish(result({responseFunctionCallItem("fc_r1", "call_a", "lookup", "{\"q\":1,\"r\":2}"),
                                       responseFunctionCallItem("fc_r2", "call_c", "third", "")})));

  std::vector<responsesEvent> ev = f.events();
  EXPECT_THAT(eventTypes(ev),
              ElementsAre("response.created", "response.in_progress", "response.output_item.added",
                          "response.function_call_arguments.delta", "response.function_call_arguments.delta",
                          "response.function_call_arguments.delta",
                          // call_b: named, but announced only at the end,
                          // since no arguments came to end its name
                          "response.output_item.added",
                          // call_a: the missing rest, done, item done
                          "response.function_call_arguments.delta", "response.function_call_arguments.done",
                          "response.output_item.done",
                          // call_b: streamed without arguments, which the
                          // finished item shows as "{}"
                          "response.function_call_arguments.delta", "response.function_call_arguments.done",
                          "response.output_item.done",
                          // call_c: announced only now
                          "response.output_item.added", "response.function_call_arguments.done",
                          "response.output_item.done", "response.completed"));
  EXPECT_TRUE(numberedInOrder(ev));
  const std::string idA = ev[2].data["item"]["id"];
  const std::string idB = ev[6].data["item"]["id"];
  EXPECT_THAT(idA, MatchesRegex("fc_[A-Za-z0-9_-]{12}"));
  // The announcement shows the name known when the arguments began.
  EXPECT_EQ(ev[2].data["item"], json::parse(R"({"id":")" + idA + R"(","type":"function_call","status":"in_progress",
    "call_id":"call_a","name":"look","arguments":""})"));
  EXPECT_EQ(ev[6].data["output_index"], 1);
  EXPECT_EQ(ev[5].data["item_id"], idA);
  EXPECT_EQ(ev[7].data["delta"], "\"r\":2}");
  EXPECT_EQ(ev[8].data["arguments"], "{\"q\":1,\"r\":2}");
  EXPECT_EQ(ev[10].data["delta"], "{}");
  EXPECT_EQ(ev[11].data["arguments"], "{}");
  EXPECT_EQ(ev[12].data["item"], responseFunctionCallItem(idB, "call_b", "other", ""));
  EXPECT_EQ(ev[13].data["output_index"], 2);
  EXPECT_EQ(ev[13].data["item"]["arguments"], "");
  EXPECT_EQ(ev[13].data["item"]["id"], "fc_r2");
  EXPECT_EQ(ev.back().data["response"]["output"],
            json::array({responseFunctionCallItem(idA, "call_a", "lookup", "{\"q\":1,\"r\":2}"),
                         responseFunctionCallItem(idB, "call_b", "other", "{}"),
                         responseFunctionCallItem("fc_r2", "call_c", "third", "{}")}));
}

// A stream whose request had the custom tools "patch" and "free".
struct customFixture {
  flakySink sink;
  responsesStreamWriter writer{sink, "client-model", "resp_stream", [] { return kClock; },
                               customToolNames{"patch", "free"}};
  stepFeed feed{writer};
  std::vector<responsesEvent> events() const { return readResponsesEvents(sink.all); }
};

TEST(ResponsesStream, ACustomToolCallStreamsItsInputNotItsArguments) {
  customFixture f;
  // The pieces cut the arguments inside the member name, inside escapes
  // and between the halves of a surrogate pair: the input shows up to its
  // first backslash as it comes, the rest at the call's close. A function
  // call streams beside it as ever, and "free" was written as bare text.
  const std::vector<std::string> pieces = {R"({"in)", R"(put": "a\)", R"(nb \u00)", R"(e9 \ud83d)", R"(\ude00!"})"};
  ASSERT_FALSE(f.feed(toolChunk({{"index", 0}, {"id", "call_p"}, {"function", {{"name", "patch"}}}})));
  ASSERT_FALSE(f.feed(
      toolChunk({{"index", 1}, {"id", "call_f"}, {"function", {{"name", "look"}, {"arguments", "{}"}}}})));
  for (const std::string& piece : pieces)
    ASSERT_FALSE(f.feed(toolChunk({{"index", 0}, {"function", {{"arguments", piece}}}})));
  ASSERT_FALSE(f.feed(
      toolChunk({{"index", 2}, {"id", "call_x"}, {"function", {{"name", "free"}, {"arguments", "print(1)"}}}})));
  // The walk's response holds the calls the stream carried.
  const ai::Response answer = f.feed.response();
  ASSERT_FALSE(f.writer.finish(makeResponsesResult("m", "", true, answer, customToolNames{"patch", "free"})));

  std::vector<responsesEvent> ev = f.events();
  EXPECT_THAT(eventTypes(ev),
              ElementsAre("response.created", "response.in_progress", "response.output_item.added",
                          "response.output_item.added", "response.function_call_arguments.delta",
                          // the input of patch up to its first backslash
                          "response.custom_tool_call_input.delta", "response.output_item.added",
                          // and the rest of it at its close
                          "response.custom_tool_call_input.delta", "response.custom_tool_call_input.done",
                          "response.output_item.done",
                          "response.function_call_arguments.done", "response.output_item.done",
                          // free's input shows only at the close
                          "response.custom_tool_call_input.delta", "response.custom_tool_call_input.done",
                          "response.output_item.done", "response.completed"));
  EXPECT_TRUE(numberedInOrder(ev));
  const std::string patchID = ev[2].data["item"]["id"];
  EXPECT_THAT(patchID, MatchesRegex("ctc_[A-Za-z0-9_-]{12}"));
  EXPECT_EQ(ev[2].data["item"], json::parse(R"({"id":")" + patchID + R"(","type":"custom_tool_call",
    "status":"in_progress","call_id":"call_p","name":"patch","input":""})"));
  std::vector<std::string> deltas;
  for (size_t k : {5, 7}) {
    EXPECT_EQ(ev[k].data["item_id"], patchID);
    EXPECT_EQ(ev[k].data["output_index"], 0);
    deltas.push_back(ev[k].data["delta"]);
  }
  EXPECT_THAT(deltas, ElementsAre("a", "\nb \u00e9 \U0001F600!"));
  const std::string input = "a\nb \u00e9 \U0001F600!";
  EXPECT_EQ(ev[8].data, json({{"type", "response.custom_tool_call_input.done"}, {"sequence_number", 8},
                               {"item_id", patchID}, {"output_index", 0}, {"input", input}}));
  EXPECT_EQ(ev[9].data["item"], responseCustomToolCallItem(patchID, "call_p", "patch", input));
  const std::string freeID = ev[6].data["item"]["id"];
  EXPECT_EQ(ev[12].data["delta"], "print(1)");
  EXPECT_EQ(ev.back().data["response"]["output"],
            json::array({responseCustomToolCallItem(patchID, "call_p", "patch", input),
                         responseFunctionCallItem(ev[3].data["item"]["id"].get<std::string>(), "call_f", "look", "{}"),
                         responseCustomToolCallItem(freeID, "call_x", "free", "print(1)")}));

  // A stream that breaks shows the input as far as it came.
  customFixture broken;
  ASSERT_FALSE(broken.feed(toolChunk(
      {{"index", 0}, {"id", "call_p"}, {"function", {{"name", "patch"}, {"arguments", R"({"input":"half)"}}}})));
  ASSERT_FALSE(broken.writer.fail("provider stream ended before completion", ""));
  ev = broken.events();
  ASSERT_EQ(ev.back().type, "response.failed");
  EXPECT_EQ(ev.back().data["response"]["output"],
            json::array({{{"id", ev[2].data["item"]["id"]},
                          {"type", "custom_tool_call"},
                          {"status", "incomplete"},
                          {"call_id", "call_p"},
                          {"name", "patch"},
                          {"input", "half"}}}));
}

// An input with a backslash that begins no escape was written unescaped:
// each of its backslashes is the backslash itself (its escaped backslash
// and its "u" escape among them), in the deltas as in the done input and
// the result. The pieces cut right after such a backslash and inside
// a "u" that has no four hex digits.
TEST(ResponsesStream, ACustomToolCallShowsABackslashThatBeginsNoEscapeAsItself) {
  customFixture f;
  const std::vector<std::string> pieces = {R"({"input":"App\)", R"(Http\)", R"(Kernel \us)", R"(er \\ \u00e9"})"};
  ASSERT_FALSE(f.feed(toolChunk({{"index", 0}, {"id", "call_p"}, {"function", {{"name", "patch"}}}})));
  for (const std::string& piece : pieces)
    ASSERT_FALSE(f.feed(toolChunk({{"index", 0}, {"function", {{"arguments", piece}}}})));
  const ai::Response answer = f.feed.response();
  const json buffered = makeResponsesResult("m", "", true, answer, customToolNames{"patch", "free"});
  ASSERT_FALSE(f.writer.finish(buffered));

  const std::string input = "App\\Http\\Kernel \\user \\\\ \\u00e9";
  std::string deltas;
  std::vector<std::string> done;
  for (const responsesEvent& e : f.events()) {
    if (e.type == "response.custom_tool_call_input.delta") deltas += e.data["delta"].get<std::string>();
    if (e.type == "response.custom_tool_call_input.done") done.push_back(e.data["input"]);
  }
  EXPECT_EQ(deltas, input);
  EXPECT_THAT(done, ElementsAre(input));
  ASSERT_EQ(buffered["output"].size(), 1u);
  EXPECT_EQ(buffered["output"][0]["input"], input);
  EXPECT_EQ(f.events().back().data["response"]["output"][0]["input"], input);
}

// Every item of a stream is added once and done once, at one output index,
// as the same kind under the same name; the deltas add up to what its done
// event says. Answers the items the events added, in their order.
std::vector<json> itemsAddedAndDoneOnce(const std::vector<responsesEvent>& ev) {
  std::vector<json> added;
  std::map<std::string, int64_t> indexOf;  // by item id
  std::map<std::string, int> done;
  std::map<std::string, std::string> deltas;
  for (const responsesEvent& e : ev) {
    if (e.type == "response.output_item.added") {
      const std::string id = e.data["item"]["id"];
      EXPECT_TRUE(indexOf.emplace(id, e.data["output_index"].get<int64_t>()).second) << "added twice: " << id;
      EXPECT_EQ(e.data["output_index"], added.size()) << "indexes are handed out in order: " << e.data.dump();
      added.push_back(e.data["item"]);
    }
    if (e.type == "response.function_call_arguments.delta" || e.type == "response.custom_tool_call_input.delta")
      deltas[e.data["item_id"]] += e.data["delta"].get<std::string>();
    if (e.type == "response.output_item.done") {
      const std::string id = e.data["item"]["id"];
      ++done[id];
      EXPECT_TRUE(indexOf.contains(id)) << "done, never added: " << e.data.dump();
      if (!indexOf.contains(id)) continue;
      EXPECT_EQ(e.data["output_index"], indexOf[id]) << "done at another index than it was added at: " << id;
      const json& first = added[static_cast<size_t>(indexOf[id])];
      EXPECT_EQ(e.data["item"]["type"], first["type"]) << id;
      EXPECT_EQ(e.data["item"].value("name", ""), first.value("name", "")) << id;
      if (first["type"] == "function_call") {
        EXPECT_EQ(deltas[id], e.data["item"]["arguments"]) << id;
      }
      if (first["type"] == "custom_tool_call") {
        EXPECT_EQ(deltas[id], e.data["item"]["input"]) << id;
      }
    }
  }
  for (const auto& [id, index] : indexOf) EXPECT_EQ(done[id], 1) << "done " << done[id] << " times: " << id;
  return added;
}

// The calls of items as (type, name, call id), for comparing orders.
std::vector<std::string> callKeys(const json& items) {
  std::vector<std::string> out;
  for (const json& item : items)
    if (item["type"] != "message")
      out.push_back(item["type"].get<std::string>() + " " + item.value("name", "") + " " + item.value("call_id", ""));
  return out;
}

TEST(ResponsesStream, CallsAreAnnouncedOnceInTheOrderTheResultListsThem) {
  auto fragment = [](int index, json function, json more = json::object()) {
    json call = {{"index", index}, {"function", std::move(function)}};
    call.update(more);
    return toolChunk(call);
  };
  const std::string patchArgs = R"({"input":"*** Begin Patch"})";
  struct callsCase {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> calls;  // the completed output's calls, in order
  };
  const std::vector<callsCase> cases = {
      // The custom tool's name is split around the begin of a second call.
      {"a split custom name beside a second call",
       {fragment(0, {{"name", "a"}}, {{"id", "call_p"}}),
        fragment(1, {{"name", "get_weather"}, {"arguments", "{"}}, {{"id", "call_w"}}),
        fragment(0, {{"name", "pply_patch"}}), fragment(0, {{"arguments", patchArgs}}),
        fragment(1, {{"arguments", R"("city":"Oslo"})"}})},
       {"custom_tool_call apply_patch call_p", "function_call get_weather call_w"}},
      {"the second call ends before the split name settles",
       {fragment(0, {{"name", "a"}}, {{"id", "call_p"}}),
        fragment(1, {{"name", "get_weather"}, {"arguments", "{}"}}, {{"id", "call_w"}}),
        fragment(0, {{"name", "pply_patch"}, {"arguments", patchArgs}})},
       {"custom_tool_call apply_patch call_p", "function_call get_weather call_w"}},
      // Never more than the start of the custom tool's name: a function of
      // its own, once nothing more can come.
      {"a name that stays the start of a custom tool's",
       {fragment(0, {{"name", "apply"}}, {{"id", "call_p"}}),
        fragment(1, {{"name", "get_weather"}, {"arguments", "{}"}}, {{"id", "call_w"}}),
        fragment(0, {{"arguments", "{}"}})},
       {"function_call apply call_p", "function_call get_weather call_w"}},
      // A later call at the same index ends the split name there.
      {"a later call takes the index of a split name",
       {fragment(0, {{"name", "apply"}, {"arguments", "{}"}}, {{"id", "call_p"}}),
        fragment(0, {{"name", "get_weather"}, {"arguments", "{}"}}, {{"id", "call_w"}})},
       {"function_call apply call_p", "function_call get_weather call_w"}},
      {"a name that comes after a later call began",
       {fragment(0, {{"arguments", "{}"}}, {{"id", "call_l"}}),
        fragment(1, {{"name", "get_weather"}, {"arguments", "{}"}}, {{"id", "call_w"}}),
        fragment(0, {{"name", "lookup"}})},
       {"function_call lookup call_l", "function_call get_weather call_w"}},
      {"a call of another type before a function call",
       {toolChunk({{"index", 0}, {"id", "call_x"}, {"type", "custom"}, {"custom", {{"input", "x"}}}}),
        fragment(1, {{"name", "get_weather"}, {"arguments", "{}"}}, {{"id", "call_w"}})},
       {"function_call  call_x", "function_call get_weather call_w"}},
  };
  const customToolNames custom{"apply_patch"};
  for (const callsCase& c : cases) {
    SCOPED_TRACE(c.name);
    flakySink sink;
    responsesStreamWriter writer{sink, "client-model", "resp_stream", [] { return kClock; }, custom};
    stepFeed feed{writer, {"apply_patch", "get_weather", "lookup"}};
    for (const std::string& ch : c.chunks) ASSERT_FALSE(feed(ch));
    const json buffered = makeResponsesResult("m", "", true, feed.response(), custom);
    ASSERT_FALSE(writer.finish(buffered));
    const std::vector<responsesEvent> ev = readResponsesEvents(sink.all);
    EXPECT_TRUE(numberedInOrder(ev));
    const std::vector<json> added = itemsAddedAndDoneOnce(ev);
    const json completed = ev.back().data["response"]["output"];
    EXPECT_EQ(callKeys(buffered["output"]), c.calls);
    EXPECT_EQ(callKeys(completed), c.calls);
    EXPECT_EQ(callKeys(json(added)), c.calls);
  }

  // The issue's order of events: the split name holds the second call back
  // until it is whole, then both stream.
  flakySink sink;
  responsesStreamWriter writer{sink, "client-model", "resp_stream", [] { return kClock; }, custom};
  stepFeed feed{writer, {"apply_patch", "get_weather"}};
  ASSERT_FALSE(feed(cases[0].chunks[0] + cases[0].chunks[1]));
  EXPECT_THAT(eventTypes(readResponsesEvents(sink.all)), ElementsAre("response.created", "response.in_progress"));
  ASSERT_FALSE(feed(cases[0].chunks[2]));
  EXPECT_THAT(eventTypes(readResponsesEvents(sink.all)),
              ElementsAre("response.created", "response.in_progress", "response.output_item.added",
                          "response.output_item.added", "response.function_call_arguments.delta"));
  ASSERT_FALSE(feed(cases[0].chunks[3] + cases[0].chunks[4]));
  const std::vector<responsesEvent> ev = readResponsesEvents(sink.all);
  ASSERT_EQ(ev.size(), 7u);
  EXPECT_EQ(ev[2].data["item"]["type"], "custom_tool_call");
  EXPECT_EQ(ev[2].data["item"]["name"], "apply_patch");
  EXPECT_EQ(ev[3].data["item"]["name"], "get_weather");
  EXPECT_EQ(ev[3].data["output_index"], 1);
  EXPECT_EQ(ev[4].data["delta"], "{");
  EXPECT_EQ(ev[5].type, "response.custom_tool_call_input.delta");
  EXPECT_EQ(ev[5].data["delta"], "*** Begin Patch");
  EXPECT_EQ(ev[6].data["delta"], R"("city":"Oslo"})");
}

TEST(ResponsesStream, TwoStreamedCallsWithOneCallIDArePlacedOnceEach) {
  for (const bool resultHasThem : {true, false}) {
    SCOPED_TRACE(resultHasThem ? "the result holds both calls" : "the result holds none");
    streamFixture f;
    ASSERT_FALSE(f.feed(toolChunk({{"index", 0}, {"id", "dup"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}})));
    ASSERT_FALSE(f.feed(toolChunk({{"index", 1}, {"id", "dup"}, {"function", {{"name", "g"}, {"arguments", "[]"}}}})));
    json output = json::array();
    if (resultHasThem)
      output = {responseFunctionCallItem("fc_r1", "dup", "f", "{}"), responseFunctionCallItem("fc_r2", "dup", "g", "[]")};
    ASSERT_FALSE(f.writer.finish(result(output)));
    std::vector<responsesEvent> ev = f.events();
    const std::string id0 = ev[2].data["item"]["id"];
    const std::string id1 = ev[4].data["item"]["id"];
    const json final = ev.back().data["response"]["output"];
    ASSERT_EQ(final.size(), 2u) << final.dump();
    EXPECT_EQ(final[0]["id"], id0);
    EXPECT_EQ(final[0]["name"], "f");
    EXPECT_EQ(final[1]["id"], id1);
    EXPECT_EQ(final[1]["name"], "g");
    size_t itemDone = 0;
    for (const responsesEvent& e : ev) itemDone += e.type == "response.output_item.done" ? 1 : 0;
    EXPECT_EQ(itemDone, 2u);
  }
}

TEST(ResponsesStream, TextAndCallsCloseInTheOrderTheyFirstAppeared) {
  streamFixture f;
  ASSERT_FALSE(f.feed(toolChunk({{"id", "call_1"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}})));
  ASSERT_FALSE(f.feed(textChunk("said")));
  // The result lists the message first and says more than was streamed.
  ASSERT_FALSE(f.writer.finish(
      result({responseMessageItem("msg_r", "said more"), responseFunctionCallItem("fc_r", "call_1", "f", "{}")})));
  std::vector<responsesEvent> ev = f.events();
  EXPECT_THAT(eventTypes(ev),
              ElementsAre("response.created", "response.in_progress", "response.output_item.added",
                          "response.function_call_arguments.delta", "response.output_item.added",
                          "response.content_part.added", "response.output_text.delta",
                          "response.function_call_arguments.done", "response.output_item.done",
                          "response.output_text.delta", "response.output_text.done", "response.content_part.done",
                          "response.output_item.done", "response.completed"));
  EXPECT_EQ(ev[8].data["output_index"], 0);
  EXPECT_EQ(ev[9].data["delta"], " more");
  EXPECT_EQ(ev[12].data["output_index"], 1);
  const json output = ev.back().data["response"]["output"];
  EXPECT_EQ(output[0]["type"], "function_call");
  EXPECT_EQ(output[1]["type"], "message");

  // A result text that does not extend the streamed one gets no delta; its
  // done event carries the result's text.
  streamFixture other;
  ASSERT_FALSE(other.feed(textChunk("abc")));
  ASSERT_FALSE(other.writer.finish(result({responseMessageItem("msg_r", "xyz")})));
  ev = other.events();
  EXPECT_THAT(eventTypes(ev), ElementsAre("response.created", "response.in_progress", "response.output_item.added",
                                          "response.content_part.added", "response.output_text.delta",
                                          "response.output_text.done", "response.content_part.done",
                                          "response.output_item.done", "response.completed"));
  EXPECT_EQ(ev[5].data["text"], "xyz");

  // Streamed text the result lacks is still shown.
  streamFixture lacking;
  ASSERT_FALSE(lacking.feed(textChunk("only streamed")));
  ASSERT_FALSE(lacking.writer.finish(result(json::array())));
  EXPECT_EQ(lacking.events().back().data["response"]["output"][0]["content"][0]["text"], "only streamed");
}

TEST(ResponsesStream, AnAnswerThatStreamedNothingIsAnnouncedAtTheEnd) {
  streamFixture empty;
  ASSERT_FALSE(empty.writer.finish(result(json::array())));
  EXPECT_THAT(eventTypes(empty.events()),
              ElementsAre("response.created", "response.in_progress", "response.completed"));

  streamFixture whole;
  ASSERT_FALSE(whole.writer.finish(
      result({responseMessageItem("msg_r", "all at once"), responseFunctionCallItem("fc_r", "c", "f", "{}")})));
  std::vector<responsesEvent> ev = whole.events();
  EXPECT_THAT(eventTypes(ev),
              ElementsAre("response.created", "response.in_progress", "response.output_item.added",
                          "response.content_part.added", "response.output_text.delta", "response.output_text.done",
                          "response.content_part.done", "response.output_item.done", "response.output_item.added",
                          "response.function_call_arguments.done", "response.output_item.done",
                          "response.completed"));
  EXPECT_TRUE(numberedInOrder(ev));
  EXPECT_EQ(ev[2].data["item"]["id"], "msg_r");
  EXPECT_EQ(ev[4].data["delta"], "all at once");
  EXPECT_EQ(ev[8].data["output_index"], 1);
  EXPECT_EQ(ev[8].data["item"]["status"], "in_progress");

  // A message item without content gets the empty text part.
  streamFixture bare;
  json item = responseMessageItem("msg_r", "");
  item["content"] = json::array();
  ASSERT_FALSE(bare.writer.finish(result({item})));
  ev = bare.events();
  EXPECT_EQ(ev[ev.size() - 2].data["item"]["content"], json::array({responseTextPart()}));
}

// A call of a namespace's member is shown under the member's own name and
// the namespace in every item the stream writes: announced as it streams
// or only at the close, kept when the result lacks it, and in the failed
// object; a call of any other name is shown as it came.
TEST(ResponsesStream, ACallOfANamespacesMemberIsShownUnderItsOwnNameInEveryItem) {
  const toolNamespaces namespaces = {{"agents_close", {.Namespace = "agents_", .Name = "close"}}};
  const std::string closeCall =
      toolChunk({{"index", 0}, {"id", "call_c"}, {"function", {{"name", "agents_close"}, {"arguments", "{}"}}}});
  const std::string otherCall =
      toolChunk({{"index", 1}, {"id", "call_o"}, {"function", {{"name", "other"}, {"arguments", "{}"}}}});
  json inResult = responseFunctionCallItem("fc_r", "call_c", "agents_close", "{}");
  showCallNamespace(inResult, namespaces);
  struct shownCase {
    std::string name;
    std::string chunks;  // what streams before the end
    json output;         // the result's, or null: the stream fails
  };
  const std::vector<shownCase> cases = {
      {"streamed, missing from the result", closeCall + otherCall, json::array()},
      {"in the result, never streamed", "", json::array({inResult})},
      {"streamed, then the stream fails", closeCall + otherCall, nullptr},
  };
  for (const shownCase& c : cases) {
    SCOPED_TRACE(c.name);
    flakySink sink;
    responsesStreamWriter writer{sink, "client-model", "resp_stream", [] { return kClock; }, {}, namespaces};
    stepFeed feed{writer, {"agents_close", "other"}};
    ASSERT_FALSE(feed(c.chunks));
    if (c.output.is_null())
      ASSERT_FALSE(writer.fail("provider stream ended before completion", ""));
    else
      ASSERT_FALSE(writer.finish(result(c.output)));
    const std::vector<responsesEvent> ev = readResponsesEvents(sink.all);
    std::vector<json> items;
    for (const responsesEvent& e : ev)
      if (e.type == "response.output_item.added" || e.type == "response.output_item.done") items.push_back(e.data["item"]);
    for (const json& item : ev.back().data["response"]["output"]) items.push_back(item);
    ASSERT_FALSE(items.empty());
    for (const json& item : items) {
      SCOPED_TRACE(item.dump());
      if (item["call_id"] == "call_o") {
        EXPECT_EQ(item["name"], "other");
        EXPECT_FALSE(item.contains("namespace"));
        continue;
      }
      EXPECT_EQ(item.value("name", ""), "close");
      EXPECT_EQ(item.value("namespace", ""), "agents_");
    }
  }
}

TEST(ResponsesStream, FailureAndWriteErrors) {
  // The failed object is a whole result, since clients take it as the
  // answer in place of what the events built: the items as far as they
  // were streamed, at the output indexes their events named, nothing stored.
  streamFixture f;
  ASSERT_FALSE(f.feed(
      textChunk("partial", "upstream-model") +
      toolChunk({{"index", 0}, {"id", "call_1"}, {"function", {{"name", "x"}, {"arguments", "{\"a\""}}}})));
  ASSERT_FALSE(f.writer.fail("provider stream ended before completion", "resp_before"));
  std::vector<responsesEvent> ev = f.events();
  ASSERT_EQ(ev.size(), 8u);
  ASSERT_EQ(ev.back().type, "response.failed");
  const std::string messageID = ev[2].data["item"]["id"];
  const std::string callID = ev[5].data["item"]["id"];
  EXPECT_EQ(ev.back().data, json::parse(R"({"type":"response.failed","sequence_number":7,"response":{
    "id":"resp_stream","object":"response","created_at":1700000123,"status":"failed",
    "error":{"code":"provider_request_failed","message":"provider stream ended before completion"},
    "incomplete_details":null,"model":"upstream-model","output":[
      {"id":")" + messageID + R"(","type":"message","status":"incomplete","role":"assistant",
       "content":[{"type":"output_text","text":"partial","annotations":[]}]},
      {"id":")" + callID + R"(","type":"function_call","status":"incomplete","call_id":"call_1","name":"x",
       "arguments":"{\"a\""}],
    "parallel_tool_calls":true,"previous_response_id":"resp_before","store":false,"usage":null}})"));

  // A failed write leaves the sequence number where it was.
  streamFixture flaky;
  ASSERT_FALSE(flaky.feed(textChunk("a")));
  flaky.sink.failNext = true;
  base::Error err = flaky.feed(textChunk("b"));
  EXPECT_THAT(err.Message(), HasSubstr("client went away"));
  ASSERT_FALSE(flaky.feed(textChunk("c")));
  ev = flaky.events();
  EXPECT_TRUE(numberedInOrder(ev));
  EXPECT_EQ(ev.back().data["delta"], "c");
}

TEST(ResponsesStream, ACallWithoutAnIDIsShownUnderOneIDInTheStreamAndTheResult) {
  // The id never comes, or comes only once the call was shown.
  for (const bool lateID : {false, true}) {
    SCOPED_TRACE(lateID ? "a late id" : "no id");
    streamFixture f;
    ASSERT_FALSE(f.feed(toolChunk({{"index", 0}, {"function", {{"name", "f"}, {"arguments", "{\"a\":"}}}})));
    json rest = {{"index", 0}, {"function", {{"arguments", "1}"}}}};
    if (lateID) rest["id"] = "call_late";
    ASSERT_FALSE(f.feed(toolChunk(rest)));
    ASSERT_FALSE(f.feed(chunk({{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}})));
    const ai::Response answer = f.feed.response();
    ASSERT_EQ(answer.Answer.Calls.size(), 1u);
    const std::string shown = ai::ShownCallID(answer.Answer.Calls[0], "call_");
    EXPECT_THAT(shown, MatchesRegex("call_[A-Za-z0-9_-]{12}"));
    ASSERT_FALSE(f.writer.finish(makeResponsesResult("m", "", true, answer)));
    std::vector<responsesEvent> ev = f.events();
    EXPECT_THAT(eventTypes(ev), ElementsAre("response.created", "response.in_progress", "response.output_item.added",
                                            "response.function_call_arguments.delta",
                                            "response.function_call_arguments.delta",
                                            "response.function_call_arguments.done", "response.output_item.done",
                                            "response.completed"));
    EXPECT_EQ(ev[2].data["item"]["call_id"], shown);
    // One item, the streamed one: the result's call is the same call.
    const json output = ev.back().data["response"]["output"];
    EXPECT_EQ(output, json::array({responseFunctionCallItem(ev[2].data["item"]["id"].get<std::string>(), shown,
                                                            "f", "{\"a\":1}")}));
  }
}

TEST(ResponsesStream, ARefusalStreamsAsARefusalPartOfTheMessage) {
  struct refusalCase {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> types;  // from the message item's announcement to its done
    json content;                    // of the completed message
  };
  const json refusalDelta = {{"choices", {{{"delta", {{"refusal", "No."}}}}}}};
  const std::vector<refusalCase> cases = {
      {"refusal alone",
       {chunk(refusalDelta)},
       {"response.output_item.added", "response.content_part.added", "response.refusal.delta",
        "response.refusal.done", "response.content_part.done", "response.output_item.done"},
       json::array({responseRefusalPart("No.")})},
      {"text, then the refusal",
       {textChunk("Hm. "), chunk(refusalDelta)},
       {"response.output_item.added", "response.content_part.added", "response.output_text.delta",
        "response.content_part.added", "response.refusal.delta", "response.output_text.done",
        "response.content_part.done", "response.refusal.done", "response.content_part.done",
        "response.output_item.done"},
       json::array({responseTextPart("Hm. "), responseRefusalPart("No.")})},
      // The message holds its text and refusal in the order their events showed them.
      {"the refusal, then text",
       {chunk(refusalDelta), textChunk(" Sorry.")},
       {"response.output_item.added", "response.content_part.added", "response.refusal.delta",
        "response.content_part.added", "response.output_text.delta", "response.refusal.done",
        "response.content_part.done", "response.output_text.done", "response.content_part.done",
        "response.output_item.done"},
       json::array({responseRefusalPart("No."), responseTextPart(" Sorry.")})},
  };
  for (const refusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    streamFixture f;
    for (const std::string& ch : c.chunks) ASSERT_FALSE(f.feed(ch));
    ASSERT_FALSE(f.writer.finish(makeResponsesResult("m", "", true, f.feed.response())));
    std::vector<responsesEvent> ev = f.events();
    EXPECT_TRUE(numberedInOrder(ev));
    ASSERT_GE(ev.size(), 3u);
    std::vector<std::string> types = eventTypes(ev);
    EXPECT_EQ(std::vector<std::string>(types.begin() + 2, types.end() - 1), c.types);
    const json output = ev.back().data["response"]["output"];
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0]["content"], c.content);
    for (const responsesEvent& e : ev) {
      if (e.type == "response.refusal.done") {
        EXPECT_EQ(e.data["refusal"], "No.");
      }
    }
  }

  // A stream that breaks shows the refusal as far as it came.
  streamFixture broken;
  ASSERT_FALSE(broken.feed(chunk(refusalDelta)));
  ASSERT_FALSE(broken.writer.fail("provider stream ended before completion", ""));
  EXPECT_EQ(broken.events().back().data["response"]["output"][0]["content"],
            json::array({responseRefusalPart("No.")}));
}

}  // namespace
}  // namespace vastolin::gateway
