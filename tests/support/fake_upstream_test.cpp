/*
 * Checks the fake upstream from outside: recipes are parsed and formatted back, and HTTP replies
 * are read with a real client and compared with what each behaviour promises. The usual path is a
 * behaviour set on a route or written in a recipe URL, a request built and sent by the fixture,
 * the reply gathered whole with the error that ended it, and a stream folded back into one answer
 * to set beside the buffered one. Tests of faults and counters then ask the server object what it
 * recorded. Since the server notices a departed client on its own thread, the cancelled counts are
 * polled until they arrive, not read once.
 */
#include "support/fake_upstream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "net/client.h"

namespace vastolin::support {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// What a client got: the head, the bytes of the body it could read, and the
// error that ended the reading (empty at a clean end).
struct Seen {
  // Stays 0 when no reply head arrived, which is how a test tells a stall before the headers from
  // one in the body.
  int status = 0;
  net::Headers headers;
  std::string body;
  // Covers transport failures only: a reply with status 429 or 500 that was read to its end leaves
  // this empty.
  base::Error err;
};

// One data payload of an event stream.
std::vector<std::string> dataLines(std::string_view body) {
  // Payloads come back in stream order, and "[DONE]" is among them, so callers have to deal with
  // that one themselves.
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t end = body.find('\n', pos);
    // A body that was cut off may lack its last line feed; what is left then counts as a line, so
    // a half-written event shows up as an unparsable payload and isn't dropped unseen.
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    // Only lines with the six bytes "data: " count; the blank lines between events and other
    // fields are passed over.
    if (line.starts_with("data: ")) out.emplace_back(line.substr(6));
    // After an unterminated last line this is one past the size, which ends the loop before substr
    // could be called out of range.
    pos = end + 1;
  }
  return out;
}

// The parts of an event stream as a client assembles them.
struct Assembled {
  std::string content;
  // Names and arguments of tool calls are joined over all the pieces whatever their index, so
  // these two suit answers with one call; the test of parallel calls sorts the pieces by index
  // itself.
  std::string toolName;
  std::string toolArgs;
  // The last finish reason given as a string, or empty when the stream ended without one.
  std::string finish;
  std::optional<json> usage;
  int unparsable = 0;
  bool done = false;
  bool dataAfterDone = false;
};

// Folds a stream into one answer without giving up on bad input: a broken payload is counted and
// skipped, and reading goes on after "[DONE]" so that anything sent too late is noticed.
Assembled assemble(std::string_view body) {
  Assembled a;
  for (const std::string& d : dataLines(body)) {
    // Tested before the payload is looked at, so a second "[DONE]" counts as data after the end
    // too.
    if (a.done) a.dataAfterDone = true;
    if (d == "[DONE]") {
      a.done = true;
      continue;
    }
    // With exceptions turned off, a syntax error gives a discarded value, which the next line can
    // count, where the default would throw out of the test.
    json chunk = json::parse(d, nullptr, false);
    if (chunk.is_discarded()) {
      ++a.unparsable;
      continue;
    }
    // Read from the chunk itself, outside the loop over choices, so a usage chunk whose list of
    // choices is empty still counts.
    if (chunk.contains("usage")) a.usage = chunk["usage"];
    for (const json& c : chunk.value("choices", json::array())) {
      // Chunks in the middle of a stream may carry a null finish_reason; the string check keeps a
      // null from being converted, which would throw.
      if (c.contains("finish_reason") && c["finish_reason"].is_string()) a.finish = c["finish_reason"];
      const json& delta = c["delta"];
      if (delta.contains("content") && delta["content"].is_string()) a.content += delta["content"].get<std::string>();
      for (const json& call : delta.value("tool_calls", json::array())) {
        const json& fn = call["function"];
        // Appended, not assigned, so a name sent again with a later fragment would show as "xx"
        // and fail the comparison with kFakeToolName.
        if (fn.contains("name")) a.toolName += fn["name"].get<std::string>();
        a.toolArgs += fn.value("arguments", "");
      }
    }
  }
  return a;
}

// A client that never lets a proxy from the environment in between.
net::HTTPClient directClient() {
  net::ClientOptions o;
  o.proxy = "";
  return net::HTTPClient(o);
}

// Both bodies end in the object's closing brace, and the max_tokens test relies on that to insert
// members just before the last byte.
std::string chatBody(bool stream) {
  return stream ? R"({"model":"fake-model","messages":[{"role":"user","content":"hi"}],"stream":true})"
                : R"({"model":"fake-model","messages":[{"role":"user","content":"hi"}]})";
}

class FakeUpstreamTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so each one gets its own server and port, and
  // its counters start from zero even when two tests use the same recipe text.
  void SetUp() override {
    auto up = FakeUpstream::Start();
    ASSERT_TRUE(up) << up.error().Message();
    up_ = std::move(*up);
  }

  // The body goes out exactly as given and is not checked here, so tests can also send text that
  // isn't JSON.
  net::ClientRequest chatRequest(const std::string& base, const std::string& body) const {
    net::ClientRequest r;
    r.method = "POST";
    r.url = base + "/chat/completions";
    r.headers.Set("Content-Type", "application/json");
    r.body = body;
    return r;
  }

  // Sends and reads the whole reply; a body read that stays idle for
  // `idle` ends the reading with ErrReadIdleTimeout.
  Seen send(const net::ClientRequest& req, base::Context ctx = base::Context(),
            std::optional<base::Duration> idle = std::nullopt) const {
    // Pieces read before a failure stay in the result next to the error, which the reset and stall
    // tests need: they check both how much arrived and how it ended.
    Seen s;
    auto resp = client_.Do(ctx, req);
    if (!resp) {
      // Without a response there is nothing to read, so status and body keep their initial values.
      s.err = resp.error();
      return s;
    }
    s.status = resp->status;
    s.headers = resp->headers;
    while (true) {
      auto r = resp->body->Read(0, idle);
      if (!r) {
        s.err = r.error();
        break;
      }
      // An empty piece that comes without an error is the clean end of the body.
      if (r->empty()) break;
      s.body += *r;
    }
    // The response is destroyed on return, so after an idle timeout its still open reply is
    // abandoned here, and the server can count the request as cancelled.
    return s;
  }

  Seen chat(const std::string& base, bool stream) const { return send(chatRequest(base, chatBody(stream))); }

  // Waits (generously) until the route's cancelled count reaches n.
  bool waitCancelled(std::string_view route, int n) const {
    const auto until = SteadyClock::now() + 20s;
    // The count is tested before the deadline, so a count that is already high enough returns at
    // once. It may also be above n, since the counter only has to reach it.
    while (up_->cancelled(route) < n) {
      if (SteadyClock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Members are destroyed in reverse order, so the client below goes first, while the server is
  // still there, unless a test has reset the server itself.
  std::unique_ptr<FakeUpstream> up_;
  net::HTTPClient client_ = directClient();
};

// ---------------------------------------------------------------------------
// Behaviour recipes

TEST(ParseBehaviour, ReadsEveryKey) {
  // The values here all differ from the defaults, so a key that was accepted but ignored would
  // fail its check. The model mixes a letter, "-", ".", digits and "_" to cover each kind of
  // character allowed in a name.
  auto b = parseBehaviour("fault=reset_mid_body,events=8,event_bytes=64,delay_ms=5,gap_us=100,retry_after=2,status=503,stamp=1,context_tokens=9,model=m-1.2_x,calls=3,checks=1");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->fault, UpstreamFault::ResetMidBody);
  EXPECT_EQ(b->events, 8);
  EXPECT_EQ(b->eventBytes, 64u);
  EXPECT_EQ(b->delay, 5ms);
  EXPECT_EQ(b->eventGap, 100us);
  EXPECT_EQ(b->retryAfterSeconds, 2);
  EXPECT_EQ(b->status, 503);
  EXPECT_TRUE(b->stampEvents);
  EXPECT_EQ(b->contextTokens, 9);
  EXPECT_EQ(b->model, "m-1.2_x");
  EXPECT_EQ(b->calls, 3);
  EXPECT_TRUE(b->checksBody);

  auto d = parseBehaviour("");
  ASSERT_TRUE(d);
  // UpstreamBehaviour has no equality operator, so the two are compared by their recipe text.
  EXPECT_EQ(formatBehaviour(*d), formatBehaviour(UpstreamBehaviour{}));
}

TEST(ParseBehaviour, FormatReadsBack) {
  // The list is kept by hand and names all the enumerators; a fault added to the enum has to be
  // added here too, or its recipe name goes untested.
  const UpstreamFault faults[] = {UpstreamFault::None,           UpstreamFault::ResetMidBody,
                                  UpstreamFault::StallBeforeHeaders, UpstreamFault::StallMidStream,
                                  UpstreamFault::MalformedEvent, UpstreamFault::NoDone,
                                  UpstreamFault::RateLimited,    UpstreamFault::Quota,
                                  UpstreamFault::QuotaBadRequest,
                                  UpstreamFault::ServerError,    UpstreamFault::ToolCalls,
                                  UpstreamFault::TextToolCall,   UpstreamFault::BlankContent,
                                  UpstreamFault::Length,         UpstreamFault::ContentFilter};
  for (UpstreamFault f : faults) {
    UpstreamBehaviour b;
    b.fault = f;
    b.events = 3;
    b.eventBytes = 40;
    b.eventGap = 7us;
    const std::string text = formatBehaviour(b);
    auto back = parseBehaviour(text);
    ASSERT_TRUE(back) << text << ": " << back.error().Message();
    // Checked besides the text, because a fault formatted under another fault's name would still
    // give the same text on the second pass.
    EXPECT_EQ(back->fault, f) << text;
    EXPECT_EQ(formatBehaviour(*back), text);
  }
}

TEST(ParseBehaviour, RefusesBadRecipes) {
  // Several entries sit just outside a range: status allows 400 to 599, calls 1 to 16, and
  // context_tokens ends at 10,000,000. Others break a rule that joins two keys: a stamp takes 20
  // bytes, so events of 8 can't hold one, and 1,000,000 events of 1,048,576 bytes would make a
  // text of about 10^12 bytes.
  const char* bad[] = {
      "fault=bogus",        "colour=red",      "events",           "events=-1",    "events=1x",
      "events=",            "status=200",      "status=600",       "stamp=2",      "event_bytes=8,stamp=1",
      "delay_ms=99999999",  "retry_after=1e3", "events=1000000,event_bytes=1048576",
      "model=",             "model=a/b",       "model=a b",        "context_tokens=-1", "context_tokens=10000001",
      "calls=0",            "calls=17",        "checks=2",
  };
  for (const char* recipe : bad) EXPECT_FALSE(parseBehaviour(recipe)) << recipe;
}

// ---------------------------------------------------------------------------
// Answers

TEST_F(FakeUpstreamTest, StreamCarriesTheBufferedAnswerEventByEvent) {
  // The first case has no content at all, the second is the smallest piece, the third uses the
  // default sizes, and the last makes a text of 8 * 300 = 2400 bytes.
  struct Case {
    int events;
    std::size_t bytes;
  } cases[] = {{0, 16}, {1, 1}, {4, 16}, {8, 300}};
  for (const Case& c : cases) {
    UpstreamBehaviour b;
    b.events = c.events;
    b.eventBytes = c.bytes;
    const std::string route = fmt::format("answer-{}-{}", c.events, c.bytes);
    up_->setRoute(route, b);
    SCOPED_TRACE(route);

    Seen buffered = chat(up_->baseURL(route), false);
    ASSERT_FALSE(buffered.err) << buffered.err.Message();
    EXPECT_EQ(buffered.status, 200);
    EXPECT_EQ(buffered.headers.Get("Content-Type"), "application/json");
    json doc = json::parse(buffered.body, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << buffered.body;
    // The buffered text is the reference for the stream below, which has to join up to exactly the
    // same bytes.
    const std::string text = doc["choices"][0]["message"]["content"];
    EXPECT_EQ(text.size(), static_cast<std::size_t>(c.events) * c.bytes);
    EXPECT_EQ(doc["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(doc["model"], kFakeModel);
    EXPECT_EQ(doc["usage"]["prompt_tokens"], kFakePromptTokens);

    Seen streamed = chat(up_->baseURL(route), true);
    ASSERT_FALSE(streamed.err) << streamed.err.Message();
    EXPECT_EQ(streamed.status, 200);
    EXPECT_EQ(streamed.headers.Get("Content-Type"), "text/event-stream");
    Assembled a = assemble(streamed.body);
    // Comparing the joined text alone would not show how it was split, so the loop further down
    // looks at the single events.
    EXPECT_EQ(a.content, text);
    EXPECT_EQ(a.finish, "stop");
    EXPECT_EQ(a.unparsable, 0);
    EXPECT_TRUE(a.done);
    EXPECT_FALSE(a.dataAfterDone);
    ASSERT_TRUE(a.usage);
    EXPECT_EQ((*a.usage)["total_tokens"], (*a.usage)["prompt_tokens"].get<int>() + (*a.usage)["completion_tokens"].get<int>());
    // One event per piece of content, each of the configured size.
    int contentEvents = 0;
    for (const std::string& d : dataLines(streamed.body)) {
      json chunk = json::parse(d, nullptr, false);
      // This skips "[DONE]", which looks like an array but isn't valid JSON.
      if (chunk.is_discarded()) continue;
      // A chunk with no choices, as a usage chunk may be, gets a null in place of its delta, and
      // the is_object test on the next line then passes over it.
      const json& delta = chunk["choices"].empty() ? json() : chunk["choices"][0]["delta"];
      // Empty content is left out, so a chunk that only opens the message isn't taken for one of
      // the configured events.
      if (delta.is_object() && delta.contains("content") && !delta["content"].get<std::string>().empty()) {
        ++contentEvents;
        EXPECT_EQ(delta["content"].get<std::string>().size(), c.bytes);
      }
    }
    EXPECT_EQ(contentEvents, c.bytes == 0 ? 0 : c.events);
  }
}

TEST_F(FakeUpstreamTest, OnlyATopLevelTrueStreamFlagAsksForAStream) {
  // The cases aim at a scan that searches for the text alone: blanks and a tab around the colon
  // must not hide the flag, while the same words inside a message's string, with escaped quotes,
  // must not set it. In the fifth, "stream" is first an array element and only then a key. A body
  // that isn't JSON gets the buffered answer, not an error.
  struct Case {
    const char* body;
    bool stream;
  } cases[] = {
      {R"({"stream":true})", true},
      {R"({"messages":[],"stream" :	 true})", true},
      {R"({"stream":false})", false},
      {R"({"messages":[{"content":"\"stream\":true"}]})", false},
      {R"({"tags":["stream"],"stream":true})", true},
      {"not json at all", false},
  };
  const std::string base = up_->recipeURL("");
  for (const Case& c : cases) {
    Seen s = send(chatRequest(base, c.body));
    ASSERT_FALSE(s.err) << c.body;
    EXPECT_EQ(s.headers.Get("Content-Type"), c.stream ? "text/event-stream" : "application/json") << c.body;
  }
}

TEST_F(FakeUpstreamTest, ErrorFaultsAnswerTheirStatusInBothModes) {
  struct Case {
    const char* recipe;
    int status;
    // The expected Retry-After value; it is empty for the faults that send no such header.
    const char* retryAfter;
  } cases[] = {
      {"fault=rate_limited,retry_after=7", 429, "7"},
      {"fault=quota", 402, ""},
      {"fault=quota_400", 400, ""},
      {"fault=server_error", 500, ""},
      {"fault=server_error,status=503", 503, ""},
  };
  for (const Case& c : cases) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(fmt::format("{} stream={}", c.recipe, stream));
      Seen s = chat(up_->recipeURL(c.recipe), stream);
      // An error status is still a whole reply, so the reading itself has to end cleanly.
      ASSERT_FALSE(s.err) << s.err.Message();
      EXPECT_EQ(s.status, c.status);
      EXPECT_EQ(s.headers.Get("Retry-After"), c.retryAfter);
      json doc = json::parse(s.body, nullptr, false);
      ASSERT_FALSE(doc.is_discarded()) << s.body;
      EXPECT_TRUE(doc["error"]["message"].is_string()) << s.body;
    }
  }
}

