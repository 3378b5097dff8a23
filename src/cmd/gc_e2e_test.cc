// `worker gc` through the built binary, on a real repository with worktrees
// and branches as runs leave them.
#include <gtest/gtest.h>

#include <string>

#include "base/output.h"
#include "cmd/e2e_support.h"
#include "gitx/pool.h"
#include "journal/state.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using e2e::RunWorker;
using testutil::Sh;

// What runs left: an idle pooled worktree, one left half-way while parking,
// a node's worktree, and the worker's branches zuv/merged (in origin/main),
// zuv/gone (deleted on origin) and zuv/open (neither), with the user's own
// merged branch "mine".
struct Leftovers : testutil::GitFixture {
  std::string root, wts;
  Leftovers() {
    root = Sh(repo, "git rev-parse --show-toplevel");
    wts = root + "-worktrees";
    auto owned = [](const std::string& b) {
      return "git branch " + b + " HEAD && git update-ref refs/zuv/owned/" + b + " " + b;
    };
    Sh(repo,
       "git checkout -q -b tmp && echo m > m.txt && git add m.txt && git commit -q -m m && " +
           owned("zuv/merged") +
           " && git branch mine HEAD && git push -q origin tmp:main && "
           "git checkout -q main && git branch -D -q tmp && "
           "git fetch -q origin && git checkout -q -b tmp2 origin/main && echo g > g.txt && "
           "git add g.txt && git commit -q -m g && " +
           owned("zuv/gone") +
           " && git push -q -u origin zuv/gone && git push -q origin :zuv/gone && "
           "echo o > o.txt && git add o.txt && git commit -q -m o && " +
           owned("zuv/open") +
           " && git checkout -q main && git branch -D -q tmp2 && git fetch -q --prune origin");
    Sh(repo, "mkdir -p " + wts + "/.pool && git worktree add -q --detach " + wts +
                 "/parked && git worktree add -q --detach " + wts +
                 "/.pool/parking-2 && git worktree add -q " + wts +
                 "/merged zuv/merged && "
                 "echo big > " +
                 wts + "/merged/untracked.txt && echo untracked.txt >> .git/info/exclude");
    // The runs that made them used the prefix "zuv/" and parked "parked".
    const base::Context ctx = base::Context::Background();
    const std::string state_dir = *journal::StateDir(ctx, root, false);
    EXPECT_TRUE(journal::RecordBranchPrefix(state_dir, "zuv/"));
    EXPECT_TRUE(
        gitx::ParkWorktree(ctx, {.root = root, .state_dir = state_dir}, wts + "/parked", 1));
  }
  std::string Worktrees() {
    return Sh(repo, "git worktree list --porcelain | grep -c '^worktree'");
  }
  std::string Branches() {
    return Sh(repo, "git for-each-ref --format='%(refname:short)' refs/heads");
  }
};

TEST(GcE2E, DryRunListsAndRemovesNothing) {
  Leftovers lo;
  // What a run killed while deleting a worktree leaves.
  Sh(lo.tmp.path(), "mkdir -p " + lo.wts + "/.removing/1-2-3/src && echo x > " + lo.wts +
                        "/.removing/1-2-3/src/a.txt");
  auto r = RunWorker({.args = {"gc", "--dry-run", "--branches", "--repo", lo.repo}});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const std::string& want :
       {"would remove pooled worktree " + lo.wts + "/.pool/idle-",
        "would remove unfinished pooled worktree " + lo.wts + "/.pool/parking-2 (",
        "would remove worktree " + lo.wts + "/merged (",
        "would remove set-aside worktree " + lo.wts + "/.removing/1-2-3 (",
        std::string("would delete branch zuv/merged (merged into origin/main)"),
        std::string("would delete branch zuv/gone (gone on the remote)"),
        std::string("would reclaim ")})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  EXPECT_EQ(r.out.find("zuv/open"), std::string::npos) << r.out;
  EXPECT_EQ(lo.Worktrees(), "4");
  EXPECT_EQ(lo.Branches(), "main\nmine\nzuv/gone\nzuv/merged\nzuv/open");
  EXPECT_TRUE(testutil::Exists(lo.wts + "/.removing/1-2-3/src/a.txt"));
}

