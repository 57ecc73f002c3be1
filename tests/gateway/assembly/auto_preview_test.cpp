/*
 * Checks how cooldown ends, a capability file and a model ranking turn into one suggested route
 * per price or coding level. The first tests take the parts alone: reading cooldowns, picking the
 * first live route and accepting a model name. The later ones run the whole path over one shared
 * setup, where the fixture writes the files first and the calls then get their paths, the parsed
 * config and a fixed time. Those calls also fill fields of the config, which the tests inspect
 * afterwards.
 */
#include "gateway/assembly/auto_preview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/temp_dir.h"
#include "base/test_time.h"
#include "base/time_format.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/capabilities/capabilities_file.h"
#include "gateway/config/config.h"

namespace vastolin::gateway {

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads stand in the namespace
// of their types and not in the unnamed one below, where that lookup would miss them.
void PrintTo(const AutoChoice& c, std::ostream* os) {
  *os << "{" << c.Level << ", " << c.Provider << ", " << c.Model << ", " << (c.Cooling ? "cooling" : "live") << ", "
      << base::FormatDuration(c.Back) << "}";
}

void PrintTo(const autoCooling& c, std::ostream* os) {
  *os << "{" << (c.allCooling ? "all cooling" : "not all cooling") << ", " << base::FormatDuration(c.firstBack) << "}";
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vastolin::testing::At;
using vastolin::testing::TempDir;
using namespace std::chrono_literals;

// The position of a family is its coding level: Alpha One is 1, Beta Two is 2 and Gamma Three is
// 3.
const std::string kPreviewRanking = R"({"version": 4, "families": [
  {"name": "Alpha One", "match": "alpha one"},
  {"name": "Beta Two", "match": "beta two"},
  {"name": "Gamma Three", "match": "gamma three"}
]})";

// The same instant builds the file contents and is passed as the current time, so the expected
// durations are exact and do not depend on the real clock.
const base::Time kPreviewNow = At("2031-11-07T12:00:00Z");

// A negative offset gives an end that has already passed.
std::string endIn(base::Duration fromNow) { return base::FormatRFC3339(kPreviewNow + fromNow); }

class AutoPreviewTest : public ::testing::Test {
 protected:
  // A parse failure is recorded without stopping the test, so an empty config is returned to keep
  // the caller's dereference valid.
  std::shared_ptr<Config> config(const std::string& yaml) {
    auto got = ParseCatalog(dir_.Join("ai.yaml"), yaml);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got ? *got : std::make_shared<Config>();
  }
  // Writing a name again replaces the earlier file, so a path returned before then leads to the
  // new text.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_.Join(name);
    EXPECT_FALSE(base::WriteFileAtomic(path, text, 0600));
    return path;
  }
  // cooldowns.json with the entries {key, until}.
  std::string cooldowns(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string list;
    // Entries keep their order and repeated keys stay in, which the cases about later entries rely
    // on. A map would lose both.
    for (const auto& [key, until] : entries)
      list += fmt::format(R"({}{{"key":"{}","until":"{}","reason":"quota"}})", list.empty() ? "" : ",", key, until);
    return write("cooldowns.json", R"({"version":1,"cooldowns":[)" + list + "]}");
  }

  TempDir dir_;
};

