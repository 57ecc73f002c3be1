/*
 * Drives the OpenAI-compatible provider against local fake servers and checks both what it sends
 * and what it makes of the answers. A typical test gives a FakeUpstream a reply function, sends
 * through the provider, compares the result and then reads the recorded requests for path, headers
 * and body. Scripted connections from net/fake_server.h are used where an answer must stall or run
 * on too long. Other tests call the parsers directly, some giving the same usage to the buffered
 * and the streamed reader. A provider keeps its key index and the fields an upstream refused from
 * one send to the next, so tests that need a clean start build a new one.
 */
#include "ai/providers.h"
#include "ai/chain_results.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "ai/answer_reader.h"
#include "ai/failover.h"
#include "ai/fake_upstream.h"
#include "ai/providers_internal.h"
#include "ai/token_count.h"
#include "ai/upstream_failure.h"
#include "base/log_capture.h"
#include "base/json.h"
#include "base/time_format.h"
#include "net/fake_server.h"

namespace vastolin::ai {
namespace {

using namespace internal;

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeUpstream;
using vastolin::testing::LogCapture;
using testing::SeenRequest;
using testing::WriteReply;

constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kOK = R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}]})";

ChatMessage Msg(std::string role, std::string content) {
  ChatMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

using testing::UserRequest;

// ---------------------------------------------------------------------------
// A successful buffered send and the request it makes

TEST(OpenAICompatProviderTest, SuccessCarriesUsageCachedTokensAndCost) {
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, kJSON,
               R"({"id":"x","choices":[{"message":{"content":"  hello there  "},"finish_reason":"stop"}],)"
               R"("usage":{"prompt_tokens":1200,"completion_tokens":300,"prompt_tokens_details":{"cached_tokens":800},)"
               R"("cache_creation_input_tokens":50}})");
  });
  // Name, base URL and model are given with outer blanks and a trailing slash, none of which may
  // reach the wire: the path below is /v1/chat/completions and the model is base-model.
  auto p = NewOpenAICompatProvider("  acme ", up.URL("/v1/"), " base-model ", {"k-one"}, "cheap");
  p->SetCosts(2.0, 8.0);

  Request req;
  req.Messages = {Msg("system", "be brief"), Msg("developer", "dev <b>"), Msg("user", "hi & bye")};
  req.Temperature = 0.5;
  req.Tools = {json::parse(R"({"type":"function","function":{"name":"f"}})")};
  req.ToolChoice = json("auto");
  // "model" and "stream" in the pass-through members must not win.
  req.Extra = {{"top_p", 0.9}, {"model", "ignored"}, {"seed", 7}, {"stream", true}};
  req.Model = "client-model";  // never sent
  req.UseCase = "vastolin";

  // "auto" is an alias, so the provider's own model goes out, neither this argument nor req.Model.
  ProviderResult res = p->SendChat(base::Context(), "auto", req);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  // The answer's text keeps its outer blanks, unlike the finish reason, which is trimmed.
  EXPECT_EQ(res.Answer.Text, "  hello there  ");
  EXPECT_EQ(res.HTTPStatus, 200);
  EXPECT_EQ(res.Answer.Usage.PromptTokens, 1200);
  EXPECT_EQ(res.Answer.Usage.CompletionTokens, 300);
  EXPECT_EQ(res.Answer.Usage.CachedPromptTokens, std::optional<int64_t>(800));
  EXPECT_EQ(res.Answer.Usage.CacheCreationTokens, std::optional<int64_t>(50));
  // Prices are per million tokens: 1200 prompt tokens at 2.0 and 300 completion tokens at 8.0 cost
  // 0.0024 each, 0.0048 together. The 800 cached tokens get no price of their own here.
  EXPECT_DOUBLE_EQ(res.CostUSD, 1200.0 / 1e6 * 2.0 + 300.0 / 1e6 * 8.0);
  EXPECT_GE(res.DurationMs, 0);
  EXPECT_EQ(res.RetryAfterSec, 0);

  auto seen = up.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].headers.Get("Accept"), "application/json");
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Bearer k-one");
  EXPECT_FALSE(seen[0].headers.Has("User-Agent"));
  // Members in name order, messages in their wire form, the developer role
  // rewritten for a non-OpenAI upstream, <>& escaped.
  EXPECT_EQ(seen[0].body,
            R"({"messages":[{"role":"system","content":"be brief"},{"role":"system","content":"dev \u003cb\u003e"},)"
            R"({"role":"user","content":"hi \u0026 bye"}],"model":"base-model","seed":7,"temperature":0.5,)"
            R"("tool_choice":"auto","tools":[{"function":{"name":"f"},"type":"function"}],"top_p":0.9})");
}

TEST(OpenAICompatProviderTest, ContentNullBesideToolCalls) {
  const std::string call = R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}})";
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, kJSON,
               R"({"choices":[{"message":{"content":null,"tool_calls":[)" + call +
                   R"(]},"finish_reason":"tool_calls"}]})");
  });
  auto p = NewOpenAICompatProvider("acme", up.URL("/v1"), "m", {}, "free");
  ProviderResult res = p->SendChat(base::Context(), "m", UserRequest("x"));
  ASSERT_FALSE(res.Err) << res.Err.Message();
  // A null content beside tool calls reads as empty text and is no failure.
  EXPECT_EQ(res.Answer.Text, "");
  ASSERT_EQ(res.Answer.Calls.size(), 1u);
  // ordered_json keeps members in the order of the text and compares them in that order; plain
  // json sorts them by name and would hide a reordered call.
  EXPECT_EQ(res.Answer.Calls[0].Given, nlohmann::ordered_json::parse(call));  // as it came, member for member
  EXPECT_EQ(res.Answer.Calls[0].ID, "c1");
  EXPECT_EQ(res.Answer.Calls[0].Name, "f");
  EXPECT_EQ(res.Answer.Calls[0].Arguments, R"({"a":1})");
}

// The reason the upstream gave for ending its answer travels with it, so
// that a cut answer can be told from a whole one.
TEST(OpenAICompatProviderTest, TheAnswersFinishReasonIsKept) {
  struct Case {
    std::string name, choices, reason;
  };
  // A null reason and a missing one both read as empty, and blanks around a reason are cut. With
  // several choices the one with index 0 is served even when it stands second in the list; without
  // indexes it is the first one.
  const std::vector<Case> cases = {
      {"cut at the output limit", R"([{"message":{"content":"cut"},"finish_reason":"length"}])", "length"},
      {"trimmed", R"([{"message":{"content":"c"},"finish_reason":" content_filter "}])", "content_filter"},
      {"null", R"([{"message":{"content":"c"},"finish_reason":null}])", ""},
      {"absent", R"([{"message":{"content":"c"}}])", ""},
      {"the first choice's only",
       R"([{"message":{"content":"c"},"finish_reason":"stop"},{"message":{"content":"d"},"finish_reason":"length"}])",
       "stop"},
      {"the served choice's, wherever it stands",
       R"([{"index":1,"message":{"content":"d"},"finish_reason":"length"},{"index":0,"message":{"content":"c"},)"
       R"("finish_reason":"stop"}])",
       "stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest&) {
      WriteReply(w, 200, kJSON, R"({"choices":)" + c.choices + "}");
    });
    auto p = NewOpenAICompatProvider("acme", up.URL("/v1"), "m", {}, "free");
    ProviderResult res = p->SendChat(base::Context(), "m", UserRequest("x"));
    ASSERT_FALSE(res.Err) << res.Err.Message();
    EXPECT_EQ(res.Answer.FinishReason, c.reason);
  }
}

