// What the built program says after the mistakes people make in their
// first hours: a mistyped command or flag, an impossible value.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/e2e_runs.h"
#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using e2e::RunWorker;
using e2e::StampsOut;

// Compared with the whole of stdout once stamps are masked as T, so an event before or after this
// one fails the test too.
const std::string kStdinClosed =
    R"({"message":"stdin closed before a command","t":"T","type":"run-error"})"
    "\n";

// `quoted` brings its own quote marks, and an empty `meant` drops the bracketed part: "rn" with
// run gives `worker: "rn" is not a command (did you mean run?); bridge mode is ...`, while
// "deploy" with nothing goes straight on to the semicolon.
std::string NotACommand(const std::string& quoted, const std::string& meant) {
  return "worker: " + quoted + " is not a command" +
         (meant.empty() ? "" : " (did you mean " + meant + "?)") +
         "; bridge mode is reading one JSON command from stdin (see worker --help)\n";
}

// Any other word still selects bridge mode, whose stdout stays the
// application's; stderr says at once what happened, pipe or not.
TEST(MistakeE2E, UnknownWordSaysItIsBridgeMode) {
  // An empty err means stderr must stay silent: that holds for serve and for no words at all. A
  // word far from every command, such as deploy, is still reported but gets no suggestion.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"rn", "--dag", "x.json"}, NotACommand(R"("rn")", "run")},
      {{"runn"}, NotACommand(R"("runn")", "run")},
      {{"reprot", "events.ndjson"}, NotACommand(R"("reprot")", "report")},
      {{"Run", "--dag", "x.json"}, NotACommand(R"("Run")", "run")},
      {{"sceduhle"}, NotACommand(R"("sceduhle")", "schedule")},
      {{"deploy"}, NotACommand(R"("deploy")", "")},
      {{"scedule"}, NotACommand(R"("scedule")", "schedule")},
      {{"--repo", "/tmp"}, NotACommand(R"("--repo")", "")},
      {{"xyzzy"}, NotACommand(R"("xyzzy")", "")},
      {{"serve"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // Labels a failure; the row without arguments has no args[0] to read.
    const std::string word = c.args.empty() ? "(none)" : c.args[0];
    auto r = RunWorker({.args = c.args});
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_EQ(StampsOut(r.out), kStdinClosed) << word;
    EXPECT_EQ(r.err, c.err) << word;
  }
}

// A person at a terminal ends the wait with Ctrl-C, and is told it was the
// signal that ended it.
TEST(MistakeE2E, SignalEndsTheWaitAtATerminal) {
  testutil::TempDir tmp;
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The other end can be opened by name after grantpt and unlockpt, so both come before the shell
  // is given that name.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);

  base::ProcessSpec spec;
  // exec puts the worker in the shell's own process, so a signal to that pid reaches the worker
  // and not a waiting shell. The paths go in as $0 and $1, which spares quoting them inside the
  // script.
  spec.argv = {"sh", "-c", R"(exec "$0" rn <"$1")", WORKER_BIN, terminal};
  spec.env = e2e::WorkerEnv({});
  spec.cwd = tmp.path();
  e2e::StartedWorker w = e2e::StartWorkerSpec(spec, tmp / "pid");
  ASSERT_GT(w.pid, 0);
  // A SIGINT that came before the handlers were in place would kill the process by default, with
  // no run-error to compare.
  e2e::AwaitSignalsArmed(w.pid);
  ASSERT_EQ(kill(w.pid, SIGINT), 0);

  // A worker that goes on waiting is reported here, where get() alone would just block.
  ASSERT_EQ(w.done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  base::ProcessResult r = w.done.get();
  // Held open until the worker has ended: closing it earlier would hang up the terminal and give
  // the wait a second reason to end.
  close(master);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(StampsOut(r.out),
            R"({"message":"stopped by a signal before a command","t":"T","type":"run-error"})"
            "\n");
  EXPECT_EQ(r.err, NotACommand(R"("rn")", "run"));
}

// Through a pipe the wait goes on after a signal (the command may still
// come); when the input then ends, stdout keeps its contract and stderr
// tells the rest of the story.
TEST(MistakeE2E, SignalThenClosedPipeSaysSo) {
  testutil::TempDir tmp;
  // The pipe must exist before the shell starts, since its redirection opens it.
  ASSERT_EQ(mkfifo((tmp / "in").c_str(), 0600), 0);
  base::ProcessSpec spec;
  spec.argv = {"sh", "-c", R"(exec "$0" <"$1")", WORKER_BIN, tmp / "in"};
  spec.env = e2e::WorkerEnv({});
  spec.cwd = tmp.path();
  e2e::StartedWorker w = e2e::StartWorkerSpec(spec, tmp / "pid");
  ASSERT_GT(w.pid, 0);
  // Each side's open blocks until the other side opens too. From here on, holding `in` keeps the
  // worker's stdin from ending.
  int in = open((tmp / "in").c_str(), O_WRONLY);  // waits for the shell
  ASSERT_GE(in, 0);
  e2e::AwaitSignalsArmed(w.pid);
  // The signal has to be taken before the pipe closes; otherwise the end of input could win and
  // stderr would not mention a signal.
  ASSERT_TRUE(e2e::TerminateAndAwaitCancel(w.pid));
  close(in);

  ASSERT_EQ(w.done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  base::ProcessResult r = w.done.get();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(StampsOut(r.out), kStdinClosed);
  EXPECT_EQ(r.err, "worker: bridge mode stopped by a signal before any command arrived\n");
}

// The listing stays, and the last line says what was wrong.
TEST(MistakeE2E, UnknownFlagEndsWithTheFlagMeant) {
  // `first` opens stderr and `last` closes it, with the usage listing between them. They differ
  // for an unknown flag, where the last line adds the suggestion, and are the same for a bad
  // value. In --uot=x.html the name ends at the equals sign.
  struct Case {
    std::vector<std::string> args;
    std::string first, last;
  } cases[] = {
      {{"run", "--max-paralel", "4", "--dag", "x.json"},
       "flag provided but not defined: -max-paralel",
       "unknown flag --max-paralel — did you mean --max-parallel?"},
      {{"run", "--keep-worktree"}, "flag provided but not defined: -keep-worktree",
       "unknown flag --keep-worktree — did you mean --keep-worktrees?"},
      {{"run", "--max-parallel", "many"},
       "invalid value \"many\" for flag -max-parallel: parse error",
       "invalid value \"many\" for flag -max-parallel: parse error"},
      {{"gc", "--dri-run"}, "flag provided but not defined: -dri-run",
       "unknown flag --dri-run — did you mean --dry-run?"},
      {{"report", "--uot=x.html"}, "flag provided but not defined: -uot",
       "unknown flag --uot — did you mean --out?"},
      {{"node", "--cahce", "/c"}, "flag provided but not defined: -cahce",
       "unknown flag --cahce — did you mean --cache?"},
  };
  for (const Case& c : cases) {
    auto r = RunWorker({.args = c.args});
    EXPECT_EQ(r.code, 2) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    EXPECT_TRUE(r.err.starts_with(c.first + "\nUsage of " + c.args[0] + ":\n")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + c.last + "\n")) << r.err;
  }
}

TEST(MistakeE2E, HelpOfTheToolCommandsIsNoRefusal) {
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"report", "--help"}, 0},
      {{"gc", "-h"}, 0},
      {{"node", "--help"}, 0},
      // Scripts may rely on these two refusing.
      {{"run", "--help"}, 2},
      {{"schedule", "-help"}, 2},
  };
  for (const Case& c : cases) {
    // The input is no valid description or command, so a command that read it instead of answering
    // the help flag would not end as expected here.
    auto r = RunWorker({.args = c.args, .stdin_data = "not json\n"});
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_TRUE(r.err.starts_with("Usage of " + c.args[0] + ":\n")) << r.err;
  }
}

