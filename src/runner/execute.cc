#include "agent/runner.h"
#include "base/path.h"
#include "gitx/git.h"
#include "node/executor.h"
#include "runner/runner.h"
#include "scheduler/scheduler.h"

namespace runner {


base::Status Execute(const base::Context& ctx, model::Options opts, const Source& src,
                     const Config& cfg, events::Sink& sink, base::Output& logw) {
  std::string root;
  if (auto top = gitx::RepoRoot(ctx, opts.Repo)) {
    root = *top;
    opts.InPlace = false;
    std::string remote = opts.Base.substr(0, opts.Base.find('/'));
    gitx::Quiet(ctx, root, {"fetch", "--prune", remote});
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
  }

  dag::DAG d = TRY(resolveDagRoot(ctx, opts, root, src, cfg, logw));

  agent::Runner client{cfg.NodeBin, cfg.AgentRunnerScript, std::nullopt, &logw,
                       opts.TurnTimeout};
  node::Executor executor;
  executor.Runner = &client;
  executor.ModelWorker = cfg.ModelWorker;
  executor.ModelReviewer = cfg.ModelReviewer;
  executor.Ctx = ctx;
  executor.Log = &logw;
  model::RunNodeFunc runNode = [&executor](const model::Options& o, const std::string& r,
                                           const dag::Node& n, const std::vector<std::string>& p,
                                           events::Sink& s) { return executor.RunNode(o, r, n, p, s); };
  scheduler::Schedule(opts, root, d, runNode, &sink);
  return {};
}

}  // namespace runner
