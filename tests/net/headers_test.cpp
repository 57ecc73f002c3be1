/*
 * Checks that the header list matches names without regard to case while keeping fields in
 * insertion order with the spelling they were given. Lookups, replacement and removal are read
 * back through both the accessors and plain iteration. Separate checks cover which bytes a name or
 * value may hold.
 */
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
  // Of several matching fields, Get returns the earliest added, so "a" rather than "b".
  EXPECT_EQ(h.Get("X-Trace"), "a");
  EXPECT_EQ(h.Values("x-Trace"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(h.Has("X-Trace"));
  // Names must match in full; a prefix is not enough.
  EXPECT_FALSE(h.Has("X-Trac"));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_TRUE(h.Values("missing").empty());
  EXPECT_EQ(h.Count("x-trace"), 2u);
  EXPECT_EQ(h.Count("Content-type"), 1u);
  EXPECT_EQ(h.Count("missing"), 0u);
  // The value is the map's own, not a copy.
  EXPECT_EQ(&h.Get("X-TRACE"), &std::next(h.begin())->value);

  std::vector<std::string> keys;
  for (const auto& f : h) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Content-Type", "x-trace", "X-TRACE"}));
}

TEST(Headers, SetReplacesAllValuesInPlaceOfTheFirst) {
  Headers h{{"A", "1"}, {"b", "2"}, {"B", "3"}, {"C", "4"}};
  // Both "b" and "B" match, so four fields become three: the new one takes index 1, with the
  // spelling passed to Set, and "3" goes.
  h.Set("B", "new");
  // Fatal on mismatch, because the iterator steps below rely on three fields.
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
  // Three fields plus "d" minus "A" leaves three; deleting an absent name changes nothing.
  EXPECT_EQ(h.size(), 3u);
}

TEST(Headers, FieldValidation) {
  struct Case {
    // A std::string rather than a char pointer, so that a case can carry an embedded NUL.
    std::string value;
    bool valid;
  };
  const Case cases[] = {
      {"text/plain; charset=utf-8", true},
      {"", true},
      {"tab\tseparated", true},             // HTTP allows a horizontal tab
      {"caf\xc3\xa9 \xff", true},             // bytes from 0x80 up are opaque text
      {"~ visible ascii !", true},
      {"a\rb", false},
      {"a\nSet-Cookie: x", false},
      {std::string("a\0b", 3), false},
      {"bell\x07", false},
      {"\x01leading", false},
      {"escape\x1b[31m", false},
      {"unit\x1fsep", false},
      {"delete\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidHeaderValue(c.value), c.valid) << ::testing::PrintToString(c.value);
  // Every control byte but the tab is refused, wherever it stands.
  for (int b = 0; b < 0x20; ++b) {
    if (b == '\t') continue;
    std::string v = "x";
    v.push_back(static_cast<char>(b));
    v += "y";
    EXPECT_FALSE(ValidHeaderValue(v)) << "byte " << b;
  }

  EXPECT_TRUE(ValidHeaderName("X-Request-Id"));
  EXPECT_FALSE(ValidHeaderName(""));
  EXPECT_FALSE(ValidHeaderName("Bad Name"));
  EXPECT_FALSE(ValidHeaderName("Bad:Name"));
  EXPECT_FALSE(ValidHeaderName("Bad\r\nName"));
}

}  // namespace
}  // namespace vastolin::net
