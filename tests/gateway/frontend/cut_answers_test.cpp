// How each dialect's client learns why the serving upstream ended its
// answer, end to end: the gateway's route table served on 127.0.0.1 and an
// upstream on 127.0.0.1 that writes no more tokens than the request allows
// and then says "length", as a real one does, or stops at a limit or a
// content filter of its own. A cut answer must never read as complete,
// buffered or streamed, and only the route that served may say how it
// ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "gateway/dialects/responses_events.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/usage/usage_row.h"

namespace vastolin::gateway {
namespace {

using ai::testing::ContentEvent;
using ai::testing::FakeUpstream;
using ai::testing::kDoneEvent;
using ai::testing::kRoleEvent;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::dataPayloads;
using gateway::testing::numberedInOrder;
using gateway::testing::readResponsesEvents;
using gateway::testing::reply;
using gateway::testing::upstreamBody;
using gateway::testing::upstreamFinish;
using gateway::testing::upstreamUsage;
using nlohmann::json;

constexpr char kCutAnswersKey[] = "cut-answers-test-client-key";

enum class answeredDialect { chat, anthropic, responses };

// How an upstream ends an answer: after `words` words with `reason`, unless
// the request's "max_tokens" allows fewer, when it stops there with
// "length" (each word is one token). A plain upstream answers a stream
// request with one whole completion.
struct upstreamEnding {
  std::string reason;
  int words = 3;
  bool plain = false;
};

// The text of n words: "w1 w2 ...", as n pieces when streamed.
std::vector<std::string> wordPieces(int n) {
  std::vector<std::string> pieces;
  for (int i = 1; i <= n; ++i) pieces.push_back(fmt::format("{}w{}", i > 1 ? " " : "", i));
  return pieces;
}
std::string wordsText(int n) {
  std::string text;
  for (const std::string& p : wordPieces(n)) text += p;
  return text;
}

// Answers a request as the ending says; blank answers the words as white
// space, which the gateway takes for no answer at all.
void answerEnding(net::ResponseWriter& w, const SeenRequest& seen, const upstreamEnding& e, bool blank = false) {
  const json body = upstreamBody(seen);
  int words = e.words;
  std::string reason = e.reason;
  if (auto it = body.find("max_tokens"); it != body.end() && it->is_number() && it->get<double>() < words) {
    words = static_cast<int>(it->get<double>());
    reason = "length";
  }
  std::vector<std::string> pieces = wordPieces(words);
  if (blank)
    for (std::string& p : pieces) p = std::string(p.size(), ' ');
  std::string text;
  for (const std::string& p : pieces) text += p;

  if (!body.value("stream", false) || e.plain) {
    const json answer = {{"id", "up-1"},
                         {"object", "chat.completion"},
                         {"choices", {{{"index", 0},
                                       {"message", {{"role", "assistant"}, {"content", text}}},
                                       {"finish_reason", reason}}}},
                         {"usage", upstreamUsage(6, words)}};
    WriteReply(w, 200, "application/json", answer.dump());
    return;
  }
  std::string events = kRoleEvent;
  for (const std::string& p : pieces) events += ContentEvent(p);
  events += upstreamFinish(reason, 6, words) + kDoneEvent;
  WriteReply(w, 200, "text/event-stream", events);
}

// What a client read of an answer, in any dialect: its text and how it
// ended, in the dialect's words ("completed", or "incomplete:" and the
// reason, for Responses).
struct seenAnswer {
  std::string text;
  std::string ending;
  // The pieces of answer shown: content blocks (Anthropic), output items
  // (Responses), or 1 for a chat answer with text.
  size_t parts = 0;
};

seenAnswer chatSeen(const reply& got, bool stream) {
  seenAnswer v;
  if (!stream) {
    const json body = json::parse(got.body);
    v.text = body["choices"][0]["message"]["content"];
    v.ending = body["choices"][0]["finish_reason"];
    v.parts = v.text.empty() ? 0 : 1;
    return v;
  }
  for (const json& chunk : dataPayloads(got.body)) {
    if (!chunk.contains("choices") || chunk["choices"].empty()) continue;
    const json& choice = chunk["choices"][0];
    const json& delta = choice.value("delta", json::object());
    if (delta.contains("content") && delta["content"].is_string()) v.text += delta["content"].get<std::string>();
    if (choice.contains("finish_reason") && choice["finish_reason"].is_string()) v.ending = choice["finish_reason"];
  }
  v.parts = v.text.empty() ? 0 : 1;
  return v;
}

seenAnswer anthropicSeen(const reply& got, bool stream) {
  seenAnswer v;
  if (!stream) {
    const json body = json::parse(got.body);
    for (const json& block : body["content"]) v.text += block["text"].get<std::string>();
    v.ending = body["stop_reason"];
    v.parts = body["content"].size();
    return v;
  }
  const std::vector<json> events = dataPayloads(got.body);
  for (const json& e : events) {
    if (e["type"] == "content_block_start") ++v.parts;
    if (e["type"] == "content_block_delta") v.text += e["delta"]["text"].get<std::string>();
    if (e["type"] == "message_delta") v.ending = e["delta"]["stop_reason"];
  }
  // However little it carried, the stream starts and stops as a message.
  EXPECT_EQ(events.front()["type"], "message_start");
  EXPECT_EQ(events.back()["type"], "message_stop");
  return v;
}

std::string responsesEnding(const json& result) {
  const std::string status = result["status"];
  if (status != "incomplete") {
    EXPECT_TRUE(result["incomplete_details"].is_null()) << result.dump();
    return status;
  }
  return status + ":" + result["incomplete_details"]["reason"].get<std::string>();
}

// The result the answer carries: the body, or the last event's response.
json responsesResult(const reply& got, bool stream) {
  if (!stream) return json::parse(got.body);
  const std::vector<gateway::testing::responsesEvent> events = readResponsesEvents(got.body);
  EXPECT_TRUE(numberedInOrder(events));
  const json& result = events.back().data["response"];
  // The stream ends with the event of the result's status, and with no
  // other: a cut answer is never announced as completed.
  EXPECT_EQ(events.back().type, "response." + result.value("status", std::string()));
  for (size_t i = 0; i + 1 < events.size(); ++i)
    EXPECT_THAT(events[i].type, ::testing::Not(::testing::AnyOf("response.completed", "response.incomplete")));
  return result;
}

seenAnswer responsesSeen(const reply& got, bool stream) {
  const json result = responsesResult(got, stream);
  seenAnswer v;
  for (const json& item : result["output"]) v.text += item["content"][0]["text"].get<std::string>();
  v.ending = responsesEnding(result);
  v.parts = result["output"].size();
  return v;
}

// The ending an answer has in each dialect.
struct endings {
  std::string chat;
  std::string anthropic;
  std::string responses;

