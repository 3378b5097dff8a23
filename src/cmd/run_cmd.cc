/*
 * Turns a `worker run` command line into one run, or into a dry run that stops after printing the
 * plan. Flags are parsed, the runner's configuration is built, the source of the DAG is chosen and
 * the options are checked, all before a signal watcher is set up and the runner gets control.
 * Events go to stdout through one writer, which the progress view wraps, while messages for people
 * go to the log output. The signal watcher shares a small locked record with the run, so a late
 * signal cannot reach a progress view that is gone. Bad usage ends in exit code 2, a failure to
 * configure, resolve or run in 1.
 */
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

// Only writes the message; it does not end the process, so each caller still has to return its own
// exit code.
void Fatal(const base::Error& e) { LogOutput().Write("fatal: " + e.Message() + "\n"); }

namespace {

// Pointers handed out by the FlagSet when each flag is defined. They carry the user's values only
// after `Parse`, and nothing here frees them.
struct RunFlags {
  std::string* repo;
  std::string* base;
  std::string* dag;
  int64_t* maxParallel;
  std::string* branch_prefix;
  bool* no_pr;
  bool* trust;
  bool* keep_worktrees;
  bool* inherit_mcp;
  bool* dry_run;
  std::string* plan_out;
  bool* wait_for_lock;
  bool* resume;
  std::string* agent_runner;
  double* turn_timeout_min;
  bool* fail_on_node_failure;
  int64_t* worktree_pool;
  std::string* node_exec;
  std::string* node_cache;
  std::string* sandbox;
  std::vector<std::string>* sandbox_allow;
  std::vector<std::string>* worktree_link;
  std::vector<std::string>* worktree_copy;
  std::string* worktree_setup;
  double* worktree_setup_timeout_min;
  std::vector<std::string>* worktree_setup_key;
  int64_t* port_base;
  double* limit_wait_min;
  double* budget_usd;
  int64_t* budget_tokens;
};

// Must run before `fs.Parse`, which can only recognise flags defined by then. Ranges are not
// enforced here; CheckedOptions does that once the values are known.
RunFlags DefineRunFlags(base::FlagSet& fs) {
  RunFlags f;
  f.repo = fs.String("repo", mustCwd(), "repo to operate on");
  f.base = fs.String("base", "",
                     "branch roots fork from (default: the remote's default branch "
                     "(origin/HEAD), else origin/main)");
  f.dag = fs.String("dag", "", "DAG file path or - for stdin");
  f.maxParallel = fs.Int("max-parallel", 3, "concurrent workers (0 = unlimited)");
  f.branch_prefix = fs.String("branch-prefix", "brelvin/", "branch name prefix");
  f.no_pr = fs.Bool("no-pr", false, "skip gh pr create");
  f.trust = fs.Bool("trust", false, "run workers fully open");
  f.keep_worktrees = fs.Bool("keep-worktrees", false, "keep worktrees on success");
  f.inherit_mcp = fs.Bool("inherit-mcp", false, "inject Claude Code MCP servers");
  f.dry_run = fs.Bool("dry-run", false, "resolve the DAG and exit");
  f.plan_out =
      fs.String("plan-out", "",
                "write the resolved DAG (a goal's plan) to this file, to edit and run with --dag");
  f.wait_for_lock = fs.Bool("wait-for-lock", false, "wait for another run on the repo to end");
  f.resume = fs.Bool("resume", false, "reuse the nodes an earlier run finished");
  f.agent_runner = fs.String("agent-runner", "", "path to agent-runner/index.mjs");
  f.turn_timeout_min =
      fs.Float("turn-timeout", 60, "time limit of one agent turn in minutes (0 = none)");
  f.fail_on_node_failure =
      fs.Bool("fail-on-node-failure", false, "exit 3 when any node did not pass");
  // The default of -1 stands for "not given" and is passed on as it is; CheckCounts refuses a
  // negative number only when the user wrote one.
  f.worktree_pool = fs.Int("worktree-pool", -1, "idle worktrees kept for reuse (0 = none)");
  f.node_exec = fs.String("node-exec", "", "run each node through this launcher command line");
  f.node_cache = fs.String("node-cache", "", "clone cache of worker node, where nodes run");
  f.sandbox = fs.String("sandbox", "auto",
                        "confine agent turns and gates to their worktree: auto, require or off");
  f.sandbox_allow =
      fs.Strings("sandbox-allow", "another path sandboxed turns may write (repeatable)");
  f.worktree_link = fs.Strings(
      "worktree-link", "an ignored path of the checkout linked into each worktree (repeatable)");
  f.worktree_copy = fs.Strings(
      "worktree-copy", "an ignored path of the checkout copied into each worktree (repeatable)");
  f.worktree_setup = fs.String("worktree-setup", "", "command run once in each new worktree");
  f.worktree_setup_timeout_min =
      fs.Float("worktree-setup-timeout", 10, "time limit of the setup command in minutes");
  f.worktree_setup_key = fs.Strings(
      "worktree-setup-key", "a file the setup depends on; unchanged, a pooled worktree skips it");
  f.port_base = fs.Int("port-base", 20000, "first port of the blocks given to parallel nodes");
  f.limit_wait_min = fs.Float(
      "limit-wait", 60, "most minutes a node waits in all for usage limits to lift (0 = none)");
  f.budget_usd =
      fs.Float("budget-usd", 0, "stop starting work once turns cost this many US dollars");
  f.budget_tokens =
      fs.Int("budget-tokens", 0, "stop starting work once turns used this many tokens");
  return f;
}

// Copies the parsed values without judging them, so call it only after the checks in
// CheckedOptions that come before it. `--no-pr` is turned round into PR, and the setup limit goes
// from minutes to milliseconds: the default 10 becomes 600000.
model::Options RunOptions(const RunFlags& f) {
  return model::Options{
      .Repo = base::AbsOr(*f.repo),
      .Base = *f.base,
      .BranchPrefix = *f.branch_prefix,
      .PR = !*f.no_pr,
      .Trust = *f.trust,
      .KeepWorktrees = *f.keep_worktrees,
      .MaxParallel = *f.maxParallel,
      .InheritMcp = *f.inherit_mcp,
      .InPlace = false,
      .Resume = *f.resume,
      .wait_for_lock = *f.wait_for_lock,
      .turn_timeout = TurnTimeout(*f.turn_timeout_min),
      .worktree_pool = *f.worktree_pool,
      .node_exec = *f.node_exec,
      // A value that is no mode is refused before any run starts.
      .sandbox = model::ParseSandboxMode(*f.sandbox).value_or(model::SandboxMode::kRequire),
      .sandbox_allow = *f.sandbox_allow,
      .prep =
          dag::WorktreePrep{
              .link = *f.worktree_link,
              .copy = *f.worktree_copy,
              .setup = *f.worktree_setup,
              .setup_timeout_ms = static_cast<int64_t>(*f.worktree_setup_timeout_min * 60000),
              .setup_key = *f.worktree_setup_key,
          },
      .port_base = *f.port_base,
      .limit_wait = LimitWait(*f.limit_wait_min),
      .budget = Budget(*f.budget_usd, static_cast<double>(*f.budget_tokens)),
  };
}

// Reads until end of file, since one `read` on a pipe may return only part of the document. An
// empty input gives an empty string, not an error.
base::Result<std::string> ReadAll(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      // A signal that interrupts the read has lost no data, so the loop simply tries again.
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
  // The goal words are the tail of `args`, so the argument just before them is at size - words -
  // 1. For `-- fix --trust` that is 3 - 2 - 1 = 0, the "--", and the words pass. For `fix --trust`
  // both sizes are 2, so the size test keeps the index from wrapping below zero, and `--trust` is
  // refused.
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
  // `stat` follows symbolic links, so a link to a folder is accepted, and a dangling link is
  // reported like a missing path.
  if (stat(repo.c_str(), &st) != 0)
    return base::Fail(base::Error::Format("--repo {}: {}", repo, base::ErrnoText(errno)));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Error::Format("--repo {}: not a folder", repo));
  return {};
}

