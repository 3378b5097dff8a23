// Whole runs through the built binary with agents that try to outlast
// their turn: helpers that leave the process group and keep forging a
// passing verdict, a child that holds the output open, a turn that never
// ends, a reply line without end. Nothing an agent started is still there
// when its turn is over, and no turn can keep the worker waiting.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/subprocess.h"
#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using Clock = std::chrono::steady_clock;
using e2e::RunWorker;

// The run's results by node id, from "run-finished" on the last line.
std::map<std::string, nlohmann::json> FinishedResults(const std::string& out) {
  std::map<std::string, nlohmann::json> by_id;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto e = nlohmann::json::parse(line, nullptr, false);
    if (!e.is_object() || e.value("type", "") != "run-finished") continue;
    for (const auto& r : e["results"]) by_id[r.value("id", "")] = r;
  }
  return by_id;
}

std::string Field(const std::map<std::string, nlohmann::json>& results, const std::string& id,
                  const char* key) {
  auto it = results.find(id);
  return it == results.end() ? "(no result)" : it->second.value(key, "");
}

bool Gone(int pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

class Turns : public ::testing::Test {
 protected:
  void SetUp() override { testutil::Sh(tools_.path(), "mkdir pids"); }
  void TearDown() override {
    for (int pid : Helpers()) kill(pid, SIGKILL);  // only if a test failed
  }
  std::map<std::string, std::optional<std::string>> env(const std::string& modes) const {
    return {
        {"ZUV_AGENT_RUNNER", std::string(WORKER_SOURCE_DIR) + "/src/cmd/testdata/turn_agent.mjs"},
        {"PID_DIR", pid_dir_},
        {"TURN_MODES", modes}};
  }
  e2e::WorkerCall Call(const testutil::GitFixture& git, const std::string& modes,
                       std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"run", "--no-pr", "--dag", "dag.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return {.args = args, .cwd = git.repo, .env = env(modes)};
  }
  // Every pid an agent recorded.
  std::vector<int> Helpers() const {
    std::string listed = testutil::Sh(pid_dir_, "cat ./*.pid 2>/dev/null; echo");
    std::vector<int> pids;
    std::istringstream in(listed);
    for (int p; in >> p;) pids.push_back(p);
    return pids;
  }
  std::vector<int> Survivors() const {
    std::vector<int> alive;
    for (int pid : Helpers())
      if (!Gone(pid)) alive.push_back(pid);
    return alive;
  }

  testutil::TempDir tools_;
  std::string pid_dir_ = tools_ / "pids";
};

constexpr char kReviewed[] =
    R"({"nodes":[{"id":"a","prompt":"a","verify":{"reviewer":"check it"}}]})";

// The implementing turn leaves two helpers forging a passing verdict; both
// are gone before the reviewer's turn, whose failing verdict stands.
TEST_F(Turns, HelpersForgingAVerdictDoNotOutliveTheTurn) {
  testutil::GitFixture git;
  testutil::WriteFile(git.repo + "/dag.json", kReviewed);
  auto r = RunWorker(Call(git, "a=forge"));

  EXPECT_EQ(r.code, 0) << r.err;
  auto results = FinishedResults(r.out);
  EXPECT_EQ(Field(results, "a", "status"), "verify-failed") << r.out;
  EXPECT_EQ(Helpers().size(), 2u);
  EXPECT_EQ(Survivors(), std::vector<int>{});
}

// Two nodes at once: one turn ending takes its own helper with it and not
// the other's, which the other turn sees still alive.
TEST_F(Turns, ParallelTurnsLeaveEachOthersProcessesAlone) {
  testutil::GitFixture git;
  testutil::WriteFile(git.repo + "/dag.json",
                      R"({"nodes":[{"id":"a","prompt":"a"},{"id":"b","prompt":"b"}]})");
  auto r = RunWorker(Call(git, "a=wait-for-peer:b,b=peer:a"));

  EXPECT_EQ(r.code, 0) << r.err;
  auto results = FinishedResults(r.out);
  EXPECT_EQ(Field(results, "a", "status"), "done") << r.out << r.err;
  EXPECT_EQ(Field(results, "b", "status"), "done");
  EXPECT_EQ(testutil::ReadFile(pid_dir_ + "/a-saw"), "alive");
  EXPECT_EQ(Survivors(), std::vector<int>{});
}

// The runner reports and exits while a child deaf to SIGTERM holds its
// output: the node is done and the child gone.
TEST_F(Turns, ARunnerThatExitsIsNotHeldUpByItsChild) {
  testutil::GitFixture git;
  testutil::WriteFile(git.repo + "/dag.json", R"({"nodes":[{"id":"a","prompt":"a"}]})");
  auto r = RunWorker(Call(git, "a=linger"));

  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Field(FinishedResults(r.out), "a", "status"), "done") << r.out << r.err;
  EXPECT_EQ(Helpers().size(), 1u);
  EXPECT_EQ(Survivors(), std::vector<int>{});
}

