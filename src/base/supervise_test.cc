// The supervisor as the worker program runs it: children that leave their
// process group are ended with the child, other supervised children are
// left alone, and the child's exit status comes through unchanged.
#include "base/supervise.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "testutil/testutil.h"

namespace base {
namespace {

using std::chrono::seconds;

bool Gone(int pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// The pids written one a line to `path`.
std::vector<int> PidsIn(const std::string& path) {
  std::vector<int> pids;
  std::ifstream in(path);
  for (int p; in >> p;) pids.push_back(p);
  return pids;
}

class Supervised : public ::testing::Test {
 protected:
  void SetUp() override { SetSupervisor({WORKER_BIN, "__supervise"}); }
  void TearDown() override {
    SetSupervisor({});
    // Whatever a failed test left running goes now.
    for (int pid : PidsIn(pids_)) kill(pid, SIGKILL);
  }
  ProcessResult Run(const std::string& script, const Context& ctx = Context::Background(),
                    std::function<void(std::string_view)> onLine = nullptr) {
    ProcessSpec spec;
    spec.argv = {"sh", "-c", script};
    spec.env = std::vector<std::string>{"PATH=" + std::string(getenv("PATH")), "PIDS=" + pids_};
    spec.supervised = true;
    spec.on_stdout_line = std::move(onLine);
    return RunProcess(ctx, spec);
  }

  testutil::TempDir tmp_;
  std::string pids_ = tmp_ / "pids";
};

// Helpers that try to outlive the child the ways an agent could; each
// records its pid and would run for ten minutes.
constexpr const char* kEscapes[] = {
    "sleep 600 & echo $! >>\"$PIDS\"",
    "setsid sh -c 'echo $$ >>\"$PIDS\"; exec sleep 600' </dev/null >/dev/null 2>&1 &",
    "sh -c 'trap \"\" TERM HUP; sleep 600 & echo $! >>\"$PIDS\"' </dev/null >/dev/null 2>&1",
    "setsid sh -c 'sleep 600 & echo $! >>\"$PIDS\"; wait' </dev/null >/dev/null 2>&1 &",
};

std::string AllEscapes() {
  std::string script;
  for (const char* e : kEscapes) script += std::string(e) + "\n";
  // Wait until every helper has written its pid: the child then exits.
  script += "while [ \"$(wc -l <\"$PIDS\" 2>/dev/null)\" -lt 4 ]; do sleep 0.01; done\n";
  return script;
}

TEST_F(Supervised, NothingTheChildStartedOutlivesIt) {
  ProcessResult r = Run(AllEscapes() + "echo finished");
  EXPECT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "finished\n");
  std::vector<int> started = PidsIn(pids_);
  ASSERT_EQ(started.size(), 4u);
  // The supervisor reaps them all before it exits, so none is even a zombie.
  for (int pid : started) EXPECT_TRUE(Gone(pid)) << pid;
}

TEST_F(Supervised, StoppingTheChildEndsItsDescendantsToo) {
  Context ctx = Context::Background().WithCancel();
  ProcessResult r = Run(AllEscapes() + "echo ready\nexec sleep 600", ctx,
                        [&](std::string_view line) {
                          if (line == "ready") ctx.Cancel();
                        });
  EXPECT_EQ(r.error->Message(), "signal: killed");
  std::vector<int> started = PidsIn(pids_);
  ASSERT_EQ(started.size(), 4u);
  for (int pid : started) EXPECT_TRUE(Gone(pid)) << pid;
}

TEST_F(Supervised, ExitStatusComesThroughAsTheChildsOwn) {
  struct Case {
    const char* script;
    int code;
    int signal;
    const char* error;
  } cases[] = {
      {"exit 0", 0, 0, nullptr},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -SEGV $$", -1, SIGSEGV, "signal: segmentation fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = Run(c.script);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.signal, c.signal);
    if (c.error)
      EXPECT_EQ(r.error->Message(), c.error);
    else EXPECT_FALSE(r.error);
  }
}

// Two supervised children at once, as two nodes' turns: the one that ends
// takes its own helper with it and leaves the other's alone.
TEST_F(Supervised, ParallelChildrenDoNotEndEachOthersProcesses) {
  const std::string go = tmp_ / "go", other_pids = tmp_ / "other";
  ProcessSpec spec;
  spec.argv = {"sh", "-c",
               "setsid sh -c 'exec sleep 600' </dev/null >/dev/null 2>&1 & echo $! >\"$1\"\n"
               "echo ready\n"
               "while [ ! -e \"$2\" ]; do sleep 0.01; done",
               "sh", other_pids, go};
  spec.supervised = true;
  std::promise<void> ready;
  spec.on_stdout_line = [&](std::string_view line) {
    if (line == "ready") ready.set_value();
  };
  auto waiting = std::async(std::launch::async,
                            [&] { return RunProcess(Context::Background(), spec); });
  ASSERT_EQ(ready.get_future().wait_for(seconds(60)), std::future_status::ready);
  int helper = PidsIn(other_pids).at(0);

  ProcessResult first = Run(AllEscapes());
  EXPECT_TRUE(first.ok()) << first.err;
  for (int pid : PidsIn(pids_)) EXPECT_TRUE(Gone(pid)) << pid;
  EXPECT_FALSE(Gone(helper)) << "the other child's helper was killed";

  testutil::WriteFile(go, "");
  ProcessResult second = waiting.get();
  EXPECT_TRUE(second.ok()) << second.err;
  EXPECT_TRUE(Gone(helper));
}

// The supervisor is started with the worker's pid; when that is not its
// parent (the worker died before it got going) it starts nothing.
TEST(Supervisor, StartsNothingForAWorkerThatIsGone) {
  testutil::TempDir tmp;
  const std::string marker = tmp / "ran";
  ProcessSpec spec;
  spec.argv = SupervisedArgv({WORKER_BIN, "__supervise"}, getpid() == 2 ? 3 : 2, "/bin/sh",
                             {"sh", "-c", "touch \"$0\"", marker});
  ProcessResult r = RunProcess(Context::Background(), spec);
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_EQ(r.err, "worker: supervise: the worker is gone\n");
  EXPECT_FALSE(testutil::Exists(marker));
}

TEST(Supervisor, RefusesArgumentsItDoesNotUnderstand) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"12"},
      {"12", "/bin/true", "true"},
      {"x", "/bin/true", "--", "true"},
      {"1", "/bin/true", "--", "true"},
      {std::to_string(getpid()), "/bin/true", "--"},
      {"--sandbox", "--write=/tmp"},
      {"--write=/tmp", std::to_string(getpid()), "/bin/true", "--", "true"},
  };
  for (const auto& args : bad) {
    ProcessSpec spec;
    spec.argv = {WORKER_BIN, "__supervise"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    ProcessResult r = RunProcess(Context::Background(), spec);
    EXPECT_EQ(r.exit_code, 127) << testing::PrintToString(args);
    EXPECT_EQ(r.err,
              "worker: supervise: want [--sandbox [--write=<path>]...] <parent pid> <path> -- "
              "<argv...>\n");
  }
}

}  // namespace
}  // namespace base
