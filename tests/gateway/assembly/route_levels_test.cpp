/*
 * Checks how a chain of routes is divided into ordered levels, and a level into the groups that
 * are tried in turn. Each test builds a configuration from one small catalog, may add pins, a
 * ranking, cooldowns or ledger rows, and compares the resulting split by route ids. Automatic
 * names are split by price, or by model for a coding client when a ranking is in use; a named
 * model stays one level. Cooldowns live in the router and outcomes in the ledger, so both must be
 * in place before the split is asked for.
 */
#include "gateway/planning/route_levels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ai/router.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "gateway/assembly/tier_catalog.h"
#include "gateway/config/config.h"
#include "gateway/config/route_ids.h"
#include "gateway/usage/usage_ledger.h"
#include "gateway/planning/planners.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vastolin::testing::TempDir;
using namespace std::chrono_literals;

using testing::Routes;
using Split = std::vector<Routes>;

// One provider per price: local and free (level 0), cheap (2), premium (3).
const std::string kLevelsCatalog = testing::tierCatalog(
    {{"loc", "local", "l1"}, {"fre", "free", "f1"}, {"chp", "cheap", "c1"}, {"pay", "", "p1"}});

// Ranks 1 to 4.
const std::string kLevelsRanking = R"({
  "version": 3,
  "families": [
    {"name": "Alpha One", "match": "alpha one"},
    {"name": "Beta Two", "match": "beta two"},
    {"name": "Gamma Three", "match": "gamma three"},
    {"name": "Delta Four", "match": "delta four"}
  ]
})";

using testing::Chain;
using testing::Ids;
using testing::R;

// Keeps the nesting, so a comparison checks both where the chain is divided and the order inside
// each part.
Split Ids(const std::vector<std::vector<ai::ChainEntry>>& levels) {
  Split out;
  for (const auto& l : levels) out.push_back(Ids(l));
  return out;
}

// Cooldowns and ledger rows stay with the configuration they were set on, so tests with several
// cases that change them build a new one for each case.
class LevelsTest : public ::testing::Test {
 protected:
  void SetUp() override { oldStderr_ = base::SetLogToStderr(false); }
  void TearDown() override { base::SetLogToStderr(oldStderr_); }

  // The extra text is appended to the catalog's YAML, so it has to hold top-level keys such as
  // pinned_models. Without withRanking no ranking is set, which is what the price-level tests rely
  // on.
  std::shared_ptr<Config> Build(const std::string& extra = "", bool withRanking = false) {
    std::shared_ptr<Config> cfg = testing::routedCatalog(kLevelsCatalog + extra);
    if (withRanking) {
      auto r = ParseRanking(kLevelsRanking);
      EXPECT_TRUE(r.has_value());
      // EXPECT_TRUE lets the test go on after a failure, so the result is tested again before it
      // is dereferenced.
      if (r) cfg->rankings->set(*r);
    }
    return cfg;
  }

  // Each route cools for an hour, far longer than a test runs. The router holds the cooldowns, so
  // this must be called while the configuration still has one.
  static void Cool(Config& cfg, const Routes& ids) {
    for (const auto& id : ids) {
      ai::ChainEntry r = R(id);
      cfg.Router->CoolRoute(r.ProviderName, r.Model, 1h, "quota");
    }
  }

  // Gives the configuration a ledger holding the given (route, outcome)
  // rows, an hour old.
  void Ledger(Config& cfg, const std::vector<std::pair<std::string, std::string>>& rows) {
    // The running number gives each ledger its own place under dir_, so the rows of one case
    // cannot show up in the next.
    auto l = OpenUsageLedger(dir_.Join("usage" + std::to_string(ledgers_++)));
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    cfg.usage->setLedger(*l, cfg.statsNow());
    // The rows below are dated from clock_, so the configuration must read the same clock for them
    // to be an hour old.
    cfg.seams.now = clock_.Func();
    for (const auto& [id, outcome] : rows) {
      ai::ChainEntry r = R(id);
      UsageRow row;
      // All rows of one call carry the same time, so which outcome is the later one rests on the
      // order in which they are appended.
      row.Time = clock_.Now() - 1h;
      row.Provider = r.ProviderName;
      row.Model = r.Model;
      row.Outcome = outcome;
      row.LatencyMs = 120;
      (*l)->Append(row);
    }
  }

