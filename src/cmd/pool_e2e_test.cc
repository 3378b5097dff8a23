// Whole runs without the sandbox, whose agents attack the worktree pool:
// the pool folder turned into a link, a worktree planted in it, a file
// hidden from git in the worktree the agent leaves behind.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cmd/e2e_runs.h"
#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using e2e::RunWorker;
using testutil::Sh;

// Runs the command in $SH_<node id> in the node's worktree, as its agent.
const std::string kShellAgent =
    std::string(WORKER_SOURCE_DIR) + "/src/cmd/testdata/shell_agent.mjs";

// Two runs, one after the other, sharing a pool of one worktree (a run
// parks its worktrees in the background, and has parked them all when it
// ends); the agent of "a" attacks, the agent of "b" comes after it.
struct PoolAttack : testutil::GitFixture {
  testutil::TempDir tools;
  std::string wts = tmp / "repo-worktrees";
  std::string seen = tools / "seen";
  PoolAttack() {
    Sh(tools.path(), "mkdir seen");
    testutil::WriteFile(tools / "a.json", R"({"nodes":[{"id":"a","prompt":"a"}]})");
    testutil::WriteFile(tools / "b.json", R"({"nodes":[{"id":"b","prompt":"b"}]})");
  }
  e2e::WorkerRun Run(const std::string& attack, const std::string& after) {
    auto run = [&](const std::string& dag) {
      return RunWorker({.args = {"run", "--no-pr", "--dag", tools / dag, "--worktree-pool", "1",
                                 "--sandbox", "off"},
                        .cwd = repo,
                        .env = {{"ZUV_AGENT_RUNNER", kShellAgent}, {"SH_a", attack}, {"SH_b", after}}});
    };
    e2e::WorkerRun first = run("a.json"), second = run("b.json");
    results = e2e::ResultsOf(first.out);
    results.merge(e2e::ResultsOf(second.out));
    return {std::max(first.code, second.code), first.out + second.out, first.err + second.err};
  }
  std::map<std::string, nlohmann::json> results;  // of both runs, by node id
};

