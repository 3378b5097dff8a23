/*
 * Turns the worker's command line into one mode and that mode's exit code. Dispatch passes the
 * words to RunMode, which matches the first one exactly and hands the remaining words to the
 * chosen mode; with no words, or with one it does not know, control goes to bridge mode, which
 * gets no arguments. When the mode returns, Dispatch flushes the two log outputs before it passes
 * the code on. UseSupervisor stands apart from this path: it registers this same program plus a
 * hidden word as the supervisor command, and a process started that way comes back through RunMode
 * into base::RunSupervisor.
 */
#include "cmd/entry.h"

#include <unistd.h>

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/supervise.h"
#include "cmd/bridge.h"
#include "cmd/gc_cmd.h"
#include "cmd/node_cmd.h"
#include "cmd/report_cmd.h"
#include "cmd/run_cmd.h"
#include "cmd/schedule.h"
#include "cmd/streams.h"

namespace cmd {

namespace {

// Adjacent literals that the compiler joins into one string, printed as it stands. The defaults in
// it are plain text, not taken from the code that applies them, so a changed default or flag has
// to be changed here too. The usage test pins the first, fourth and last lines and two of the run
// flags word for word, wants every line to end in a line feed, and fails if the word "supervise"
// turns up anywhere.
constexpr std::string_view kUsage =
    "zuv-worker — a headless worker that an outside workflow orchestrator drives to carry out "
    "zuv runs.\n"
    "\n"
    "usage:\n"
    "  worker                       bridge mode: read one {cmd} JSON on stdin, stream NDJSON\n"
    "  worker run [flags] [goal]    headless: run a DAG (--dag) or plan+run a goal\n"
    "  worker schedule [flags]      daemon: fire due workbook schedules (app closed)\n"
    "  worker report [file]         HTML report of a run's NDJSON events (--out <file.html>)\n"
    "  worker gc [flags]            remove pooled and leftover worktrees (--dry-run lists)\n"
    "  worker node [flags]          run one node described on stdin (what --node-exec starts)\n"
    "  worker version               print version\n"
    "\n"
    "run flags:\n"
    "  --repo <path>          repo to operate on            (default: cwd)\n"
    "  --base <ref>           branch roots fork from         (default: the remote's default\n"
    "                         branch (origin/HEAD), else origin/main)\n"
    "  --dag <path|->         run a DAG from a file or stdin (-) instead of a goal\n"
    "  --max-parallel <n>     concurrent workers            (default: 3; 0 = unlimited)\n"
    "  --branch-prefix <s>    branch name prefix            (default: brelvin/)\n"
    "  --no-pr                commit + push, skip gh pr create\n"
    "  --trust                run workers fully open (bypassPermissions)\n"
    "  --keep-worktrees       don't remove worktrees on success\n"
    "  --inherit-mcp          inject your Claude Code MCP servers into every agent\n"
    "  --dry-run              plan/load only; print the DAG and exit\n"
    "  --plan-out <file>      write the resolved DAG (a goal's plan) there, to read,\n"
    "                         edit and run with --dag\n"
    "  --wait-for-lock        wait for another run on the repo instead of failing\n"
    "  --resume               reuse the nodes an earlier run finished; rerun the rest\n"
    "  --agent-runner <path>  path to agent-runner/index.mjs (or set ZUV_AGENT_RUNNER);\n"
    "                         neither: looked for upward from the working folder, in\n"
    "                         <prefix>/share/worker beside <prefix>/bin/worker, then upward\n"
    "                         from the program, never inside the repository worked on\n"
    "  --turn-timeout <min>   time limit of one agent turn  (default: 60; 0 = none)\n"
    "  --fail-on-node-failure exit 3 when any node did not pass (default: exit 0)\n"
    "  --worktree-pool <n>    idle worktrees kept for reuse (default: --max-parallel from\n"
    "                         1,000 tracked files on, off below; 0 = off)\n"
    "  --node-exec <cmd>      run each node through this launcher; {} = worker node, {id} =\n"
    "                         the node id (e.g. 'srun --ntasks=1 --quiet {}')\n"
    "  --node-cache <dir>     clone cache of worker node    (default: ~/.cache/zuv/clones)\n"
    "  --sandbox <mode>       confine agent turns and gates to their worktree: auto (where\n"
    "                         the kernel can), require or off (default: auto)\n"
    "  --sandbox-allow <path> another path sandboxed turns may write (repeatable)\n"
    "  --worktree-link <path> an ignored path of the checkout linked into each worktree\n"
    "                         (repeatable; adds to the DAG's \"worktree\" object)\n"
    "  --worktree-copy <path> an ignored path of the checkout copied into each worktree\n"
    "  --worktree-setup <cmd> command run once in each new worktree, before its first turn\n"
    "  --worktree-setup-timeout <min>  its time limit       (default: 10)\n"
    "  --worktree-setup-key <file>  a file the setup depends on: unchanged, a pooled\n"
    "                         worktree is not set up again (repeatable)\n"
    "  --port-base <n>        first port of the blocks of ZUV_PORT_BASE (default: 20000)\n"
    "  --limit-wait <min>     most a node waits in all for usage limits to lift\n"
    "                         (default: 60; 0 = fail at once)\n"
    "  --budget-usd <n>       start no node or attempt once the turns cost this many US\n"
    "                         dollars (default: none)\n"
    "  --budget-tokens <n>    start no node or attempt once the turns used this many input\n"
    "                         and output tokens (default: none)\n"
    "\n"
    "gc flags:\n"
    "  --repo <path>          repo to clean up              (default: cwd)\n"
    "  --branches             also delete the worker's branches merged into --base or gone\n"
    "                         on the remote (only under a --branch-prefix a run used)\n"
    "  --base <ref>           base for --branches           (default: origin/HEAD, else\n"
    "                         origin/main)\n"
    "  --dry-run              only list what would be removed\n"
    "\n"
    "node flags:\n"
    "  --cache <dir>          folder of the remote's clones (default: ~/.cache/zuv/clones)\n"
    "  --agent-runner <path>  path to agent-runner/index.mjs (or set ZUV_AGENT_RUNNER)\n"
    "\n"
    "env:\n"
    "  ZUV_NODE               node binary                    (default: node)\n"
    "  ZUV_AGENT_RUNNER       path to agent-runner/index.mjs (unset: see --agent-runner)\n"
    "  ZUV_SANDBOX_ALLOW      more paths sandboxed turns may write, separated by ':'\n"
    "                         (relative paths in these three are read from the folder the\n"
    "                         worker is started in)\n"
    "  MODEL_WORKER           implement-step model           (default: claude-opus-4-8)\n"
    "  MODEL_PLANNER          planner/reviewer model         (default: claude-opus-4-8)\n"
    "  MODEL_REVIEWER         reviewer model                 (default: MODEL_PLANNER)\n"
    "  ANTHROPIC_API_KEY      forwarded to the agent-runner\n";

}  // namespace

// The caller chooses the output: RunMode passes stdout, while the test passes a string to compare
// against.
void printUsage(base::Output& w) { w.Write(kUsage); }

void UseSupervisor() {
  // This very program, even if its file is replaced or removed during a run.
  static constexpr char kSelf[] = "/proc/self/exe";
  // Where there is no /proc the check fails and nothing is registered, so the setting in base
  // stays as it was. The hidden word must come right after the program, since RunMode looks for it
  // only in the first argument.
  if (access(kSelf, X_OK) == 0) base::SetSupervisor({kSelf, kSuperviseWord});
}

namespace {

// The words that select a mode, for suggestions after a typo.
const std::vector<std::string> kCommands = {"run", "schedule", "report", "gc",
                                            "node", "version", "help"};

// Builds the one-line notice for an unknown first word. With "run" as the nearest choice, the
// middle reads "is not a command (did you mean run?); bridge mode is"; with no near choice, meant
// stays empty and the semicolon follows "command" directly. The space that starts the suggestion
// is part of meant for that reason. The hidden supervisor word and "serve" are not among the
// choices, so neither is suggested.
std::string NotACommandLine(const std::string& word) {
  std::string meant;
  if (auto m = base::NearestChoice(word, kCommands)) meant = " (did you mean " + *m + "?)";
  return fmt::format(
      "worker: {} is not a command{}; bridge mode is reading one JSON command from stdin "
      "(see worker --help)\n",
      base::Quote(word), meant);
}

// Comparisons are exact and case-sensitive: "run" starts a run, but "Run" and "runner" fall
// through to bridge mode. A new mode needs its branch here, its word in kCommands so that typos of
// it are recognized, and its line in kUsage.
int RunMode(const std::vector<std::string>& args) {
  // Must come before args[0] is read, which an empty vector does not have. It also keeps a plain
  // start without words free of the notice below.
  if (args.empty()) return cmdBridge();
  const std::string& first = args[0];
  // The mode's own arguments, without the word that chose it: {"run", "--dag", "x"} leaves
  // {"--dag", "x"}. With a single word the range is empty, which is valid.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (first == "run") return cmdRun(rest);
  // Not in the usage text: the worker starts itself this way.
  if (first == kSuperviseWord) return base::RunSupervisor(rest);
  if (first == "schedule") return cmdSchedule(rest);
  if (first == "report") return CmdReport(rest);
  if (first == "gc") return CmdGc(rest);
  if (first == "node") return CmdNode(rest);
  // Further words are ignored, so "help run --dag x" prints the whole usage text and exits with 0.
  // Stdin is left unread, here and for the version words.
  if (first == "-h" || first == "help" || first == "--help") {
    printUsage(base::Stdout());
    return 0;
  }
  if (first == "-v" || first == "version" || first == "--version") {
    // The line feed is added here because kVersionLine does not carry one.
    base::Stdout().Write(std::string(kVersionLine) + "\n");
    return 0;
  }
  // Every word the table does not know selects bridge mode (the desktop
  // application starts it with words of its own). After a typo that looks
  // like a hang, so say at once, on stderr, which stdout's readers never
  // parse, what is going on and what was probably meant.
  if (first != "serve") LogOutput().Write(NotACommandLine(first));
  return cmdBridge();
}

}  // namespace

// The exit code waits in a local variable until both logs are flushed. A mode therefore has to
// return its code rather than end the process itself, or these flushes do not run.
int Dispatch(const std::vector<std::string>& args) {
  int code = RunMode(args);
  // A child's last words without a line feed are still held back.
  LogOutput().Flush();
  PaintedLog().Flush();
  return code;
}

}  // namespace cmd
