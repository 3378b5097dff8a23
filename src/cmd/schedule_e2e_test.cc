// The schedule daemon through the built binary, with a fake workbook script.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using e2e::RunWorker;
using Clock = std::chrono::steady_clock;

// Each test has its own folder, used as the working directory, where script() puts the workbook
// script in a place the program finds unaided. A test that sets cwd to "/" steps out of reach of
// that lookup.
class ScheduleE2E : public ::testing::Test {
 protected:
  void script(const std::string& js) { testutil::WriteFile(tmp_ / "workbook/headless.mjs", js); }
  e2e::WorkerCall Call(std::vector<std::string> args) {
    args.insert(args.begin(), "schedule");
    return {.args = std::move(args), .cwd = tmp_.path()};
  }
  testutil::TempDir tmp_;
};

TEST_F(ScheduleE2E, OnceLogsTheTrimmedOutput) {
  script("console.log('\\n\\n  fired: ' + process.argv.slice(2).join('|') + '  \\n');\n"
         "console.error('from the script');\n");
  // The positional words do not reach the script, whose only argument is "sweep". Its stderr comes
  // through as written, while its stdout is trimmed on both sides and put into the log line.
  auto r = RunWorker(Call({"--once", "positional", "words"}));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "from the script\nschedule: sweep fired: sweep\n");
}

TEST_F(ScheduleE2E, EmptyOutputLeavesATrailingSpace) {
  script("");
  auto r = RunWorker(Call({"-once"}));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "schedule: sweep \n");
}

TEST_F(ScheduleE2E, FailedSweep) {
  script("console.log('not shown'); process.exit(1);\n");
  auto r = RunWorker(Call({"--once=true"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "schedule: sweep failed: exit status 1\n");
}

// With both set, the flag wins over the environment, and its relative path is read from the
// working directory.
TEST_F(ScheduleE2E, FlagPathAndEnvironment) {
  testutil::WriteFile(tmp_ / "elsewhere/h.mjs", "console.log('flag');\n");
  testutil::WriteFile(tmp_ / "env.mjs", "console.log('env');\n");
  auto by_flag = Call({"--headless", "elsewhere/h.mjs", "--once"});
  by_flag.env["ZUV_HEADLESS_RUNNER"] = tmp_ / "env.mjs";
  EXPECT_EQ(RunWorker(by_flag).err, "schedule: sweep flag\n");
  auto by_env = Call({"--once"});
  by_env.cwd = "/";
  by_env.env["ZUV_HEADLESS_RUNNER"] = tmp_ / "env.mjs";
  EXPECT_EQ(RunWorker(by_env).err, "schedule: sweep env\n");
}

TEST_F(ScheduleE2E, MissingScriptIsFatal) {
  auto c = Call({"--once"});
  c.cwd = "/";
  auto r = RunWorker(c);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "fatal: could not locate workbook/headless.mjs — set ZUV_HEADLESS_RUNNER or pass "
            "--headless\n");
}

TEST_F(ScheduleE2E, RefusedFlags) {
  script("");
  // A bad value, an unknown flag and a request for help all end with 2 and the usage text.
  for (const char* bad : {"--interval=soon", "--nope", "-h"}) {
    auto r = RunWorker(Call({bad}));
    EXPECT_EQ(r.code, 2) << bad;
    EXPECT_NE(r.err.find("Usage of schedule:\n"), std::string::npos) << r.err;
  }
}

TEST_F(ScheduleE2E, MissingNodeFailsEverySweepButTheDaemonGoesOn) {
  script("");
  // With no pause between sweeps, the two failures awaited below come quickly.
  auto c = Call({"--interval", "0"});
  c.env["ZUV_NODE"] = tmp_ / "no-node";
  testutil::WatchedOutput err;
  c.stderr_to = &err;
  // Nothing here cancels the daemon's own context: it is stopped from outside
  // once it has logged two failed sweeps.
  base::Context stop = base::Context::Background().WithCancel();
  auto done = std::async(std::launch::async, [c, stop] { return RunWorker(c, stop); });
  EXPECT_TRUE(err.Await("schedule: sweep failed: ", 2));
  stop.Cancel();
  // Waits until the process has ended, so err is complete and no longer written to when it is
  // read.
  done.get();
  // How many sweeps ran before the stop is not fixed, so only the first line is compared.
  std::string first = err.Str().substr(0, err.Str().find('\n') + 1);
  EXPECT_EQ(first, "schedule: sweep failed: exec: " + base::Quote(tmp_ / "no-node") + ": stat " +
                       tmp_ / "no-node" + ": no such file or directory\n");
}

// The script tells the test who its parent, the worker, is.
const std::string kPidScript =
    std::string(WORKER_SOURCE_DIR) + "/src/cmd/testdata/parent_pid_headless.mjs";

TEST_F(ScheduleE2E, SignalWhileWaitingEndsWithZero) {
  script(testutil::ReadFile(kPidScript));
  // An hour is far beyond the 30 seconds allowed below, so an end within that time must come from
  // the signal and not from the interval running out.
  auto c = Call({"--interval", "3600"});
  c.env["PID_FILE"] = tmp_ / "pid";
  testutil::WatchedOutput err;
  c.stderr_to = &err;
  auto done = std::async(std::launch::async, [c] { return RunWorker(c); });
  // The sweep is logged before the wait begins.
  ASSERT_TRUE(err.Await("schedule: sweep ok\n"));
  // The script ran before its sweep was logged, so the file is there by now.
  int worker = std::stoi(testutil::ReadFile(tmp_ / "pid"));
  auto start = Clock::now();
  ASSERT_EQ(kill(worker, SIGTERM), 0);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(done.get().code, 0);
  // The exact text shows that the signal caused neither another sweep nor a failure line.
  EXPECT_EQ(err.Str(), "schedule: sweep ok\n");
}

}  // namespace
}  // namespace cmd
