/*
 * Sends requests through the router over scripted fake providers and checks which route serves,
 * what the observers hear, and which cooldowns, breaker states and tallies remain. A test on the
 * Walk fixture adds its providers and, if needed, its chain table; the first use of R() then
 * builds the router, and Send walks a given chain. The router's time comes from the fixture's fake
 * clock, and a pause moves that clock forward, so waits for a cooldown take no real time. Table
 * tests call Fresh between cases to drop the router along with its state.
 */
#include "ai/router.h"
#include "ai/chain_results.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/failover.h"
#include "ai/fake_provider.h"
#include "base/clock.h"
#include "base/context.h"

namespace vastolin::ai {

using namespace internal;
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::CapacityFakeProvider;
using testing::ChatFakeProvider;
using testing::CostFakeProvider;
using testing::FakeProvider;
using testing::ToolFakeProvider;
using testing::Chain;
using testing::Degraded;
using testing::E;
using testing::Failed;
using testing::OK;
using testing::Tool;

// Sets an environment variable for one scope and restores it after.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, because setenv and unsetenv may
  // invalidate the pointer getenv returned. An absent value unsets the variable, which differs
  // from setting it to an empty string.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Tells a variable that was empty before from one that did not exist: the first is set again,
  // the second removed.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name has to live as long as this object; a string literal
  // does.
  const char* name_;
  std::optional<std::string> old_;
};

// A router over the providers a test adds, on a fake clock whose pauses
// move the clock, with observers that write what they hear as text.
class Walk : public ::testing::Test {
 public:  // the case tables' set-up functions reach in as well
  // Returns the provider under its own type so that the test can script and question the same
  // object the router uses. Add providers before the first call of R().
  template <class P = FakeProvider, class... Args>
  std::shared_ptr<P> Add(Args&&... args) {
    auto p = std::make_shared<P>(std::forward<Args>(args)...);
    providers.push_back(p);
    return p;
  }

  // The router, built at first use over the providers added so far.
  LLMRouter& R() {
    // Built late so that a test can fill providers and chains first. Fresh clears the pointer, and
    // the next call builds a new router from what has been added since.
    if (!router) {
      router = NewLLMRouter(providers, chains);
      router->SetClock(clock.Func(), [this](const base::Context& ctx, base::Duration d) {
        // Recorded before the context is looked at, so a wait that is cut short still counts as
        // one pause. Otherwise the clock jumps by the whole wait, and the cooling route is free
        // when the walk looks again.
        pauses.push_back(d);
        if (ctx.Done()) return ctx.Err();
        clock.Advance(d);
        return base::Error();
      });
    }
    return *router;
  }

  // Forgets the router and the providers, for the next case of a table.
  void Fresh() {
    // The clock is not set back, so a later case starts at a later time. That does no harm, since
    // cooldowns and counters go with the router.
    router.reset();
    providers.clear();
    chains.clear();
    events.clear();
    skips.clear();
    pauses.clear();
    scripted.clear();
  }

  // Adds both observers to the context it is given. A failover is written as "A/m -> B/m reason",
  // a skip as "A/m reason", so a whole walk can be compared as a list of strings.
  base::Context Observed(base::Context ctx = {}) {
    ctx = WithFailoverObserver(ctx, [this](const FailoverEvent& ev) {
      events.push_back(ev.FromProvider + "/" + ev.FromModel + " -> " + ev.ToProvider + "/" + ev.ToModel + " " +
                       ev.Reason);
    });
    return WithCoolingSkipObserver(ctx, [this](const std::string& p, const std::string& m, const std::string& r) {
      skips.push_back(p + "/" + m + " " + r);
    });
  }

  // A provider whose every send fails with res; its error is kept.
  void Failing(const std::string& name, ProviderResult res) {
    // The error is copied before the result is moved into the script, so a test can later look for
    // that same error inside the one the walk returns.
    scripted.push_back(res.Err);
    Add(name, "premium")->Script({std::move(res)});
  }

  base::Result<Response> Send(const Chain& chain, const Request& req = {}, const base::Context& ctx = {}) {
    return R().SendWithChain(ctx, req, chain);
  }

  base::FakeClock clock;
  std::vector<base::Duration> pauses;
  std::vector<std::shared_ptr<Provider>> providers;
  ChainTable chains;
  std::shared_ptr<LLMRouter> router;
  std::vector<std::string> events;
  std::vector<std::string> skips;
  std::vector<base::Error> scripted;
};

// ---------------------------------------------------------------------------
// Order of the walk

TEST_F(Walk, FailsOverCheapestRungFirstThenByRecentHealth) {
  auto cheap = Add("Cheap", "cheap");
  auto freeA = Add("FreeA", "free");
  auto freeB = Add("FreeB", "free");
  auto freeC = Add("FreeC", "free");
  auto paid = Add("Paid", "premium");
  // Makes Paid/pf a free model of a paid provider, which puts it between the free providers and
  // Cheap while Paid/p stays on the last rung.
  R().SetFreeAllowance(
      std::make_shared<testing::SetFreeAllowanceRule>(std::set<std::pair<std::string, std::string>>{{"Paid", "pf"}}));
  for (auto* p : {cheap.get(), freeA.get(), freeB.get()}) p->Script({Failed(500, "boom")});
  // Paid is asked twice in one walk: the boom goes to pf, the answer to p.
  paid->Script({Failed(500, "boom"), OK("done")});

  auto res = Send({E("Paid", "p"), E("Cheap", "c"), E("FreeA", "a"), E("Paid", "pf"), E("FreeB", "b")}, {}, Observed());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Provider, "Paid");
  EXPECT_EQ(res->Model, "p");
  EXPECT_EQ(res->Answer.Text, "done");
  // The chain starts with Paid/p, yet the walk follows the rungs: FreeA and FreeB, then Paid/pf,
  // Cheap/c and finally Paid/p. The two free providers have no history, so they keep the chain's
  // order.
  EXPECT_EQ(events, (std::vector<std::string>{"FreeA/a -> FreeB/b inconclusive", "FreeB/b -> Paid/pf inconclusive",
                                              "Paid/pf -> Cheap/c inconclusive", "Cheap/c -> Paid/p inconclusive"}));

  // Once the route cooldowns have passed, a provider never used goes ahead
  // of one whose last dispatch failed, although the chain names it later.
  clock.Advance(minutes(5));
  res = Send({E("FreeA", "a"), E("FreeC", "c")});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Provider, "FreeC");
  // The one send is from the first walk; FreeC answered the second before FreeA's turn came.
  EXPECT_EQ(freeA->sends(), 1);
}

