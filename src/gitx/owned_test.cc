#include "gitx/owned.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"
#include "base/subprocess.h"
#include "gitx/git.h"
#include "testutil/testutil.h"

namespace gitx {
namespace {

using base::Context;
using testutil::Sh;

// Whether a ref exists; its commit when it does.
std::string RefAt(const std::string& repo, const std::string& ref) {
  std::string out;
  if (testutil::ShStatus(repo, "git rev-parse -q --verify " + ref, &out) != 0) return "(none)";
  return out;
}

std::string Outcome(const base::Status& st) { return st ? "ok" : st.error().Message(); }

constexpr char kNotOurs[] =
    R"(branch "feature" exists and holds commits the worker did not make — delete or rename it, )"
    "or choose another --branch-prefix";

// Each case prepares the branch "feature" (or not) and says whether the
// worker may delete it.
TEST(ReleaseBranchTest, DeletesOnlyWhatLosesNobodysWork) {
  // Shell steps; "mark" records the tip as the worker's, "commit" adds a
  // commit on the branch in a side worktree.
  const std::string mark = "git update-ref refs/zuv/owned/feature feature";
  auto commit_as = [](const std::string& who) {
    return "git worktree add -q ../side feature && (cd ../side && echo " + who +
           " >> u.txt && git add u.txt && git commit -q -m " + who +
           ") && git worktree remove ../side";
  };
  const std::string commit = commit_as("user");
  struct Case {
    std::string name;
    std::string prepare;
    bool deleted;
    std::string error;  // when kept
  } cases[] = {
      {"no such branch", "", true, ""},
      {"the worker's, as it left it", "git branch feature origin/main && " + commit + " && " + mark,
       true, ""},
      {"the worker's, reset back by the user",
       "git branch feature origin/main && " + commit + " && " + commit + " && " + mark +
           " && git branch -f feature feature~1",
       true, ""},
      {"the worker's, with a user's commit on top",
       "git branch feature origin/main && " + commit + " && " + mark + " && " + commit, false,
       kNotOurs},
      {"the worker's, with a user's commit since pushed",
       "git branch feature origin/main && " + mark + " && " + commit +
           " && git push -q origin feature",
       true, ""},
      {"the user's, nothing unpushed", "git branch feature origin/main", true, ""},
      {"the user's, unpushed commits", "git branch feature origin/main && " + commit, false,
       kNotOurs},
      {"the user's, on a mark left by a deleted branch of the worker",
       "git branch feature origin/main && " + commit + " && " + mark +
           " && git branch -q -D feature && git branch feature origin/main && " +
           commit_as("other"),
       false, kNotOurs},
      {"the worker's, checked out by the user",
       "git branch feature origin/main && " + mark + " && git worktree add -q ../user feature",
       false,
       R"(branch "feature" is checked out in )" + std::string("<tmp>/user") +
           " — switch that worktree to another branch, or choose another --branch-prefix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::GitFixture fx;
    if (!c.prepare.empty()) Sh(fx.repo, c.prepare);
    const std::string before = RefAt(fx.repo, "refs/heads/feature");
    if (before != "(none)") Sh(fx.repo, "git config branch.feature.remote origin");

    std::string got = Outcome(ReleaseBranch(Context::Background(), fx.repo, "feature"));
    if (auto at = got.find(fx.tmp.path()); at != std::string::npos)
      got.replace(at, fx.tmp.path().size(), "<tmp>");
    if (c.deleted) {
      EXPECT_EQ(got, "ok");
      EXPECT_EQ(RefAt(fx.repo, "refs/heads/feature"), "(none)");
      EXPECT_EQ(testutil::ShStatus(fx.repo, "git config branch.feature.remote"), 1);
    } else {
      EXPECT_EQ(got, c.error);
      EXPECT_EQ(RefAt(fx.repo, "refs/heads/feature"), before);
    }
  }
}

// A mark whose branch is gone vouches for nothing later.
TEST(ReleaseBranchTest, StaleMarkGoesWithItsBranch) {
  testutil::GitFixture fx;
  Sh(fx.repo, "git update-ref refs/zuv/owned/feature origin/main");
  ASSERT_TRUE(ReleaseBranch(Context::Background(), fx.repo, "feature"));
  EXPECT_EQ(RefAt(fx.repo, "refs/zuv/owned/feature"), "(none)");
}

// Releasing and making a branch again under one hold of the worktree lock:
// the variant that expects the lock runs inside it, the plain one would
// take it a second time and says so instead of waiting for ever.
TEST(ReleaseBranchTest, UnderTheLockOnlyTheLockedVariantRuns) {
  testutil::GitFixture fx;
  Sh(fx.repo, "git branch feature origin/main");
  const Context ctx = Context::Background();
  EXPECT_EQ(Outcome(ReleaseBranchLocked(ctx, fx.repo, "feature")),
            "ReleaseBranchLocked called without the worktree lock");
  base::Status nested = WithWorktreeLock([&]() -> base::Status {
    EXPECT_TRUE(HoldsWorktreeLock());
    EXPECT_EQ(Outcome(ReleaseBranch(ctx, fx.repo, "feature")),
              "the worktree lock is already held by this thread");
    return ReleaseBranchLocked(ctx, fx.repo, "feature");
  });
  EXPECT_EQ(Outcome(nested), "ok");
  EXPECT_FALSE(HoldsWorktreeLock());
  EXPECT_EQ(RefAt(fx.repo, "refs/heads/feature"), "(none)");
}

// A git that fails to read refs (briefly, or stopped with its run) tells
// nothing about what is there: the branch and its mark both stay, and the
// caller hears why. Dropped as stale, the mark would make the worker's own
// branch someone else's to the next run.
TEST(ReleaseBranchTest, AFailedReadDeletesNothing) {
  testutil::GitFixture fx;
  Sh(fx.repo, "git branch feature origin/main && git update-ref refs/zuv/owned/feature feature");
  const std::string mark = RefAt(fx.repo, "refs/zuv/owned/feature");
  // Only ref updates get through to git.
  auto real = base::LookPath("git");
  ASSERT_TRUE(real);
  testutil::TempDir bin;
  testutil::WriteFile(bin / "git",
                      "#!/bin/sh\n"
                      "case \" $* \" in *\" update-ref \"*) exec " + testutil::ShellQuote(*real) +
                          " \"$@\";; esac\n"
                          "echo 'fatal: cannot read refs just now' >&2\nexit 128\n",
                      0755);
  base::Status st;
  {
    testutil::PrependPath failing(bin.path());
    st = ReleaseBranch(Context::Background(), fx.repo, "feature");
  }
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("fatal: cannot read refs just now"), std::string::npos)
      << st.error().Message();
  EXPECT_EQ(RefAt(fx.repo, "refs/zuv/owned/feature"), mark);
  EXPECT_EQ(RefAt(fx.repo, "refs/heads/feature"), mark);
  // With git back, the worker's branch is still its own to replace.
  EXPECT_EQ(Outcome(ReleaseBranch(Context::Background(), fx.repo, "feature")), "ok");
}

TEST(MarkOwnedTest, RecordsTheTipFromAWorktreeAndKeepsBranchesApart) {
  testutil::GitFixture fx;
  Sh(fx.repo, "git worktree add -q -b zuv/a ../wt && cd ../wt && git commit -q --allow-empty -m a");
  ASSERT_TRUE(MarkOwned(Context::Background(), fx.tmp / "wt", "zuv/a"));
  EXPECT_EQ(RefAt(fx.repo, OwnedRef("zuv/a")), RefAt(fx.repo, "zuv/a"));
  EXPECT_EQ(OwnedRef("zuv/a"), "refs/zuv/owned/zuv/a");
  // Pushing the branch takes nothing of the mark along.
  Sh(fx.tmp / "wt", "git push -q origin zuv/a");
  EXPECT_EQ(RefAt(fx.origin, "refs/zuv/owned/zuv/a"), "(none)");
  EXPECT_EQ(Outcome(MarkOwned(Context::Background(), fx.repo, "zuv/none")),
            "git update-ref refs/zuv/owned/zuv/none refs/heads/zuv/none^{commit}: fatal: "
            "refs/heads/zuv/none^{commit}: not a valid SHA1");
}

// Which of the worker's branches `worker gc --branches` may delete: only
// marked ones under a prefix its runs recorded, merged into the base or gone
// on the remote. A mark planted for any other branch is not looked at.
TEST(FinishedBranchesTest, OnlyMarkedBranchesUnderTheRecordedPrefixes) {
  testutil::GitFixture fx;
  auto owned = [](const std::string& b, const std::string& at) {
    return "git branch " + b + " " + at + " && git update-ref refs/zuv/owned/" + b + " " + b;
  };
  Sh(fx.repo, owned("zuv/merged", "origin/main") + " && " + owned("zuv/gone", "origin/main") +
                  " && git push -q -u origin zuv/gone && git commit -q --allow-empty -m gone && "
                  "git update-ref refs/heads/zuv/gone HEAD && git update-ref "
                  "refs/zuv/owned/zuv/gone HEAD && "
                  "git push -q origin :zuv/gone && git fetch -q --prune origin && "
                  "git commit -q --allow-empty -m open && " +
                  owned("zuv/open", "HEAD") + " && " + owned("release", "origin/main") + " && " +
                  owned("zuvx/merged", "origin/main") +
                  " && git update-ref refs/zuv/owned/zuv/deleted HEAD");
  struct Case {
    std::vector<std::string> prefixes;
    std::vector<std::string> want;  // "<branch> <why>"
  } cases[] = {
      {{}, {}},
      {{"zuv/"}, {"zuv/gone gone", "zuv/merged merged"}},
      {{"other/", "zuv/"}, {"zuv/gone gone", "zuv/merged merged"}},
      {{"zuv"}, {"zuv/gone gone", "zuv/merged merged", "zuvx/merged merged"}},
      {{""}, {"release merged", "zuv/gone gone", "zuv/merged merged", "zuvx/merged merged"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.prefixes, ","));
    auto done = FinishedBranches(Context::Background(), fx.repo, c.prefixes, "origin/main");
    ASSERT_TRUE(done) << done.error().Message();
    std::vector<std::string> got;
    for (const Finished& f : *done)
      got.push_back(f.branch + (f.why == Finished::Why::kMerged ? " merged" : " gone"));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
  // Deleted with its mark; a branch with a commit nobody has is kept.
  ASSERT_TRUE(DeleteFinished(Context::Background(), fx.repo, "zuv/merged"));
  EXPECT_EQ(RefAt(fx.repo, "refs/heads/zuv/merged"), "(none)");
  EXPECT_EQ(RefAt(fx.repo, "refs/zuv/owned/zuv/merged"), "(none)");
  Sh(fx.repo, "git commit -q --allow-empty -m user && git update-ref refs/heads/zuv/gone HEAD");
  auto kept = DeleteFinished(Context::Background(), fx.repo, "zuv/gone");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().Message(),
            R"(branch "zuv/gone" exists and holds commits the worker did not make — delete or )"
            "rename it, or choose another --branch-prefix");
  EXPECT_NE(RefAt(fx.repo, "refs/zuv/owned/zuv/gone"), "(none)");
}

}  // namespace
}  // namespace gitx