  TempDir dir_;
  int ledgers_ = 0;
  base::FakeClock clock_;
  bool oldStderr_ = true;
};

TEST_F(LevelsTest, PriceLevels) {
  // A free model of a paid provider is on the free level; the levels come
  // cheapest first whatever order the chain has.
  const Routes chain = {"pay/p1", "chp/c1", "fre/f1", "pay/x-free", "loc/l1", "chp/c2"};
  struct Case {
    const char* name;
    Routes cooling;
    Split want;
  };
  // In the second case fre/f1 cools and drops behind loc/l1, but the free level still has live
  // routes and stays first. In the third all three of its routes cool, so the whole level moves
  // behind the premium one.
  const Case cases[] = {
      {"all live", {}, {{"fre/f1", "pay/x-free", "loc/l1"}, {"chp/c1", "chp/c2"}, {"pay/p1"}}},
      {"cooling routes go last in their level",
       {"fre/f1", "chp/c1"},
       {{"pay/x-free", "loc/l1", "fre/f1"}, {"chp/c2", "chp/c1"}, {"pay/p1"}}},
      {"a level without a live route goes last",
       {"fre/f1", "pay/x-free", "loc/l1"},
       {{"chp/c1", "chp/c2"}, {"pay/p1"}, {"fre/f1", "pay/x-free", "loc/l1"}}},
  };
  for (const auto& c : cases) {
    auto cfg = Build();
    Cool(*cfg, c.cooling);
    EXPECT_EQ(Ids(levelsOf(*cfg).splitLevels("auto", Chain(chain), false)), c.want) << c.name;
    // A coding client without a ranking in use gets the same split.
    EXPECT_EQ(Ids(levelsOf(*cfg).splitLevels("vastolin/auto", Chain(chain), true)), c.want) << c.name;
  }

  auto cfg = Build();
  // An empty name counts as automatic. Both routes have the same price, so they share a level and
  // keep the chain's order, c2 before c1.
  EXPECT_THAT(Ids(levelsOf(*cfg).splitLevels("", Chain({"chp/c2", "chp/c1"}), false)), ElementsAre(Routes{"chp/c2", "chp/c1"}));
  EXPECT_THAT(levelsOf(*cfg).splitLevels("auto", {}, false), IsEmpty());
  // Without a router every route is live.
  Cool(*cfg, {"fre/f1"});
  // The cooldown just set goes away with the router, so fre/f1 keeps its place ahead of loc/l1.
  cfg->Router.reset();
  EXPECT_EQ(Ids(levelsOf(*cfg).splitLevels("auto", Chain({"fre/f1", "loc/l1"}), false)), (Split{{"fre/f1", "loc/l1"}}));
}

// The ranking is set and the coding flag is on, yet a named model overrides both. Even the cooling
// pay/p1 stays in front, and a name the catalog does not hold, Some-Model, is treated the same
// way.
TEST_F(LevelsTest, NamedModelIsOneLevelAsPlanned) {
  auto cfg = Build("", true);
  const Routes chain = {"pay/p1", "fre/f1", "chp/c1", "pay/alpha-one"};
  Cool(*cfg, {"pay/p1"});
  for (const char* requested : {"vastolin/p1", " p1 ", "Some-Model"}) {
    EXPECT_EQ(Ids(levelsOf(*cfg).splitLevels(requested, Chain(chain), true)), (Split{chain})) << requested;
  }
}

// The chain a (beta two, paid), b (beta two, free), c (alpha one), d (no
// family), e (gamma three, pinned), f (delta four, rank 4).
const Routes kCodingChain = {"pay/beta-two", "fre/beta-two", "pay/alpha-one", "pay/unranked-x", "pay/gamma-three",
                             "pay/delta-four"};
