/*
 * Compares a branch's recorded tip on origin with the node's start point to settle whether and how
 * a push may go, and looks up an open pull request.
 */
#include "node/publish.h"

#include "base/strings.h"
#include "gitx/git.h"

namespace node {

base::Result<std::optional<std::string>> PushLease(const base::Context& ctx,
                                                   const std::string& root,
                                                   const std::string& branch,
                                                   const std::string& startRef,
                                                   const OriginBranches& origin,
                                                   const std::set<std::string>& replaceable) {
  auto it = origin.find(branch);
  if (it == origin.end()) return std::nullopt;
  const std::string& tip = it->second;
  // Checked before ancestry, so a replaceable tip comes back as a lease even when the start point
  // contains it.
  if (replaceable.count(branch)) return tip;
  // A git failure here also ends in the error below.
  if (gitx::Run(ctx, root, {"merge-base", "--is-ancestor", gitx::kEndOfOptions, tip, startRef})) return std::nullopt;
  return base::Fail(base::Error::Format(
      "branch {} already exists on origin with other history — rerun with --resume to keep the "
      "nodes that finished and replace the ones that change, or choose a new --branch-prefix",
      base::Quote(branch)));
}

std::optional<std::string> OpenPullRequest(const base::Context& ctx, const std::string& cwd,
                                           const std::string& branch) {
  // For an empty list the jq filter prints nothing instead of null, which reads as no pull
  // request.
  auto url = gitx::GH(ctx, cwd,
                      {"pr", "list", "--head", branch, "--state", "open", "--json", "url", "--jq",
                       ".[0].url // empty"});
  if (!url || url->empty()) return std::nullopt;
  return *url;
}

}  // namespace node
