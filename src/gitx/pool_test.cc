#include "gitx/pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace gitx {
namespace {

using base::Context;
using testutil::Sh;

// A repository whose origin has main and "side" (which differs from main
// in a tracked file, adds one and removes one), with ignore rules.
struct PoolFixture : testutil::GitFixture {
  std::string root;
  Pool pool;
  PoolFixture() {
    Sh(repo,
       "printf 'build/\\n*.log\\n' > .gitignore && mkdir -p dir keep && echo a > a.txt && "
       "echo b > dir/b.txt && echo gone > keep/gone.txt && git add -A && git commit -q -m files && "
       "git push -q origin main && git checkout -q -b side && echo A > a.txt && "
       "git rm -q keep/gone.txt && echo new > dir/new.txt && git add -A && "
       "git commit -q -m side && git push -q origin side && git checkout -q main && "
       "git fetch -q origin");
    root = Sh(repo, "git rev-parse --show-toplevel");
    pool = {.root = root, .state_dir = root + "/.git/zuv"};
  }
  // What git and the files say about a worktree: HEAD, tree, index, status,
  // upstream and every file's content.
  std::string state(const std::string& wt, const std::string& branch) {
    return Sh(wt,
              "test \"$(git symbolic-ref --short HEAD)\" = " + branch + " && git rev-parse HEAD 'HEAD^{tree}' && "
              "git write-tree && git ls-files -s -v && git status --porcelain --ignored "
              "--untracked-files=all && git rev-parse --abbrev-ref " +
                  branch +
                  "@{upstream} && find . -name .git -prune -o -print | sort && "
                  "find . -name .git -prune -o -type f -print | sort | xargs cat");
  }
};

std::string Worktrees(const std::string& root) {
  return Sh(root, "git worktree list --porcelain | grep '^worktree' | sed 's|.*/||' | sort");
}

// Each case leaves something behind in a node's worktree before it is
// parked; a node that takes it must then see exactly a fresh worktree.
TEST(PoolTest, TakenWorktreeIsLikeAFreshOneWhateverWasLeft) {
  struct Case {
    std::string name;
    std::string leftover;  // run in the used worktree
    bool reusable;
  } cases[] = {
      {"nothing", "true", true},
      {"commits on the branch", "echo x > a.txt && git commit -qam x", true},
      {"untracked, ignored and the worker's files",
       "mkdir -p build .zuv && echo o > build/o && echo l > x.log && echo u > dir/u.txt && "
       "echo v > .zuv/verdict.json && git worktree lock --reason busy .",
       true},
      {"a dirty index", "echo s > a.txt && git add a.txt && echo m > dir/b.txt && rm keep/gone.txt",
       true},
      {"a stuck merge",
       "echo mine > a.txt && git commit -qam mine && ! git merge -q origin/side 2>/dev/null", true},
      {"a stuck rebase",
       "echo mine > a.txt && git commit -qam mine && ! git rebase -q origin/side 2>/dev/null",
       true},
      {"a stuck cherry-pick",
       "echo mine > a.txt && git commit -qam mine && ! git cherry-pick origin/side 2>/dev/null",
       true},
      {"sparse checkout", "git sparse-checkout set dir", true},
      {"files hidden from git by skip-worktree and assume-unchanged",
       "echo planted > a.txt && git update-index --skip-worktree a.txt && echo p > dir/b.txt && "
       "git update-index --assume-unchanged dir/b.txt",
       true},
      {"a checked-out submodule",
       "git init -q SUBSRC && git -C SUBSRC commit -q --allow-empty -m s && "
       "git -c protocol.file.allow=always submodule add -q SUBSRC sub",
       false},
      {"its .git pointed at the main checkout",
       "echo x > a.txt && echo \"gitdir: $(git rev-parse --git-common-dir)\" > .git", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolFixture fx;
    const Context ctx = Context::Background();
    const std::string used = WorktreePath(fx.root, "used");
    Sh(fx.root, "mkdir -p " + worktreesDir(fx.root) + " && git worktree add -q -b used " + used +
                    " origin/main");
    std::string leftover = c.leftover;
    for (size_t at; (at = leftover.find("SUBSRC")) != std::string::npos;)
      leftover.replace(at, 6, fx.tmp / "subsrc");
    Sh(used, leftover);
    const std::string main_before =
        Sh(fx.root, "git status --porcelain --ignored && cat .git/config && git ls-files -s -v");

    ASSERT_TRUE(ParkWorktree(ctx, fx.pool, used, 2));
    EXPECT_FALSE(testutil::Exists(used));
    EXPECT_EQ(
        Sh(fx.root, "git status --porcelain --ignored && cat .git/config && git ls-files -s -v"),
        main_before);

    const std::string node = WorktreePath(fx.root, "node");
    auto taken = TakePooled(ctx, fx.pool, node, "pooled", "origin/side");
    ASSERT_TRUE(taken) << taken.error().Message();
    EXPECT_EQ(*taken, c.reusable);
    if (!c.reusable) {
      EXPECT_EQ(Worktrees(fx.root), "repo");
      continue;
    }
    Sh(fx.root, "git worktree add -q -b fresh " + fx.tmp / "fresh" + " origin/side");
    EXPECT_EQ(fx.state(node, "pooled"), fx.state(fx.tmp / "fresh", "fresh"));
  }
}

// The worktree's own git folder is the agent's to write: a link planted for
// its "info" folder must not make parking remove a file where it points.
TEST(PoolTest, ParkingRemovesNothingThroughALinkInTheGitFolder) {
  PoolFixture fx;
  const Context ctx = Context::Background();
  const std::string used = WorktreePath(fx.root, "used");
  const std::string outside = fx.tmp / "outside";
  Sh(fx.root, "mkdir -p " + worktreesDir(fx.root) + " " + outside + " && echo mine > " + outside +
                  "/sparse-checkout && git worktree add -q -b used " + used + " origin/main");
  Sh(used, "gd=$(git rev-parse --absolute-git-dir) && rm -rf \"$gd/info\" && ln -s " + outside +
               " \"$gd/info\"");

  (void)ParkWorktree(ctx, fx.pool, used, 2);
  EXPECT_EQ(Sh(outside, "cat sparse-checkout"), "mine");
}

// A worktree parked clean, then changed in the pool as an agent without the
// sandbox could: taken, it is a fresh worktree again; or, when the change
// could hide something, it is not taken at all (removed, and the node makes
// its own) and the main checkout is untouched.
TEST(PoolTest, WhatChangedInThePoolIsUndoneOrNotTaken) {
  struct Case {
    std::string name;
    std::string change;  // run in the idle worktree
    bool taken;
  } cases[] = {
      {"a changed and a deleted file", "echo x > a.txt && rm dir/b.txt", true},
      {"untracked and ignored files",
       "mkdir -p build new && echo o > build/o && echo l > x.log && echo u > new/u.txt", true},
      {"a file hidden by skip-worktree",
       "echo planted > a.txt && git update-index --skip-worktree a.txt", false},
      {"a file hidden by assume-unchanged",
       "echo planted > a.txt && git update-index --assume-unchanged a.txt", false},
      {"an index made to match a changed file", "echo planted > a.txt && git add a.txt", false},
      {"HEAD moved to another commit", "git checkout -q --detach origin/side", false},
      {"HEAD made a branch", "git symbolic-ref HEAD refs/heads/main", false},
      {"its .git pointed at the main checkout",
       "echo \"gitdir: $(git rev-parse --git-common-dir)\" > .git", false},
      {"a merge left half-way", "git rev-parse HEAD > \"$(git rev-parse --git-dir)/MERGE_HEAD\"",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolFixture fx;
    const Context ctx = Context::Background();
    const std::string used = WorktreePath(fx.root, "used");
    Sh(fx.root, "mkdir -p " + worktreesDir(fx.root) + " && git worktree add -q -b used " + used +
                    " origin/main");
    ASSERT_TRUE(ParkWorktree(ctx, fx.pool, used, 2));
    auto pool = ListPool(ctx, fx.pool);
    ASSERT_TRUE(pool);
    ASSERT_EQ(pool->size(), 1u);
    Sh((*pool)[0].path, c.change);
    const std::string main_before =
        Sh(fx.root, "git status --porcelain --ignored && git ls-files -s -v && cat a.txt");

    const std::string node = WorktreePath(fx.root, "node");
    auto taken = TakePooled(ctx, fx.pool, node, "pooled", "origin/side");
    ASSERT_TRUE(taken) << taken.error().Message();
    EXPECT_EQ(*taken, c.taken);
    EXPECT_EQ(Sh(fx.root, "git status --porcelain --ignored && git ls-files -s -v && cat a.txt"),
              main_before);
    if (!c.taken) {
      EXPECT_FALSE(testutil::Exists(node));
      // The node then makes a fresh worktree on that branch.
      EXPECT_EQ(Sh(fx.root, "git branch --list pooled"), "");
      EXPECT_TRUE(TrimPool(ctx, fx.pool, 2).errors.empty());
      EXPECT_EQ(Worktrees(fx.root), "repo");
      continue;
    }
    Sh(fx.root, "git worktree add -q -b fresh " + fx.tmp / "fresh" + " origin/side");
    EXPECT_EQ(fx.state(node, "pooled"), fx.state(fx.tmp / "fresh", "fresh"));
  }
}

// Only what the worker parked is taken. What else an agent put in the pool
// folder (a worktree registered there, a folder, a link) is never taken,
// takes no room, and goes when the pool is trimmed; a link goes as a link.
TEST(PoolTest, OnlyWhatTheWorkerParkedIsTaken) {
  PoolFixture fx;
  const Context ctx = Context::Background();
  const std::string dir = PoolDir(fx.root);
  const std::string victim = fx.tmp / "victim";
  Sh(fx.root, "mkdir -p " + victim + " " + dir + " && echo keep > " + victim +
                  "/file && git worktree add -q --detach " + dir + "/idle-planted origin/main && " +
                  "mkdir " + dir + "/idle-folder && ln -s " + victim + " " + dir + "/idle-link");
  auto taken = TakePooled(ctx, fx.pool, WorktreePath(fx.root, "n1"), "n1", "origin/main");
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_FALSE(*taken);

  const std::string used = WorktreePath(fx.root, "used");
  Sh(fx.root, "git worktree add -q --detach " + used);
  ASSERT_TRUE(ParkWorktree(ctx, fx.pool, used, 1));
  auto pool = ListPool(ctx, fx.pool);
  ASSERT_TRUE(pool);
  ASSERT_EQ(pool->size(), 4u);
  EXPECT_TRUE((*pool)[0].idle);
  const std::string parked = (*pool)[0].path;
  for (size_t i = 1; i < pool->size(); ++i) EXPECT_FALSE((*pool)[i].idle) << (*pool)[i].path;

  const std::string node = WorktreePath(fx.root, "n2");
  taken = TakePooled(ctx, fx.pool, node, "n2", "origin/main");
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_TRUE(*taken);
  EXPECT_TRUE(testutil::Exists(dir + "/idle-planted"));
  ASSERT_TRUE(ParkWorktree(ctx, fx.pool, node, 1));

  Trimmed trimmed = TrimPool(ctx, fx.pool, 1);
  EXPECT_TRUE(trimmed.errors.empty());
  std::sort(trimmed.removed.begin(), trimmed.removed.end());
  EXPECT_EQ(trimmed.removed, (std::vector<std::string>{dir + "/idle-folder", dir + "/idle-link",
                                                       dir + "/idle-planted"}));
  EXPECT_EQ(testutil::ReadFile(victim + "/file"), "keep\n");
  EXPECT_EQ(Sh(dir, "ls -A | wc -l"), "1");
  EXPECT_EQ(Sh(fx.root, "git worktree list --porcelain | grep -c '^worktree'"), "2");
}

// A pool folder or worktrees folder that is a symbolic link is never used:
// nothing is parked or taken there, and nothing where it points is removed.
TEST(PoolTest, ALinkedPoolIsNeitherUsedNorEmptied) {
  const std::string refused =
      " is a symbolic link, which the worker never follows: the pool is not used and nothing in "
      "it is removed";
  struct Case {
    std::string name;
    bool worktrees_folder;  // else the pool folder is the link
  } cases[] = {{"the pool folder", false}, {"the worktrees folder", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolFixture fx;
    const Context ctx = Context::Background();
    const std::string victim = fx.tmp / "victim";
    const std::string link = c.worktrees_folder ? worktreesDir(fx.root) : PoolDir(fx.root);
    Sh(fx.root, "mkdir -p " + victim + "/idle-1 " + worktreesDir(fx.root) + " && echo keep > " +
                    victim + "/file && echo keep > " + victim + "/idle-1/file && rm -rf " + link +
                    " && ln -s " + victim + " " + link);
    const std::string error =
        (c.worktrees_folder ? "the worktrees folder " : "the worktree pool ") + link + refused;

    const std::string used = WorktreePath(fx.root, "used");
    Sh(fx.root, "git worktree add -q --detach " + used);
    ASSERT_TRUE(ParkWorktree(ctx, fx.pool, used, 2));
    EXPECT_FALSE(testutil::Exists(used));
    auto taken = TakePooled(ctx, fx.pool, WorktreePath(fx.root, "n"), "n", "origin/main");
    ASSERT_TRUE(taken) << taken.error().Message();
    EXPECT_FALSE(*taken);
    auto listed = ListPool(ctx, fx.pool);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().Message(), error);
    Trimmed trimmed = TrimPool(ctx, fx.pool, 0);
    EXPECT_TRUE(trimmed.removed.empty());
    EXPECT_TRUE(trimmed.errors.empty());
    ASSERT_TRUE(trimmed.refused);
    EXPECT_EQ(trimmed.refused->Message(), error);
    EXPECT_EQ(Sh(victim, "find . | sort"), ".\n./file\n./idle-1\n./idle-1/file");
    EXPECT_EQ(Worktrees(fx.root), "repo");
  }
}

TEST(PoolTest, KeepsAtMostTheLimitAndTrimsTheRest) {
  PoolFixture fx;
  const Context ctx = Context::Background();
  for (int i = 0; i < 3; ++i) {
    std::string wt = WorktreePath(fx.root, "n" + std::to_string(i));
    Sh(fx.root, "mkdir -p " + worktreesDir(fx.root) + " && git worktree add -q --detach " + wt);
    ASSERT_TRUE(ParkWorktree(ctx, fx.pool, wt, 2));
  }
  auto pool = ListPool(ctx, fx.pool);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->size(), 2u);
  for (int64_t limit : {1, 0}) {
    Trimmed trimmed = TrimPool(ctx, fx.pool, limit);
    EXPECT_EQ(trimmed.removed.size(), 1u) << limit;
    EXPECT_TRUE(trimmed.errors.empty()) << limit;
  }
  EXPECT_EQ(Worktrees(fx.root), "repo");
  // Pooling off: the worktree is removed, not parked.
  std::string wt = WorktreePath(fx.root, "off");
  Sh(fx.root, "git worktree add -q --detach " + wt);
  ASSERT_TRUE(ParkWorktree(ctx, fx.pool, wt, 0));
  EXPECT_FALSE(testutil::Exists(wt));
  EXPECT_EQ(Worktrees(fx.root), "repo");
}

// Nodes on several threads take and park over and over; a pooled worktree
// (known by its folder's inode, which moves keep) is never in two nodes.
TEST(PoolTest, NeverServesTwoNodesAtOnce) {
  PoolFixture fx;
  const Context ctx = Context::Background();
  Sh(fx.root, "mkdir -p " + worktreesDir(fx.root));
  std::mutex mu;
  std::set<ino_t> in_use;
  std::atomic<int> overlaps{0}, reused{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        std::string wt = WorktreePath(fx.root, id);
        auto taken = TakePooled(ctx, fx.pool, wt, id, "origin/main");
        if (!taken) {
          failures.fetch_add(1);
          continue;
        }
        if (*taken) {
          reused.fetch_add(1);
        } else if (!WithWorktreeLock([&]() -> base::Status {
                     TRY(gitx::Run(ctx, fx.root, {"worktree", "add", "-q", "-b", id, wt, "origin/main"}));
                     return {};
                   })) {
          failures.fetch_add(1);
          continue;
        }
        struct stat st {};
        ASSERT_EQ(::stat(wt.c_str(), &st), 0);
        const ino_t ino = st.st_ino;
        {
          std::lock_guard lock(mu);
          if (!in_use.insert(ino).second) overlaps.fetch_add(1);
        }
        testutil::WriteFile(wt + "/" + id + ".txt", id);
        {
          std::lock_guard lock(mu);
          in_use.erase(ino);
        }
        EXPECT_TRUE(ParkWorktree(ctx, fx.pool, wt, 3));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reused.load(), 0);
  auto pool = ListPool(ctx, fx.pool);
  ASSERT_TRUE(pool);
  EXPECT_LE(pool->size(), 3u);
  for (const PoolEntry& e : *pool) {
    EXPECT_TRUE(e.idle) << e.path;
    EXPECT_EQ(Sh(e.path, "git status --porcelain --ignored"), "") << e.path;
  }
}

// A worker killed while it cleans a parked worktree leaves it under a name
// that is never taken; the next take skips it and trimming removes it.
TEST(PoolTest, KilledWhileParkingLeavesNothingUnrecoverable) {
  PoolFixture fx;
  const Context ctx = Context::Background();
  // A git that stops for good at "clean", after writing its pid.
  const std::string bin = fx.tmp / "bin";
  const std::string marker = fx.tmp / "clean.pid";
  const std::string real_git = Sh(fx.tmp.path(), "command -v git");
  testutil::WriteFile(bin + "/git",
                      "#!/bin/sh\nfor a; do [ \"$a\" = clean ] && { echo $$ > " + marker +
                          ".tmp; mv " + marker + ".tmp " + marker +
                          "; exec sleep 600; }; done\nexec " + real_git + " \"$@\"\n",
                      0755);
  const std::string wt = WorktreePath(fx.root, "n");
  Sh(fx.root, "mkdir -p " + worktreesDir(fx.root) + " && git worktree add -q -b n " + wt +
                  " origin/main && echo dirty > " + wt + "/a.txt");

  pid_t child;
  {
    testutil::PrependPath path(bin);
    child = fork();
    if (child == 0) {
      (void)ParkWorktree(ctx, fx.pool, wt, 2);
      _exit(0);
    }
  }
  ASSERT_GT(child, 0);
  // Waits for the child's git to reach "clean" (the wait ends on the file).
  while (!testutil::Exists(marker)) {
    int status;
    ASSERT_EQ(waitpid(child, &status, WNOHANG), 0) << "parked without stopping";
    std::this_thread::yield();
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  pid_t stuck = std::stoi(testutil::ReadFile(marker));
  kill(stuck, SIGKILL);

  auto pool = ListPool(ctx, fx.pool);
  ASSERT_TRUE(pool);
  ASSERT_EQ(pool->size(), 1u);
  EXPECT_FALSE((*pool)[0].idle);
  auto taken = TakePooled(ctx, fx.pool, WorktreePath(fx.root, "next"), "next", "origin/main");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);
  EXPECT_EQ(TrimPool(ctx, fx.pool, 2).removed.size(), 1u);
  EXPECT_EQ(Worktrees(fx.root), "repo");
  EXPECT_EQ(Sh(fx.root, "ls -A " + PoolDir(fx.root)), "");
}

// A pool folder that cannot be read is no empty pool: the trim says so
// rather than leave the run believing it cleaned up.
TEST(PoolTest, AnUnreadablePoolIsAnError) {
  PoolFixture fx;
  const Context ctx = Context::Background();
  Sh(fx.root, "mkdir -p " + worktreesDir(fx.root) + " && touch " + PoolDir(fx.root));
  const std::string want = "read " + PoolDir(fx.root) + ": not a directory";
  auto listed = ListPool(ctx, fx.pool);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message(), want);
  Trimmed trimmed = TrimPool(ctx, fx.pool, 0);
  EXPECT_TRUE(trimmed.removed.empty());
  ASSERT_EQ(trimmed.errors.size(), 1u);
  EXPECT_EQ(trimmed.errors[0].Message(), want);
}

// Whether `chattr +i` works in `dir`: it needs root and a file system that
// keeps the flag.
bool CanMakeImmutable(const std::string& dir) {
  return testutil::ShStatus(dir, "touch .probe && chattr +i .probe 2>/dev/null && "
                                 "chattr -i .probe && rm .probe") == 0;
}

// An agent running as root can make a file of its worktree immutable. What
// cannot be removed then is reported to the caller and stays where it is,
// listed, for `worker gc` once the flag is gone; nothing else is held up.
TEST(PoolTest, WhatCannotBeRemovedIsReportedAndLeftForGc) {
  PoolFixture fx;
  if (!CanMakeImmutable(fx.tmp.path()))
    GTEST_SKIP() << "chattr +i is not available here (needs root and a file system with the flag)";
  struct Unfreeze {
    std::string dir;
    ~Unfreeze() { testutil::ShStatus(dir, "chattr -R -i . 2>/dev/null"); }
  } unfreeze{fx.tmp.path()};
  const Context ctx = Context::Background();
  auto frozen_worktree = [&](const std::string& id) {
    const std::string wt = WorktreePath(fx.root, id);
    Sh(fx.root, "mkdir -p " + worktreesDir(fx.root) + " && git worktree add -q -b " + id + " " +
                    wt + " origin/main && chattr +i " + wt + "/a.txt");
    // The flag changed the file's change time: the index learns it, or a
    // reset a second later would write the file anew, and fail.
    Sh(wt, "git update-index -q --refresh");
    return wt;
  };

  // Where what could not be deleted waits, under the name it was given.
  const std::string aside_dir = worktreesDir(fx.root) + "/.removing";
  auto set_aside = [&] { return aside_dir + "/" + Sh(aside_dir, "ls"); };

  // Pooling off: the worktree would be removed. It is out of git's list and
  // out of the way, its files wait for gc.
  const std::string removed = frozen_worktree("off");
  auto st = ParkWorktree(ctx, fx.pool, removed, 0);
  ASSERT_FALSE(st);
  const std::string off_aside = set_aside();
  EXPECT_EQ(st.error().Message(), "remove " + off_aside + ": operation not permitted");
  EXPECT_TRUE(testutil::Exists(off_aside + "/a.txt"));
  EXPECT_FALSE(testutil::Exists(removed));
  EXPECT_EQ(Worktrees(fx.root), "repo");
  Sh(fx.tmp.path(), "chattr -R -i .");
  EXPECT_TRUE(DeleteSetAside(fx.root).empty());
  EXPECT_FALSE(testutil::Exists(aside_dir));

  // Parked, then trimmed away at the end of a run, beside one that goes.
  auto parked = ParkWorktree(ctx, fx.pool, frozen_worktree("parked"), 2);
  ASSERT_TRUE(parked) << parked.error().Message();
  const std::string plain = WorktreePath(fx.root, "plain");
  Sh(fx.root, "git worktree add -q --detach " + plain);
  ASSERT_TRUE(ParkWorktree(ctx, fx.pool, plain, 2));
  auto pool = ListPool(ctx, fx.pool);
  ASSERT_TRUE(pool);
  ASSERT_EQ(pool->size(), 2u);
  Trimmed trimmed = TrimPool(ctx, fx.pool, 0);
  ASSERT_EQ(trimmed.errors.size(), 1u);
  EXPECT_EQ(trimmed.errors[0].Message(), "remove " + set_aside() + ": operation not permitted");
  EXPECT_EQ(trimmed.removed.size(), 1u);
  EXPECT_TRUE(testutil::Exists(set_aside() + "/a.txt"));
  pool = ListPool(ctx, fx.pool);
  ASSERT_TRUE(pool);
  EXPECT_TRUE(pool->empty());

  // gc's turn: while the flag stays, so does the file, and the error says
  // so; once it is gone, so is everything.
  auto left = DeleteSetAside(fx.root);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Message(), "remove " + set_aside() + ": operation not permitted");
  Sh(fx.tmp.path(), "chattr -R -i .");
  EXPECT_TRUE(DeleteSetAside(fx.root).empty());
  EXPECT_EQ(Sh(fx.tmp.path(), "ls -A " + worktreesDir(fx.root)), ".pool");
}