// Zero is allowed for the first two flags but not for the setup timeout, and 70000 lies past
// 65535, the highest port. Negative values are given both as a separate word and after an equals
// sign.
TEST(MistakeE2E, ImpossibleValuesAreRefused) {
  testutil::TempDir tmp;
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {{"--max-parallel", "-1"},
       "fatal: --max-parallel must be 0 (no limit) or a number of workers, not -1\n"},
      {{"--worktree-pool=-2"},
       "fatal: --worktree-pool must be 0 (no pool) or a number of worktrees, not -2\n"},
      {{"--turn-timeout", "-5"}, "fatal: --turn-timeout must not be negative\n"},
      {{"--worktree-setup-timeout", "0"},
       "fatal: --worktree-setup-timeout must be more than 0 minutes\n"},
      {{"--port-base", "70000"}, "fatal: --port-base 70000 is no port number\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"--dag", "dag.json"});
    // Nothing here creates dag.json or agent.mjs, so the exact stderr below also shows that the
    // flag's value is refused before either file is missed.
    auto r = RunWorker({.args = args,
                        .cwd = tmp.path(),
                        .env = {{"ZUV_AGENT_RUNNER", tmp / "agent.mjs"}}});
    EXPECT_EQ(r.code, 2) << c.flags[0];
    EXPECT_EQ(r.out, "") << c.flags[0];
    EXPECT_EQ(r.err, c.err) << c.flags[0];
  }
}

}  // namespace
}  // namespace cmd
