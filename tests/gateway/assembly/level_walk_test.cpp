#include "ai/chain_results.h"
#include "gateway/planning/level_walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "gateway/accounting/request_accounting.h"
#include "gateway/assembly/tier_catalog.h"
#include "gateway/config/config.h"
#include "gateway/config/route_ids.h"
#include "gateway/planning/walk_refusals.h"
#include "gateway/planning/planners.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

using testing::Routes;

const std::string kWalkCatalog = testing::tierCatalog(
    {{"fre", "free", "a"}, {"loc", "local", "a"}, {"chp", "cheap", "x"}, {"pay", "", "p"}});

using testing::Chain;
using testing::Ids;
using testing::R;

ai::Response Answer(std::string provider) {
  ai::Response r;
  r.Provider = std::move(provider);
  r.Answer.Text = "hi";
  return r;
}

// What the fake send step saw of one dispatch group.
struct Sent {
  Routes routes;
  std::optional<int64_t> capacityWait;
  std::optional<walkDeadlineInfo> deadline;
  bool hasRefusals = false;
};

// A fake send step: each call is recorded and answered by the script of
// its index (the last entry for every later call).
class FakeSend {
 public:
  using Step = std::function<base::Result<ai::Response>(const base::Context&, const std::vector<ai::ChainEntry>&)>;

  explicit FakeSend(std::vector<Step> script) : script_(std::move(script)) {}

  groupSend Func() {
    return [this](const base::Context& ctx, const std::vector<ai::ChainEntry>& routes) {
      size_t i;
      {
        std::lock_guard lock(mu_);
        i = sent_.size();
        sent_.push_back(Sent{Ids(routes), ai::capacityWaitOf(ctx), walkDeadline(ctx), walkRefusalsIn(ctx) != nullptr});
      }
      return script_[std::min(i, script_.size() - 1)](ctx, routes);
    };
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<Routes> routes() const {
    std::vector<Routes> out;
    for (const auto& s : sent()) out.push_back(s.routes);
    return out;
  }

 private:
  std::vector<Step> script_;
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

FakeSend::Step Failing(base::Error err) {
  return [err](const base::Context&, const std::vector<ai::ChainEntry>&) -> base::Result<ai::Response> {
    return base::Fail(err);
  };
}

FakeSend::Step Ok() {
  return [](const base::Context&, const std::vector<ai::ChainEntry>& routes) -> base::Result<ai::Response> {
    return Answer(routes.front().ProviderName);
  };
}

// Fails after noting that provider refused with status.
FakeSend::Step Refuse(std::string provider, int status, base::Error err) {
  return [=](const base::Context& ctx, const std::vector<ai::ChainEntry>&) -> base::Result<ai::Response> {
    walkRefusalsIn(ctx)->note(provider, ai::testing::ClassOf(status), status);
    return base::Fail(err);
  };
}

// A test of whether output has begun that other threads may call; it
// counts its calls so a test can tell that a timer has asked.
class Began {
 public:
  std::function<bool()> Func() {
    return [this] {
      std::lock_guard lock(mu_);
      ++calls_;
      return begun_;
    };
  }
  void Begin() {
    std::lock_guard lock(mu_);
    begun_ = true;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  int calls_ = 0;
  bool begun_ = false;
};

const base::Error kQuota = base::Errorf("all routes failed: {}", ai::ErrAllRoutesQuota);
const base::Error kUnavailable = base::Errorf("chain failed: {}", ai::ErrProviderUnavailable);

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldStderr_ = base::SetLogToStderr(false);
    oldSink_ = base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      if (line.find("walk budget") != std::string_view::npos) logs_.emplace_back(line);
    });
    clock_.Set(base::Now());
    cfg_ = Build();
    cfg_->seams.walkClock = &clock_;
  }
  void TearDown() override {
    base::SetLogSink(oldSink_);
    base::SetLogToStderr(oldStderr_);
  }

  static std::shared_ptr<Config> Build(const std::string& extra = "") {
    return testing::routedCatalog(kWalkCatalog + extra);
  }

  std::vector<std::string> logs() {
    std::lock_guard lock(logMu_);
    return logs_;
  }

  base::FakeClock clock_;
  std::shared_ptr<Config> cfg_;
  bool oldStderr_ = true;
  base::LogSink oldSink_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

