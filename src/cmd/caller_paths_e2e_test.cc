// Paths the caller gives in the environment mean what they meant where the
// worker was started, though every node runs in a worktree of its own; and
// a gate that ran out of time says so.
#include <gtest/gtest.h>

#include <string>

#include "cmd/e2e_runs.h"
#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using e2e::ErrorOf;
using e2e::ResultsOf;
using e2e::StatusOf;

// The worker starts in the tools folder while the repository is elsewhere, so a relative path
// resolved against the repository or a worktree would find neither the script nor node.
TEST(CallerPathsE2E, RelativeRunnerAndNodeAreTheCallers) {
  testutil::GitFixture git;
  testutil::TempDir tools;
  testutil::Sh(tools.path(),
               "mkdir -p pids runner bin && cp " +
                   testutil::ShellQuote(std::string(WORKER_SOURCE_DIR) +
                                        "/src/cmd/testdata/recording_agent.mjs") +
                   " runner/agent.mjs && ln -s \"$(command -v node)\" bin/node");
  testutil::WriteFile(tools / "dag.json", R"({"nodes":[{"id":"a","prompt":"make a"}]})");
  auto env = e2e::RecordingAgentEnv(tools.path(), "");
  env["ZUV_AGENT_RUNNER"] = "runner/agent.mjs";
  // The slash matters: a bare name would be looked up on PATH instead of being made absolute.
  env["ZUV_NODE"] = "./bin/node";
  auto r = e2e::RunWorker({.args = {"run", "--no-pr", "--repo", git.repo, "--dag", "dag.json"},
                           .cwd = tools.path(),
                           .env = env});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(StatusOf(ResultsOf(r.out), "a"), "done") << r.err;
  // One line means that the agent ran once, through the copied script.
  EXPECT_EQ(testutil::ReadFile(tools / "calls"), "a\n");
}

// The command prints and then sleeps far past its limit of 1000 ms. The error must give the limit
// as 1s, name the setting and end with what was printed before the stop. With retries at 0 the
// first timeout settles the node.
TEST(CallerPathsE2E, AGateOutOfTimeSaysSo) {
  testutil::GitFixture git;
  testutil::TempDir tools;
  testutil::Sh(tools.path(), "mkdir pids");
  testutil::WriteFile(
      tools / "dag.json",
      R"({"nodes":[{"id":"a","prompt":"make a","retries":0,
                    "verify":{"command":"echo checking; sleep 60","timeoutMs":1000}}]})");
  auto r = e2e::RunWorker({.args = {"run", "--no-pr", "--dag", tools / "dag.json"},
                           .cwd = git.repo,
                           .env = e2e::RecordingAgentEnv(tools.path(), "")});
  // A node that fails its gate does not make the worker's exit code nonzero.
  EXPECT_EQ(r.code, 0) << r.err;
  auto results = ResultsOf(r.out);
  EXPECT_EQ(StatusOf(results, "a"), "verify-failed") << r.err;
  EXPECT_EQ(ErrorOf(results, "a"),
            "command `echo checking; sleep 60` timed out after 1s (verify.timeoutMs): checking");
}

}  // namespace
}  // namespace cmd
