#include "net/headers.h"

#include <gtest/gtest.h>

namespace vastolin::net {
namespace {

TEST(Headers, LookupIgnoresCaseAndKeepsSpelling) {
  Headers h;
  h.Add("Content-Type", "text/plain");
  h.Add("x-trace", "a");
  h.Add("X-TRACE", "b");

  EXPECT_EQ(h.Get("content-type"), "text/plain");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(h.Get("X-Trace"), "a");
  EXPECT_EQ(h.Values("x-Trace"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(h.Has("X-Trace"));
  EXPECT_FALSE(h.Has("X-Trac"));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_TRUE(h.Values("missing").empty());

  std::vector<std::string> keys;
  for (const auto& f : h) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Content-Type", "x-trace", "X-TRACE"}));
}

TEST(Headers, SetReplacesAllValuesInPlaceOfTheFirst) {
  Headers h{{"A", "1"}, {"b", "2"}, {"B", "3"}, {"C", "4"}};
  h.Set("B", "new");
  ASSERT_EQ(h.size(), 3u);
  auto it = h.begin();
  EXPECT_EQ(it->key, "A");
  ++it;
  EXPECT_EQ(it->key, "B");
  EXPECT_EQ(it->value, "new");
  ++it;
  EXPECT_EQ(it->key, "C");

  h.Set("d", "5");  // absent: appended
  EXPECT_EQ(std::prev(h.end())->key, "d");

  h.Del("a");
  h.Del("nothing");
  EXPECT_FALSE(h.Has("A"));
  EXPECT_EQ(h.size(), 3u);
}

TEST(Headers, FieldValidation) {
  EXPECT_TRUE(ValidHeaderValue("text/plain; charset=utf-8"));
  EXPECT_TRUE(ValidHeaderValue(""));
  EXPECT_FALSE(ValidHeaderValue("a\rb"));
  EXPECT_FALSE(ValidHeaderValue("a\nSet-Cookie: x"));
  EXPECT_FALSE(ValidHeaderValue(std::string_view("a\0b", 3)));

  EXPECT_TRUE(ValidHeaderName("X-Request-Id"));
  EXPECT_FALSE(ValidHeaderName(""));
  EXPECT_FALSE(ValidHeaderName("Bad Name"));
  EXPECT_FALSE(ValidHeaderName("Bad:Name"));
  EXPECT_FALSE(ValidHeaderName("Bad\r\nName"));
}

}  // namespace
}  // namespace vastolin::net