TEST_F(WalkTest, NamedModelWalksWithoutBudgets) {
  FakeSend send({Failing(kUnavailable), Failing(kUnavailable), Ok()});
  auto res = walkOf(*cfg_).walkLevels(base::Context::Background(), "vastolin/a", false,
                              Chain({"pay/a", "pay/b", "pay/c", "pay/d"}), nullptr, send.Func());
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->Provider, "pay");
  // One level of four models, one group each; only the last group sent may
  // wait for local capacity, and no group has a deadline.
  EXPECT_THAT(send.routes(), ElementsAre(Routes{"pay/a"}, Routes{"pay/b"}, Routes{"pay/c"}));
  for (const auto& s : send.sent()) {
    EXPECT_EQ(s.capacityWait, 0);
    EXPECT_FALSE(s.deadline.has_value());
    EXPECT_TRUE(s.hasRefusals);
  }
  // A level without a free first route takes no turn.
  EXPECT_EQ(cfg_->spread.load(), 0u);

  FakeSend last({Failing(kUnavailable), Ok()});
  ASSERT_TRUE(walkOf(*cfg_).walkLevels(base::Context::Background(), "vastolin/a", false, Chain({"pay/a", "pay/b", "pay/c"}),
                               nullptr, last.Func()));
  EXPECT_THAT(last.routes(), ElementsAre(Routes{"pay/a"}, Routes{"pay/b"}));
  EXPECT_EQ(last.sent()[1].capacityWait, 0) << "not the last group of the walk";

  FakeSend all({Failing(kUnavailable)});
  auto failed = walkOf(*cfg_).walkLevels(base::Context::Background(), "vastolin/a", false,
                                 Chain({"pay/a", "pay/b", "pay/c"}), nullptr, all.Func());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().SameAs(kUnavailable)) << "the last group's error unchanged";
  EXPECT_EQ(all.sent().back().capacityWait, std::nullopt);
  EXPECT_THAT(logs(), IsEmpty());
}

TEST_F(WalkTest, AutomaticWalkGoesLevelByLevel) {
  FakeSend send({Failing(kQuota), Failing(kQuota), Ok()});
  auto res = walkOf(*cfg_).walkLevels(base::Context::Background(), "auto", false,
                              Chain({"pay/p", "chp/x", "fre/a", "loc/a"}), nullptr, send.Func());
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Provider, "pay");
  EXPECT_THAT(send.routes(), ElementsAre(Routes{"fre/a", "loc/a"}, Routes{"chp/x"}, Routes{"pay/p"}));
  // Every group runs under the walk budget's deadline, as a value.
  for (const auto& s : send.sent()) {
    ASSERT_TRUE(s.deadline.has_value());
    EXPECT_TRUE(s.deadline->budgeted);
    EXPECT_EQ(s.deadline->deadline, clock_.Now() + WalkBudget);
  }
  EXPECT_TRUE(walkOf(*cfg_).walkLevels(base::Context::Background(), "auto", false, {}, nullptr, send.Func()).has_value())
      << "an empty chain sends nothing";
  EXPECT_EQ(send.sent().size(), 3u);
}

TEST_F(WalkTest, TurnsRotateFreeLevelsBetweenRequests) {
  const auto chain = Chain({"fre/a", "fre/b", "fre/c", "chp/x", "chp/y", "chp/z"});
  std::vector<Routes> firsts;
  for (int i = 0; i < 4; ++i) {
    FakeSend send({Failing(kQuota)});
    (void)walkOf(*cfg_).walkLevels(base::Context::Background(), "auto", false, chain, nullptr, send.Func());
    auto routes = send.routes();
    ASSERT_EQ(routes.size(), 6u);
    firsts.push_back({routes[0][0], routes[3][0]});
  }
  // The free level takes a fresh turn per request and the cheap level after
  // it reuses that turn.
  EXPECT_THAT(firsts, ElementsAre(Routes{"fre/a", "chp/x"}, Routes{"fre/b", "chp/y"}, Routes{"fre/c", "chp/z"},
                                  Routes{"fre/a", "chp/x"}));
  EXPECT_EQ(cfg_->spread.load(), 4u);

  // A walk without a free level uses turn 0 throughout and takes no turn.
  FakeSend cheap({Failing(kQuota)});
  (void)walkOf(*cfg_).walkLevels(base::Context::Background(), "auto", false, Chain({"chp/x", "chp/y", "chp/z"}), nullptr,
                         cheap.Func());
  EXPECT_THAT(cheap.routes(), ElementsAre(Routes{"chp/x"}, Routes{"chp/y"}, Routes{"chp/z"}));
  EXPECT_EQ(cfg_->spread.load(), 4u);
}