// Gamma three has rank 3, so a pin that works shows at once: it puts this family ahead of alpha
// one.
const std::string kPinGamma = "pinned_models:\n  - provider: pay\n    model: gamma-three\n";

// Each group of routes gets a level by pin, then by measured outcome, then by rank. Routes of
// families beyond the top limit and routes without a family share one tail level. With no limit
// configured the top three ranks have levels of their own, so delta four, at rank 4, falls into
// the tail.
TEST_F(LevelsTest, ModelFirstLevels) {
  struct Case {
    const char* name;
    std::string extra;
    // Route and outcome pairs for the ledger, oldest first.
    std::vector<std::pair<std::string, std::string>> rows;
    Routes cooling;
    Split want;
  };
  // A pin beats a proven group, as the third case shows, but not a demotion: three failures in a
  // row put gamma three behind the other groups, though still ahead of the tail. A single failure,
  // as for alpha one in the fourth case, only ranks it below proven groups. In the last case alpha
  // one has no live route left, so its level drops even behind the tail, while beta two keeps its
  // place because pay/beta-two is live and merely moves ahead of fre/beta-two.
  const Case cases[] = {
      {"pin, then rank; cheapest first within a family; the rest as a tail, beyond the top three first",
       kPinGamma,
       {},
       {},
       {{"pay/gamma-three"},
        {"pay/alpha-one"},
        {"fre/beta-two", "pay/beta-two"},
        {"pay/delta-four", "pay/unranked-x"}}},
      {"a demoted group goes after every other, even a pinned one",
       kPinGamma,
       {{"pay/gamma-three", "quota"}, {"pay/gamma-three", "timeout"}, {"pay/gamma-three", "quota"}},
       {},
       {{"pay/alpha-one"},
        {"fre/beta-two", "pay/beta-two"},
        {"pay/gamma-three"},
        {"pay/delta-four", "pay/unranked-x"}}},
      {"a proven group goes before an unmeasured one whatever the ranks",
       kPinGamma,
       {{"pay/beta-two", "ok"}},
       {},
       {{"pay/gamma-three"},
        {"fre/beta-two", "pay/beta-two"},
        {"pay/alpha-one"},
        {"pay/delta-four", "pay/unranked-x"}}},
      {"a failing group goes between proven and unmeasured",
       "",
       {{"pay/alpha-one", "quota"}, {"fre/beta-two", "ok"}},
       {},
       {{"fre/beta-two", "pay/beta-two"},
        {"pay/alpha-one"},
        {"pay/gamma-three"},
        {"pay/delta-four", "pay/unranked-x"}}},
      {"top one: unpinned routes of lower ranks join the tail, a pinned one keeps its level",
       kPinGamma + "auto_top_models: 1\n",
       {},
       {},
       {{"pay/gamma-three"}, {"pay/alpha-one"}, {"fre/beta-two", "pay/beta-two", "pay/delta-four", "pay/unranked-x"}}},
      {"no top limit: every ranked family has its level",
       kPinGamma + "auto_top_models: 0\n",
       {},
       {},
       {{"pay/gamma-three"},
        {"pay/alpha-one"},
        {"fre/beta-two", "pay/beta-two"},
        {"pay/delta-four"},
        {"pay/unranked-x"}}},
      {"live first within and across levels",
       kPinGamma,
       {},
       {"pay/alpha-one", "fre/beta-two"},
       {{"pay/gamma-three"},
        {"pay/beta-two", "fre/beta-two"},
        {"pay/delta-four", "pay/unranked-x"},
        {"pay/alpha-one"}}},
  };
  for (const auto& c : cases) {
    auto cfg = Build(c.extra, true);
    // Cases without rows run with no ledger at all, which leaves every group unmeasured.
    if (!c.rows.empty()) Ledger(*cfg, c.rows);
    Cool(*cfg, c.cooling);
    auto levels = levelsOf(*cfg).modelFirstLevels(Chain(kCodingChain));
    ASSERT_TRUE(levels.has_value()) << c.name;
    EXPECT_EQ(Ids(*levels), c.want) << c.name;
    // An automatic name from a coding client with a ranking in use must lead to the same split as
    // the direct call.
    EXPECT_EQ(Ids(levelsOf(*cfg).splitLevels("auto", Chain(kCodingChain), true)), c.want) << c.name;
  }

  // Without a ranking there is no model-first split.
  auto plain = Build(kPinGamma, false);
  // The result has no value, which differs from an empty split; splitLevels then falls back to
  // price levels, as the PriceLevels test checks.
  EXPECT_FALSE(levelsOf(*plain).modelFirstLevels(Chain(kCodingChain)).has_value());
}

