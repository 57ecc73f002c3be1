/*
 * Tests the bookkeeping a capability store keeps for tool probes: a daily count of reserved spend,
 * a stop record for a provider, and the times of the last and next sweep. The store reads the
 * fixture's clock, so advancing that clock is what starts a new day. The fixture's write count
 * tells a call that reached the file from one that changed nothing.
 */
#include "gateway/capabilities/probe_bookkeeping.h"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "gateway/capabilities/capabilities_file.h"
#include "gateway/capabilities/store_fixture.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::At;
using testing::StoreTest;
using vastolin::testing::TempDir;

TEST_F(StoreTest, DailySpendCounter) {
  TempDir dir;
  auto caps = Store(dir.Join(std::string(kCapabilitiesFileName)));
  // Two minutes before midnight UTC, so the three minutes added below cross into the next day.
  clock_.Set(At("2031-11-07T23:58:00Z"));
  // Reserved as "P" but read back as "p" and " p ": the counter's key ignores case and outer
  // blanks.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(caps->probes().reserveSpend("P", 10)) << i;
  const int writes = Writes();
  EXPECT_FALSE(caps->probes().reserveSpend("p", 10));
  EXPECT_EQ(Writes(), writes);  // a refusal writes nothing
  EXPECT_EQ(caps->probes().spendToday(" p "), 10);
  EXPECT_EQ(caps->probes().today(), "2031-11-07");

  clock_.Advance(3min);
  EXPECT_EQ(caps->probes().today(), "2031-11-08");
  EXPECT_EQ(caps->probes().spendToday("p"), 0);
  EXPECT_TRUE(caps->probes().reserveSpend("p", 10));
  EXPECT_EQ(caps->probes().spendToday("p"), 1);

  // A limit of zero or below refuses even the first reservation and leaves the count at 0.
  EXPECT_FALSE(caps->probes().reserveSpend("q", 0));
  EXPECT_FALSE(caps->probes().reserveSpend("q", -3));
  EXPECT_EQ(caps->probes().spendToday("q"), 0);
}

TEST_F(StoreTest, ProbeStopsAndSweepTimes) {
  TempDir dir;
  auto caps = Store(dir.Join(std::string(kCapabilitiesFileName)));
  EXPECT_FALSE(caps->probes().probeStop("p").has_value());
  caps->probes().markProbeStop("P", "stopped_out_of_balance");
  EXPECT_EQ(caps->probes().probeStop(" p "), (probeStopRecord{"stopped_out_of_balance", clock_.Now()}));
  EXPECT_THAT(LinesWith("tool probe stopped"),
              ElementsAre(HasSubstr("tool probe stopped provider=p reason=stopped_out_of_balance")));

  caps->probes().clearProbeStop("p");
  EXPECT_FALSE(caps->probes().probeStop("p").has_value());
  const int writes = Writes();
  // Clearing a stop that is already gone must not write the file again.
  caps->probes().clearProbeStop("p");
  EXPECT_EQ(Writes(), writes);

  EXPECT_FALSE(caps->probes().lastSweep().has_value());
  caps->probes().setSweepTimes(At("2031-11-07T05:00:00Z"), At("2031-11-08T05:00:00Z"));
  EXPECT_EQ(caps->probes().lastSweep(), At("2031-11-07T05:00:00Z"));
  EXPECT_EQ(caps->probes().nextSweep(), At("2031-11-08T05:00:00Z"));
}

}  // namespace
}  // namespace vastolin::gateway