TEST(OpenAICompatProviderTest, ModelAndURLForms) {
  struct Case {
    std::string basePath, defaultModel, routeModel, wantPath, wantModel;
  };
  // A base path that already ends in chat/completions, here in mixed case, is used as it stands;
  // otherwise the suffix is added once the trailing slash is cut. A blank or alias route model
  // falls back to the default, and with an empty default the model still goes out, as an empty
  // string.
  const std::vector<Case> cases = {
      {"/v1/", "dm", "auto", "/v1/chat/completions", "dm"},
      {"/v1", " dm ", "  ", "/v1/chat/completions", "dm"},
      {"/v1", "dm", "  other/model  ", "/v1/chat/completions", "other/model"},
      {"/v1", "dm", "BROV/Auto", "/v1/chat/completions", "dm"},
      {"/proxy/Chat/Completions", "dm", "m2", "/proxy/Chat/Completions", "m2"},
      {"/v1", "", "", "/v1/chat/completions", ""},
  };
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, kJSON, kOK); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.basePath + " " + c.routeModel);
    auto p = NewOpenAICompatProvider("acme", up.URL(c.basePath), c.defaultModel, {}, "cheap");
    // One upstream serves every case, so each checks that the log grew by exactly one request and
    // then reads the last entry.
    const size_t before = up.Requests().size();
    ProviderResult res = p->SendChat(base::Context(), c.routeModel, UserRequest("x"));
    ASSERT_FALSE(res.Err) << res.Err.Message();
    auto seen = up.Requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().path, c.wantPath);
    EXPECT_EQ(json::parse(seen.back().body).at("model"), c.wantModel);
    // An empty key list means no Authorization header at all, not one with an empty token.
    EXPECT_FALSE(seen.back().headers.Has("Authorization"));
  }
}

TEST(OpenAICompatProviderTest, SendWrapsThePromptInOneUserMessage) {
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, kJSON, kOK); });
  auto p = NewOpenAICompatProvider("acme", up.URL("/v1"), "dm", {}, "cheap");
  ProviderResult res = p->Send(base::Context(), "m", "hello");
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.Answer.Text, "ok");
  ASSERT_EQ(up.Requests().size(), 1u);
  // The whole body is compared, which shows that unset members such as temperature, tools and
  // stream are left out and not sent as null.
  EXPECT_EQ(up.Requests()[0].body, R"({"messages":[{"role":"user","content":"hello"}],"model":"m"})");
}

TEST(UpstreamMessagesTest, DeveloperRoleRewrite) {
  const std::vector<ChatMessage> msgs = {Msg("developer", "a"), Msg("Developer", "b"), Msg("user", "c")};
  // The developer role becomes system for a host that is not OpenAI's. The second call shows that
  // the host is matched without regard to case, while the role is not: "Developer" passes through
  // unchanged both times.
  EXPECT_EQ(base::MustWriteJSON(upstreamMessages("http://127.0.0.1:9/v1", msgs)),
            R"([{"role":"system","content":"a"},{"role":"Developer","content":"b"},{"role":"user","content":"c"}])");
  EXPECT_EQ(base::MustWriteJSON(upstreamMessages("https://API.OpenAI.com/v1", msgs)),
            R"([{"role":"developer","content":"a"},{"role":"Developer","content":"b"},{"role":"user","content":"c"}])");
  EXPECT_EQ(msgs[0].Role, "developer");  // the caller's list stays as it was
  // An empty list gives a JSON null, not an empty array.
  EXPECT_TRUE(upstreamMessages("http://x", {}).is_null());
}

TEST(OpenAICompatProviderTest, AccessorsAndCosts) {
  auto p = NewOpenAICompatProvider("  acme\t", "  http://127.0.0.1:9/v1/// ", " dm ", {"a", "b"}, "premium");
  EXPECT_EQ(p->Name(), "acme");
  // All three trailing slashes are cut, along with the blanks, so that paths can be added with one
  // slash.
  EXPECT_EQ(p->BaseURL(), "http://127.0.0.1:9/v1");
  EXPECT_EQ(p->Tier(), "premium");
  EXPECT_TRUE(p->SupportsTools());
  p->SetSupportsTools(false);
  EXPECT_FALSE(p->SupportsTools());
  // Until costs are set a send counts as free, however many tokens it used. With prices of 1.5 and
  // 6 per million, 2 million prompt tokens cost 3 and half a million completion tokens cost 3.
  EXPECT_EQ(p->CostOf(1'000'000, 1'000'000), 0.0);
  p->SetCosts(1.5, 6);
  EXPECT_DOUBLE_EQ(p->CostOf(2'000'000, 500'000), 3.0 + 3.0);
}

// ---------------------------------------------------------------------------
// The key ring

TEST(OpenAICompatProviderTest, KeyRotationOverTheRing) {
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, kJSON, kOK); });
  auto p = NewOpenAICompatProvider("acme", up.URL("/v1"), "m", {"k1", "k2", "k3"}, "cheap");
  EXPECT_EQ(p->KeyCount(), 3);
  std::vector<std::string> sent;
  std::vector<int64_t> indexes;
  // Four rounds over three keys. Each send uses the key at the current index and RotateKey then
  // moves it on by one, so the indexes run 0, 1, 2, 0. The fourth rotation leaves the index at 1,
  // which the check after the loop relies on.
  for (int i = 0; i < 4; ++i) {
    indexes.push_back(p->KeyIndex());
    ASSERT_FALSE(p->SendChat(base::Context(), "m", UserRequest("x")).Err);
    sent.push_back(up.Requests().back().headers.Get("Authorization"));
    EXPECT_TRUE(p->RotateKey());
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"Bearer k1", "Bearer k2", "Bearer k3", "Bearer k1"}));
  EXPECT_EQ(indexes, (std::vector<int64_t>{0, 1, 2, 0}));
  p->NoteKeyAccepted();  // no effect on the ring
  EXPECT_EQ(p->KeyIndex(), 1);

  // With fewer than two keys there is nothing to rotate to and RotateKey returns false. An empty
  // ring still reports index 0 and sends its request without a key.
  auto none = NewOpenAICompatProvider("none", up.URL("/v1"), "m", {}, "cheap");
  EXPECT_EQ(none->KeyCount(), 0);
  EXPECT_EQ(none->KeyIndex(), 0);
  EXPECT_FALSE(none->RotateKey());
  ASSERT_FALSE(none->SendChat(base::Context(), "m", UserRequest("x")).Err);
  EXPECT_FALSE(up.Requests().back().headers.Has("Authorization"));

  auto one = NewOpenAICompatProvider("one", up.URL("/v1"), "m", {"solo"}, "cheap");
  EXPECT_FALSE(one->RotateKey());
  EXPECT_EQ(one->KeyIndex(), 0);
}

// ---------------------------------------------------------------------------
// Completion parse

