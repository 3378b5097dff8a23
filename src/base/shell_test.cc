#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/shell.h"
#include "testutil/testutil.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(RunShellCommandTest, Outcomes) {
  testutil::TempDir tmp;
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  struct Case {
    const char* name;
    Context ctx;
    std::string command;
    std::string cwd;
    CommandResult want;
  };
  const Case cases[] = {
      {"success keeps both streams untrimmed", Context::Background(),
       "printf ' out \\n'; printf ' err \\n' >&2", tmp.path(),
       {true, 0, " out \n", " err \n", " err \n", 0, false}},
      {"runs in cwd", Context::Background(), "pwd", tmp.path(),
       {true, 0, tmp.path() + "\n", "", "", 0, false}},
      {"exit status without stderr", Context::Background(), "exit 3", tmp.path(),
       {false, 3, "", "exit status 3", "", 0, false}},
      {"blank stderr is replaced", Context::Background(), "echo hi; printf '  \\n' >&2; exit 2",
       tmp.path(), {false, 2, "hi\n", "exit status 2", "  \n", 0, false}},
      {"real stderr stays untrimmed", Context::Background(), "echo ' oops ' >&2; exit 2",
       tmp.path(), {false, 2, "", " oops \n", " oops \n", 0, false}},
      {"killed by a signal", Context::Background(), "kill -TERM $$", tmp.path(),
       {false, -1, "", "signal: terminated", "", SIGTERM, false}},
      {"missing cwd", Context::Background(), "true", tmp / "missing",
       {false, 1, "", "chdir " + (tmp / "missing") + ": no such file or directory", "", 0, false}},
      {"context already cancelled", cancelled, "true", tmp.path(),
       {false, 1, "", "context canceled", "", 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult got = RunShellCommand(c.ctx, c.command, c.cwd, 60s);
    EXPECT_EQ(got.OK, c.want.OK);
    EXPECT_EQ(got.Code, c.want.Code);
    EXPECT_EQ(got.Stdout, c.want.Stdout);
    EXPECT_EQ(got.Stderr, c.want.Stderr);
    EXPECT_EQ(got.captured_stderr, c.want.captured_stderr);
    EXPECT_EQ(got.signal, c.want.signal);
    EXPECT_EQ(got.timed_out, c.want.timed_out);
  }
}

// Background jobs keep the pipes open; the deadline must still end it all.
TEST(RunShellCommandTest, DeadlineEndsCommandAndItsChildren) {
  testutil::TempDir tmp;
  for (const char* command : {"sleep 100", "sleep 100 & wait", "(sleep 100 &); sleep 100"}) {
    SCOPED_TRACE(command);
    auto start = std::chrono::steady_clock::now();
    CommandResult got = RunShellCommand(Context::Background(), command, tmp.path(), 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_FALSE(got.OK);
    EXPECT_EQ(got.Code, -1);
    EXPECT_EQ(got.Stderr, "signal: killed");
    EXPECT_TRUE(got.timed_out);
  }
}

TEST(RunShellCommandTest, CancellationKillsTheCommand) {
  testutil::TempDir tmp;
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    testutil::AwaitFile(tmp / "started");
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  CommandResult got = RunShellCommand(ctx, ": >started; sleep 100 & wait", tmp.path(), 600s);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_FALSE(got.OK);
  EXPECT_EQ(got.Code, -1);
  // The caller stopped it; its own limit did not.
  EXPECT_FALSE(got.timed_out);
}

}  // namespace
}  // namespace base