// ---- A context window.

// A request longer than the window is refused as a real upstream refuses
// it, in both modes; one within it is answered; and a client in another
// process reads the count of requests.
TEST_F(FakeUpstreamTest, AContextWindowRefusesTheRequestsBeyondIt) {
  // 40 tokens at four bytes each allow 160 bytes. The short chat body has 66 bytes buffered (17
  // tokens) and 80 streamed (20 tokens), so both fit.
  const std::string recipe = "context_tokens=40";
  const std::string base = up_->recipeURL(recipe);
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    Seen fits = chat(base, stream);
    EXPECT_EQ(fits.status, 200) << fits.body;

    // With 200 letters of content the request has 243 bytes, or 61 tokens; the stream flag brings
    // it to 257 bytes, or 65 tokens. Both are beyond the window.
    json tooLong = {{"messages", {{{"role", "user"}, {"content", std::string(200, 'h')}}}}};
    if (stream) tooLong["stream"] = true;
    const std::string request = tooLong.dump();
    Seen refused = send(chatRequest(base, request));
    ASSERT_FALSE(refused.err) << refused.err.Message();
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.headers.Get("Content-Type"), "application/json");
    // Adding 3 before the division rounds up: 243 bytes give 246 / 4 = 61, where plain division
    // would give 60. The size is taken from the very string that is sent, since the count covers
    // the whole body and not just the message.
    const std::int64_t tokens = static_cast<std::int64_t>((request.size() + 3) / 4);
    EXPECT_EQ(json::parse(refused.body, nullptr, false),
              json({{"error",
                     {{"message", fmt::format("This model's maximum context length is 40 tokens. However, your "
                                              "messages resulted in {} tokens. Please reduce the length of the "
                                              "messages.",
                                              tokens)},
                      {"type", "invalid_request_error"},
                      {"code", "context_length_exceeded"}}}}));
  }
  // Two requests in each of two modes; the refused ones count as well.
  EXPECT_EQ(up_->requests(recipe), 4);
  net::ClientRequest count;
  count.method = "GET";
  count.url = base + "/requests";
  Seen counted = send(count);
  ASSERT_FALSE(counted.err) << counted.err.Message();
  EXPECT_EQ(counted.status, 200);
  // The answer still says 4, so asking for the count doesn't raise it.
  EXPECT_EQ(json::parse(counted.body, nullptr, false), json({{"requests", 4}}));
}

