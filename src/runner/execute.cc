#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#include "agent/runner.h"
#include "base/path.h"
#include "dag/graph.h"
#include "gitx/pool.h"
#include "gitx/refs.h"
#include "journal/reruns.h"
#include "launch/launcher.h"
#include "node/executor.h"
#include "node/sandbox.h"
#include "runner/runner.h"
#include "runner/settle.h"
#include "scheduler/scheduler.h"

namespace runner {
namespace {

// A reused node whose local branch is gone (deleted by hand, or a launched
// run stopped before it brought the branch home) gets it back from origin:
// nodes below it that run here start from it.
base::Status RestoreLocalBranches(const base::Context& ctx, const std::string& root,
                                  const scheduler::Reused& reused, const journal::Heads& local,
                                  base::Output& logw) {
  std::vector<std::pair<std::string, std::string>> missing;
  for (const auto& [i, r] : reused)
    if (r.Status == model::Status::kDone && !r.commit.empty() && !local.count(r.Branch))
      missing.emplace_back(r.Branch, r.commit);
  if (auto st = launch::AdoptRemoteBranches(ctx, root, missing, &logw); !st)
    return base::Fail(base::Error::Wrap("bringing back the local branches of reused nodes: ",
                                        std::move(st.error())));
  return {};
}

// Once the run is over the pool keeps only its idle worktrees, up to its
// size; what cannot be removed stays for `worker gc`.
void TrimWorktreePool(const gitx::Pool& pool, int64_t limit, const node::Executor& executor) {
  gitx::Trimmed trimmed = gitx::TrimPool(base::CleanupContext(), pool, limit);
  if (trimmed.refused) executor.logf("run", trimmed.refused->Message());
  for (const base::Error& e : trimmed.errors)
    executor.logf("run", "worktree pool: " + e.Message() + " — left for worker gc");
}

// A dollar budget can only count turns whose back-end reports a cost; said
// once, before the run, for the back-ends that report tokens only.
void WarnUncheckableBudget(const model::Options& opts, const Config& cfg, const dag::DAG& d,
                           const agent::Runner& client, base::Output& logw) {
  if (!opts.budget.usd) return;
  std::set<std::string> blind;
  auto check = [&](const std::string& model) {
    if (client.ReportsCost(model) == false) blind.insert(client.Backend(model));
  };
  check(cfg.ModelWorker);
  check(cfg.ModelReviewer);
  for (const dag::Node& n : d.Nodes)
    if (!n.Model.empty()) check(n.Model);
  for (const std::string& backend : blind)
    logw.Write(fmt::format(
        "warning: --budget-usd cannot be checked for turns of the {} back-end: its CLI reports "
        "tokens but no cost, and those turns count as costing nothing — bound them with "
        "--budget-tokens\n",
        backend));
}

// What the nodes of one run share. The executor points into the rest, so
// it is made in place and never moved.
struct Crew {
  Crew(const dag::DAG& d, const model::Options& opts, const Config& cfg, base::Output& logw)
      : graph(d),
        client{cfg.NodeBin, cfg.AgentRunnerScript, std::nullopt,
               &logw,       opts.turn_timeout,     cfg.secrets},
        limits(opts.limit_wait) {}
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  const dag::Graph graph;  // the run's DAG, by position
  agent::Runner client;
  node::SlotPool slots;
  node::BackgroundWork background;
  node::LimitGate limits;
  std::optional<model::Spending> spending;
  gitx::Snapshot repo_snapshot;
  node::Executor executor;
  // What earlier runs left, and what this run makes of it.
  journal::Journal journal;
  journal::Branches branches;
  journal::RerunPlan rerun;
};

// The executor every node starts from, pointing into the crew.
void Equip(Crew& crew, const model::Options& opts, const Config& cfg, const Settled& settled,
           base::Output& logw) {
  node::Executor& executor = crew.executor;
  executor.slots = &crew.slots;
  executor.background = &crew.background;
  executor.Runner = &crew.client;
  executor.ModelWorker = cfg.ModelWorker;
  executor.ModelReviewer = cfg.ModelReviewer;
  executor.Log = &logw;
  executor.sandbox = node::RunSandbox(opts);
  executor.limits = &crew.limits;
  if (opts.budget.Any()) {
    crew.spending.emplace(opts.budget);
    executor.spent = &*crew.spending;
    WarnUncheckableBudget(opts, cfg, settled.dag, crew.client, logw);
  }
  if (settled.origin) executor.origin_push_urls = settled.origin->push_urls;
  executor.big_checkout = settled.big_checkout;
  if (opts.InPlace) return;
  executor.state_dir = settled.state_dir;
  // The state folder is "zuv" in git's common folder.
  gitx::Snapshot& snapshot = crew.repo_snapshot;
  snapshot.places.common = base::CleanPath(settled.state_dir + "/..");
  snapshot.places.run_branches.emplace();
  for (const dag::Node& n : settled.dag.Nodes)
    snapshot.places.run_branches->insert(model::NodeBranch(opts.BranchPrefix, n.ID));
  snapshot.fingerprint = gitx::TakeFingerprint(snapshot.places);
  executor.repo_snapshot = &snapshot;
}

// What earlier runs left: the journal and the branches as they stand, and
// from them which nodes this run reuses and which branches it may replace.
base::Status Recall(const base::Context& ctx, const model::Options& opts, const Settled& settled,
                    Crew& crew, base::Output& logw) {
  const dag::DAG& d = settled.dag;
  node::Executor& executor = crew.executor;
  crew.journal = TRY(journal::Journal::Load(settled.state_dir + "/" + journal::kJournalFile));
  if (!opts.InPlace) {
    if (auto read = journal::ReadBranches(ctx, settled.root, settled.remote == "origin")) {
      crew.branches = std::move(*read);
      executor.origin = &crew.branches.origin;
    } else {
      executor.logf("run",
                    "origin's branches unknown, pushes unchecked: " + read.error().Message());
    }
  }
  crew.rerun = journal::PlanRerun(d, crew.graph, opts, crew.journal, crew.branches);
  const scheduler::Reused& reused = crew.rerun.reused;
  // Stale worktree records only matter to nodes that will make worktrees.
  if (!opts.InPlace && reused.size() < d.Nodes.size())
    gitx::Quiet(ctx, settled.root, {"worktree", "prune"});
  for (const auto& [i, r] : reused)
    executor.logf(d.Nodes[i].ID,
                  fmt::format("reused from an earlier run — {}{}", model::StatusText(r.Status),
                              r.commit.empty() ? "" : " at " + r.commit.substr(0, 12)));
  executor.replaceable = &crew.rerun.replaceable;
  // What reused nodes spent in the run that made them counts against the
  // budget a resumed run is given.
  if (crew.spending)
    for (const auto& [i, r] : reused) crew.spending->Add(r.usage);
  if (!opts.InPlace)
    TRY(RestoreLocalBranches(ctx, settled.root, reused, crew.branches.local, logw));
  return {};
}

// The nodes run: each under the context the scheduler hands it, on its own
// copy of the (small, read-only) executor or through the launcher; its
// outcome goes to the journal before its dependents can start.
base::Result<std::vector<model::Result>> RunNodes(const base::Context& ctx,
                                                  const model::Options& opts, const Config& cfg,
                                                  const Settled& settled, Crew& crew,
                                                  std::optional<launch::Launcher::Setup> launched,
                                                  events::Sink& sink) {
  const dag::DAG& d = settled.dag;
  std::optional<launch::Launcher> launcher;
  if (launched) {
    launched->origin = crew.executor.origin;
    launched->replaceable = &crew.rerun.replaceable;
    launched->ctx = ctx;
    launcher.emplace(std::move(*launched));
  }
  journal::JournalRecorder recorder(crew.journal, d, crew.graph, opts, cfg.secrets);
  // A journal that cannot be saved stops the run: a later --resume would
  // not know what this one did.
  const base::Context run = ctx.WithCancel();
  std::mutex journal_mu;
  std::optional<base::Error> journal_error;
  model::Spending* spending = crew.spending ? &*crew.spending : nullptr;
  scheduler::RunNodeFunc runNode = [&](const base::Context& c, const model::Options& o,
                                   const std::string& r, const dag::Node& n,
                                   const std::vector<std::string>& p, events::Sink& s) {
    base::Result<model::Result> res;
    const auto started = std::chrono::steady_clock::now();
    if (launcher) {
      res = launcher->Run(c, o, r, n, p, s);
      // A node run elsewhere reports its turns only with its result.
      if (spending && res) spending->Add(res->usage);
    } else {
      node::Executor bound = crew.executor;
      bound.Ctx = c;
      res = bound.RunNode(o, r, n, p, s);
    }
    // A node the run stopped did not show how long it takes: it keeps what
    // an earlier run measured.
    const int64_t took = c.Done() ? 0
                                  : std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started)
                                        .count();
    if (auto saved = recorder.Record(n, res, took); !saved) {
      std::lock_guard lock(journal_mu);
      if (!journal_error) journal_error = saved.error();
      run.Cancel();
    }
    return res;
  };
  // Longest chain first, weighed by how long the nodes took last time.
  std::vector<model::Result> results =
      scheduler::Schedule(run, opts, settled.root, d, runNode, &sink, std::move(crew.rerun.reused),
                          journal::ChainWeights(d, opts, crew.journal), spending);
  if (launcher) launcher->Finish();
  // Parking and removing worktrees went on while later nodes ran.
  crew.background.Drain();
  if (!opts.InPlace)
    TrimWorktreePool({.root = settled.root, .state_dir = settled.state_dir}, opts.worktree_pool,
                     crew.executor);
  if (journal_error) return base::Fail(std::move(*journal_error));
  return results;
}

}  // namespace

base::Result<std::vector<model::Result>> Execute(const base::Context& ctx, model::Options opts,
                                                 const Source& src, const Config& cfg,
                                                 events::Sink& sink, base::Output& logw) {
  TRY(node::SettleSandbox(opts, logw));
  // A goal is planned by the agent-runner, so its script is needed first.
  // (A source that cannot be used is left to DAG resolution to refuse.)
  if (std::holds_alternative<GoalSource>(src)) TRY(CheckAgentRunner(cfg.AgentRunnerScript));
  Settled settled = TRY(Settle(ctx, opts, src, cfg, logw));
  std::optional<launch::Launcher::Setup> launched = TRY(SettleNodes(ctx, opts, cfg, settled, logw));
  Crew crew(settled.dag, opts, cfg, logw);
  Equip(crew, opts, cfg, settled, logw);
  TRY(Recall(ctx, opts, settled, crew, logw));
  return RunNodes(ctx, opts, cfg, settled, crew, std::move(launched), sink);
}

}  // namespace runner
