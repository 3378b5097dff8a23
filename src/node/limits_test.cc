#include "node/limits.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "node/executor.h"
#include "node/fake_runner_test_util.h"

namespace node {
namespace {

using std::chrono::milliseconds;

struct LimitFixture {
  testing::FakeRunner fake;
  base::StringOutput log;
  testing::RecordingSink sink;
  LimitGate gate{std::chrono::minutes(1)};
  Executor ex;

  LimitFixture() {
    ex.Runner = &fake.runner;
    ex.Log = &log;
    ex.limits = &gate;
  }
  agent::AgentRequest Turn(const std::string& label, const std::string& prompt) const {
    agent::AgentRequest req;
    req.Label = label;
    req.Prompt = prompt;
    req.Cwd = fake.dir.path();
    return req;
  }
  size_t RequestsOf(const std::string& label) const {
    size_t n = 0;
    for (const auto& r : fake.Requests()) n += r.value("label", "") == label;
    return n;
  }
};

// A refused turn is tried again once the limit lifts, at the time the
// refusal named; the wait is reported and what the node was doing resumes.
TEST(LimitGateTest, ATurnRefusedOnALimitWaitsForItsResetAndGoesOn) {
  LimitFixture f;
  int resumed = 0;
  auto turn = RunTurnWithinLimits(f.ex, base::Context::Background(), f.Turn("a", "@1 LIMIT 1"),
                                  nullptr, &f.sink, [&] { ++resumed; });
  ASSERT_TRUE(turn) << turn.error().Message();
  EXPECT_EQ(turn->Text, "ok");
  EXPECT_EQ(f.RequestsOf("a"), 2u);
  EXPECT_EQ(resumed, 1);
  std::vector<std::string> states = f.sink.OfType("node-state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_NE(states[0].find(R"("backend":"claude","nodeId":"a","state":"waiting")"), std::string::npos)
      << states[0];
  EXPECT_NE(f.log.Str().find("[a] waiting for the usage limit of the claude back-end until "),
            std::string::npos)
      << f.log.Str();
  EXPECT_GT(f.gate.Waited("a"), milliseconds(0));
}

// A refused turn that used something still counts: with the turn after the
// wait when that one succeeds, with the failure when it fails.
TEST(LimitGateTest, WhatARefusedTurnUsedGoesWithTheTurnThatEndsTheWait) {
  LimitFixture f;
  auto turn = RunTurnWithinLimits(
      f.ex, base::Context::Background(),
      f.Turn("a", "@1 USAGE {\"inputTokens\":5}\n@1 LIMIT 1\n@2 USAGE {\"inputTokens\":7}"), nullptr,
      &f.sink, nullptr);
  ASSERT_TRUE(turn) << turn.error().Message();
  EXPECT_EQ(turn->usage, (model::Usage{12, std::nullopt, std::nullopt, std::nullopt}));

  agent::TurnFailure failure;
  auto failed = RunTurnWithinLimits(
      f.ex, base::Context::Background(),
      f.Turn("b", "@1 USAGE {\"costUsd\":0.5}\n@1 LIMIT 1\n@2 USAGE {\"costUsd\":0.25}\n@2 FAIL boom"),
      nullptr, &f.sink, nullptr, nullptr, &failure);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "boom");
  EXPECT_EQ(failure.usage, (model::Usage{std::nullopt, std::nullopt, std::nullopt, 0.75}));
}

// The limit is the account's: a second turn of the same back-end does not
// start while the first waits, and so is never refused itself.
TEST(LimitGateTest, AnotherTurnOfTheBackEndWaitsAtTheGateInsteadOfBeingRefused) {
  LimitFixture f;
  std::optional<base::Result<agent::AgentResult>> first;
  std::thread a([&] {
    first = RunTurnWithinLimits(f.ex, base::Context::Background(), f.Turn("a", "@1 LIMIT 2"),
                                nullptr, &f.sink, nullptr);
  });
  // Once the gate is closed, b's turn comes.
  while (!f.gate.ClosedUntil("claude")) std::this_thread::yield();
  const WallClock::time_point reopens = *f.gate.ClosedUntil("claude");
  auto second = RunTurnWithinLimits(f.ex, base::Context::Background(), f.Turn("b", "plain"),
                                    nullptr, &f.sink, nullptr);
  a.join();
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_TRUE(first && *first) << f.log.Str();
  EXPECT_EQ(f.RequestsOf("b"), 1u);
  EXPECT_EQ(f.RequestsOf("a"), 2u);
  EXPECT_GE(WallClock::now(), reopens);
  EXPECT_NE(f.log.Str().find("[b] waiting for the usage limit of the claude back-end until " +
                             ClockTime(reopens) + " UTC (another turn hit it)"),
            std::string::npos)
      << f.log.Str();
}

// A limit that lifts past what the node may wait fails it at once, saying
// when and why.
TEST(LimitGateTest, ALimitPastTheWaitCapFailsTheTurnSayingSo) {
  LimitFixture f;
  auto turn = RunTurnWithinLimits(f.ex, base::Context::Background(), f.Turn("a", "LIMIT 3600"),
                                  nullptr, &f.sink, nullptr);
  ASSERT_FALSE(turn);
  std::optional<WallClock::time_point> until = f.gate.ClosedUntil("claude");
  ASSERT_TRUE(until);
  EXPECT_EQ(turn.error().Message(),
            "the usage limit of the claude back-end lifts at " + ClockTime(*until) +
                " UTC, past --limit-wait 1m (waited 0s already): usage limit reached");
  EXPECT_EQ(f.RequestsOf("a"), 1u);
  EXPECT_TRUE(f.sink.OfType("node-state").empty());
}

// A wait ends with the run: cancelling the context stops it at once.
TEST(LimitGateTest, WaitingEndsWhenTheContextIsCancelled) {
  LimitFixture f;
  base::Context ctx = base::Context::Background().WithCancel();
  f.gate.Close("claude", WallClock::now() + std::chrono::seconds(50));
  std::thread stopper([&] {
    // Cancelled once the wait was reported.
    while (f.sink.OfType("node-state").empty()) std::this_thread::yield();
    ctx.Cancel();
  });
  auto turn = RunTurnWithinLimits(f.ex, ctx, f.Turn("a", "plain"), nullptr, &f.sink, nullptr);
  stopper.join();
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().Message(), "context canceled");
  EXPECT_EQ(f.RequestsOf("a"), 0u);
}

TEST(LimitGateTest, BackoffGrowsFromHalfAMinuteToTenMinutes) {
  EXPECT_EQ(LimitBackoff(1), milliseconds(30000));
  EXPECT_EQ(LimitBackoff(2), milliseconds(60000));
  EXPECT_EQ(LimitBackoff(5), milliseconds(480000));
  EXPECT_EQ(LimitBackoff(6), milliseconds(600000));
  EXPECT_EQ(LimitBackoff(60), milliseconds(600000));
}

}  // namespace
}  // namespace node