TEST_F(Walk, FailedProviderMovesBehindTheOthers) {
  auto a = Add("A", "premium");
  auto b = Add("B", "premium");
  a->Script({Failed(500, "boom")});
  b->Script({Failed(500, "boom")});
  auto c = Add("C", "premium");
  c->Script({OK("from c")});
  auto res = Send({E("A", "1"), E("A", "2"), E("B", "1"), E("A", "3"), E("C", "1")}, {}, Observed());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Provider, "C");
  // After A/1 the rest is B/1 C/1 A/2 A/3; after B/1 it is C/1 A/2 A/3.
  EXPECT_EQ(events, (std::vector<std::string>{"A/1 -> B/1 inconclusive", "B/1 -> C/1 inconclusive"}));
  // A/2 and A/3 had moved behind C/1, which answered, so A was asked for its first model alone.
  EXPECT_EQ(a->models(), (std::vector<std::string>{"1"}));
}

// ---------------------------------------------------------------------------
// Skips

TEST_F(Walk, CoolingRouteIsSkippedAndReportedOnce) {
  Add("A", "premium");
  Add("B", "premium")->Script({Failed(500, "boom")});
  Add("D", "premium")->Script({Failed(500, "boom")});
  R().CoolRoute("A", "m", seconds(60), "timeout");
  R().CoolRoute("A", "m2", seconds(60), "timeout");

  // At the head of the chain: reported before the walk, then skipped twice
  // by the loop without a second report.
  auto res = Send({E("A", "m"), E("B", "m"), E("a ", "M")}, {}, Observed());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "ai provider unavailable: no provider returned a usable answer: B refused with HTTP 500; A skipped: in "
            "cooldown or circuit open (timeout); A skipped: in cooldown or circuit open (timeout)");
  // "a " with "M" names the same route as A/m once trimmed and lower-cased, so the two entries
  // give one report, although the error text lists both skips.
  EXPECT_EQ(skips, (std::vector<std::string>{"A/m timeout"}));

  // Behind a route that is free: reported by the loop when it gets there.
  skips.clear();
  res = Send({E("D", "m"), E("A", "m2")}, {}, Observed());
  ASSERT_FALSE(res);
  EXPECT_EQ(skips, (std::vector<std::string>{"A/m2 timeout"}));
  // In both walks the failed route was followed by skips alone. A failover is told when another
  // route is dispatched, and here none was.
  EXPECT_TRUE(events.empty());
}

TEST_F(Walk, WhollyCoolingChain) {
  struct Case {
    const char* name;
    // A negative value turns waiting off, so the walk refuses at once instead of sleeping.
    std::optional<base::Duration> cap;  // none: the router's default
    base::Duration coolA, coolB;
    std::string wantError;  // empty: the walk waits and then answers
    base::Duration wantPause{};
  };
  // The soonest route decides, here A. The default cap is five minutes, so ten minutes is refused;
  // 90 seconds is beyond a cap of one minute, while 45 seconds is within it and gets waited for.
  const Case cases[] = {
      {"waiting disabled", base::Duration(-1), seconds(45), seconds(90),
       "ai provider unavailable: no provider was dispatched: every route is cooling, soonest available in 45s, and "
       "waiting is disabled: A skipped: in cooldown or circuit open (rate-limited); B skipped: in cooldown or "
       "circuit open (quota)"},
      {"beyond the default cap", std::nullopt, minutes(10), minutes(12),
       "ai provider unavailable: no provider was dispatched: every route is cooling, soonest available in 10m0s, "
       "beyond the 5m0s wait cap: A skipped: in cooldown or circuit open (rate-limited); B skipped: in cooldown "
       "or circuit open (quota)"},
      {"beyond a cap of its own", minutes(1), seconds(90), minutes(2),
       "ai provider unavailable: no provider was dispatched: every route is cooling, soonest available in 1m30s, "
       "beyond the 1m0s wait cap: A skipped: in cooldown or circuit open (rate-limited); B skipped: in cooldown "
       "or circuit open (quota)"},
      {"within the cap", minutes(1), seconds(45), seconds(90), "", seconds(45)},
  };
  for (const auto& c : cases) {
    Fresh();
    auto a = Add("A", "premium");
    auto b = Add("B", "premium");
    if (c.cap) R().SetCooldownWait(*c.cap);
    R().CoolRoute("A", "m", c.coolA, "rate-limited");
    R().CoolRoute("B", "m", c.coolB, "quota");
    auto res = Send({E("A", "m"), E("B", "m")}, {}, Observed());
    if (c.wantError.empty()) {
      ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
      // After the pause of 45 seconds A is free again while B still has 45 seconds to cool, so A
      // has to serve.
      EXPECT_EQ(res->Provider, "A") << c.name;
      EXPECT_EQ(pauses, (std::vector<base::Duration>{c.wantPause})) << c.name;
      continue;
    }
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Message(), c.wantError) << c.name;
    EXPECT_TRUE(res.error().Is(ErrAllRoutesCooling)) << c.name;
    EXPECT_TRUE(res.error().Is(ErrProviderUnavailable)) << c.name;
    // A refusal must come without waiting first: no pause is recorded and neither provider is
    // asked.
    EXPECT_TRUE(pauses.empty()) << c.name;
    EXPECT_EQ(a->sends() + b->sends(), 0) << c.name;
    EXPECT_EQ(skips, (std::vector<std::string>{"A/m rate-limited", "B/m quota"})) << c.name;
  }
}

TEST_F(Walk, ToolsSkipProvidersWithoutToolSupport) {
  // The last argument makes the provider itself say that it takes no tools. ByMeta is a chat
  // provider ruled out by the router's metadata instead, so both sources of the answer are
  // covered.
  auto noTools = Add<ToolFakeProvider>("NoTools", "premium", false);
  auto byMeta = Add<ChatFakeProvider>("ByMeta", "premium");
  auto plain = Add<ChatFakeProvider>("Plain", "premium");
  // The metadata finds its provider although the name is written in another case and with spaces
  // around it.
  R().SetProviderMeta(" BYMETA ", ProviderMeta{.SupportsTools = false});

  Request req;
  req.Prompt = "hi";
  req.Tools = {Tool()};
  auto res = Send({E("NoTools", "a"), E("ByMeta", "b"), E("Plain", "c")}, req, Observed());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Provider, "Plain");
  EXPECT_EQ(noTools->sends() + byMeta->sends(), 0);
  // A route passed over for lack of tool support is not a failure, so reaching Plain counts as no
  // failover.
  EXPECT_TRUE(events.empty());
  // A tool request goes out as a chat, the prompt as its one user message.
  Request sent = plain->lastRequest();
  ASSERT_EQ(sent.Messages.size(), 1u);
  EXPECT_EQ(sent.Messages[0].Role, "user");
  EXPECT_EQ(sent.Messages[0].Content, "hi");
  EXPECT_EQ(sent.Tools.size(), 1u);

  // Without tools nothing is skipped, and a bare prompt is a plain send.
  res = Send({E("NoTools", "a")}, Request{.Prompt = "hi"});
  ASSERT_TRUE(res) << res.error().Message();
  // With no tools and no messages the request takes the plain prompt path, not the chat one, even
  // for a provider that was skipped a moment ago.
  EXPECT_EQ(noTools->chats(), 0);
  EXPECT_EQ(noTools->prompts(), (std::vector<std::string>{"hi"}));

  // All skipped: nothing was dispatched.
  res = Send({E("NoTools", "a"), E("ByMeta", "b")}, req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "ai provider unavailable: no provider was dispatched: NoTools skipped: no tool support; ByMeta skipped: "
            "no tool support");
}

