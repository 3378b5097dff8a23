// Signals that reach bridge mode before its command has arrived.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "cmd/e2e_runs.h"
#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using Clock = std::chrono::steady_clock;

// True once `pid` blocks SIGTERM, which the worker does when it arms its
// signal context.
bool BlocksSigterm(int pid) {
  auto mask = e2e::ProcStatusField(pid, "SigBlk:", 16);
  return mask && (*mask >> (SIGTERM - 1)) & 1;
}

TEST(SignalE2E, SignalWhileWaitingForTheCommandCancelsWhatFollows) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "agent-runner/index.mjs", "console.log('should not run');\n");
  ASSERT_EQ(mkfifo((tmp / "in").c_str(), 0600), 0);

  base::ProcessSpec spec;
  spec.argv = {"sh", "-c", "echo $$ > pid; exec \"$0\" < in", WORKER_BIN};
  spec.env = e2e::WorkerEnv({});
  spec.cwd = tmp.path();
  auto done = std::async(std::launch::async,
                         [spec] { return base::RunProcess(base::Context::Background(), spec); });

  int in = open((tmp / "in").c_str(), O_WRONLY);  // waits for the shell
  ASSERT_GE(in, 0);
  int worker = std::stoi(testutil::ReadFile(tmp / "pid"));
  e2e::AwaitSignalsArmed(worker);
  ASSERT_TRUE(BlocksSigterm(worker));

  // The first signal cancels; the second finds no one to take it.
  ASSERT_TRUE(e2e::TerminateAndAwaitCancel(worker));
  ASSERT_EQ(kill(worker, SIGINT), 0);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  const std::string command = "{\"cmd\":\"chat\"}\n";
  ASSERT_EQ(write(in, command.data(), command.size()), static_cast<ssize_t>(command.size()));
  close(in);

  base::ProcessResult r = done.get();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(e2e::StampsOut(r.out),
            R"({"message":"failed to launch agent-runner (node )" + (tmp / "agent-runner/index.mjs") +
                R"(): context canceled","t":"T","type":"chat-error"})" + "\n");
}

}  // namespace
}  // namespace cmd
