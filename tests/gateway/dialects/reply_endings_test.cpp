// How each dialect's reply says why the answer ended, from the serving
// upstream's finish reason, its completion tokens and the answer's tool
// calls: the words of the three buffered reply objects and of the Anthropic
// stream side by side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/fake_upstream.h"
#include "ai/types.h"
#include "gateway/capabilities/step_feed.h"
#include "gateway/dialects/anthropic_messages.h"
#include "gateway/dialects/anthropic_stream.h"
#include "gateway/dialects/chat.h"
#include "gateway/dialects/responses_result.h"

namespace vastolin::gateway {
namespace {

using nlohmann::json;

// The stop reason of an Anthropic stream that relays the answer as an
// upstream streams it (the text, the calls' deltas, the finish reason with
// the usage, [DONE]) and closes with the walk's response of that stream.
std::string streamedStopReason(const ai::Response& resp, int64_t maxTokens) {
  const auto chunk = [](const json& delta, const json& finish, const json& usage) {
    json c = {{"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
    if (!usage.is_null()) c["usage"] = usage;
    return "data: " + c.dump() + "\n\n";
  };
  const ai::Answer& a = resp.Answer;
  std::string up = chunk({{"content", a.Text}}, nullptr, nullptr);
  int index = 0;
  for (const ai::AnswerCall& call : a.Calls) {
    const json fragment = {
        {"index", index++}, {"id", call.ID}, {"function", {{"name", call.Name}, {"arguments", call.Arguments}}}};
    up += chunk({{"tool_calls", {fragment}}}, nullptr, nullptr);
  }
  up += chunk(json::object(), a.FinishReason.empty() ? json() : json(a.FinishReason),
              {{"prompt_tokens", 5}, {"completion_tokens", a.Usage.CompletionTokens}});
  up += "data: [DONE]\n\n";
  ai::testing::RecordingWriter sink;
  anthropicStreamWriter w(sink, "m", nullptr, 1, maxTokens);
  testing::stepFeed feed(w);
  EXPECT_FALSE(feed(up));
  const ai::Response walked = feed.response();
  w.finish(&walked);
  for (const std::string& event : sink.writes)
    if (event.starts_with("event: message_delta\n"))
      return json::parse(event.substr(event.find("data: ") + 6))["delta"]["stop_reason"];
  ADD_FAILURE() << "no message_delta";
  return "";
}

TEST(ReplyEndings, EachDialectTellsTheUpstreamsFinishReasonInItsOwnWords) {
  struct row {
    std::string reason;
    bool toolCalls;
    std::string chat, anthropic, responses;  // responses: status, and the reason when incomplete
    int64_t completionTokens = 3;            // of the request's 100 max tokens
  };
  const std::vector<row> rows = {
      {"length", false, "length", "max_tokens", "incomplete max_output_tokens"},
      // The upstream's finish now wins over the calls everywhere: a cut call is no call to run.
      {"length", true, "length", "max_tokens", "incomplete max_output_tokens"},
      {"content_filter", false, "content_filter", "refusal", "incomplete content_filter"},
      // The filter's decision stands beside the calls too, in every dialect.
      {"content_filter", true, "content_filter", "refusal", "incomplete content_filter"},
      {"tool_calls", true, "tool_calls", "tool_use", "completed"},
      {"stop", false, "stop", "end_turn", "completed"},
      // The upstream's own count at the request's limit is a cut answer
      // where the dialect has a word for it.
      {"stop", false, "stop", "max_tokens", "completed", 100},
      // A word for calls without any call: the answer is its text.
      {"tool_calls", false, "stop", "end_turn", "completed"},
      // Words of other upstreams, and none, read as a whole answer.
      {"eos", false, "stop", "end_turn", "completed"},
      {"", false, "stop", "end_turn", "completed"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.reason + (r.toolCalls ? " with tool calls" : ""));
    ai::Response resp;
    resp.Answer.Text = "partial";
    resp.Answer.FinishReason = r.reason;
    resp.Model = "m";
    resp.Answer.Usage.CompletionTokens = r.completionTokens;
    if (r.toolCalls)
      resp.Answer.Calls = {ai::AnswerCall{.ID = "c1", .Type = "function", .Name = "f", .Arguments = "{}"}};

    EXPECT_EQ(chatResponse(resp, "chatcmpl-x", 1)["choices"][0]["finish_reason"], r.chat);
    EXPECT_EQ(anthropicMessage(resp, 100, 1)["stop_reason"], r.anthropic);
    EXPECT_EQ(streamedStopReason(resp, 100), r.anthropic);
    const json result = makeResponsesResult("vastolin/m", "", true, resp);
    std::string status = result["status"];
    if (!result["incomplete_details"].is_null()) status += " " + result["incomplete_details"]["reason"].get<std::string>();
    EXPECT_EQ(status, r.responses);
    EXPECT_TRUE(result["error"].is_null());
  }
}

}  // namespace
}  // namespace vastolin::gateway