TEST(ReadCompletionTest, Shapes) {
  struct Case {
    std::string name, body, content;
    int64_t prompt = 0, completion = 0;
    std::optional<int64_t> cached{}, creation{};
    size_t toolCalls = 0;
  };
  // Top-level members such as response and result come before the choices, but only when they hold
  // more than blanks. If nothing does, the choice's content is kept as written, blanks included.
  // For cache hits cached_tokens comes first, so 4 wins over the 9 of cache_read_input_tokens. A
  // cache creation count of 0 is kept as a reported value. A wrong type in an optional member
  // costs only that member, not the whole answer.
  const std::vector<Case> cases = {
      {"choice content as written", R"({"choices":[{"message":{"content":" c\n"}},{"message":{"content":"2nd"}}]})",
       " c\n"},
      {"response wins", R"({"response":" r ","choices":[{"message":{"content":"c"}}]})", " r "},
      {"a blank member never holds the content", R"({"response":" ","choices":[{"message":{"content":"c\n"}}]})",
       "c\n"},
      {"blank members skipped", R"({"response":"  ","text":"\n","output":"o","result":"x"})", "o"},
      {"result before choice", R"({"result":"res","choices":[{"message":{"content":"c"}}]})", "res"},
      {"all blank is no error", R"({"choices":[{"message":{"content":"   "}}]})", "   "},
      {"no choices, no tool calls", R"({})", ""},
      {"names ignoring case", R"({"Choices":[{"Message":{"Content":"x"}}],"USAGE":{"Prompt_Tokens":3}})", "x", 3},
      {"cache read as fallback", R"({"usage":{"prompt_tokens":5,"cache_read_input_tokens":9}})", "", 5, 0, 9},
      {"cached_tokens first",
       R"({"usage":{"prompt_tokens_details":{"cached_tokens":4},"cache_read_input_tokens":9,)"
       R"("cache_creation_input_tokens":0}})",
       "", 0, 0, 4, 0},
      {"only the first choice's tool calls",
       R"({"choices":[{"message":{"tool_calls":[{"id":"a"},{"id":"b"}]}},{"message":{"tool_calls":[{"id":"c"}]}}]})",
       "", 0, 0, std::nullopt, std::nullopt, 2},
      // Read since the reader's rules: an alternative member that is no
      // text, a content that is no text, a choice that is not served, and
      // counts of the wrong type are passed over.
      {"an alternative member that is no text", R"({"output":["a"],"choices":[{"message":{"content":"c"}}]})", "c"},
      {"a numeric content", R"({"choices":[{"message":{"content":1}}]})", ""},
      {"a later choice of the wrong structure", R"({"choices":[{"message":{"content":"a"}},{"message":"late"}]})",
       "a"},
      {"counts of the wrong type",
       R"({"usage":{"prompt_tokens":"3","completion_tokens":1.5,"prompt_tokens_details":{"cached_tokens":true}}})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadCompletion(c.body);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Text, c.content);
    EXPECT_EQ(got->Usage.PromptTokens, c.prompt);
    EXPECT_EQ(got->Usage.CompletionTokens, c.completion);
    // The optional tells a reported zero from no report at all: 0 and nullopt do not compare
    // equal.
    EXPECT_EQ(got->Usage.CachedPromptTokens, c.cached);
    EXPECT_EQ(got->Usage.CacheCreationTokens, c.creation);
    EXPECT_EQ(got->Calls.size(), c.toolCalls);
  }
}

// A buffered answer and the last chunk of a stream that report the same
// usage are accounted alike, whichever name the upstream gives cache hits.
TEST(ParseUsageTest, CachedPromptTokensReadAlikeBufferedAndStreamed) {
  struct Case {
    std::string name, usage;
    std::optional<int64_t> cached;
  };
  // Three names can carry cache hits. They are tried in the order cached_tokens in the details,
  // prompt_cache_hit_tokens, cache_read_input_tokens, and the first one present wins. They are not
  // added up: 4 beside 5 gives 4, not 9.
  const std::vector<Case> cases = {
      {"details", R"({"prompt_tokens":9,"prompt_tokens_details":{"cached_tokens":4}})", 4},
      {"cache hit", R"({"prompt_tokens":9,"prompt_cache_hit_tokens":5})", 5},
      {"cache read", R"({"prompt_tokens":9,"cache_read_input_tokens":6})", 6},
      {"details before cache hit",
       R"({"prompt_tokens":9,"prompt_tokens_details":{"cached_tokens":4},"prompt_cache_hit_tokens":5})", 4},
      {"cache hit before cache read", R"({"prompt_tokens":9,"prompt_cache_hit_tokens":5,"cache_read_input_tokens":6})",
       5},
      {"none", R"({"prompt_tokens":9})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffered = ReadCompletion(R"({"choices":[{"message":{"content":"x"}}],"usage":)" + c.usage + "}");
    ASSERT_TRUE(buffered.has_value()) << buffered.error().Message();
    EXPECT_EQ(buffered->Usage.PromptTokens, 9);
    EXPECT_EQ(buffered->Usage.CachedPromptTokens, c.cached);

    // The chunk has an empty choices list, and its usage is kept in the reader itself, so the
    // counts are asked of st and not of the step that Read returns.
    StreamAnswerReader st;
    auto streamed = st.Read(std::string_view(R"({"choices":[],"usage":)" + c.usage + "}"));
    ASSERT_TRUE(streamed.has_value()) << streamed.error().Message();
    EXPECT_EQ(st.Usage().PromptTokens, 9);
    EXPECT_EQ(st.Usage().CachedPromptTokens, c.cached);
  }
}

// A count no answer can hold (below zero, above kMaxTokenCount, beyond 64
// bits) reads as absent, buffered and streamed alike, and a cache count
// taken as absent gives way to the next name that carries one. Only the
// first of them in the process is logged.
TEST(ParseUsageTest, CountsNoAnswerCanHoldReadAsAbsent) {
  struct Case {
    std::string name, usage;
    int64_t prompt, completion;
    std::optional<int64_t> cached, creation;
  };
  // The largest count still accepted and the first one refused, built from the constant so that
  // the cases follow it when it changes.
  const std::string bound = std::to_string(kMaxTokenCount);
  const std::string past = std::to_string(kMaxTokenCount + 1);
  // A whole number written as a float counts, so 4.0 reads as 4, while 1e300 is dropped. The last
  // case walks the whole fallback for cache hits: cached_tokens is -1 and prompt_cache_hit_tokens
  // is 2^63 - 1, both taken as absent, which leaves the 6 of cache_read_input_tokens. The creation
  // count of -3 has no other name to fall back on and ends as nullopt.
  const std::vector<Case> cases = {
      {"completion near 2^63", R"({"prompt_tokens":9,"completion_tokens":9223372036854775807})", 9, 0, {}, {}},
      {"prompt near 2^63", R"({"prompt_tokens":9223372036854775800,"completion_tokens":4})", 0, 4, {}, {}},
      {"negative", R"({"prompt_tokens":-9,"completion_tokens":-9223372036854775808})", 0, 0, {}, {}},
      {"beyond 64 bits", R"({"prompt_tokens":18446744073709551615,"completion_tokens":4})", 0, 4, {}, {}},
      {"a huge float", R"({"prompt_tokens":1e300,"completion_tokens":4.0})", 0, 4, {}, {}},
      {"just past the bound", R"({"prompt_tokens":)" + past + R"(,"completion_tokens":4})", 0, 4, {}, {}},
      {"at the bound", R"({"prompt_tokens":)" + bound + R"(,"completion_tokens":)" + bound + "}", kMaxTokenCount,
       kMaxTokenCount, {}, {}},
      {"cache counts",
       R"({"prompt_tokens":9,"prompt_tokens_details":{"cached_tokens":-1},"prompt_cache_hit_tokens":)"
       R"(9223372036854775807,"cache_read_input_tokens":6,"cache_creation_input_tokens":-3})",
       9, 0, 6, {}},
  };
  // Has to be in place before the first bad count is read, or a note logged by this test would be
  // missed.
  vastolin::testing::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffered = ReadCompletion(R"({"choices":[{"message":{"content":"x"}}],"usage":)" + c.usage + "}");
    ASSERT_TRUE(buffered.has_value()) << buffered.error().Message();
    EXPECT_EQ(buffered->Usage.PromptTokens, c.prompt);
    EXPECT_EQ(buffered->Usage.CompletionTokens, c.completion);
    EXPECT_EQ(buffered->Usage.CachedPromptTokens, c.cached);
    EXPECT_EQ(buffered->Usage.CacheCreationTokens, c.creation);
    // An absent count adds nothing to the total; at the bound the total is twice kMaxTokenCount
    // and must still come out exact.
    EXPECT_EQ(TotalTokens(buffered->Usage), c.prompt + c.completion);

    // The stream's earlier chunk said 7 and 2: an absent count keeps them.
    StreamAnswerReader st;
    ASSERT_TRUE(st.Read(std::string_view(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2}})")));
    auto streamed = st.Read(std::string_view(R"({"choices":[],"usage":)" + c.usage + "}"));
    ASSERT_TRUE(streamed.has_value()) << streamed.error().Message();
    // A zero in the case means that the count is expected to read as absent, so the earlier
    // chunk's 7 or 2 has to stand. A count that is present replaces the earlier one and is not
    // added to it: 9 after 7 gives 9.
    EXPECT_EQ(st.Usage().PromptTokens, c.prompt > 0 ? c.prompt : 7);
    EXPECT_EQ(st.Usage().CompletionTokens, c.completion > 0 ? c.completion : 2);
    EXPECT_EQ(st.Usage().CachedPromptTokens, c.cached);
  }
  int noted = 0;
  // The comparison with npos is a bool, so each line that holds the note adds one.
  for (const std::string& line : log.Lines()) noted += line.find("token count taken as absent") != std::string::npos;
  // At most one and not exactly one, because an earlier test in the same process may already have
  // used up the single note.
  EXPECT_LE(noted, 1) << "one note per process, however many counts";
}

TEST(ReadCompletionTest, RefusesTheWrongStructure) {
  // These are refused where similar shapes above are passed over, because the fault lies in
  // something the answer cannot do without: the outer object, the choices list, the served
  // choice's message, its tool calls or its finish reason. In the fifth body the bad message
  // belongs to index 0, the served choice, so it counts although it stands second. A bad message
  // in a choice that is not served would only be skipped.
  for (std::string body : {
           R"(not json)",
           R"([])",
           R"({"choices":{}})",
           R"({"choices":[{"message":"late"}]})",
           R"({"choices":[{"index":1,"message":{"content":"a"}},{"index":0,"message":"late"}]})",
           R"({"choices":[{"message":{"tool_calls":{"id":"a"}}}]})",
           R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":"f"}]}}]})",
           R"({"choices":[{"message":{"content":"a"},"finish_reason":3}]})",
       }) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(ReadCompletion(body).has_value());
  }
}