TEST_F(WalkTest, ConcurrentRequestsStartOnDifferentModels) {
  const auto chain = Chain({"fre/a", "fre/b", "fre/c"});
  std::mutex mu;
  std::vector<std::string> firsts;
  std::vector<std::jthread> walks;
  for (int i = 0; i < 3; ++i) {
    walks.emplace_back([&] {
      FakeSend send({Ok()});
      (void)walkOf(*cfg_).walkLevels(base::Context::Background(), "auto", false, chain, nullptr, send.Func());
      std::lock_guard lock(mu);
      firsts.push_back(send.routes().at(0).at(0));
    });
  }
  walks.clear();
  EXPECT_THAT(firsts, ::testing::UnorderedElementsAre("fre/a", "fre/b", "fre/c"));
}

TEST_F(WalkTest, RefusedProvidersAreLeftOutOfLaterGroups) {
  // pay refuses in the first group (a free model of the paid provider): its
  // routes leave every later group, in every level; chp refuses next, so
  // the cheap level's only group is skipped.
  FakeSend send({Refuse("pay", 429, kQuota), Refuse("chp", 402, kUnavailable), Failing(kUnavailable), Failing(kQuota)});
  const auto chain = Chain({"pay/a-free", "loc/b", "fre/c", "chp/x", "pay/p", "ghost/p"});
  auto res = walkOf(*cfg_).walkLevels(base::Context::Background(), "vastolin/auto", false, chain, nullptr, send.Func());
  EXPECT_THAT(send.routes(), ElementsAre(Routes{"pay/a-free"}, Routes{"loc/b"}, Routes{"fre/c"}, Routes{"ghost/p"}));
  ASSERT_FALSE(res.has_value());

  // The failure reads as the last group's error, keeps it findable and
  // carries the refusals of the walk.
  const base::Error& err = res.error();
  EXPECT_EQ(err.Message(), kQuota.Message());
  EXPECT_TRUE(err.Is(ai::ErrAllRoutesQuota));
  EXPECT_EQ(errorCategory(err), "quota_or_rate_limit");
  const walkRefusedErr* refused = err.As<walkRefusedErr>();
  ASSERT_NE(refused, nullptr);
  EXPECT_TRUE(refused->err.SameAs(kQuota));
  EXPECT_EQ(Ids(refused->chain), Ids(chain));
  EXPECT_EQ(refused->refusals->reason("pay"), "cooling");
  EXPECT_EQ(refused->refusals->reason("chp"), "out_of_quota");

  // A later request starts with no refusals.
  FakeSend again({Failing(kQuota)});
  auto next = walkOf(*cfg_).walkLevels(base::Context::Background(), "auto", false, Chain({"fre/a", "chp/x"}), nullptr,
                               again.Func());
  EXPECT_THAT(again.routes(), ElementsAre(Routes{"fre/a"}, Routes{"chp/x"}));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().As<walkRefusedErr>(), nullptr);
  EXPECT_TRUE(next.error().SameAs(kQuota));
}

TEST_F(WalkTest, SkippedGroupsAndCapacityWaits) {
  // Every later group belongs to the provider that refused first: the first
  // send's error is the last, wrapped as refused. The first group is not the
  // last of the walk, so it did not wait for capacity.
  FakeSend send({Refuse("fre", 401, kUnavailable), Ok()});
  auto res = walkOf(*cfg_).walkLevels(base::Context::Background(), "vastolin/x", false,
                              Chain({"fre/a", "fre/b", "fre/c"}), nullptr, send.Func());
  EXPECT_THAT(send.routes(), ElementsAre(Routes{"fre/a"}));
  EXPECT_EQ(send.sent()[0].capacityWait, 0);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), kUnavailable.Message());
  ASSERT_NE(res.error().As<walkRefusedErr>(), nullptr);
  EXPECT_EQ(res.error().As<walkRefusedErr>()->refusals->reason("fre"), "no_key");

  // Success after refusals is plain success.
  // (A level whose first route is not free takes no turn: pay/c leads.)
  FakeSend later({Refuse("fre", 429, kQuota), Ok()});
  auto ok = walkOf(*cfg_).walkLevels(base::Context::Background(), "vastolin/x", false, Chain({"pay/c", "fre/a", "loc/b"}),
                             nullptr, later.Func());
  EXPECT_THAT(later.routes(), ElementsAre(Routes{"pay/c"}, Routes{"loc/b"}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Provider, "loc");
}

