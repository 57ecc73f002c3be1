/*
 * Exercises the record one walk keeps of providers that refused it. Each note takes a provider
 * name, a failure class and a status, and those two together decide the reason a later lookup
 * gives, or that there is none. The record travels down the contexts as one shared object, so a
 * refusal noted under a group context is visible from the walk above it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "gateway/planning/walk_refusals.h"

namespace vastolin::gateway {
namespace {

TEST(WalkRefusals, ReasonsByOutcome) {
  using ai::FailureClass;
  walkRefusals w;
  EXPECT_FALSE(w.any());
  w.note("a", FailureClass::Unusable, 401);
  w.note("b", FailureClass::Quota, 402);
  w.note("c", FailureClass::RateLimited, 429);
  w.note("f", FailureClass::KeyCap, 402);
  w.note("g", FailureClass::Quota, 403);
  // None of these refuses the provider for the rest of the walk.
  w.note("d", FailureClass::ServerError, 500);
  // The class alone does not decide: Unusable with 401 gave "no_key" above, while Unusable with
  // 404 leaves the provider open to the walk.
  w.note("h", FailureClass::Unusable, 404);
  w.note("i", FailureClass::RequestFault, 400);
  EXPECT_TRUE(w.any());
  EXPECT_EQ(w.reason("a"), "no_key");
  EXPECT_EQ(w.reason("b"), "out_of_quota");
  EXPECT_EQ(w.reason("c"), "cooling");
  EXPECT_EQ(w.reason("f"), "out_of_quota");
  EXPECT_EQ(w.reason("g"), "out_of_quota");
  for (const char* p : {"d", "h", "i"}) EXPECT_FALSE(w.refused(p)) << p;
  EXPECT_EQ(w.reason("e"), "");
  EXPECT_FALSE(w.refused("e"));
}

TEST(WalkRefusals, LaterNoteWinsAndNamesAreExact) {
  walkRefusals w;
  w.note("Router-2", ai::FailureClass::RateLimited, 429);
  w.note("Router-2", ai::FailureClass::Quota, 402);
  EXPECT_EQ(w.reason("Router-2"), "out_of_quota");
  EXPECT_TRUE(w.refused("Router-2"));
  EXPECT_FALSE(w.refused("router-2"));
  EXPECT_FALSE(w.refused(" Router-2"));
}

TEST(WalkRefusals, TravelInTheContext) {
  base::Context plain;
  // Without a record the lookup gives null, and both helpers must take that null as "nothing
  // refused".
  EXPECT_EQ(walkRefusalsIn(plain), nullptr);
  EXPECT_FALSE(refusedInWalk(walkRefusalsIn(plain), "a"));
  EXPECT_EQ(refusalReason(walkRefusalsIn(plain), "a"), "");

  auto record = std::make_shared<walkRefusals>();
  base::Context walk = withWalkRefusals(plain, record);
  auto [group, cancel] = base::WithCancel(walk);
  // A group context below the walk sees the same record.
  walkRefusalsIn(group)->note("a", ai::FailureClass::Unusable, 401);
  EXPECT_EQ(refusalReason(walkRefusalsIn(walk), "a"), "no_key");
  EXPECT_TRUE(refusedInWalk(record.get(), "a"));
  EXPECT_EQ(walkRefusalsIn(plain), nullptr);
  cancel();
}

}  // namespace
}  // namespace vastolin::gateway