TEST_F(LevelsTest, FamiliesGroupAcrossModelNames) {
  // Two models of one family form one level; a model matching no family is
  // grouped by its normalised name.
  auto cfg = Build("", true);
  // The dated name still matches alpha one, and Zed_1 and ~zed-1 normalise to the same name.
  // Within both levels the cheaper route comes first, although the chain lists the paid one first.
  auto levels = levelsOf(*cfg).modelFirstLevels(Chain({"pay/alpha-one", "chp/alpha-one-20250101", "pay/Zed_1", "fre/~zed-1"}));
  ASSERT_TRUE(levels.has_value());
  EXPECT_EQ(Ids(*levels), (Split{{"chp/alpha-one-20250101", "pay/alpha-one"}, {"fre/~zed-1", "pay/Zed_1"}}));
}

// The class is 0 for a proven group, 1 for a failing one and 2 for an unmeasured one, so a lower
// number sorts earlier.
TEST_F(LevelsTest, MeasuredClass) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;
    int want;
  };
  // A group takes the class of its best route. With pay/m ok and chp/m on quota the routes stand
  // at 0 and 1, and the group is 0. For a single route the latest counting outcome decides, so ok
  // followed by timeout gives 1.
  const Case cases[] = {
      {"no records", {{"pay/other", "ok"}}, 2},
      {"a success", {{"pay/m", "ok"}}, 0},
      {"a failure since the last success", {{"pay/m", "ok"}, {"pay/m", "timeout"}}, 1},
      {"a later route proves the group", {{"pay/m", "quota"}, {"chp/m", "ok"}}, 0},
      {"a proven route outweighs a later failing one", {{"pay/m", "ok"}, {"chp/m", "quota"}}, 0},
      {"records found under normalised names", {{" PAY /M", "ok"}}, 0},
      {"outcomes that do not count leave it unmeasured", {{"pay/m", "missing_model"}}, 2},
  };
  for (const auto& c : cases) {
    auto cfg = Build();
    Ledger(*cfg, c.rows);
    // The route is written pay/~M while the rows say pay/m, so even the plain cases depend on
    // names being normalised for the lookup.
    EXPECT_EQ(levelsOf(*cfg).measuredClass(Chain({"pay/~M", "chp/m"})), c.want) << c.name;
  }
  EXPECT_EQ(levelsOf(*Build()).measuredClass(Chain({"pay/m"})), 2) << "no ledger";
}

