// Whole runs through the built binary, with a scripted agent-runner.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "cmd/e2e_runs.h"
#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using e2e::RunWorker;
using e2e::StampsOut;
using Clock = std::chrono::steady_clock;

// An agent turn writes <label>.txt into its folder. With PID_FILE set it
// instead tells the test who its parent (the worker) is and sleeps.
const std::string kAgentRunner =
    std::string(WORKER_SOURCE_DIR) + "/src/cmd/testdata/full_run_agent.mjs";

constexpr char kOneNode[] = R"({"nodes":[{"id":"a","title":"Make a","prompt":"make a.txt"}]})";

std::string LastLine(const std::string& out) {
  std::string s = out;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s.substr(s.rfind('\n') + 1);
}

class FullRun : public ::testing::Test {
 protected:
  std::string script = kAgentRunner;
};

// Pushes run from worktrees in a sibling folder, where a relative remote
// address would point elsewhere.
void AbsoluteOrigin(const testutil::GitFixture& git) {
  testutil::Sh(git.repo, "git remote set-url origin " + testutil::ShellQuote(git.origin));
}

TEST_F(FullRun, GitRepositoryNodeIsCommittedAndPushed) {
  testutil::GitFixture git;
  AbsoluteOrigin(git);
  testutil::WriteFile(git.tmp / "dag.json", kOneNode);
  auto r = RunWorker({.args = {"run", "--no-pr", "--dag", "../dag.json"},
                      .cwd = git.repo,
                      .env = {{"ZUV_AGENT_RUNNER", script}}});
  EXPECT_EQ(r.code, 0) << r.err;
  std::string out = StampsOut(r.out);
  EXPECT_TRUE(out.starts_with(R"({"dag":[)")) << out;
  EXPECT_NE(out.find(R"({"chunk":"working","nodeId":"a","stream":"assistant","t":"T","type":"node-output"})"),
            std::string::npos)
      << out;
  EXPECT_EQ(LastLine(out),
            R"({"results":[{"branch":"brelvin/a","id":"a","status":"done"}],"t":"T","type":"run-finished"})");
  EXPECT_EQ(testutil::Sh(git.origin, "git show brelvin/a:a.txt"), "made by a");
}

TEST_F(FullRun, PlainFolderFromTheBridgeWorksInPlace) {
  testutil::TempDir folder, tools;
  testutil::WriteFile(folder / "keep.txt", "kept\n");
  testutil::WriteFile(tools / "agent-runner/index.mjs", testutil::ReadFile(script));
  auto r =
      RunWorker({.stdin_data = R"({"cmd":"start","opts":{"repo":")" + folder.path() +
                               R"("},"source":{"type":"dagInline","value":)" + kOneNode + "}}\n",
                 .cwd = tools.path()});  // the script is found from here
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(LastLine(StampsOut(r.out)),
            R"({"results":[{"branch":"","changed":{"added":["a.txt"],"modified":[],"deleted":[]},)"
            R"("id":"a","status":"done"}],"t":"T","type":"run-finished"})");
  EXPECT_EQ(testutil::ReadFile(folder / "a.txt"), "made by a\n");
}

TEST_F(FullRun, UnknownSourceTypeIsAnExecuteError) {
  testutil::TempDir folder;
  auto r = RunWorker({.stdin_data = R"({"cmd":"start","source":{"type":"Goal","value":"x"}})",
                      .cwd = folder.path(),
                      .env = {{"ZUV_AGENT_RUNNER", script}}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(StampsOut(r.out),
            R"({"message":"start request missing a valid source { type, value }","t":"T","type":"run-error"})"
            "\n");
}

// A run's first signal stops the sleeping agent, the run still finishes and
// reports; a second signal changes nothing.
TEST_F(FullRun, SignalsEndTheRunThroughItsOrdinaryPath) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_data;
  } cases[] = {
      {"run", {"run", "--no-pr", "--dag", "dag.json"}, ""},
      {"bridge", {}, std::string(R"({"cmd":"start","source":{"type":"dagFile","value":"dag.json"}})")},
  };
  for (const Case& c : cases) {
    testutil::GitFixture git;
    AbsoluteOrigin(git);
    testutil::WriteFile(git.repo + "/dag.json", kOneNode);
    const std::string pid_file = git.tmp / "pid";
    e2e::WorkerCall call{.args = c.args,
                         .stdin_data = c.stdin_data,
                         .cwd = git.repo,
                         .env = {{"ZUV_AGENT_RUNNER", script}, {"PID_FILE", pid_file}}};
    auto done = std::async(std::launch::async, [call] { return RunWorker(call); });
    ASSERT_TRUE(testutil::AwaitFile(pid_file)) << c.name;  // the agent is at work
    int worker = std::stoi(testutil::ReadFile(pid_file));
    ASSERT_EQ(kill(worker, SIGTERM), 0);
    e2e::AwaitSigtermTaken(worker);
    kill(worker, SIGINT);
    kill(worker, SIGTERM);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.name;
    auto r = done.get();
    EXPECT_EQ(r.code, 0) << c.name << "\n" << r.err;
    std::string last = LastLine(StampsOut(r.out));
    EXPECT_TRUE(last.starts_with(R"({"results":[{"branch":"brelvin/a","error":")")) << last;
    EXPECT_TRUE(last.ends_with(R"(","id":"a","status":"failed"}],"t":"T","type":"run-finished"})"))
        << last;
  }
}

}  // namespace
}  // namespace cmd

namespace cmd {
namespace {

// The reader of the event stream going away must neither kill the worker
// (writes then fail and are ignored) nor stop it half-way with worktrees
// left registered.
TEST(ClosedStdout, RunFinishesItsWorkAndCleansUp) {
  const std::string& script = kAgentRunner;
  testutil::GitFixture git;
  testutil::Sh(git.repo, "git remote set-url origin " + testutil::ShellQuote(git.origin));
  testutil::WriteFile(git.repo + "/dag.json",
                      R"({"nodes":[{"id":"a","prompt":"a"},{"id":"b","dependsOn":["a"]}]})");
  testutil::Sh(git.repo, "{ ZUV_AGENT_RUNNER=" + testutil::ShellQuote(script) + " " +
                             testutil::ShellQuote(WORKER_BIN) +
                             " run --no-pr --dag dag.json 2>../err.log; echo $? >../code; } | true");
  EXPECT_EQ(testutil::ReadFile(git.tmp / "code"), "0\n") << testutil::ReadFile(git.tmp / "err.log");
  EXPECT_EQ(testutil::Sh(git.repo, "git ls-remote --heads origin 'brelvin/*' | wc -l"), "2");
  // Only idle worktrees in the pool stay beside the main checkout.
  EXPECT_EQ(testutil::Sh(git.repo, "git worktree list | grep -v -- '-worktrees/\\.pool/' | wc -l"),
            "1");
}

}  // namespace
}  // namespace cmd
