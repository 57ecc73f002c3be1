// The merge of server definitions over the local key-split providers.
#include "gateway/seats/definition_merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log_capture.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;

// Each optional field gets a recognisable local value, so a test can tell whether a merge kept it
// or overwrote it.
ProviderEntry localEntry(std::string name, std::string url, int64_t priority) {
  ProviderEntry e;
  e.Name = std::move(name);
  e.BaseURL = std::move(url);
  e.APIKeyEnv = "LOCAL_KEY";
  e.Model = "local-model";
  e.Models = {"local-extra"};
  e.Tier = "cheap";
  e.Priority = priority;
  e.Enabled = true;
  e.SupportsTools = true;
  e.RequestTimeoutSec = 40;
  e.ModelsURL = "https://local.example/models";
  e.FreePlanTokens = 1000;
  return e;
}

// One declared provider split into two key slots, as router assembly does.
std::vector<ProviderEntry> splitPair(const std::string& name, const std::string& url, int64_t priority) {
  // The first slot keeps the declared name and the second adds "-2", while both carry the declared
  // name in keyBase. That shared value is what ties the slots to one provider.
  ProviderEntry one = localEntry(name, url, priority);
  one.keyBase = name;
  one.keyLabel = "1";
  ProviderEntry two = one;
  two.Name = name + "-2";
  two.keyLabel = "2";
  return {one, two};
}

// Everything but the name and URL stays at its default, so a test sets just the fields whose
// effect it checks.
providerDefinition definitionOf(std::string name, std::string url) {
  providerDefinition d;
  d.Name = std::move(name);
  d.BaseURL = std::move(url);
  return d;
}

// Fields follow different rules when the server sends nothing: an empty model list or missing
// priority keeps the local value, but a missing tier or tool flag clears it. Fields that exist
// only locally must survive, or a merge would lose the key variable and timeouts.
TEST(MergeDefinitions, KnownProviderTakesTheEndpointFieldsOnEveryKeySlot) {
  vastolin::testing::LogCapture log;
  std::vector<ProviderEntry> local = splitPair("Router", "https://old.example/v1", 5);
  local.push_back(localEntry("solo", "https://solo.example/v1", 7));

  // The lower-case name must still match the local "Router", so names are compared without regard
  // to case. The port is there to show up in the logged host below.
  providerDefinition d = definitionOf("router", "https://new.example:8443/v1");
  d.Model = "server-model";
  // The local entries say true, so the unset value expected after the merge proves that the
  // definition overwrites this field even when it has no answer.
  d.SupportsTools = std::nullopt;
  d.StreamIdleTimeoutSec = 0;
  d.CostInput = 2;
  d.PromptCacheKey = true;
  std::vector<ProviderEntry> merged = mergeDefinitions(local, {d});

  ASSERT_EQ(merged.size(), 3u);
  for (size_t i : {0u, 1u}) {
    SCOPED_TRACE(merged[i].Name);
    const ProviderEntry& e = merged[i];
    EXPECT_EQ(e.BaseURL, "https://new.example:8443/v1");
    EXPECT_EQ(e.Tier, "") << "a definition without a tier leaves none";
    EXPECT_EQ(e.Model, "server-model");
    EXPECT_THAT(e.Models, ElementsAre("local-extra")) << "an empty list keeps the local one";
    EXPECT_EQ(e.Priority, 5) << "no priority sent keeps the local one";
    EXPECT_TRUE(e.Enabled);
    EXPECT_EQ(e.SupportsTools, std::nullopt);
    EXPECT_EQ(e.CostInput, 2);
    EXPECT_TRUE(e.PromptCacheKey);
    // Fields a definition does not carry, and the key-slot marks, stay.
    EXPECT_EQ(e.APIKeyEnv, "LOCAL_KEY");
    EXPECT_EQ(e.RequestTimeoutSec, 40);
    EXPECT_EQ(e.ModelsURL, "https://local.example/models");
    EXPECT_EQ(e.FreePlanTokens, 1000);
    EXPECT_EQ(e.keyBase, "Router");
  }
  EXPECT_EQ(merged[0].Name, "Router");
  EXPECT_EQ(merged[1].Name, "Router-2");
  EXPECT_EQ(merged[1].keyLabel, "2");
  // Whole-entry equality shows that a provider no definition names passes through unchanged.
  EXPECT_EQ(merged[2], local[2]);
  EXPECT_NE(log.Find(R"(provider "router" base_url changed by the server: old host old.example, new host )"
                     R"(new.example:8443)"),
            "");

  // A definition named like a later key slot is another provider: the
  // slots keep their own URL.
  merged = mergeDefinitions(local, {definitionOf("router-2", "https://other.example/v1")});
  // Three local entries plus one appended. Matching goes by keyBase, which is "Router" for both
  // slots, so "router-2" finds no match although the second slot's Name differs from it only in
  // case.
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].BaseURL, "https://old.example/v1");
  EXPECT_EQ(merged[1].BaseURL, "https://old.example/v1");
  EXPECT_EQ(merged[3].Name, "router-2");
  EXPECT_EQ(merged[3].BaseURL, "https://other.example/v1");
  EXPECT_EQ(merged[3].APIKeyEnv, "ROUTER_2_API_KEY");
  EXPECT_EQ(merged[3].keyBase, "");
}