TEST_F(Walk, CloudBan) {
  struct Case {
    const char* name;
    bool noCloud;
    std::string useCase;
    bool withLocal;
    ProviderResult local;
    std::string want;  // the error, or "served by " and the provider
  };
  // The ban comes from the request's flag or from the policy for its use case, whose name is
  // compared exactly, so "Offline" is not covered by "offline". A chain without a local route gets
  // the short refusal. With a local route the walk runs, and the cloud route appears in the error
  // as skipped.
  const Case cases[] = {
      {"flag, only cloud routes", true, "vastolin", false, {}, "ai provider unavailable: no_local_provider_available"},
      {"policy, only cloud routes",
       false,
       "offline",
       false,
       {},
       "ai provider unavailable: no_local_provider_available"},
      {"policy is case-sensitive", false, "Offline", false, {}, "served by Cloud"},
      {"a local route that fails", true, "", true, Failed(500, "boom"),
       "ai provider unavailable: no provider returned a usable answer: Cloud skipped: cloud not allowed; Local "
       "refused with HTTP 500"},
      {"a local route that answers", false, "offline", true, OK("local"), "served by Local"},
  };
  for (const auto& c : cases) {
    Fresh();
    // Cloud is on the free tier to show that the ban goes by whether a provider is local, not by
    // what it costs.
    auto cloud = Add("Cloud", "free");
    auto local = Add("Local", "local");
    local->Script({c.local});
    auto policy = ParsePolicy(R"({"use_cases":{"offline":{"cloud_forbidden":true}}})");
    ASSERT_TRUE(policy);
    R().SetPolicy(std::make_shared<const Policy>(*policy));
    Chain chain = {E("Cloud", "m")};
    if (c.withLocal) chain.push_back(E("Local", "l"));
    auto res = Send(chain, Request{.UseCase = c.useCase, .Prompt = "hi", .NoCloudAllowed = c.noCloud});
    // Puts both endings into one string, so a case that serves when it should refuse shows up as a
    // plain mismatch.
    const std::string got = res ? "served by " + res->Provider : res.error().Message();
    EXPECT_EQ(got, c.want) << c.name;
    if (!res) {
      EXPECT_TRUE(res.error().Is(ErrProviderUnavailable)) << c.name;
    }
    if (c.want != "served by Cloud") {
      EXPECT_EQ(cloud->sends(), 0) << c.name;
    }
  }
}

TEST_F(Walk, CapacityRefusalSkipsTheRoute) {
  // The last argument is the provider's answer when asked for capacity: Busy refuses, so its route
  // is skipped before anything is sent to it.
  auto busy = Add<CapacityFakeProvider>("Busy", "local", false);
  Add("Cloud", "premium")->Script({OK("cloud")});
  auto res = Send({E("Busy", "l"), E("Cloud", "m")}, {}, Observed());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Provider, "Cloud");
  EXPECT_EQ(busy->sends(), 0);
  // The walk asks for capacity once and moves on; it does not ask the same provider again.
  EXPECT_EQ(busy->waits().size(), 1u);
  // A skip is no failure: nothing to report.
  EXPECT_TRUE(events.empty());

  res = Send({E("Busy", "l")});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "ai provider unavailable: no provider was dispatched: Busy skipped: no capacity");
}

TEST_F(Walk, CapacityWaitFromEnvironmentBanAndContext) {
  struct Case {
    std::optional<std::string> env;
    std::string tier;
    bool ban;
    std::optional<int64_t> ctxWait;
    int64_t want;
  };
  // The wait is 15000 ms unless the variable holds a whole number from 0 up, with outer spaces and
  // a plus sign allowed; larger values are cut to 60000. Under the ban a local provider gets eight
  // times the result: 250 gives 2000, and 90000 is cut to 60000 and gives 480000. A wait of 0 or
  // more in the context wins over all of this and is not multiplied, as 1234 shows.
  const Case cases[] = {
      {std::nullopt, "local", false, std::nullopt, 15000},
      {"90000", "local", false, std::nullopt, 60000},
      {"90000", "local", true, std::nullopt, 480000},
      {"90000", "local", true, 0, 0},
      {"90000", "local", false, 0, 0},
      {"90000", "local", true, 1234, 1234},
      {" 250 ", "local", false, std::nullopt, 250},
      {"250", "local", true, std::nullopt, 2000},
      {"0", "local", false, std::nullopt, 0},
      {"+40", "local", false, std::nullopt, 40},
      {"-5", "local", false, std::nullopt, 15000},
      {"abc", "local", false, std::nullopt, 15000},
      {"12.5", "local", false, std::nullopt, 15000},
      {"", "local", false, std::nullopt, 15000},
      {"99999999999999999999", "local", false, std::nullopt, 15000},
      // A negative wait in the context does not count.
      {"300", "local", false, -1, 300},
      // Only a local provider under the ban waits longer.
      {"300", "premium", false, std::nullopt, 300},
  };
  for (const auto& c : cases) {
    Fresh();
    auto p = Add<CapacityFakeProvider>("P", c.tier, true);
    // Set before Send, which is also what builds the router in this test, so the value is in place
    // whenever the router reads it. The destructor restores it at the end of the case.
    ScopedEnv env("LLM_LOCAL_CAPACITY_WAIT_MS", c.env);
    base::Context ctx;
    if (c.ctxWait) ctx = WithCapacityWait(ctx, *c.ctxWait);
    auto res = Send({E("P", "m")}, Request{.Prompt = "hi", .NoCloudAllowed = c.ban}, ctx);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(p->waits(), (std::vector<int64_t>{c.want})) << c.env.value_or("(unset)") << " ban=" << c.ban;
  }
}

// ---------------------------------------------------------------------------
// Failures, key rotation and failover