// ---- End of the context window.

TEST_F(FakeUpstreamTest, ResetMidBodyBreaksTheBodyAfterPartOfIt) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    const std::string recipe = "fault=reset_mid_body,events=6,event_bytes=32";
    Seen s = chat(up_->recipeURL(recipe), stream);
    EXPECT_EQ(s.status, 200);
    // A clean end would mean the shortened body passed for a whole one, and then the fault would
    // be of no use to the tests that rely on it.
    ASSERT_TRUE(s.err) << "the body ended cleanly: " << s.body;
    // Which of the two errors the client sees depends on how the closed connection reaches it, so
    // either is accepted.
    EXPECT_TRUE(s.err.Is(net::ErrUnexpectedEOF) || s.err.Is(net::ErrConnectionReset)) << s.err.Message();
    EXPECT_FALSE(s.body.empty());
    if (stream) {
      Assembled a = assemble(s.body);
      EXPECT_EQ(a.content.size(), 3u * 32);  // half of the events came
      EXPECT_FALSE(a.done);
      EXPECT_TRUE(a.finish.empty());
    } else {
      // What arrived is the front part of a JSON document, which can't parse without its end.
      EXPECT_TRUE(json::parse(s.body, nullptr, false).is_discarded());
    }
  }
  // The fake broke the body itself; its client did not go away.
  EXPECT_EQ(up_->cancelled("fault=reset_mid_body,events=6,event_bytes=32"), 0);
  // One request per mode, both counted under the text of the recipe.
  EXPECT_EQ(up_->requests("fault=reset_mid_body,events=6,event_bytes=32"), 2);
}

TEST_F(FakeUpstreamTest, StallBeforeHeadersWaitsUntilTheClientGivesUp) {
  UpstreamBehaviour b;
  b.fault = UpstreamFault::StallBeforeHeaders;
  up_->setRoute("stall", b);
  // Runs on over both modes, because the route's counter does too: the first pass waits for one
  // request, the second for two.
  int sent = 0;
  for (bool stream : {false, true}) {
    // The client gives up once the fake holds its request: nothing else
    // can end the wait, and no time limit can run out before the request
    // has arrived.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // The target n is worked out here, before the thread starts, so the thread doesn't read a
    // counter that this one may change. The cancel function is copied into the lambda under its
    // own name.
    std::thread leaver([&, cancel = cancel, n = ++sent] {
      const auto until = SteadyClock::now() + 20s;
      while (up_->requests("stall") < n && SteadyClock::now() < until) std::this_thread::sleep_for(5ms);
      // Called even when the wait ran out, so the send below comes back and the test fails on its
      // checks and doesn't hang.
      cancel();
    });
    Seen s = send(chatRequest(up_->baseURL("stall"), chatBody(stream)), ctx);
    // The thread refers to locals of this test and has to be joined before its object is
    // destroyed, or the program would terminate.
    leaver.join();
    EXPECT_TRUE(s.err.Is(base::ErrContextCanceled)) << "got status " << s.status << " " << s.err.Message();
    // No head came before the client gave up, which sets this apart from a stall in the middle of
    // the body.
    EXPECT_EQ(s.status, 0);
  }
  // The client's side is over before the server has necessarily noticed, so the count is waited
  // for.
  EXPECT_TRUE(waitCancelled("stall", 2)) << up_->cancelled("stall");
  EXPECT_EQ(up_->requests("stall"), 2);
}

TEST_F(FakeUpstreamTest, StallMidStreamSendsHalfThenGoesSilent) {
  UpstreamBehaviour b;
  b.fault = UpstreamFault::StallMidStream;
  b.events = 4;
  b.eventBytes = 16;
  up_->setRoute("stall-mid", b);
  // Counts the passes, since the route keeps one cancelled counter for both modes.
  int n = 0;
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    // Idle reads end the reading; the reply itself stays open. The half
    // comes at once, far within the idle limit even on a loaded machine.
    Seen s = send(chatRequest(up_->baseURL("stall-mid"), chatBody(stream)), base::Context(), 2s);
    EXPECT_EQ(s.status, 200);
    EXPECT_TRUE(s.err.Is(net::ErrReadIdleTimeout)) << s.err.Message();
    if (stream) {
      Assembled a = assemble(s.body);
      // Half of the 4 events, so 32 bytes of content.
      EXPECT_EQ(a.content.size(), 2u * 16);
      EXPECT_FALSE(a.done);
    } else {
      EXPECT_FALSE(s.body.empty());
      // The buffered half has to be a piece that can't be taken for a complete answer.
      EXPECT_TRUE(json::parse(s.body, nullptr, false).is_discarded());
    }
    // Closing the body is the client going away.
    EXPECT_TRUE(waitCancelled("stall-mid", ++n));
  }
}

