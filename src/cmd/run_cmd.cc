#include "cmd/run_cmd.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "base/flags.h"
#include "base/json.h"
#include "base/path.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/config.h"
#include "cmd/node_cmd.h"
#include "cmd/progress.h"
#include "cmd/signal_ctx.h"
#include "cmd/streams.h"
#include "dag/worktree.h"
#include "events/catalog.h"
#include "events/sink.h"
#include "gitx/git.h"
#include "journal/reruns.h"

namespace cmd {

void fatal(const base::Error& e) { LogOutput().Write("fatal: " + e.message() + "\n"); }

namespace {

struct RunFlags {
  std::string* repo;
  std::string* base;
  std::string* dag;
  int64_t* maxParallel;
  std::string* branchPrefix;
  bool* noPR;
  bool* trust;
  bool* keepWorktrees;
  bool* inheritMcp;
  bool* dryRun;
  std::string* planOut;
  bool* waitForLock;
  bool* resume;
  std::string* agentRunner;
  double* turnTimeoutMin;
  bool* failOnNodeFailure;
  int64_t* worktreePool;
  std::string* nodeExec;
  std::string* nodeCache;
  std::string* sandbox;
  std::vector<std::string>* sandboxAllow;
  std::vector<std::string>* worktreeLink;
  std::vector<std::string>* worktreeCopy;
  std::string* worktreeSetup;
  double* worktreeSetupTimeoutMin;
  std::vector<std::string>* worktreeSetupKey;
  int64_t* portBase;
  double* limitWaitMin;
  double* budgetUsd;
  int64_t* budgetTokens;
};

RunFlags DefineRunFlags(base::FlagSet& fs) {
  RunFlags f;
  f.repo = fs.String("repo", mustCwd(), "repo to operate on");
  f.base = fs.String("base", "",
                     "branch roots fork from (default: the remote's default branch "
                     "(origin/HEAD), else origin/main)");
  f.dag = fs.String("dag", "", "DAG file path or - for stdin");
  f.maxParallel = fs.Int("max-parallel", 3, "concurrent workers (0 = unlimited)");
  f.branchPrefix = fs.String("branch-prefix", "brelvin/", "branch name prefix");
  f.noPR = fs.Bool("no-pr", false, "skip gh pr create");
  f.trust = fs.Bool("trust", false, "run workers fully open");
  f.keepWorktrees = fs.Bool("keep-worktrees", false, "keep worktrees on success");
  f.inheritMcp = fs.Bool("inherit-mcp", false, "inject Claude Code MCP servers");
  f.dryRun = fs.Bool("dry-run", false, "resolve the DAG and exit");
  f.planOut =
      fs.String("plan-out", "",
                "write the resolved DAG (a goal's plan) to this file, to edit and run with --dag");
  f.waitForLock = fs.Bool("wait-for-lock", false, "wait for another run on the repo to end");
  f.resume = fs.Bool("resume", false, "reuse the nodes an earlier run finished");
  f.agentRunner = fs.String("agent-runner", "", "path to agent-runner/index.mjs");
  f.turnTimeoutMin =
      fs.Float("turn-timeout", 60, "time limit of one agent turn in minutes (0 = none)");
  f.failOnNodeFailure = fs.Bool("fail-on-node-failure", false, "exit 3 when any node did not pass");
  f.worktreePool = fs.Int("worktree-pool", -1, "idle worktrees kept for reuse (0 = none)");
  f.nodeExec = fs.String("node-exec", "", "run each node through this launcher command line");
  f.nodeCache = fs.String("node-cache", "", "clone cache of worker node, where nodes run");
  f.sandbox = fs.String("sandbox", "auto",
                        "confine agent turns and gates to their worktree: auto, require or off");
  f.sandboxAllow =
      fs.Strings("sandbox-allow", "another path sandboxed turns may write (repeatable)");
  f.worktreeLink = fs.Strings(
      "worktree-link", "an ignored path of the checkout linked into each worktree (repeatable)");
  f.worktreeCopy = fs.Strings(
      "worktree-copy", "an ignored path of the checkout copied into each worktree (repeatable)");
  f.worktreeSetup = fs.String("worktree-setup", "", "command run once in each new worktree");
  f.worktreeSetupTimeoutMin =
      fs.Float("worktree-setup-timeout", 10, "time limit of the setup command in minutes");
  f.worktreeSetupKey = fs.Strings(
      "worktree-setup-key", "a file the setup depends on; unchanged, a pooled worktree skips it");
  f.portBase = fs.Int("port-base", 20000, "first port of the blocks given to parallel nodes");
  f.limitWaitMin = fs.Float("limit-wait", 60,
                            "most minutes a node waits in all for usage limits to lift (0 = none)");
  f.budgetUsd =
      fs.Float("budget-usd", 0, "stop starting work once turns cost this many US dollars");
  f.budgetTokens =
      fs.Int("budget-tokens", 0, "stop starting work once turns used this many tokens");
  return f;
}

model::Options RunOptions(const RunFlags& f) {
  return model::Options{
      .Repo = base::AbsOr(*f.repo),
      .Base = *f.base,
      .BranchPrefix = *f.branchPrefix,
      .PR = !*f.noPR,
      .Trust = *f.trust,
      .KeepWorktrees = *f.keepWorktrees,
      .MaxParallel = *f.maxParallel,
      .InheritMcp = *f.inheritMcp,
      .InPlace = false,
      .Resume = *f.resume,
      .WaitForLock = *f.waitForLock,
      .TurnTimeout = TurnTimeout(*f.turnTimeoutMin),
      .WorktreePool = *f.worktreePool,
      .NodeExec = *f.nodeExec,
      // A value that is no mode is refused before any run starts.
      .Sandbox = model::ParseSandboxMode(*f.sandbox).value_or(model::SandboxMode::kRequire),
      .SandboxAllow = *f.sandboxAllow,
      .Prep =
          dag::WorktreePrep{
              .Link = *f.worktreeLink,
              .Copy = *f.worktreeCopy,
              .Setup = *f.worktreeSetup,
              .SetupTimeoutMs = static_cast<int64_t>(*f.worktreeSetupTimeoutMin * 60000),
              .SetupKey = *f.worktreeSetupKey,
          },
      .PortBase = *f.portBase,
      .LimitWait = LimitWait(*f.limitWaitMin),
      .Budget = Budget(*f.budgetUsd, static_cast<double>(*f.budgetTokens)),
  };
}

base::Result<std::string> ReadAll(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail("read /dev/stdin: " + base::ErrnoText(errno));
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

// A flag written after the first goal word is a goal word to the parser; a
// run that then goes ahead without it (a dry run that is real, PRs that were
// not wanted) costs more than asking again. After a lone "--" the words are
// the user's on purpose.
base::Status RefuseFlagsInGoal(const base::FlagSet& fs, const std::vector<std::string>& args) {
  const std::vector<std::string>& words = fs.Args();
  if (words.empty() || (args.size() > words.size() && args[args.size() - words.size() - 1] == "--"))
    return {};
  for (const std::string& w : words)
    if (fs.NamesFlag(w))
      return base::Fail(base::Error::Format(
          "{} comes after the goal, where it would be read as part of the goal; put flags "
          "before the goal: worker run [flags] [goal]",
          w));
  return {};
}

// A misspelt --repo must not become a new, empty folder to run in.
base::Status RequireRepoFolder(const std::string& repo) {
  struct stat st {};
  if (stat(repo.c_str(), &st) != 0)
    return base::Fail(base::Error::Format("--repo {}: {}", repo, base::ErrnoText(errno)));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Error::Format("--repo {}: not a folder", repo));
  return {};
}

// Counts and time limits below zero mean nothing; refused, rather than read
// as "no limit" or left to fail in the middle of a run.
base::Status CheckCounts(const base::FlagSet& fs, const RunFlags& f) {
  if (*f.maxParallel < 0)
    return base::Fail(base::Error::Format(
        "--max-parallel must be 0 (no limit) or a number of workers, not {}", *f.maxParallel));
  // Unset, the pool follows --max-parallel.
  if (fs.Given("worktree-pool") && *f.worktreePool < 0)
    return base::Fail(base::Error::Format(
        "--worktree-pool must be 0 (no pool) or a number of worktrees, not {}", *f.worktreePool));
  if (*f.turnTimeoutMin < 0) return base::Fail("--turn-timeout must not be negative");
  if (*f.worktreeSetupTimeoutMin <= 0)
    return base::Fail("--worktree-setup-timeout must be more than 0 minutes");
  return {};
}

void PrintWarnings(const dag::DAG& d) {
  for (const std::string& w : d.Warnings) LogOutput().Write("warning: " + w + "\n");
}

}  // namespace

base::Result<runner::Source> runSource(const std::string& dagPath,
                                       const std::vector<std::string>& positional, int stdin_fd) {
  if (dagPath == "-") {
    std::string data = TRY(ReadAll(stdin_fd));
    if (!base::json::Valid(data)) return base::Fail("stdin did not contain valid DAG JSON");
    return runner::InlineDagSource{std::move(data)};
  }
  if (!dagPath.empty()) return runner::DagFileSource{dagPath};
  std::string goal(base::TrimUnicodeSpace(base::Join(positional, " ")));
  if (!goal.empty()) return runner::GoalSource{std::move(goal)};
  return base::Fail("provide --dag <file|-> or a goal");
}

std::string DryRunListing(const dag::DAG& d) {
  std::string out = fmt::format("DAG: {} node(s)\n", d.Nodes.size());
  for (const dag::Node& n : d.Nodes) {
    std::string deps;
    if (!n.DependsOn.empty()) deps = " ← [" + base::Join(n.DependsOn, ", ") + "]";
    out += fmt::format("  • {} — {}{}{}\n", n.ID, n.Title, deps, n.Verify ? " {verify}" : "");
  }
  out += "dry run — stopping before implementation.\n";
  return out;
}

int RunExitCode(const std::vector<model::Result>& results, bool fail_on_node_failure) {
  if (!fail_on_node_failure) return 0;
  for (const model::Result& r : results)
    if (!model::Passed(r.Status)) return kExitNodesNotPassed;
  return 0;
}

int DryRunResolve(const base::Context& ctx, model::Options opts, const runner::Source& src,
                  const runner::Config& cfg) {
  // The base settled and names refused as the run itself would (outside a
  // repository the resolution below says so). A dry run fetches nothing, so
  // whether the base and its remote exist is the run's to find out.
  if (auto root = gitx::RepoRoot(ctx, opts.Repo)) {
    base::Status named = runner::SettleBase(ctx, *root, opts);
    if (named) named = runner::CheckRefNames(ctx, *root, opts);
    if (!named) {
      fatal(named.error());
      return 1;
    }
  }
  auto d = runner::ResolveDag(ctx, opts, src, cfg, LogOutput());
  if (!d) {
    fatal(d.error());
    return 1;
  }
  PrintWarnings(*d);
  LogOutput().Write(DryRunListing(*d));
  if (opts.Resume) {
    auto listing = journal::ResumePreview(ctx, opts, *d);
    if (!listing) {
      fatal(listing.error());
      return 1;
    }
    LogOutput().Write(*listing);
  }
  return 0;
}

int cmdRun(const std::vector<std::string>& args) {
  base::FlagSet fs("run", LogOutput());
  RunFlags flags = DefineRunFlags(fs);
  if (!fs.Parse(args)) return 2;
  if (auto refused = RefuseFlagsInGoal(fs, args); !refused) {
    fatal(refused.error());
    return 2;
  }
  events::Writer out(base::Stdout(), Secrets());

  auto cfg = runnerConfig(*flags.agentRunner, base::AbsOr(*flags.repo));
  if (!cfg) {
    fatal(cfg.error());
    return 1;
  }
  cfg->NodeCommand = NodeCommandWords(*flags.nodeCache);
  cfg->PlanOut = *flags.planOut;
  auto src = runSource(*flags.dag, fs.Args());
  if (!src) {
    fatal(src.error());
    return 2;
  }
  if (auto counts = CheckCounts(fs, flags); !counts) {
    fatal(counts.error());
    return 2;
  }
  for (auto [name, value] :
       {std::pair{"--limit-wait", *flags.limitWaitMin}, std::pair{"--budget-usd", *flags.budgetUsd},
        std::pair{"--budget-tokens", static_cast<double>(*flags.budgetTokens)}})
    if (value < 0) {
      fatal(base::Error::Format("{} must not be negative", name));
      return 2;
    }
  if (!model::ParseSandboxMode(*flags.sandbox)) {
    fatal(base::Error::Format("--sandbox must be auto, require or off, not {}",
                              base::Quote(*flags.sandbox)));
    return 2;
  }
  model::Options opts = RunOptions(flags);
  if (auto prep = dag::CheckWorktreePrep(opts.Prep); !prep) {
    fatal(prep.error());
    return 2;
  }
  if (opts.PortBase < 1 || opts.PortBase > 65535) {
    fatal(base::Error::Format("--port-base {} is no port number", opts.PortBase));
    return 2;
  }
  if (auto repo = RequireRepoFolder(opts.Repo); !repo) {
    fatal(repo.error());
    return 2;
  }

  ProgressLog progress(out, PaintedLog(), StderrWantsColor());
  // The signal watcher tells the person what a cancellation stops.
  struct CancelNotice {
    std::mutex mu;
    ProgressLog* log = nullptr;
  };
  auto notice = std::make_shared<CancelNotice>();
  if (!*flags.dryRun) notice->log = &progress;
  SignalContext sc = signalCtx(
      "left undone: nodes still running were not waited for or recorded, and their worktrees "
      "and local branches stay as they were (`worker gc` removes leftovers; `worker run "
      "--resume` goes on from what the journal recorded)",
      [notice] {
        std::lock_guard lock(notice->mu);
        if (notice->log) notice->log->Cancelling();
      });
  base::ScopeGuard cancel([&] { sc.ctx.Cancel(); });
  // A signal may still come after this function has returned.
  base::ScopeGuard forget([&] {
    std::lock_guard lock(notice->mu);
    notice->log = nullptr;
  });
  if (*flags.dryRun) return DryRunResolve(sc.ctx, opts, *src, *cfg);

  auto results = runner::Execute(sc.ctx, opts, *src, *cfg, progress, LogOutput());
  if (!results) {
    events::Event e = events::RunError(results.error().message());
    out.Emit(e);
    fatal(results.error());
    return 1;
  }
  return RunExitCode(*results, *flags.failOnNodeFailure);
}

}  // namespace cmd
