// How each dialect's buffered reply says why the answer ended, from the
// serving upstream's finish reason and the answer's tool calls: the words
// of the three reply objects side by side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/types.h"
#include "gateway/dialects/anthropic_messages.h"
#include "gateway/dialects/chat.h"
#include "gateway/dialects/responses_result.h"

namespace vastolin::gateway {
namespace {

using nlohmann::json;

TEST(ReplyEndings, EachDialectTellsTheUpstreamsFinishReasonInItsOwnWords) {
  struct row {
    std::string reason;
    bool toolCalls;
    std::string chat, anthropic, responses;  // responses: status, and the reason when incomplete
  };
  const std::vector<row> rows = {
      {"length", false, "length", "max_tokens", "incomplete max_output_tokens"},
      // The calls are the answer; their arguments may be cut, which only
      // the Responses status can say beside them.
      {"length", true, "tool_calls", "tool_use", "incomplete max_output_tokens"},
      {"content_filter", false, "content_filter", "end_turn", "incomplete content_filter"},
      {"tool_calls", true, "tool_calls", "tool_use", "completed"},
      {"stop", false, "stop", "end_turn", "completed"},
      // Words of other upstreams, and none, read as a whole answer.
      {"eos", false, "stop", "end_turn", "completed"},
      {"", false, "stop", "end_turn", "completed"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.reason + (r.toolCalls ? " with tool calls" : ""));
    ai::Response resp;
    resp.Content = "partial";
    resp.FinishReason = r.reason;
    resp.Model = "m";
    resp.Usage.CompletionTokens = 3;  // below the max tokens
    if (r.toolCalls) resp.ToolCalls = {json{{"id", "c1"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}};

    EXPECT_EQ(chatResponse(resp, "chatcmpl-x", 1)["choices"][0]["finish_reason"], r.chat);
    EXPECT_EQ(anthropicMessage(resp, 100, 1)["stop_reason"], r.anthropic);
    const json result = makeResponsesResult("vastolin/m", "", true, resp);
    std::string status = result["status"];
    if (!result["incomplete_details"].is_null()) status += " " + result["incomplete_details"]["reason"].get<std::string>();
    EXPECT_EQ(status, r.responses);
    EXPECT_TRUE(result["error"].is_null());
  }
}

}  // namespace
}  // namespace vastolin::gateway
