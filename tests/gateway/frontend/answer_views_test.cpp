// Every answer of the table (ai/answer_rows.h) end to end: the gateway's
// route table served on 127.0.0.1 over two routes, the first of which
// answers the row, buffered, as a plain completion to a stream request, and
// as event streams cut several ways, and the second a plain text. In every
// dialect, each way, the client is shown what the row says: its text,
// refusal, reasoning and what the upstream added beside the answer
// (chat), text blocks (Anthropic), calls with their ids, finish in the
// dialect's words and counts, in a stream of the right form; and an answer
// that leaves the client nothing to show, or that the upstream said failed,
// fails over to the second route, which serves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/answer_row_forms.h"
#include "ai/answer_rows.h"
#include "ai/fake_upstream.h"
#include "gateway/frontend/client_dialects.h"
#include "gateway/frontend/client_views.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/usage/usage_row.h"

namespace vastolin::gateway {
namespace {

using ai::testing::AnswerRow;
using ai::testing::FakeUpstream;
using ai::testing::RowCall;
using ai::testing::RowStream;
using ai::testing::RowWant;
using ai::testing::SeenRequest;
using gateway::testing::clientView;
using gateway::testing::dialect;
using gateway::testing::reply;
using gateway::testing::viewArguments;
using nlohmann::json;

constexpr char kViewsKey[] = "answer-views-test-client-key";
constexpr char kViewsFollowUpText[] = "Fine.";
// A count that is an estimate of the gateway's, not the upstream's: it is
// only compared between the ways one answer came.
constexpr char kViewsEstimate[] = "(an estimate)";

// How the first route answers: the completion, or a stream in its pieces.
struct viewsAnswer {
  std::string completion{};
  std::vector<std::string> pieces{};  // none: the completion
};

void writeViewsAnswer(net::ResponseWriter& w, const viewsAnswer& a) {
  if (a.pieces.empty()) {
    ai::testing::WriteReply(w, 200, "application/json", a.completion);
    return;
  }
  w.Header().Set("Content-Type", "text/event-stream");
  w.WriteHeader(200);
  // Each piece goes out before the next, so that a cut can reach the
  // gateway as a read of its own.
  for (const std::string& piece : a.pieces)
    if (w.Write(piece) || w.Flush()) return;
}

// The second route's plain text, asked buffered or streamed.
viewsAnswer viewsFollowUp(bool stream) {
  const AnswerRow text = ai::testing::RowOf("", R"({"role":"assistant","content":"Fine."})", R"("stop")",
                                            {R"({"content":"Fine."})"}, {});
  if (!stream) return {ai::testing::RowWire(text.completion), {}};
  return {"", ai::testing::RowStreams(text).front().pieces};
}

// The first route: an upstream that answers each request with the answer
// the test set last.
class viewsUpstream {
 public:
  viewsUpstream() : server_([this](net::ResponseWriter& w, const SeenRequest&) { writeViewsAnswer(w, answer()); }) {}

  void answerWith(viewsAnswer a) {
    std::lock_guard lock(mu_);
    next_ = std::move(a);
  }
  std::string URL(std::string_view path) const { return server_.URL(path); }
  std::vector<SeenRequest> Requests() const { return server_.Requests(); }

 private:
  viewsAnswer answer() {
    std::lock_guard lock(mu_);
    return next_;
  }

