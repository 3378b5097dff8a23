// Spending limits and usage limits through the built binary, with real git
// and a local bare origin: a budget stops a run from starting more work, a
// resumed run with a higher budget goes on from there, and a turn refused on
// a usage limit waits for it instead of failing its node.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/e2e_runs.h"
#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using e2e::ResultsOf;
using e2e::StatusOf;

class BudgetE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // a → b → c, one at a time.
    testutil::WriteFile(git.repo + "/dag.json",
                        nlohmann::json{{"nodes",
                                        {{{"id", "a"}, {"prompt", "make a"}},
                                         {{"id", "b"}, {"prompt", "make b"}, {"dependsOn", {"a"}}},
                                         {{"id", "c"}, {"prompt", "make c"}, {"dependsOn", {"b"}}}}}}
                            .dump());
  }
  e2e::WorkerCall Call(std::vector<std::string> flags,
                       std::map<std::string, std::optional<std::string>> env = {}) const {
    std::vector<std::string> args = {"run", "--no-pr", "--dag", "dag.json", "--max-parallel", "1"};
    args.insert(args.end(), flags.begin(), flags.end());
    env["ZUV_AGENT_RUNNER"] = std::string(WORKER_SOURCE_DIR) + "/src/cmd/testdata/spending_agent.mjs";
    env["CALLS_FILE"] = tools_ / "calls";
    return {.args = args, .cwd = git.repo, .env = env};
  }
  std::string TakeCalls() { return e2e::TakeCalls(tools_.path()); }
  std::string Statuses(const std::string& out) {
    auto results = ResultsOf(out);
    std::string s;
    for (const char* id : {"a", "b", "c"}) s += std::string(id) + "=" + StatusOf(results, id) + " ";
    return s;
  }

  testutil::TempDir tools_;
  testutil::GitFixture git;
};

// Each turn costs $1: after b the run has spent $2 of $1.50, so c never
// starts; a rerun with a higher budget counts a's and b's $2 from the
// journal and runs c alone.
TEST_F(BudgetE2E, ABudgetStopsTheRunAndAResumeWithAHigherOneGoesOn) {
  auto first = e2e::RunWorker(Call({"--budget-usd", "1.5"}));
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(Statuses(first.out), "a=done b=done c=skipped ") << first.err;
  EXPECT_EQ(TakeCalls(), "a b");
  EXPECT_EQ(e2e::ErrorOf(ResultsOf(first.out), "c"), "budget reached ($2.00 of $1.50)");
  nlohmann::json finished = e2e::EventOf(first.out, "run-finished");
  EXPECT_EQ(finished["budget"],
            nlohmann::json::parse(R"({"usd":1.5,"spent":{"inputTokens":2000,"outputTokens":200,)"
                                  R"j("costUsd":2.0},"stoppedBy":"budget reached ($2.00 of $1.50)"})j"));
  EXPECT_NE(first.err.find("budget reached ($2.00 of $1.50) — nothing more was started; raise the "
                           "budget and run again with --resume to go on\n"),
            std::string::npos)
      << first.err;

  auto resumed = e2e::RunWorker(Call({"--resume", "--budget-usd", "5"}));
  EXPECT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_EQ(Statuses(resumed.out), "a=done b=done c=done ") << resumed.err;
  EXPECT_EQ(TakeCalls(), "c");
  finished = e2e::EventOf(resumed.out, "run-finished");
  EXPECT_EQ(finished["budget"],
            nlohmann::json::parse(R"({"usd":5.0,"spent":{"inputTokens":3000,"outputTokens":300,)"
                                  R"("costUsd":3.0}})"));
  // This run's own turns: c's.
  EXPECT_EQ(finished["usage"]["costUsd"], 1.0);
  EXPECT_NE(resumed.err.find("budget: spent $3.00 of $5.00\n"), std::string::npos) << resumed.err;
}

// A token budget counts input and output tokens: 1100 a turn.
TEST_F(BudgetE2E, ATokenBudgetStopsTheRunToo) {
  auto run = e2e::RunWorker(Call({"--budget-tokens", "1000"}));
  EXPECT_EQ(Statuses(run.out), "a=done b=skipped c=skipped ") << run.err;
  EXPECT_EQ(TakeCalls(), "a");
  EXPECT_EQ(e2e::ErrorOf(ResultsOf(run.out), "b"), "budget reached (1100 of 1000 tokens)");
}

// The turn handed the $0.50 left stops there, having cost $0.60: b fails
// for the budget, that cost counts, and c is skipped below it.
TEST_F(BudgetE2E, ATurnStoppedAtTheCeilingItWasGivenCountsWhatItCost) {
  auto run = e2e::RunWorker(Call({"--budget-usd", "1.5"}, {{"STOP_AT_CEILING", "1"}}));
  EXPECT_EQ(Statuses(run.out), "a=done b=failed c=skipped ") << run.err;
  EXPECT_EQ(TakeCalls(), "a b");
  auto results = ResultsOf(run.out);
  EXPECT_EQ(e2e::ErrorOf(results, "b"),
            "budget reached ($1.60 of $1.50): the agent reached its budget limit: Reached maximum "
            "budget ($0.5)");
  EXPECT_EQ(e2e::ErrorOf(results, "c"), "upstream \"b\" failed");
  EXPECT_EQ(e2e::EventOf(run.out, "run-finished")["budget"],
            nlohmann::json::parse(R"({"usd":1.5,"spent":{"inputTokens":1600,"outputTokens":160,)"
                                  R"j("costUsd":1.6},"stoppedBy":"budget reached ($1.60 of $1.50)"})j"));
}

TEST_F(BudgetE2E, NegativeLimitsAreRefused) {
  for (const char* flag : {"--budget-usd", "--budget-tokens", "--limit-wait"}) {
    auto run = e2e::RunWorker(Call({flag, "-1"}));
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, fmt::format("fatal: {} must not be negative\n", flag));
    EXPECT_EQ(TakeCalls(), "");
  }
}

// The first turn finds the usage limit hit until a moment later: a waits
// for it and passes on its first attempt, having said so.
TEST_F(BudgetE2E, AUsageLimitIsWaitedOutWithoutUsingAnAttempt) {
  auto run = e2e::RunWorker(Call({}, {{"LIMIT_ONCE", tools_ / "limit"}}));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(Statuses(run.out), "a=done b=done c=done ") << run.err;
  EXPECT_EQ(TakeCalls(), "a a b c");
  std::vector<std::string> states;
  for (const auto& e : e2e::EventsOf(run.out, "node-state"))
    if (e["nodeId"] == "a")
      states.push_back(e.value("state", "") + (e.contains("attempt") ? std::to_string(e["attempt"].get<int>()) : ""));
  EXPECT_EQ(base::Join(states, " "), "running implementing0 waiting implementing0 verifying0 done");
  nlohmann::json waiting;
  for (const auto& e : e2e::EventsOf(run.out, "node-state"))
    if (e["state"] == "waiting") waiting = e;
  EXPECT_EQ(waiting["backend"], "claude");
  EXPECT_TRUE(e2e::IsStamp(waiting.value("until", ""))) << waiting;
  EXPECT_NE(run.err.find("[a] waiting for the usage limit of the claude back-end until "),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace cmd