TEST_F(LevelsTest, ModelGroupsAndPins) {
  // Groups stand in the order in which their model first appears, and routes inside a group keep
  // the chain's order. Nothing is sorted by price here.
  EXPECT_EQ(Ids(modelGroups(Chain({"pay/A_x", "chp/b", "fre/~a-x", "loc/B"}))),
            (Split{{"pay/A_x", "fre/~a-x"}, {"chp/b", "loc/B"}}));
  EXPECT_THAT(modelGroups({}), IsEmpty());

  auto cfg = Build("pinned_models:\n  - provider: pay\n    model: c\n  - provider: chp\n    model: a\n");
  // The leading groups follow the order of the pins, not of the chain: c is pinned first and so
  // precedes a, although chp/a opens the chain. The other groups keep their chain order.
  auto [lead, rest] = levelsOf(*cfg).pinnedGroups(modelGroups(Chain({"chp/a", "pay/b", "pay/c", "pay/d", "pay/a"})));
  EXPECT_EQ(Ids(lead), (Split{{"pay/c"}, {"chp/a", "pay/a"}}));
  EXPECT_EQ(Ids(rest), (Split{{"pay/b"}, {"pay/d"}}));
  // Only the first route of a group counts.
  auto [lead2, rest2] = levelsOf(*cfg).pinnedGroups(modelGroups(Chain({"pay/a", "chp/a"})));
  // The pin names chp for model a, but pay/a now opens the group, so the group counts as unpinned.
  EXPECT_THAT(lead2, IsEmpty());
  EXPECT_EQ(rest2.size(), 1u);
}