TEST_F(AutoPreviewTest, CoolingIsReadFromTheFileAlone) {
  // Only P1 with M1 and p4 with m4 give default routes. p2 has a blank model and an empty first
  // listed one, and p3 is disabled, so neither can keep the result from being all cooling.
  const std::string yaml = R"(providers:
  - {name: P1, base_url: http://127.0.0.1:1/v1, model: " M1 ", enabled: true}
  - {name: p2, base_url: http://127.0.0.1:1/v1, model: " ", models: ["", m2b], enabled: true}
  - {name: p3, base_url: http://127.0.0.1:1/v1, model: m3, enabled: false}
  - {name: p4, base_url: http://127.0.0.1:1/v1, models: [m4, m4b], enabled: true}
)";
  auto cfg = config(yaml);
  struct tc {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    autoCooling want;
  };
  // A route is back at the later of its own end and its provider's, and the result is the earliest
  // of these over the default routes. In the second case P1 waits max(10, 30) = 30 minutes and p4
  // waits 40, so the first is back in 30.
  const std::vector<tc> cases = {
      {"no cooldowns", {}, {}},
      {"route end and a later provider end",
       {{"p1|m1", endIn(10min)}, {"p1", endIn(30min)}, {"p4|m4", endIn(40min)}},
       {true, 30min}},
      {"the first back of all routes",
       {{"p1|m1", endIn(10min)}, {"p1", endIn(30min)}, {"p4|m4", endIn(5min)}},
       {true, 5min}},
      {"route ends only, keys in any case with blanks around",
       {{" P1|M1 ", endIn(10min)}, {"P4|m4", endIn(20min)}},
       {true, 10min}},
      {"only the first listed model counts as the default route",
       {{"p1|m1", endIn(10min)}, {"p4|m4b", endIn(5min)}},
       {}},
      {"a later entry replaces an earlier one of its key",
       {{"p1|m1", endIn(10min)}, {"p4|m4", endIn(40min)}, {"P1|M1", endIn(25min)}},
       {true, 25min}},
      {"a later entry that has passed replaces nothing",
       {{"p1|m1", endIn(10min)}, {"p4|m4", endIn(40min)}, {"p1|m1", endIn(-1min)}},
       {true, 10min}},
      {"an end that has passed is ignored", {{"p1|m1", endIn(-1s)}, {"p4", endIn(20min)}}, {}},
      {"one live default route is enough", {{"p1", endIn(10min)}}, {}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AutoCooling(*cfg, cooldowns(c.entries), kPreviewNow), c.want);
  }

  // A missing or broken file cools nothing.
  const std::string all = cooldowns({{"p1", endIn(10min)}, {"p4", endIn(10min)}});
  // Shows that two provider ends are enough to cool every default route, as a contrast to the
  // unreadable inputs that follow.
  EXPECT_EQ(AutoCooling(*cfg, all, kPreviewNow), (autoCooling{true, 10min}));
  EXPECT_EQ(AutoCooling(*cfg, dir_.Join("absent.json"), kPreviewNow), autoCooling{});
  EXPECT_EQ(AutoCooling(*cfg, write("cooldowns.json", "{\"cooldowns\": [{\"key\": 7}]"), kPreviewNow), autoCooling{});

  // Without any default route nothing is cooling.
  auto none = config(R"(providers:
  - {name: p2, base_url: http://127.0.0.1:1/v1, models: ["", m2b], enabled: true}
)");
  EXPECT_EQ(AutoCooling(*none, all, kPreviewNow), autoCooling{});
}

TEST_F(AutoPreviewTest, FirstLiveTakesTheFirstRouteWithoutAnEnd) {
  const base::Time now = kPreviewNow;
  // Keys are lower case, while the routes below use "M" and in one place "B", so the lookup has to
  // fold case.
  const cooldownEnds ends = {{"a|m", now + 10min}, {"b", now + 30min}, {"b|m", now + 5min}, {"c|m", now + 2min}};
  auto route = [](std::string p) { return ai::ChainEntry{.ProviderName = std::move(p), .Model = "M"}; };
  // a and B are both cooling, so d, which has no entry under its provider or its route, is taken
  // and c is not needed.
  EXPECT_EQ(firstLive({route("a"), route("B"), route("d"), route("c")}, ends, kPreviewNow),
            (AutoChoice{.Provider = "d", .Model = "M"}));
  // The provider end outlasts the route end of b.
  EXPECT_EQ(firstLive({route("a"), route("b")}, ends, kPreviewNow), (AutoChoice{.Cooling = true, .Back = 10min}));
  // b is held for 30 minutes by its provider and c for 2 by its route, so the shortest wait wins,
  // not the first route's.
  EXPECT_EQ(firstLive({route("b"), route("c")}, ends, kPreviewNow), (AutoChoice{.Cooling = true, .Back = 2min}));
  // No routes at all also count as cooling, with Back left at its default.
  EXPECT_EQ(firstLive({}, ends, kPreviewNow), (AutoChoice{.Cooling = true}));
}

TEST_F(AutoPreviewTest, ModelsArePrintableOnlyInTheirShape) {
  // 64 characters is the longest accepted name; the same text with one more is among the rejected
  // ones.
  const std::string longest(64, 'm');
  const std::vector<std::string> printable = {"a", "vendor/model-1.5:free", "~x@2026_01", longest};
  const std::vector<std::string> not_printable = {"", "beta two", "a\tb", "\xc3\xa9", "a\nb", "quote\"", longest + "m"};
  for (const std::string& ok : printable) EXPECT_TRUE(printableModel(ok)) << ok;
  for (const std::string& bad : not_printable) EXPECT_FALSE(printableModel(bad)) << bad;
}

// Providers of every price level, listed models in the capability file,
// cooldowns in cooldowns.json.
class AutoChoicesTest : public AutoPreviewTest {
 protected:
  void SetUp() override {
    // no-tools and off have the lowest priority numbers, so they would show up first if missing
    // tool support or being disabled did not keep them out of the choices. A provider without a
    // tier counts as paid.
    cfg_ = config(R"(providers:
  - {name: cheap-b, base_url: http://127.0.0.1:1/v1, model: beta-two, tier: cheap, priority: 2, enabled: true}
  - {name: free-a, base_url: http://127.0.0.1:1/v1, model: alpha-one, tier: free, priority: 1, enabled: true}
  - {name: paid-c, base_url: http://127.0.0.1:1/v1, model: gamma-three, priority: 3, enabled: true}
  - {name: paid-d, base_url: http://127.0.0.1:1/v1, model: beta two, priority: 3, enabled: true}
  - {name: no-tools, base_url: http://127.0.0.1:1/v1, model: alpha-one, priority: 0, supports_tools: false,
     enabled: true}
  - {name: off, base_url: http://127.0.0.1:1/v1, model: alpha-one, priority: 0, enabled: false}
)");
    // The model lists add routes beyond each provider's configured model, such as a free model at
    // paid-c. Both time placeholders are filled with one hour ago.
    caps_ = write(std::string(kCapabilitiesFileName), fmt::format(R"({{
  "models_without_tools": {{"free-a": {{"delta-four:free": "model rejected a tool call"}}}},
  "rejected_at": {{"free-a": {{"delta-four:free": "{}"}}}},
  "models_with_tools": {{}},
  "probe_inconclusive": {{}},
  "probe_stops": {{}},
  "provider_models": {{"free-a": ["alpha-one", "beta-two", "delta-four:free"],
                      "cheap-b": ["beta-two", "alpha-one"],
                      "paid-c": ["gamma-three", "alpha-one:free"],
                      "paid-d": ["beta two"]}},
  "updated_at": "{}"
}}
)",
                                                                 endIn(-1h), endIn(-1h)));
    // The 30 minute end of free-a covers all its models, so the shorter end of its alpha-one route
    // does not free that route earlier. The end for paid-c has passed and leaves it live.
    cool_ = cooldowns({{"free-a", endIn(30min)},
                       {"free-a|alpha-one", endIn(10min)},
                       {"cheap-b|alpha-one", endIn(5min)},
                       {"cheap-b|beta-two", endIn(20min)},
                       {"paid-c|gamma-three", endIn(-1min)}});
    // A parse failure becomes an empty ranking, which the assertion catches; a fatal failure in
    // SetUp keeps the test body from running.
    ranking_ = ParseRanking(kPreviewRanking).value_or(CodingRanking{});
    ASSERT_FALSE(ranking_.Families.empty());
  }

  std::shared_ptr<Config> cfg_;
  std::string caps_, cool_;
  CodingRanking ranking_;
};

TEST_F(AutoChoicesTest, OneChoicePerPriceLevel) {
  // Within a level the ranking outweighs configuration order: paid-d's Beta Two model comes before
  // paid-c's gamma-three. If no-tools were eligible, its alpha-one would lead the paid level and
  // be printed.
  auto got = AutoChoices(*cfg_, caps_, cool_, ranking_, kPreviewNow);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // free: both routes of free-a cool with their provider; the free model of
  // a paid provider counts as free. cheap: every route cools, the first
  // back in 5 minutes. paid: the first live route's model has a blank, so
  // the level is left out.
  EXPECT_THAT(*got, ElementsAre(AutoChoice{.Level = "free", .Provider = "paid-c", .Model = "alpha-one:free"},
                                AutoChoice{.Level = "cheap", .Cooling = true, .Back = 5min}));
  // Choosing needs only the prepared config, so no router is built.
  EXPECT_EQ(cfg_->Router, nullptr);
  // The preparation left its store, ranking and default chain behind: one
  // route per enabled provider by priority, ties in configuration order.
  ASSERT_NE(cfg_->toolCaps, nullptr);
  EXPECT_TRUE(cfg_->toolCaps->verdicts().isUnsupported("free-a", "delta-four:free"));
  ASSERT_NE(cfg_->rankings->inUse(cfg_->ConsoleHome, cfg_->seams.nowSeam), nullptr);
  EXPECT_EQ(*cfg_->rankings->inUse(cfg_->ConsoleHome, cfg_->seams.nowSeam), ranking_);
  std::vector<std::string> chain;
  for (const ai::ChainEntry& r : cfg_->Chain)
    chain.push_back(fmt::format("{}/{}@{}", r.ProviderName, r.Model, r.Priority));
  // The default chain is not filtered by tool support, cooldown or printable names, so no-tools,
  // free-a and "beta two" are all in it; only the disabled provider is absent.
  EXPECT_THAT(chain, ElementsAre("no-tools/alpha-one@0", "free-a/alpha-one@1", "cheap-b/beta-two@2",
                                 "paid-c/gamma-three@3", "paid-d/beta two@3"));
}

TEST_F(AutoChoicesTest, OneChoicePerCodingLevelKeepingItsNumber) {
  // At level 1 the alpha-one routes of free-a and cheap-b are cooling, which leaves paid-c's free
  // variant. At level 2 the same two providers cool again, and the remaining model is "beta two".
  auto got = AutoCodingChoices(*cfg_, caps_, cool_, ranking_, kPreviewNow);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Levels by family: Alpha One, Beta Two (its first live route unprintable,
  // so left out with its number), Gamma Three (its cooldown has passed).
  EXPECT_THAT(*got, ElementsAre(AutoChoice{.Level = "1", .Provider = "paid-c", .Model = "alpha-one:free"},
                                AutoChoice{.Level = "3", .Provider = "paid-c", .Model = "gamma-three"}));
}

TEST_F(AutoChoicesTest, ABrokenCapabilityFileIsTheLoadError) {
  const std::string broken = write("broken.json", "[1, 2");
  toolCapabilities direct(broken);
  // Loading the file directly supplies the expected message, so the test follows the loader's
  // wording instead of repeating it.
  const base::Error loadErr = direct.load();
  ASSERT_TRUE(loadErr);
  // Both functions share one signature, so one loop can hold them to the same error.
  for (auto* fn : {&AutoChoices, &AutoCodingChoices}) {
    auto got = (*fn)(*cfg_, broken, cool_, ranking_, kPreviewNow);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), loadErr.Message());
  }
  // The preparation step called alone must also fail, not return ends as if the capability file
  // were empty.
  auto ends = prepareAuto(*cfg_, broken, cool_, ranking_, kPreviewNow);
  ASSERT_FALSE(ends.has_value());
}

}  // namespace
}  // namespace vastolin::gateway
