// Whole runs through the built binary while things go wrong around them: an
// agent killed, a push refused, a worktree deleted, output streams closed,
// no git on the search path, and termination at random moments.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/subprocess.h"
#include "cmd/e2e_runs.h"
#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using e2e::RunWorker;
using e2e::AwaitPid;
using e2e::AwaitSignalsArmed;
using e2e::ErrorOf;
using e2e::EventOf;
using e2e::LastLine;
using e2e::ResultsOf;
using e2e::StartedWorker;
using e2e::StatusOf;
using e2e::StampsOut;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The agent-runner these runs use (testdata/fault_agent.mjs): FAKE_MODES
// picks each node's behaviour, PID_DIR collects the pids of its turns.
const std::string kAgentRunner =
    std::string(WORKER_SOURCE_DIR) + "/src/cmd/testdata/fault_agent.mjs";

// Commits made at a fixed moment come out the same in every run, so a
// repeated run of a DAG pushes the very commits that are already there.
const std::map<std::string, std::optional<std::string>> kFixedDates = {
    {"GIT_AUTHOR_DATE", "2024-01-02T03:04:05Z"}, {"GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z"}};

// Every pid recorded in <dir>/*.pid.
std::vector<int> RecordedPids(const std::string& dir) {
  std::vector<int> pids;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.ends_with(".pid")) pids.push_back(std::stoi(testutil::ReadFile(dir + "/" + name)));
    }
    closedir(d);
  }
  return pids;
}

// Processes whose environment holds `marker` (NAME=value), from /proc where
// there is one: every child the worker started inherits its environment.
std::vector<int> ProcessesMarked(const std::string& marker) {
  std::vector<int> found;
  DIR* d = opendir("/proc");
  if (d == nullptr) return found;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t at = 0; at < env.size();) {
      size_t nul = env.find('\0', at);
      if (nul == std::string::npos) nul = env.size();
      if (env.compare(at, nul - at, marker) == 0) found.push_back(static_cast<int>(pid));
      at = nul + 1;
    }
  }
  closedir(d);
  return found;
}

