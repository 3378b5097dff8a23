// Which local branches the worker may delete or replace.
//
// A branch the worker creates for a node is marked with the ref
// refs/zuv/owned/<branch>, which records the tip the worker last gave it:
// set when the branch is created and again after each commit the worker
// makes on it. The ref lives outside refs/heads, so git's branch commands
// and pushes leave it alone, and it keeps the commits it names alive.
//
// A later run may delete a branch of the same name only when that loses no
// commit that someone else made: every commit reachable from the branch's
// tip must also be reachable from its mark (the worker made it, or it was
// the worker's start point) or from a remote-tracking ref (it is on the
// remote). A user who committed on a worker's branch moved its tip past the
// mark, so the branch is kept until those commits are pushed; a branch the
// user made, never marked, is kept unless the remote already has its tip.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace gitx {

// Makes way for creating `branch` anew: deletes a branch of that name when
// the rules above allow it (only if its tip has not moved since it was
// checked), or fails with an error that names it and says what to do. When
// git cannot tell what is there, that error is returned and nothing is
// deleted, the mark included.
base::Status ReleaseBranch(const base::Context& ctx, const std::string& root,
                           const std::string& branch);
// ReleaseBranch for a caller that holds the worktree lock (and goes on to
// make the branch anew under it); an error when it does not.
base::Status ReleaseBranchLocked(const base::Context& ctx, const std::string& root,
                                 const std::string& branch);

// Records the branch's current tip as the worker's own. Run in the
// repository or in a worktree of it.
base::Status MarkOwned(const base::Context& ctx, const std::string& dir, const std::string& branch);

// When there is no branch `branch`: marks `start` (a commit id or a ref
// name) as the worker's own under that name, as MarkOwned will once the
// branch is made at `start`; the check that it is absent and the mark are
// one git process. False, with nothing changed, when the branch exists or
// git fails: ReleaseBranch, then MarkOwned, are for that case.
bool MarkNewBranch(const base::Context& ctx, const std::string& root, const std::string& branch,
                   const std::string& start);

// Where the marks live: the mark of branch B is this followed by B.
inline constexpr std::string_view kOwnedRefPrefix = "refs/zuv/owned/";

// The ref that holds the mark of `branch`.
std::string OwnedRef(const std::string& branch);

// A branch of the worker's whose work is done, and how that shows.
struct Finished {
  enum class Why {
    kMerged,  // its tip is in the base
    kGone,    // its upstream was deleted on the remote (as of the last fetch)
  };
  std::string branch;
  Why why;
};

// The worker's own branches that are done with: marked as its own, named
// under one of `prefixes` (those its runs used), and merged into `base` or
// gone on the remote. A mark of any other branch is not looked at, whoever
// made it: marks are refs, which an agent without the sandbox can write.
// Deleting one is still up to DeleteFinished.
base::Result<std::vector<Finished>> FinishedBranches(const base::Context& ctx,
                                                     const std::string& root,
                                                     const std::vector<std::string>& prefixes,
                                                     const std::string& base);

// Deletes the branch by ReleaseBranch's rule, then its mark: with the
// branch gone, the mark is stale.
base::Status DeleteFinished(const base::Context& ctx, const std::string& root,
                            const std::string& branch);

}  // namespace gitx