  const std::string& of(answeredDialect d) const {
    return d == answeredDialect::chat ? chat : d == answeredDialect::anthropic ? anthropic : responses;
  }
};
const endings kCut = {"length", "max_tokens", "incomplete:max_output_tokens"};
const endings kFiltered = {"content_filter", "refusal", "incomplete:content_filter"};
const endings kWhole = {"stop", "end_turn", "completed"};

class CutAnswersTest : public gateway::testing::dialectGatewayTest,
                       public ::testing::WithParamInterface<std::tuple<answeredDialect, bool>> {
 protected:
  CutAnswersTest() : dialectGatewayTest(kCutAnswersKey) {}

  answeredDialect d() const { return std::get<0>(GetParam()); }
  bool stream() const { return std::get<1>(GetParam()); }

  // The client's request in the dialect: one user turn under the dialect's
  // own cap on output tokens, continuing previous (Responses only) when not
  // empty, offering one tool when tools is set.
  reply ask(const std::string& model, int maxTokens, const std::string& previous = "", bool tools = false) {
    const json schema = {{"type", "object"}};
    net::Headers h;
    json body;
    std::string path;
    switch (d()) {
      case answeredDialect::chat:
        path = "/v1/chat/completions";
        body = {{"model", model},
                {"max_tokens", maxTokens},
                {"stream", stream()},
                {"messages", {{{"role", "user"}, {"content", "go on"}}}}};
        if (tools)
          body["tools"] = {{{"type", "function"}, {"function", {{"name", "lookup"}, {"parameters", schema}}}}};
        break;
      case answeredDialect::anthropic:
        h.Set("anthropic-version", "2023-06-01");
        path = "/v1/messages";
        body = {{"model", model},
                {"max_tokens", maxTokens},
                {"stream", stream()},
                {"messages", {{{"role", "user"}, {"content", "go on"}}}}};
        if (tools) body["tools"] = {{{"name", "lookup"}, {"input_schema", schema}}};
        break;
      case answeredDialect::responses:
        path = "/v1/responses";
        body = {{"model", model}, {"max_output_tokens", maxTokens}, {"stream", stream()}, {"input", "go on"}};
        if (!previous.empty()) body["previous_response_id"] = previous;
        if (tools) body["tools"] = {{{"type", "function"}, {"name", "lookup"}, {"parameters", schema}}};
        break;
    }
    return postAsClient(path, body.dump(), std::move(h));
  }

  seenAnswer view(const reply& got) {
    EXPECT_EQ(got.status, 200) << got.body;
    if (got.status != 200) return {};
    switch (d()) {
      case answeredDialect::chat: return chatSeen(got, stream());
      case answeredDialect::anthropic: return anthropicSeen(got, stream());
      case answeredDialect::responses: return responsesSeen(got, stream());
    }
    return {};
  }
};

TEST_P(CutAnswersTest, TheServingUpstreamsFinishReasonReachesTheClientInTheDialectsWords) {
  struct row {
    const char* name;
    upstreamEnding ending;
    int maxTokens;
    int words;  // what the client gets
    endings want;
  };
  const std::vector<row> rows = {
      {"cut at the client's max tokens", {"stop", 8}, 5, 5, kCut},
      {"cut at a limit of the upstream's own", {"length", 3}, 64, 3, kCut},
      {"cut and answered whole to a stream request", {"length", 3, true}, 64, 3, kCut},
      {"withheld in part by the content filter", {"content_filter", 3}, 64, 3, kFiltered},
      {"ended by the model", {"stop", 3}, 64, 3, kWhole},
  };
  std::mutex mu;
  upstreamEnding current;  // guarded by mu
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& seen) {
    upstreamEnding e;
    {
      std::lock_guard lock(mu);
      e = current;
    }
    answerEnding(w, seen, e);
  });
  start(solo(up.URL("/v1"), false));

  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    {
      std::lock_guard lock(mu);
      current = r.ending;
    }
    reply got = ask("vastolin/model-s", r.maxTokens);
    const seenAnswer v = view(got);
    EXPECT_EQ(v.text, wordsText(r.words));
    EXPECT_EQ(v.ending, r.want.of(d()));