bool Gone(int pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// What is still alive, after up to `grace` for it to go: recorded pids and
// marked processes.
std::vector<int> Survivors(const std::string& pid_dir, const std::string& marker,
                           milliseconds grace = milliseconds(2000)) {
  auto until = Clock::now() + grace;
  for (;;) {
    std::vector<int> alive = ProcessesMarked(marker);
    for (int pid : RecordedPids(pid_dir))
      if (!Gone(pid)) alive.push_back(pid);
    if (alive.empty() || Clock::now() >= until) return alive;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// Worktrees other than idle ones in the pool, which later runs reuse.
std::string WorktreeCount(const testutil::GitFixture& git) {
  return testutil::Sh(git.repo,
                      "git worktree list | grep -v -- '-worktrees/\\.pool/' | wc -l | tr -d ' '");
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override { testutil::Sh(tools_.path(), "mkdir pids"); }
  std::map<std::string, std::optional<std::string>> env(
      std::map<std::string, std::optional<std::string>> more = {}) const {
    more.insert(kFixedDates.begin(), kFixedDates.end());
    more.emplace("ZUV_AGENT_RUNNER", script);
    more.emplace("PID_DIR", pid_dir_);
    return more;
  }
  e2e::WorkerCall RunCall(const testutil::GitFixture& git, const std::string& modes) const {
    return {.args = {"run", "--no-pr", "--dag", "dag.json"},
            .cwd = git.repo,
            .env = env({{"FAKE_MODES", modes}})};
  }

  testutil::TempDir tools_;
  std::string script = kAgentRunner;
  std::string pid_dir_ = tools_ / "pids";
};

constexpr char kChainAndOne[] =
    R"({"nodes":[{"id":"a","prompt":"a"},{"id":"b","prompt":"b","dependsOn":["a"]},)"
    R"({"id":"c","prompt":"c"}]})";

// An agent-runner that dies from SIGKILL in the middle of its turn fails its
// node with the signal, and the rest of the run goes on.
TEST_F(Faults, AgentRunnerKilledMidTurnFailsItsNode) {
  testutil::GitFixture git;
  testutil::WriteFile(git.repo + "/dag.json", kChainAndOne);
  auto call = RunCall(git, "a=hang");
  auto done = std::async(std::launch::async, [call] { return RunWorker(call); });
  int agent = AwaitPid(pid_dir_, "a-");
  ASSERT_GT(agent, 0);
  ASSERT_EQ(kill(agent, SIGKILL), 0);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = done.get();

  EXPECT_EQ(r.code, 0) << r.err;
  auto results = ResultsOf(r.out);
  EXPECT_EQ(StatusOf(results, "a"), "failed") << r.out;
  EXPECT_EQ(ErrorOf(results, "a"), "signal: killed");
  EXPECT_EQ(StatusOf(results, "b"), "skipped");
  EXPECT_EQ(ErrorOf(results, "b"), R"(upstream "a" failed)");
  EXPECT_EQ(StatusOf(results, "c"), "done");
  EXPECT_FALSE(testutil::Exists(git.tmp / "repo-worktrees/a"));
  EXPECT_EQ(WorktreeCount(git), "1");
}

// A push that the remote refuses fails that node with git's own words; the
// independent node is pushed all the same.
TEST_F(Faults, RejectedPushFailsTheNodeAndTheRunGoesOn) {
  struct Case {
    const char* name;
    const char* prepare;  // run in the repository before the worker
    const char* error_start;
    const char* says;
  } cases[] = {
      {"hook refuses",
       "printf '%s\\n' '#!/bin/sh' 'while read old new ref; do' "
       "'  [ \"$ref\" = refs/heads/brelvin/a ] && { echo \"no pushes to $ref\" >&2; exit 1; }' "
       "'done' 'exit 0' >../origin.git/hooks/pre-receive && chmod +x ../origin.git/hooks/pre-receive",
       "git push origin brelvin/a: ", "pre-receive hook declined"},
      {"other history on the remote",
       "git checkout -q -b other && echo other >other.txt && git add other.txt && "
       "git commit -q -m other && git push -q origin other:brelvin/a && "
       "git checkout -q main && git branch -q -D other",
       // Known before the agent's turn: the push could never land.
       "branch \"brelvin/a\" already exists on origin with other history", "--branch-prefix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::GitFixture git;
    testutil::Sh(git.repo, c.prepare);
    testutil::WriteFile(git.repo + "/dag.json", kChainAndOne);
    auto r = RunWorker(RunCall(git, ""));

    EXPECT_EQ(r.code, 0) << r.err;
    auto results = ResultsOf(r.out);
    EXPECT_EQ(StatusOf(results, "a"), "failed") << r.out;
    std::string error = ErrorOf(results, "a");
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(StatusOf(results, "b"), "skipped");
    EXPECT_EQ(StatusOf(results, "c"), "done");
    EXPECT_EQ(testutil::Sh(git.origin, "git show brelvin/c:c.txt"), "made by c");
    EXPECT_EQ(WorktreeCount(git), "1");
  }
}

// An agent that deletes its own worktree fails the node with a readable
// error; resuming the run gets past what is left over.
TEST_F(Faults, WorktreeDeletedUnderARunningNode) {
  testutil::GitFixture git;
  testutil::WriteFile(git.repo + "/dag.json", kChainAndOne);
  // Sandboxed, an agent cannot remove its worktree folder itself (only what
  // is in it): this is the unconfined case.
  e2e::WorkerCall call = RunCall(git, "a=rmcwd");
  call.args.insert(call.args.end(), {"--sandbox", "off"});
  auto first = RunWorker(call);

  EXPECT_EQ(first.code, 0) << first.err;
  auto results = ResultsOf(first.out);
  EXPECT_EQ(StatusOf(results, "a"), "failed") << first.out;
  std::string error = ErrorOf(results, "a");
  // Its link to git went with it: caught before anything is committed.
  EXPECT_EQ(error,
            "the repository's git files changed while the agent worked, so nothing was "
            "committed or pushed: worktree .git")
      << error;
  EXPECT_EQ(StatusOf(results, "b"), "skipped");
  EXPECT_EQ(StatusOf(results, "c"), "done");

  e2e::WorkerCall resume = RunCall(git, "");
  resume.args.push_back("--resume");
  auto second = RunWorker(resume);
  EXPECT_EQ(second.code, 0) << second.err;
  results = ResultsOf(second.out);
  for (const char* id : {"a", "b", "c"})
    EXPECT_EQ(StatusOf(results, id), "done") << id << "\n" << second.out << second.err;
  EXPECT_EQ(WorktreeCount(git), "1");
  EXPECT_EQ(testutil::Sh(git.origin, "git show brelvin/b:a.txt"), "made by a");
}

// Closed or abandoned output streams neither kill the worker nor stop it
// half-way: the branches are pushed and no worktree stays registered.
TEST_F(Faults, ClosedOutputStreamsDoNotStopTheRun) {
  struct Case {
    const char* name;
    bool bridge;
    // How the worker's streams are set up; ../code gets its exit status.
    const char* redirect;
    bool piped;  // the whole command's stdout goes to a reader that exits
  } cases[] = {
      {"run, stderr closed", false, "2>&- >../out", false},
      {"run, stderr reader gone", false, "2>&1 >../out", true},
      {"run, stdout closed", false, ">&- 2>../err", false},
      {"run, both closed", false, ">&- 2>&-", false},
      {"bridge, stdout closed", true, ">&- 2>../err", false},
      {"bridge, stdout reader gone", true, "2>../err", true},
      {"bridge, stderr closed", true, "2>&- >../out", false},
      {"bridge, stderr reader gone", true, "2>&1 >../out", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::GitFixture git;
    testutil::WriteFile(git.repo + "/dag.json",
                        R"({"nodes":[{"id":"a","prompt":"a"},{"id":"b","dependsOn":["a"]}]})");
    testutil::WriteFile(git.tmp / "start.json",
                        R"({"cmd":"start","source":{"type":"dagFile","value":"dag.json"}})"
                        "\n");
    std::string worker = "ZUV_AGENT_RUNNER=" + testutil::ShellQuote(script) + " " +
                         testutil::ShellQuote(WORKER_BIN) +
                         (c.bridge ? " <../start.json" : " run --no-pr --dag dag.json </dev/null");
    std::string command = "{ " + worker + " " + c.redirect + "; echo $? >../code; }";
    if (c.piped) command += " | true";
    testutil::Sh(git.repo, command);

    EXPECT_EQ(testutil::ReadFile(git.tmp / "code"), "0\n");
    EXPECT_EQ(testutil::Sh(git.repo, "git ls-remote --heads origin 'brelvin/*' | wc -l | tr -d ' '"),
              "2");
    EXPECT_EQ(testutil::Sh(git.origin, "git show brelvin/b:a.txt"), "made by a");
    EXPECT_EQ(WorktreeCount(git), "1");
  }
}

// A folder of tools with everything a run needs but git.
std::string BinWithoutGit(const testutil::TempDir& dir) {
  std::string bin = dir / "bin";
  testutil::Sh(dir.path(), "mkdir bin");
  for (const char* tool : {"node", "sh"}) {
    auto found = base::LookPath(tool);
    EXPECT_TRUE(found.has_value()) << tool;
    if (found) testutil::Sh(bin, "ln -s " + testutil::ShellQuote(*found) + " " + tool);
  }
  return bin;
}

// Without git the folder is worked on in place even inside a repository,
// and a dry run says git is missing.
TEST_F(Faults, NoGitOnThePathWorksInPlace) {
  testutil::GitFixture git;
  testutil::WriteFile(git.repo + "/dag.json", R"({"nodes":[{"id":"a","prompt":"a"}]})");
  std::string bin = BinWithoutGit(tools_);
  e2e::WorkerCall call = RunCall(git, "");
  call.env["PATH"] = bin;
  auto r = RunWorker(call);

  EXPECT_EQ(r.code, 0) << r.err;
  auto started = EventOf(r.out, "run-started");
  ASSERT_TRUE(started.is_object()) << r.out;
  EXPECT_EQ(started["opts"]["inPlace"], true);
  EXPECT_EQ(started["opts"]["repo"], git.repo);
  EXPECT_EQ(StampsOut(LastLine(r.out)),
            R"({"results":[{"branch":"","changed":{"added":["a.txt"],"modified":[],"deleted":[]},)"
            R"("id":"a","status":"done"}],"t":"T","type":"run-finished"})");
  EXPECT_EQ(testutil::ReadFile(git.repo + "/a.txt"), "made by a\n");

  call.args.push_back("--dry-run");
  auto dry = RunWorker(call);
  EXPECT_EQ(dry.code, 1);
  EXPECT_EQ(dry.out, "");
  EXPECT_EQ(dry.err, "fatal: git rev-parse --show-toplevel: git is not installed\n");
}

StartedWorker StartWorker(std::vector<std::string> env, const std::string& cwd,
                          const std::string& pid_file) {
  base::ProcessSpec spec;
  spec.argv = {WORKER_BIN, "run", "--no-pr", "--dag", "dag.json"};
  spec.env = std::move(env);
  spec.cwd = cwd;
  return e2e::StartWorkerSpec(std::move(spec), pid_file);
}

struct SignalledRun {
  base::ProcessResult res;
  bool signalled = false;
};

// Sends SIGTERM `delay` after the worker's signal watcher is armed, unless
// the run is over by then.
SignalledRun RunAndTerminate(std::vector<std::string> env, const std::string& cwd,
                             const std::string& pid_file, milliseconds delay) {
  StartedWorker w = StartWorker(std::move(env), cwd, pid_file);
  SignalledRun out;
  if (w.pid > 0) {
    AwaitSignalsArmed(w.pid);
    if (w.done.wait_for(delay) == std::future_status::timeout)
      out.signalled = kill(w.pid, SIGTERM) == 0;
  }
  out.res = w.done.get();
  return out;
}

constexpr char kDiamondish[] =
    R"({"nodes":[{"id":"a","prompt":"a","verify":{"command":"true"}},)"
    R"({"id":"b","prompt":"b","verify":{"command":"true"}},)"
    R"({"id":"c","prompt":"c","dependsOn":["a","b"],"verify":{"command":"true"}}]})";

void ClearPids(const std::string& dir) { testutil::Sh(dir, "rm -f ./*.pid ./*.tmp"); }

// SIGTERM at random moments: the run ends through its ordinary path, leaves
// no process behind, and resuming it gets past whatever the cancelled run
// left in the repository.
TEST_F(Faults, TerminationAtRandomMomentsLeavesNothingInTheWay) {
  uint64_t seed = std::random_device{}();
  if (const char* s = getenv("FAULT_SEED"); s != nullptr && *s != '\0') seed = std::stoull(s);
  std::cout << "seed " << seed << " (set FAULT_SEED to repeat)\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> delay_ms(0, 300);
  std::uniform_int_distribution<int> jitter_ms(0, 20);

  testutil::GitFixture git;
  testutil::WriteFile(git.repo + "/dag.json", kDiamondish);
  int signalled = 0, before_start = 0;
  for (int i = 0; i < 50; ++i) {
    const milliseconds delay(delay_ms(rng));
    const std::string jitter = std::to_string(jitter_ms(rng));
    SCOPED_TRACE("run " + std::to_string(i) + ", SIGTERM after " +
                 std::to_string(delay.count()) + " ms, agents wait " + jitter + " ms");
    const std::string run_id = std::to_string(seed) + "-" + std::to_string(i);
    auto vars = env({{"JITTER_MS", jitter}, {"FAULT_RUN", run_id}});
    SignalledRun s = RunAndTerminate(e2e::WorkerEnv(vars), git.repo, tools_ / "worker.pid", delay);
    testutil::Sh(tools_.path(), "rm -f worker.pid");
    bool started = s.res.out.find(R"("type":"run-started")") != std::string::npos;
    signalled += s.signalled;
    before_start += s.signalled && !started;

    EXPECT_EQ(s.res.signal, 0) << s.res.err;
    EXPECT_TRUE(s.res.exit_code == 0 || s.res.exit_code == 1) << s.res.exit_code << s.res.err;
    if (started) {
      EXPECT_EQ(s.res.exit_code, 0) << s.res.err;
      EXPECT_NE(LastLine(s.res.out).find(R"("type":"run-finished")"), std::string::npos)
          << s.res.out;
    }
    EXPECT_EQ(Survivors(pid_dir_, "FAULT_RUN=" + run_id), std::vector<int>{});
    ClearPids(pid_dir_);
    EXPECT_EQ(testutil::Sh(git.tmp.path(), "find repo/.git origin.git -name '*.lock'"), "")
        << s.res.out << s.res.err;

    auto next = RunWorker({.args = {"run", "--no-pr", "--dag", "dag.json", "--resume"},
                           .cwd = git.repo,
                           .env = env({{"JITTER_MS", jitter}})});
    EXPECT_EQ(next.code, 0) << next.err;
    auto results = ResultsOf(next.out);
    for (const char* id : {"a", "b", "c"})
      EXPECT_EQ(StatusOf(results, id), "done") << id << "\n" << next.out << next.err;
    EXPECT_EQ(WorktreeCount(git), "1") << testutil::Sh(git.repo, "git worktree list");
    ClearPids(pid_dir_);
    if (HasFailure()) break;
  }
  std::cout << signalled << " runs signalled, " << before_start << " of them before run-started\n";
}

// SIGTERM while the head of a chain runs: nothing more starts, every node
// says the run was cancelled (not how its agent died), the run still
// reports its end, and no worktree stays registered.
TEST_F(Faults, TerminationMidNodeCancelsTheRestAndCleansUp) {
  testutil::GitFixture git;
  testutil::WriteFile(git.repo + "/dag.json",
                      R"({"nodes":[{"id":"a","prompt":"a"},{"id":"b","prompt":"b","dependsOn":["a"]},)"
                      R"({"id":"c","prompt":"c","dependsOn":["b"]}]})");
  StartedWorker w =
      StartWorker(e2e::WorkerEnv(env({{"FAKE_MODES", "a=hang"}})), git.repo, tools_ / "worker.pid");
  ASSERT_GT(w.pid, 0);
  int agent = AwaitPid(pid_dir_, "a-");
  ASSERT_GT(agent, 0);
  AwaitSignalsArmed(w.pid);
  ASSERT_EQ(kill(w.pid, SIGTERM), 0);
  ASSERT_EQ(w.done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  base::ProcessResult r = w.done.get();

  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto results = ResultsOf(r.out);
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(ErrorOf(results, id), "run cancelled") << id;
  EXPECT_EQ(StatusOf(results, "a"), "failed") << r.out;
  EXPECT_EQ(StatusOf(results, "b"), "skipped");
  EXPECT_EQ(StatusOf(results, "c"), "skipped");
  // The skipped nodes get their terminal pair of events like any skip.
  std::string out = StampsOut(r.out);
  for (const char* id : {"b", "c"}) {
    EXPECT_NE(out.find(std::string(R"({"detail":"run cancelled","nodeId":")") + id +
                       R"(","state":"skipped","t":"T","type":"node-state"})"),
              std::string::npos)
        << id << "\n" << out;
  }
  EXPECT_TRUE(Gone(agent));
  EXPECT_EQ(WorktreeCount(git), "1") << testutil::Sh(git.repo, "git worktree list");
  EXPECT_FALSE(testutil::Exists(git.tmp / "repo-worktrees/a"));
}

// A run stopped while git is at work on a node's branch or worktree (held
// here by a hook) leaves nothing of it behind: git is given time to finish,
// then asked to stop before it is killed, so no lock file stays and the
// half-made worktree goes; the next run can make both again.
TEST_F(Faults, StoppedGitLeavesNoLockOrWorktreeBehind) {
  struct Case {
    const char* name;
    const char* hook;       // the hook that holds git
    const char* hook_body;  // its script after the shebang line
  } cases[] = {
      // Holds git with the branch's ref lock taken.
      {"branch creation held by a lock", "reference-transaction",
       "[ \"$1\" = prepared ] && [ -n \"$HOLD_AT\" ] || exit 0\n"
       "grep -q ' refs/heads/brelvin/a$' || exit 0\n"
       ": >\"$HOLD_AT\"\n"
       "sleep 60\n"},
      // Holds "worktree add" after the checkout, the worktree half made.
      {"worktree add held in post-checkout", "post-checkout",
       "[ -n \"$HOLD_AT\" ] || exit 0\n"
       ": >\"$HOLD_AT\"\n"
       "sleep 60\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::GitFixture git;
    testutil::WriteFile(git.repo + "/dag.json", R"({"nodes":[{"id":"a","prompt":"a"}]})");
    const std::string held = tools_ / "held";
    // Both are waited for: none may be left from the case before.
    testutil::Sh(tools_.path(), "rm -f held worker.pid");
    testutil::WriteFile(git.repo + "/.git/hooks/" + c.hook, std::string("#!/bin/sh\n") + c.hook_body,
                        0755);
    // The worker runs git with hooks off; this git runs them.
    testutil::WriteHookedGit(tools_ / "bin", git.repo + "/.git/hooks");
    StartedWorker w = StartWorker(
        e2e::WorkerEnv(env(
            {{"HOLD_AT", held}, {"PATH", tools_ / "bin" + (":" + std::string(getenv("PATH")))}})),
        git.repo, tools_ / "worker.pid");
    ASSERT_GT(w.pid, 0);
    ASSERT_TRUE(testutil::AwaitFile(held));  // the hook has begun to hold
    ASSERT_EQ(kill(w.pid, SIGTERM), 0);
    ASSERT_EQ(w.done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto stopped = w.done.get();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    auto results = ResultsOf(stopped.out);
    EXPECT_EQ(StatusOf(results, "a"), "failed") << stopped.out;
    EXPECT_EQ(ErrorOf(results, "a"), "run cancelled") << stopped.out;
    EXPECT_FALSE(testutil::Exists(git.repo + "/.git/refs/heads/brelvin/a.lock"));
    EXPECT_EQ(WorktreeCount(git), "1") << testutil::Sh(git.repo, "git worktree list");

    auto next = RunWorker(RunCall(git, ""));
    EXPECT_EQ(StatusOf(ResultsOf(next.out), "a"), "done") << next.out << next.err;
    EXPECT_EQ(WorktreeCount(git), "1");
  }
}

// A worktree left locked at a node's place (what a "worktree add" killed
// half-way leaves) is no obstacle to the next run.
TEST_F(Faults, LeftoverLockedWorktreesAreRemoved) {
  struct Case {
    const char* name;
    const char* leftover;  // made in the repository before the run
  } cases[] = {
      {"node worktree",
       "git worktree add -q --lock --reason initializing -b brelvin/a ../repo-worktrees/a"},
      {"integration worktree",
       "git worktree add -q --lock --reason initializing --detach ../repo-worktrees/_merge-c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::GitFixture git;
    testutil::WriteFile(git.repo + "/dag.json", kDiamondish);
    testutil::Sh(git.repo, c.leftover);
    auto r = RunWorker(RunCall(git, ""));
    auto results = ResultsOf(r.out);
    for (const char* id : {"a", "b", "c"})
      EXPECT_EQ(StatusOf(results, id), "done") << id << "\n" << r.out << r.err;
    EXPECT_EQ(WorktreeCount(git), "1") << testutil::Sh(git.repo, "git worktree list");
  }
}

// Seconds of CPU in a "times" line ("0m0.120s 0m0.030s"): user plus system.
double CpuSeconds(const std::string& line) {
  double total = 0;
  std::istringstream in(line);
  for (std::string field; in >> field;) {
    size_t m = field.find('m');
    if (m == std::string::npos) continue;
    total += 60 * std::stod(field.substr(0, m)) + std::stod(field.substr(m + 1));
  }
  return total;
}

// Closed standard descriptors are no place for the worker's own files and
// pipes: with stdin closed a bridge reads an empty input, and with stdout
// and stderr closed a run neither feeds its log lines into a pipe of its own
// nor spins on it while it waits for an agent.
TEST_F(Faults, ClosedStandardDescriptorsStayOutOfTheWay) {
  testutil::TempDir folder;
  std::string out;
  int code = testutil::ShStatus(folder.path(), testutil::ShellQuote(WORKER_BIN) + " <&- 2>/dev/null",
                                &out);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(StampsOut(out),
            R"({"message":"stdin closed before a command","t":"T","type":"run-error"})");

  testutil::GitFixture git;
  testutil::WriteFile(git.repo + "/dag.json", R"({"nodes":[{"id":"a","prompt":"a"}]})");
  std::string times = testutil::Sh(
      git.repo, "JITTER_MS=3000 ZUV_AGENT_RUNNER=" + testutil::ShellQuote(script) + " " +
                    testutil::ShellQuote(WORKER_BIN) +
                    " run --no-pr --dag dag.json </dev/null >&- 2>&-; echo $? >../code; times");
  EXPECT_EQ(testutil::ReadFile(git.tmp / "code"), "0\n");
  EXPECT_EQ(testutil::Sh(git.origin, "git show brelvin/a:a.txt"), "made by a");
  // While the agent waits three seconds, a worker that only waits for it
  // needs a small fraction of one.
  double children = CpuSeconds(times.substr(times.find('\n') + 1));
  EXPECT_LT(children, 1.5) << times;
}

// A run cancelled before it found its repository does not take the
// repository for a plain folder: it reports the cancellation and leaves the
// folder alone, where in-place housekeeping would have removed .zuv.
TEST_F(Faults, RunCancelledBeforeItStartsLeavesTheRepositoryAlone) {
  testutil::GitFixture git;
  testutil::WriteFile(git.repo + "/dag.json", R"({"nodes":[{"id":"a","prompt":"a"}]})");
  testutil::WriteFile(git.repo + "/.zuv/keep.txt", "mine\n");
  ASSERT_EQ(mkfifo((tools_ / "in").c_str(), 0600), 0);

  base::ProcessSpec spec;
  spec.argv = {
      "sh",         "-c", R"(echo $$ >"$1"; exec "$0" <"$2")", WORKER_BIN, tools_ / "worker.pid",
      tools_ / "in"};
  spec.env = e2e::WorkerEnv(env());
  spec.cwd = git.repo;
  auto done = std::async(std::launch::async,
                         [spec] { return base::RunProcess(base::Context::Background(), spec); });
  int in = open((tools_ / "in").c_str(), O_WRONLY);  // waits for the shell
  ASSERT_GE(in, 0);
  int worker = std::stoi(testutil::ReadFile(tools_ / "worker.pid"));
  AwaitSignalsArmed(worker);
  ASSERT_TRUE(e2e::TerminateAndAwaitCancel(worker));
  const std::string start =
      R"({"cmd":"start","source":{"type":"dagFile","value":"dag.json"}})" "\n";
  ASSERT_EQ(write(in, start.data(), start.size()), static_cast<ssize_t>(start.size()));
  close(in);

  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  base::ProcessResult r = done.get();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(StampsOut(r.out), R"({"message":"context canceled","t":"T","type":"run-error"})" "\n");
  EXPECT_EQ(testutil::ReadFile(git.repo + "/.zuv/keep.txt"), "mine\n");
}

}  // namespace
}  // namespace cmd
