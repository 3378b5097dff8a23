#include "gitx/owned.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "gitx/git.h"

namespace gitx {

namespace {

// What a branch and its mark point at; nullopt for a ref that is not there.
struct Tips {
  std::optional<std::string> branch;
  std::optional<std::string> mark;
};

// A git that fails is an error here, never a missing ref: taken for one, a
// live mark would be deleted as stale, and the worker's own branch would
// then count as someone else's.
base::Result<Tips> ReadTips(const base::Context& ctx, const std::string& root,
                            const std::string& branch) {
  const std::string head = "refs/heads/" + branch;
  const std::string mark = OwnedRef(branch);
  // Patterns also match refs below them: only exact names count.
  const std::string listed = TRY(Run(
      ctx, root, {"for-each-ref", "--format=%(objectname) %(refname)", kEndOfOptions, head, mark}));
  Tips tips;
  for (const std::string& line : base::Split(listed, '\n')) {
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const std::string_view ref = std::string_view(line).substr(sp + 1);
    if (ref == head) tips.branch = line.substr(0, sp);
    else if (ref == mark) tips.mark = line.substr(0, sp);
  }
  return tips;
}

// Whether every commit of `tip` is on a remote-tracking ref or under the
// mark. Both are commit ids here, so nothing can pass for an option.
base::Result<bool> LosesNothing(const base::Context& ctx, const std::string& root,
                                const std::string& tip, const std::optional<std::string>& mark) {
  Args args = {"rev-list", "--max-count=1", tip, "--not", "--remotes"};
  if (mark) args.push_back(*mark);
  std::string unique = TRY(Run(ctx, root, args));
  return unique.empty();
}

// The worktree that has `branch` checked out, if any.
base::Result<std::optional<std::string>> CheckedOutIn(const base::Context& ctx,
                                                      const std::string& root,
                                                      const std::string& branch) {
  const std::string listed = TRY(Run(ctx, root, {"worktree", "list", "--porcelain"}));
  std::string worktree;
  for (const std::string& line : base::Split(listed, '\n')) {
    if (line.starts_with("worktree ")) worktree = line.substr(9);
    if (line == "branch refs/heads/" + branch) return worktree;
  }
  return std::nullopt;
}

base::Error NotOurs(const std::string& branch) {
  return base::Error::Format(
      "branch {} exists and holds commits the worker did not make — delete or rename it, or "
      "choose another --branch-prefix",
      base::Quote(branch));
}

}  // namespace

std::string OwnedRef(const std::string& branch) { return std::string(kOwnedRefPrefix) + branch; }

base::Status ReleaseBranchLocked(const base::Context& ctx, const std::string& root,
                                 const std::string& branch) {
  if (!HoldsWorktreeLock())
    return base::Fail(base::Error("ReleaseBranchLocked called without the worktree lock"));
  const std::string ref = "refs/heads/" + branch;
  const Tips tips = TRY(ReadTips(ctx, root, branch));
  if (!tips.branch) {
    // A mark whose branch is gone (deleted by hand) is stale: were a branch
    // of that name made by someone else, it would vouch for commits that
    // are not the worker's. Should this miss a branch that does exist, the
    // "worktree add -b" that follows refuses to overwrite it; and a mark
    // left standing is replaced when the branch is made.
    if (tips.mark)
      Quiet(ctx, root, {"update-ref", "-d", kEndOfOptions, OwnedRef(branch), *tips.mark});
    return {};
  }
  const std::string& tip = *tips.branch;
  if (!TRY(LosesNothing(ctx, root, tip, tips.mark))) return base::Fail(NotOurs(branch));
  if (auto where = TRY(CheckedOutIn(ctx, root, branch)))
    return base::Fail(base::Error::Format(
        "branch {} is checked out in {} — switch that worktree to another branch, or choose "
        "another --branch-prefix",
        base::Quote(branch), *where));
  // Deleted only if it still points where it was checked: a commit made
  // in the meantime makes this fail rather than lose it.
  TRY(Run(ctx, root, {"update-ref", "-d", kEndOfOptions, ref, tip}));
  // What "git branch -D" also drops: the upstream of the old branch.
  Quiet(ctx, root, {"config", "--remove-section", "branch." + branch});
  return {};
}

base::Status ReleaseBranch(const base::Context& ctx, const std::string& root,
                           const std::string& branch) {
  return WithWorktreeLock([&] { return ReleaseBranchLocked(ctx, root, branch); });
}

base::Status MarkOwned(const base::Context& ctx, const std::string& dir,
                       const std::string& branch) {
  // update-ref resolves the new value itself: one process, and the peel
  // still refuses a branch that names no commit.
  TRY(Run(ctx, dir,
          {"update-ref", kEndOfOptions, OwnedRef(branch), "refs/heads/" + branch + "^{commit}"}));
  return {};
}

bool MarkNewBranch(const base::Context& ctx, const std::string& root, const std::string& branch,
                   const std::string& start) {
  // One line each: a name with a blank or a line break could add a command.
  for (const std::string& s : {branch, start})
    if (s.empty() || s.find_first_of(" \t\r\n") != std::string::npos) return false;
  // "verify" without a value holds only while the branch does not exist;
  // both lines are one transaction.
  return RunWithInput(ctx, root, {"update-ref", "--stdin"},
                      fmt::format("verify refs/heads/{}\nupdate {} {}^{{commit}}\n", branch,
                                  OwnedRef(branch), start))
      .has_value();
}

base::Result<std::vector<Finished>> FinishedBranches(const base::Context& ctx,
                                                     const std::string& root,
                                                     const std::vector<std::string>& prefixes,
                                                     const std::string& base) {
  // Marks and branches in one listing; ref names hold no space.
  const std::string listed =
      TRY(Run(ctx, root,
              {"for-each-ref", "--format=%(refname) %(upstream:track)",
               std::string(kOwnedRefPrefix), "refs/heads/"}));
  std::vector<std::string> marked;
  std::map<std::string, std::string> tracks;  // branch → "[gone]", "[ahead 1]" or ""
  for (const std::string& line : base::Split(listed, '\n')) {
    const size_t sp = line.find(' ');
    const std::string ref = line.substr(0, sp);
    const std::string track =
        sp == std::string::npos ? "" : std::string(base::TrimSpace(line.substr(sp + 1)));
    if (ref.starts_with(kOwnedRefPrefix))
      marked.push_back(ref.substr(kOwnedRefPrefix.size()));
    else if (ref.starts_with("refs/heads/"))
      tracks[ref.substr(11)] = track;
  }
  std::vector<Finished> done;
  for (const std::string& branch : marked) {
    const bool ours = std::ranges::any_of(prefixes, [&](const std::string& p) {
      return branch.size() > p.size() && branch.starts_with(p);
    });
    auto head = tracks.find(branch);
    // The mark of a deleted branch goes with the next run of that name.
    if (!ours || head == tracks.end()) continue;
    if (Run(ctx, root,
            {"merge-base", "--is-ancestor", kEndOfOptions, "refs/heads/" + branch, base}))
      done.push_back({branch, Finished::Why::kMerged});
    else if (head->second == "[gone]")
      done.push_back({branch, Finished::Why::kGone});
  }
  return done;
}

base::Status DeleteFinished(const base::Context& ctx, const std::string& root,
                            const std::string& branch) {
  TRY(ReleaseBranch(ctx, root, branch));
  Quiet(ctx, root, {"update-ref", "-d", kEndOfOptions, OwnedRef(branch)});
  return {};
}

}  // namespace gitx