    // A cut answer is stored like any other: its continuation carries it.
    if (d() != answeredDialect::responses || got.status != 200) continue;
    const std::string id = responsesResult(got, stream()).value("id", std::string());
    const size_t asked = up.Requests().size();
    EXPECT_EQ(view(ask("vastolin/model-s", r.maxTokens, id)).ending, r.want.of(d()));
    ASSERT_EQ(up.Requests().size(), asked + 1);
    const json sent = upstreamBody(up.Requests().back())["messages"];
    ASSERT_GE(sent.size(), 3u) << sent.dump();
    EXPECT_EQ(sent[1], json({{"role", "assistant"}, {"content", wordsText(r.words)}}));
  }
}

// The first route gives no usable answer (white space only, not cut) and
// the next serves: the answer ends as the serving route said, never as the
// route before it did.
TEST_P(CutAnswersTest, OnlyTheServingRouteSaysHowTheAnswerEnded) {
  struct row {
    const char* name;
    upstreamEnding before, serving;
    endings want;
  };
  const std::vector<row> rows = {
      {"a blank answer said to call a tool before a whole one", {"tool_calls", 3}, {"stop", 3}, kWhole},
      {"a whole blank answer before a cut one", {"stop", 3}, {"length", 3}, kCut},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeUpstream alpha(
        [&](net::ResponseWriter& w, const SeenRequest& seen) { answerEnding(w, seen, r.before, true); });
    FakeUpstream beta([&](net::ResponseWriter& w, const SeenRequest& seen) { answerEnding(w, seen, r.serving); });
    gateway.reset();
    start(pair(alpha.URL("/v1"), beta.URL("/v1")));

    const seenAnswer v = view(ask("vastolin/model-a", 64));
    EXPECT_EQ(v.text, wordsText(3));
    EXPECT_EQ(v.ending, r.want.of(d()));
    EXPECT_EQ(alpha.Requests().size(), 1u);
    EXPECT_EQ(beta.Requests().size(), 1u);
    gateway.reset();
  }
}

