// A pool of idle worktrees per repository, so that a node on a big
// repository does not pay for writing (on creation) and deleting (on
// removal) every file of the checkout.
//
// A finished node's worktree is parked instead of removed: moved once, to
// <worktrees dir>/.pool/idle-<n>, made clean there (stuck merges and
// rebases dropped, sparse checkout off, skip-worktree and assume-unchanged
// bits cleared, index and files reset to HEAD, untracked and ignored files
// deleted, HEAD detached) and only then written into the worker's record of
// the pool. A later node takes an idle one, moves it to its own path,
// cleans it once more and switches it to its branch, which rewrites only
// the files that differ.
//
// The pool folder is no safe place: an agent that runs without the sandbox
// can write it like any other folder of the user's. So the worker trusts
// only its own record, a file in its state folder (<state dir>/pool): a
// worktree is taken only when the record lists it, at the commit it was
// parked at and with its index untouched since; anything else in the pool
// folder is a leftover that trimming removes. The pool folder and the
// worktrees folder above it are opened without following links: when either
// is a symbolic link, the pool is not used and nothing in it is removed.
//
// Every change to the worktree list and to the record runs under
// WithWorktreeLock, so one idle worktree never goes to two nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gitx/git.h"

namespace gitx {

// <worktreesDir(root)>/.pool
std::string PoolDir(const std::string& root);

// A repository's pool: where it is, and where the worker keeps its record.
struct Pool {
  std::string root;      // the repository's top folder
  std::string state_dir;  // the worker's state folder for it, in git's common folder
  // Paths (relative to a worktree) that cleaning leaves in place, so that a
  // later node finds them: the links and copies the run puts in each
  // worktree. With keepIgnored, every ignored file stays (what a setup
  // command made: installed dependencies, a configured build).
  std::vector<std::string> keep = {};
  bool keep_ignored = false;
};

// Options that make a new worktree check out its files in parallel; put
// before the git command. Empty where it would not help (one core).
Args ParallelCheckout();

// How many files a checkout tracks, from the header of its index file
// (git's common folder's "index" for the main checkout); 0 when that is no
// regular file or no index. The file is agents' to write: the count only
// ever picks between two safe ways of making worktrees.
int64_t IndexEntries(const std::string& index_file);

// From how many tracked files on the pool (and parallel checkout) pays.
// Below it, writing and deleting a whole checkout costs less than the git
// commands that move, clean and check a pooled worktree.
inline constexpr int64_t kPoolFromFiles = 1000;

// Takes an idle worktree, moves it to `path` and puts it on a new branch
// `branch` at `start`, as "git worktree add -b branch path start" would
// (including the upstream git records for it). False when the pool has
// none, or the one taken fails a check (it is then removed); the caller
// then creates the worktree. The branch must not exist.
base::Result<bool> TakePooled(const base::Context& ctx, const Pool& pool, const std::string& path,
                              const std::string& branch, const std::string& start);

// Parks the worktree at `path`, or removes it: when the pool already holds
// `limit` idle worktrees, when `limit` is 0, or when it cannot be parked or
// made clean. Runs to its end even after `ctx` is cancelled only if given a
// cleanup context. Fails only when the worktree could be neither parked nor
// removed; the error names what is left (`worker gc` removes it).
base::Status ParkWorktree(const base::Context& ctx, const Pool& pool, const std::string& path,
                          int64_t limit);

// One worktree or leftover folder of the pool.
struct PoolEntry {
  std::string path;
  bool idle = false;        // a registered idle-* worktree the record lists as parked
  bool registered = false;  // known to git (removed with "git worktree remove")
};

// What the pool folder holds, idle worktrees first. Fails, naming it, when
// the pool folder or the worktrees folder is a symbolic link.
base::Result<std::vector<PoolEntry>> ListPool(const base::Context& ctx, const Pool& pool);

// What trimming did: the paths it removed, and why anything else it meant to
// remove is still there.
struct Trimmed {
  std::vector<std::string> removed;
  std::vector<base::Error> errors;
  // Why nothing in the pool folder was looked at: it, or the worktrees
  // folder, is a symbolic link.
  std::optional<base::Error> refused;
};
// Keeps at most `limit` idle worktrees and removes everything else in the
// pool folder; one removal that fails does not stop the others. A pool
// that cannot be listed is left as it is, with that error.
Trimmed TrimPool(const base::Context& ctx, const Pool& pool, int64_t limit);

// Registered worktrees right in the worktrees folder, outside the pool:
// those of nodes, running or left by an ended run. Fails when the worktrees
// folder is a symbolic link.
base::Result<std::vector<std::string>> NodeWorktrees(const base::Context& ctx,
                                                     const std::string& root);

// What removing the registered worktree at `path` would lose: "uncommitted
// changes", "commits on no branch", both joined by " and ", or empty when
// nothing (or when `path` is no worktree of `root`). An error when git
// cannot tell; nothing is to be removed then.
base::Result<std::string> UnsavedWork(const base::Context& ctx, const std::string& root,
                                      const std::string& path);

// Removes one worktree (registered or not) for good; fails when its folder
// or its registration is still there. A link where the folder should be is
// removed as a link: git is handed only real folders to remove.
//
// A registered worktree right in the worktrees folder or the pool is first
// renamed into <worktrees dir>/.removing and dropped from git's list, under
// the worktree lock; its files are deleted after the lock is let go, so
// that nodes that want a worktree meanwhile do not wait. A failed deletion
// leaves it there, named in the error, for DeleteSetAside.
base::Status RemoveWorktree(const base::Context& ctx, const std::string& root,
                            const std::string& path, bool registered);

// Deletes what is left in <worktrees dir>/.removing (by a run killed while
// deleting, or a file that could not be deleted then): nothing there is
// anyone's work, git no longer knows it. Returns what stays, and why; a
// link where that folder or the worktrees folder should be is not followed
// and is named as an error.
std::vector<base::Error> DeleteSetAside(const std::string& root);

// The paths of what <worktrees dir>/.removing holds, for `gc --dry-run` to
// name; empty when there is no such folder.
base::Result<std::vector<std::string>> ListSetAside(const std::string& root);

}  // namespace gitx
