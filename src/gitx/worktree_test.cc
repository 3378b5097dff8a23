/*
 * Checks that holders of the worktree lock exclude one another across threads, that a callback's
 * error comes back with the lock released, and that worktree paths land beside the repository.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gitx/git.h"
#include "testutil/testutil.h"

namespace gitx {
namespace {

TEST(WithWorktreeLockTest, HoldersNeverOverlap) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto st = WithWorktreeLock([&]() -> base::Status {
          // fetch_add returns the count from before, so anything but 0 means another thread was
          // already inside; the yield below gives the others a chance to get in.
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          std::this_thread::yield();
          inside.fetch_sub(1);
          return {};
        });
        EXPECT_TRUE(st);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(WithWorktreeLockTest, ReturnsTheErrorAndReleases) {
  auto st = WithWorktreeLock([]() -> base::Status { return base::Fail("boom"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "boom");
  // A second call on the same thread fails if the first left its holder flag set.
  EXPECT_TRUE(WithWorktreeLock([]() -> base::Status { return {}; }));
}

TEST(WorktreePathTest, SiblingFolderOfTheRepository) {
  struct Case {
    // For "repo" there is no parent folder, so "." is joined in and must vanish from the result.
    std::string root, id, want;
  };
  const Case cases[] = {
      {"/a/b/repo", "api", "/a/b/repo-worktrees/api"},
      {"/a/b/repo/", "api", "/a/b/repo-worktrees/api"},
      {"/a//b/./repo", "api", "/a/b/repo-worktrees/api"},
      {"/a/b/c/../repo", "api", "/a/b/repo-worktrees/api"},
      {"/repo", "x", "/repo-worktrees/x"},
      {"repo", "x", "repo-worktrees/x"},
      {"/home/dev/shop", "_merge-api", "/home/dev/shop-worktrees/_merge-api"},
  };
  for (const auto& c : cases) EXPECT_EQ(WorktreePath(c.root, c.id), c.want) << c.root;
  EXPECT_EQ(worktreesDir("/home/dev/shop"), "/home/dev/shop-worktrees");
}

}  // namespace
}  // namespace gitx