TEST(GcE2E, RemovesWorktreesAndTheWorkersFinishedBranches) {
  Leftovers lo;
  // What a run killed while deleting a worktree leaves.
  Sh(lo.tmp.path(), "mkdir -p " + lo.wts + "/.removing/1-2-3/src && echo x > " + lo.wts +
                        "/.removing/1-2-3/src/a.txt");
  auto r = RunWorker({.args = {"gc", "--branches", "--repo", lo.repo}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("removed worktree " + lo.wts + "/merged ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("deleted branch zuv/gone (gone on the remote)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("removed set-aside worktree " + lo.wts + "/.removing/1-2-3 ("),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nreclaimed "), std::string::npos) << r.out;
  EXPECT_EQ(lo.Worktrees(), "1");
  EXPECT_EQ(Sh(lo.tmp.path(), "ls -A " + lo.wts + "/.pool"), "");
  EXPECT_FALSE(testutil::Exists(lo.wts + "/.removing"));
  // The user's branch and the worker's unmerged one stay; so do marks of
  // branches that stay.
  EXPECT_EQ(lo.Branches(), "main\nmine\nzuv/open");
  EXPECT_EQ(Sh(lo.repo, "git for-each-ref --format='%(refname)' refs/zuv"),
            "refs/zuv/owned/zuv/open");
  EXPECT_EQ(Sh(lo.repo, "git status --porcelain"), "");
}

// A live run holds the run lock: gc says so and touches nothing.
TEST(GcE2E, LeavesALiveRunAlone) {
  Leftovers lo;
  base::StringOutput log;
  auto dir = journal::StateDir(base::Context::Background(), lo.root, false);
  ASSERT_TRUE(dir);
  auto lock = journal::RunLock::Take(base::Context::Background(), *dir, false, log);
  ASSERT_TRUE(lock) << lock.error().Message();
  auto r = RunWorker({.args = {"gc", "--branches", "--repo", lo.repo}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("a run is working on " + lo.root), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("its worktrees are left alone"), std::string::npos) << r.out;
  EXPECT_EQ(lo.Worktrees(), "4");
  EXPECT_TRUE(testutil::Exists(lo.wts + "/merged/untracked.txt"));
  EXPECT_EQ(lo.Branches(), "main\nmine\nzuv/gone\nzuv/merged\nzuv/open");
}

// What an agent without the sandbox could leave for gc: the pool folder
// made a link to a folder of the user's, and ownership marks planted for
// the user's branches. gc removes nothing through the link, and says so;
// it does not look at branches outside the prefixes runs recorded.
TEST(GcE2E, LeavesALinkedPoolAndForgedMarksAlone) {
  Leftovers lo;
  const std::string victim = lo.tmp / "victim";
  Sh(lo.tmp.path(), "mkdir victim && echo keep > victim/file && rm -rf " + lo.wts +
                        "/.pool && ln -s " + victim + " " + lo.wts + "/.pool && ln -s " + victim +
                        " " + lo.wts + "/.removing");
  Sh(lo.repo, "git update-ref refs/zuv/owned/mine mine && git update-ref refs/zuv/owned/main main");
  auto r = RunWorker({.args = {"gc", "--branches", "--repo", lo.repo}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("the worktree pool " + lo.wts +
                       "/.pool is a symbolic link, which the worker never follows: the pool is "
                       "not used and nothing in it is removed\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("the folder of worktrees being removed " + lo.wts +
                       "/.removing is a symbolic link, which the worker never follows: nothing "
                       "in it is removed\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("removed worktree " + lo.wts + "/merged ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("deleted branch zuv/gone (gone on the remote)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("branch main"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("branch mine"), std::string::npos) << r.out;
  EXPECT_EQ(Sh(victim, "find . | sort"), ".\n./file");
  EXPECT_EQ(lo.Branches(), "main\nmine\nzuv/open");
  EXPECT_EQ(Sh(lo.repo, "git for-each-ref --format='%(refname)' refs/zuv"),
            "refs/zuv/owned/main\nrefs/zuv/owned/mine\nrefs/zuv/owned/zuv/open");
}

}  // namespace
}  // namespace cmd