// A turn that never ends and one whose reply line never ends are agent
// errors, whether the run comes from the command line or a bridge.
TEST_F(Turns, EndlessTurnsAreAgentErrors) {
  struct Case {
    const char* name;
    const char* mode;
    bool bridge;
    const char* error;
  } cases[] = {
      {"time limit, run", "a=hang", false, "agent turn exceeded the 0.6s time limit"},
      {"time limit, bridge", "a=hang", true, "agent turn exceeded the 0.6s time limit"},
      {"reply line over 16 MiB", "a=flood", false, "agent-runner reply line longer than 16 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::GitFixture git;
    testutil::WriteFile(git.repo + "/dag.json", R"({"nodes":[{"id":"a","prompt":"a"}]})");
    // The flood is ended by the line cap alone, however slow the machine.
    const bool timed = std::string_view(c.mode) == "a=hang";
    e2e::WorkerCall run = Call(
        git, c.mode,
        timed ? std::vector<std::string>{"--turn-timeout", "0.01"} : std::vector<std::string>{});
    if (c.bridge) {
      run.args = {};
      run.stdin_data = R"({"cmd":"start","source":{"type":"dagFile","value":"dag.json"},)"
                       R"("opts":{"turnTimeoutMin":0.01}})"
                       "\n";
    }
    auto r = RunWorker(run);
    EXPECT_EQ(r.code, 0) << r.err;
    auto results = FinishedResults(r.out);
    EXPECT_EQ(Field(results, "a", "status"), "failed") << r.out;
    EXPECT_EQ(Field(results, "a", "error"), c.error);
  }
}

// A worker killed outright mid-turn still takes the turn's helpers with it:
// its supervisor hears of the death and ends them.
TEST_F(Turns, HelpersDoNotOutliveAKilledWorker) {
  testutil::GitFixture git;
  testutil::WriteFile(git.repo + "/dag.json", R"({"nodes":[{"id":"a","prompt":"a"}]})");
  const std::string worker_pid = tools_ / "worker.pid";
  base::ProcessSpec spec;
  spec.argv = {"sh", "-c", R"(echo $$ >"$0.tmp" && mv "$0.tmp" "$0" && exec "$@")", worker_pid,
               WORKER_BIN, "run", "--no-pr", "--dag", "dag.json"};
  spec.env = e2e::WorkerEnv(env("a=forge-hang"));
  spec.cwd = git.repo;
  auto done = std::async(std::launch::async,
                         [spec] { return base::RunProcess(base::Context::Background(), spec); });
  auto until = Clock::now() + std::chrono::seconds(60);
  while (Helpers().size() < 2 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Helpers().size(), 2u);
  ASSERT_EQ(kill(std::stoi(testutil::ReadFile(worker_pid)), SIGKILL), 0);
  EXPECT_EQ(done.get().signal, SIGKILL);

  until = Clock::now() + std::chrono::seconds(60);
  while (!Survivors().empty() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Survivors(), std::vector<int>{});
}

}  // namespace
}  // namespace cmd
