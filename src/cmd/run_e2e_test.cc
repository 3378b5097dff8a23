// `worker run` through the built binary.
#include <string>

#include <gtest/gtest.h>

#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using e2e::RunWorker;

constexpr char kLocateError[] =
    "could not locate agent-runner/index.mjs — set ZUV_AGENT_RUNNER or pass --agent-runner";

TEST(RunE2E, RefusalsBeforeAnyWork) {
  struct Case {
    std::vector<std::string> args;
    std::string stdinData;
    bool script;
    int code;
    std::string err;  // the whole stderr, or its first line for parser refusals
  } cases[] = {
      {{"--bogus"}, "", true, 2, "flag provided but not defined: -bogus"},
      {{"--max-parallel", "many"}, "", true, 2,
       "invalid value \"many\" for flag -max-parallel: parse error"},
      {{"-help"}, "", true, 2, "Usage of run:"},
      {{}, "", true, 2, "fatal: provide --dag <file|-> or a goal\n"},
      {{"--no-pr", "  ", "\t"}, "", true, 2, "fatal: provide --dag <file|-> or a goal\n"},
      {{"--dag", "-"}, "{\"nodes\":", true, 2, "fatal: stdin did not contain valid DAG JSON\n"},
      {{"--dag", "-"}, "", true, 2, "fatal: stdin did not contain valid DAG JSON\n"},
      {{"a", "goal"}, "", false, 1, std::string("fatal: ") + kLocateError + "\n"},
  };
  for (const Case& c : cases) {
    e2e::WorkerCall call{.args = {"run"}, .stdinData = c.stdinData, .cwd = "/"};
    call.args.insert(call.args.end(), c.args.begin(), c.args.end());
    if (c.script) call.env["ZUV_AGENT_RUNNER"] = "/nowhere/index.mjs";
    auto r = RunWorker(call);
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    if (c.code == 2 && !c.err.ends_with("\n")) {
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
      EXPECT_NE(r.err.find("\n  -agent-runner string\n"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

constexpr char kTwoNodes[] = R"({"nodes":[
  {"id":"a","title":"Add the parser","prompt":"write it"},
  {"id":"b","title":"Wire it up","prompt":"use it","dependsOn":["a"],
   "verify":{"command":"true"}}]})";

TEST(RunE2E, DryRunListsTheDag) {
  testutil::GitFixture git;
  testutil::WriteFile(git.tmp / "dag.json", kTwoNodes);
  const std::string listing =
      "DAG: 2 node(s)\n"
      "  • a — Add the parser\n"
      "  • b — Wire it up ← [a] {verify}\n"
      "dry run — stopping before implementation.\n";
  // From a file named relative to the working directory, and from stdin.
  auto by_file = RunWorker({.args = {"run", "--dry-run", "--dag", "../dag.json", "goal", "ignored"},
                           .cwd = git.repo,
                           .env = {{"ZUV_AGENT_RUNNER", "/nowhere/index.mjs"}}});
  EXPECT_EQ(by_file.code, 0);
  EXPECT_EQ(by_file.out, "");
  EXPECT_EQ(by_file.err, listing);

  auto by_stdin = RunWorker({.args = {"run", "--dag=-", "--repo", git.repo, "--dry-run"},
                            .stdinData = kTwoNodes,
                            .cwd = git.tmp.path(),
                            .env = {{"ZUV_AGENT_RUNNER", "/nowhere/index.mjs"}}});
  EXPECT_EQ(by_stdin.code, 0);
  EXPECT_EQ(by_stdin.out, "");
  EXPECT_EQ(by_stdin.err, listing);
}

TEST(RunE2E, DryRunOutsideAGitRepositoryFails) {
  testutil::TempDir plain;
  testutil::WriteFile(plain / "dag.json", kTwoNodes);
  auto r = RunWorker({.args = {"run", "--dry-run", "--dag", "dag.json"},
                      .cwd = plain.path(),
                      .env = {{"ZUV_AGENT_RUNNER", "/nowhere/index.mjs"}}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("fatal: git rev-parse --show-toplevel: ")) << r.err;
}

TEST(RunE2E, DryRunWithABadDocument) {
  testutil::GitFixture git;
  auto r = RunWorker({.args = {"run", "--dry-run", "--dag", "-"},
                      .stdinData = R"({"nodes":[]})",
                      .cwd = git.repo,
                      .env = {{"ZUV_AGENT_RUNNER", "/nowhere/index.mjs"}}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "fatal: DAG is empty: expected at least one node.\n");
}

TEST(RunE2E, DryRunOfAGoalAsksThePlanner) {
  testutil::GitFixture git;
  // The planner names its one node after the goal it was given; it is found
  // by searching upward from the repository.
  testutil::WriteFile(
      git.tmp / "agent-runner/index.mjs",
      testutil::ReadFile(std::string(WORKER_SOURCE_DIR) + "/src/cmd/testdata/goal_planner.mjs"));
  auto r = RunWorker({.args = {"run", "--dry-run", "  tidy", "the   docs "}, .cwd = git.repo});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "DAG: 1 node(s)\n"
            "  • only — plan: tidy the   docs\n"
            "dry run — stopping before implementation.\n");
}

TEST(RunE2E, SetupFailureIsReportedTwice) {
  testutil::TempDir plain;
  auto r = RunWorker({.args = {"run", "--dag", "missing.json"},
                      .cwd = plain.path(),
                      .env = {{"ZUV_AGENT_RUNNER", "/nowhere/index.mjs"}}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(e2e::StampsOut(r.out),
            R"({"message":"open missing.json: no such file or directory","t":"T","type":"run-error"})"
            "\n");
  EXPECT_EQ(r.err, "fatal: open missing.json: no such file or directory\n");
}

}  // namespace
}  // namespace cmd