// The send step of the group during which the walk budget runs out: it
// moves the walk's clock on by spend, which must end its context, and then
// answers as the case says.
FakeSend::Step Stall(base::FakeClock& clock, base::Duration spend, std::function<base::Result<ai::Response>()> then) {
  return [&clock, spend, then](const base::Context& ctx,
                               const std::vector<ai::ChainEntry>&) -> base::Result<ai::Response> {
    clock.Advance(spend);
    if (!ctx.Done()) return base::Fail(base::Error::New("the walk budget never ran out"));
    return then();
  };
}

TEST_F(WalkTest, BudgetSpentMidWalk) {
  cfg_->seams.walkBudget = 1s;
  // The first two groups fail at once; the budget runs out during the third
  // (its own share ends it first, then the walk budget's timer).
  const auto chain = Chain({"fre/a", "fre/b", "fre/c", "fre/d", "fre/e", "nobody/z"});

  FakeSend send({Failing(kUnavailable), Failing(kUnavailable), Stall(clock_, 1s, [] { return base::Fail(kQuota); })});
  auto res = walkOf(*cfg_).walkLevels(base::Context::Background(), "Auto", false, chain, nullptr, send.Func());
  EXPECT_EQ(send.sent().size(), 3u);
  ASSERT_FALSE(res.has_value());
  const base::Error& err = res.error();
  EXPECT_EQ(err.Message(), "walk budget 1s spent over 5 route(s)");
  EXPECT_TRUE(err.Is(ai::ErrAllRoutesQuota));
  EXPECT_EQ(errorCategory(err), "quota_or_rate_limit");
  const walkBudgetErr* spent = err.As<walkBudgetErr>();
  ASSERT_NE(spent, nullptr);
  EXPECT_EQ(spent->budget, 1s);
  // Every route of the chain whose provider exists, tried or not.
  EXPECT_THAT(spent->walked, ElementsAre("vastolin/a-free", "vastolin/b-free", "vastolin/c-free", "vastolin/d-free",
                                         "vastolin/e-free"));
  EXPECT_EQ(Ids(spent->chain), Ids(chain));
  EXPECT_TRUE(spent->cause.SameAs(kQuota));
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_THAT(logs()[0], HasSubstr("walk budget 1s spent requested=auto category=quota_or_rate_limit "
                                   "routes=vastolin/a-free,vastolin/b-free,vastolin/c-free,vastolin/d-free,"
                                   "vastolin/e-free"));
}

TEST_F(WalkTest, SuccessWinsOverASpentBudget) {
  cfg_->seams.walkBudget = 50ms;
  FakeSend send({Stall(clock_, 50ms, [] { return base::Result<ai::Response>(Answer("late")); })});
  auto res = walkOf(*cfg_).walkLevels(base::Context::Background(), "auto", false, Chain({"fre/a"}), nullptr, send.Func());
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Provider, "late");
  EXPECT_THAT(logs(), IsEmpty());
}

TEST_F(WalkTest, BudgetLeavesAStreamThatBegan) {
  cfg_->seams.walkBudget = 50ms;
  // Output has begun when the budget runs out. One group under the walk
  // budget has no timer of its own: the only timer that asks is the walk's.
  Began began;
  began.Begin();
  base::Error seen = base::Error::New("not run");
  FakeSend send({[&](const base::Context& ctx, const std::vector<ai::ChainEntry>&) -> base::Result<ai::Response> {
    clock_.Advance(50ms);
    if (began.calls() != 1) return base::Fail(base::Error::New("the walk timer never fired"));
    seen = ctx.Err();
    return base::Fail(base::Errorf("relay: {}", ai::ErrStreamDropped));
  }});
  auto res = walkOf(*cfg_).walkLevels(base::Context::Background(), "auto", false, Chain({"fre/a", "loc/a"}), began.Func(),
                              send.Func());
  EXPECT_FALSE(seen) << "the stream was cancelled: " << seen.Message();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "relay: stream dropped mid-answer");
  EXPECT_EQ(res.error().As<walkBudgetErr>(), nullptr);
  EXPECT_EQ(send.sent().size(), 1u);
  EXPECT_THAT(logs(), IsEmpty());
}

