/*
 * Checks the text that a sweep's outcome is logged as, and that a wait reports whether its context
 * was cancelled, even when the cancellation comes from another thread midway.
 */
#include "cmd/schedule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testutil/testutil.h"

namespace cmd {
namespace {

TEST(SweepLogLine, TrimmedOutputOrFailure) {
  EXPECT_EQ(SweepLogLine({"\n  fired 2 schedules \n\n", std::nullopt}),
            "schedule: sweep fired 2 schedules\n");
  EXPECT_EQ(SweepLogLine({"", std::nullopt}), "schedule: sweep \n");
  // An error takes the place of the output, which is dropped.
  EXPECT_EQ(SweepLogLine({"not shown", base::Error("exit status 1")}),
            "schedule: sweep failed: exit status 1\n");
}

TEST(WaitCancelled, WakesOnCancellation) {
  using Clock = std::chrono::steady_clock;
  base::Context ctx = base::Context::Background().WithCancel();
  EXPECT_FALSE(WaitCancelled(ctx, 0));
  EXPECT_FALSE(WaitCancelled(ctx, -5));

  // Cancels once this thread sleeps in poll, so that the cancellation wakes
  // a wait under way; without /proc it cancels at once.
  std::thread canceller([ctx, waiter = gettid()] {
    const std::string wchan = "/proc/self/task/" + std::to_string(waiter) + "/wchan";
    // Gives up after 30 seconds and cancels anyway, so the wait below cannot last its full hour.
    for (auto until = Clock::now() + std::chrono::seconds(30);
         Clock::now() < until && testutil::Exists(wchan) &&
         testutil::ReadFile(wchan).find("poll") == std::string::npos;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ctx.Cancel();
  });
  auto start = Clock::now();
  EXPECT_TRUE(WaitCancelled(ctx, 3600));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  canceller.join();
  // Once cancelled, even a zero wait reports true.
  EXPECT_TRUE(WaitCancelled(ctx, 0));
}

}  // namespace
}  // namespace cmd
