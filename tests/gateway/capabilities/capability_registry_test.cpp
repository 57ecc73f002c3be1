/*
 * Checks the loader that turns the registry's JSON text into a map from model slug to entry, or
 * into an error that names the first problem. The embedded text is loaded as it is; the other
 * texts are built by Registry(), which wraps model objects in a versioned document. An entry and
 * its aliases must share one slug, so aliases add no keys, and each entry has to carry evidence
 * and a real calendar date.
 */
#include "gateway/capabilities/capability_registry.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"

namespace vastolin::gateway {
namespace {

using ::testing::StartsWith;

TEST(CapabilityRegistryTest, EmbeddedRegistryLoads) {
  auto reg = loadCapabilityRegistry(embeddedCapabilityRegistry);
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  // These checks stop the test on failure, because reading a missing key with at() would throw.
  ASSERT_EQ(reg->size(), 2u);
  const registryEntry& glm = reg->at("glm-5.3-flash-free");
  const registryEntry& qwen = reg->at("qwen3.7-plus-free");
  EXPECT_EQ(glm.id, "free/glm-5.3-flash");
  EXPECT_EQ(qwen.id, "qwen/qwen3.7-plus:free");
  for (const registryEntry* e : {&glm, &qwen}) {
    EXPECT_TRUE(e->supports_tools);
    EXPECT_TRUE(e->aliases.empty());
    EXPECT_FALSE(base::TrimSpace(e->evidence).empty());
  }
  EXPECT_EQ(glm.reviewed, qwen.reviewed);
}

// The models text goes in unescaped between the brackets, so it may hold no objects, one, or
// several separated by commas.
std::string Registry(std::string_view models, int version = 1) {
  return "{\"version\": " + std::to_string(version) + ", \"models\": [" + std::string(models) + "]}";
}

TEST(CapabilityRegistryTest, AliasesMapToTheirEntry) {
  // Three entries and three aliases leave two keys. "vendor/m:free", "free/m" and "other/free-m"
  // all reduce to m-free, and an alias that lands on its own entry's slug is no clash. The unknown
  // member is ignored.
  auto reg = loadCapabilityRegistry(Registry(R"(
    {"id": "vendor/m:free", "aliases": ["free/m", "other/free-m"], "evidence": "e", "reviewed": "2024-02-29",
     "unknown": 1},
    {"id": "x/m2", "aliases": ["y/M2"], "supports_tools": true, "evidence": "e", "reviewed": "2031-01-01"},
    {"id": "z/m2", "evidence": "replaces the entry of the same slug", "reviewed": "2031-01-01"})"));
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  EXPECT_EQ(reg->size(), 2u);
  EXPECT_EQ(reg->at("m-free").id, "vendor/m:free");
  EXPECT_FALSE(reg->at("m-free").supports_tools);  // absent reads as false
  // When two entries have the same slug, the later one replaces the earlier. An alias that reaches
  // another entry's slug is refused instead, as the last row of Refusals shows.
  EXPECT_EQ(reg->at("m2").id, "z/m2");
}

TEST(CapabilityRegistryTest, Refusals) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A missing version reads as 0 and is refused like any other unsupported number. " :free "
  // counts as an empty id because nothing is left beside the tier mark. An alias crosses the tier
  // when only one side is free: "a/m:free" has the slug m-free but "other/m" has m. Messages quote
  // names as written, so "c/One" keeps its capital although it is compared as "one".
  const std::vector<Case> cases = {
      {"{", "capability registry: "},
      {"[]", "capability registry: json: cannot unmarshal array"},
      {R"({"version": 1, "models": {}})", "capability registry: json: cannot unmarshal object into field \"models\""},
      {R"({"version": 1, "models": [{"id": 5}]})", "capability registry: json: cannot unmarshal number"},
      {Registry("", 2), "capability registry: unsupported version 2"},
      {R"({"models": []})", "capability registry: unsupported version 0"},
      {Registry(R"({"id": " :free ", "evidence": "e", "reviewed": "2031-01-01"})"),
       "capability registry: entry with empty id"},
      {Registry(R"({"id": "a/b", "evidence": " \t", "reviewed": "2031-01-01"})"),
       "capability registry: entry \"a/b\" has no evidence"},
      {Registry(R"({"id": "a/b", "evidence": "e"})"), "capability registry: entry \"a/b\" has no valid reviewed date"},
      {Registry(R"({"id": "a/b", "evidence": "e", "reviewed": "2031-02-29"})"),
       "capability registry: entry \"a/b\" has no valid reviewed date"},
      {Registry(R"({"id": "a/b", "evidence": "e", "reviewed": "2031-13-01"})"),
       "capability registry: entry \"a/b\" has no valid reviewed date"},
      {Registry(R"({"id": "a/b", "evidence": "e", "reviewed": "2031-1-01"})"),
       "capability registry: entry \"a/b\" has no valid reviewed date"},
      {Registry(R"({"id": "a/b", "evidence": "e", "reviewed": "2031-01-01T00:00:00Z"})"),
       "capability registry: entry \"a/b\" has no valid reviewed date"},
      {Registry(R"({"id": "a/m:free", "aliases": ["other/m"], "evidence": "e", "reviewed": "2031-01-01"})"),
       "capability registry: entry \"a/m:free\" alias \"other/m\" is empty or crosses the free tier"},
      {Registry(R"({"id": "a/m", "aliases": ["free/m"], "evidence": "e", "reviewed": "2031-01-01"})"),
       "capability registry: entry \"a/m\" alias \"free/m\" is empty or crosses the free tier"},
      {Registry(R"({"id": "a/m", "aliases": [":free"], "evidence": "e", "reviewed": "2031-01-01"})"),
       "capability registry: entry \"a/m\" alias \":free\" is empty or crosses the free tier"},
      {Registry(R"({"id": "a/m", "aliases": [" "], "evidence": "e", "reviewed": "2031-01-01"})"),
       "capability registry: entry \"a/m\" alias \" \" is empty or crosses the free tier"},
      {Registry(R"({"id": "a/one", "evidence": "e", "reviewed": "2031-01-01"},
                   {"id": "b/two", "aliases": ["c/One"], "evidence": "e", "reviewed": "2031-01-01"})"),
       "capability registry: alias \"c/One\" of \"b/two\" already declared by \"a/one\""},
  };
  for (const Case& c : cases) {
    auto reg = loadCapabilityRegistry(c.text);
    // error() may be read only when there is no value, so a text that loads must end the test
    // here.
    ASSERT_FALSE(reg.has_value()) << c.text;
    // For JSON faults only the beginning is compared, since the rest is the parser's own wording.
    // The registry's own messages must match in full.
    if (c.want.ends_with(": ") || c.want.find("cannot unmarshal") != std::string::npos) {
      EXPECT_THAT(reg.error().Message(), StartsWith(c.want)) << c.text;
    } else {
      EXPECT_EQ(reg.error().Message(), c.want) << c.text;
    }
  }
}

TEST(CapabilityRegistryTest, CalendarDates) {
  // 2000 is a leap year because 400 divides it; 1900 below is not, as 100 divides it but 400 does
  // not. Year 0000 is accepted.
  for (const char* ok : {"2024-02-29", "2031-12-31", "0000-01-01", "2000-02-29"})
    EXPECT_TRUE(validCalendarDate(ok)) << ok;
  // The layout is exactly ten characters, four digits, two and two with hyphens between.
  // "+031-01-01" has the right length but a sign where a digit belongs, and a trailing space makes
  // the text too long.
  for (const char* bad : {"1900-02-29", "2031-04-31", "2031-00-10", "2031-01-00", "20310101", "2031-01-1", "2031/01/01",
                          "+031-01-01", "2031-01-01 ", ""})
    EXPECT_FALSE(validCalendarDate(bad)) << bad;
}

}  // namespace
}  // namespace vastolin::gateway