TEST_F(Walk, RotatesKeysBeforeFailingOver) {
  struct Case {
    const char* name;
    int64_t keys;
    // When the walk sends more often than the script has entries, the last entry is repeated. That
    // is how one 401 stands for three refused keys.
    std::vector<ProviderResult> script;
    int wantSends;
    int wantRotations;
    std::string wantServer;
    std::vector<std::string> wantEvents;
  };
  // A refused or exhausted key may be the key's own trouble, so 401, 402 and 429 try the next one
  // until the keys run out: three keys give three sends and two rotations, then one failover. A
  // 500 says nothing about the key and goes straight to B, even with two keys left.
  const std::vector<Case> cases = {
      {"401 until the third key answers", 3, {Failed(401, "bad key"), Failed(401, "bad key"), OK("a")}, 3, 2, "A", {}},
      {"401 on every key", 3, {Failed(401, "bad key")}, 3, 2, "B", {"A/m -> B/m unusable"}},
      {"403 on a single key", 1, {Failed(403, "forbidden")}, 1, 0, "B", {"A/m -> B/m unusable"}},
      {"429 then the next key answers", 2, {Failed(429, "slow down"), OK("a")}, 2, 1, "A", {}},
      {"429 on both keys", 2, {Failed(429, "slow down")}, 2, 1, "B", {"A/m -> B/m rate-limited"}},
      {"402 on both keys", 2, {Failed(402, "payment required")}, 2, 1, "B", {"A/m -> B/m quota"}},
      {"500 does not rotate", 3, {Failed(500, "boom")}, 1, 0, "B", {"A/m -> B/m inconclusive"}},
  };
  for (const auto& c : cases) {
    Fresh();
    auto a = Add("A", "premium", c.keys);
    a->Script(c.script);
    Add("B", "premium")->Script({OK("b")});
    auto res = Send({E("A", "m"), E("B", "m")}, {}, Observed());
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res->Provider, c.wantServer) << c.name;
    EXPECT_EQ(a->sends(), c.wantSends) << c.name;
    EXPECT_EQ(a->rotations(), c.wantRotations) << c.name;
    // Changing keys within a provider is not a failover, so a case that ends on A reports nothing
    // and the others report a single step.
    EXPECT_EQ(events, c.wantEvents) << c.name;
    // The accepted key is noted only when its answer is used.
    EXPECT_EQ(a->accepted(), c.wantServer == "A" ? 1 : 0) << c.name;
  }
}

TEST_F(Walk, QuotaAndRateLimitFailuresGiveAllRoutesQuota) {
  struct Case {
    const char* name;
    ProviderResult a, b;
    bool wantQuota;
    std::string wantHead;
  };
  // The quota error needs both routes to have failed for quota or rate limits. A 400 counts when
  // its words say the quota is spent, while an empty answer or a 500 beside the 429 brings the
  // general error instead.
  const Case cases[] = {
      {"429 and 402", Failed(429, "slow down"), Failed(402, "payment required"), true,
       "all attempted routes were rate-limited or out of quota"},
      {"quota phrase without a quota status", Failed(400, "insufficient_quota"), Failed(429, "slow down"), true,
       "all attempted routes were rate-limited or out of quota"},
      {"429 and an empty answer", Failed(429, "slow down"), OK(" "), false, "no provider returned a usable answer"},
      {"429 and a server error", Failed(429, "slow down"), Failed(500, "boom"), false,
       "no provider returned a usable answer"},
  };
  for (const auto& c : cases) {
    Fresh();
    auto a = Add("A", "premium");
    a->Script({c.a});
    auto b = Add("B", "premium");
    b->Script({c.b});
    auto res = Send({E("A", "m"), E("B", "m")});
    ASSERT_FALSE(res) << c.name;
    const base::Error& err = res.error();
    EXPECT_TRUE(err.Message().starts_with("ai provider unavailable: " + c.wantHead + ": A ")) << err.Message();
    EXPECT_EQ(err.Is(ErrAllRoutesQuota), c.wantQuota) << c.name;
    EXPECT_TRUE(err.Is(ErrProviderUnavailable)) << c.name;
    // The very errors the providers returned can be found inside the combined one, so a caller can
    // still reach a route's own cause.
    EXPECT_TRUE(err.Is(c.a.Err)) << c.name;
    // An empty answer carries no error, which leaves nothing to look for.
    if (c.b.Err) {
      EXPECT_TRUE(err.Is(c.b.Err)) << c.name;
    }
  }
}

TEST_F(Walk, FailoverEventsArriveInOrderWithTheFailedRoutesClass) {
  Add("A", "premium")->Script({Failed(500, "boom")});
  Add("B", "premium")->Script({OK(" \t")});
  // The unsupported capability outweighs the 400 beside it: the walk goes on to the next route
  // instead of ending as it does for a faulty request.
  Add<ChatFakeProvider>("C", "premium")
      ->Script({ProviderResult{
          .HTTPStatus = 400, .UnsupportedCapability = "tools", .Err = base::Error::New("model rejects tools")}});
  // D refuses capacity and is skipped. The failure of C is therefore reported when E is
  // dispatched, as C/c -> E/e, and D does not appear in the list.
  Add<CapacityFakeProvider>("D", "premium", false);
  Add("E", "premium")->Script({Failed(429, "slow down")});
  Add("F", "premium")->Script({Failed(504, "gateway timeout")});
  Add("G", "premium")->Script({OK("g")});
  Add("H", "premium")->Script({Failed(500, "boom")});
  base::Context ctx = WithFailoverObserver({}, [this](const FailoverEvent& ev) {
    // Observers run outside the router's lock, so they may read it.
    EXPECT_FALSE(R().Stats().empty());
    events.push_back(ev.FromProvider + "/" + ev.FromModel + " -> " + ev.ToProvider + "/" + ev.ToModel + " " +
                     ev.Reason);
  });
  Request req;
  req.Messages = {ChatMessage{.Role = "user", .Content = "hi"}};
  auto res =
      Send({E("A", "a"), E("B", "b"), E("C", "c"), E("D", "d"), E("E", "e"), E("F", "f"), E("G", "g")}, req, ctx);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Provider, "G");
  EXPECT_EQ(events, (std::vector<std::string>{
                        "A/a -> B/b inconclusive",
                        "B/b -> C/c inconclusive",
                        "C/c -> E/e unsupported-capability",
                        "E/e -> F/f rate-limited",
                        "F/f -> G/g timeout",
                    }));
  // A failure that no later dispatch follows is never reported.
  events.clear();
  // H is the chain's one route: it fails, no dispatch follows, and the observer hears nothing.
  EXPECT_FALSE(Send({E("H", "h")}, req, ctx));
  EXPECT_TRUE(events.empty());
}

TEST_F(Walk, CapabilityMissChangesNoHealth) {
  auto a = Add<ChatFakeProvider>("A", "local");
  a->Script({ProviderResult{.HTTPStatus = 500, .UnsupportedCapability = "tools", .Err = base::Error::New("boom")}});
  Add("B", "premium")->Script({OK("b")});
  auto res = Send({E("A", "m"), E("B", "m")});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Provider, "B");
  // A server error of a local provider would cool it and count against its
  // breaker; as a capability miss it leaves the provider as it was.
  EXPECT_TRUE(R().RouteUsable("A", "m"));
  EXPECT_EQ(R().Stats().size(), 2u);
  for (const auto& s : R().Stats()) EXPECT_EQ(s.Cooldowns, 0) << s.Provider;
  // Still ranked as unused: the miss was recorded neither as a success nor as a failure, so A
  // keeps its place in later orders.
  EXPECT_EQ(partsOf(R()).steps.rankEntry(E("A", "m"), ""), kHealthUnused);
}

