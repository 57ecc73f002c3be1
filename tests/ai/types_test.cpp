/*
 * Pins the exact JSON text of messages, chain entries and provider stats, the texts and identities
 * of the error values, and the options carried by a base::Context. The JSON tests mostly compare
 * whole strings, so the order of members and the leaving out of empty ones are part of what is
 * checked. The context tests put an option in with a With function and read it back through its
 * accessor, where a missing option has its own answer, a null pointer or nullopt.
 */
#include "ai/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace vastolin::ai {

using namespace internal;
namespace {

using nlohmann::json;

// Extra members are written sorted by name, as "reasoning" before "reasoning_content" shows,
// although the case lists them the other way round.
TEST(ChatMessage, WireForm) {
  // The arguments are a string that holds JSON, so they are written with their quotes escaped and
  // not as an object.
  ToolCall call{.ID = "call_1", .Type = "function", .Function = {.Name = "read", .Arguments = R"({"p":"a"})"}};
  struct Case {
    const char* name;
    ChatMessage msg;
    std::string want;
  };
  // A member passed on under a name the message owns is dropped even when the message leaves its
  // own out: the extra "name" is not written although Name is empty. Content differs from the
  // other members in that it is written even when empty, as "" or, with NullContent, as null.
  // Blocks take its place and move it to the end.
  const Case cases[] = {
      {"text", {.Role = "user", .Content = "hi"}, R"({"role":"user","content":"hi"})"},
      {"empty text is still written", {.Role = "assistant"}, R"({"role":"assistant","content":""})"},
      {"every optional member in order, the members passed on last",
       {.Role = "assistant",
        .Content = "x",
        .Name = "bob",
        .ToolCallID = "t1",
        .ToolCalls = {call},
        .Extra = {{"reasoning_content", "think"}, {"reasoning", json::array({json{{"text", "think"}}})}}},
       R"({"role":"assistant","content":"x","name":"bob","tool_call_id":"t1",)"
       R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"read","arguments":"{\"p\":\"a\"}"}}],)"
       R"("reasoning":[{"text":"think"}],"reasoning_content":"think"})"},
      {"a null content is written null while there is no text",
       {.Role = "assistant", .NullContent = true, .ToolCalls = {call}},
       R"({"role":"assistant","content":null,)"
       R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"read","arguments":"{\"p\":\"a\"}"}}]})"},
      {"a member passed on never replaces one of the message's own",
       {.Role = "user", .Content = "hi", .Extra = {{"name", "other"}, {"content", "other"}}},
       R"({"role":"user","content":"hi"})"},
      {"a call of another type keeps its own member and gets no function",
       {.Role = "assistant",
        .ToolCalls = {ToolCall{.ID = "call_2",
                               .Type = "custom",
                               .HasFunction = false,
                               .Extra = {{"custom", json{{"input", "print(1)"}, {"name", "code_exec"}}}}}}},
       R"({"role":"assistant","content":"",)"
       R"j("tool_calls":[{"id":"call_2","type":"custom","custom":{"input":"print(1)","name":"code_exec"}}]})j"},
      {"blocks replace the text and come last",
       {.Role = "user",
        .Content = "dropped",
        .Name = "n",
        .ContentBlocks = {json{{"type", "text"}, {"text", "a"}}, json{{"type", "image_url"}}}},
       R"({"role":"user","name":"n","content":[{"text":"a","type":"text"},{"type":"image_url"}]})"},
      {"tool call without id or type",
       {.Role = "assistant", .ToolCalls = {ToolCall{.Function = {.Name = "f", .Arguments = "{}"}}}},
       R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"f","arguments":"{}"}}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.msg.MarshalJSON(), c.want) << c.name;
}

// A priority of 0 is the default and is left out when written.
TEST(ChainEntry, JSONForm) {
  EXPECT_EQ(base::MustWriteJSON(ChainEntry{"groq", "llama", 0}.ToJSON()), R"({"provider":"groq","model":"llama"})");
  EXPECT_EQ(base::MustWriteJSON(ChainEntry{"groq", "llama", 2}.ToJSON()),
            R"({"provider":"groq","model":"llama","priority":2})");

  // Member names are matched whatever their case, and the unknown "x" is ignored.
  auto e = ChainEntry::FromJSON(json::parse(R"({"Provider":"g","MODEL":"m","priority":3,"x":1})"));
  ASSERT_TRUE(e.has_value());
  // The extra brackets keep the macro from taking the commas inside the braces as separators of
  // its arguments.
  EXPECT_EQ(*e, (ChainEntry{"g", "m", 3}));
  // A priority that is no whole number fails the entry as a whole and is not read as 0; so does a
  // value that is no object.
  EXPECT_FALSE(ChainEntry::FromJSON(json::parse(R"({"priority":"high"})")).has_value());
  EXPECT_FALSE(ChainEntry::FromJSON(json::parse(R"({"priority":1.5})")).has_value());
  EXPECT_FALSE(ChainEntry::FromJSON(json::parse(R"([1])")).has_value());
}

TEST(ProviderStats, JSONFormLeavesOutAnEmptyCoolCause) {
  // The fields not set here show their defaults: no cooldown is written as null, and a KeyIndex of
  // -1 stands apart from 0, the first key.
  ProviderStats s{.Provider = "p", .State = CircuitState::HalfOpen};
  EXPECT_EQ(base::MustWriteJSON(s.ToJSON()),
            R"({"Provider":"p","State":"half_open","CooldownUntil":null,"KeyCount":0,"KeyIndex":-1,)"
            R"("Rotations":0,"Cooldowns":0,"Cooled402":0})");
  s.CoolCause = "breaker";
  // Only the presence of the member is checked, not its place among the others.
  EXPECT_NE(base::MustWriteJSON(s.ToJSON()).find(R"("CoolCause":"breaker")"), std::string::npos);
}

