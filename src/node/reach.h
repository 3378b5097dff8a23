// What a node's own agent turns and gate commands may write in a sandboxed
// run, on top of the run-wide paths (agent/sandbox.h): an implementing turn
// and the gate, the work folder and git's files a `git add` writes; a
// reviewer, only the folder its verdict goes in.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "gitx/guard.h"

namespace node {

// A linked worktree's places: the worktree, its own admin folder under the
// repository's common folder, and that common folder. Read from the
// worktree's ".git" file, which must name an admin folder under
// "<common>/worktrees/": call it before any agent turn in the worktree,
// which may change that file afterwards.
base::Result<gitx::GuardedPlaces> WorktreePlaces(const std::string& worktree);

// What an implementing turn or the gate may write there: the worktree, its
// admin folder (index, HEAD) and the object store.
std::vector<std::string> ImplementerReach(const gitx::GuardedPlaces& places);

// A reviewer's reach in `cwd`: the verdict's folder alone.
std::vector<std::string> ReviewerReach(const std::string& cwd);

}  // namespace node