  std::mutex mu_;
  viewsAnswer next_;  // guarded by mu_
  FakeUpstream server_;
};

// The second route's reply: the plain text, in the form it was asked for.
FakeUpstream::Reply viewsFollowUpReply() {
  return [](net::ResponseWriter& w, const SeenRequest& seen) {
    writeViewsAnswer(w, viewsFollowUp(gateway::testing::upstreamBody(seen).value("stream", false)));
  };
}

// The view of one answer a client of d is shown: what the second route
// serves when the first leaves the client nothing to show.
clientView wantedView(const RowWant& want, dialect d) {
  clientView v{.status = 200};
  const bool blank = want.blank || want.failed || (d == dialect::anthropic && want.anthropicBlank);
  const RowWant followUp{.text = kViewsFollowUpText};
  const RowWant& w = blank ? followUp : want;
  auto calls = [&](const std::vector<RowCall>& rows) {
    for (const RowCall& c : rows) v.calls.push_back({c.name, c.id, viewArguments(c.arguments), ""});
  };
  const json prompt = w.usage["prompt_tokens"], completion = w.usage["completion_tokens"];
  switch (d) {
    case dialect::chat:
      v.text = w.text;
      v.refusal = w.refusal;
      v.reasoning = w.reasoning;
      v.added = w.added;
      calls(w.calls);
      v.ending = w.ending.chat;
      v.usage = w.usage;
      break;
    case dialect::anthropic:
      // The text is one block, and the refusal one of its own after it.
      for (const std::string* t : {&w.text, &w.refusal})
        if (!t->empty()) {
          v.blocks.push_back(*t);
          v.text += *t;
        }
      calls(w.anthropicCalls.value_or(w.calls));
      v.ending = w.ending.anthropic;
      v.usage = {{"input_tokens", w.anthropicInputEstimated ? json(kViewsEstimate)
                                                           : w.anthropicInput ? json(*w.anthropicInput) : prompt},
                 {"output_tokens", w.anthropicOutput ? json(*w.anthropicOutput) : completion}};
      break;
    case dialect::responses:
      v.text = w.text;
      v.refusal = w.refusal;
      calls(w.responsesCalls.value_or(w.calls));
      v.ending = w.ending.responses;
      v.usage = {{"input_tokens", prompt}, {"output_tokens", completion}};
      break;
  }
  return v;
}

// Whether id is of the form of the ids the gateway makes for calls in d.
bool madeID(std::string_view id, dialect d) {
  const std::string_view prefix = d == dialect::anthropic ? "toolu_" : "call_";
  if (!id.starts_with(prefix) || id.size() != prefix.size() + 12) return false;
  return ::testing::Value(std::string(id.substr(prefix.size())), ::testing::MatchesRegex("[A-Za-z0-9_-]+"));
}

// The view as it compares with a wanted one: the ids the gateway made where
// the row wants one made, checked to be of the dialect's form, as the
// row's mark; no Responses item status (another table looks at it).
clientView comparableView(clientView v, const clientView& want, dialect d) {
  for (size_t i = 0; i < v.calls.size(); ++i) {
    v.calls[i].status.clear();
    if (i < want.calls.size() && want.calls[i].id == ai::testing::kRowMinted && madeID(v.calls[i].id, d))
      v.calls[i].id = ai::testing::kRowMinted;
  }
  return v;
}

const char* viewsDialectName(dialect d) {
  switch (d) {
    case dialect::chat: return "chat";
    case dialect::anthropic: return "anthropic";
    case dialect::responses: return "responses";
  }
  return "";
}

class AnswerViewsTest : public gateway::testing::dialectGatewayTest, public ::testing::WithParamInterface<dialect> {
 protected:
  AnswerViewsTest() : dialectGatewayTest(kViewsKey) {
    // The head is held until the answer shows something, however long the
    // upstream takes, so that a blank answer always fails over.
    streamLimits.holdTime = base::Duration::zero();
  }