TEST_F(WalkTest, BegunOutputEndsTheWalkUnwrapped) {
  // A stream that began and failed is never continued elsewhere, and its
  // error is not wrapped even after refusals.
  Began began;
  FakeSend send({[&](const base::Context& ctx, const std::vector<ai::ChainEntry>&) -> base::Result<ai::Response> {
    walkRefusalsIn(ctx)->note("fre", ai::FailureClass::RateLimited, 429);
    began.Begin();
    return base::Fail(kQuota);
  }});
  auto res = walkOf(*cfg_).walkLevels(base::Context::Background(), "vastolin/a", false, Chain({"fre/a", "loc/b", "pay/c"}),
                              began.Func(), send.Func());
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().SameAs(kQuota));
  EXPECT_EQ(send.sent().size(), 1u);
}

TEST_F(WalkTest, CallerDeadlineGivesDispatchBudgetsOnly) {
  cfg_->seams.dispatchFloor = base::Duration::zero();
  // 600ms are left; two models under a deadline are two groups, the first
  // with half of that.
  base::ContextWithCancel caller = base::WithTimeout(base::Context::Background(), 600ms, clock_);
  const base::Time deadline = *caller.ctx.Deadline();
  base::Error firstEnd;
  FakeSend send({[&](const base::Context& ctx, const std::vector<ai::ChainEntry>&) -> base::Result<ai::Response> {
                   clock_.Advance(300ms - 1ns);
                   if (ctx.Done()) return base::Fail(base::Error::New("the group was cut before its share"));
                   clock_.Advance(1ns);
                   if (!ctx.Done()) return base::Fail(base::Error::New("the group was never cut"));
                   firstEnd = ctx.Err();
                   return base::Fail(base::Errorf("cut: {}", firstEnd));
                 },
                 Ok()});
  auto res = walkOf(*cfg_).walkLevels(caller.ctx, "auto", false, Chain({"fre/a", "fre/b"}), nullptr, send.Func());
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_THAT(send.routes(), ElementsAre(Routes{"fre/a"}, Routes{"fre/b"}));
  EXPECT_TRUE(firstEnd.Is(base::ErrContextCanceled)) << firstEnd.Message();
  EXPECT_FALSE(caller.ctx.Done());
  for (const auto& s : send.sent()) {
    ASSERT_TRUE(s.deadline.has_value());
    EXPECT_FALSE(s.deadline->budgeted);
    EXPECT_EQ(s.deadline->deadline, deadline);
  }

  // With the caller's deadline there is no walk budget to spend.
  clock_.Set(deadline - 1h);
  FakeSend failing({Failing(kQuota)});
  auto failed = walkOf(*cfg_).walkLevels(caller.ctx, "auto", false, Chain({"fre/a", "fre/b"}), nullptr, failing.Func());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().SameAs(kQuota));
  caller.cancel();
}

TEST_F(WalkTest, WalkBudgetSettings) {
  struct Case {
    const char* extra;
    base::Duration seam;
    base::Duration want;
  };
  const Case cases[] = {
      {"", base::Duration::zero(), 30s},
      {"walk_budget_sec: 0\n", base::Duration::zero(), 30s},
      {"walk_budget_sec: -4\n", base::Duration::zero(), 30s},
      {"walk_budget_sec: 45\n", base::Duration::zero(), 45s},
      {"walk_budget_sec: 45\n", 2s, 2s},
      {"walk_budget_sec: 45\n", -2s, 45s},
      // Held at ten years where it is decoded, never wrapped around.
      {"walk_budget_sec: 9000000000000\n", base::Duration::zero(), std::chrono::seconds(kMaxSettingSeconds)},
  };
  for (const auto& c : cases) {
    auto cfg = Build(c.extra);
    cfg->seams.walkBudget = c.seam;
    EXPECT_EQ(walkOf(*cfg).walkBudget(), c.want) << c.extra;
  }
}