// The files of a removed worktree are deleted after the worktree lock is
// let go: a node that takes the lock once git no longer lists the worktree
// (new worktrees are made under it) sees the files go while it holds it.
// Should the deletion end before the lock is taken, that try proves
// nothing and another worktree is removed.
TEST(PoolTest, TheFilesOfARemovedWorktreeAreDeletedOffTheLock) {
  PoolFixture fx;
  const Context ctx = Context::Background();
  const std::string aside = worktreesDir(fx.root) + "/.removing";
  auto set_aside = [&] {
    std::error_code ec;
    return std::filesystem::is_directory(aside, ec) && !std::filesystem::is_empty(aside, ec);
  };
  bool seen = false;
  for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
    const std::string id = "big" + std::to_string(attempt);
    const std::string wt = WorktreePath(fx.root, id);
    Sh(fx.root, "mkdir -p " + worktreesDir(fx.root) + " && git worktree add -q --detach " + wt +
                    " && cd " + wt +
                    " && for d in $(seq 1 40); do mkdir d$d && (cd d$d && "
                    "seq 1 100 | xargs touch); done");
    const std::string admin = fx.root + "/.git/worktrees/" + id;
    base::Status removed;
    std::thread remover([&] { removed = ParkWorktree(ctx, fx.pool, wt, 0); });
    while (testutil::Exists(admin)) std::this_thread::yield();
    ASSERT_TRUE(WithWorktreeLock([&]() -> base::Status {
      if (!set_aside()) return {};
      seen = true;
      while (set_aside()) std::this_thread::yield();
      return {};
    }));
    remover.join();
    ASSERT_TRUE(removed) << removed.error().Message();
    EXPECT_FALSE(testutil::Exists(wt));
  }
  EXPECT_TRUE(seen) << "the files were never deleted while another held the worktree lock";
  EXPECT_EQ(Worktrees(fx.root), "repo");
}

