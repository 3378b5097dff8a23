#include "cmd/schedule.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace cmd {
namespace {

TEST(SweepLogLine, TrimmedOutputOrFailure) {
  EXPECT_EQ(sweepLogLine({"\n  fired 2 schedules \n\n", std::nullopt}),
            "schedule: sweep fired 2 schedules\n");
  EXPECT_EQ(sweepLogLine({"", std::nullopt}), "schedule: sweep \n");
  EXPECT_EQ(sweepLogLine({"not shown", base::Error("exit status 1")}),
            "schedule: sweep failed: exit status 1\n");
}

TEST(WaitCancelled, WakesOnCancellation) {
  using Clock = std::chrono::steady_clock;
  base::Context ctx = base::Context::Background().WithCancel();
  EXPECT_FALSE(waitCancelled(ctx, 0));
  EXPECT_FALSE(waitCancelled(ctx, -5));

  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto start = Clock::now();
  EXPECT_TRUE(waitCancelled(ctx, 3600));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  canceller.join();
  EXPECT_TRUE(waitCancelled(ctx, 0));
}

}  // namespace
}  // namespace cmd
