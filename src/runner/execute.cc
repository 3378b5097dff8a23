#include <optional>

#include "agent/runner.h"
#include "base/path.h"
#include "gitx/git.h"
#include "gitx/refs.h"
#include "node/executor.h"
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
  std::optional<RunLock> lock;
  if (auto top = gitx::RepoRoot(ctx, opts.Repo)) {
    root = *top;
    opts.InPlace = false;
    // The base and prefix are checked before git is handed them anywhere.
    std::string remote = TRY(CheckRefs(ctx, root, opts));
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

  agent::Runner client{cfg.NodeBin, cfg.AgentRunnerScript, std::nullopt, &logw,
                       opts.TurnTimeout};
  node::Executor executor;
  executor.Runner = &client;
  executor.ModelWorker = cfg.ModelWorker;
  executor.ModelReviewer = cfg.ModelReviewer;
  executor.Log = &logw;
  // Each node runs under the context the scheduler hands it, on its own
  // copy of the (small, read-only) executor.
  model::RunNodeFunc runNode = [&executor](const base::Context& c, const model::Options& o,
                                           const std::string& r, const dag::Node& n,
                                           const std::vector<std::string>& p, events::Sink& s) {
    node::Executor bound = executor;
    bound.Ctx = c;
    return bound.RunNode(o, r, n, p, s);
  };
  scheduler::Schedule(ctx, opts, root, d, runNode, &sink);
  return {};
}

}  // namespace runner
