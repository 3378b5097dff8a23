// `worker gc` through the built binary, on a real repository with worktrees
// and branches as runs leave them.
#include <gtest/gtest.h>

#include <string>

#include "base/output.h"
#include "cmd/e2e_support.h"
#include "runner/state.h"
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
                 "/.pool/idle-1 && git worktree add -q --detach " + wts +
                 "/.pool/parking-2 && git worktree add -q " + wts +
                 "/merged zuv/merged && "
                 "echo big > " +
                 wts + "/merged/untracked.txt");
  }
  std::string worktrees() {
    return Sh(repo, "git worktree list --porcelain | grep -c '^worktree'");
  }
  std::string branches() {
    return Sh(repo, "git for-each-ref --format='%(refname:short)' refs/heads");
  }
};

TEST(GcE2E, DryRunListsAndRemovesNothing) {
  Leftovers lo;
  auto r = RunWorker({.args = {"gc", "--dry-run", "--branches", "--repo", lo.repo}});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const std::string& want :
       {"would remove pooled worktree " + lo.wts + "/.pool/idle-1 (",
        "would remove unfinished pooled worktree " + lo.wts + "/.pool/parking-2 (",
        "would remove worktree " + lo.wts + "/merged (",
        std::string("would delete branch zuv/merged (merged into origin/main)"),
        std::string("would delete branch zuv/gone (gone on the remote)"),
        std::string("would reclaim ")})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  EXPECT_EQ(r.out.find("zuv/open"), std::string::npos) << r.out;
  EXPECT_EQ(lo.worktrees(), "4");
  EXPECT_EQ(lo.branches(), "main\nmine\nzuv/gone\nzuv/merged\nzuv/open");
}

TEST(GcE2E, RemovesWorktreesAndTheWorkersFinishedBranches) {
  Leftovers lo;
  auto r = RunWorker({.args = {"gc", "--branches", "--repo", lo.repo}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("removed worktree " + lo.wts + "/merged ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("deleted branch zuv/gone (gone on the remote)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nreclaimed "), std::string::npos) << r.out;
  EXPECT_EQ(lo.worktrees(), "1");
  EXPECT_EQ(Sh(lo.tmp.path(), "ls -A " + lo.wts + "/.pool"), "");
  // The user's branch and the worker's unmerged one stay; so do marks of
  // branches that stay.
  EXPECT_EQ(lo.branches(), "main\nmine\nzuv/open");
  EXPECT_EQ(Sh(lo.repo, "git for-each-ref --format='%(refname)' refs/zuv"),
            "refs/zuv/owned/zuv/open");
  EXPECT_EQ(Sh(lo.repo, "git status --porcelain"), "");
}

// A live run holds the run lock: gc says so and touches nothing.
TEST(GcE2E, LeavesALiveRunAlone) {
  Leftovers lo;
  base::StringOutput log;
  auto dir = runner::StateDir(base::Context::Background(), lo.root, false);
  ASSERT_TRUE(dir);
  auto lock = runner::RunLock::Take(base::Context::Background(), *dir, false, log);
  ASSERT_TRUE(lock) << lock.error().message();
  auto r = RunWorker({.args = {"gc", "--branches", "--repo", lo.repo}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("a run is working on " + lo.root), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("its worktrees are left alone"), std::string::npos) << r.out;
  EXPECT_EQ(lo.worktrees(), "4");
  EXPECT_TRUE(testutil::Exists(lo.wts + "/merged/untracked.txt"));
  EXPECT_EQ(lo.branches(), "main\nmine\nzuv/gone\nzuv/merged\nzuv/open");
}

}  // namespace
}  // namespace cmd
