#include "platform/periodic_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "log_server/telemetry/schedule.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

TEST(PeriodicTimer, FirstTickComesOnePeriodAfterStart) {
  auto start = Clock::now();
  PeriodicTimer timer(100ms);
  ASSERT_TRUE(timer.waitTick());
  EXPECT_GE(msSince(start), 100);
  EXPECT_LT(msSince(start), 250);
  ASSERT_TRUE(timer.waitTick());
  EXPECT_GE(msSince(start), 200);
  EXPECT_LT(msSince(start), 400);
}

TEST(PeriodicTimer, MissedTicksCollapseIntoOneAndTheRhythmHolds) {
  auto start = Clock::now();
  PeriodicTimer timer(100ms);
  std::this_thread::sleep_for(330ms);  // ticks at 100, 200 and 300 fall due meanwhile
  long slept = msSince(start);
  ASSERT_TRUE(timer.waitTick());  // one of them is pending: at once
  long first = msSince(start);
  EXPECT_LT(first - slept, 50);
  ASSERT_TRUE(timer.waitTick());  // the others were dropped: the next tick is on the grid
  long second = msSince(start);
  long grid = (first / 100 + 1) * 100;
  EXPECT_GE(second, grid);
  EXPECT_LT(second, grid + 150);
}

TEST(PeriodicTimer, StopWakesTheWaiterAndEndsTheTimer) {
  PeriodicTimer timer(10s);
  auto start = Clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    timer.stop();
  });
  EXPECT_FALSE(timer.waitTick());
  EXPECT_LT(msSince(start), 1000);
  EXPECT_FALSE(timer.waitTick());
  stopper.join();
}

TEST(RunPeriodic, FirstAtOnceThenPeriodsFromItsEndWithoutOverlap) {
  auto start = Clock::now();
  std::vector<long> starts;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::stop_source stop;
  auto work = [&](std::chrono::milliseconds takes) {
    if (running.fetch_add(1) != 0) ++overlaps;
    starts.push_back(msSince(start));
    std::this_thread::sleep_for(takes);
    running.fetch_sub(1);
  };
  auto first = [&] { work(100ms); };
  int ticks = 0;
  auto tick = [&] {
    // The first period's work outlasts two periods: one catch-up tick follows at once.
    work(ticks++ == 0 ? 170ms : 10ms);
    if (ticks == 3) stop.request_stop();
  };
  runPeriodic(first, tick, 80ms, stop.get_token());
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_LT(starts[0], 20);   // first: at once
  EXPECT_GE(starts[1], 180);  // 100 ms of work, then one period
  EXPECT_LT(starts[1], 300);
  EXPECT_LT(starts[2] - (starts[1] + 170), 60);  // pending tick: right after
  EXPECT_NEAR(starts[3] - starts[1], 240, 60);   // then back on the 80 ms grid
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
