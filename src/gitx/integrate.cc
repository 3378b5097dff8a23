#include "gitx/integrate.h"

#include <fmt/format.h>

#include "base/scope_guard.h"
#include "base/strings.h"
#include "gitx/git.h"

namespace gitx {

namespace {

// Forced twice, so that a leftover that a stopped "worktree add" left locked
// ("initializing") goes as well.
void RemoveWorktree(const base::Context& ctx, const std::string& root, const std::string& wt) {
  (void)WithWorktreeLock([&]() -> base::Status {
    Quiet(ctx, root, {"worktree", "remove", "--force", "--force", kEndOfOptions, wt});
    return {};
  });
}

std::string ConflictedFiles(const base::Context& ctx, const std::string& wt) {
  auto listed = Run(ctx, wt, {"diff", "--name-only", "--diff-filter=U"});
  std::vector<std::string> files;
  if (listed) {
    for (auto& line : base::Split(*listed, '\n'))
      if (!line.empty()) files.push_back(std::move(line));
  }
  return files.empty() ? "unknown files" : base::Join(files, ", ");
}

// Merges `rev` (the parent `name`, or a commit pinned for it).
base::Status MergeInto(const base::Context& ctx, const std::string& wt, const std::string& first,
                       const std::string& rev, const std::string& name) {
  Args merge = {"merge", "--no-edit", "--no-ff"};
  // The message git gives a merge of that branch into a detached HEAD.
  if (name != rev)
    merge.insert(merge.end(), {"-m", fmt::format("Merge branch '{}' into HEAD", name)});
  merge.insert(merge.end(), {kEndOfOptions, rev});
  if (Run(ctx, wt, merge)) return {};
  std::string files = ConflictedFiles(ctx, wt);
  Quiet(ctx, wt, {"merge", "--abort"});
  return base::Fail(base::Error::Format("cannot integrate parents {} and {} — conflict on {}",
                                        first, name, files));
}

// Merges every parent into a detached worktree started at the first one; the
// merge commit outlives the worktree and becomes the start point.
base::Result<std::string> Integrate(const base::Context& ctx, const std::string& root,
                                    const std::string& nodeID,
                                    const std::vector<std::string>& parents,
                                    const std::vector<std::string>& names) {
  const std::string wt = WorktreePath(root, "_merge-" + nodeID);
  // A run killed half-way may have left one behind; usually there is none.
  RemoveWorktree(ctx, root, wt);
  auto added = WithWorktreeLock([&]() -> base::Status {
    TRY(Run(ctx, root, {"worktree", "add", "--detach", kEndOfOptions, wt, parents.front()}));
    return {};
  });
  if (!added) {
    // Stopped half-way, git leaves the worktree registered and locked.
    if (ctx.Done()) RemoveWorktree(base::CleanupContext(), root, wt);
    return base::Fail(std::move(added.error()));
  }
  // Removed on every way out, under a context of its own: a cancelled run
  // must not leave it registered.
  base::ScopeGuard cleanup([&] { RemoveWorktree(base::CleanupContext(), root, wt); });
  for (size_t i = 1; i < parents.size(); ++i)
    TRY(MergeInto(ctx, wt, names.front(), parents[i], names[i]));
  return Run(ctx, wt, {"rev-parse", "HEAD"});
}

}  // namespace

base::Result<std::string> ResolveBase(const base::Context& ctx, const std::string& base,
                                      const std::string& root, const std::string& nodeID,
                                      const std::vector<std::string>& parents,
                                      const std::vector<std::string>& names) {
  if (parents.empty()) return base;
  if (parents.size() == 1) return parents.front();
  return Integrate(ctx, root, nodeID, parents, names.size() == parents.size() ? names : parents);
}

}  // namespace gitx