TEST(OpenAICompatProviderTest, UnparseableSuccessKeepsTheStatus) {
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest&) {
    // Choices that are no list: an "output" that is no text is passed over now.
    WriteReply(w, 200, kJSON, R"({"choices":{"message":{"content":"c"}}})");
  });
  auto p = NewOpenAICompatProvider("acme", up.URL("/v1"), "m", {}, "cheap");
  ProviderResult res = p->SendChat(base::Context(), "m", UserRequest("x"));
  ASSERT_TRUE(res.Err);
  // The upstream did answer, so its status is kept beside the error. The failure lies in reading
  // the answer, and ErrProviderUnavailable must not match it.
  EXPECT_EQ(res.HTTPStatus, 200);
  EXPECT_FALSE(res.Err.Is(ErrProviderUnavailable));
  EXPECT_EQ(res.Answer.Text, "");
}

// ---------------------------------------------------------------------------
// Refused pass-through fields

TEST(OpenAICompatProviderTest, RefusedPassthroughFieldIsDroppedAndResentOnce) {
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest& r) {
    // Refuses for as long as the body holds the field, so a success is proof that the provider
    // left it out.
    if (r.body.find(R"("foo_bar")") != std::string::npos) {
      WriteReply(w, 400, kJSON, R"({"error":{"message":"Unknown parameter: 'foo_bar'."}})");
    } else {
      WriteReply(w, 200, kJSON, kOK);
    }
  });
  LogCapture log;
  auto p = NewOpenAICompatProvider("acme", up.URL("/v1"), "m", {}, "cheap");
  Request req = UserRequest("x");
  req.Extra = {{"foo_bar", 1}, {"keep", true}};

  ProviderResult res = p->SendChat(base::Context(), "m", req);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.Answer.Text, "ok");
  auto seen = up.Requests();
  // One send made two requests: the refused one, and a resend that lacks only the refused field
  // and still carries "keep".
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].body.find("foo_bar"), std::string::npos);
  EXPECT_EQ(seen[1].body.find("foo_bar"), std::string::npos);
  EXPECT_NE(seen[1].body.find(R"("keep":true)"), std::string::npos);

  // Later requests leave the field out from the start, and say nothing.
  ASSERT_FALSE(p->SendChat(base::Context(), "m", req).Err);
  seen = up.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].body.find("foo_bar"), std::string::npos);

  auto lines = log.Lines();
  // Three requests and one line: the drop is logged when the provider learns of it, not each time
  // it is applied.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(providers: acme refused passthrough field "foo_bar" as unsupported; dropped for this provider)"),
            std::string::npos)
      << lines[0];
}

// OpenAI's refusal of "max_tokens" by its reasoning models, word for word.
constexpr std::string_view kMaxTokensRefusal =
    R"({"error":{"message":"Unsupported parameter: 'max_tokens' is not supported with this model. )"
    R"(Use 'max_completion_tokens' instead.","type":"invalid_request_error","param":"max_tokens",)"
    R"("code":"unsupported_parameter"}})";

TEST(RenamedMemberOfTest, ReadsTheMemberRefusedAndTheOneToUseInstead) {
  using Want = std::optional<RenamedMember>;
  // What every body that refuses max_tokens and offers max_completion_tokens has to give, however
  // it words or quotes the names.
  const Want cap = RenamedMember{"max_tokens", "max_completion_tokens"};
  // Names in single quotes, in backticks or with no quotes read alike, and "param" is not
  // required. A rename is found only when the text refuses the member itself and offers a
  // different name. So a refused value, a refusal with no offer, an offer of the same name and an
  // offer without a refusal all give nothing.
  const std::vector<std::pair<std::string, Want>> cases = {
      {std::string(kMaxTokensRefusal), cap},
      // Without "param" the message names it; as plain text alike.
      {R"({"error":{"message":"Unsupported parameter: 'max_tokens' is not supported with this model. )"
       R"(Use 'max_completion_tokens' instead."}})",
       cap},
      {"Unsupported parameter: max_tokens. Use `max_completion_tokens` instead.", cap},
      {R"({"error":{"message":"'max_tokens' is not supported. use max_completion_tokens instead","param":"max_tokens"}})",
       cap},
      // A value of the member refused, not the member: its name stays.
      {R"({"error":{"message":"'response_format' of type 'json_schema' is not supported with this model. )"
       R"(Use 'json_object' instead.","param":"response_format","code":"invalid_value"}})",
       std::nullopt},
      {R"({"error":{"message":"Unsupported value: 'reasoning_effort' does not support 'minimal' with this model. )"
       R"(Use 'low' instead.","param":"reasoning_effort","code":"unsupported_value"}})",
       std::nullopt},
      // Refused with no member to use instead: the dropping retry's.
      {R"({"error":{"message":"Unsupported parameter: 'logprobs' is not supported with this model.",)"
       R"("param":"logprobs","code":"unsupported_parameter"}})",
       std::nullopt},
      {R"({"error":{"message":"Unsupported parameter: 'max_tokens'. Use 'max_tokens' instead.","param":"max_tokens"}})",
       std::nullopt},
      {"Use 'max_completion_tokens' instead.", std::nullopt},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    const Want got = renamedMemberOf(body);
    // An ASSERT, because the comparison below reads got on the strength of want alone.
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? got->from + " -> " + got->to : "none");
    if (want) {
      EXPECT_EQ(*got, *want);
    }
  }
}