TEST_F(Walk, BadRequestEndsTheWalkWithItsOwnError) {
  auto a = Add("A", "premium");
  auto b = Add("B", "premium");
  // Kept in a variable because the check below compares the identity of the error, not its text.
  const ProviderResult bad = Failed(400, "messages: invalid");
  a->Script({bad});
  auto res = Send({E("A", "m"), E("B", "m")}, {}, Observed());
  ASSERT_FALSE(res);
  // The fault lies in the request, which another provider would refuse as well, so the provider's
  // error comes back as it is and not wrapped in the error for a failed chain.
  EXPECT_TRUE(res.error().SameAs(bad.Err));
  EXPECT_EQ(b->sends(), 0);
  EXPECT_TRUE(events.empty());

  // A 400 that blames the upstream fails over like any other failure.
  Fresh();
  Add("A", "premium")->Script({Failed(400, "tool call validation failed: lookup")});
  Add("B", "premium");
  res = Send({E("A", "m"), E("B", "m")}, {}, Observed());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Provider, "B");
  EXPECT_EQ(events, (std::vector<std::string>{"A/m -> B/m inconclusive"}));

  // So does a 400 that says the route's quota is spent.
  Fresh();
  Add("A", "premium")->Script({Failed(400, "You exceeded your current quota, please check your plan")});
  Add("B", "premium");
  res = Send({E("A", "m"), E("B", "m")}, {}, Observed());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Provider, "B");
  EXPECT_EQ(events, (std::vector<std::string>{"A/m -> B/m quota"}));
}

TEST_F(Walk, DegradedAnswerLastsUntilALaterDispatchFails) {
  struct Case {
    const char* name;
    std::optional<ProviderResult> b;  // none: B is cooling and skipped
    std::string want;                 // the answer's provider and content, or the error
  };
  // A degraded answer, text given without the tools asked for, is held back while the walk looks
  // for a better one. If B is skipped, A's text serves with its spaces kept. A dispatch of B that
  // fails or comes back empty drops it and the walk ends in an error, while a usable or degraded
  // answer from B takes its place.
  const Case cases[] = {
      {"later route skipped", std::nullopt, "A:   plain text "},
      {"later route fails", Failed(500, "boom"),
       "ai provider unavailable: no provider returned a usable answer: A unsupported request capability: tools; B "
       "refused with HTTP 500"},
      {"later route answers empty", OK(""),
       "ai provider unavailable: no provider returned a usable answer: A unsupported request capability: tools; B "
       "returned an empty response"},
      {"later route degraded too", Degraded("second"), "B: second"},
      {"later route answers", OK("full"), "B: full"},
  };
  for (const auto& c : cases) {
    Fresh();
    Add<ChatFakeProvider>("A", "premium")->Script({Degraded("  plain text ")});
    auto b = Add<ChatFakeProvider>("B", "premium");
    if (c.b) {
      b->Script({*c.b});
    } else {
      // B has to be passed over without a dispatch here, since a dispatch that fails would drop
      // the answer being held.
      R().CoolRoute("B", "m", seconds(30), "timeout");
    }
    Request req;
    req.Prompt = "hi";
    req.Tools = {Tool()};
    auto res = Send({E("A", "m"), E("B", "m")}, req);
    const std::string got = res ? res->Provider + ": " + res->Answer.Text : res.error().Message();
    EXPECT_EQ(got, c.want) << c.name;
    if (res) {
      // A degraded answer is text alone; a client must not be led to run a tool from it.
      EXPECT_TRUE(res->Answer.Calls.empty()) << c.name;
    }
  }

  // Tool calls beside a capability note are a full answer.
  Fresh();
  const AnswerCall call = testing::Call("f");
  Add<ChatFakeProvider>("A", "premium")
      ->Script({ProviderResult{.Answer = {.Calls = {call}}, .UnsupportedCapability = "tools"}});
  // B was not added for this case, so A's calls have to count as a complete answer in spite of the
  // capability note.
  auto res = Send({E("A", "m"), E("B", "m")}, Request{.Prompt = "hi", .Tools = {Tool()}});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Answer.Calls, (std::vector<AnswerCall>{call}));
}

// The reader leaves no NUL in an answer's text; a blank rule that looks
// past them still fails over from one that holds nothing else, and the
// text that serves goes on as it came, its white space kept.
TEST_F(Walk, EmptyAnswersFailOverAndTextGoesOnAsItCame) {
  auto a = Add("A", "premium");
  // The length is given because the text holds NUL characters: built from the pointer alone, the
  // string would end after the first space and test less than it seems to.
  a->Script({OK(std::string(" \0 \0\t", 5))});
  Add("B", "premium")->Script({OK("  hi there ")});
  auto res = Send({E("A", "m"), E("B", "m")}, {}, Observed());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Provider, "B");
  EXPECT_EQ(res->Answer.Text, "  hi there ");
  EXPECT_EQ(events, (std::vector<std::string>{"A/m -> B/m inconclusive"}));
  // The empty route cools for two minutes.
  EXPECT_FALSE(R().RouteUsable("A", "m"));
  // One second past the two minutes, so the check does not depend on whether the cooldown's last
  // instant still counts.
  clock.Advance(seconds(121));
  EXPECT_TRUE(R().RouteUsable("A", "m"));
}

// The blank rule decides whether a route answered, in the view of the
// client that asked: a function call without a name is nothing a client
// could run, nor is a call an Anthropic client cannot be shown as a
// tool_use block; a refusal is the model's answer, and an answer the
// budget cut is the answer the request asked for. Only an answer blank for
// every client cools its route: one blank in the request's view alone is
// the model's slip, on a route that serves a chat client.
TEST_F(Walk, OnlyABlankAnswerFailsOver) {
  // The call keeps its default, empty name and the text is empty too, so no client can use
  // anything in this answer.
  ProviderResult nameless = OK("");
  nameless.Answer.Calls = {AnswerCall{}};
  ProviderResult refused = OK("");
  refused.Answer.Refusal = "I can't help with that.";
  ProviderResult custom = OK("");
  // A call that is not a function call. A chat client can be shown it, but Anthropic's tool_use
  // block has no form for it.
  custom.Answer.Calls = {AnswerCall{.Type = "custom", .Function = false}};
  ProviderResult numbers = OK("");
  // The arguments "7" are valid JSON but not an object, and the input of a tool_use block has to
  // be one. The chat and Responses views hand arguments over as text and can carry it.
  numbers.Answer.Calls = {testing::Call("lookup", "7")};
  ProviderResult cut = OK("");
  // Reasoning without text, ended by "length": the model ran out of its budget while thinking.
  // Asking another route under the same budget would not be a better answer, so this one serves in
  // both views.
  cut.Answer.Reasoning = {{"reasoning_content", "Let me think"}};
  cut.Answer.FinishReason = "length";
  struct Case {
    const char* name;
    ProviderResult first;
    CallView view;
    std::string want;  // the provider that serves
    bool cools = false;  // A's route cools
  };
  // The same answer appears under several views to show that the view decides. A cooldown is
  // expected for the nameless call alone, which is blank for every client; where B serves because
  // of the Anthropic view, A stays usable.
  const std::vector<Case> cases = {
      {"a nameless function call only", nameless, CallView::Chat, "B", true},
      {"the same for an Anthropic client", nameless, CallView::Anthropic, "B", true},
      {"a refusal only", refused, CallView::Chat, "A"},
      {"a call of another type", custom, CallView::Chat, "A"},
      {"a call of another type for an Anthropic client", custom, CallView::Anthropic, "B"},
      {"a call whose arguments are a number", numbers, CallView::Chat, "A"},
      {"the same for a Responses client", numbers, CallView::Responses, "A"},
      {"the same for an Anthropic client", numbers, CallView::Anthropic, "B"},
      {"reasoning only, cut by the budget", cut, CallView::Chat, "A"},
      {"the same for an Anthropic client", cut, CallView::Anthropic, "A"},
  };
  for (const auto& c : cases) {
    Fresh();
    Add("A", "premium")->Script({c.first});
    Add("B", "premium")->Script({OK("from b")});
    auto res = Send({E("A", "m"), E("B", "m")}, Request{.Prompt = "hi", .Calls = c.view}, Observed());
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res->Provider, c.want) << c.name;
    // A failover is heard exactly when B serves, so an answer that was accepted must leave no
    // event behind.
    EXPECT_EQ(events.empty(), c.want == "A") << c.name;
    if (c.want == "A") {
      EXPECT_EQ(res->Answer.Refusal, c.first.Answer.Refusal) << c.name;
    }
    EXPECT_EQ(R().RouteUsable("A", "m"), !c.cools) << c.name;
  }
}

