// The store of Responses conversations: keys by caller scope, the age limit,
// eviction of the least recently used entries under the count and byte
// limits, the size limit of one entry, and the copies it hands in and out.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gateway/conversations/response_state.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;

const base::Time kStart = base::Time(std::chrono::seconds(1'700'000'000));

std::vector<ai::ChatMessage> said(std::string text) {
  ai::ChatMessage m;
  m.Role = "user";
  m.Content = std::move(text);
  return {m};
}

// One user message whose list encodes to exactly n bytes.
std::vector<ai::ChatMessage> sized(int64_t n) {
  const int64_t overhead = *responseStateSize(said(""));
  return said(std::string(static_cast<size_t>(n - overhead), 'x'));
}

TEST(ResponseStateStore, EntriesAreKeyedByScopeAndID) {
  responseStateStore store;
  ASSERT_TRUE(store.put("local", "resp_1", said("a"), kStart));
  ASSERT_TRUE(store.put("seat", "resp_1", said("b"), kStart));
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.get("local", "resp_1", kStart)->front().Content, "a");
  EXPECT_EQ(store.get("seat", "resp_1", kStart)->front().Content, "b");
  EXPECT_FALSE(store.get("other", "resp_1", kStart).has_value());
  // The zero byte keeps scope and id apart.
  ASSERT_TRUE(store.put("ab", "c", said("ab|c"), kStart));
  EXPECT_FALSE(store.get("a", "bc", kStart).has_value());
  // The caller trims: the id is looked up as given.
  EXPECT_FALSE(store.get("local", " resp_1", kStart).has_value());

  for (const char* blank : {"", "  ", "\t\n"}) {
    SCOPED_TRACE(blank);
    EXPECT_FALSE(store.put("local", blank, said("x"), kStart));
  }
  EXPECT_EQ(store.size(), 3u);
}

TEST(ResponseStateStore, ReplacingAnEntryCountsItsBytesOnce) {
  responseStateStore store;
  ASSERT_TRUE(store.put("local", "r", sized(100), kStart));
  ASSERT_TRUE(store.put("local", "s", sized(50), kStart));
  EXPECT_EQ(store.bytes(), 150);
  ASSERT_TRUE(store.put("local", "r", sized(70), kStart + 1s));
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.bytes(), 120);
  EXPECT_EQ(*responseStateSize(*store.get("local", "r", kStart + 1s)), 70);
}

TEST(ResponseStateStore, AnEntryUnusedFor24HoursIsGoneAtTheNextCall) {
  responseStateStore store;
  ASSERT_TRUE(store.put("local", "old", said("a"), kStart));
  ASSERT_TRUE(store.put("local", "kept", said("b"), kStart));

  // 1 ns short of the limit it is found, and finding it restarts its time.
  const base::Time almost = kStart + responseStateTTL - 1ns;
  ASSERT_TRUE(store.get("local", "kept", almost).has_value());
  // Any call prunes: this get of another key drops "old".
  EXPECT_FALSE(store.get("local", "missing", kStart + responseStateTTL).has_value());
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.bytes(), *responseStateSize(said("b")));
  EXPECT_TRUE(store.get("local", "kept", almost + responseStateTTL - 1ns).has_value());

  // A put prunes too.
  ASSERT_TRUE(store.put("local", "new", said("c"), almost + 2 * responseStateTTL));
  EXPECT_EQ(store.size(), 1u);
  EXPECT_FALSE(store.get("local", "kept", almost + 2 * responseStateTTL).has_value());
}

TEST(ResponseStateStore, AFullStoreEvictsTheLeastRecentlyUsedEntry) {
  responseStateStore store;
  for (size_t i = 0; i < responseStateMaxCount; ++i)
    ASSERT_TRUE(store.put("local", "r" + std::to_string(i), said("m"), kStart + std::chrono::seconds(i)));
  // The oldest was read a moment ago, so the second oldest is the least
  // recently used.
  const base::Time later = kStart + std::chrono::seconds(responseStateMaxCount);
  ASSERT_TRUE(store.get("local", "r0", later).has_value());
  ASSERT_TRUE(store.put("local", "new", said("m"), later + 1s));
  EXPECT_EQ(store.size(), responseStateMaxCount);
  EXPECT_TRUE(store.get("local", "r0", later + 1s).has_value());
  EXPECT_FALSE(store.get("local", "r1", later + 1s).has_value());
  EXPECT_TRUE(store.get("local", "r2", later + 1s).has_value());
  EXPECT_TRUE(store.get("local", "new", later + 1s).has_value());
}