TEST(OpenAICompatProviderTest, ARefusedMemberIsSentUnderTheNameTheRefusalAsksFor) {
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest& r) {
    // This check comes first, so buffered and streamed sends are refused alike; a body without the
    // old name is answered in the form its "stream" member asks for.
    if (json::parse(r.body).contains("max_tokens")) return WriteReply(w, 400, kJSON, kMaxTokensRefusal);
    if (json::parse(r.body).value("stream", false))
      return WriteReply(w, 200, "text/event-stream",
                        "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}\n\n"
                        "data: [DONE]\n\n");
    WriteReply(w, 200, kJSON, kOK);
  });
  LogCapture log;
  auto p = NewOpenAICompatProvider("acme", up.URL("/v1"), "m", {}, "cheap");
  Request req = UserRequest("x");
  req.Extra = {{"max_tokens", 9}, {"keep", true}};
  // The budget members of each body sent, and whether the others came too.
  auto sent = [&] {
    std::vector<json> out;
    for (const SeenRequest& r : up.Requests()) {
      const json body = json::parse(r.body);
      // A member the body lacks reads as null here, so a name that was moved away shows up as null
      // and not as a parse failure.
      out.push_back({body.value("max_tokens", json()), body.value("max_completion_tokens", json()),
                     body.value("keep", false)});
    }
    return out;
  };
  // Triples of max_tokens, max_completion_tokens and keep: the 9 goes out under the old name
  // first, then under the new one, with keep true both times.
  const json asSent = {9, nullptr, true}, moved = {nullptr, 9, true};

  ProviderResult res = p->SendChat(base::Context(), "m", req);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.Answer.Text, "ok");
  EXPECT_EQ(sent(), (std::vector<json>{asSent, moved}));

  // Streamed too, the member goes under its new name from the start.
  testing::RecordingWriter sink;
  res = p->SendChatStream(base::Context(), "m", req, sink);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.Answer.Text, "ok");
  // Just one more request, already renamed: what the buffered send learned holds for streamed
  // sends of the same provider.
  EXPECT_EQ(sent(), (std::vector<json>{asSent, moved, moved}));

  // The client's own member of the new name stands over the moved one.
  Request both = req;
  // With both names in one request the moved 9 gives way to the client's own 4, and the old name
  // is still left out.
  both.Extra["max_completion_tokens"] = 4;
  ASSERT_FALSE(p->SendChat(base::Context(), "m", both).Err);
  EXPECT_EQ(sent().back(), (json{nullptr, 4, true}));

  auto lines = log.Lines();
  // Three sends by this provider, but the rename is logged once, when it was learned.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(providers: acme refused passthrough field "max_tokens" as unsupported; )"
                          R"(sent as "max_completion_tokens" for this provider)"),
            std::string::npos)
      << lines[0];

  // A stream refused first is sent once more alike.
  auto fresh = NewOpenAICompatProvider("acme", up.URL("/v1"), "m", {}, "cheap");
  testing::RecordingWriter again;
  res = fresh->SendChatStream(base::Context(), "m", req, again);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.Answer.Text, "ok");
  const std::vector<json> all = sent();
  // Only the last two bodies came from the fresh provider; the ones before them are p's. They show
  // that it learned nothing from p and had to be refused first.
  EXPECT_EQ(std::vector<json>(all.end() - 2, all.end()), (std::vector<json>{asSent, moved}));
}

TEST(OpenAICompatProviderTest, RefusalsThatAreNotResent) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    JSONMap extra;
  };
  // Each case fails one condition of the dropping or the renaming retry, so the upstream sees a
  // single request. Both need a refusal that names a member, and that member must be a
  // pass-through one found in the request, not one like temperature that the client writes itself.
  // A rename also needs a 400 and a new name the client does not write itself, which is why
  // "messages" is turned down.
  const std::vector<Case> cases = {
      {"a field the client writes itself", 400, "Unknown parameter: 'temperature'", {{"temperature", 0.3}}},
      {"a name not in the request", 400, "unknown field: other", {{"foo", 1}}},
      {"neither a 400 nor a 422", 404, "unknown field: foo", {{"foo", 1}}},
      {"a 422 that names no refused field", 422, "Unprocessable Entity", {{"foo", 1}}},
      {"no pass-through members", 400, "unknown field: foo", {}},
      {"no refused-field phrase", 400, "foo is bad", {{"foo", 1}}},
      {"a member to use instead that the client writes itself", 400,
       R"({"error":{"message":"Unsupported parameter: 'max_tokens'. Use 'messages' instead.","param":"max_tokens"}})",
       {{"max_tokens", 1}}},
      {"a member to use instead for one the client writes itself", 400,
       R"({"error":{"message":"Unsupported parameter: 'temperature'. Use 'heat' instead.","param":"temperature"}})",
       {{"temperature", 1}}},
      {"a member to use instead for one not in the request", 400, std::string(kMaxTokensRefusal), {{"foo", 1}}},
      {"a member to use instead in a refusal other than a 400", 422, std::string(kMaxTokensRefusal),
       {{"max_tokens", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, c.status, kJSON, c.body); });
    auto p = NewOpenAICompatProvider("acme", up.URL("/v1"), "m", {}, "cheap");
    Request req = UserRequest("x");
    req.Extra = c.extra;
    ProviderResult res = p->SendChat(base::Context(), "m", req);
    EXPECT_EQ(up.Requests().size(), 1u);
    EXPECT_EQ(res.HTTPStatus, c.status);
    // With no resend the caller gets the upstream's own refusal, with status and body quoted.
    EXPECT_EQ(res.Err.Message(), fmt::format("provider acme rejected request with status {}: {}", c.status, c.body));
  }
}

TEST(OpenAICompatProviderTest, TwoRefusedFieldsAreDroppedOnePerRequest) {
  // Names every refused field the body still holds, in one text.
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest& r) {
    std::string text;
    // Reports both fields at once while both are present, which gives the provider the chance to
    // drop two and shows that it drops one.
    if (r.body.find(R"("aa")") != std::string::npos) text += "Unrecognized request argument supplied: aa. ";
    if (r.body.find(R"("bb")") != std::string::npos) text += "property 'bb' is unsupported";
    if (text.empty()) return WriteReply(w, 200, kJSON, kOK);
    WriteReply(w, 400, kJSON, text);
  });
  auto p = NewOpenAICompatProvider("acme", up.URL("/v1"), "m", {}, "cheap");
  Request req = UserRequest("x");
  req.Extra = {{"aa", 1}, {"bb", 2}};

  // A send is retried once at most. The first request is refused for aa and bb, the resend without
  // aa is refused for bb, and that second refusal is the one the caller gets.
  ProviderResult first = p->SendChat(base::Context(), "m", req);
  ASSERT_EQ(up.Requests().size(), 2u);
  EXPECT_EQ(first.HTTPStatus, 400);
  EXPECT_EQ(first.Err.Message(), "provider acme rejected request with status 400: property 'bb' is unsupported");

  // The provider kept aa from the first send but not bb. This send therefore starts without aa, is
  // refused for bb and succeeds on its resend, which makes requests three and four.
  ProviderResult second = p->SendChat(base::Context(), "m", req);
  EXPECT_FALSE(second.Err) << second.Err.Message();
  auto seen = up.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].body.find(R"("aa")"), std::string::npos);
  EXPECT_EQ(seen[3].body.find(R"("bb")"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Statuses, waits and transport failures

TEST(OpenAICompatProviderTest, RateLimitedWithRetryAfter) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int64_t lo, hi;
  };
  // The date is checked as a range: the header holds whole seconds and time passes between writing
  // and reading it, so 120 seconds ahead may come out a little lower. A Retry-After of 0 is no
  // usable wait, and the 20 of the reset header is taken instead.
  const std::vector<Case> cases = {
      {"seconds", {{"Retry-After", "7"}}, 7, 7},
      {"a date", {{"Retry-After", base::FormatHTTPDate(base::Now() + 120s)}}, 100, 121},
      {"reset header after a zero", {{"Retry-After", "0"}, {"X-Ratelimit-Reset", "20"}}, 20, 20},
      {"nothing usable", {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest&) {
      WriteReply(w, 429, kJSON, R"({"error":"slow down"})", c.headers);
    });
    auto p = NewOpenAICompatProvider("acme", up.URL("/v1"), "m", {}, "cheap");
    ProviderResult res = p->SendChat(base::Context(), "m", UserRequest("x"));
    EXPECT_EQ(res.HTTPStatus, 429);
    EXPECT_TRUE(res.Err.Is(ErrProviderUnavailable));
    // The text holds only the status; the upstream's "slow down" is not quoted, unlike the body of
    // a refusal such as a 404.
    EXPECT_EQ(res.Err.Message(), "ai provider unavailable: acme status 429");
    EXPECT_GE(res.RetryAfterSec, c.lo);
    EXPECT_LE(res.RetryAfterSec, c.hi);
    EXPECT_EQ(res.Answer.Text, "");
  }
}

