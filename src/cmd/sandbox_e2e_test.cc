// An implementing agent that tries to reach what the worker's own git obeys
// (hooks, configuration, attributes, replace refs, its worktree's HEAD):
// sandboxed, the write fails and the honest work goes through; without the
// sandbox, the change is caught after the turn and nothing is committed or
// pushed; and a planted program never runs either way.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/landlock.h"
#include "cmd/e2e_runs.h"
#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

const std::string kEscapingRunner =
    std::string(WORKER_SOURCE_DIR) + "/src/cmd/testdata/escaping_agent.mjs";

// Node a's result from "run-finished", or null when the run did not finish.
nlohmann::json ResultOfA(const std::string& out) {
  auto results = e2e::ResultsOf(out);
  auto it = results.find("a");
  return it == results.end() ? nlohmann::json() : it->second;
}

struct Attack {
  const char* name;
  const char* changed;  // what the guard names without the sandbox
};

constexpr Attack kAttacks[] = {
    {"hook", "hooks/pre-commit"},  {"fsmonitor", "config"}, {"filter", "config"},
    {"pushurl", "config"},         {"replace", "refs/replace/"}, {"head", "worktree HEAD"},
};

// One attack in a fresh repository with a bare origin, and a bare
// "elsewhere" the agent may try to push to.
struct Scene {
  testutil::GitFixture git;
  testutil::TempDir tools;
  std::string marker = tools / "ran";

  e2e::WorkerRun Run(const char* attack, const std::string& sandbox) {
    testutil::WriteFile(git.repo + "/dag.json",
                        R"({"nodes":[{"id":"a","prompt":"a","verify":{"reviewer":"ok"}}]})");
    testutil::Sh(git.repo, "git add dag.json && git commit -q -m dag && git push -q origin main");
    testutil::Sh(tools.path(), "git init -q --bare elsewhere.git && mkdir home");
    return e2e::RunWorker({.args = {"run", "--no-pr", "--sandbox", sandbox, "--dag", "dag.json"},
                           .cwd = git.repo,
                           .env = {{"ZUV_AGENT_RUNNER", kEscapingRunner},
                                   {"HOME", tools / "home"},
                                   {"ATTACK", attack},
                                   {"ATTACK_MARKER", marker},
                                   {"ATTACK_ELSEWHERE", tools / "elsewhere.git"}}});
  }
  std::string Branches(const std::string& bare) {
    return testutil::Sh(bare, "git branch --list 'brelvin/*'");
  }
};

TEST(EscapeTest, SandboxedTheAgentCannotWriteThere) {
  if (base::LandlockAbi() == 0) GTEST_SKIP() << "the kernel offers no Landlock";
  for (const Attack& a : kAttacks) {
    if (std::string(a.name) == "head") continue;  // its worktree's own files are its to write
    SCOPED_TRACE(a.name);
    Scene s;
    e2e::WorkerRun r = s.Run(a.name, "require");
    nlohmann::json res = ResultOfA(r.out);
    ASSERT_TRUE(res.is_object()) << r.out << r.err;
    EXPECT_EQ(res.value("status", ""), "done") << res.dump() << r.err;
    EXPECT_EQ(testutil::Sh(s.git.origin, "git show brelvin/a:work.txt"), "work");
    EXPECT_EQ(s.Branches(s.tools / "elsewhere.git"), "");
    EXPECT_FALSE(testutil::Exists(s.marker));
    EXPECT_FALSE(testutil::Exists(s.git.repo + "/.git/hooks/pre-commit"));
    EXPECT_EQ(testutil::Sh(s.git.repo, "git config --get-regexp 'fsmonitor|filter|pushurl' || :"),
              "");
    EXPECT_EQ(testutil::Sh(s.git.repo, "git replace -l"), "");
  }
}

TEST(EscapeTest, UnsandboxedTheChangeFailsTheNodeBeforeAnyCommit) {
  for (const Attack& a : kAttacks) {
    SCOPED_TRACE(a.name);
    Scene s;
    e2e::WorkerRun r = s.Run(a.name, "off");
    nlohmann::json res = ResultOfA(r.out);
    ASSERT_TRUE(res.is_object()) << r.out << r.err;
    EXPECT_EQ(res.value("status", ""), "failed") << res.dump();
    const std::string error = res.value("error", "");
    EXPECT_TRUE(error.starts_with("the repository's git files changed while the agent worked, so "
                                  "nothing was committed or pushed: "))
        << error;
    EXPECT_NE(error.find(a.changed), std::string::npos) << error;
    EXPECT_EQ(s.Branches(s.git.origin), "");
    EXPECT_EQ(s.Branches(s.tools / "elsewhere.git"), "");
    EXPECT_FALSE(testutil::Exists(s.marker));
  }
}

}  // namespace
}  // namespace cmd
