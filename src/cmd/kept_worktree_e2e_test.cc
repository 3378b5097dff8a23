// A worktree kept by one run and worked in by a person afterwards is not
// removed by a later run of a node with the same id, nor by `worker gc`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/e2e_runs.h"
#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using e2e::ErrorOf;
using e2e::ResultsOf;
using e2e::StatusOf;
using testutil::Sh;

class KeptWorktreeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Sh(tools_.path(), "mkdir pids");
    testutil::WriteFile(tools_ / "dag.json", R"({"nodes":[{"id":"a","prompt":"make a"}]})");
    root = Sh(git.repo, "git rev-parse --show-toplevel");
    worktree = root + "-worktrees/a";
  }
  e2e::WorkerRun run(const std::string& prefix, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {
        "run", "--no-pr", "--dag", tools_ / "dag.json", "--branch-prefix", prefix};
    args.insert(args.end(), more.begin(), more.end());
    return e2e::RunWorker(
        {.args = args, .cwd = git.repo, .env = e2e::RecordingAgentEnv(tools_.path(), "")});
  }
  std::string Refusal(const std::string& what) {
    return "the worktree " + worktree + " from an earlier run holds " + what +
           ", so it was kept and this node did not start: save what you need from it (commit it "
           "on a branch, or copy it), then remove it with `git worktree remove --force " +
           worktree + "` and run again";
  }
  testutil::TempDir tools_;
  testutil::GitFixture git;
  std::string root, worktree;
};

TEST_F(KeptWorktreeE2E, ALaterRunKeepsThePersonsWork) {
  auto kept = run("first/", {"--keep-worktrees"});
  ASSERT_EQ(StatusOf(ResultsOf(kept.out), "a"), "done") << kept.err;
  ASSERT_TRUE(testutil::Exists(worktree + "/a.txt"));

  // The person edits a file there and makes a new one.
  Sh(worktree, "echo edited >> a.txt && echo idea > notes.md");
  auto edited = run("second/");
  EXPECT_EQ(StatusOf(ResultsOf(edited.out), "a"), "failed") << edited.err;
  EXPECT_EQ(ErrorOf(ResultsOf(edited.out), "a"), Refusal("uncommitted changes"));
  EXPECT_EQ(testutil::ReadFile(worktree + "/notes.md"), "idea\n");
  EXPECT_EQ(testutil::ReadFile(tools_ / "calls"), "a\n");  // no agent turn

  // Committed on a detached HEAD, the work is on no branch either.
  Sh(worktree, "git checkout -q --detach && git add -A && git commit -qm mine");
  const std::string commit = Sh(worktree, "git rev-parse HEAD");
  auto detached = run("third/");
  EXPECT_EQ(ErrorOf(ResultsOf(detached.out), "a"), Refusal("commits on no branch"));
  EXPECT_EQ(Sh(worktree, "git rev-parse HEAD"), commit);

  // gc lists it and leaves it.
  auto gc = e2e::RunWorker({.args = {"gc", "--repo", git.repo}});
  EXPECT_EQ(gc.code, 0) << gc.err;
  EXPECT_NE(gc.out.find("kept worktree " + worktree +
                        ": it holds commits on no branch — save what you need from it, then "
                        "remove it with `git worktree remove --force " +
                        worktree + "`\n"),
            std::string::npos)
      << gc.out;
  EXPECT_EQ(Sh(worktree, "git rev-parse HEAD"), commit);

  // Saved on a branch, the worktree is the worker's to replace again.
  Sh(worktree, "git branch saved");
  auto saved = run("fourth/");
  EXPECT_EQ(StatusOf(ResultsOf(saved.out), "a"), "done") << saved.err;
  EXPECT_EQ(Sh(git.repo, "git rev-parse saved"), commit);
}

}  // namespace
}  // namespace cmd