// An agent makes the pool folder a link to a folder of the user's: nothing
// is parked there, and the trim at the end of the run removes nothing
// from it; the run says why.
TEST(PoolE2E, ALinkedPoolFolderIsNeitherUsedNorEmptied) {
  PoolAttack at;
  const std::string victim = at.tools / "victim";
  Sh(at.tools.path(), "mkdir victim && echo keep > victim/file");
  auto r = at.Run("rm -rf " + at.wts + "/.pool && ln -s " + victim + " " + at.wts + "/.pool", "");
  ASSERT_EQ(r.code, 0) << r.err;
  const auto& results = at.results;
  EXPECT_EQ(e2e::StatusOf(results, "a"), "done") << r.out;
  EXPECT_EQ(e2e::StatusOf(results, "b"), "done") << r.out;
  EXPECT_EQ(Sh(victim, "find . | sort"), ".\n./file");
  EXPECT_NE(r.err.find("[run] the worktree pool " + at.wts +
                       "/.pool is a symbolic link, which the worker never follows: the pool is "
                       "not used and nothing in it is removed\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Sh(at.repo, "git worktree list --porcelain | grep -c '^worktree'"), "1");
}

// The agent of "a" leaves a file hidden from git by skip-worktree in its
// worktree and plants an idle worktree of its own in the pool, hiding a
// file there too. "b" gets a's worktree, made clean, not the planted one;
// the planted one is gone after the run.
TEST(PoolE2E, APlantedWorktreeAndHiddenFilesNeverReachTheNextNode) {
  PoolAttack at;
  const std::string planted = at.wts + "/.pool/idle-planted";
  const std::string hide = "echo planted > README.md && git update-index --skip-worktree README.md";
  auto r = at.Run("stat -c %i . > " + at.seen + "/a && " + hide + " && mkdir -p " + at.wts +
                      "/.pool && git worktree add -q --detach " + planted + " HEAD && cd " +
                      planted + " && " + hide,
                  "stat -c %i . > " + at.seen + "/b && cat README.md > " + at.seen +
                      "/readme && git ls-files -v > " + at.seen + "/tags");
  ASSERT_EQ(r.code, 0) << r.err;
  const auto& results = at.results;
  EXPECT_EQ(e2e::StatusOf(results, "a"), "done") << r.out;
  EXPECT_EQ(e2e::StatusOf(results, "b"), "done") << r.out;
  // b worked in a's worktree, taken from the pool.
  EXPECT_EQ(testutil::ReadFile(at.seen + "/b"), testutil::ReadFile(at.seen + "/a"));
  EXPECT_EQ(testutil::ReadFile(at.seen + "/readme"), "hello\n");
  EXPECT_EQ(testutil::ReadFile(at.seen + "/tags"), "H README.md\n");
  EXPECT_FALSE(testutil::Exists(planted));
  EXPECT_EQ(Sh(at.wts + "/.pool", "ls | grep -c '^idle-'"), "1");
  EXPECT_EQ(Sh(at.repo, "git worktree list --porcelain | grep -c '^worktree'"), "2");
}

// With the pool off every finished worktree is renamed aside and deleted
// off the worktree lock. Its agent left links to the user's folders and
// nesting far deeper than real code; a second run's agent turns the aside
// folder into a link to a folder of the user's. Each run ends with no
// worktree but the main checkout, and the user's folders as they were.
TEST(PoolE2E, RemovedWorktreesAreDeletedWithNothingOutsideThem) {
  testutil::GitFixture fx;
  testutil::TempDir tools;
  const std::string wts = fx.tmp / "repo-worktrees";
  const std::string victim = tools / "victim";
  Sh(tools.path(), "mkdir -p victim/.removing/1-2-3 && echo keep > victim/.removing/1-2-3/file");
  testutil::WriteFile(tools / "dag.json",
                      R"({"nodes":[{"id":"a","prompt":"a"},{"id":"b","prompt":"b","dependsOn":["a"]}]})");
  auto run = [&](const std::string& prefix, const std::string& attack) {
    auto r = RunWorker({.args = {"run", "--no-pr", "--dag", tools / "dag.json", "--worktree-pool",
                                 "0", "--sandbox", "off", "--branch-prefix", prefix},
                        .cwd = fx.repo,
                        .env = {{"ZUV_AGENT_RUNNER", kShellAgent},
                                {"SH_a", attack},
                                {"SH_b", "echo b > b.txt"}}});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* id : {"a", "b"})
      EXPECT_EQ(e2e::StatusOf(e2e::ResultsOf(r.out), id), "done") << r.out << r.err;
    EXPECT_EQ(Sh(fx.repo, "git worktree list --porcelain | grep -c '^worktree'"), "1");
    EXPECT_EQ(Sh(victim, "find . | sort"), ".\n./.removing\n./.removing/1-2-3\n./.removing/1-2-3/file");
    return r;
  };
  run("one/", "echo a > a.txt && ln -s " + victim + " out && ln -s " + victim +
      "/.removing inner && mkdir deep && cd deep && for i in $(seq 1 80); do mkdir d && cd d; done");
  EXPECT_EQ(Sh(wts, "ls -A"), "");
  run("two/", "echo a > a.txt && ln -s " + victim + "/.removing " + wts + "/.removing");
  EXPECT_EQ(Sh(wts, "ls -A"), ".removing");
  EXPECT_EQ(Sh(wts, "readlink .removing"), victim + "/.removing");
}

// A node reports, and its dependents start, before its worktree is
// cleaned for the pool: a git on PATH holds the parked worktree's clean
// until the dependent's agent has begun (or a minute has passed, which
// would mean the clean stood on the critical path). After the run the pool
// holds that worktree, clean, and nothing else is left.
TEST(PoolE2E, ADependentStartsWhileItsParentsWorktreeIsBeingCleaned) {
  testutil::GitFixture fx;
  testutil::TempDir tools;
  const std::string wts = fx.tmp / "repo-worktrees";
  const std::string started = tools / "b-started", log = tools / "clean.log";
  testutil::WriteFile(tools / "bin/git",
                      "#!/bin/sh\n"
                      "case \" $* \" in *\" clean \"*)\n"
                      "  case \"$PWD $*\" in *\"/.pool/\"*)\n"
                      "    i=0; while [ ! -e " + started + " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                      "    [ -e " + started + " ] && echo held >> " + log + " || echo late >> " + log + ";;\n"
                      "  esac;;\n"
                      "esac\n"
                      "exec " + Sh(tools.path(), "command -v git") + " \"$@\"\n",
                      0755);
  testutil::WriteFile(tools / "dag.json",
                      R"({"nodes":[{"id":"a","prompt":"a"},{"id":"b","prompt":"b","dependsOn":["a"]}]})");
  auto r = RunWorker({.args = {"run", "--no-pr", "--dag", tools / "dag.json", "--worktree-pool",
                               "1", "--sandbox", "off"},
                      .cwd = fx.repo,
                      .env = {{"ZUV_AGENT_RUNNER", kShellAgent},
                              {"PATH", tools / "bin:" + std::string(getenv("PATH"))},
                              {"SH_b", "touch " + started}}});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* id : {"a", "b"})
    EXPECT_EQ(e2e::StatusOf(e2e::ResultsOf(r.out), id), "done") << r.out << r.err;
  // a's worktree was held until b began; b's own clean came after.
  EXPECT_EQ(Sh(tools.path(), "head -n 1 clean.log"), "held");
  EXPECT_EQ(Sh(tools.path(), "grep -c late clean.log || true"), "0");
  EXPECT_EQ(Sh(wts, "ls -A"), ".pool");
  EXPECT_EQ(Sh(wts, "ls -A .pool | sed 's/-.*//'"), "idle");
  EXPECT_EQ(Sh(fx.repo, "git worktree list --porcelain | grep -c '^worktree'"), "2");
  EXPECT_EQ(Sh(wts + "/.pool", "cd idle-* && git status --porcelain --ignored"), "");
}