// Counts and time limits below zero mean nothing; refused, rather than read
// as "no limit" or left to fail in the middle of a run.
base::Status CheckCounts(const base::FlagSet& fs, const RunFlags& f) {
  // Zero is allowed here and means no limit, so only values below it are refused.
  if (*f.maxParallel < 0)
    return base::Fail(base::Error::Format(
        "--max-parallel must be 0 (no limit) or a number of workers, not {}", *f.maxParallel));
  // Unset, the pool follows --max-parallel.
  if (fs.Given("worktree-pool") && *f.worktree_pool < 0)
    return base::Fail(base::Error::Format(
        "--worktree-pool must be 0 (no pool) or a number of worktrees, not {}", *f.worktree_pool));
  if (*f.turn_timeout_min < 0) return base::Fail("--turn-timeout must not be negative");
  // Unlike `--turn-timeout`, where 0 switches the limit off, the setup command must have a limit,
  // so 0 is refused as well.
  if (*f.worktree_setup_timeout_min <= 0)
    return base::Fail("--worktree-setup-timeout must be more than 0 minutes");
  return {};
}

void PrintWarnings(const dag::DAG& d) {
  for (const std::string& w : d.warnings) LogOutput().Write("warning: " + w + "\n");
}

}  // namespace

base::Result<runner::Source> runSource(const std::string& dagPath,
                                       const std::vector<std::string>& positional, int stdin_fd) {
  // The order decides: "-" first, then any other --dag value, and the goal words only when --dag
  // is empty.
  if (dagPath == "-") {
    std::string data = TRY(ReadAll(stdin_fd));
    // Checks the JSON syntax only; whether the document describes a usable DAG is settled when the
    // source is resolved.
    if (!base::json::Valid(data)) return base::Fail("stdin did not contain valid DAG JSON");
    return runner::InlineDagSource{std::move(data)};
  }
  // The path is passed on unopened, so a missing file shows up when the DAG is resolved, not here.
  if (!dagPath.empty()) return runner::DagFileSource{dagPath};
  // Words split by the shell are joined again with single spaces and trimmed, so a goal made only
  // of blanks counts as no goal.
  std::string goal(base::TrimUnicodeSpace(base::Join(positional, " ")));
  if (!goal.empty()) return runner::GoalSource{std::move(goal)};
  return base::Fail("provide --dag <file|-> or a goal");
}