// Callers tell these errors apart by identity, so the text and the identity of each are checked
// separately.
TEST(ErrorValues, ExactTextsAndDistinctIdentities) {
  const std::vector<std::pair<base::Error, std::string>> errs = {
      {ErrProviderUnavailable, "ai provider unavailable"},
      {ErrAllRoutesQuota, "all attempted routes were rate-limited or out of quota"},
      {ErrAllRoutesCooling, "every route is cooling"},
      {ErrStreamUnsupported, "ai true-stream unsupported"},
      {ErrStreamIncomplete, "ai stream incomplete"},
      {ErrStreamIdleTimeout, "ai stream idle timeout"},
      {ErrStreamDropped, "stream dropped mid-answer"},
      {ErrStreamLengthLimit, "ai stream output limit reached"},
  };
  for (size_t i = 0; i < errs.size(); ++i) {
    EXPECT_EQ(errs[i].first.Message(), errs[i].second);
    // Is has to find the error through the added route text.
    const base::Error wrapped = base::Errorf("route a: {}", errs[i].first);
    // Each of the eight wrapped errors is held against all eight, 64 checks in all, so two errors
    // that shared an identity would show up.
    for (size_t j = 0; j < errs.size(); ++j) EXPECT_EQ(wrapped.Is(errs[j].first), i == j) << i << " " << j;
  }
}

// The trail holds a failure until the next dispatch, which reports it together with the route now
// tried and clears it. That is why D, dispatched after C without a failure between them, reports
// nothing.
TEST(ContextOptions, FailoverTrailReportsEachFailedRouteToTheNextDispatch) {
  // The observer writes to this list by reference, so the list is declared before the context that
  // holds the observer.
  std::vector<FailoverEvent> heard;
  base::Context ctx =
      WithFailoverObserver(base::Context::Background(), [&](const FailoverEvent& ev) { heard.push_back(ev); });
  auto trail = failoverTrailOf(ctx);
  ASSERT_TRUE(trail);
  trail->dispatching("A", "a1");  // nothing pending yet
  trail->failed("A", "a1", "quota");
  trail->dispatching("B", "b1");
  trail->failed("B", "b1", "timeout");
  trail->dispatching("C", "c1");
  trail->dispatching("D", "d1");         // C did not fail
  trail->failed("D", "d1", "unusable");  // last failure: never reported
  // Each event names the failed route first, then the route tried next, then the reason.
  const std::vector<FailoverEvent> want = {{"A", "a1", "B", "b1", "quota"}, {"B", "b1", "C", "c1", "timeout"}};
  EXPECT_EQ(heard, want);

  // A child context shares the same trail.
  auto [child, cancel] = base::WithCancel(ctx);
  // The same trail, not a copy, so a failure noted through the child can be reported by a dispatch
  // through the parent.
  EXPECT_EQ(failoverTrailOf(child), trail);
  cancel();
}

TEST(ContextOptions, MissingObserversLeaveTheContextPlain) {
  base::Context bg = base::Context::Background();
  // A null observer stores nothing, so the accessor answers as it does for a context never given
  // one.
  EXPECT_EQ(failoverTrailOf(WithFailoverObserver(bg, nullptr)), nullptr);
  EXPECT_EQ(coolingSkipsOf(WithCoolingSkipObserver(bg, nullptr)), nullptr);
  EXPECT_EQ(cooldownBypassOf(bg), nullptr);

  // The accessors point into the context, so it must stay alive.
  const base::Context bypassing = WithCooldownBypass(bg, nullptr);
  // Unlike the two observers, a bypass with a null callback is still set, and its on can be called
  // without a check.
  const cooldownBypass* b = cooldownBypassOf(bypassing);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->on);
  b->on("p", "m");  // does nothing, and does not crash

  int skips = 0;
  base::Context withSkips =
      WithCoolingSkipObserver(bg, [&](const std::string&, const std::string&, const std::string&) { ++skips; });
  ASSERT_NE(coolingSkipsOf(withSkips), nullptr);
  coolingSkipsOf(withSkips)->on("p", "m", "quota");
  EXPECT_EQ(skips, 1);
}

// A wait of 0 is a value that was set and differs from nullopt, which stands for no wait given; a
// negative wait counts as none.
TEST(ContextOptions, CapacityWaitCountsFromZeroAndTheNearestWins) {
  base::Context bg = base::Context::Background();
  EXPECT_EQ(capacityWaitOf(bg), std::nullopt);
  EXPECT_EQ(capacityWaitOf(WithCapacityWait(bg, 0)), 0);
  EXPECT_EQ(capacityWaitOf(WithCapacityWait(bg, 2500)), 2500);
  EXPECT_EQ(capacityWaitOf(WithCapacityWait(bg, -1)), std::nullopt);
  // The wait set last, 7000, hides the 0 set beneath it, though it is the longer one.
  EXPECT_EQ(capacityWaitOf(WithCapacityWait(WithCapacityWait(bg, 0), 7000)), 7000);
}

}  // namespace
}  // namespace vastolin::ai
