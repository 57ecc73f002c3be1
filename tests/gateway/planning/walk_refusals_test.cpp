#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "gateway/planning/walk_refusals.h"

namespace vastolin::gateway {
namespace {

TEST(WalkRefusals, ReasonsByStatus) {
  walkRefusals w;
  EXPECT_FALSE(w.any());
  w.note("a", 401);
  w.note("b", 402);
  w.note("c", 429);
  w.note("d", 500);
  EXPECT_TRUE(w.any());
  EXPECT_EQ(w.reason("a"), "no_key");
  EXPECT_EQ(w.reason("b"), "out_of_quota");
  EXPECT_EQ(w.reason("c"), "cooling");
  EXPECT_EQ(w.reason("d"), "cooling");
  EXPECT_EQ(w.reason("e"), "");
  EXPECT_FALSE(w.refused("e"));
}

TEST(WalkRefusals, LaterNoteWinsAndNamesAreExact) {
  walkRefusals w;
  w.note("Router-2", 429);
  w.note("Router-2", 402);
  EXPECT_EQ(w.reason("Router-2"), "out_of_quota");
  EXPECT_TRUE(w.refused("Router-2"));
  EXPECT_FALSE(w.refused("router-2"));
  EXPECT_FALSE(w.refused(" Router-2"));
}

TEST(WalkRefusals, TravelInTheContext) {
  base::Context plain;
  EXPECT_EQ(walkRefusalsIn(plain), nullptr);
  EXPECT_FALSE(refusedInWalk(walkRefusalsIn(plain), "a"));
  EXPECT_EQ(refusalReason(walkRefusalsIn(plain), "a"), "");

  auto record = std::make_shared<walkRefusals>();
  base::Context walk = withWalkRefusals(plain, record);
  auto [group, cancel] = base::WithCancel(walk);
  // A group context below the walk sees the same record.
  walkRefusalsIn(group)->note("a", 401);
  EXPECT_EQ(refusalReason(walkRefusalsIn(walk), "a"), "no_key");
  EXPECT_TRUE(refusedInWalk(record.get(), "a"));
  EXPECT_EQ(walkRefusalsIn(plain), nullptr);
  cancel();
}

}  // namespace
}  // namespace vastolin::gateway