// A node b titled "Build" that depends on a and is verified is listed as `• b — Build ← [a]
// {verify}`; the arrow and the mark are left out when they do not apply.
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

// Without the flag the results are not looked at. With it, one result that did not pass is enough
// for kExitNodesNotPassed, and an empty list gives 0.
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
    // `opts` is this function's own copy, so settling the base here leaves the caller's options
    // alone. The names are checked only after the base is settled, and the first of the two errors
    // is the one reported.
    base::Status named = runner::SettleBase(ctx, *root, opts);
    if (named) named = runner::CheckRefNames(ctx, *root, opts);
    if (!named) {
      Fatal(named.error());
      return 1;
    }
  }
  auto d = runner::ResolveDag(ctx, opts, src, cfg, LogOutput());
  if (!d) {
    Fatal(d.error());
    return 1;
  }
  PrintWarnings(*d);
  LogOutput().Write(DryRunListing(*d));
  // The preview needs the resolved DAG, so it follows the listing; if it fails, the listing has
  // already been printed and the exit code is still 1.
  if (opts.Resume) {
    auto listing = journal::ResumePreview(ctx, opts, *d);
    if (!listing) {
      Fatal(listing.error());
      return 1;
    }
    LogOutput().Write(*listing);
  }
  return 0;
}

