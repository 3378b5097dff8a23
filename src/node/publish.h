// What a node may do to its branch on origin: checked before any agent turn
// so that work which could never be pushed is not paid for, and the pull
// request an earlier run opened is found instead of opened twice.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace node {

// Origin's branches as the run found them (branch → commit).
using OriginBranches = std::map<std::string, std::string>;

// Whether the node's push can land. Nothing on origin, or a tip that the
// start point already contains (the push then fast-forwards): nullopt. A tip
// this run may replace (`replaceable`: an earlier run of the same node
// pushed it): that tip, to push against with a lease. Anything else: an
// error that names the branch and the ways forward.
base::Result<std::optional<std::string>> PushLease(const base::Context& ctx,
                                                   const std::string& root,
                                                   const std::string& branch,
                                                   const std::string& startRef,
                                                   const OriginBranches& origin,
                                                   const std::set<std::string>& replaceable);

// The address of an open pull request whose head is `branch`, if gh knows
// one; a failed lookup counts as none.
std::optional<std::string> OpenPullRequest(const base::Context& ctx, const std::string& cwd,
                                           const std::string& branch);

}  // namespace node