TEST_F(FakeUpstreamTest, MalformedEventIsOneBadLineAmongGoodOnes) {
  Seen s = chat(up_->recipeURL("fault=malformed_event,events=4"), true);
  ASSERT_FALSE(s.err) << s.err.Message();
  Assembled a = assemble(s.body);
  // The broken line comes on top of the four good events and replaces none of them: the content
  // below still has 4 * 16 = 64 bytes.
  EXPECT_EQ(a.unparsable, 1);
  EXPECT_EQ(a.content.size(), 4u * 16);
  EXPECT_TRUE(a.done);

  Seen buffered = chat(up_->recipeURL("fault=malformed_event,events=4"), false);
  // Nothing is wrong at the HTTP level, so only a client that parses the body can find this fault.
  ASSERT_FALSE(buffered.err) << "the body itself is whole: " << buffered.err.Message();
  EXPECT_EQ(buffered.status, 200);
  EXPECT_FALSE(buffered.body.empty());
  EXPECT_TRUE(json::parse(buffered.body, nullptr, false).is_discarded()) << buffered.body;
}

TEST_F(FakeUpstreamTest, NoDoneEndsCleanlyWithoutFinishOrDone) {
  Seen s = chat(up_->recipeURL("fault=no_done,events=3"), true);
  // The clean end is what tells this fault from a reset: the connection gives no sign that the
  // finish and "[DONE]" are absent.
  ASSERT_FALSE(s.err) << s.err.Message();
  Assembled a = assemble(s.body);
  EXPECT_EQ(a.content.size(), 3u * 16);
  EXPECT_FALSE(a.done);
  EXPECT_TRUE(a.finish.empty());
  // The usage chunk still comes, so having seen usage doesn't prove that a stream was complete.
  EXPECT_TRUE(a.usage);
}

