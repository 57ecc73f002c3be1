#include "net/disconnect_monitor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vastolin::net::internal {
namespace {

using namespace std::chrono_literals;

struct socketPair {
  int ours = -1;
  int peer = -1;
  socketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
  }
  ~socketPair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
};

bool ended(const base::Context& ctx) { return ctx.Err().Is(base::ErrContextCanceled); }

TEST(DisconnectMonitorTest, CancelsWhenThePeerClosesNotWhenItSends) {
  auto m = DisconnectMonitor::Start();
  ASSERT_TRUE(m);
  socketPair s;
  auto req = base::WithCancel(base::Context());
  const auto id = (*m)->Watch(s.ours, req.cancel);
  ASSERT_EQ(::write(s.peer, "x", 1), 1);
  EXPECT_FALSE(req.ctx.WaitFor(50ms));
  ::close(s.peer);
  s.peer = -1;
  EXPECT_TRUE(req.ctx.WaitFor(5s));
  EXPECT_TRUE(ended(req.ctx));
  (*m)->Unwatch(id);  // after the cancel: harmless
}

// The fd number of an unwatched socket is reused by the next connection;
// the old registration must not act on the new one, and the new one must
// be watched on its own.
TEST(DisconnectMonitorTest, AnUnwatchedFdNumberServesTheNextConnection) {
  auto m = DisconnectMonitor::Start();
  ASSERT_TRUE(m);
  auto first = base::WithCancel(base::Context());
  int firstFd;
  {
    socketPair s;
    firstFd = s.ours;
    (*m)->Unwatch((*m)->Watch(s.ours, first.cancel));
  }  // both ends closed after the unwatch
  socketPair next;
  ASSERT_TRUE(next.ours == firstFd || next.peer == firstFd);
  auto second = base::WithCancel(base::Context());
  const auto id = (*m)->Watch(next.ours, second.cancel);
  EXPECT_FALSE(second.ctx.WaitFor(50ms));
  ::close(next.peer);
  next.peer = -1;
  EXPECT_TRUE(second.ctx.WaitFor(5s));
  EXPECT_FALSE(ended(first.ctx));
  (*m)->Unwatch(id);
}

TEST(DisconnectMonitorTest, ManyWatchesAndAStopWithSomeStillWatched) {
  auto m = DisconnectMonitor::Start();
  ASSERT_TRUE(m);
  auto req = base::WithCancel(base::Context());
  for (int i = 0; i < 1000; ++i) {
    socketPair s;
    (*m)->Unwatch((*m)->Watch(s.ours, req.cancel));
  }
  socketPair kept;
  (*m)->Watch(kept.ours, req.cancel);
  m->reset();  // stops with a registration left
  EXPECT_FALSE(ended(req.ctx));
}

}  // namespace
}  // namespace vastolin::net::internal
