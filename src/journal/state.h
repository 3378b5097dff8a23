// Where a run keeps its own state for the repository or folder it works on
// (its lock, and what it records of the run), and the lock that lets only
// one run work there at a time.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/output.h"

namespace journal {

// <git common dir>/zuv for a repository, shared by every worktree and never
// part of a work tree (and read-only to sandboxed agents); in place, a
// folder outside the worked-on one, which its agents can write:
// InPlaceStateDir. Computed only; RunLock::Take creates it.
base::Result<std::string> StateDir(const base::Context& ctx, const std::string& root,
                                   bool in_place);

// $XDG_STATE_HOME/worker/in-place/<digest of the folder's path> (else
// under $HOME/.local/state); its parent is made here.
base::Result<std::string> InPlaceStateDir(const std::string& folder);

// The branch prefixes runs on the repository used, kept in the state folder
// (reached without following links) so that `worker gc --branches` looks
// only at branches the worker may have made. Recording one already there,
// or the empty prefix, changes nothing.
base::Status RecordBranchPrefix(const std::string& state_dir, const std::string& prefix);
// Every recorded prefix, in the order first recorded; none before any run.
base::Result<std::vector<std::string>> BranchPrefixes(const std::string& state_dir);

// An exclusive flock on <state dir>/run.pid, held for a whole run. The
// kernel releases it when the holder exits, however it exits, so a file
// left by a dead run is no obstacle. The file holds the holder's pid so
// that a second run can name it. (Not "*.lock": under .git that reads as a
// stale lock of git's own, which people and tools delete.)
//
// It keeps a user from running twice on one repository by accident; it is
// no defence against an agent, which may remove the file under a live run.
class RunLock {
 public:
  // Takes the lock. When another run holds it: fails naming that run's
  // pid, or with `wait` says so on `log` once and waits until it is free or
  // `ctx` ends. Nothing in the state folder is followed through a symlink:
  // a link where the folder or the file belongs is removed as a link.
  static base::Result<RunLock> Take(const base::Context& ctx, const std::string& state_dir,
                                    bool wait, base::Output& log);

  RunLock(RunLock&&) noexcept = default;
  RunLock& operator=(RunLock&&) = delete;
  ~RunLock();

 private:
  explicit RunLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

}  // namespace journal