TEST_F(WalkTest, BoundWalk) {
  const base::Context bg = base::Context::Background();
  base::ContextWithCancel timed = base::WithTimeout(bg, 1h);
  // Named models and callers with a deadline of their own get no budget.
  for (auto [ctx, requested] : {std::pair{bg, "vastolin/a"}, std::pair{timed.ctx, "auto"}}) {
    walkBinding w = walkOf(*cfg_).boundWalk(ctx, requested, nullptr);
    EXPECT_EQ(w.bound.Value(walkDeadlineKey), nullptr) << requested;
    w.release();
    EXPECT_FALSE(w.bound.Done()) << requested;
    EXPECT_FALSE(w.spent());
  }
  timed.cancel();

  cfg_->seams.walkBudget = 45s;
  walkBinding w = walkOf(*cfg_).boundWalk(bg, " AUTO ", nullptr);
  auto d = walkDeadline(w.bound);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->budgeted);
  EXPECT_EQ(d->deadline, clock_.Now() + 45s);
  EXPECT_FALSE(w.bound.Deadline().has_value()) << "the budget is not a context deadline";
  w.release();
  EXPECT_TRUE(w.bound.Done());
  EXPECT_FALSE(w.spent());

  EXPECT_EQ(clock_.Pending(), 0u) << "release stops the walk's timer";

  // A budget beyond the end of time never runs out.
  cfg_->seams.walkBudget = base::Duration::max();
  walkBinding endless = walkOf(*cfg_).boundWalk(bg, "auto", [] { return false; });
  ASSERT_TRUE(walkDeadline(endless.bound).has_value());
  EXPECT_EQ(walkDeadline(endless.bound)->deadline, base::Time::max());
  clock_.Advance(24h * 365);
  EXPECT_FALSE(endless.bound.Done());
  EXPECT_FALSE(endless.spent());
  endless.release();

  // When the budget runs out the walk's context ends and the walk is spent.
  cfg_->seams.walkBudget = 20ms;
  walkBinding expired = walkOf(*cfg_).boundWalk(bg, "auto", [] { return false; });
  clock_.Advance(20ms - 1ns);
  EXPECT_FALSE(expired.bound.Done());
  EXPECT_FALSE(expired.spent());
  clock_.Advance(1ns);
  EXPECT_TRUE(expired.bound.Err().Is(base::ErrContextCanceled));
  EXPECT_TRUE(expired.spent());
  expired.release();

  // Unless output has begun by then.
  Began began;
  began.Begin();
  walkBinding streaming = walkOf(*cfg_).boundWalk(bg, "auto", began.Func());
  clock_.Advance(20ms);
  EXPECT_EQ(began.calls(), 1);
  EXPECT_FALSE(streaming.bound.Done());
  EXPECT_FALSE(streaming.spent());
  streaming.release();
}

TEST_F(WalkTest, TimersRacingTheirRelease) {
  // Budgets that end while the walk is being released: the timers touch
  // only shared state, whichever side runs first. A race with the timer
  // service's threads, so on the system clock.
  cfg_->seams.walkClock = &base::SystemClock();
  for (int i = 0; i < 20; ++i) {
    cfg_->seams.walkBudget = std::chrono::microseconds(50 * (i % 4) + 1);
    auto began = std::make_shared<std::atomic<int>>(0);
    {
      walkBinding w = walkOf(*cfg_).boundWalk(base::Context::Background(), "auto", [began] {
        began->fetch_add(1);
        return false;
      });
      groupBudget g =
          dispatchBudget(w.bound, 2, [began] { return began->load() > 100; }, base::SystemClock(), DispatchFloor);
      if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
      g.cancel();
      w.release();
    }
    EXPECT_LE(began->load(), 1);
  }
}