// The content filter's verdict is the answer to this request, even when it
// left nothing: no other route is asked and none cools.
TEST_F(Walk, AFilteredEmptyAnswerIsTheAnswer) {
  ProviderResult filtered = OK("");
  filtered.Answer.FinishReason = "content_filter";
  Add("A", "premium")->Script({filtered});
  auto b = Add("B", "premium");
  auto res = Send({E("A", "m"), E("B", "m")}, Request{.Prompt = "hi", .Tools = {Tool()}}, Observed());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Provider, "A");
  EXPECT_EQ(res->Answer.Text, "");
  EXPECT_EQ(res->Answer.FinishReason, "content_filter");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(b->sends(), 0);
  EXPECT_TRUE(R().RouteUsable("A", "m"));
}

// A blank answer's cooldown records its reason too, so the route never
// reads as held for an older one.
TEST_F(Walk, ABlankAnswersCooldownRecordsItsReason) {
  Add("A", "premium")->Script({OK(" ")});
  Add("B", "premium")->Script({OK("hi")});
  // Plants an older reason and lets it lapse. If the blank answer cooled the route without a
  // reason of its own, "quota" would still be read back at the end.
  R().CoolRoute("A", "m", seconds(1), "quota");
  clock.Advance(seconds(2));
  // Without this the walk might skip A as still cooling, and the blank answer under test would not
  // be produced.
  ASSERT_TRUE(R().RouteUsable("A", "m"));
  auto res = Send({E("A", "m"), E("B", "m")});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Provider, "B");
  EXPECT_FALSE(R().RouteUsable("A", "m"));
  EXPECT_EQ(R().RouteCooldownReason("A", "m"), "inconclusive");
}

TEST_F(Walk, SuccessReportsTheRouteAndClosesTheBreaker) {
  auto local = Add("Local", "local", 2);
  // The fields get different numbers, so a value copied into the wrong field of the response shows
  // up.
  ProviderResult answer = OK("answer");
  answer.Answer.Usage.PromptTokens = 11;
  answer.Answer.Usage.CompletionTokens = 7;
  answer.Answer.Usage.CachedPromptTokens = 5;
  answer.Answer.Usage.CacheCreationTokens = 3;
  answer.DurationMs = 42;
  answer.CostUSD = 0.25;
  answer.Answer.Reasoning = {{"reasoning_content", "thought"}};
  local->Script({answer});
  // One failure, below the threshold, leaves the breaker closed but its count at one; the success
  // that follows has to bring it back to zero.
  partsOf(R()).health.BreakerFailure("Local", seconds(20));
  // "auto" is an alias and not a real model name, so the route's own model, qwen, is the one sent.
  auto res = Send({E("Local", "qwen")}, Request{.Model = "auto"});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Provider, "Local");
  EXPECT_EQ(res->Model, "qwen");
  EXPECT_EQ(res->Tier, "local");
  EXPECT_EQ(res->Answer.Usage.PromptTokens, 11);
  EXPECT_EQ(res->Answer.Usage.CompletionTokens, 7);
  EXPECT_EQ(res->Answer.Usage.CachedPromptTokens, std::optional<int64_t>(5));
  EXPECT_EQ(res->Answer.Usage.CacheCreationTokens, std::optional<int64_t>(3));
  EXPECT_EQ(res->DurationMs, 42);
  EXPECT_DOUBLE_EQ(res->CostUSD, 0.25);
  EXPECT_EQ(res->Answer.Reasoning, (JSONMap{{"reasoning_content", "thought"}}));
  EXPECT_EQ(local->accepted(), 1);
  // The success is also written to the provider's health, which puts it ahead of unused providers
  // on its rung in later walks.
  EXPECT_EQ(partsOf(R()).steps.rankEntry(E("Local", "qwen"), ""), kHealthLastOK);
  // Two breaker failures now would open it only if the earlier one still
  // counted: the success has reset the count.
  partsOf(R()).health.BreakerFailure("Local", seconds(20));
  partsOf(R()).health.BreakerFailure("Local", seconds(20));
  EXPECT_EQ(R().CircuitStateOf("Local"), CircuitState::Closed);

  // A request model that is not an alias replaces the route's model.
  local->Script({OK("x")});
  // The model is trimmed before use: the provider is asked for "llama", and the response names it
  // the same way.
  res = Send({E("Local", "qwen")}, Request{.Model = " llama "});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Model, "llama");
  EXPECT_EQ(local->models().back(), "llama");
}

// ---------------------------------------------------------------------------
// The mend: a half-open probe taken by a dispatch is freed on every way out.

