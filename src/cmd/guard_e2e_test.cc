// Whole runs through the built binary against what must never happen to a
// repository: names that git would read as options, a user's branch
// deleted, and two runs working on one repository at once.
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <future>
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

using e2e::AwaitPid;
using e2e::LastLine;
using e2e::StartWorker;
using e2e::StartedWorker;

using Clock = std::chrono::steady_clock;
using e2e::RunWorker;
using e2e::StampsOut;

// Writes <label>.txt, or with FAKE_MODES "<label>=hang" never ends. Every
// turn first records its pid as <PID_DIR>/<label>-<pid>.pid.
const std::string kAgentRunner =
    std::string(WORKER_SOURCE_DIR) + "/src/cmd/testdata/guard_agent.mjs";

// The one result of node `id` in "run-finished".
nlohmann::json ResultOf(const std::string& out, const std::string& id) {
  auto e = nlohmann::json::parse(LastLine(out), nullptr, false);
  if (!e.is_object() || e.value("type", "") != "run-finished") return nullptr;
  for (const auto& r : e["results"])
    if (r.value("id", "") == id) return r;
  return nullptr;
}

std::string RunError(const std::string& message) {
  return nlohmann::json{{"type", "run-error"}, {"t", "T"}, {"message", message}}.dump() + "\n";
}

std::vector<std::string> PidFiles(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).ends_with(".pid")) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

class GuardE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::Sh(tools_.path(), "mkdir pids");
    testutil::WriteFile(git.repo + "/dag.json", R"({"nodes":[{"id":"a","prompt":"a"}]})");
  }
  std::map<std::string, std::optional<std::string>> env(const std::string& modes = "") const {
    return {{"ZUV_AGENT_RUNNER", script}, {"PID_DIR", pid_dir_}, {"FAKE_MODES", modes}};
  }
  e2e::WorkerCall run(std::vector<std::string> flags, const std::string& modes = "") const {
    std::vector<std::string> args = {"run", "--no-pr", "--dag", "dag.json"};
    args.insert(args.end(), flags.begin(), flags.end());
    return {.args = args, .cwd = git.repo, .env = env(modes)};
  }
  e2e::WorkerCall Bridge(const nlohmann::json& opts) const {
    nlohmann::json start = {
        {"cmd", "start"}, {"source", {{"type", "dagFile"}, {"value", "dag.json"}}}, {"opts", opts}};
    return {.stdin_data = start.dump() + "\n", .cwd = git.repo, .env = env()};
  }

  testutil::TempDir tools_;
  std::string script = kAgentRunner;
  std::string pid_dir_ = tools_ / "pids";
  testutil::GitFixture git;
};