  // One user turn in the dialect, offering the table's tools (a Responses
  // client the last as a custom tool); a chat stream asks for its usage.
  reply ask(dialect d, bool stream) {
    json body = {{"model", "vastolin/model-a"}, {"stream", stream}};
    const json schema = {{"type", "object"}};
    json tools = json::array();
    switch (d) {
      case dialect::chat:
        body["messages"] = {{{"role", "user"}, {"content", "find it"}}};
        if (stream) body["stream_options"] = {{"include_usage", true}};
        for (const std::string& name : ai::testing::kRowTools)
          tools.push_back({{"type", "function"}, {"function", {{"name", name}, {"parameters", schema}}}});
        body["tools"] = tools;
        return postAsClient("/v1/chat/completions", body.dump());
      case dialect::anthropic: {
        body["max_tokens"] = 256;
        body["messages"] = {{{"role", "user"}, {"content", "find it"}}};
        for (const std::string& name : ai::testing::kRowTools)
          tools.push_back({{"name", name}, {"input_schema", schema}});
        body["tools"] = tools;
        net::Headers h;
        h.Set("anthropic-version", "2023-06-01");
        return postAsClient("/v1/messages", body.dump(), std::move(h));
      }
      case dialect::responses:
        body["input"] = "find it";
        for (const std::string& name : ai::testing::kRowTools) {
          if (name == ai::testing::kRowCustomTool)
            tools.push_back({{"type", "custom"}, {"name", name}});
          else
            tools.push_back({{"type", "function"}, {"name", name}, {"parameters", schema}});
        }
        body["tools"] = tools;
        return postAsClient("/v1/responses", body.dump());
    }
    return {};
  }
};

// Each member of the view that differs (and the route that served: a blank
// answer fails over to the second), named with the row, the dialect and
// the way the answer came.
void expectViewsEqual(const clientView& got, std::string_view gotRoute, const clientView& want,
                      std::string_view wantRoute, const std::string& where) {
  json g = gateway::testing::viewJSON(got), w = gateway::testing::viewJSON(want);
  g["route"] = gotRoute;
  w["route"] = wantRoute;
  for (const auto& [field, value] : w.items()) {
    json have = g[field];
    if (field == "usage" && value.is_object() && value.value("input_tokens", json()) == kViewsEstimate &&
        have.is_object())
      have["input_tokens"] = kViewsEstimate;
    if (have != value)
      ADD_FAILURE() << where << "\n  field: " << field << "\n  got:  " << have.dump() << "\n  want: " << value.dump();
  }
}

TEST_P(AnswerViewsTest, EveryRowIsShownAsItSaysInEveryWayTheAnswerCame) {
  const dialect d = GetParam();
  viewsUpstream alpha;
  FakeUpstream beta(viewsFollowUpReply());

  for (const AnswerRow& row : ai::testing::AnswerRows()) {
    const std::string completion = ai::testing::RowWire(row.completion);
    struct way {
      std::string name{};
      bool stream = false;
      std::vector<std::string> pieces{};
    };
    std::vector<way> ways = {{"buffered", false, {}}, {"streamed, a completion", true, {}}};
    for (RowStream& s : ai::testing::RowStreams(row))
      ways.push_back({"streamed, " + s.name, true, std::move(s.pieces)});
    const clientView want = wantedView(row.want, d);
    const bool blank = row.want.blank || row.want.failed || (d == dialect::anthropic && row.want.anthropicBlank);
    std::optional<clientView> buffered;
    for (const way& w : ways) {
      const std::string where =
          "row \"" + row.name + "\", dialect " + viewsDialectName(d) + ", mode " + w.name;
      alpha.answerWith({completion, w.pieces});
      const size_t alphaAsked = alpha.Requests().size(), betaAsked = beta.Requests().size();
      gateway.reset();
      start(pair(alpha.URL("/v1"), beta.URL("/v1")));
      const reply got = [&] {
        SCOPED_TRACE(where);
        return ask(d, w.stream);
      }();
      clientView v = [&] {
        SCOPED_TRACE(where);
        return comparableView(gateway::testing::viewOf(d, w.stream, got), want, d);
      }();
      // The first route was asked once; the second only when the first
      // left the client nothing to show.
      EXPECT_EQ(alpha.Requests().size(), alphaAsked + 1) << where;
      const size_t betaNow = beta.Requests().size();
      expectViewsEqual(v, betaNow > betaAsked ? "second" : "first", want, blank ? "second" : "first", where);
      EXPECT_LE(betaNow, betaAsked + 1) << where;
      // An estimate is the same whichever way the answer came.
      if (!buffered) {
        buffered = v;
      } else if (want.usage.is_object() && want.usage.value("input_tokens", json()) == kViewsEstimate &&
                 v.usage != buffered->usage) {
        ADD_FAILURE() << where << "\n  field: usage, against buffered\n  got:  " << v.usage.dump()
                      << "\n  buffered: " << buffered->usage.dump();
      }
    }
  }
}

// The ways a row's answer comes to a request: buffered, streamed as a plain
// completion, and streamed as each of its event streams.
struct viewsWay {
  std::string name{};
  bool stream = false;
  std::vector<std::string> pieces{};
};
std::vector<viewsWay> viewsWays(const AnswerRow& row) {
  std::vector<viewsWay> ways = {{"buffered", false, {}}, {"streamed, a completion", true, {}}};
  for (RowStream& s : ai::testing::RowStreams(row)) ways.push_back({"streamed, " + s.name, true, std::move(s.pieces)});
  return ways;
}
constexpr std::string_view kViewsPerChunk = "streamed, a fragment per chunk";

// A blank answer cools its route, since the route gave nothing any client
// could be shown; one that only the client's dialect cannot show (a call an
// Anthropic client cannot take as tool_use) fails over as well, but cools
// nothing. Alone on its model, that route answers such a client with the
// error a blank answer gets, and serves a chat client next, uncooled.
TEST_P(AnswerViewsTest, OnlyAnAnswerBlankForEveryClientCoolsItsRoute) {
  const dialect d = GetParam();
  viewsUpstream alpha;
  FakeUpstream beta(viewsFollowUpReply());
  const std::string alone =
      "providers:\n" + gateway::testing::providerEntry("alpha", alpha.URL("/v1"), "model-a", 1,
                                                         "    supports_tools: true\n");
  size_t viewOnly = 0;
  for (const AnswerRow& row : ai::testing::AnswerRows()) {
    const bool viewBlank = d == dialect::anthropic && row.want.anthropicBlank && !row.want.blank;
    if (!row.want.blank && !viewBlank) continue;
    viewOnly += viewBlank ? 1 : 0;
    for (const viewsWay& w : viewsWays(row)) {
      if (w.name != "buffered" && w.name != kViewsPerChunk) continue;
      const std::string where = "row \"" + row.name + "\", dialect " + viewsDialectName(d) + ", mode " + w.name;
      alpha.answerWith({ai::testing::RowWire(row.completion), w.pieces});
      gateway.reset();
      start(pair(alpha.URL("/v1"), beta.URL("/v1")));
      const size_t betaAsked = beta.Requests().size();
      const reply got = ask(d, w.stream);
      EXPECT_EQ(got.status, 200) << where << "\n" << got.body;
      EXPECT_EQ(beta.Requests().size(), betaAsked + 1) << where << ": the blank answer fails over";
      EXPECT_EQ(cfg->Router->RouteUsable("alpha", "model-a"), viewBlank) << where;
      if (!viewBlank) continue;

      gateway.reset();
      start(alone);
      const reply refused = ask(d, w.stream);
      EXPECT_EQ(refused.status, 502) << where << "\n" << refused.body;
      EXPECT_NE(refused.body.find("no provider route returned a usable response"), std::string::npos)
          << where << "\n" << refused.body;
      EXPECT_TRUE(cfg->Router->RouteUsable("alpha", "model-a")) << where;
      const size_t alphaAsked = alpha.Requests().size();
      const reply chat = ask(dialect::chat, w.stream);
      EXPECT_EQ(chat.status, 200) << where << "\n" << chat.body;
      EXPECT_EQ(alpha.Requests().size(), alphaAsked + 1) << where;
      // Served as a route in health, not under the bypass of a cooling one.
      EXPECT_EQ(chat.headers.Get("X-Vastolin-Degraded"), "") << where;
      EXPECT_EQ(gateway::testing::viewOf(dialect::chat, w.stream, chat).calls.size(), row.want.calls.size()) << where;
    }
  }
  if (d == dialect::anthropic) {
    EXPECT_GT(viewOnly, 0u);
  }
}

// The clock of the routes' health in the test of cooldowns: fixed, so that
// a cooldown reads as its length.
const base::Time kViewsNow = base::Time{} + std::chrono::hours(24 * 365 * 50);

// The counts the ledger records for an answer, and the cooldown of one the
// upstream said failed, are the same in every way the answer came: a
// failed generation keeps the counts the upstream gave (it may bill them),
// and cools its route as long streamed as buffered, however much of it went
// out. The rows whose counts tell something, each on its only route, so
// that nothing replaces a failed answer.
TEST_P(AnswerViewsTest, TheLedgersCountsAndTheCooldownAreTheSameInEveryWayTheAnswerCame) {
  const dialect d = GetParam();
  routerNow = [] { return kViewsNow; };
  viewsUpstream alpha;
  const std::string alone =
      "providers:\n" + gateway::testing::providerEntry("alpha", alpha.URL("/v1"), "model-a", 1,
                                                         "    supports_tools: true\n");
  size_t rows = 0;
  for (const AnswerRow& row : ai::testing::AnswerRows()) {
    const bool blank = row.want.blank || (d == dialect::anthropic && row.want.anthropicBlank);
    if (blank || (!row.want.failed && row.want.usage == RowWant{}.usage)) continue;
    ++rows;
    std::optional<std::string> firstOutcome;
    std::optional<base::Time> firstCool;
    for (const viewsWay& w : viewsWays(row)) {
      const std::string where = "row \"" + row.name + "\", dialect " + viewsDialectName(d) + ", mode " + w.name;
      alpha.answerWith({ai::testing::RowWire(row.completion), w.pieces});
      gateway.reset();
      start(alone);
      const reply got = ask(d, w.stream);
      if (!row.want.failed) {
        EXPECT_EQ(got.status, 200) << where << "\n" << got.body;
      }
      const std::vector<UsageRow> ledgerRows = rowsOnceFinal(row.want.failed ? 2 : 1);
      const UsageRow* attempt = nullptr;
      for (const UsageRow& r : ledgerRows)
        if (r.Provider == "alpha" && attempt == nullptr) attempt = &r;
      ASSERT_NE(attempt, nullptr) << where;
      EXPECT_EQ(attempt->InputTokens, row.want.usage.value("prompt_tokens", int64_t{0})) << where;
      EXPECT_EQ(attempt->OutputTokens, row.want.usage.value("completion_tokens", int64_t{0})) << where;
      std::optional<base::Time> cool;
      for (const ai::ProviderStats& st : cfg->Router->Stats())
        if (st.Provider == "alpha") cool = st.CooldownUntil;
      EXPECT_EQ(cool.has_value(), row.want.failed) << where;
      if (!firstOutcome) {
        firstOutcome = attempt->Outcome;
        firstCool = cool;
        continue;
      }
      EXPECT_EQ(attempt->Outcome, *firstOutcome) << where;
      if (cool && firstCool) {
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*cool - kViewsNow).count(),
                  std::chrono::duration_cast<std::chrono::seconds>(*firstCool - kViewsNow).count())
            << where << ": cooled otherwise than buffered";
      }
    }
  }
  EXPECT_GT(rows, 0u);
}