TEST_F(Walk, ProbeTicketIsReleasedOnEveryWayOut) {
  struct Case {
    const char* name;
    Chain chain;
    std::vector<ProviderResult> script;
    bool cancelOnSend;
    int wantSends;
  };
  // The 409, the degraded text and the empty answer neither close nor reopen the breaker, so the
  // ticket has to be handed back by the walk itself. In the last case that must happen before the
  // chain's second route, or P would refuse it and the count would stay at 1 instead of 2.
  const std::vector<Case> cases = {
      {"a request fault ends the walk", {E("P", "m"), E("Q", "m")}, {Failed(400, "messages: invalid")}, false, 1},
      {"the context ends before the next route", {E("P", "m"), E("Q", "m")}, {Failed(409, "conflict")}, true, 1},
      {"the chain ends after a failure", {E("P", "m")}, {Failed(409, "conflict")}, false, 1},
      {"the chain ends with a degraded answer", {E("P", "m")}, {Degraded("text")}, false, 1},
      {"the chain ends after an empty answer without model", {E("P", "")}, {OK("")}, false, 1},
      {"the next route of the same provider", {E("P", "m"), E("P", "m2")}, {Failed(409, "conflict")}, false, 2},
  };
  for (const auto& c : cases) {
    Fresh();
    auto p = Add<ChatFakeProvider>("P", "premium");
    auto q = Add("Q", "premium");
    p->Script(c.script);
    // Open P's breaker and let its window pass: the next admission takes
    // the one half-open probe.
    for (int i = 0; i < cbFailureThreshold; ++i) partsOf(R()).health.BreakerFailure("P", seconds(60));
    // One second past the 60 for which the breaker was opened. Sooner, P would count as held and
    // its probe would not be taken.
    clock.Advance(seconds(61));
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // Cancels while P is being asked, so the walk finds its context ended before it gets to Q.
    if (c.cancelOnSend) p->OnSend([cancel = cancel](const base::Context&) { cancel(); });

    auto res = Send(c.chain, {}, ctx);
    if (c.cancelOnSend) {
      ASSERT_FALSE(res) << c.name;
      // An ended context comes back as its own error, not as the failure of the chain.
      EXPECT_TRUE(res.error().SameAs(base::ErrContextCanceled)) << c.name << ": " << res.error().Message();
    }
    EXPECT_EQ(p->sends(), c.wantSends) << c.name;
    EXPECT_EQ(q->sends(), 0) << c.name;
    // Nothing settled the probe, so the breaker is still half-open, but the
    // probe is back: the provider admits the next request.
    EXPECT_EQ(R().CircuitStateOf("P"), CircuitState::HalfOpen) << c.name;
    // Asks for another model so that a cooldown on the first route cannot be mistaken for a probe
    // that was not returned.
    EXPECT_TRUE(R().RouteUsable("P", "other")) << c.name;
    // Removes the hook and the failing script, so the next send shows whether P is admitted and
    // nothing else.
    p->OnSend(nullptr);
    p->Script({OK("again")});
    res = Send({E("P", "other")});
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res->Answer.Text, "again") << c.name;
  }
}

// ---------------------------------------------------------------------------
// Ends of a walk

TEST_F(Walk, EveryChainFailureWrapsProviderUnavailable) {
  struct Case {
    const char* name;
    // Runs after Fresh, because it may add providers and cool routes on the new router, and
    // returns the chain to send.
    std::function<Chain(Walk&)> setup;
    std::string want;
  };
  // An empty router is reported before the chain is looked at, and an empty chain before any route
  // is. A provider's name is quoted as the chain writes it, so " Ghost AI" leaves two spaces in
  // the text. The last case mixes an HTTP status, a failure without one, a spending cap and an
  // unconfigured provider in one message.
  const std::vector<Case> cases = {
      {"no providers at all", [](Walk&) { return Chain{E("A", "m")}; },
       "ai provider unavailable: no providers configured"},
      {"empty chain",
       [](Walk& t) {
         t.Add("A", "premium");
         return Chain{};
       },
       "ai provider unavailable: no providers in chain"},
      {"provider not configured",
       [](Walk& t) {
         t.Add("A", "premium");
         return Chain{E(" Ghost AI", "m")};
       },
       "ai provider unavailable: no provider was dispatched:  Ghost AI not configured"},
      {"every route cooling",
       [](Walk& t) {
         t.Add("A", "premium");
         // Waiting is turned off, or the cooldown of 30 seconds would be waited out and the case
         // would end in an answer.
         t.R().SetCooldownWait(base::Duration(-1));
         t.R().CoolRoute("A", "m", seconds(30), "timeout");
         return Chain{E("A", "m")};
       },
       "ai provider unavailable: no provider was dispatched: every route is cooling, soonest available in 30s, and "
       "waiting is disabled: A skipped: in cooldown or circuit open (timeout)"},
      {"cloud ban",
       [](Walk& t) {
         t.Add("A", "premium");
         return Chain{E("A", "m")};
       },
       "ai provider unavailable: no_local_provider_available"},
      {"failures of every kind",
       [](Walk& t) {
         t.Failing("A", Failed(502, "bad gateway"));
         t.Failing("B", Failed(0, "dial: connection refused"));
         t.Failing("C", Failed(402, "spending limit reached"));
         return Chain{E("A", "m"), E("B", "m"), E("C", "m"), E("Ghost", "m")};
       },
       "ai provider unavailable: no provider returned a usable answer: A refused with HTTP 502; B failed: dial: "
       "connection refused; C key spending cap reached (raise the key's limit); Ghost not configured"},
  };
  for (const auto& c : cases) {
    Fresh();
    const Chain chain = c.setup(*this);
    // The ban is switched on by the case's name, so renaming that case here or in the table alone
    // would send its request without the ban.
    const bool ban = std::string_view(c.name) == "cloud ban";
    auto res = Send(chain, Request{.Prompt = "hi", .NoCloudAllowed = ban});
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Message(), c.want) << c.name;
    EXPECT_TRUE(res.error().Is(ErrProviderUnavailable)) << c.name;
    // Every dispatched route's own error is found too.
    for (const auto& err : scripted) EXPECT_TRUE(res.error().Is(err)) << c.name << ": " << err.Message();
  }
}

TEST_F(Walk, ContextThatEndsStopsTheWalk) {
  auto a = Add("A", "premium");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled before the send, so the walk has to look at the context before its first dispatch.
  cancel();
  auto res = Send({E("A", "m")}, {}, ctx);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().SameAs(base::ErrContextCanceled));
  EXPECT_EQ(a->sends(), 0);

  // Ended while the walk waits for a cooling chain.
  R().SetCooldownWait(minutes(1));
  R().CoolRoute("A", "m", seconds(30), "timeout");
  res = Send({E("A", "m")}, {}, ctx);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().SameAs(base::ErrContextCanceled));
  // The wait was begun once and returned the context's error, which ends the walk without another
  // look at the route.
  EXPECT_EQ(pauses.size(), 1u);
}

// ---------------------------------------------------------------------------
// Cost, usage, use cases