namespace {

// The run's options from its flags, each value checked first: a value that
// means nothing is refused here rather than left to fail mid-run.
base::Result<model::Options> CheckedOptions(const base::FlagSet& fs, const RunFlags& flags) {
  // TRY returns the first error at once, so the user sees one problem at a time, in the order of
  // these checks.
  TRY(CheckCounts(fs, flags));
  // One loop for three limits, which is why the token count is cast to double. Zero passes for
  // each of them; only values below it are refused.
  for (auto [name, value] :
       {std::pair{"--limit-wait", *flags.limit_wait_min},
        std::pair{"--budget-usd", *flags.budget_usd},
        std::pair{"--budget-tokens", static_cast<double>(*flags.budget_tokens)}})
    if (value < 0) return base::Fail(base::Error::Format("{} must not be negative", name));
  // Must come before RunOptions, which turns an unknown mode into "require"; a misspelt value
  // would otherwise be replaced without a word.
  if (!model::ParseSandboxMode(*flags.sandbox))
    return base::Fail(base::Error::Format("--sandbox must be auto, require or off, not {}",
                                          base::Quote(*flags.sandbox)));
  model::Options opts = RunOptions(flags);
  TRY(dag::CheckWorktreePrep(opts.prep));
  // Port 0 is refused too, since the blocks for parallel nodes are counted up from this number.
  if (opts.port_base < 1 || opts.port_base > 65535)
    return base::Fail(base::Error::Format("--port-base {} is no port number", opts.port_base));
  // Tests the absolute path that RunOptions made, the same one the run will use.
  TRY(RequireRepoFolder(opts.Repo));
  return opts;
}

// What the signal watcher tells the person a cancellation stops, through
// the progress view while the run has one.
struct CancelNotice {
  // Guards `log`, which is set by the run and read by the signal callback. A null `log` means
  // there is no progress view to tell: in a dry run, or once cmdRun is returning.
  std::mutex mu;
  ProgressLog* log = nullptr;
};

// The callback holds its own shared_ptr, so the notice outlives cmdRun if the watcher still does.
SignalContext WatchSignals(std::shared_ptr<CancelNotice> notice) {
  return signalCtx(
      "left undone: nodes still running were not waited for or recorded, and their worktrees "
      "and local branches stay as they were (`worker gc` removes leftovers; `worker run "
      "--resume` goes on from what the journal recorded)",
      [notice] {
        // The lock is kept for the whole call, so cmdRun cannot clear the pointer and destroy the
        // progress view while Cancelling is still using it.
        std::lock_guard lock(notice->mu);
        if (notice->log) notice->log->Cancelling();
      });
}

}  // namespace

// Returns the exit code of the process: 2 when the command line is refused, 1 when configuring,
// resolving or running fails, and otherwise what RunExitCode makes of the results, which is 0 or
// 3. A dry run that succeeds returns 0.
int cmdRun(const std::vector<std::string>& args) {
  base::FlagSet fs("run", LogOutput());
  RunFlags flags = DefineRunFlags(fs);
  if (!fs.Parse(args)) return 2;
  if (auto refused = RefuseFlagsInGoal(fs, args); !refused) {
    Fatal(refused.error());
    return 2;
  }
  events::Writer out(base::Stdout(), Secrets());

  auto cfg = runnerConfig(*flags.agent_runner, base::AbsOr(*flags.repo));
  if (!cfg) {
    Fatal(cfg.error());
    return 1;
  }
  cfg->node_command = NodeCommandWords(*flags.node_cache);
  cfg->plan_out = *flags.plan_out;
  // With `--dag -` this reads stdin to its end, so it waits for the input before the remaining
  // options are checked.
  auto src = runSource(*flags.dag, fs.Args());
  if (!src) {
    Fatal(src.error());
    return 2;
  }
  auto opts = CheckedOptions(fs, flags);
  if (!opts) {
    Fatal(opts.error());
    return 2;
  }

  // Wraps `out`, so the events the runner emits pass through the progress view on their way to
  // stdout. It is declared before the notice and the guards, and is therefore destroyed after
  // them.
  ProgressLog progress(out, PaintedLog(), StderrWantsColor());
  auto notice = std::make_shared<CancelNotice>();
  if (!*flags.dry_run) notice->log = &progress;
  SignalContext sc = WatchSignals(notice);
  // Cancels the context on every way out from here. Guards run in reverse order, so the notice is
  // cleared first, then the context is cancelled, and the progress view goes last.
  base::ScopeGuard cancel([&] { sc.ctx.Cancel(); });
  // A signal may still come after this function has returned.
  base::ScopeGuard forget([&] {
    std::lock_guard lock(notice->mu);
    notice->log = nullptr;
  });
  // Leaves before anything is executed; the guards above still run on this return.
  if (*flags.dry_run) return DryRunResolve(sc.ctx, *opts, *src, *cfg);

  auto results = runner::Execute(sc.ctx, *opts, *src, *cfg, progress, LogOutput());
  if (!results) {
    // The failure is told twice on purpose: as an event for whoever reads the stream on stdout,
    // and as a fatal line for the person at the terminal.
    events::Event e = events::RunError(results.error().Message());
    out.Emit(e);
    Fatal(results.error());
    return 1;
  }
  return RunExitCode(*results, *flags.fail_on_node_failure);
}

}  // namespace cmd