// The content filter's verdict is the upstream's answer to this request,
// however little of the text it left: the client gets it as a filtered
// answer, no other route is asked, the route does not cool and the ledger
// has it served. A blank answer that says it stopped is no answer: the walk
// goes on to the next route and the blank one cools.
TEST_P(CutAnswersTest, AFilteredAnswerIsServedAndCoolsNoRoute) {
  struct row {
    const char* name;
    upstreamEnding ending;
    bool blank;
    bool tools;
    bool served;  // by alpha, the route that filtered; else beta serves
    int words;    // what the client gets
    endings want;
  };
  const std::vector<row> rows = {
      {"filtered in part", {"content_filter", 3}, false, false, true, 3, kFiltered},
      {"filtered whole", {"content_filter", 0}, false, false, true, 0, kFiltered},
      {"filtered whole where tools were offered", {"content_filter", 0}, false, true, true, 0, kFiltered},
      {"filtered in part where tools were offered", {"content_filter", 3}, false, true, true, 3, kFiltered},
      {"blank and said to be whole", {"stop", 3}, true, false, false, 3, kWhole},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::mutex mu;
    bool first = true;  // guarded by mu
    FakeUpstream alpha([&](net::ResponseWriter& w, const SeenRequest& seen) {
      bool asFirst = false;
      {
        std::lock_guard lock(mu);
        asFirst = std::exchange(first, false);
      }
      // The first request gets the row's answer, every later one a whole one.
      if (asFirst)
        answerEnding(w, seen, r.ending, r.blank);
      else
        answerEnding(w, seen, {"stop", 3});
    });
    FakeUpstream beta([&](net::ResponseWriter& w, const SeenRequest& seen) { answerEnding(w, seen, {"stop", 3}); });
    gateway.reset();
    start(pair(alpha.URL("/v1"), beta.URL("/v1")));

    const seenAnswer v = view(ask("vastolin/model-a", 64, "", r.tools));
    EXPECT_EQ(v.text, wordsText(r.words));
    EXPECT_EQ(v.ending, r.want.of(d()));
    EXPECT_EQ(v.parts, r.words > 0 ? 1u : 0u);
    EXPECT_EQ(alpha.Requests().size(), 1u);
    EXPECT_EQ(beta.Requests().size(), r.served ? 0u : 1u);
    EXPECT_EQ(cfg->Router->RouteUsable("alpha", "model-a"), r.served);

    const std::vector<UsageRow> got = rowsOnceFinal(r.served ? 1 : 2);
    ASSERT_EQ(got.size(), r.served ? 1u : 2u);
    EXPECT_EQ(got[0].Provider, "alpha");
    EXPECT_EQ(got[0].Outcome, r.served ? "ok" : "inconclusive");
    EXPECT_EQ(got[0].FinalOutcome, r.served ? "served" : "");
    if (!r.served) {
      EXPECT_EQ(got[1].Provider, "beta");
      EXPECT_EQ(got[1].FinalOutcome, "served");
    }

    // The next request is answered as any other, by the route that served.
    const seenAnswer next = view(ask("vastolin/model-a", 64, "", r.tools));
    EXPECT_EQ(next.text, wordsText(3));
    EXPECT_EQ(next.ending, kWhole.of(d()));
    EXPECT_EQ(alpha.Requests().size(), r.served ? 2u : 1u);
    EXPECT_EQ(beta.Requests().size(), r.served ? 0u : 2u);
    gateway.reset();
  }
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<answeredDialect, bool>>& info) {
  const answeredDialect d = std::get<0>(info.param);
  const std::string name = d == answeredDialect::chat ? "Chat" : d == answeredDialect::anthropic ? "Anthropic" : "Responses";
  return name + (std::get<1>(info.param) ? "Streamed" : "Buffered");
}

INSTANTIATE_TEST_SUITE_P(EveryDialect, CutAnswersTest,
                         ::testing::Combine(::testing::Values(answeredDialect::chat, answeredDialect::anthropic, answeredDialect::responses),
                                            ::testing::Bool()),
                         caseName);

}  // namespace
}  // namespace vastolin::gateway