TEST(RetryAfterFromHeaderTest, Forms) {
  // A fixed time a quarter of a second past a whole one makes the rounding visible: a date 9.75
  // seconds ahead has to give 10, where cutting would give 9.
  const base::Time now = base::Time(std::chrono::seconds(1'700'000'000)) + 250ms;
  const base::Time at = base::Time(std::chrono::seconds(1'700'000'010));  // 9.75 s ahead
  struct Case {
    std::string name;
    net::Headers headers;
    int64_t want;
  };
  // Retry-After wins when it gives a wait above zero, even a shorter one: 2 stands against 50.
  // Otherwise the largest of the three reset headers is taken. Parts of a second round up, so
  // 1m0.5s gives 61 and 2.1 gives 3. A bare number of 604800 is ignored, as is a time stamp, but a
  // duration with a unit has no such limit: 200h gives 720000 although it is longer than a week.
  const std::vector<Case> cases = {
      {"seconds", {{"Retry-After", " 7 "}}, 7},
      {"RFC 1123 date, rounded up", {{"Retry-After", base::FormatHTTPDate(at)}}, 10},
      {"RFC 850 date", {{"Retry-After", "Tuesday, 14-Nov-23 22:13:30 GMT"}}, 10},
      {"asctime date", {{"Retry-After", "Tue Nov 14 22:13:30 2023"}}, 10},
      {"past date falls through", {{"Retry-After", "Tue Nov 14 22:13:00 2023"}, {"X-Ratelimit-Reset", "5"}}, 5},
      {"negative seconds fall through", {{"Retry-After", "-5"}, {"X-Ratelimit-Reset", "3"}}, 3},
      {"retry-after wins", {{"Retry-After", "2"}, {"X-Ratelimit-Reset", "50"}}, 2},
      {"duration text", {{"X-Ratelimit-Reset-Requests", "1m0.5s"}}, 61},
      {"lower-case name", {{"x-ratelimit-reset-tokens", "0.5s"}}, 1},
      {"no upper limit for durations", {{"X-Ratelimit-Reset", "200h"}}, 720000},
      {"fractional seconds", {{"X-Ratelimit-Reset", "2.1"}}, 3},
      {"largest of three",
       {{"X-Ratelimit-Reset-Requests", "3s"}, {"X-Ratelimit-Reset-Tokens", "10"}, {"X-Ratelimit-Reset", "5"}},
       10},
      {"unix time stamp ignored", {{"X-Ratelimit-Reset", "1700000000"}}, 0},
      {"one week ignored", {{"X-Ratelimit-Reset", "604800"}}, 0},
      {"garbage", {{"Retry-After", "soon"}, {"X-Ratelimit-Reset", "later"}}, 0},
      {"none", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retryAfterFromHeader(c.headers, now), c.want);
  }
}

TEST(OpenAICompatProviderTest, ServerErrorsWrapUnavailableWithoutReadingWaits) {
  for (int status : {500, 503, 599}) {
    SCOPED_TRACE(status);
    FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest&) {
      // The upstream sends a wait with every server error; the zero checked below shows that it is
      // read for a 429 but not here.
      WriteReply(w, status, kJSON, "upstream broke", {{"Retry-After", "9"}});
    });
    auto p = NewOpenAICompatProvider("acme", up.URL("/v1"), "m", {}, "cheap");
    ProviderResult res = p->SendChat(base::Context(), "m", UserRequest("x"));
    EXPECT_EQ(res.HTTPStatus, status);
    EXPECT_TRUE(res.Err.Is(ErrProviderUnavailable));
    EXPECT_EQ(res.Err.Message(), fmt::format("ai provider unavailable: acme status {}", status));
    EXPECT_EQ(res.RetryAfterSec, 0);
  }
}

TEST(OpenAICompatProviderTest, OtherRefusalsQuoteTheTrimmedBody) {
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 404, kJSON, "  {\"error\":\"no such model\"}\n");
  });
  auto p = NewOpenAICompatProvider("acme", up.URL("/v1"), "m", {}, "cheap");
  ProviderResult res = p->SendChat(base::Context(), "m", UserRequest("x"));
  EXPECT_EQ(res.HTTPStatus, 404);
  // Only the outer blanks and the line break are cut; the JSON is quoted as the upstream wrote it.
  EXPECT_EQ(res.Err.Message(), R"(provider acme rejected request with status 404: {"error":"no such model"})");
  // A 404 refuses this request and says nothing about whether the provider is reachable, so the
  // two kinds of error must stay apart.
  EXPECT_FALSE(res.Err.Is(ErrProviderUnavailable));
}

TEST(OpenAICompatProviderTest, TransportFailureOnAClosedPort) {
  // Some upstreams take the key in the URL; the error text names the URL.
  auto p = NewOpenAICompatProvider("acme", net::testing::ClosedPortURL("/v1?key=k-secret"), "m", {"k-secret"},
                                   "cheap");
  ProviderResult res = p->SendChat(base::Context(), "m", UserRequest("x"));
  // No HTTP answer came at all, which the result shows as status 0.
  EXPECT_EQ(res.HTTPStatus, 0);
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(res.Err.Is(ErrProviderUnavailable));
  // The cause is written into the text, not kept as a cause.
  EXPECT_FALSE(res.Err.Is(net::ErrConnectionRefused));
  EXPECT_TRUE(res.Err.Message().starts_with("ai provider unavailable: acme unavailable: ")) << res.Err.Message();
  EXPECT_NE(res.Err.Message().find("connection refused"), std::string::npos);
  // The client's error quotes the URL and the URL holds the key, so the value is masked while the
  // parameter's name stays readable.
  EXPECT_EQ(res.Err.Message().find("k-secret"), std::string::npos);
  EXPECT_NE(res.Err.Message().find("key=[redacted]"), std::string::npos) << res.Err.Message();
  EXPECT_EQ(FailureReason(res), kClassUnusable);
}

TEST(OpenAICompatProviderTest, RequestTimeLimit) {
  // Takes the request and then stays silent for 30 seconds, far beyond the 300 ms limit, so it is
  // the limit that ends the send.
  net::testing::FakeServer stall([](net::testing::FakeConn& c) {
    if (c.ReadRequest()) c.Sleep(30s);
  });
  auto p = NewOpenAICompatProvider("acme", stall.URL("/v1"), "m", {}, "cheap");
  p->SetRequestTimeout(300ms);
  const auto start = std::chrono::steady_clock::now();
  ProviderResult res = p->SendChat(base::Context(), "m", UserRequest("x"));
  // Shows that the send really waited and did not fail at once, with 50 ms of slack below the
  // limit. There is no upper bound, so a slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(res.HTTPStatus, 0);
  EXPECT_TRUE(res.Err.Is(ErrProviderUnavailable));
  // The text says just "timeout", and the status is 0 as with a refused connection; the failure
  // reason is what tells the two apart.
  EXPECT_EQ(res.Err.Message(), "ai provider unavailable: acme unavailable: timeout");
  EXPECT_EQ(FailureReason(res), kClassTimeout);
}

