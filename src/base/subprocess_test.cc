#include "base/subprocess.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace base {
namespace {

using std::chrono::steady_clock;

ProcessResult Sh(const Context& ctx, const std::string& script) {
  ProcessSpec spec;
  spec.argv = {"sh", "-c", script};
  return RunProcess(ctx, spec);
}

TEST(SubprocessTest, CapturesBothStreamsAndExitStatus) {
  ProcessResult r = Sh(Context::Background(), "echo out; echo err >&2; exit 3");
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.error->Message(), "exit status 3");
  EXPECT_TRUE(Sh(Context::Background(), "true").ok());
}

TEST(SubprocessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  ProcessResult r = Sh(Context::Background(),
                       "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; "
                       "head -c 1000000 /dev/zero");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), 4000000u);
  EXPECT_EQ(r.err.size(), 3000000u);
}

TEST(SubprocessTest, StdinLinesAndStderrPassThrough) {
  ProcessSpec spec;
  spec.argv = {"sh", "-c", "cat; printf 'tail-without-newline'; echo warn >&2"};
  spec.stdin_data = std::string(200000, 'x') + "\nsecond\n";
  std::vector<std::string> lines;
  spec.on_stdout_line = [&](std::string_view l) { lines.emplace_back(l); };
  StringOutput err;
  spec.stderr_to = &err;
  ProcessResult r = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(r.ok()) << r.error->Message();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), 200000u);
  EXPECT_EQ(lines[1], "second");
  EXPECT_EQ(lines[2], "tail-without-newline");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(err.Str(), "warn\n");
}

TEST(SubprocessTest, StartFailuresAreReportedLikeExec) {
  ProcessSpec spec;
  spec.argv = {"no-such-program-xyz"};
  EXPECT_EQ(RunProcess(Context::Background(), spec).error->Message(),
            "exec: \"no-such-program-xyz\": executable file not found in $PATH");
  spec.argv = {"sh", "-c", "true"};
  spec.cwd = "/no/such/dir";
  ProcessResult r = RunProcess(Context::Background(), spec);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error->Message(), "chdir /no/such/dir: no such file or directory");
  Context done = Context::Background().WithCancel();
  done.Cancel();
  r = Sh(done, "touch /tmp/should-not-exist-worker");
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error->Message(), "context canceled");
}

TEST(SubprocessTest, EnvironmentGivenOrInherited) {
  ProcessSpec spec;
  spec.argv = {"/usr/bin/env"};
  spec.env = std::vector<std::string>{};
  EXPECT_EQ(RunProcess(Context::Background(), spec).out, "");
  spec.env = std::vector<std::string>{"A=1"};
  EXPECT_EQ(RunProcess(Context::Background(), spec).out, "A=1\n");
  setenv("WORKER_SUBPROCESS_TEST", "yes", 1);
  spec.env.reset();
  EXPECT_NE(RunProcess(Context::Background(), spec).out.find("WORKER_SUBPROCESS_TEST=yes"),
            std::string::npos);
}

TEST(SubprocessTest, DeadlineKillsTheWholeGroupPromptly) {
  // The background sleep keeps the output pipe open; only a group kill ends it.
  auto start = steady_clock::now();
  // The deadline leaves a loaded machine time to print "started".
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(2));
  ProcessResult r = Sh(ctx, "sleep 30 & echo started; wait");
  auto took = steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(r.out, "started\n");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.error->Message(), "signal: killed");
}

TEST(SubprocessTest, CancelFromAnotherThreadKillsChild) {
  Context ctx = Context::Background().WithCancel();
  std::promise<void> running;
  std::jthread canceller([&, started = running.get_future()] {
    started.wait_for(std::chrono::seconds(60));  // the child's first line
    ctx.Cancel();
  });
  ProcessSpec spec;
  spec.argv = {"sh", "-c", "echo started; exec sleep 30"};
  bool told = false;
  spec.on_stdout_line = [&](std::string_view) {
    if (!std::exchange(told, true)) running.set_value();
  };
  auto start = steady_clock::now();
  ProcessResult r = RunProcess(ctx, spec);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.signal, SIGKILL);
}

// A stopped child may be left time to finish, then hears SIGTERM and may
// clean up; one that ignores it is killed when the grace is over.
TEST(SubprocessTest, GraceLetsAStoppedChildCleanUp) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds finish;
    milliseconds grace;
    const char* script;
    int signal;
    int code;
    const char* left;  // what the child wrote
  } cases[] = {
      {"no grace", milliseconds(0), milliseconds(0),
       "trap 'echo cleaned; exit 7' TERM; echo ready; while :; do sleep 0.05; done", SIGKILL, -1,
       "ready\n"},
      {"grace", milliseconds(0), milliseconds(5000),
       "trap 'echo cleaned; exit 7' TERM; echo ready; while :; do sleep 0.05; done", 0, 7,
       "ready\ncleaned\n"},
      {"TERM ignored", milliseconds(0), milliseconds(300),
       "trap '' TERM; echo ready; while :; do sleep 0.05; done", SIGKILL, -1, "ready\n"},
      {"finishes within its time", milliseconds(5000), milliseconds(300),
       "trap 'echo cleaned; exit 7' TERM; echo ready; sleep 0.3; echo finished", 0, 0,
       "ready\nfinished\n"},
      {"does not finish in time", milliseconds(200), milliseconds(5000),
       "trap 'echo cleaned; exit 7' TERM; echo ready; while :; do sleep 0.05; done", 0, 7,
       "ready\ncleaned\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = Context::Background().WithCancel();
    ProcessSpec spec;
    spec.argv = {"sh", "-c", c.script};
    spec.finish_grace = c.finish;
    spec.term_grace = c.grace;
    std::string seen;
    spec.on_stdout_line = [&](std::string_view l) {
      seen += std::string(l) + "\n";
      if (l == "ready") ctx.Cancel();
    };
    auto start = steady_clock::now();
    ProcessResult r = RunProcess(ctx, spec);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(seen, c.left);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.exit_code, c.code);
  }
}

