/*
 * Checks ResolveBase against real git repositories: what it returns, what the merge commit holds
 * and what is left behind afterwards. Branch builds parent branches off main, Resolve runs the
 * merge for the node "join" and folds the result into one string, and git is then asked about
 * parents, files and worktrees. Gtest builds the fixture anew for each test, so the repository and
 * the path in wt_ are shared only within one test. The last two tests call ResolveBase from
 * threads of their own, to cancel one merge half-way and to run several at once.
 */
#include "gitx/integrate.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "gitx/git.h"
#include "testutil/testutil.h"

namespace gitx {
namespace {

using base::Context;
using testutil::Sh;

// Makes branch `name` from main with one commit writing `files` (path, text).
void Branch(const std::string& repo, const std::string& name,
            const std::vector<std::pair<std::string, std::string>>& files) {
  // Only the text is quoted for the shell, so names and paths must be plain words. The command
  // ends back on main, since git refuses to force-move a branch that is checked out, as a later
  // test does with a and b.
  std::string cmd = "git checkout -q -b " + name + " main";
  for (const auto& [path, text] : files)
    cmd += " && printf '%s\\n' " + testutil::ShellQuote(text) + " > " + path +
           " && git add " + path;
  cmd += " && git commit -q -m " + name + " && git checkout -q main";
  Sh(repo, cmd);
}

// Names only, without commits: comparing two results shows a branch added or removed, not one that
// moved.
std::string Heads(const std::string& repo) {
  return Sh(repo, "git for-each-ref --format='%(refname)' refs/heads");
}

// wt_ is the path Integrate derives from the node id "join", so the id in Resolve must match it.
// fx_ has to stay declared before wt_, whose initializer reads fx_.repo.
class ResolveBaseTest : public testing::Test {
 protected:
  ResolveBaseTest() : wt_(WorktreePath(fx_.repo, "_merge-join")) {}
  std::string Resolve(const std::vector<std::string>& parents) {
    auto r = ResolveBase(Context::Background(), "origin/main", fx_.repo, "join", parents);
    return r ? *r : "error: " + r.error().Message();
  }
  testutil::GitFixture fx_;
  std::string wt_;
};

TEST_F(ResolveBaseTest, NoParentsOrOneRunsNoGit) {
  // A root that does not exist shows nothing was asked of git.
  const std::string nowhere = fx_.tmp / "nowhere";
  auto none = ResolveBase(Context::Background(), "no-such-ref", nowhere, "x", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "no-such-ref");
  auto one = ResolveBase(Context::Background(), "origin/main", nowhere, "x", {"wk/a"});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "wk/a");
}

TEST_F(ResolveBaseTest, CleanMergeOfTwoParents) {
  Branch(fx_.repo, "a", {{"a.txt", "from a"}});
  Branch(fx_.repo, "b", {{"b.txt", "from b"}});
  const std::string heads = Heads(fx_.repo);

  std::string id = Resolve({"a", "b"});
  ASSERT_EQ(id.size(), 40u) << id;
  // The line printed is the commit, then its parents in order: a comes first because the worktree
  // started there, and b was merged into it.
  EXPECT_EQ(Sh(fx_.repo, "git rev-list --parents -n 1 " + id),
            id + " " + Sh(fx_.repo, "git rev-parse a") + " " + Sh(fx_.repo, "git rev-parse b"));
  EXPECT_EQ(Sh(fx_.repo, "git show " + id + ":a.txt; git show " + id + ":b.txt"),
            "from a\nfrom b");
  EXPECT_FALSE(testutil::Exists(wt_));
  // A folder deleted without git's knowledge would still be listed, so the count matters too; the
  // one entry is the main repository.
  EXPECT_EQ(Sh(fx_.repo, "git worktree list --porcelain | grep -c '^worktree'"), "1");
  EXPECT_EQ(Heads(fx_.repo), heads);
}

// Merging commits pinned for the parents gives the commit a merge of the
// names would: the same parents, files and message.
TEST_F(ResolveBaseTest, PinnedCommitsMergeAsTheirBranchesWould) {
  Branch(fx_.repo, "a", {{"a.txt", "from a"}});
  Branch(fx_.repo, "b", {{"b.txt", "from b"}});
  const std::string a = Sh(fx_.repo, "git rev-parse a"), b = Sh(fx_.repo, "git rev-parse b");
  std::string by_name = Resolve({"a", "b"});
  // The names move on; the pinned commits are what counts.
  Sh(fx_.repo, "git branch -f a main && git branch -f b main");
  auto pinned = ResolveBase(Context::Background(), "origin/main", fx_.repo, "join", {a, b},
                            {"a", "b"});
  ASSERT_TRUE(pinned) << pinned.error().Message();
  // Parents, subject and tree are compared rather than the ids, which also depend on the time of
  // the commit.
  EXPECT_EQ(Sh(fx_.repo, "git rev-list --parents -n 1 " + *pinned), *pinned + " " + a + " " + b);
  EXPECT_EQ(Sh(fx_.repo, "git log -1 --format=%s " + *pinned),
            Sh(fx_.repo, "git log -1 --format=%s " + by_name));
  EXPECT_EQ(Sh(fx_.repo, "git log -1 --format=%s " + *pinned), "Merge branch 'b' into HEAD");
  EXPECT_EQ(Sh(fx_.repo, "git rev-parse " + *pinned + "^{tree}"),
            Sh(fx_.repo, "git rev-parse " + by_name + "^{tree}"));
}

TEST_F(ResolveBaseTest, ConflictOnTheThirdParentNamesItsFiles) {
  // b merges cleanly, then c meets a's differing x.txt and y.txt. The error still names a, the
  // first parent, though the worktree by then holds the merge of a and b.
  Branch(fx_.repo, "a", {{"x.txt", "a x"}, {"y.txt", "a y"}});
  Branch(fx_.repo, "b", {{"b.txt", "b"}});
  Branch(fx_.repo, "c", {{"x.txt", "c x"}, {"y.txt", "c y"}});
  EXPECT_EQ(Resolve({"a", "b", "c"}),
            "error: cannot integrate parents a and c — conflict on x.txt, y.txt");
  EXPECT_FALSE(testutil::Exists(wt_));
  EXPECT_EQ(Sh(fx_.repo, "git worktree list --porcelain | grep -c '^worktree'"), "1");
}

// A merge that fails before it starts leaves no unmerged paths, so the file list is empty and the
// fallback text appears.
TEST_F(ResolveBaseTest, MissingParentBranchIsUnknownFiles) {
  Branch(fx_.repo, "a", {{"a.txt", "a"}});
  EXPECT_EQ(Resolve({"a", "gone"}),
            "error: cannot integrate parents a and gone — conflict on unknown files");
  EXPECT_FALSE(testutil::Exists(wt_));
}

TEST_F(ResolveBaseTest, LeftoverIntegrationWorktreeIsReplaced) {
  Branch(fx_.repo, "a", {{"a.txt", "a"}});
  Branch(fx_.repo, "b", {{"b.txt", "b"}});
  // The untracked junk.txt makes git refuse a removal without --force.
  Sh(fx_.repo, "git worktree add -q --detach " + testutil::ShellQuote(wt_) +
                   " main && echo junk > " + testutil::ShellQuote(wt_ + "/junk.txt"));

  std::string id = Resolve({"a", "b"});
  ASSERT_EQ(id.size(), 40u) << id;
  EXPECT_FALSE(testutil::Exists(wt_));
}

TEST_F(ResolveBaseTest, FailedAddIsGitsErrorAndLeavesTheFolder) {
  Branch(fx_.repo, "a", {{"a.txt", "a"}});
  Branch(fx_.repo, "b", {{"b.txt", "b"}});
  // This folder is not a registered worktree, so the removal beforehand does not touch it. The add
  // then fails before the cleanup guard exists, which is why the stray file survives.
  testutil::WriteFile(wt_ + "/stray.txt", "not a worktree");
  EXPECT_EQ(Resolve({"a", "b"}), "error: git worktree add --detach " + wt_ +
                                     " a: Preparing worktree (detached HEAD " +
                                     Sh(fx_.repo, "git rev-parse --short a") + ")\nfatal: '" +
                                     wt_ + "' already exists");
  EXPECT_EQ(testutil::ReadFile(wt_ + "/stray.txt"), "not a worktree");

  // With the folder gone, the next failure can only come from the bad start point.
  Sh(fx_.tmp.path(), "rm -rf " + testutil::ShellQuote(wt_));
  EXPECT_EQ(Resolve({"nope", "b"}),
            "error: git worktree add --detach " + wt_ + " nope: fatal: invalid reference: nope");
}

// A run cancelled in the middle of a merge still removes the integration
// worktree: its cleanup does not run under the cancelled context.
TEST_F(ResolveBaseTest, CancelledMidMergeLeavesNoWorktree) {
  Branch(fx_.repo, "a", {{"a.txt", "a"}});
  Branch(fx_.repo, "b", {{"b.txt", "b"}});
  const std::string held = fx_.tmp / "held";
  testutil::WriteFile(fx_.repo + "/.git/hooks/pre-merge-commit",
                      "#!/bin/sh\n: >" + testutil::ShellQuote(held) + "\nexec sleep 60\n", 0755);
  // The worker runs git with hooks off; this git runs them.
  testutil::WriteHookedGit(fx_.tmp / "bin", fx_.repo + "/.git/hooks");
  testutil::PrependPath hooked(fx_.tmp / "bin");
  Context ctx = Context::Background().WithCancel();
  base::Result<std::string> got;
  std::thread resolve([&] { got = ResolveBase(ctx, "main", fx_.repo, "join", {"a", "b"}); });
  // An ASSERT here would return with the thread still joinable, and its destructor would end the
  // whole test program.
  EXPECT_TRUE(testutil::AwaitFile(held));  // the merge is in its hook
  ctx.Cancel();
  // got is written by the thread, so it may be read only after the join.
  resolve.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(testutil::Exists(wt_));
  EXPECT_EQ(Sh(fx_.repo, "git worktree list --porcelain | grep -c '^worktree'"), "1");
}

// Nodes integrate at the same time; their worktree changes take turns.
TEST_F(ResolveBaseTest, ParallelIntegrationsOfDifferentNodes) {
  Branch(fx_.repo, "a", {{"a.txt", "a"}});
  Branch(fx_.repo, "b", {{"b.txt", "b"}});
  Branch(fx_.repo, "c", {{"c.txt", "c"}});
  const std::vector<std::vector<std::string>> parents = {{"a", "b"}, {"b", "c"}, {"a", "c"},
                                                         {"c", "a", "b"}};
  // Sized up front: each thread writes its own slot, and the vector never reallocates under them.
  std::vector<std::string> got(parents.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < parents.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; it also gives each node
    // its own worktree, such as _merge-n3 for the three parents c, a and b.
    threads.emplace_back([&, i] {
      auto r = ResolveBase(Context::Background(), "main", fx_.repo, "n" + std::to_string(i),
                           parents[i]);
      got[i] = r ? *r : "error: " + r.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < parents.size(); ++i) {
    EXPECT_EQ(got[i].size(), 40u) << got[i];
    EXPECT_FALSE(testutil::Exists(WorktreePath(fx_.repo, "_merge-n" + std::to_string(i))));
  }
  EXPECT_EQ(Sh(fx_.repo, "git worktree list --porcelain | grep -c '^worktree'"), "1");
}

}  // namespace
}  // namespace gitx