TEST(ResponseStateStore, TheByteLimitsBoundEntriesAndTheirSum) {
  responseStateStore store;
  // One entry may hold exactly 8 MiB; a byte more is refused without
  // evicting anything.
  ASSERT_TRUE(store.put("local", "a", sized(responseStateEntryMax), kStart));
  EXPECT_EQ(store.bytes(), responseStateEntryMax);
  EXPECT_FALSE(store.put("local", "b", sized(responseStateEntryMax + 1), kStart + 1s));
  EXPECT_EQ(store.size(), 1u);
  EXPECT_TRUE(store.get("local", "a", kStart + 1s).has_value());

  // Eight entries of 8 MiB fill 64 MiB; each later entry evicts the oldest
  // until it fits, however small it is.
  for (int i = 1; i < 8; ++i)
    ASSERT_TRUE(store.put("local", "f" + std::to_string(i), sized(responseStateEntryMax),
                          kStart + std::chrono::seconds(1 + i)));
  EXPECT_EQ(store.bytes(), responseStateMaxBytes);
  ASSERT_TRUE(store.put("local", "g", sized(responseStateEntryMax), kStart + 20s));
  EXPECT_EQ(store.size(), 8u);
  EXPECT_FALSE(store.get("local", "a", kStart + 20s).has_value());
  ASSERT_TRUE(store.put("local", "small", sized(64), kStart + 21s));
  // 64 MiB held, 64 bytes more: the oldest ("f1") goes.
  EXPECT_FALSE(store.get("local", "f1", kStart + 21s).has_value());
  EXPECT_EQ(store.size(), 8u);
  EXPECT_EQ(store.bytes(), 7 * responseStateEntryMax + 64);
}

TEST(ResponseStateStore, TheStoreOwnsItsMessages) {
  responseStateStore store;
  std::vector<ai::ChatMessage> messages = said("first");
  ai::ToolCall call;
  call.ID = "call_1";
  call.Function.Name = "f";
  messages[0].ToolCalls.push_back(call);
  messages[0].Extra["reasoning"] = nlohmann::json::array({nlohmann::json{{"type", "reasoning"}}});
  ASSERT_TRUE(store.put("local", "r", messages, kStart));

  messages[0].Content = "changed";
  messages[0].ToolCalls[0].ID = "changed";
  messages[0].Extra["reasoning"][0]["type"] = "changed";
  std::vector<ai::ChatMessage> got = *store.get("local", "r", kStart);
  EXPECT_EQ(got[0].Content, "first");
  EXPECT_EQ(got[0].ToolCalls[0].ID, "call_1");
  EXPECT_EQ(got[0].Extra["reasoning"][0]["type"], "reasoning");

  got[0].Content = "changed";
  got.push_back(got[0]);
  std::vector<ai::ChatMessage> again = *store.get("local", "r", kStart);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Content, "first");
}


// A stored answer: the user's question, the assistant's text and its two
// calls, as the Responses endpoint stores them, with the items of its
// output.
std::vector<ai::ChatMessage> answered() {
  std::vector<ai::ChatMessage> messages = said("question");
  ai::ChatMessage text;
  text.Role = "assistant";
  text.Content = "answer";
  messages.push_back(text);
  ai::ChatMessage calls;
  calls.Role = "assistant";
  for (const char* id : {"call_a", "call_b"}) {
    ai::ToolCall call;
    call.ID = id;
    call.Type = "function";
    call.Function.Name = "f";
    call.Function.Arguments = std::string("{\"id\":\"") + id + "\"}";
    calls.ToolCalls.push_back(call);
  }
  messages.push_back(calls);
  return messages;
}
std::vector<responseItem> answeredItems(const std::string& tag) {
  return {{.ID = "msg_" + tag, .Message = 1, .Call = std::nullopt},
          {.ID = "fc_a" + tag, .Message = 2, .Call = 0},
          {.ID = "fc_b" + tag, .Message = 2, .Call = 1}};
}