// What a client whose stream went out is shown when the walk fails: the
// dialect's error event last, and no finish of the answer anywhere.
void expectStreamEndsInError(dialect d, const std::string& body, const std::string& where) {
  const std::vector<json> events = gateway::testing::viewPayloads(body);
  ASSERT_FALSE(events.empty()) << where << "\n" << body;
  const json& last = events.back();
  switch (d) {
    case dialect::chat:
      EXPECT_TRUE(last.contains("error")) << where << "\n" << body;
      for (const json& e : events)
        for (const json& choice : gateway::testing::viewList(e, "choices"))
          EXPECT_TRUE(choice.value("finish_reason", json()).is_null()) << where << ": a finish shown: " << e.dump();
      return;
    case dialect::anthropic:
      EXPECT_EQ(last.value("type", ""), "error") << where << "\n" << body;
      for (const json& e : events)
        EXPECT_THAT(e.value("type", ""), ::testing::Not(::testing::AnyOf("message_delta", "message_stop")))
            << where << ": a finish shown";
      return;
    case dialect::responses:
      EXPECT_EQ(last.value("type", ""), "response.failed") << where << "\n" << body;
      for (const json& e : events)
        EXPECT_THAT(e.value("type", ""),
                    ::testing::Not(::testing::AnyOf("response.completed", "response.incomplete")))
            << where << ": a finish shown";
      return;
  }
}