TEST_F(Walk, AnswerCostPrefersTheReportedCost) {
  struct Case {
    const char* name;
    std::function<void(Walk&)> add;
    double reported;
    double want;
  };
  // A reported cost other than zero wins. Otherwise the provider's own price applies: 150 tokens
  // at 0.001 give 0.15. Next come metadata prices per million tokens: 100 at 2000 make 0.2 and 50
  // at 4000 make 0.2, together 0.4. With no price known the cost stays 0.
  const std::vector<Case> cases = {
      {"provider's own price", [](Walk& t) { t.Add<CostFakeProvider>("A", "premium", 0.001); }, 0, 0.15},
      {"reported cost kept", [](Walk& t) { t.Add<CostFakeProvider>("A", "premium", 0.001); }, 0.5, 0.5},
      {"metadata prices",
       [](Walk& t) {
         t.Add("A", "premium");
         t.R().SetProviderMeta("a", ProviderMeta{.CostPerMillionInput = 2000, .CostPerMillionOutput = 4000});
       },
       0, 0.4},
      {"no price at all", [](Walk& t) { t.Add("A", "premium"); }, 0, 0},
  };
  for (const auto& c : cases) {
    Fresh();
    c.add(*this);
    ProviderResult r = OK("x");
    r.Answer.Usage.PromptTokens = 100;
    r.Answer.Usage.CompletionTokens = 50;
    r.CostUSD = c.reported;
    // The fake with a price is a FakeProvider too, so this cast reaches the script whichever kind
    // the case has added.
    dynamic_cast<FakeProvider*>(providers[0].get())->Script({r});
    auto res = Send({E("A", "m")});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_DOUBLE_EQ(res->CostUSD, c.want) << c.name;
  }
}

TEST_F(Walk, UsageTallyCountsEveryAttemptByMonth) {
  auto a = Add("A", "premium");
  ProviderResult fail = Failed(500, "boom");
  fail.Answer.Usage.PromptTokens = 10;
  ProviderResult ok = OK("x");
  ok.Answer.Usage.PromptTokens = 100;
  ok.Answer.Usage.CompletionTokens = 50;
  a->Script({fail, ok});
  // One hour before the month ends on the fake clock, so that the two hours added later carry the
  // tally into December.
  clock.Set(base::Time(std::chrono::sys_days{std::chrono::November / 30 / 2026} + std::chrono::hours(23)));
  EXPECT_FALSE(Send({E("A", "m")}));
  // Uses another model, since the failure just before may have left the route A/m cooling.
  EXPECT_TRUE(Send({E("A", "m2")}));
  usageBucket u = partsOf(R()).health.UsageOf(" a ");
  EXPECT_EQ(u.month, "2026-11");
  // The failed attempt counts as well: 10 and 100 prompt tokens make 110, and both requests are
  // tallied. The provider is found under " a " too.
  EXPECT_EQ(u.promptTokens, 110);
  EXPECT_EQ(u.completionTokens, 50);
  EXPECT_EQ(u.requests, 2);

  clock.Advance(std::chrono::hours(2));
  EXPECT_TRUE(Send({E("A", "m3")}));
  u = partsOf(R()).health.UsageOf("A");
  EXPECT_EQ(u.month, "2026-12");
  // The new month starts from zero, so it holds the third send alone. That send gets the script's
  // last result again, with its 100 prompt tokens.
  EXPECT_EQ(u.promptTokens, 100);
  EXPECT_EQ(u.requests, 1);
}

// A provider other than the OpenAI-compatible one may hand any count over:
// the month's tally stops at its cap instead of overflowing.
TEST_F(Walk, UsageTallySaturatesInsteadOfOverflowing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  auto a = Add("A", "premium");
  ProviderResult small = OK("x");
  small.Answer.Usage.PromptTokens = 10;
  small.Answer.Usage.CompletionTokens = 10;
  ProviderResult huge = OK("y");
  huge.Answer.Usage.PromptTokens = kMax;
  // Added to the 10 already counted, this would pass the largest value by 7, and signed overflow
  // is undefined in C++. The third send then adds to a tally that is already full, which must hold
  // as well.
  huge.Answer.Usage.CompletionTokens = kMax - 3;
  a->Script({small, huge, small});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Send({E("A", "m")}));
  const usageBucket u = partsOf(R()).health.UsageOf("A");
  EXPECT_EQ(u.promptTokens, kMax);
  EXPECT_EQ(u.completionTokens, kMax);
  EXPECT_EQ(u.requests, 3);
}

// Gives a chain for one use case and an empty list for the others, so a single source shows both
// its precedence and the fall back to the router's table.
class FixedChains : public ChainSource {
 public:
  std::vector<ChainEntry> ChainForUseCase(const std::string& useCase) override {
    if (useCase == "vastolin") return {E("C", "c")};
    return {};
  }
};

TEST_F(Walk, SendResolvesTheUseCasesChain) {
  Add("A", "premium")->Script({OK("from a")});
  auto b = Add("B", "premium");
  b->Script({OK("from b")});
  Add("C", "premium")->Script({OK("from c")});
  // Set before the first use of R(), which passes the table to the router it builds.
  chains = {{"junior_chat", {E("A", "a")}}, {"vastolin", {E("B", "b")}}};
  struct Case {
    std::string useCase;
    std::string want;
  };
  // The use case is trimmed and matched whatever its case, so " Vastolin " finds its chain. An
  // empty or unknown one takes the chain of junior_chat.
  const Case table[] = {{" Vastolin ", "from b"}, {"", "from a"}, {"other", "from a"}};
  for (const auto& c : table) {
    auto res = R().Send({}, Request{.UseCase = c.useCase, .Prompt = "hi"});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Answer.Text, c.want) << c.useCase;
  }
  // The short form takes a use case and a prompt and gives back the text alone, without provider,
  // usage or cost.
  auto text = R().SendRequest({}, "vastolin", "hello");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "from b");
  EXPECT_EQ(b->prompts().back(), "hello");

  // A chain source answers first; an empty answer leaves the table's chain.
  R().SetChainSource(std::make_shared<FixedChains>());
  EXPECT_EQ(R().SendRequest({}, "vastolin", "x").value_or(""), "from c");
  EXPECT_EQ(R().SendRequest({}, "junior_chat", "x").value_or(""), "from a");

  // Messages to a provider without chat support go as one prompt.
  Request req;
  req.UseCase = "junior_chat";
  req.Messages = {ChatMessage{.Role = "system", .Content = "be brief"}, ChatMessage{.Role = "user", .Content = "hi"}};
  auto a = std::dynamic_pointer_cast<FakeProvider>(providers[0]);
  ASSERT_TRUE(R().Send({}, req));
  // The contents are joined by a line break in message order, and the roles are left out.
  EXPECT_EQ(a->prompts().back(), "be brief\nhi");
}

TEST(Router, WithoutProvidersEverySendRefuses) {
  // The table does hold a chain for this use case, which shows that the lack of providers is what
  // gets reported.
  auto r = NewLLMRouter({}, {{"junior_chat", {E("A", "a")}}});
  auto res = r->Send({}, Request{.Prompt = "hi"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "ai provider unavailable: no providers configured");
  EXPECT_TRUE(res.error().Is(ErrProviderUnavailable));
  auto text = r->SendRequest({}, "junior_chat", "hi");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Is(ErrProviderUnavailable));
  // A use case without a chain of its own and no default: an empty chain.
  auto r2 = NewLLMRouter({std::make_shared<FakeProvider>("A", "premium")}, {});
  res = r2->Send({}, Request{.UseCase = "x", .Prompt = "hi"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "ai provider unavailable: no providers in chain");
}

}  // namespace
}  // namespace vastolin::ai
