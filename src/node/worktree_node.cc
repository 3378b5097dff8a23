#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/path.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "fsx/workdir.h"
#include "gitx/git.h"
#include "gitx/integrate.h"
#include "gitx/owned.h"
#include "gitx/pool.h"
#include "node/attempt.h"
#include "node/executor.h"
#include "node/reach.h"

namespace node {

namespace {

std::string CommitMessage(const dag::Node& node, int64_t attempt) {
  return fmt::format("{} (attempt {})\n\nvia zuv", node.Title, attempt + 1);
}

std::string PrBody(const dag::Node& node, const std::string& prBase,
                   const std::vector<std::string>& parentBranches) {
  std::string body = "Automated by zuv.\n\n> " + node.Prompt;
  if (parentBranches.size() >= 2) {
    std::vector<std::string> rest(parentBranches.begin() + 1, parentBranches.end());
    body += fmt::format(
        "\n\nStacked on: {} (PR base)\nAlso integrates: {}\nNote: until those PRs merge, their "
        "changes appear in this diff. Review only the commits authored under this task.",
        prBase, base::Join(rest, ", "));
  }
  return body;
}

// git writes .git/config without waiting for its lock, so every step that
// touches the shared configuration (branches, upstreams, worktrees) takes
// turns with the other nodes.
base::Status Locked(const base::Context& ctx, const std::string& dir, const gitx::Args& args) {
  return gitx::WithWorktreeLock([&]() -> base::Status {
    TRY(gitx::Run(ctx, dir, args));
    return {};
  });
}

void LockedQuiet(const base::Context& ctx, const std::string& dir, const gitx::Args& args) {
  (void)gitx::WithWorktreeLock([&]() -> base::Status {
    gitx::Quiet(ctx, dir, args);
    return {};
  });
}

// Most idle worktrees the pool keeps; run setup resolves the default. None
// without a state folder to record them in.
int64_t PoolLimit(const model::Options& opts, const gitx::Pool& pool) {
  if (pool.state_dir.empty()) return 0;
  if (opts.worktree_pool >= 0) return opts.worktree_pool;
  return opts.MaxParallel > 0 ? opts.MaxParallel : 1;
}

// The run's pool, keeping what the run places in each worktree: a pooled
// worktree then has it already, and a setup's output too.
gitx::Pool PoolOf(const std::string& root, const std::string& state_dir,
                  const dag::WorktreePrep& prep) {
  gitx::Pool pool{.root = root, .state_dir = state_dir};
  pool.keep = prep.link;
  pool.keep.insert(pool.keep.end(), prep.copy.begin(), prep.copy.end());
  pool.keep_ignored = !prep.setup.empty();
  return pool;
}

// The node's worktree on a new branch at its start point: an idle one from
// the pool when there is one (true), else a new one.
base::Result<bool> MakeWorktree(const base::Context& ctx, const model::Options& opts,
                                const gitx::Pool& pool, const std::string& worktree,
                                const std::string& branch, const std::string& start,
                                bool big_checkout) {
  const std::string& root = pool.root;
  if (PoolLimit(opts, pool) > 0 && TRY(gitx::TakePooled(ctx, pool, worktree, branch, start)))
    return true;
  // A small checkout gains nothing from the extra processes.
  gitx::Args add = big_checkout ? gitx::ParallelCheckout() : gitx::Args{};
  add.insert(add.end(), {"worktree", "add", "-b", branch, gitx::kEndOfOptions, worktree, start});
  TRY(Locked(ctx, root, add));
  return false;
}

// Records the branch's tip as the worker's own (gitx/owned.h). It runs even
// when the run is being cancelled: a commit or branch the worker made but
// did not mark would stand in the way of the next run.
base::Status MarkOwned(const std::string& dir, const std::string& branch) {
  constexpr std::chrono::seconds kMarkTime{30};
  return gitx::MarkOwned(base::Context::Background().WithTimeout(kMarkTime), dir, branch);
}

// Whether the repository tracks the permissions file at the node's start
// point, checked right after checkout, before anything is written. A new
// worktree holds exactly the tracked files, so there a look suffices (a
// file beyond a linked folder is tracked by no one); a pooled one may keep
// what the run placed, so git is asked.
base::Result<bool> SettingsTracked(const base::Context& ctx, const std::string& worktree,
                                   bool pooled) {
  if (!pooled) {
    auto dir = fsx::WorkDir::Open(worktree);
    if (!dir) return base::Fail(std::move(dir.error()));
    auto found = dir->Lookup(kSettingsFile);
    return found && found->has_value();
  }
  std::string listed = TRY(gitx::Run(ctx, worktree, {"ls-files", "--", kSettingsFile}));
  return !listed.empty();
}

// Stages everything but the reviewer's scratch folder and, unless the
// repository tracks it, the permissions file the worker wrote itself; then
// commits it, when there is anything to commit.
base::Status CommitAttempt(const base::Context& ctx, const std::string& worktree,
                           const dag::Node& node, int64_t attempt, bool keep_settings,
                           const std::vector<std::string>& placed, const model::Options& opts) {
  TRY(gitx::Run(ctx, worktree, {"add", "-A", "--", ".", std::string(":!") + kVerdictDir}));
  // Taken out again rather than excluded from "add": git refuses an exclude
  // pathspec that names an ignored path. The links and copies the worker
  // placed go too: a link is not matched by an ignore rule for a folder.
  gitx::Args unstage = {"rm", "--cached", "-r", "-q", "--ignore-unmatch", "--"};
  if (!keep_settings) unstage.push_back(kSettingsFile);
  unstage.insert(unstage.end(), placed.begin(), placed.end());
  if (unstage.size() > 6) TRY(gitx::Run(ctx, worktree, unstage));
  gitx::Args commit;
  if (!opts.commit_name.empty())
    commit.insert(commit.end(), {"-c", "user.name=" + opts.commit_name});
  if (!opts.commit_email.empty())
    commit.insert(commit.end(), {"-c", "user.email=" + opts.commit_email});
  commit.insert(commit.end(), {"commit", "-m", CommitMessage(node, attempt)});
  // Committed straight away: a turn usually leaves something. Only a
  // commit that fails asks whether anything was staged; nothing is no
  // failure. A git that cannot tell must not read as "nothing staged",
  // which ends the node "empty" with the agent's work left behind.
  auto committed = gitx::Run(ctx, worktree, commit);
  if (committed) return {};
  std::string staged = TRY(gitx::Run(ctx, worktree, {"diff", "--cached", "--name-only"}));
  if (staged.empty()) return {};
  return base::Fail(std::move(committed.error()));
}

// The push itself runs alongside other nodes; only recording the upstream
// writes the shared configuration.
// With a lease, origin's branch is replaced only while it still holds the
// commit the lease names. Push addresses given stand in for origin's own.
base::Status PushBranch(const base::Context& ctx, const std::string& worktree,
                        const std::string& branch, const std::optional<std::string>& lease,
                        const std::vector<std::string>& push_urls) {
  gitx::Args push;
  for (const std::string& url : push_urls)
    push.insert(push.end(), {"-c", "remote.origin.pushurl=" + url});
  push.push_back("push");
  if (lease) push.push_back("--force-with-lease=refs/heads/" + branch + ":" + *lease);
  push.insert(push.end(), {"origin", gitx::kEndOfOptions, branch});
  TRY(gitx::Run(ctx, worktree, push));
  return Locked(ctx, worktree,
                {"branch", "--set-upstream-to=origin/" + branch, gitx::kEndOfOptions, branch});
}

// Fails once anything the worker's git relies on differs from how the run
// (or, without the run's fingerprint, this node) found it.
std::function<base::Status()> RepositoryGuard(gitx::GuardedPlaces places,
                                              const gitx::Snapshot* run) {
  gitx::Fingerprint before = gitx::TakeFingerprint(
      run ? gitx::GuardedPlaces{.admin = places.admin, .worktree = places.worktree} : places);
  if (run) {
    before.insert(run->fingerprint.begin(), run->fingerprint.end());
    places.run_branches = run->places.run_branches;
  }
  return [places, before = std::move(before)]() -> base::Status {
    std::vector<std::string> changed =
        gitx::FingerprintChanges(before, gitx::TakeFingerprint(places));
    if (changed.empty()) return {};
    return base::Fail(base::Error::Format(
        "the repository's git files changed while the agent worked, so nothing was committed or "
        "pushed: {}",
        base::Join(changed, ", ")));
  };
}

// Whether anything (a link included) is at `path`.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A worktree left at the node's path by an earlier run (kept with
// --keep-worktrees, say, and worked on since) may hold a person's work,
// which no branch has: then the node does not start rather than remove it.
base::Status RefuseUnsavedLeftover(const base::Context& c, const std::string& root,
                                   const std::string& worktree) {
  const std::string unsaved = TRY(gitx::UnsavedWork(c, root, worktree));
  if (unsaved.empty()) return {};
  return base::Fail(base::Error::Format(
      "the worktree {} from an earlier run holds {}, so it was kept and this node did not "
      "start: save what you need from it (commit it on a branch, or copy it), then remove it "
      "with `git worktree remove --force {}` and run again",
      worktree, unsaved, worktree));
}

// Where a node works: its worktree, its branch, the commit that branch
// starts from, and the commit origin's branch is replaced under, if any.
struct Workplace {
  std::string worktree;
  std::string branch;
  std::string start_ref;
  std::optional<std::string> lease;
};

// The node's start point: the run's base, or its parents' branches (at the
// commits the run pinned, when it pinned them), merged when there are
// several; and the lease its push will need.
base::Status FindStart(const Executor& ex, const base::Context& c, const model::Options& opts,
                       const std::string& root, const dag::Node& node,
                       const std::vector<std::string>& parent_branches, Workplace& place) {
  const bool pinned =
      !parent_branches.empty() && ex.parent_commits.size() == parent_branches.size();
  place.start_ref =
      TRY(gitx::ResolveBase(c, ex.base_commit.empty() ? opts.Base : ex.base_commit, root, node.ID,
                            pinned ? ex.parent_commits : parent_branches, parent_branches));
  const std::string from =
      parent_branches.empty() ? opts.Base : base::Join(parent_branches, " + ");
  ex.logf(node.ID, fmt::format("worktree → {} (from {})", place.branch, from));
  if (ex.origin) {
    static const std::set<std::string> kNone;
    place.lease = TRY(PushLease(c, root, place.branch, place.start_ref, *ex.origin,
                                ex.replaceable ? *ex.replaceable : kNone));
  }
  return {};
}

// How the node's worktree came to be.
struct MadeWorktree {
  bool pooled = false;  // taken from the pool rather than added
  bool marked = false;  // its branch new, and marked as the worker's own already
};

// Adds the node's worktree on its branch at its start point, or takes one
// from the pool, after what an earlier run of the same id left there.
base::Result<MadeWorktree> AddNodeWorktree(const Executor& ex, const base::Context& c,
                                           const model::Options& opts, const std::string& root,
                                           const gitx::Pool& pool, const Workplace& place) {
  const std::string& worktree = place.worktree;
  TRY(base::EnsureDir(std::filesystem::path(worktree).parent_path().string()));
  TRY(RefuseUnsavedLeftover(c, root, worktree));
  // Leftovers of an earlier run of the same id. Forced twice: a run stopped
  // during "worktree add" leaves its worktree locked ("initializing"), and a
  // single force keeps it, with the branch checked out there, for ever.
  auto drop_leftover = [&] {
    LockedQuiet(c, root, {"worktree", "remove", "--force", "--force", gitx::kEndOfOptions, worktree});
  };
  // Nothing at the path is the usual case and costs no git process. A
  // registration whose folder is gone (a run killed while it removed that
  // worktree) shows only as a failure to release the branch checked out
  // there or to add the worktree anew: dropped then, and the step tried once
  // more.
  const bool leftover = PathExists(worktree);
  if (leftover) drop_leftover();
  auto once_more = [&](auto step) {
    auto done = step();
    if (done || leftover || c.Done()) return done;
    drop_leftover();
    return step();
  };
  // Without a branch of that name (the usual case) the branch-to-be is
  // marked as the worker's own at once. Otherwise that branch goes only if
  // that loses nobody's work (see gitx/owned.h), else the node ends here,
  // before any agent turn; the mark then follows the branch.
  MadeWorktree made;
  made.marked = !leftover && gitx::MarkNewBranch(c, root, place.branch, place.start_ref);
  if (!made.marked) TRY(once_more([&] { return gitx::ReleaseBranch(c, root, place.branch); }));
  base::Result<bool> pooled = once_more([&] {
    return MakeWorktree(c, opts, pool, worktree, place.branch, place.start_ref, ex.big_checkout);
  });
  if (!pooled) {
    // Stopped half-way, git leaves the worktree registered and locked.
    if (c.Done() && !opts.KeepWorktrees)
      LockedQuiet(base::CleanupContext(), root,
                  {"worktree", "remove", "--force", "--force", gitx::kEndOfOptions, worktree});
    return base::Fail(std::move(pooled.error()));
  }
  made.pooled = *pooled;
  return made;
}

// Pushes the node's commits and opens (or finds) its pull request; a node
// that committed nothing ends "empty" with nothing pushed.
base::Status Publish(const Executor& ex, const base::Context& c, const model::Options& opts,
                     const dag::Node& node, const Workplace& place,
                     const std::vector<std::string>& parent_branches, model::Result& res) {
  const std::string& worktree = place.worktree;
  const std::string& branch = place.branch;
  // The newest commit HEAD has beyond the start point: in topological
  // order HEAD itself comes first whatever the commit dates say, and
  // nothing at all means the node produced nothing.
  auto ahead = gitx::Run(c, worktree,
                         {"rev-list", "--topo-order", "-n1", gitx::kEndOfOptions,
                          place.start_ref + "..HEAD"});
  if (ahead && ahead->empty()) {
    ex.logf(node.ID, "no changes produced — skipping PR");
    res.Status = model::Status::kEmpty;
    return {};
  }
  // A failed walk says nothing about the commits: treat it as ahead.
  res.commit = ahead ? *ahead : TRY(gitx::Run(c, worktree, {"rev-parse", "HEAD"}));
  TRY(PushBranch(c, worktree, branch, place.lease, ex.origin_push_urls));

  // A branch origin already had may already have its pull request.
  std::optional<std::string> existing;
  if (node.PR.value_or(opts.PR) && ex.origin && ex.origin->count(branch))
    existing = OpenPullRequest(c, worktree, branch);
  if (existing) {
    ex.logf(node.ID, "PR (already open) → " + *existing);
    res.PR = std::move(existing);
  } else if (node.PR.value_or(opts.PR)) {
    std::string prBase = opts.Base;
    if (prBase.starts_with("origin/")) prBase.erase(0, 7);
    if (!parent_branches.empty()) prBase = parent_branches.front();
    // gh takes the argument after a flag that needs a value as that value,
    // whatever it begins with: a title or base that starts with "-" stays
    // a value.
    std::string url = TRY(gitx::GH(c, worktree,
                                   {"pr", "create", "--head", branch, "--base", prBase, "--title",
                                    node.Title, "--body", PrBody(node, prBase, parent_branches)}));
    ex.logf(node.ID, "PR → " + url);
    res.PR = std::move(url);
  }
  res.Status = model::Status::kDone;
  return {};
}

// The permissions file, written past any symlink the branch carries at its
// path (a linked .claude folder is refused). Returns whether the branch
// tracks that file itself, so commits keep it.
base::Result<bool> PlaceSettings(const base::Context& c, const std::string& worktree,
                                 bool pooled) {
  const bool tracked = TRY(SettingsTracked(c, worktree, pooled));
  const fsx::WorkDir dir = TRY(fsx::WorkDir::Open(worktree));
  TRY(dir.MakeDir(kSettingsDir));
  TRY(writeSettings(dir, kSettingsFile));
  return tracked;
}

// The branch stays: it carries the node's commits for dependents and PRs.
// The worktree is parked for a later node, or removed; with a context of
// its own, so a cancelled run still does it. What cannot be removed is left
// for `worker gc`. Given a background, that happens after the node has
// reported, off the run's critical path.
void LeaveWorktree(const Executor& ex, const model::Options& opts, const gitx::Pool& pool,
                   const std::string& worktree, const std::string& id) {
  if (opts.KeepWorktrees) return;
  auto park = [ex, pool, worktree, limit = PoolLimit(opts, pool), id] {
    if (auto st = gitx::ParkWorktree(base::CleanupContext(), pool, worktree, limit); !st)
      ex.logf(id, "worktree left for worker gc: " + st.error().Message());
  };
  if (ex.background) {
    ex.background->Post(std::move(park));
  } else {
    park();
  }
}

}  // namespace

base::Result<model::Result> Executor::RunNode(const model::Options& opts, const std::string& root,
                                              const dag::Node& node,
                                              const std::vector<std::string>& parentBranches,
                                              events::Sink& sink) const {
  const base::Context c = ctx();
  if (opts.InPlace) return runNodeInPlace(c, opts, root, node, sink);

  Workplace place;
  place.worktree = gitx::WorktreePath(root, node.ID);
  place.branch = model::NodeBranch(opts.BranchPrefix, node.ID);
  const std::string& worktree = place.worktree;
  const std::string& branch = place.branch;
  events::Event running = events::NodeState(node.ID, "running");
  sink.Emit(running);
  TRY(FindStart(*this, c, opts, root, node, parentBranches, place));
  const gitx::Pool pool = PoolOf(root, state_dir, opts.prep);
  const MadeWorktree made = TRY(AddNodeWorktree(*this, c, opts, root, pool, place));

  // The branch stays: it carries the node's commits for dependents and PRs.
  // The worktree is parked for a later node, or removed; with a context of
  // its own, so a cancelled run still does it. What cannot be removed is
  // left for `worker gc`. Given a background, that happens after the node
  // has reported, off the run's critical path.
  base::ScopeGuard cleanup([&] { LeaveWorktree(*this, opts, pool, worktree, node.ID); });
  if (!made.marked) TRY(MarkOwned(root, branch));

  const bool keep_settings = TRY(PlaceSettings(c, worktree, made.pooled));
  // Read before any agent turn in the worktree: its ".git" file is the
  // agent's to change afterwards.
  const gitx::GuardedPlaces places = TRY(WorktreePlaces(worktree));
  AttemptHooks hooks;
  if (sandbox) hooks.reach = ImplementerReach(places);
  hooks.guard = RepositoryGuard(places, repo_snapshot);

  // The node's own slot, ports and temporary folder, for its turns, setup
  // and gate alike.
  Executor self = *this;
  const int64_t slot = slots ? slots->Take() : 0;
  base::ScopeGuard give_slot([&] {
    if (slots) slots->Give(slot);
  });
  const std::string tmp = places.admin + "/tmp";
  base::ScopeGuard remove_tmp([&] {
    std::error_code ignored;
    std::filesystem::remove_all(tmp, ignored);
  });
  const bool own_tmp = ::mkdir(tmp.c_str(), 0700) == 0;
  self.node_env = NodeVariables(node.ID, slot, opts.port_base, own_tmp ? tmp : "");
  const std::vector<std::string> placed =
      TRY(self.PrepareWorktree(c, opts, root, node, worktree, made.pooled, hooks.reach, sink));

  // Each commit moves the mark along: the branch stays the worker's own.
  hooks.after_turn = [&](int64_t attempt) -> base::Status {
    TRY(CommitAttempt(c, worktree, node, attempt, keep_settings, placed, opts));
    return MarkOwned(worktree, branch);
  };
  AttemptOutcome outcome = TRY(RunAttempts(self, c, opts, root, node, worktree, sink, hooks));

  model::Result res = ResultOfAttempts(node, outcome);
  res.Branch = branch;
  if (!outcome.passed) return res;
  TRY(Publish(*this, c, opts, node, place, parentBranches, res));
  return res;
}

}  // namespace node