TEST(ResponseStateStore, OutputItemsAreFoundByTheirIDsWithinTheirScope) {
  responseStateStore store;
  ASSERT_TRUE(store.put("local", "resp_1", answered(), kStart, answeredItems("1")));
  EXPECT_EQ(store.itemCount(), 3u);

  std::optional<ai::ChatMessage> text = store.item("local", "msg_1", kStart);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->MarshalJSON(), R"({"role":"assistant","content":"answer"})");
  std::optional<ai::ChatMessage> second = store.item("local", "fc_b1", kStart);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->MarshalJSON(),
            R"({"role":"assistant","content":"","tool_calls":[{"id":"call_b","type":"function",)"
            R"("function":{"name":"f","arguments":"{\"id\":\"call_b\"}"}}]})");

  // Another scope, the response's own id, and an id never stored find nothing.
  EXPECT_FALSE(store.item("seat", "msg_1", kStart).has_value());
  EXPECT_FALSE(store.item("local", "resp_1", kStart).has_value());
  EXPECT_FALSE(store.item("local", "msg_2", kStart).has_value());

  // Items that name no place in the messages are left out.
  ASSERT_TRUE(store.put("local", "resp_2", answered(), kStart,
                        {{.ID = "msg_far", .Message = 3, .Call = std::nullopt},
                         {.ID = "fc_far", .Message = 2, .Call = 2},
                         {.ID = " ", .Message = 1, .Call = std::nullopt},
                         {.ID = "msg_2", .Message = 1, .Call = std::nullopt}}));
  EXPECT_FALSE(store.item("local", "msg_far", kStart).has_value());
  EXPECT_FALSE(store.item("local", "fc_far", kStart).has_value());
  EXPECT_TRUE(store.item("local", "msg_2", kStart).has_value());
  EXPECT_EQ(store.itemCount(), 4u);
}

TEST(ResponseStateStore, AnEntrysItemsLiveAndDieWithIt) {
  responseStateStore store;
  ASSERT_TRUE(store.put("local", "old", answered(), kStart, answeredItems("old")));
  ASSERT_TRUE(store.put("local", "kept", answered(), kStart, answeredItems("kept")));

  // Finding an item is a use of its entry: "kept" outlives "old".
  const base::Time almost = kStart + responseStateTTL - 1ns;
  ASSERT_TRUE(store.item("local", "fc_akept", almost).has_value());
  EXPECT_FALSE(store.item("local", "msg_old", kStart + responseStateTTL).has_value());
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.itemCount(), 3u);
  EXPECT_TRUE(store.get("local", "kept", almost + responseStateTTL - 1ns).has_value());

  // Replaced: the old items go, the new ones are found.
  const base::Time later = almost + responseStateTTL - 1ns;
  ASSERT_TRUE(store.put("local", "kept", said("again"), later, {}));
  EXPECT_FALSE(store.item("local", "msg_kept", later).has_value());
  EXPECT_EQ(store.itemCount(), 0u);

  // Evicted: a full store that makes room drops the items of what it evicts.
  responseStateStore full;
  ASSERT_TRUE(full.put("local", "first", answered(), kStart, answeredItems("first")));
  for (size_t i = 1; i < responseStateMaxCount; ++i)
    ASSERT_TRUE(full.put("local", "r" + std::to_string(i), said("m"), kStart + std::chrono::seconds(i)));
  EXPECT_EQ(full.itemCount(), 3u);
  const base::Time then = kStart + std::chrono::seconds(responseStateMaxCount);
  ASSERT_TRUE(full.put("local", "new", answered(), then, answeredItems("new")));
  EXPECT_FALSE(full.get("local", "first", then).has_value());
  EXPECT_FALSE(full.item("local", "msg_first", then).has_value());
  EXPECT_TRUE(full.item("local", "msg_new", then).has_value());
  EXPECT_EQ(full.itemCount(), 3u);
}

}  // namespace
}  // namespace vastolin::gateway
