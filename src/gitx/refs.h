// Checks on the names a run hands to git from outside (its base and branch
// prefix), made before git sees them anywhere else, and where a repository
// keeps what all its worktrees share.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace gitx {

// Refuses a prefix that would make branch names git could read as an option
// or does not accept as branch names (checked with a stand-in node id).
base::Status CheckBranchPrefix(const base::Context& ctx, const std::string& root,
                               const std::string& prefix);

// Refuses a base that git could read as an option or that is no valid ref
// name. Returns the remote to refresh it from: the part before the first
// "/" when that names one of the repository's remotes (the whole base when
// it has no "/"). A base with a "/" whose first part is no remote must name a
// commit of its own (a local branch such as feature/x); it is then not
// fetched, and the empty string is returned. A base without "/" that is no
// remote is a local ref and is not fetched either.
base::Result<std::string> BaseRemote(const base::Context& ctx, const std::string& root,
                                     const std::string& base);

// git's common directory (shared by every worktree), as an absolute path.
base::Result<std::string> CommonDir(const base::Context& ctx, const std::string& root);

}  // namespace gitx