// ---------------------------------------------------------------------------
// Safety: caps, quoting and redirects

TEST(OpenAICompatProviderTest, OversizedAnswerFailsAndClosesTheConnection) {
  // 64 MiB, twice the 33554432 bytes the provider accepts, so that a client which read on to the
  // end would be noticed.
  constexpr size_t kDeclared = size_t{64} << 20;
  // Counted on the fake server's side and read by the test, hence atomic.
  std::atomic<size_t> written{0};
  // Declared outside the block because it has to outlive the server, which must be gone before the
  // final count is read.
  ProviderResult res;
  {
    net::testing::FakeServer big([&](net::testing::FakeConn& c) {
      if (!c.ReadRequest()) return;
      if (!c.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                               kDeclared)))
        return;
      const std::string piece(size_t{1} << 20, ' ');
      // Goes on in pieces of 1 MiB. All 64 of them would bring the count to kDeclared and fail the
      // last check.
      while (written.load() < kDeclared) {
        const size_t n = c.WriteUntilBlocked(piece, 10s);
        written += n;
        if (n < piece.size()) return;  // the client went away
      }
    });
    auto p = NewOpenAICompatProvider("acme", big.URL("/v1"), "m", {}, "cheap");
    // Reading up to the cap takes long on a loaded machine: the request's
    // own limit bounds only a hang here.
    p->SetRequestTimeout(300s);
    res = p->SendChat(base::Context(), "m", UserRequest("x"));
  }  // the fake's script has ended here
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.HTTPStatus, 200);
  // The cause stays reachable through Is here, unlike that of the refused connection above, and
  // the status is the 200 that the upstream had already sent.
  EXPECT_TRUE(res.Err.Is(net::ErrResponseTooLarge));
  EXPECT_EQ(res.Err.Message(), "provider acme answered more than 33554432 bytes: http: response body too large");
  // It stopped early only because the client closed the connection.
  EXPECT_LT(written.load(), kDeclared);
}

// What the upstream said when it refused, read from the body as data for
// the caller, whether the send was buffered or streamed; answers that are
// not refusals carry none.
TEST(OpenAICompatProviderTest, ARefusedRequestCarriesWhatTheUpstreamSaid) {
  // One hundred bytes past the bound, in single-byte letters, so the expected cut is a plain
  // prefix.
  const std::string longText(maxRefusalTextBytes + 100, 'w');
  struct Case {
    const char* name;
    int status;
    std::string contentType;
    std::string body;
    std::optional<UpstreamRefusal> want;
  };
  // The message is taken from error.message, from an error that is itself a text, or from a
  // top-level message; if none of them is a text, the trimmed body serves as the message. A
  // numeric code becomes text, so 400 gives "400", and a null type is empty. The top-level code
  // beside a top-level message is not taken. An empty body still gives a refusal with empty
  // members, while a 500 or a 429 gives none at all.
  const std::vector<Case> cases = {
      {"an OpenAI error body", 400, std::string(kJSON),
       R"({"error":{"message":" Too long. ","type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})",
       UpstreamRefusal{"Too long.", "invalid_request_error", "context_length_exceeded"}},
      {"a code given as a number, a null type", 400, std::string(kJSON),
       R"({"error":{"message":"too long","type":null,"code":400}})", UpstreamRefusal{"too long", "", "400"}},
      {"member names in another case", 400, std::string(kJSON),
       R"({"Error":{"Message":"too long","Type":"invalid_request_error"}})",
       UpstreamRefusal{"too long", "invalid_request_error", ""}},
      {"an error given as a text", 400, std::string(kJSON), R"({"error":"too long"})", UpstreamRefusal{"too long"}},
      {"a message at the top", 404, std::string(kJSON), R"({"message":"no such model","code":"404"})",
       UpstreamRefusal{"no such model"}},
      {"a message of another type", 400, std::string(kJSON), R"({"error":{"message":{"text":"x"}}})",
       UpstreamRefusal{R"({"error":{"message":{"text":"x"}}})"}},
      {"a plain text", 400, "text/plain", "\n  the request is too long \n", UpstreamRefusal{"the request is too long"}},
      {"a text beyond the bound", 422, "text/plain", longText,
       UpstreamRefusal{longText.substr(0, maxRefusalTextBytes)}},
      {"an empty body", 400, "text/plain", "", UpstreamRefusal{}},
      {"a server error", 500, std::string(kJSON), R"({"error":{"message":"broke"}})", std::nullopt},
      {"a rate limit", 429, std::string(kJSON), R"({"error":{"message":"slow down"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up(
        [&](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, c.status, c.contentType, c.body); });
    auto p = NewOpenAICompatProvider("acme", up.URL("/v1"), "m", {}, "cheap");
    ProviderResult buffered = p->SendChat(base::Context(), "m", UserRequest("x"));
    EXPECT_EQ(buffered.Refusal, c.want);
    testing::RecordingWriter dst;
    // The same provider and request, now streamed: the refusal arrives before any stream begins
    // and has to be read just like the buffered one.
    ProviderResult streamed = p->SendChatStream(base::Context(), "m", UserRequest("x"), dst);
    EXPECT_EQ(streamed.Refusal, c.want);
    EXPECT_TRUE(buffered.Err);
    EXPECT_TRUE(streamed.Err);
  }
}

TEST(OpenAICompatProviderTest, QuotedBodiesAreCutAndCarryNoKeys) {
  // Serves as the provider's key and is repeated by the upstream in its refusal, so it would show
  // in any text that quoted the body unchanged.
  const std::string secret = "sk-live-SECRET-0123456789";
  const std::string filler(100'000, 'x');
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& r) {
    if (r.body.find("foo_bar") == std::string::npos) return WriteReply(w, 200, kJSON, kOK);
    // The refused name stands far beyond what the error text may quote.
    WriteReply(w, 400, kJSON, "bad key " + secret + "\nforged log line " + filler + " unknown field: foo_bar");
  });
  auto p = NewOpenAICompatProvider("acme", up.URL("/v1"), "m", {secret}, "cheap");
  Request req = UserRequest("x");
  req.Extra = {{"foo_bar", 1}};

  // The field is still found in the whole body.
  ProviderResult ok = p->SendChat(base::Context(), "m", req);
  EXPECT_FALSE(ok.Err) << ok.Err.Message();
  EXPECT_EQ(up.Requests().size(), 2u);

  // A fresh provider shows the refusal itself; a pass-through member the
  // request does not hold keeps it from being resent.
  auto q = NewOpenAICompatProvider("acme", up.URL("/v1"), "m", {secret}, "cheap");
  // The name stands in the message text, which is enough to make this upstream refuse. Extra is
  // empty, so the provider has nothing to drop.
  Request refused = UserRequest("x foo_bar");
  ProviderResult res = q->SendChat(base::Context(), "m", refused);
  ASSERT_TRUE(res.Err);
  const std::string& msg = res.Err.Message();
  const std::string prefix = "provider acme rejected request with status 400: ";
  ASSERT_TRUE(msg.starts_with(prefix)) << msg.substr(0, 200);
  // The 3 are the bytes of the "..." that marks the cut.
  EXPECT_LE(msg.size(), prefix.size() + maxQuotedBodyBytes + 3);
  EXPECT_TRUE(msg.ends_with("..."));
  EXPECT_EQ(msg.find(secret), std::string::npos);
  // The key is replaced and the line break after it has become a blank, so the quoted body cannot
  // begin a line of its own in a log.
  EXPECT_NE(msg.find("bad key [redacted] forged log line xxx"), std::string::npos);
  EXPECT_EQ(msg.find('\n'), std::string::npos);
}

