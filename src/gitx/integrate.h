// Where a node's branch starts: the base, its one parent, or a merge of all
// its parents made in a temporary detached worktree.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace gitx {

// `parents` are what to start from or merge: branch names, or commit ids
// pinned for them. With pinned commits, `names` gives the branch of each,
// so that merge commits read as they would from the names.
base::Result<std::string> ResolveBase(const base::Context& ctx, const std::string& base,
                                      const std::string& root, const std::string& nodeID,
                                      const std::vector<std::string>& parents,
                                      const std::vector<std::string>& names = {});

}  // namespace gitx