TEST_F(FakeUpstreamTest, ToolCallAnswersAgreeAcrossModes) {
  const std::string base = up_->recipeURL("fault=tool_calls,events=5");
  Seen buffered = chat(base, false);
  ASSERT_FALSE(buffered.err);
  json doc = json::parse(buffered.body, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  const json& msg = doc["choices"][0]["message"];
  EXPECT_TRUE(msg["content"].is_null());
  ASSERT_EQ(msg["tool_calls"].size(), 1u);
  EXPECT_EQ(msg["tool_calls"][0]["function"]["name"], kFakeToolName);
  // The arguments are a string that itself holds JSON, hence the separate parse; the same string
  // is later compared with the joined fragments.
  const std::string args = msg["tool_calls"][0]["function"]["arguments"];
  EXPECT_FALSE(json::parse(args, nullptr, false).is_discarded()) << args;
  EXPECT_EQ(doc["choices"][0]["finish_reason"], "tool_calls");

  Seen streamed = chat(base, true);
  ASSERT_FALSE(streamed.err);
  Assembled a = assemble(streamed.body);
  EXPECT_EQ(a.toolName, kFakeToolName);  // named once, in the first fragment
  EXPECT_EQ(a.toolArgs, args);
  EXPECT_EQ(a.finish, "tool_calls");
  EXPECT_TRUE(a.content.empty());
  EXPECT_TRUE(a.done);
}

TEST_F(FakeUpstreamTest, CallsMadeSideBySideHaveIDsOfTheirOwn) {
  const std::string base = up_->recipeURL("fault=tool_calls,calls=2,events=3");
  json doc = json::parse(chat(base, false).body, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  const json& calls = doc["choices"][0]["message"]["tool_calls"];
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["id"], "call_fake");
  EXPECT_EQ(calls[1]["id"], "call_fake_2");

  // Streamed, each call under its own index, with the same id and arguments.
  std::map<int, std::pair<std::string, std::string>> streamedCalls;  // index: id, arguments
  for (const std::string& d : dataLines(chat(base, true).body)) {
    json chunk = json::parse(d, nullptr, false);
    // Leaves out "[DONE]" and chunks without choices before the first choice is looked up.
    if (chunk.is_discarded() || chunk["choices"].empty()) continue;
    for (const json& piece : chunk["choices"][0]["delta"].value("tool_calls", json::array())) {
      auto& [id, args] = streamedCalls[piece["index"].get<int>()];
      // Ids are appended like the arguments, so an id repeated on a later fragment would come out
      // doubled and fail the comparison below.
      id += piece.value("id", "");
      args += piece["function"].value("arguments", "");
    }
  }
  // Looking up a new index creates its entry, so an extra or a wrong index shows in this size.
  ASSERT_EQ(streamedCalls.size(), 2u);
  for (int i : {0, 1}) {
    EXPECT_EQ(streamedCalls[i].first, calls[i]["id"]);
    EXPECT_EQ(streamedCalls[i].second, calls[i]["function"]["arguments"]);
  }
}

TEST_F(FakeUpstreamTest, ACheckingUpstreamRefusesWhatTheAPIRefusesAndAnswersJSONWhenAsked) {
  // The object is left open here, as are the other request texts in this test; streamFlag closes
  // it, with the flag or without. The history is broken because the tool message follows a user
  // message and no assistant message made a call.
  const std::string brokenHistory =
      R"({"messages":[{"role":"user","content":"hi"},{"role":"tool","tool_call_id":"c","content":"x"}])";
  const std::string asksJSON =
      R"({"messages":[{"role":"user","content":"hi"}],"response_format":{"type":"json_schema","json_schema":{}})";
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    const std::string streamFlag = stream ? R"(,"stream":true})" : "}";
    const std::string base = up_->recipeURL("checks=1,events=3");
    Seen refused = send(chatRequest(base, brokenHistory + streamFlag));
    EXPECT_EQ(refused.status, 400);
    // The text is compared whole, with its spelling, so it has to match the server's to the
    // letter.
    EXPECT_EQ(json::parse(refused.body)["error"]["message"],
              "Invalid parameter: messages with role 'tool' must be a response to a preceeding message with "
              "'tool_calls'.");

    Seen choiceAlone = send(chatRequest(base, R"({"messages":[{"role":"user","content":"hi"}],"tool_choice":"auto")" +
                                                  streamFlag));
    EXPECT_EQ(choiceAlone.status, 400);
    // The error names the parameter at fault, so a client can tell this 400 from the one for a
    // broken history.
    EXPECT_EQ(json::parse(choiceAlone.body)["error"]["param"], "tool_choice");

    Seen structured = send(chatRequest(base, asksJSON + streamFlag));
    ASSERT_EQ(structured.status, 200);
    const std::string text = stream ? assemble(structured.body).content
                                    : json::parse(structured.body)["choices"][0]["message"]["content"].get<std::string>();
    // The pieces of a stream need not be JSON one by one; only the joined content has to parse.
    const json answer = json::parse(text, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << text;
    // The wrapping object is extra: the text inside keeps its full 3 * 16 = 48 bytes, whatever the
    // wrapper adds around it.
    EXPECT_EQ(answer["text"].get<std::string>().size(), 3u * 16);

    const Seen plain = chat(base, stream);
    const std::string plainText =
        stream ? assemble(plain.body).content : json::parse(plain.body)["choices"][0]["message"]["content"].get<std::string>();
    // Asking for JSON changes the form of the answer but not its text.
    EXPECT_EQ(plainText, answer["text"]);

    // Without checks nothing of the body is read.
    EXPECT_EQ(send(chatRequest(up_->recipeURL("events=3"), brokenHistory + streamFlag)).status, 200);
  }
  // Four requests to this recipe in each of two modes, with the refused ones included. The request
  // without checks went to another recipe text and counts there.
  EXPECT_EQ(up_->requests("checks=1,events=3"), 8);
}

TEST_F(FakeUpstreamTest, TextToolCallWritesTheCallAsMarkup) {
  const std::string base = up_->recipeURL("fault=text_tool_call");
  Seen buffered = chat(base, false);
  json doc = json::parse(buffered.body, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  const std::string content = doc["choices"][0]["message"]["content"];
  EXPECT_TRUE(content.starts_with("<tool_call>{")) << content;
  // The call is only content here; a structured one beside it would let a client pass without
  // reading the markup.
  EXPECT_FALSE(doc["choices"][0]["message"].contains("tool_calls"));

  Assembled a = assemble(chat(base, true).body);
  EXPECT_EQ(a.content, content);
  // The stream must not carry a structured call either, so its content has to equal the buffered
  // markup.
  EXPECT_TRUE(a.toolName.empty());
  EXPECT_TRUE(a.done);
}

TEST_F(FakeUpstreamTest, BlankContentIsACompleteAnswerOfWhiteSpace) {
  const std::string base = up_->recipeURL("fault=blank_content,events=3,event_bytes=10");
  Seen buffered = chat(base, false);
  ASSERT_FALSE(buffered.err) << buffered.err.Message();
  EXPECT_EQ(buffered.status, 200);
  json doc = json::parse(buffered.body, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << buffered.body;
  const json& msg = doc["choices"][0]["message"];
  const std::string content = msg["content"];
  EXPECT_EQ(content.size(), 30u);
  // Nothing but blanks and line feeds may occur, and the next check wants at least one line feed,
  // so a client that strips only spaces is caught as well.
  EXPECT_EQ(content.find_first_not_of(" \n"), std::string::npos) << content;
  EXPECT_NE(content.find('\n'), std::string::npos) << "only blanks, no line feed";
  EXPECT_FALSE(msg.contains("tool_calls"));
  EXPECT_EQ(doc["choices"][0]["finish_reason"], "stop");

  Seen streamed = chat(base, true);
  ASSERT_FALSE(streamed.err) << streamed.err.Message();
  Assembled a = assemble(streamed.body);
  EXPECT_EQ(a.content, content);
  EXPECT_TRUE(a.toolName.empty());
  EXPECT_EQ(a.finish, "stop");
  EXPECT_TRUE(a.usage);
  EXPECT_TRUE(a.done);
  EXPECT_EQ(a.unparsable, 0);
}

TEST_F(FakeUpstreamTest, DelayAndGapsHoldTheReplyBack) {
  const auto start = SteadyClock::now();
  Seen s = chat(up_->recipeURL("delay_ms=200"), false);
  // Only lower bounds are tested in this test, since a loaded machine may take longer but can't
  // make a delay shorter.
  EXPECT_GE(SteadyClock::now() - start, 200ms);
  EXPECT_EQ(s.status, 200);

  const auto start2 = SteadyClock::now();
  // 50,000 microseconds are 50 ms, and six such gaps make the 300 ms expected below.
  Seen st = chat(up_->recipeURL("events=4,gap_us=50000"), true);
  // Role, four contents, finish and [DONE]: six gaps between seven events.
  EXPECT_GE(SteadyClock::now() - start2, 300ms);
  EXPECT_TRUE(assemble(st.body).done);
}

TEST_F(FakeUpstreamTest, StampedEventsCarryTheirSendTime) {
  // On Linux steady_clock reads CLOCK_MONOTONIC, the clock of the stamps, so the two can be
  // compared; the system clock could not be.
  const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch());
  Seen s = chat(up_->recipeURL("events=3,event_bytes=32,stamp=1"), true);
  const auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch());
  ASSERT_FALSE(s.err);
  int stamps = 0;
  std::int64_t last = 0;
  for (const std::string& d : dataLines(s.body)) {
    json chunk = json::parse(d, nullptr, false);
    if (chunk.is_discarded() || chunk["choices"].empty()) continue;
    const json& delta = chunk["choices"][0]["delta"];
    // Passes over chunks without text, such as the one that opens the message, which carry no
    // stamp.
    if (!delta.contains("content") || delta["content"].get<std::string>().empty()) continue;
    const std::string c = delta["content"];
    ASSERT_EQ(c.size(), 32u);
    ASSERT_EQ(c[0], 'T') << c;
    // The stamp takes the first 20 of the 32 bytes: the "T" and then 19 digits. The rest is
    // padding and must not reach the number.
    const std::int64_t ns = std::stoll(c.substr(1, 19));
    EXPECT_GE(ns, before.count());
    EXPECT_LE(ns, after.count());
    // Equal stamps are allowed, as two events may be written within one step of the clock.
    EXPECT_GE(ns, last);
    last = ns;
    ++stamps;
  }
  // Without this count the test would pass on a stream that held no content at all.
  EXPECT_EQ(stamps, 3);
}

// ---------------------------------------------------------------------------
// Answers that end short

// As a real upstream does, the length fault writes no more tokens than the
// request allows, and says so; the same answer buffered and streamed.
TEST_F(FakeUpstreamTest, LengthCutsAtTheRequestsMaxTokensOrItsOwnLimit) {
  // The upstream's own limit is 6 tokens of 4 bytes each, so an answer it cuts itself has 24
  // bytes.
  const std::string base = up_->recipeURL("fault=length,events=6,event_bytes=4");
  // The smaller limit wins: 50 leaves the 6 in force, while 2 gives 8 bytes of content. A
  // max_tokens written as a string is not taken for a number, so the last case falls back to 6.
  struct Case {
    const char* name;
    std::string extra;  // members added to the request
    int tokens;
  } cases[] = {
      {"its own limit", "", 6},
      {"a higher max_tokens", R"(,"max_tokens":50)", 6},
      {"a lower max_tokens", R"(,"max_tokens":2)", 2},
      {"a max_tokens that is not a count", R"(,"max_tokens":"2")", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool stream : {false, true}) {
      std::string body = chatBody(stream);
      // Goes in just before the closing brace; the members bring their own leading comma, and an
      // empty text leaves the body as it was.
      body.insert(body.size() - 1, c.extra);
      Seen got = send(chatRequest(base, body));
      ASSERT_FALSE(got.err) << got.err.Message();
      ASSERT_EQ(got.status, 200) << got.body;
      std::string content, finish;
      json usage;
      if (stream) {
        Assembled a = assemble(got.body);
        EXPECT_TRUE(a.done);
        content = a.content;
        finish = a.finish;
        // A stream without usage gives a null here, so the token check below fails in the normal
        // way and no empty optional is read.
        usage = a.usage.value_or(json());
      } else {
        const json doc = json::parse(got.body);
        content = doc["choices"][0]["message"]["content"];
        finish = doc["choices"][0]["finish_reason"];
        usage = doc["usage"];
      }
      EXPECT_EQ(content.size(), 4u * c.tokens) << content;
      EXPECT_EQ(finish, "length");
      EXPECT_EQ(usage["completion_tokens"], c.tokens);
    }
  }
}

TEST_F(FakeUpstreamTest, ContentFilterStopsHalfWay) {
  const std::string base = up_->recipeURL("fault=content_filter,events=5,event_bytes=4");
  Seen buffered = chat(base, false);
  ASSERT_FALSE(buffered.err) << buffered.err.Message();
  const json doc = json::parse(buffered.body);
  const std::string content = doc["choices"][0]["message"]["content"];
  // Half of 5 events, rounded up, is 3, and 3 * 4 bytes are 12; rounding down would give 8.
  EXPECT_EQ(content.size(), 12u);
  EXPECT_EQ(doc["choices"][0]["finish_reason"], "content_filter");

  Assembled a = assemble(chat(base, true).body);
  EXPECT_EQ(a.content, content);
  EXPECT_EQ(a.finish, "content_filter");
  // The stream is closed in the normal way, so only the finish reason tells that the answer was
  // stopped.
  EXPECT_TRUE(a.done);
}

// ---------------------------------------------------------------------------
// Routes and counters

TEST_F(FakeUpstreamTest, CountsRequestsAndKeepsTheLastBodyPerRoute) {
  up_->setRoute("a", UpstreamBehaviour{});
  up_->setRoute("b c/d", UpstreamBehaviour{});  // escaped into one segment
  ASSERT_EQ(send(chatRequest(up_->baseURL("a"), R"({"n":1})")).status, 200);
  ASSERT_EQ(send(chatRequest(up_->baseURL("a"), R"({"n":2})")).status, 200);
  ASSERT_EQ(send(chatRequest(up_->baseURL("b c/d"), R"({"n":3})")).status, 200);
  EXPECT_EQ(up_->requests("a"), 2);
  // The latest body replaces the one before it, and it is kept byte for byte.
  EXPECT_EQ(up_->lastBody("a"), R"({"n":2})");
  EXPECT_EQ(up_->requests("b c/d"), 1);
  EXPECT_EQ(up_->lastBody("b c/d"), R"({"n":3})");
  EXPECT_EQ(up_->cancelled("a"), 0);

  // Model lists are answered but not counted.
  net::ClientRequest models;
  models.url = up_->baseURL("a") + "/models";
  Seen m = send(models);
  EXPECT_EQ(m.status, 200);
  json doc = json::parse(m.body, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  ASSERT_EQ(doc["data"].size(), 1u);
  EXPECT_EQ(doc["data"][0]["id"], kFakeModel);
  // Still the two chat requests from above; the model list in between left the count alone.
  EXPECT_EQ(up_->requests("a"), 2);

  // A behaviour may name its own model, in its list and its answers.
  models.url = up_->recipeURL("model=other-model") + "/models";
  json other = json::parse(send(models).body, nullptr, false);
  ASSERT_FALSE(other.is_discarded());
  EXPECT_EQ(other["data"][0]["id"], "other-model");
  EXPECT_EQ(json::parse(chat(up_->recipeURL("model=other-model"), false).body)["model"], "other-model");
  // A recipe that names only a model keeps the default sizes, 4 events of 16 bytes.
  EXPECT_EQ(assemble(chat(up_->recipeURL("model=other-model"), true).body).content.size(), 4u * 16);

  // Replacing the behaviour keeps the counters and takes effect at once.
  UpstreamBehaviour quota;
  quota.fault = UpstreamFault::Quota;
  up_->setRoute("a", quota);
  EXPECT_EQ(chat(up_->baseURL("a"), false).status, 402);
  // The two earlier requests and this one: an answer with an error status is counted like any
  // other.
  EXPECT_EQ(up_->requests("a"), 3);

  // Recipe URLs count by their text; the empty recipe is the default one.
  EXPECT_EQ(chat(up_->recipeURL("events=2"), false).status, 200);
  EXPECT_EQ(chat(up_->recipeURL(""), true).status, 200);
  EXPECT_EQ(up_->requests("events=2"), 1);
  EXPECT_EQ(up_->requests(""), 1);
  // Asking about a name that was not used gives zero and an empty body, so callers needn't know
  // whether a route has been called.
  EXPECT_EQ(up_->requests("never-used"), 0);
  EXPECT_EQ(up_->lastBody("never-used"), "");
}

TEST_F(FakeUpstreamTest, UnknownPathsAndRoutesAnswerErrors) {
  // The status tells what was wrong: 404 for a route or path that isn't there, an empty route
  // among them, 405 for a known path with the wrong method, and 400 for a recipe that can't be
  // read. The last case has its "=" percent-encoded and is refused as well.
  struct Case {
    std::string method;
    std::string url;
    int status;
  } cases[] = {
      {"POST", up_->baseURL("nobody") + "/chat/completions", 404},
      {"POST", "http://" + up_->addr() + "/r//v1/chat/completions", 404},
      {"POST", "http://" + up_->addr() + "/v1/chat/completions", 404},
      {"POST", up_->recipeURL("") + "/completions", 404},
      {"GET", up_->recipeURL("") + "/chat/completions", 405},
      {"POST", up_->recipeURL("") + "/models", 405},
      {"POST", up_->recipeURL("fault=bogus") + "/chat/completions", 400},
      {"POST", "http://" + up_->addr() + "/s/events%3D2/v1/chat/completions", 400},
  };
  for (const Case& c : cases) {
    net::ClientRequest r;
    r.method = c.method;
    r.url = c.url;
    if (c.method == "POST") r.body = "{}";
    Seen s = send(r);
    EXPECT_EQ(s.status, c.status) << c.method << " " << c.url;
    // Even these errors have a JSON body, so a client that parses what it gets finds a document.
    EXPECT_FALSE(json::parse(s.body, nullptr, false).is_discarded()) << s.body;
  }
  // A request to an unknown route leaves no count behind under its name.
  EXPECT_EQ(up_->requests("nobody"), 0);
}

TEST_F(FakeUpstreamTest, AClientLeavingMidStreamIsCountedCancelled) {
  UpstreamBehaviour b;
  // 1000 events 20 ms apart last about 20 seconds, so the stream is still far from its end when
  // the client closes it.
  b.events = 1000;
  b.eventGap = 20ms;
  up_->setRoute("slow", b);
  {
    // Sent directly and not through the fixture's send, which would read the stream to its end
    // before returning.
    auto resp = client_.Do(base::Context(), chatRequest(up_->baseURL("slow"), chatBody(true)));
    ASSERT_TRUE(resp) << resp.error().Message();
    auto first = resp->body->Read(0, 10s);
    // Waiting for the first bytes makes sure that the client leaves in the middle of the stream
    // and not before it began.
    ASSERT_TRUE(first && !first->empty());
    resp->body->Close();
  }
  EXPECT_TRUE(waitCancelled("slow", 1));
  EXPECT_EQ(up_->requests("slow"), 1);
}

TEST_F(FakeUpstreamTest, StoppingEndsStalledRepliesAtOnce) {
  UpstreamBehaviour b;
  b.fault = UpstreamFault::StallBeforeHeaders;
  up_->setRoute("forever", b);
  // Worked out before the thread starts, so the thread doesn't touch the server pointer that this
  // one resets.
  const std::string base = up_->baseURL("forever");
  std::thread caller([&] {
    // No time limit of its own: only the server's stop can end it.
    Seen s = send(chatRequest(base, chatBody(false)));
    EXPECT_TRUE(s.err);
  });
  const auto until = SteadyClock::now() + 20s;
  while (up_->requests("forever") == 0 && SteadyClock::now() < until) std::this_thread::sleep_for(5ms);
  // Makes sure a reply really is stalled before the stop; otherwise the stop would meet an idle
  // server and prove nothing.
  ASSERT_EQ(up_->requests("forever"), 1);
  up_.reset();  // must not wait for the stalled reply
  // Returns only once the caller's request has ended, so a stop that left the reply hanging would
  // show as a test that doesn't finish.
  caller.join();
}

// Needs no server of its own, as refusedURL is static, hence a plain test without the fixture.
TEST(FakeUpstreamRefused, RefusedURLRefusesConnections) {
  const std::string url = FakeUpstream::refusedURL();
  // A second call gives the same URL: one port is held for the process and handed out again.
  EXPECT_EQ(url, FakeUpstream::refusedURL());
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  net::HTTPClient client = directClient();
  net::ClientRequest r;
  r.method = "POST";
  r.url = url + "/chat/completions";
  r.body = "{}";
  auto resp = client.Do(base::Context(), r);
  // The failure has to come from the connection attempt, before there is any response to read.
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(net::ErrConnectionRefused)) << resp.error().Message();
}

}  // namespace
}  // namespace vastolin::support
