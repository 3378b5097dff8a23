// A pool of idle worktrees per repository, so that a node on a big
// repository does not pay for writing (on creation) and deleting (on
// removal) every file of the checkout.
//
// A finished node's worktree is parked instead of removed: moved to
// <worktrees dir>/.pool/parking-<n>, made clean there (stuck merges and
// rebases dropped, sparse checkout off, index and files reset to HEAD,
// untracked and ignored files deleted, HEAD detached) and only then renamed
// to .pool/idle-<n>. A later node takes an idle one, moves it to its own
// path and switches it to its branch, which rewrites only the files that
// differ. Only idle-* worktrees are ever taken: anything else in the pool
// folder is what a killed worker left half-way, and trimming removes it.
//
// Every change to the worktree list runs under WithWorktreeLock, so one
// idle worktree never goes to two nodes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gitx/git.h"

namespace gitx {

// <worktreesDir(root)>/.pool
std::string PoolDir(const std::string& root);

// Options that make a new worktree check out its files in parallel; put
// before the git command. Empty where it would not help (one core).
Args ParallelCheckout();

// Takes an idle worktree, moves it to `path` and puts it on a new branch
// `branch` at `start`, as "git worktree add -b branch path start" would
// (including the upstream git records for it). False when the pool has
// none; the caller then creates the worktree. The branch must not exist.
base::Result<bool> TakePooled(const base::Context& ctx, const std::string& root,
                              const std::string& path, const std::string& branch,
                              const std::string& start);

// Parks the worktree at `path`, or removes it: when the pool already holds
// `limit` idle worktrees, when `limit` is 0, or when it cannot be parked or
// made clean. Runs to its end even after `ctx` is cancelled only if given a
// cleanup context. Fails only when the worktree could be neither parked nor
// removed; the error names what is left (`worker gc` removes it).
base::Status ParkWorktree(const base::Context& ctx, const std::string& root,
                          const std::string& path, int64_t limit);

// One worktree or leftover folder of the pool.
struct PoolEntry {
  std::string Path;
  bool Idle = false;        // a clean, registered idle-* worktree
  bool Registered = false;  // known to git (removed with "git worktree remove")
};

// What the pool folder holds, idle worktrees first.
base::Result<std::vector<PoolEntry>> ListPool(const base::Context& ctx, const std::string& root);

// What trimming did: the paths it removed, and why anything else it meant to
// remove is still there.
struct Trimmed {
  std::vector<std::string> removed;
  std::vector<base::Error> errors;
};
// Keeps at most `limit` idle worktrees and removes everything else in the
// pool folder; one removal that fails does not stop the others.
Trimmed TrimPool(const base::Context& ctx, const std::string& root, int64_t limit);

// Registered worktrees in the worktrees folder outside the pool: those of
// nodes, running or left by an ended run.
base::Result<std::vector<std::string>> NodeWorktrees(const base::Context& ctx,
                                                     const std::string& root);

// Removes one worktree (registered or not) for good; fails when its folder
// or its registration is still there.
base::Status RemoveWorktree(const base::Context& ctx, const std::string& root,
                            const std::string& path, bool registered);

}  // namespace gitx
