#include "net/disconnect_monitor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vastolin::net::internal {
namespace {

using namespace std::chrono_literals;

// How long a departure may take to be noticed: only a monitor that never
// notices waits it out, whatever the load of the machine.
constexpr auto kNoticed = 30s;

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
  void closePeer() {
    ::close(peer);
    peer = -1;
  }
};

bool ended(const base::Context& ctx) { return ctx.Err().Is(base::ErrContextCanceled); }

TEST(DisconnectMonitorTest, CancelsWhenThePeerClosesNotWhenItSends) {
  auto m = DisconnectMonitor::Start();
  ASSERT_TRUE(m);
  socketPair s;
  auto req = base::WithCancel(base::Context());
  const auto id = (*m)->Add(s.ours);
  ASSERT_NE(id, 0u);
  (*m)->Arm(id, req.cancel);
  ASSERT_EQ(::write(s.peer, "x", 1), 1);
  EXPECT_FALSE(req.ctx.WaitFor(50ms));
  s.closePeer();
  EXPECT_TRUE(req.ctx.WaitFor(kNoticed));
  EXPECT_TRUE(ended(req.ctx));
  (*m)->Disarm(id);  // after the cancel: harmless
  (*m)->Remove(id);
}

// The next request's bytes arrive on the connection while a request runs
// (pipelined) or while none does (the server is about to read them): the
// monitor must take neither for a departure. A second connection whose
// peer closes afterwards shows when the monitor has looked at both; the
// events of one epoll set come out in the order the sockets became ready.
TEST(DisconnectMonitorTest, ANextRequestArrivingIsNoDeparture) {
  auto m = DisconnectMonitor::Start();
  ASSERT_TRUE(m);
  for (const bool armed : {true, false}) {
    SCOPED_TRACE(armed ? "while a request runs" : "between requests");
    socketPair kept, leaving;
    const auto keptID = (*m)->Add(kept.ours);
    const auto leavingID = (*m)->Add(leaving.ours);
    auto running = base::WithCancel(base::Context());
    auto sentinel = base::WithCancel(base::Context());
    if (armed) (*m)->Arm(keptID, running.cancel);
    (*m)->Arm(leavingID, sentinel.cancel);
    ASSERT_EQ(::write(kept.peer, "GET / HTTP/1.1\r\n\r\n", 18), 18);
    leaving.closePeer();
    ASSERT_TRUE(sentinel.ctx.WaitFor(kNoticed));
    // Arming after the bytes came finds the connection still there.
    if (!armed) (*m)->Arm(keptID, running.cancel);
    EXPECT_FALSE(ended(running.ctx));
    // And it is still watched: its own departure ends the request.
    kept.closePeer();
    EXPECT_TRUE(running.ctx.WaitFor(kNoticed));
    (*m)->Remove(keptID);
    (*m)->Remove(leavingID);
  }
}

// A peer that leaves while no request is armed (between two requests) is
// remembered: the disarmed request's callback is never called, and the
// next request to arm ends, whether the monitor noticed before or after.
TEST(DisconnectMonitorTest, ADepartureBetweenRequestsEndsTheNextOneOnly) {
  auto m = DisconnectMonitor::Start();
  ASSERT_TRUE(m);
  socketPair s;
  const auto id = (*m)->Add(s.ours);
  auto first = base::WithCancel(base::Context());
  (*m)->Arm(id, first.cancel);
  (*m)->Disarm(id);
  s.closePeer();
  auto next = base::WithCancel(base::Context());
  (*m)->Arm(id, next.cancel);
  EXPECT_TRUE(next.ctx.WaitFor(kNoticed));
  EXPECT_FALSE(ended(first.ctx));
  // Once known gone, every later request ends as it arms.
  auto later = base::WithCancel(base::Context());
  (*m)->Disarm(id);
  (*m)->Arm(id, later.cancel);
  EXPECT_TRUE(ended(later.ctx));
  (*m)->Remove(id);
}