// The groups are rotated left by the turn modulo their number. Four routes with three models make
// three groups, so turn 1 starts at b and turn 3 is back at a. With only two models the level is
// not divided.
TEST_F(LevelsTest, SpreadRotatesUnpinnedModels) {
  auto cfg = Build();
  const Routes level = {"pay/a", "chp/b", "pay/c", "chp/a"};
  struct Case {
    // The turn may take any 64-bit value. Read as signed, the largest one would be -1, so its case
    // also holds the remainder to unsigned arithmetic.
    uint64_t turn;
    Split want;
  };
  const Case cases[] = {
      {0, {{"pay/a", "chp/a"}, {"chp/b"}, {"pay/c"}}},
      {1, {{"chp/b"}, {"pay/c"}, {"pay/a", "chp/a"}}},
      {2, {{"pay/c"}, {"pay/a", "chp/a"}, {"chp/b"}}},
      {3, {{"pay/a", "chp/a"}, {"chp/b"}, {"pay/c"}}},
      // 2^64 - 1 is a multiple of 3.
      {std::numeric_limits<uint64_t>::max(), {{"pay/a", "chp/a"}, {"chp/b"}, {"pay/c"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(levelsOf(*cfg).spreadGroups(Chain(level), c.turn)), c.want) << "turn " << c.turn;

  // Two models stay one group in every turn.
  for (uint64_t turn : {0, 1})
    EXPECT_EQ(Ids(levelsOf(*cfg).spreadGroups(Chain({"pay/a", "pay/b", "chp/a"}), turn)),
              (Split{{"pay/a", "pay/b", "chp/a"}}));
}

TEST_F(LevelsTest, SpreadKeepsPinsFirst) {
  auto one = Build("pinned_models:\n  - provider: pay\n    model: c\n");
  // The pinned model leads in every turn; the unpinned ones rotate among
  // themselves as soon as there are two of them.
  EXPECT_EQ(Ids(levelsOf(*one).spreadGroups(Chain({"pay/a", "pay/b", "pay/c"}), 0)), (Split{{"pay/c"}, {"pay/a"}, {"pay/b"}}));
  // Only a and b rotate, so the turn is taken modulo 2 and turn 1 puts b ahead of a.
  EXPECT_EQ(Ids(levelsOf(*one).spreadGroups(Chain({"pay/a", "pay/b", "pay/c"}), 1)), (Split{{"pay/c"}, {"pay/b"}, {"pay/a"}}));

  // The pinned groups follow the order of the pins, c before b, and not that of the chain.
  auto two = Build("pinned_models:\n  - provider: pay\n    model: c\n  - provider: pay\n    model: b\n");
  // A single unpinned model has nothing to rotate with.
  for (uint64_t turn : {0, 1, 2})
    EXPECT_EQ(Ids(levelsOf(*two).spreadGroups(Chain({"pay/a", "pay/b", "pay/c"}), turn)),
              (Split{{"pay/c"}, {"pay/b"}, {"pay/a"}}));
}

TEST_F(LevelsTest, SpreadPutsTheCoolingTailLast) {
  auto cfg = Build();
  // In the first check pay/d is the first cooling route. The three models before it rotate by one
  // turn to b, c, a, and only then does the tail join the last group, so it lands behind pay/a. A
  // cooldown belongs to a provider and model together: chp/b stays live while pay/b cools.
  Cool(*cfg, {"pay/d", "pay/b"});
  // Groups come from the routes before the first cooling one; that route and
  // every route after it, live or not, join the last group.
  EXPECT_EQ(Ids(levelsOf(*cfg).spreadGroups(Chain({"pay/a", "chp/b", "pay/c", "pay/d", "chp/a", "pay/e"}), 1)),
            (Split{{"chp/b"}, {"pay/c"}, {"pay/a", "pay/d", "chp/a", "pay/e"}}));
  // The result is a position counted from 0, or -1 if no route cools.
  EXPECT_EQ(levelsOf(*cfg).firstCooling(Chain({"pay/a", "chp/b", "pay/c", "pay/d"})), 3);
  EXPECT_EQ(levelsOf(*cfg).firstCooling(Chain({"pay/a"})), -1);
  // Too few live models before the first cooling route: one group.
  EXPECT_EQ(Ids(levelsOf(*cfg).spreadGroups(Chain({"pay/a", "pay/b", "pay/c", "pay/e"}), 1)),
            (Split{{"pay/a", "pay/b", "pay/c", "pay/e"}}));
  // No live route: one group, the whole level.
  EXPECT_EQ(Ids(levelsOf(*cfg).spreadGroups(Chain({"pay/b", "pay/d"}), 0)), (Split{{"pay/b", "pay/d"}}));
}

// A deadline lowers the number of models needed for a division from three to two. Without one,
// these small levels stay whole.
TEST_F(LevelsTest, WalkGroupsUnderADeadline) {
  auto cfg = Build();
  Cool(*cfg, {"pay/a", "pay/z"});
  // Only the presence of a deadline matters here; an hour is long enough for it not to pass during
  // the test.
  base::ContextWithCancel timed = base::WithTimeout(base::Context::Background(), 1h);
  const base::Context plain = base::Context::Background();
  struct Case {
    const char* name;
    Routes level;
    Split deadline;
    Split none;
  };
  // In the second case pay/a cools and opens the group of model a, so that group moves behind c
  // together with chp/a, although chp/a is live. In the third chp/a opens the group and is live,
  // so the cooling pay/a behind it changes nothing.
  const Case cases[] = {
      {"two models give two groups", {"pay/b", "chp/c", "pay/c"}, {{"pay/b"}, {"chp/c", "pay/c"}},
       {{"pay/b", "chp/c", "pay/c"}}},
      {"a model whose first route cools moves, whole, behind the last live group",
       {"pay/b", "pay/a", "chp/a", "pay/c"},
       {{"pay/b"}, {"pay/c", "pay/a", "chp/a"}},
       {{"pay/b", "pay/a", "chp/a", "pay/c"}}},
      {"a model whose later route cools stays a group",
       {"chp/a", "pay/a", "pay/b"},
       {{"chp/a", "pay/a"}, {"pay/b"}},
       {{"chp/a", "pay/a", "pay/b"}}},
      {"no live route gives one group", {"pay/a", "pay/z"}, {{"pay/a", "pay/z"}}, {{"pay/a", "pay/z"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(levelsOf(*cfg).walkGroups(timed.ctx, Chain(c.level), 0)), c.deadline) << c.name;
    EXPECT_EQ(Ids(levelsOf(*cfg).walkGroups(plain, Chain(c.level), 0)), c.none) << c.name;
  }
  // With three models and more the rotation still applies under a deadline.
  EXPECT_EQ(Ids(levelsOf(*cfg).walkGroups(timed.ctx, Chain({"pay/b", "pay/c", "pay/d"}), 2)),
            (Split{{"pay/d"}, {"pay/b"}, {"pay/c"}}));
  // Ends the timed context now instead of leaving it to run for its hour.
  timed.cancel();
}

}  // namespace
}  // namespace vastolin::gateway
