#include <optional>

#include <fmt/format.h>

#include "agent/runner.h"
#include "base/path.h"
#include "gitx/git.h"
#include "gitx/pool.h"
#include "gitx/refs.h"
#include "node/executor.h"
#include "runner/reruns.h"
#include "runner/runner.h"
#include "runner/state.h"
#include "scheduler/scheduler.h"

namespace runner {

base::Result<std::string> CheckRefs(const base::Context& ctx, const std::string& root,
                                    const model::Options& opts) {
  TRY(gitx::CheckBranchPrefix(ctx, root, opts.BranchPrefix));
  return gitx::BaseRemote(ctx, root, opts.Base);
}

base::Status Execute(const base::Context& ctx, model::Options opts, const Source& src,
                     const Config& cfg, events::Sink& sink, base::Output& logw) {
  std::string root;
  std::string remote;  // the remote this run fetched, if any
  std::optional<RunLock> lock;
  if (auto top = gitx::RepoRoot(ctx, opts.Repo)) {
    root = *top;
    opts.InPlace = false;
    // The base and prefix are checked before git is handed them anywhere.
    remote = TRY(CheckRefs(ctx, root, opts));
    lock.emplace(TRY(RunLock::Take(ctx, TRY(StateDir(ctx, root, false)), opts.WaitForLock, logw)));
    if (!remote.empty()) gitx::Quiet(ctx, root, {"fetch", "--prune", gitx::kEndOfOptions, remote});
    gitx::Quiet(ctx, root, {"worktree", "prune"});
  } else {
    // A cancelled run cannot tell a repository from a plain folder; taken
    // for one, a repository would get the in-place housekeeping.
    if (auto cancelled = ctx.Err()) return base::Fail(std::move(*cancelled));
    // Not a repository, or no git: the folder is worked on directly, one
    // node at a time.
    root = base::AbsOr(opts.Repo);
    opts.MaxParallel = 1;
    opts.InPlace = true;
    lock.emplace(TRY(RunLock::Take(ctx, TRY(StateDir(ctx, root, true)), opts.WaitForLock, logw)));
  }

  dag::DAG d = TRY(resolveDagRoot(ctx, opts, root, src, cfg, logw));
  // As many idle worktrees as nodes run at once, unless the run says.
  if (opts.WorktreePool < 0)
    opts.WorktreePool = opts.MaxParallel > 0 ? opts.MaxParallel
                                             : static_cast<int64_t>(d.Nodes.size());

  agent::Runner client{cfg.NodeBin, cfg.AgentRunnerScript, std::nullopt, &logw,
                       opts.TurnTimeout};
  node::Executor executor;
  executor.Runner = &client;
  executor.ModelWorker = cfg.ModelWorker;
  executor.ModelReviewer = cfg.ModelReviewer;
  executor.Log = &logw;

  // What earlier runs left: the journal, and the branches as they stand.
  Journal journal = Journal::Load(TRY(StateDir(ctx, root, opts.InPlace)) + "/" + kJournalFile);
  Branches branches;
  if (!opts.InPlace) {
    if (auto read = ReadBranches(ctx, root, remote == "origin")) {
      branches = std::move(*read);
      executor.Origin = &branches.origin;
    } else {
      executor.logf("run", "origin's branches unknown, pushes unchecked: " + read.error().message());
    }
  }
  RerunPlan rerun = PlanRerun(d, opts, journal, branches);
  for (const auto& [i, r] : rerun.reused)
    executor.logf(d.Nodes[i].ID, fmt::format("reused from an earlier run — {}{}",
                                             model::StatusText(r.Status),
                                             r.Commit.empty() ? "" : " at " + r.Commit.substr(0, 12)));
  executor.Replaceable = &rerun.replaceable;

  // Each node runs under the context the scheduler hands it, on its own
  // copy of the (small, read-only) executor; its outcome goes to the
  // journal before its dependents can start.
  JournalRecorder recorder(journal, d, opts, logw);
  model::RunNodeFunc runNode = [&executor, &recorder](
                                   const base::Context& c, const model::Options& o,
                                   const std::string& r, const dag::Node& n,
                                   const std::vector<std::string>& p, events::Sink& s) {
    node::Executor bound = executor;
    bound.Ctx = c;
    base::Result<model::Result> res = bound.RunNode(o, r, n, p, s);
    recorder.Record(n, res);
    return res;
  };
  scheduler::Schedule(ctx, opts, root, d, runNode, &sink, std::move(rerun.reused));
  if (!opts.InPlace) gitx::TrimPool(base::CleanupContext(), root, opts.WorktreePool);
  return {};
}

}  // namespace runner
