#include "ai/stream_idle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vastolin::ai {
namespace {

using namespace std::chrono_literals;

TEST(StreamIdleGuardTest, ExpiresWithoutProgress) {
  const auto start = std::chrono::steady_clock::now();
  auto g = NewStreamIdleGuard(base::Context(), 100ms);
  ASSERT_TRUE(g->Context().WaitFor(20s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(g->TimedOut());
  EXPECT_TRUE(g->Context().Err().Is(base::ErrContextCanceled));
  g->Close();
  EXPECT_TRUE(g->TimedOut());
}

TEST(StreamIdleGuardTest, ProgressRestartsTheLimit) {
  auto g = NewStreamIdleGuard(base::Context(), 1s);
  // Steady progress for well over the limit keeps the attempt alive.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    g->Progress();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(g->TimedOut());
  EXPECT_FALSE(g->Context().Done());
  // Once progress stops, the limit runs out.
  ASSERT_TRUE(g->Context().WaitFor(20s));
  EXPECT_TRUE(g->TimedOut());
}

TEST(StreamIdleGuardTest, CloseAndTheParentEndItWithoutATimeOut) {
  {
    auto [parent, cancel] = base::WithCancel(base::Context());
    auto g = NewStreamIdleGuard(parent, 0s);  // the default limit, far away
    g->Close();
    EXPECT_TRUE(g->Context().Done());
    EXPECT_FALSE(g->TimedOut());
    EXPECT_FALSE(parent.Done());
    g->Close();  // idempotent
  }
  {
    auto [parent, cancel] = base::WithCancel(base::Context());
    auto g = NewStreamIdleGuard(parent, 60s);
    cancel();
    ASSERT_TRUE(g->Context().WaitFor(20s));
    EXPECT_FALSE(g->TimedOut());
  }  // the destructor closes
}

}  // namespace
}  // namespace vastolin::ai