TEST(OpenAICompatProviderTest, RedirectsAreNeverFollowed) {
  // Would answer with a success if asked. Its empty request list at the end therefore shows that
  // no status in the loop led the provider here.
  FakeUpstream elsewhere([](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, kJSON, kOK); });
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest&) {
      WriteReply(w, status, "text/plain", "moved", {{"Location", elsewhere.URL("/v1/chat/completions")}});
    });
    auto p = NewOpenAICompatProvider("acme", up.URL("/v1"), "m", {"k-secret"}, "cheap");
    ProviderResult res = p->SendChat(base::Context(), "m", UserRequest("x"));
    EXPECT_EQ(res.HTTPStatus, status);
    // A redirect is handled like any other refusal: its status and body go into the error, and its
    // Location is not used.
    EXPECT_EQ(res.Err.Message(), fmt::format("provider acme rejected request with status {}: moved", status));
    EXPECT_EQ(up.Requests().size(), 1u);
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// ---------------------------------------------------------------------------
// Capacity wait

class SlotsTest : public ::testing::Test {
 protected:
  // Each probe takes the next answer; the last one repeats.
  void Answers(std::vector<std::pair<int, std::string>> answers) {
    // The reply function reads the list on the server's threads, hence the lock. Setting next_
    // back to 0 makes each case start at its own first answer.
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
    next_ = 0;
  }
  int Probes() const {
    // Counts over the whole life of the fixture's upstream, so a test with several cases has to
    // subtract the count it took before.
    int n = 0;
    for (const auto& r : up_.Requests())
      if (r.path == "/slots") ++n;
    return n;
  }
  std::shared_ptr<OpenAICompatProvider> Provider(ProviderTier tier, bool slotsProbe) {
    // The base URL ends in /v1/ while probes are expected at /slots, so the path of the base must
    // not be carried over.
    auto p = NewOpenAICompatProvider("local", up_.URL("/v1/"), "m", {"lk"}, std::move(tier));
    p->SetSlotsProbe(slotsProbe);
    // A short pause between probes, so that tests which wait in real time stay quick.
    p->SetCapacityPollInterval(10ms);
    return p;
  }

  // up_ is declared last so that it is destroyed first: its destructor shuts the server down while
  // the lock and the answers used by its reply function still exist.
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> answers_{{200, "[]"}};
  size_t next_ = 0;
  FakeUpstream up_{[this](net::ResponseWriter& w, const SeenRequest&) {
    std::pair<int, std::string> a;
    {
      std::lock_guard lock(mu_);
      // next_ keeps counting past the end and min holds the index at the last answer. The list
      // must not be empty, or size() - 1 would wrap around.
      a = answers_[std::min(next_++, answers_.size() - 1)];
    }
    // Written after the lock is released, so a slow client does not hold up Answers or another
    // probe.
    WriteReply(w, a.first, kJSON, a.second);
  }};
};

// One slot, in use: a readable answer that leaves no capacity.
constexpr std::string_view kBusy = R"([{"id":0,"is_processing":true}])";

TEST_F(SlotsTest, WhenProbesRunAndWhatTheyAnswer) {
  struct Case {
    std::string name;
    ProviderTier tier;
    bool slotsProbe;
    int64_t maxWaitMs;
    std::string answer;
    int status;
    bool want;
    int probes;
  };
  // Its one slot is busy, so read in full it would mean no capacity. The blanks push it past
  // slotsBodyBytes, and an answer cut short by that bound counts as capacity instead.
  const std::string huge = "[" + std::string(slotsBodyBytes, ' ') + R"({"is_processing":true}])";
  // Only a readable list with every slot busy means no capacity; anything else lets the send go
  // ahead, and a slot without is_processing counts as free. The local tier probes when there is
  // time to wait. SetSlotsProbe turns probing on without a wait and for a cloud tier too, and then
  // a single probe decides.
  const std::vector<Case> cases = {
      {"cloud tier never probes", "cheap", false, 1000, std::string(kBusy), 200, true, 0},
      {"local without a wait", "local", false, 0, std::string(kBusy), 200, true, 0},
      {"probe on, no wait, busy", "local", true, 0, std::string(kBusy), 200, false, 1},
      {"probe on for a cloud tier", "cheap", true, 0, std::string(kBusy), 200, false, 1},
      {"empty list counts as capacity", "local", false, 1000, "[]", 200, true, 1},
      {"missing endpoint counts as capacity", "local", false, 1000, "nope", 404, true, 1},
      {"not JSON counts as capacity", "local", false, 1000, "oops", 200, true, 1},
      {"a list of non-objects counts as capacity", "local", false, 1000, "[1]", 200, true, 1},
      {"one slot free, name in any case", "local", false, 1000, R"([{"IS_PROCESSING":true},{"id":2}])", 200, true, 1},
      {"an over-long answer counts as capacity", "local", false, 1000, huge, 200, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers({{c.status, c.answer}});
    const int before = Probes();
    auto p = Provider(c.tier, c.slotsProbe);
    EXPECT_EQ(p->WaitForCapacity(base::Context(), c.maxWaitMs), c.want);
    // The number of probes is checked beside the answer, since true alone does not tell a free
    // slot from a probe that was never made.
    EXPECT_EQ(Probes() - before, c.probes);
  }
  // Probed at the root of the host, with the key.
  auto seen = up_.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_EQ(seen.back().path, "/slots");
  EXPECT_EQ(seen.back().headers.Get("Authorization"), "Bearer lk");
}

TEST_F(SlotsTest, WaitsForAFreeSlot) {
  // Busy twice and then free: the third probe ends the wait, long before the 60 seconds allowed.
  Answers({{200, std::string(kBusy)}, {200, std::string(kBusy)}, {200, R"([{"is_processing":false}])"}});
  auto p = Provider("local", false);
  EXPECT_TRUE(p->WaitForCapacity(base::Context(), 60'000));
  EXPECT_EQ(Probes(), 3);
}

TEST_F(SlotsTest, GivesUpAtTheDeadline) {
  Answers({{200, std::string(kBusy)}});
  // With a clock that the test moves, the 200 ms deadline can be checked exactly instead of within
  // a margin.
  base::FakeClock clock;
  auto p = Provider("local", false);
  p->SetCapacityPollInterval(50ms);
  p->SetClock(clock);
  const base::Duration start = clock.Monotonic();
  // The clock moves on by one pause each time the wait pauses, however
  // long the probes in between take.
  auto waited = std::async(std::launch::async, [&] { return p->WaitForCapacity(base::Context(), 200); });
  // Polls the future in real time and advances the fake clock only while something is waiting on
  // it, so a slow probe uses up no fake time.
  while (waited.wait_for(1ms) != std::future_status::ready)
    if (clock.Pending() > 0) clock.Advance(50ms);
  EXPECT_FALSE(waited.get());
  EXPECT_EQ(clock.Monotonic() - start, 200ms) << "given up at the deadline, neither before it nor a pause after";
  // The last probe falls on the deadline itself: 200 ms hold four pauses of 50, and with the probe
  // before the first pause that makes five.
  EXPECT_EQ(Probes(), 5) << "probed at 0, 50, 100, 150 and 200 ms";
}

TEST_F(SlotsTest, GivesUpWhenTheContextEnds) {
  Answers({{200, std::string(kBusy)}});
  auto p = Provider("local", false);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The init-capture gives the thread its own copy of the cancel function, so it does not depend
  // on capturing a structured binding by reference.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // Every probe says busy and the wait allows 600 seconds, so a return after about 100 ms can only
  // come from the cancelled context.
  EXPECT_FALSE(p->WaitForCapacity(ctx, 600'000));
  // Joined before the next call, although the wait above has already seen the cancel, because a
  // thread still joinable when destroyed would end the process.
  canceller.join();
  EXPECT_FALSE(p->WaitForCapacity(ctx, 600'000));  // an ended context probes nothing
}

}  // namespace
}  // namespace vastolin::ai