// A departure is reported once: the callback runs once however the peer
// leaves (a close after data, a reset), and a connection that left while
// nothing was armed does not keep the monitor busy for the others.
TEST(DisconnectMonitorTest, EachDepartureIsReportedOnce) {
  auto m = DisconnectMonitor::Start();
  ASSERT_TRUE(m);
  socketPair idle;  // leaves with nothing armed and stays registered
  const auto idleID = (*m)->Add(idle.ours);
  idle.closePeer();
  socketPair s;
  const auto id = (*m)->Add(s.ours);
  std::atomic<int> calls{0};
  auto req = base::WithCancel(base::Context());
  (*m)->Arm(id, [&calls, cancel = req.cancel] {
    ++calls;
    cancel();
  });
  ASSERT_EQ(::write(s.peer, "x", 1), 1);
  s.closePeer();
  ASSERT_TRUE(req.ctx.WaitFor(kNoticed));
  // Give a second report every chance: the other connection's departure
  // comes after it in the set.
  socketPair sentinel;
  const auto sentinelID = (*m)->Add(sentinel.ours);
  auto seen = base::WithCancel(base::Context());
  (*m)->Arm(sentinelID, seen.cancel);
  sentinel.closePeer();
  ASSERT_TRUE(seen.ctx.WaitFor(kNoticed));
  EXPECT_EQ(calls.load(), 1);
  (*m)->Remove(id);
  (*m)->Remove(idleID);
  (*m)->Remove(sentinelID);
}

// The fd number of a removed socket is reused by the next connection; the
// old registration must not act on the new one, and the new one must be
// watched on its own.
TEST(DisconnectMonitorTest, ARemovedFdNumberServesTheNextConnection) {
  auto m = DisconnectMonitor::Start();
  ASSERT_TRUE(m);
  auto first = base::WithCancel(base::Context());
  int firstFd;
  {
    socketPair s;
    firstFd = s.ours;
    const auto id = (*m)->Add(s.ours);
    (*m)->Arm(id, first.cancel);
    (*m)->Remove(id);
  }  // both ends closed after the removal
  socketPair next;
  ASSERT_TRUE(next.ours == firstFd || next.peer == firstFd);
  auto second = base::WithCancel(base::Context());
  const auto id = (*m)->Add(next.ours);
  (*m)->Arm(id, second.cancel);
  EXPECT_FALSE(second.ctx.WaitFor(50ms));
  next.closePeer();
  EXPECT_TRUE(second.ctx.WaitFor(kNoticed));
  EXPECT_FALSE(ended(first.ctx));
  (*m)->Remove(id);
}

TEST(DisconnectMonitorTest, ManyConnectionsAndAStopWithSomeStillRegistered) {
  auto m = DisconnectMonitor::Start();
  ASSERT_TRUE(m);
  auto req = base::WithCancel(base::Context());
  for (int i = 0; i < 1000; ++i) {
    socketPair s;
    const auto id = (*m)->Add(s.ours);
    for (int r = 0; r < 3; ++r) {
      (*m)->Arm(id, req.cancel);
      (*m)->Disarm(id);
    }
    (*m)->Remove(id);
  }
  socketPair kept;
  (*m)->Arm((*m)->Add(kept.ours), req.cancel);
  m->reset();  // stops with a registration left
  EXPECT_FALSE(ended(req.ctx));
}

// A socket the monitor cannot watch gets id 0, and the calls on it do
// nothing: its requests run as with a peer that stays.
TEST(DisconnectMonitorTest, AnUnwatchableSocketIsNotWatched) {
  auto m = DisconnectMonitor::Start();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Add(-1), 0u);
  auto req = base::WithCancel(base::Context());
  (*m)->Arm(0, req.cancel);
  (*m)->Disarm(0);
  (*m)->Remove(0);
  EXPECT_FALSE(ended(req.ctx));
}

}  // namespace
}  // namespace vastolin::net::internal