namespace gitx {
namespace {

// The mark made before the branch: only while no branch of that name
// exists, only for a start point that is one word, and nothing at all
// when either fails.
TEST(MarkNewBranchTest, MarksOnlyABranchThatDoesNotExistYet) {
  testutil::GitFixture fx;
  const Context ctx = Context::Background();
  const std::string main = RefAt(fx.repo, "main");
  struct Case {
    std::string name, setup, branch, start;
    bool marked;
    std::string mark;  // where the mark is afterwards
  } cases[] = {
      {"no branch", "", "feature", "main", true, main},
      {"a stale mark is replaced", "git update-ref refs/zuv/owned/feature main~0", "feature",
       "origin/main", true, main},
      {"the branch exists", "git branch feature main", "feature", "main", false, "(none)"},
      {"a start that names no commit", "", "feature", "nothing", false, "(none)"},
      {"a start with a line in it", "", "feature", "main\nupdate refs/heads/main main", false,
       "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sh(fx.repo,
       "git update-ref -d refs/zuv/owned/feature; git branch -q -D feature 2>/dev/null; "
       "true");
    if (!c.setup.empty()) Sh(fx.repo, c.setup);
    EXPECT_EQ(MarkNewBranch(ctx, fx.repo, c.branch, c.start), c.marked);
    EXPECT_EQ(RefAt(fx.repo, "refs/zuv/owned/feature"), c.mark);
    EXPECT_EQ(RefAt(fx.repo, "main"), main);
  }
}

}  // namespace
}  // namespace gitx