// A child that exits while something it started, deaf to SIGTERM, holds its
// output open: the output is drained a little while, then the group is
// killed and the child's own status returned, supervisor or not.
TEST(SubprocessTest, ExitedChildIsNotHeldUpByWhatHoldsItsOutput) {
  ProcessSpec spec;
  spec.argv = {"sh", "-c", "sh -c 'trap \"\" TERM; exec sleep 600' & echo $!; echo done"};
  ProcessResult r = RunProcess(Context::Background(), spec);
  EXPECT_TRUE(r.ok()) << r.err;
  ASSERT_TRUE(r.out.ends_with("done\n")) << r.out;
  int holder = std::stoi(r.out);
  // Killed with its group, and reaped by its new parent at some point.
  bool killed = false;
  for (int i = 0; i < 600 && !killed; ++i) {
    std::ifstream stat("/proc/" + std::to_string(holder) + "/stat");
    std::string line;
    killed = !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
    if (!killed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(killed);
}

// Output past what is kept costs no memory: a line over the limit ends the
// child and the lines before it are all that is handed on; captured
// streams keep only their tail.
TEST(SubprocessTest, OutputBeyondTheLimitsIsDropped) {
  ProcessSpec lines;
  // Without the limit this child would print for ever.
  lines.argv = {"sh", "-c", "echo first; yes | tr -d '\\n'"};
  lines.max_line = 1 << 20;
  std::vector<std::string> seen;
  lines.on_stdout_line = [&](std::string_view l) { seen.emplace_back(l.substr(0, 10)); };
  ProcessResult r = RunProcess(Context::Background(), lines);
  EXPECT_TRUE(r.line_too_long);
  EXPECT_EQ(r.error->Message(), "output line longer than 1048576 bytes");
  EXPECT_EQ(seen, std::vector<std::string>{"first"});

  ProcessSpec tail;
  tail.argv = {"sh", "-c",
               "head -c 5000000 /dev/zero | tr '\\0' a; echo END; "
               "head -c 3000000 /dev/zero | tr '\\0' b >&2; echo ERR >&2"};
  tail.keep_tail = 1000;
  r = RunProcess(Context::Background(), tail);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, std::string(996, 'a') + "END\n");
  EXPECT_EQ(r.err, std::string(996, 'b') + "ERR\n");
}

std::set<int> OpenFds(const std::string& listing) {
  std::set<int> fds;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) fds.insert(std::stoi(line));
  return fds;
}

TEST(SubprocessTest, ChildGetsNoExtraDescriptorsAndDefaultSignals) {
  // Descriptors the worker makes (pipes, the context's wake pipe) never reach
  // a child; only what the test process itself inherited may.
  Context ctx = Context::Background().WithCancel();
  std::string mine;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    mine += e.path().filename().string() + "\n";
  std::set<int> parent = OpenFds(mine);
  ProcessResult r = Sh(ctx, "ls /proc/$$/fd");
  ASSERT_TRUE(r.ok());
  for (int fd : OpenFds(r.out)) {
    if (fd <= 2) continue;
    EXPECT_TRUE(parent.count(fd)) << "leaked descriptor " << fd;
    EXPECT_NE(fd, ctx.WakeFd());
  }
  // SIGPIPE is ignored in the worker but default in children.
  r = Sh(Context::Background(), "yes | head -n 1");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "y\n");
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// A held stdin stays open after the data, and its end is the first request
// to stop: a child that stops on it ends on its own, before any signal.
TEST(SubprocessTest, HeldStdinClosesWhenTheChildIsToStop) {
  ProcessSpec spec;
  spec.argv = {"sh", "-c", "read first; echo \"got $first\"; cat >/dev/null; echo input ended"};
  spec.stdin_data = "description\n";
  spec.hold_stdin = true;
  spec.finish_grace = std::chrono::seconds(30);
  spec.term_grace = std::chrono::seconds(30);
  Context ctx = Context::Background().WithCancel();
  std::vector<std::string> lines;
  bool ended_after_stop = false;
  spec.on_stdout_line = [&](std::string_view l) {
    lines.emplace_back(l);
    // The child has read its line and now waits on the held input.
    if (l == "got description") ctx.Cancel();
    if (l == "input ended") ended_after_stop = ctx.Done();
  };
  ProcessResult r = RunProcess(ctx, spec);
  EXPECT_EQ(r.exit_code, 0) << (r.error ? r.error->Message() : "");
  EXPECT_EQ(lines, (std::vector<std::string>{"got description", "input ended"}));
  EXPECT_TRUE(ended_after_stop) << "the input ended before the child was asked to stop";
}

}  // namespace
}  // namespace base