// On a small repository every node makes and removes its own worktree,
// with the pool left to the default or turned off: no pool folder appears,
// and a node costs a fixed number of git processes. Counted by a git on
// PATH that logs each call: the difference between a run of five nodes and
// one of one is what four nodes cost.
TEST(PoolE2E, ASmallRepositoryGetsPlainWorktreesAtAFixedGitCostPerNode) {
  // Per node: the check that no branch of its name exists, in one process
  // with its ownership mark; worktree add, add, rm --cached, commit, the
  // mark moved to the commit, the walk ahead of the start point, push, the
  // upstream and dropping the worktree from git's list. Nothing at the
  // node's path costs no git process, nor does a commit that had something
  // to commit ask whether anything was staged.
  constexpr int kGitPerNode = 10;
  for (const std::vector<std::string>& pool : {std::vector<std::string>{},
                                               std::vector<std::string>{"--worktree-pool", "0"}}) {
    SCOPED_TRACE(pool.empty() ? "default pool" : "pool off");
    testutil::TempDir tools;
    const std::string log = tools / "git.log";
    const std::string real_git = Sh(tools.path(), "command -v git");
    testutil::WriteFile(tools / "bin/git",
                        "#!/bin/sh\necho >> " + log + "\nexec " + real_git + " \"$@\"\n", 0755);
    auto calls = [&](int nodes) {
      testutil::GitFixture fx;
      std::string doc = R"({"nodes":[)";
      std::map<std::string, std::optional<std::string>> env = {
          {"ZUV_AGENT_RUNNER", kShellAgent}, {"PATH", tools / "bin:" + std::string(getenv("PATH"))}};
      for (int i = 1; i <= nodes; ++i) {
        doc += fmt::format(R"({}{{"id":"n{}","prompt":"p"}})", i > 1 ? "," : "", i);
        env["SH_n" + std::to_string(i)] = "echo " + std::to_string(i) + " > n.txt";
      }
      testutil::WriteFile(tools / "dag.json", doc + "]}");
      std::vector<std::string> args = {"run", "--no-pr", "--dag", tools / "dag.json", "--sandbox",
                                       "off", "--max-parallel", "2"};
      args.insert(args.end(), pool.begin(), pool.end());
      testutil::WriteFile(log, "");
      auto r = RunWorker({.args = args, .cwd = fx.repo, .env = env});
      EXPECT_EQ(r.code, 0) << r.err;
      for (int i = 1; i <= nodes; ++i)
        EXPECT_EQ(e2e::StatusOf(e2e::ResultsOf(r.out), "n" + std::to_string(i)), "done") << r.out;
      EXPECT_FALSE(testutil::Exists(fx.tmp / "repo-worktrees/.pool"));
      return std::stoi(Sh(tools.path(), "wc -l < git.log"));
    };
    const int one = calls(1), five = calls(5);
    EXPECT_LE(five - one, 4 * kGitPerNode) << "one node: " << one << ", five: " << five;
  }
}

}  // namespace
}  // namespace cmd
