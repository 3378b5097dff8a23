// Checks on the names a run hands to git from outside (its base and branch
// prefix), made before git sees them anywhere else; the remote named origin
// as the repository knows it; and where a repository keeps what all its
// worktrees share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace gitx {

// Refuses a prefix that would make branch names git could read as an option
// or does not accept as branch names (checked with a stand-in node id).
base::Status CheckBranchPrefix(const base::Context& ctx, const std::string& root,
                               const std::string& prefix);

// Refuses a branch name that git could read as an option or does not
// accept as a branch name.
base::Status CheckBranchName(const base::Context& ctx, const std::string& root,
                             const std::string& branch);

// Refuses a base that git could read as an option or that is no valid ref
// name. Only the name is looked at: nothing needs to exist.
base::Status CheckBaseName(const base::Context& ctx, const std::string& root,
                           const std::string& base);

// The remote to refresh the base from: the part before the first "/" when it
// names one of the repository's remotes (the whole base when it has no "/");
// empty when it names none, and the base is then a local ref.
base::Result<std::string> BaseRemote(const base::Context& ctx, const std::string& root,
                                     const std::string& base);

// For a base that names no commit: refuses one whose part before the first
// "/" is no remote of the repository, which says more than the missing
// commit does (a mistyped remote, or a repository without it).
base::Status CheckBaseRemote(const base::Context& ctx, const std::string& root,
                             const std::string& base);

// The branch origin's HEAD names as the repository last learnt it (a clone
// sets refs/remotes/origin/HEAD; nothing here fetches), as "origin/<branch>";
// nullopt when it names none.
base::Result<std::optional<std::string>> OriginDefaultBranch(const base::Context& ctx,
                                                             const std::string& root);

// Whether the repository has a remote of that name.
base::Result<bool> HasRemote(const base::Context& ctx, const std::string& root,
                             std::string_view name);

// The remote named origin, where nodes push their branches, as git reads it
// in the repository's top folder `root`.
struct Origin {
  // Its URL; a folder named relative to `root` is made absolute.
  std::string url;
  // Where pushes go, when git run in another folder (a worktree) would read
  // them differently: a relative folder is read from the folder git runs
  // in. Empty: the pushes of any folder go where the repository says.
  std::vector<std::string> push_urls;
};
// nullopt when the repository has no remote of that name.
base::Result<std::optional<Origin>> ReadOrigin(const base::Context& ctx, const std::string& root);

// Whether git reads `url` as a folder relative to where it runs (not a
// URL, not host:path, not an absolute path).
bool IsRelativeFolder(std::string_view url);

// git's common directory (shared by every worktree), as an absolute path.
base::Result<std::string> CommonDir(const base::Context& ctx, const std::string& root);

}  // namespace gitx