// Local entries keep their places at the front, and unmatched definitions follow in the order the
// server sent them.
TEST(MergeDefinitions, NewProvidersAreAppendedBehindTheLocalOnes) {
  std::vector<ProviderEntry> local;
  for (int i = 0; i < 5; ++i) local.push_back(localEntry("p" + std::to_string(i), "https://p.example/v1", i));
  providerDefinition first = definitionOf("team-llm.eu", "https://team.example/v1");
  first.Models = {"m1", "m2"};
  providerDefinition second = definitionOf("second", "https://second.example/v1");
  providerDefinition pinned = definitionOf("pinned", "https://pinned.example/v1");
  pinned.Priority = 3;
  pinned.Enabled = false;
  std::vector<ProviderEntry> merged = mergeDefinitions(local, {first, second, pinned});

  ASSERT_EQ(merged.size(), 8u);
  const ProviderEntry& a = merged[5];
  EXPECT_EQ(a.Name, "team-llm.eu");
  EXPECT_EQ(a.APIKeyEnv, "TEAM_LLM_EU_API_KEY");
  // The five local entries hold priorities 0 to 4. The first definition without a priority gets
  // 1005 and the next 1006, which keeps them behind the local ones and in order. The pinned one
  // keeps the 3 it was sent with.
  EXPECT_EQ(a.Priority, 1005);
  EXPECT_TRUE(a.Enabled);
  EXPECT_THAT(a.Models, ElementsAre("m1", "m2"));
  EXPECT_EQ(a.RequestTimeoutSec, 0);
  EXPECT_EQ(a.keyBase, "");
  EXPECT_EQ(merged[6].Priority, 1006);
  EXPECT_EQ(merged[7].Priority, 3);
  EXPECT_FALSE(merged[7].Enabled);
}

// Plain http is taken only where the matching local provider already uses a loopback address,
// given as an IP or as localhost. Otherwise a definition is dropped whole and logged: "cloud"
// keeps its https URL and "fresh" is not appended, hence three entries.
TEST(MergeDefinitions, PlainHTTPOnlyReplacesALocalLoopbackProvider) {
  vastolin::testing::LogCapture log;
  std::vector<ProviderEntry> local = {localEntry("ollama", "http://127.0.0.1:11434/v1", 1),
                                      localEntry("cloud", "https://cloud.example/v1", 2),
                                      localEntry("named", "http://localhost:9000/v1", 3)};
  std::vector<ProviderEntry> merged = mergeDefinitions(
      local, {definitionOf("ollama", "http://127.0.0.1:11500/v1"), definitionOf("cloud", "http://127.0.0.1:8080/v1"),
              definitionOf("fresh", "http://127.0.0.1:8080/v1"), definitionOf("named", "http://localhost:9001/v1")});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].BaseURL, "http://127.0.0.1:11500/v1");
  EXPECT_EQ(merged[1].BaseURL, "https://cloud.example/v1");
  EXPECT_EQ(merged[2].BaseURL, "http://localhost:9001/v1");
  for (const char* name : {"cloud", "fresh"})
    EXPECT_NE(log.Find(fmt::format("provider definition \"{}\" ignored: plain http base_url is allowed only for a "
                                   "loopback provider already in ai.yaml",
                                   name)),
              "")
        << name;

  // The last argument is the index of the matching local entry, or nullopt when there is none.
  // Unparsable text is refused, https passes without a match, and loopback http needs a loopback
  // entry. Index 9 lies past the three entries and must give a refusal, not an out-of-range read.
  EXPECT_FALSE(serverBaseURLAllowed("not a url", local, 1));
  EXPECT_TRUE(serverBaseURLAllowed("https://anywhere.example", local, std::nullopt));
  EXPECT_FALSE(serverBaseURLAllowed("http://127.0.0.1/v1", local, std::nullopt));
  EXPECT_FALSE(serverBaseURLAllowed("http://127.0.0.1/v1", local, 9));
}

// The derived name has to be usable as an environment variable, so whatever is not an ASCII letter
// or digit after upper-casing turns into an underscore.
TEST(EnvNameFor, UpperCasesAndMarksEverythingElse) {
  EXPECT_EQ(envNameFor("team-llm.eu"), "TEAM_LLM_EU_API_KEY");
  EXPECT_EQ(envNameFor("abc123"), "ABC123_API_KEY");
  // The accented letter takes two bytes in UTF-8 yet gives one underscore, and the space gives the
  // other, so replacement works per character, not per byte.
  EXPECT_EQ(envNameFor("caf\xc3\xa9 x"), "CAF__X_API_KEY");
  EXPECT_EQ(envNameFor("\xc4\xb1\xc5\xbf"), "IS_API_KEY");
}

}  // namespace
}  // namespace vastolin::gateway