TEST_F(WalkTest, DispatchShares) {
  const base::Context bg = base::Context::Background();
  struct Case {
    const char* name;
    base::Duration left;
    int64_t remaining;
    base::Duration floor;
    bool budgeted;
    base::Duration want;  // 0: no timer of its own
  };
  const Case cases[] = {
      {"ten groups of a full budget are raised to the floor", 30s, 10, 8s, true, 8s},
      {"four groups raised to the floor", 30s, 4, 8s, true, 8s},
      {"two groups halve it", 30s, 2, 8s, true, 15s},
      {"the last group runs under the walk timer", 30s, 1, 8s, true, 0s},
      {"the last group under a caller deadline gets a timer", 30s, 1, 8s, false, 30s},
      {"the floor is at most half of what is left", 10s, 4, 8s, true, 5s},
      {"a share above the floor", 6s, 3, 1s, true, 2s},
      {"six seconds, three groups", 6s, 3, 8s, true, 3s},
      {"no floor", 30s, 4, 0s, true, 7500ms},
      {"a negative floor is none", 30s, 4, -1s, false, 7500ms},
      {"a passed deadline", -1s, 3, 8s, false, 0s},
      {"nothing left", 0s, 3, 8s, true, 0s},
      {"no groups left", 30s, 0, 8s, true, 0s},
  };
  for (const auto& c : cases) {
    base::Context ctx;
    base::ContextWithCancel timed;
    if (c.budgeted) {
      ctx = base::WithValue(bg, walkDeadlineKey, clock_.Now() + c.left);
    } else {
      timed = base::WithTimeout(bg, 1h);
      ctx = timed.ctx;
      clock_.Set(*ctx.Deadline() - c.left);
    }
    groupBudget g = dispatchBudget(ctx, c.remaining, nullptr, clock_, c.floor);
    EXPECT_EQ(g.share, c.want) << c.name;
    EXPECT_EQ(clock_.Pending(), c.want > base::Duration::zero() ? 1u : 0u) << c.name;
    g.cancel();
    EXPECT_EQ(clock_.Pending(), 0u) << c.name;
    // A group with a timer has a context of its own that its cancel ends.
    EXPECT_EQ(g.ctx.Done(), c.want > base::Duration::zero()) << c.name;
    EXPECT_FALSE(ctx.Done()) << c.name;
    timed.cancel();
  }
  groupBudget none = dispatchBudget(bg, 3, nullptr, clock_, DispatchFloor);
  EXPECT_EQ(none.share, base::Duration::zero());
  none.cancel();
  EXPECT_FALSE(none.ctx.Done());
}

TEST_F(WalkTest, DispatchTimerCutsTheGroupUnlessOutputBegan) {
  const base::Context walkCtx = base::WithValue(base::Context::Background(), walkDeadlineKey, clock_.Now() + 40ms);
  groupBudget cut = dispatchBudget(walkCtx, 2, [] { return false; }, clock_, base::Duration::zero());
  EXPECT_EQ(cut.share, 20ms);
  clock_.Advance(20ms - 1ns);
  EXPECT_FALSE(cut.ctx.Done());
  clock_.Advance(1ns);
  EXPECT_TRUE(cut.ctx.Err().Is(base::ErrContextCanceled));
  EXPECT_FALSE(walkCtx.Done());
  cut.cancel();

  // 20ms are left now: the next of two groups gets 10ms.
  Began began;
  began.Begin();
  groupBudget kept = dispatchBudget(walkCtx, 2, began.Func(), clock_, base::Duration::zero());
  EXPECT_EQ(kept.share, 10ms);
  clock_.Advance(10ms);
  EXPECT_EQ(began.calls(), 1);
  EXPECT_FALSE(kept.ctx.Done());
  kept.cancel();
  EXPECT_TRUE(kept.ctx.Done());
}

TEST_F(WalkTest, ErrorTexts) {
  auto text = [](base::Duration budget, size_t n) {
    walkBudgetErr e;
    e.budget = budget;
    e.walked.assign(n, "vastolin/m");
    return makeWalkBudgetErr(std::move(e)).Message();
  };
  EXPECT_EQ(text(30s, 4), "walk budget 30s spent over 4 route(s)");
  EXPECT_EQ(text(90s, 1), "walk budget 1m30s spent over 1 route(s)");
  EXPECT_EQ(text(1500ms, 0), "walk budget 1.5s spent over 0 route(s)");

  walkRefusedErr r;
  r.err = base::Errorf("every route failed: {}", ai::ErrAllRoutesCooling);
  base::Error refused = makeWalkRefusedErr(r);
  EXPECT_EQ(refused.Message(), "every route failed: every route is cooling");
  EXPECT_TRUE(refused.Is(ai::ErrAllRoutesCooling));
  EXPECT_EQ(errorCategory(refused), "all_routes_cooling");

  // The walked routes: public ids on each route's provider, duplicates kept,
  // unknown providers left out; a model without a slug counts without an id.
  const auto chain = Chain({"FRE/Model_X", "chp/vendor/Y", "ghost/a", "pay/z:free", "chp/vendor/y", "pay/:free"});
  EXPECT_THAT(walkOf(*cfg_).walkedRoutes(chain),
              ElementsAre("vastolin/model-x-free", "vastolin/y", "vastolin/z-free", "vastolin/y", ""));
  cfg_->seams.walkBudget = 2s;
  EXPECT_EQ(walkOf(*cfg_).walkBudgetSpent("auto", chain, kQuota).Message(), "walk budget 2s spent over 5 route(s)");
}

}  // namespace
}  // namespace vastolin::gateway