// A blank answer whose head went out (more than the head hold's 2048 bytes
// of reasoning or white space, with the hold's time and size as shipped),
// to a request without tools on its only route: the walk can fail over no
// more, and the client is told of the failure as the ledger records it.
// A stream that reached the client ends with the dialect's error event; one
// that showed the client nothing is answered as the buffered request is.
TEST_P(AnswerViewsTest, AnAnswerThatComesToNothingAfterItsHeadWentOutEndsInTheDialectsError) {
  const dialect d = GetParam();
  streamLimits = ai::StreamLimits{};
  ASSERT_EQ(streamLimits.holdBytes, 2048);
  ASSERT_EQ(streamLimits.holdTime, std::chrono::milliseconds(250));
  viewsUpstream up;
  size_t rows = 0;
  for (const AnswerRow& row : ai::testing::AnswerRows()) {
    if (!row.want.shownBeforeBlank) continue;
    ++rows;
    const ai::testing::RowDialects& shown = *row.want.shownBeforeBlank;
    const bool shownHere = d == dialect::chat ? shown.chat : d == dialect::anthropic ? shown.anthropic : shown.responses;
    for (const viewsWay& w : viewsWays(row)) {
      const std::string where = "row \"" + row.name + "\", dialect " + viewsDialectName(d) + ", mode " + w.name;
      up.answerWith({ai::testing::RowWire(row.completion), w.pieces});
      gateway.reset();
      start(solo(up.URL("/v1"), false));
      const reply got = askAsClient(d, w.stream, "find it", "vastolin/model-s");
      if (w.name == kViewsPerChunk) {
        EXPECT_EQ(got.status == 200, shownHere) << where << "\n" << got.body;
      }
      if (got.status == 200 && w.stream) {
        expectStreamEndsInError(d, got.body, where);
      } else {
        EXPECT_EQ(got.status, 502) << where << "\n" << got.body;
      }
      // One attempt, inconclusive, and a request that nothing served.
      const std::vector<UsageRow> ledgerRows = rowsOnceFinal(2);
      ASSERT_EQ(ledgerRows.size(), 2u) << where;
      EXPECT_EQ(ledgerRows[0].Provider, "solo") << where;
      EXPECT_EQ(ledgerRows[0].Outcome, "inconclusive") << where;
      EXPECT_TRUE(ledgerRows[1].isClosing()) << where;
      EXPECT_EQ(ledgerRows[1].FinalOutcome, "failed") << where;
    }
  }
  EXPECT_GT(rows, 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryDialect, AnswerViewsTest, ::testing::ValuesIn(gateway::testing::kDialects),
                         [](const ::testing::TestParamInfo<dialect>& info) {
                           return gateway::testing::dialectTestName(info.param);
                         });

}  // namespace
}  // namespace vastolin::gateway
