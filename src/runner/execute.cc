#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#include "agent/runner.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "dag/worktree.h"
#include "gitx/git.h"
#include "gitx/guard.h"
#include "gitx/pool.h"
#include "gitx/refs.h"
#include "journal/reruns.h"
#include "journal/state.h"
#include "launch/launcher.h"
#include "node/executor.h"
#include "node/sandbox.h"
#include "runner/runner.h"
#include "scheduler/scheduler.h"

namespace runner {

namespace {
constexpr char kBaseHint[] =
    " — pass --base with a branch or commit the repository has (e.g. --base main)";
}  // namespace

base::Status SettleBase(const base::Context& ctx, const std::string& root, model::Options& opts) {
  if (!opts.Base.empty()) return {};
  std::optional<std::string> head = TRY(gitx::OriginDefaultBranch(ctx, root));
  opts.Base = head ? std::move(*head) : kFallbackBase;
  return {};
}

base::Status CheckRefNames(const base::Context& ctx, const std::string& root,
                           const model::Options& opts) {
  TRY(gitx::CheckBranchPrefix(ctx, root, opts.BranchPrefix));
  if (auto named = gitx::CheckBaseName(ctx, root, opts.Base); !named)
    return base::Fail(base::Error(named.error().message() + kBaseHint));
  return {};
}

namespace {

// What a run needs that no node can make up for; each is found out before
// the first agent turn is paid for, not once per node after it.
base::Status CheckAgentRunner(const std::string& script) {
  struct stat st {};
  std::string problem;
  if (stat(script.c_str(), &st) != 0)
    problem = base::ErrnoText(errno);
  else if (S_ISDIR(st.st_mode))
    problem = "is a folder";
  else if (access(script.c_str(), R_OK) != 0)
    problem = base::ErrnoText(errno);
  if (problem.empty()) return {};
  return base::Fail(base::Error::Format(
      "agent-runner script {}: {} — set ZUV_AGENT_RUNNER or pass --agent-runner with the path "
      "of agent-runner/index.mjs",
      script, problem));
}

// The commit the base names, which nodes run elsewhere start from.
base::Result<std::string> CheckBaseCommit(const base::Context& ctx, const std::string& root,
                                          const std::string& base) {
  auto commit = gitx::Run(
      ctx, root, {"rev-parse", "--verify", "--quiet", gitx::kEndOfOptions, base + "^{commit}"});
  if (commit) return commit;
  if (auto cancelled = ctx.Err()) return base::Fail(std::move(*cancelled));
  if (auto remote = gitx::CheckBaseRemote(ctx, root, base); !remote)
    return base::Fail(base::Error(remote.error().message() + kBaseHint));
  return base::Fail(base::Error::Format("base {} names no commit in this repository{}",
                                        base::Quote(base), kBaseHint));
}

// Nodes push their branches to origin, so a run without one could only
// fail each node after its agent turn was paid for.
base::Result<gitx::Origin> CheckOrigin(const base::Context& ctx, const std::string& root) {
  std::optional<gitx::Origin> origin = TRY(gitx::ReadOrigin(ctx, root));
  if (origin) return std::move(*origin);
  return base::Fail(base::Error(
      "this repository has no remote named origin, which nodes push their branches to — add "
      "one: git remote add origin <url>"));
}

// Pull requests are opened by gh; a node's own "pr" overrides the run's.
base::Status CheckGh(const model::Options& opts, const dag::DAG& d) {
  bool wanted = false;
  for (const dag::Node& n : d.Nodes) wanted = wanted || n.PR.value_or(opts.PR);
  if (!wanted || base::LookPath("gh")) return {};
  return base::Fail(base::Error(
      "pull requests are wanted but gh is not on PATH — install gh, or pass --no-pr to commit "
      "and push without them"));
}

// The launcher of a run with --node-exec: checked before anything is spent.
// Nodes elsewhere reach the repository through origin.
base::Result<launch::Launcher::Setup> LauncherSetup(const model::Options& opts, const Config& cfg,
                                                    const std::string& root, std::string remote,
                                                    std::string base_commit, base::Output& logw) {
  launch::Launcher::Setup l;
  auto words = launch::SplitWords(opts.NodeExec);
  if (!words) return base::Fail(base::Error("--node-exec: " + words.error().message()));
  if (words->empty()) return base::Fail(base::Error("--node-exec: the command line is empty"));
  l.words = std::move(*words);
  l.nodeCommand = cfg.NodeCommand;
  // Named absolutely when it is a folder, for a machine whose working
  // folder differs.
  l.shared.remote = std::move(remote);
  l.shared.modelWorker = cfg.ModelWorker;
  l.shared.modelReviewer = cfg.ModelReviewer;
  l.shared.nodeBin = cfg.NodeBin;
  l.shared.agentRunner = cfg.AgentRunnerScript;
  // Every node starts from the base as this run fetched it.
  l.shared.baseCommit = std::move(base_commit);
  l.root = root;
  l.log = &logw;
  return l;
}

// A reused node whose local branch is gone (deleted by hand, or a launched
// run stopped before it brought the branch home) gets it back from origin:
// nodes below it that run here start from it.
base::Status RestoreLocalBranches(const base::Context& ctx, const std::string& root,
                                  const scheduler::Reused& reused, const journal::Heads& local,
                                  base::Output& logw) {
  std::vector<std::pair<std::string, std::string>> missing;
  for (const auto& [i, r] : reused)
    if (r.Status == model::Status::kDone && !r.Commit.empty() && !local.count(r.Branch))
      missing.emplace_back(r.Branch, r.Commit);
  if (auto st = launch::AdoptRemoteBranches(ctx, root, missing, &logw); !st)
    return base::Fail(base::Error::Wrap("bringing back the local branches of reused nodes: ",
                                        std::move(st.error())));
  return {};
}

// Once the run is over the pool keeps only its idle worktrees, up to its
// size; what cannot be removed stays for `worker gc`.
void TrimWorktreePool(const gitx::Pool& pool, int64_t limit, const node::Executor& executor) {
  gitx::Trimmed trimmed = gitx::TrimPool(base::CleanupContext(), pool, limit);
  if (trimmed.refused) executor.logf("run", trimmed.refused->message());
  for (const base::Error& e : trimmed.errors)
    executor.logf("run", "worktree pool: " + e.message() + " — left for worker gc");
}

// A dollar budget can only count turns whose back-end reports a cost; said
// once, before the run, for the back-ends that report tokens only.
void WarnUncheckableBudget(const model::Options& opts, const Config& cfg, const dag::DAG& d,
                           const agent::Runner& client, base::Output& logw) {
  if (!opts.Budget.Usd) return;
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

// Where and how a run works, settled before anything is scheduled.
struct Settled {
  std::string root;
  std::string stateDir;
  std::optional<journal::RunLock> lock;
  std::string remote;                  // the remote this run fetched, if any
  std::string baseCommit;              // what the base names after that fetch
  std::optional<gitx::Origin> origin;  // in a repository
  // Whether writing a whole checkout costs more than reusing one.
  bool bigCheckout = false;
  dag::DAG dag;
};

// The user's own work in the checkout that the nodes, starting from the base
// in worktrees of their own, will not see: one warning line, or nothing.
// Whatever git cannot tell is no reason to warn.
std::string UnseenWorkWarning(const base::Context& ctx, const std::string& root,
                              const std::string& base, const std::string& base_commit) {
  std::vector<std::string> unseen;
  auto status = gitx::Run(ctx, root, {"status", "--porcelain", "--untracked-files=no"});
  if (status && !status->empty()) unseen.push_back("uncommitted changes");
  auto ahead = gitx::Run(ctx, root, {"rev-list", "-n1", "HEAD", "--not", base_commit});
  if (ahead && !ahead->empty()) unseen.push_back("commits that are not on " + base);
  if (unseen.empty()) return "";
  return fmt::format(
      "warning: the checkout {} has {}; the nodes start from {} in worktrees of their own and "
      "will not see them (commit and push them, or pass --base)\n",
      root, base::Join(unseen, " and "), base);
}

// In a repository, the names are checked before git is handed them, and a
// DAG document before the base and origin are looked for: its mistakes are
// the first to mend, and finding them costs nothing. A goal is planned only
// once they are known to exist, since the planner's turn is paid for.
base::Result<Settled> Settle(const base::Context& ctx, model::Options& opts, const Source& src,
                             const Config& cfg, base::Output& logw) {
  Settled s;
  std::optional<dag::DAG> resolved;
  if (auto top = gitx::RepoRoot(ctx, opts.Repo)) {
    s.root = *top;
    opts.InPlace = false;
    TRY(SettleBase(ctx, s.root, opts));
    TRY(CheckRefNames(ctx, s.root, opts));
    s.remote = TRY(gitx::BaseRemote(ctx, s.root, opts.Base));
    s.stateDir = TRY(journal::StateDir(ctx, s.root, false));
    s.lock.emplace(TRY(journal::RunLock::Take(ctx, s.stateDir, opts.WaitForLock, logw)));
    // What `worker gc --branches` may look at later: branches under it.
    TRY(journal::RecordBranchPrefix(s.stateDir, opts.BranchPrefix));
    // Housekeeping of the user's repository is left to the user's own git.
    if (!s.remote.empty())
      gitx::Quiet(ctx, s.root,
                  {"fetch", "--prune", "--no-auto-maintenance", gitx::kEndOfOptions, s.remote});
    if (!std::holds_alternative<GoalSource>(src))
      resolved = TRY(resolveDagRoot(ctx, opts, s.root, src, cfg, logw));
    s.origin = TRY(CheckOrigin(ctx, s.root));
    s.baseCommit = TRY(CheckBaseCommit(ctx, s.root, opts.Base));
    logw.Write(UnseenWorkWarning(ctx, s.root, opts.Base, s.baseCommit));
    s.bigCheckout = gitx::IndexEntries(s.stateDir + "/../index") >= gitx::kPoolFromFiles;
  } else {
    // A cancelled run cannot tell a repository from a plain folder; taken
    // for one, a repository would get the in-place housekeeping.
    if (auto cancelled = ctx.Err()) return base::Fail(std::move(*cancelled));
    // Not a repository, or no git: the folder is worked on directly, one
    // node at a time.
    s.root = base::AbsOr(opts.Repo);
    // No branches fork here; the base is only reported.
    if (opts.Base.empty()) opts.Base = kFallbackBase;
    opts.MaxParallel = 1;
    opts.InPlace = true;
    s.stateDir = TRY(journal::StateDir(ctx, s.root, true));
    s.lock.emplace(TRY(journal::RunLock::Take(ctx, s.stateDir, opts.WaitForLock, logw)));
  }
  if (!resolved) resolved = TRY(resolveDagRoot(ctx, opts, s.root, src, cfg, logw));
  s.dag = std::move(*resolved);
  for (const std::string& w : s.dag.Warnings) logw.Write("warning: " + w + "\n");
  // Said once, before any node starts: the user's files are what changes.
  if (opts.InPlace)
    logw.Write(fmt::format(
        "NOTE: {} is not a git repository, so the nodes edit this folder itself, one at a "
        "time, with no worktrees, branches or pull requests (run `git init` first to have "
        "them)\n",
        s.root));
  return s;
}

// What the nodes of one run share. The executor points into the rest, so
// it is made in place and never moved.
struct Crew {
  Crew(const model::Options& opts, const Config& cfg, base::Output& logw)
      : client{cfg.NodeBin, cfg.AgentRunnerScript, std::nullopt,
               &logw,       opts.TurnTimeout,      cfg.Secrets},
        limits(opts.LimitWait) {}
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  agent::Runner client;
  node::SlotPool slots;
  node::BackgroundWork background;
  node::LimitGate limits;
  std::optional<model::Spending> spending;
  gitx::Snapshot repoSnapshot;
  node::Executor executor;
  // What earlier runs left, and what this run makes of it.
  journal::Journal journal;
  journal::Branches branches;
  journal::RerunPlan rerun;
};

// How the nodes will run, checked before anything is spent: here, or
// elsewhere through the launcher (returned). Settles the options the nodes
// are given: the worktree settings, the commit identity, the pool's size.
base::Result<std::optional<launch::Launcher::Setup>> SettleNodes(const base::Context& ctx,
                                                                 model::Options& opts,
                                                                 const Config& cfg,
                                                                 const Settled& settled,
                                                                 base::Output& logw) {
  const dag::DAG& d = settled.dag;
  // What each new worktree gets: the DAG's settings, with the flags' added.
  dag::WorktreePrep prep = d.Worktree;
  dag::MergeWorktreePrep(prep, opts.Prep);
  opts.Prep = std::move(prep);
  std::optional<launch::Launcher::Setup> launched;
  if (!opts.NodeExec.empty()) {
    // Nodes run where the launcher puts them, which needs the agent-runner
    // and gh there, not here.
    if (opts.InPlace) return base::Fail(base::Error("--node-exec needs a git repository"));
    launched =
        TRY(LauncherSetup(opts, cfg, settled.root, settled.origin->url, settled.baseCommit, logw));
    // Nodes elsewhere commit as they would here, not as whoever the
    // launching machine's own configuration names.
    gitx::Identity id = gitx::ConfiguredIdentity(ctx, settled.root);
    opts.CommitName = std::move(id.name);
    opts.CommitEmail = std::move(id.email);
  } else {
    TRY(CheckAgentRunner(cfg.AgentRunnerScript));
    if (!opts.InPlace) TRY(CheckGh(opts, d));
  }
  // Unless the run says: on a big repository, as many idle worktrees as
  // nodes run at once; on a small one none.
  if (opts.WorktreePool < 0)
    opts.WorktreePool = !settled.bigCheckout   ? 0
                        : opts.MaxParallel > 0 ? opts.MaxParallel
                                               : static_cast<int64_t>(d.Nodes.size());
  return launched;
}

// The executor every node starts from, pointing into the crew.
void Equip(Crew& crew, const model::Options& opts, const Config& cfg, const Settled& settled,
           base::Output& logw) {
  node::Executor& executor = crew.executor;
  executor.Slots = &crew.slots;
  executor.Background = &crew.background;
  executor.Runner = &crew.client;
  executor.ModelWorker = cfg.ModelWorker;
  executor.ModelReviewer = cfg.ModelReviewer;
  executor.Log = &logw;
  executor.Sandbox = node::RunSandbox(opts);
  executor.Limits = &crew.limits;
  if (opts.Budget.Any()) {
    crew.spending.emplace(opts.Budget);
    executor.Spent = &*crew.spending;
    WarnUncheckableBudget(opts, cfg, settled.dag, crew.client, logw);
  }
  if (settled.origin) executor.OriginPushUrls = settled.origin->pushUrls;
  executor.BigCheckout = settled.bigCheckout;
  if (opts.InPlace) return;
  executor.StateDir = settled.stateDir;
  // The state folder is "zuv" in git's common folder.
  gitx::Snapshot& snapshot = crew.repoSnapshot;
  snapshot.places.common = base::CleanPath(settled.stateDir + "/..");
  snapshot.places.run_branches.emplace();
  for (const dag::Node& n : settled.dag.Nodes)
    snapshot.places.run_branches->insert(opts.BranchPrefix + n.ID);
  snapshot.fingerprint = gitx::TakeFingerprint(snapshot.places);
  executor.RepoSnapshot = &snapshot;
}

// What earlier runs left: the journal and the branches as they stand, and
// from them which nodes this run reuses and which branches it may replace.
base::Status Recall(const base::Context& ctx, const model::Options& opts, const Settled& settled,
                    Crew& crew, base::Output& logw) {
  const dag::DAG& d = settled.dag;
  node::Executor& executor = crew.executor;
  crew.journal = TRY(journal::Journal::Load(settled.stateDir + "/" + journal::kJournalFile));
  if (!opts.InPlace) {
    if (auto read = journal::ReadBranches(ctx, settled.root, settled.remote == "origin")) {
      crew.branches = std::move(*read);
      executor.Origin = &crew.branches.origin;
    } else {
      executor.logf("run",
                    "origin's branches unknown, pushes unchecked: " + read.error().message());
    }
  }
  crew.rerun = journal::PlanRerun(d, opts, crew.journal, crew.branches);
  const scheduler::Reused& reused = crew.rerun.reused;
  // Stale worktree records only matter to nodes that will make worktrees.
  if (!opts.InPlace && reused.size() < d.Nodes.size())
    gitx::Quiet(ctx, settled.root, {"worktree", "prune"});
  for (const auto& [i, r] : reused)
    executor.logf(d.Nodes[i].ID,
                  fmt::format("reused from an earlier run — {}{}", model::StatusText(r.Status),
                              r.Commit.empty() ? "" : " at " + r.Commit.substr(0, 12)));
  executor.Replaceable = &crew.rerun.replaceable;
  // What reused nodes spent in the run that made them counts against the
  // budget a resumed run is given.
  if (crew.spending)
    for (const auto& [i, r] : reused) crew.spending->Add(r.Usage);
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
                                                  events::Sink& sink, base::Output& logw) {
  const dag::DAG& d = settled.dag;
  std::optional<launch::Launcher> launcher;
  if (launched) {
    launched->origin = crew.executor.Origin;
    launched->replaceable = &crew.rerun.replaceable;
    launched->ctx = ctx;
    launcher.emplace(std::move(*launched));
  }
  journal::JournalRecorder recorder(crew.journal, d, opts, logw, cfg.Secrets);
  // A journal that cannot be saved stops the run: a later --resume would
  // not know what this one did.
  const base::Context run = ctx.WithCancel();
  std::mutex journal_mu;
  std::optional<base::Error> journal_error;
  model::Spending* spending = crew.spending ? &*crew.spending : nullptr;
  model::RunNodeFunc runNode = [&](const base::Context& c, const model::Options& o,
                                   const std::string& r, const dag::Node& n,
                                   const std::vector<std::string>& p, events::Sink& s) {
    base::Result<model::Result> res;
    const auto started = std::chrono::steady_clock::now();
    if (launcher) {
      res = launcher->Run(c, o, r, n, p, s);
      // A node run elsewhere reports its turns only with its result.
      if (spending && res) spending->Add(res->Usage);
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
    TrimWorktreePool({.root = settled.root, .stateDir = settled.stateDir}, opts.WorktreePool,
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
  Crew crew(opts, cfg, logw);
  Equip(crew, opts, cfg, settled, logw);
  TRY(Recall(ctx, opts, settled, crew, logw));
  return RunNodes(ctx, opts, cfg, settled, crew, std::move(launched), sink, logw);
}

}  // namespace runner