// A base or branch prefix that git would read as an option, or that names
// no ref or no remote, ends the run before git is handed it: no fetch runs
// the injected command, no agent starts, nothing is pushed.
TEST_F(GuardE2E, InjectedBaseOrPrefixIsRefusedBeforeGitSeesIt) {
  const std::string pwn = "--upload-pack=touch PWNED;true/x";
  // Every refused base names the flag that fixes it.
  const std::string hint =
      " — pass --base with a branch or commit the repository has (e.g. --base main)";
  const std::string bad_base =
      R"(invalid base "--upload-pack=touch PWNED;true/x": a ref name may not begin with "-")" + hint;
  const std::string bad_prefix =
      R"(invalid branch prefix "--upload-pack=touch PWNED;true/": a branch name may not begin with "-")";
  struct Case {
    std::string name;
    e2e::WorkerCall call;
    std::string error;
    // run: an event and a line on stderr; a dry run: the line only; the
    // bridge: the event only.
    enum { kRun, kDryRun, kBridge } kind;
  } cases[] = {
      {"run --base", run({"--base=" + pwn}), bad_base, Case::kRun},
      {"bridge opts.base", Bridge({{"base", pwn}}), bad_base, Case::kBridge},
      {"run --dry-run --base", run({"--base=" + pwn, "--dry-run"}), bad_base, Case::kDryRun},
      {"run --branch-prefix", run({"--branch-prefix=--upload-pack=touch PWNED;true/"}), bad_prefix,
       Case::kRun},
      {"bridge opts.branchPrefix", Bridge({{"branchPrefix", "--upload-pack=touch PWNED;true/"}}),
       bad_prefix, Case::kBridge},
      {"run --base that is no ref name", run({"--base=ext::sh -c touch% PWNED/main"}),
       R"(invalid base "ext::sh -c touch% PWNED/main": not a valid ref name)" + hint, Case::kRun},
      {"bridge base of no remote", Bridge({{"base", "upstream/main"}}),
       R"(invalid base "upstream/main": "upstream" is no remote of this repository (remotes: origin))" +
           hint,
       Case::kBridge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunWorker(c.call);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(StampsOut(r.out), c.kind == Case::kDryRun ? "" : RunError(c.error));
    EXPECT_EQ(r.err, c.kind == Case::kBridge ? "" : "fatal: " + c.error + "\n");
    EXPECT_EQ(testutil::Sh(git.tmp.path(), "find . -name PWNED"), "");
    EXPECT_EQ(PidFiles(pid_dir_), std::vector<std::string>{});
    EXPECT_EQ(testutil::Sh(git.origin, "git for-each-ref --format='%(refname)'"),
              "refs/heads/main");
  }
}

// A branch of the node's name holding commits the worker did not make is
// left alone: the node fails before any agent turn and says what to do.
TEST_F(GuardE2E, UsersBranchIsKeptAndTheNodeFailsBeforeAnyTurn) {
  testutil::WriteFile(git.repo + "/dag.json", R"({"nodes":[{"id":"feature","prompt":"f"}]})");
  testutil::Sh(git.repo,
               "git checkout -q -b feature && echo mine > mine.txt && git add mine.txt && "
               "git commit -q -m mine && git checkout -q main");
  const std::string tip = testutil::Sh(git.repo, "git rev-parse feature");
  auto r = RunWorker(run({"--branch-prefix="}));

  EXPECT_EQ(r.code, 0) << r.err;
  auto result = ResultOf(r.out, "feature");
  ASSERT_TRUE(result.is_object()) << r.out;
  EXPECT_EQ(result["status"], "failed");
  EXPECT_EQ(result["error"],
            R"(branch "feature" exists and holds commits the worker did not make — delete or )"
            "rename it, or choose another --branch-prefix");
  EXPECT_EQ(PidFiles(pid_dir_), std::vector<std::string>{});
  EXPECT_EQ(testutil::Sh(git.repo, "git rev-parse feature"), tip);
  EXPECT_EQ(testutil::Sh(git.repo, "git worktree list | wc -l | tr -d ' '"), "1");
}

// While one run works on a repository, a second one through `run` or the
// bridge fails at once naming the first one's pid; one asked to wait goes
// on when the first one dies, even by SIGKILL, and replaces the branch the
// dead run had made.
TEST_F(GuardE2E, OneRunPerRepository) {
  StartedWorker first = StartWorker(run({}, "a=hang"), tools_ / "worker.pid");
  ASSERT_GT(first.pid, 0);
  const int agent = AwaitPid(pid_dir_, "a-");
  ASSERT_GT(agent, 0);  // the first run holds the lock and has made its branch

  const std::string held = "another run (pid " + std::to_string(first.pid) +
                           ") is already working here (lock " + git.repo +
                           "/.git/zuv/run.pid) — let it finish, or wait for it with "
                           "--wait-for-lock";
  auto second = RunWorker(run({}));
  EXPECT_EQ(second.code, 1) << second.err;
  EXPECT_EQ(StampsOut(second.out), RunError(held));
  EXPECT_EQ(second.err, "fatal: " + held + "\n");
  auto bridged = RunWorker(Bridge(nlohmann::json::object()));
  EXPECT_EQ(bridged.code, 1) << bridged.err;
  EXPECT_EQ(StampsOut(bridged.out), RunError(held));
  EXPECT_EQ(PidFiles(pid_dir_).size(), 1u);

  testutil::WatchedOutput waiting;
  e2e::WorkerCall patient = run({"--wait-for-lock"});
  patient.stderr_to = &waiting;
  auto third = std::async(std::launch::async, [patient] { return RunWorker(patient); });
  EXPECT_TRUE(waiting.Await("waiting for another run (pid " + std::to_string(first.pid) + ")"))
      << waiting.Str();

  // The first run's agent is left running on purpose: nothing it inherited
  // may keep the lock.
  ASSERT_EQ(kill(first.pid, SIGKILL), 0);
  EXPECT_EQ(first.done.get().signal, SIGKILL);
  const bool over = third.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  kill(agent, SIGKILL);
  ASSERT_TRUE(over) << waiting.Str();
  auto r = third.get();
  EXPECT_EQ(r.code, 0) << waiting.Str();
  auto result = ResultOf(r.out, "a");
  EXPECT_EQ(result["status"], "done") << r.out << waiting.Str();
  EXPECT_EQ(testutil::Sh(git.origin, "git show brelvin/a:a.txt"), "made by a");
  EXPECT_EQ(testutil::ReadFile(git.repo + "/.git/zuv/run.pid"), "");
}

}  // namespace
}  // namespace cmd