// What an agent may leave in its worktree for the deletion: links to
// folders of the user's, and nesting far deeper than anything real. The
// worktree is deleted, through no link, and nothing else.
TEST(PoolTest, ARemovedWorktreeIsDeletedAndNothingOutsideIt) {
  PoolFixture fx;
  const Context ctx = Context::Background();
  const std::string victim = fx.tmp / "victim";
  const std::string wt = WorktreePath(fx.root, "n");
  Sh(fx.root, "mkdir -p " + victim + "/sub " + worktreesDir(fx.root) + " && echo keep > " + victim +
                  "/sub/file && git worktree add -q --detach " + wt);
  Sh(wt, "ln -s " + victim + " out && ln -s " + victim +
             "/sub/file file-link && mkdir -p d && "
             "cd d && for i in $(seq 1 100); do mkdir n && cd n && echo $i > f; done");
  ASSERT_TRUE(ParkWorktree(ctx, fx.pool, wt, 0));
  EXPECT_EQ(Sh(fx.tmp.path(), "ls -A " + worktreesDir(fx.root)), "");
  EXPECT_EQ(Worktrees(fx.root), "repo");
  EXPECT_EQ(Sh(victim, "find . | sort"), ".\n./sub\n./sub/file");
}

// A link planted where removed worktrees are put aside is never followed:
// the worktree is removed where it is, the link's target is left alone,
// and gc says why it leaves it.
TEST(PoolTest, ALinkWhereWorktreesArePutAsideIsNotFollowed) {
  PoolFixture fx;
  const Context ctx = Context::Background();
  const std::string victim = fx.tmp / "victim";
  const std::string aside = worktreesDir(fx.root) + "/.removing";
  const std::string wt = WorktreePath(fx.root, "n");
  Sh(fx.root, "mkdir -p " + victim + "/old " + worktreesDir(fx.root) + " && echo keep > " + victim +
                  "/old/file && ln -s " + victim + " " + aside +
                  " && git worktree add -q --detach " + wt);
  ASSERT_TRUE(ParkWorktree(ctx, fx.pool, wt, 0));
  EXPECT_FALSE(testutil::Exists(wt));
  EXPECT_EQ(Worktrees(fx.root), "repo");
  auto left = DeleteSetAside(fx.root);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Message(), "the folder of worktrees being removed " + aside +
                                   " is a symbolic link, which the worker never follows: nothing "
                                   "in it is removed");
  EXPECT_EQ(Sh(victim, "find . | sort"), ".\n./old\n./old/file");
  EXPECT_EQ(Sh(fx.tmp.path(), "readlink " + aside), victim);
}

// What a run killed while deleting leaves in the aside folder: a worktree's
// files, links out of it, deep nesting. gc deletes all of it and only it.
TEST(PoolTest, WhatAKilledRunSetAsideIsDeletedLater) {
  PoolFixture fx;
  const std::string victim = fx.tmp / "victim";
  const std::string aside = worktreesDir(fx.root) + "/.removing";
  Sh(fx.root, "mkdir -p " + victim + " " + aside + "/123-4-0/src && echo keep > " + victim +
                  "/file && cd " + aside + "/123-4-0 && echo a > src/a.txt && ln -s " + victim +
                  " out && ln -s / root && mkfifo pipe && for i in $(seq 1 70); do mkdir n && "
                  "cd n; done && touch last");
  EXPECT_TRUE(DeleteSetAside(fx.root).empty());
  EXPECT_FALSE(testutil::Exists(aside));
  EXPECT_EQ(Sh(victim, "find . | sort"), ".\n./file");
  // Nothing set aside, nothing to do.
  EXPECT_TRUE(DeleteSetAside(fx.root).empty());
}

}  // namespace
}  // namespace gitx
