#include "runner/settle.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "dag/worktree.h"
#include "gitx/git.h"
#include "gitx/guard.h"
#include "gitx/pool.h"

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
    return base::Fail(base::Error(named.error().Message() + kBaseHint));
  return {};
}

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

namespace {

// The commit the base names, which nodes run elsewhere start from.
base::Result<std::string> CheckBaseCommit(const base::Context& ctx, const std::string& root,
                                          const std::string& base) {
  auto commit = gitx::Run(
      ctx, root, {"rev-parse", "--verify", "--quiet", gitx::kEndOfOptions, base + "^{commit}"});
  if (commit) return commit;
  if (auto cancelled = ctx.Err()) return base::Fail(std::move(*cancelled));
  if (auto remote = gitx::CheckBaseRemote(ctx, root, base); !remote)
    return base::Fail(base::Error(remote.error().Message() + kBaseHint));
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
  auto words = launch::SplitWords(opts.node_exec);
  if (!words) return base::Fail(base::Error("--node-exec: " + words.error().Message()));
  if (words->empty()) return base::Fail(base::Error("--node-exec: the command line is empty"));
  l.words = std::move(*words);
  l.node_command = cfg.node_command;
  // Named absolutely when it is a folder, for a machine whose working
  // folder differs.
  l.shared.remote = std::move(remote);
  l.shared.model_worker = cfg.ModelWorker;
  l.shared.model_reviewer = cfg.ModelReviewer;
  l.shared.nodeBin = cfg.NodeBin;
  l.shared.agent_runner = cfg.AgentRunnerScript;
  // Every node starts from the base as this run fetched it.
  l.shared.base_commit = std::move(base_commit);
  l.root = root;
  l.log = &logw;
  return l;
}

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

}  // namespace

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
    s.state_dir = TRY(journal::StateDir(ctx, s.root, false));
    s.lock.emplace(TRY(journal::RunLock::Take(ctx, s.state_dir, opts.wait_for_lock, logw)));
    // What `worker gc --branches` may look at later: branches under it.
    TRY(journal::RecordBranchPrefix(s.state_dir, opts.BranchPrefix));
    // Housekeeping of the user's repository is left to the user's own git.
    if (!s.remote.empty())
      gitx::Quiet(ctx, s.root,
                  {"fetch", "--prune", "--no-auto-maintenance", gitx::kEndOfOptions, s.remote});
    if (!std::holds_alternative<GoalSource>(src))
      resolved = TRY(resolveDagRoot(ctx, opts, s.root, src, cfg, logw));
    s.origin = TRY(CheckOrigin(ctx, s.root));
    s.base_commit = TRY(CheckBaseCommit(ctx, s.root, opts.Base));
    logw.Write(UnseenWorkWarning(ctx, s.root, opts.Base, s.base_commit));
    s.big_checkout = gitx::IndexEntries(s.state_dir + "/../index") >= gitx::kPoolFromFiles;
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
    s.state_dir = TRY(journal::StateDir(ctx, s.root, true));
    s.lock.emplace(TRY(journal::RunLock::Take(ctx, s.state_dir, opts.wait_for_lock, logw)));
  }
  if (!resolved) resolved = TRY(resolveDagRoot(ctx, opts, s.root, src, cfg, logw));
  s.dag = std::move(*resolved);
  for (const std::string& w : s.dag.warnings) logw.Write("warning: " + w + "\n");
  // Said once, before any node starts: the user's files are what changes.
  if (opts.InPlace)
    logw.Write(fmt::format(
        "NOTE: {} is not a git repository, so the nodes edit this folder itself, one at a "
        "time, with no worktrees, branches or pull requests (run `git init` first to have "
        "them)\n",
        s.root));
  return s;
}

base::Result<std::optional<launch::Launcher::Setup>> SettleNodes(const base::Context& ctx,
                                                                 model::Options& opts,
                                                                 const Config& cfg,
                                                                 const Settled& settled,
                                                                 base::Output& logw) {
  const dag::DAG& d = settled.dag;
  // What each new worktree gets: the DAG's settings, with the flags' added.
  dag::WorktreePrep prep = d.worktree;
  dag::MergeWorktreePrep(prep, opts.prep);
  opts.prep = std::move(prep);
  std::optional<launch::Launcher::Setup> launched;
  if (!opts.node_exec.empty()) {
    // Nodes run where the launcher puts them, which needs the agent-runner
    // and gh there, not here.
    if (opts.InPlace) return base::Fail(base::Error("--node-exec needs a git repository"));
    launched =
        TRY(LauncherSetup(opts, cfg, settled.root, settled.origin->url, settled.base_commit, logw));
    // Nodes elsewhere commit as they would here, not as whoever the
    // launching machine's own configuration names.
    gitx::Identity id = gitx::ConfiguredIdentity(ctx, settled.root);
    opts.commit_name = std::move(id.name);
    opts.commit_email = std::move(id.email);
  } else {
    TRY(CheckAgentRunner(cfg.AgentRunnerScript));
    if (!opts.InPlace) TRY(CheckGh(opts, d));
  }
  // Unless the run says: on a big repository, as many idle worktrees as
  // nodes run at once; on a small one none.
  if (opts.worktree_pool < 0)
    opts.worktree_pool = !settled.big_checkout  ? 0
                         : opts.MaxParallel > 0 ? opts.MaxParallel
                                                : static_cast<int64_t>(d.Nodes.size());
  return launched;
}

}  // namespace runner
