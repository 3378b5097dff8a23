// Nodes run through a launcher (--node-exec) with the built binary, real
// git and a local bare origin: a launcher run leaves origin as a local run
// does and tells the same story; a launcher that cannot start or ends
// without a result fails its node with what it said; a cancelled run stops
// the node behind the launcher. With a Slurm cluster on this machine
// (scripts/slurm.sh), the same through srun.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cmd/e2e_runs.h"
#include "cmd/e2e_support.h"
#include "launch/node_job.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using e2e::ResultsOf;
using e2e::StatusOf;

const std::vector<std::string> kIds = {"a", "b", "c", "d", "e", "f"};

// Two branches from a, merged in d, a gated e after it, and f on its own.
std::string SixNodes() {
  return nlohmann::json{
      {"nodes",
       {{{"id", "a"}, {"prompt", "make a"}},
        {{"id", "b"}, {"prompt", "make b"}, {"dependsOn", {"a"}}},
        {{"id", "c"}, {"prompt", "make c"}, {"dependsOn", {"a"}}},
        {{"id", "d"}, {"prompt", "make d"}, {"dependsOn", {"b", "c"}}},
        {{"id", "e"},
         {"prompt", "make e"},
         {"dependsOn", {"d"}},
         {"verify", {{"command", "test -f b.txt && test -f c.txt && test -f e.txt"}}}},
        {{"id", "f"}, {"prompt", "make f"}, {"verify", {{"command", "test -f f.txt"}}}}}}}
      .dump();
}

// Whether this machine has a Slurm cluster to run on; where it must (CI),
// its absence is a failure rather than a skip.
bool SlurmUsable() {
  if (testutil::ShStatus("/", "command -v srun >/dev/null && sinfo -h >/dev/null 2>&1") == 0)
    return true;
  const char* required = std::getenv("ZUV_REQUIRE_SLURM");
  if (required && std::string(required) == "1") ADD_FAILURE() << "no usable Slurm cluster here";
  return false;
}

class LauncherE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::Sh(tools_.path(), "mkdir pids cache");
    testutil::WriteFile(git.repo + "/dag.json", SixNodes());
  }
  e2e::WorkerCall Call(const std::string& prefix, std::vector<std::string> flags,
                       const std::string& hang = "") const {
    std::vector<std::string> args = {"run",          "--no-pr",         "--dag",
                                     "dag.json",     "--branch-prefix", prefix,
                                     "--node-cache", tools_ / "cache"};
    args.insert(args.end(), flags.begin(), flags.end());
    return {.args = args, .cwd = git.repo, .env = e2e::RecordingAgentEnv(tools_.path(), hang)};
  }
  std::string Tree(const std::string& branch) {
    return testutil::Sh(git.repo, "git --git-dir=" + git.origin + " rev-parse " + branch +
                                      "^{tree} 2>/dev/null || echo none");
  }
  // Every node's status, and whether its tree on origin is the local run's.
  void ExpectSameAsLocal(const e2e::WorkerRun& remote, const std::string& prefix) {
    auto results = ResultsOf(remote.out);
    for (const std::string& id : kIds) {
      SCOPED_TRACE(id);
      EXPECT_EQ(StatusOf(results, id), "done") << remote.err;
      EXPECT_EQ(Tree(prefix + id), Tree("local/" + id));
      EXPECT_NE(Tree(prefix + id), "none");
    }
  }

  // A description of one node "id", as a run would send it.
  launch::NodeJob Job(const std::string& id) const {
    launch::NodeJob job;
    job.node.ID = job.node.Title = id;
    job.node.Prompt = "make " + id;
    job.remote = git.origin;
    job.options.Base = "origin/main";
    job.options.BranchPrefix = "hand/";
    job.model_worker = job.model_reviewer = "m";
    return job;
  }

  testutil::TempDir tools_;
  testutil::GitFixture git;
};

// The whole stream, stamps masked and the branch prefix made the same: one
// node at a time, a launcher run and a local run must say the same thing.
TEST_F(LauncherE2E, GivesTheSameBranchesAndEventsAsALocalRun) {
  auto local = e2e::RunWorker(Call("local/", {"--max-parallel", "1"}));
  ASSERT_EQ(local.code, 0) << local.err;
  auto launched = e2e::RunWorker(Call("remote/", {"--max-parallel", "1", "--node-exec", "{}"}));
  ASSERT_EQ(launched.code, 0) << launched.err;
  ExpectSameAsLocal(launched, "remote/");
  auto normal = [](std::string out) {
    out = e2e::StampsOut(std::move(out));
    for (size_t at = out.find("remote/"); at != std::string::npos; at = out.find("remote/", at))
      out.replace(at, 7, "local/");
    return out;
  };
  EXPECT_EQ(normal(launched.out), normal(local.out));
  // The nodes ran in the clone cache, not in the repository; the run's own
  // branches stand where a local run leaves them.
  EXPECT_EQ(testutil::Sh(git.repo, "git rev-parse remote/e"),
            testutil::Sh(git.repo, "git --git-dir=" + git.origin + " rev-parse remote/e"));
  EXPECT_EQ(testutil::Sh(git.repo, "git worktree list | grep -c remote/ || true"), "0");
  // A repository this small keeps no pool, in the clone cache as here.
  EXPECT_EQ(testutil::Sh(tools_ / "cache", "find . -maxdepth 2 -name .pool | wc -l"), "0");
}

TEST_F(LauncherE2E, ResumeAfterALauncherRunReusesEveryNode) {
  auto first = e2e::RunWorker(Call("remote/", {"--node-exec", "{}"}));
  ASSERT_EQ(StatusOf(ResultsOf(first.out), "e"), "done") << first.err;
  testutil::Sh(tools_.path(), "rm -f calls");
  auto again = e2e::RunWorker(Call("remote/", {"--node-exec", "{}", "--resume"}));
  EXPECT_EQ(StatusOf(ResultsOf(again.out), "e"), "done") << again.err;
  EXPECT_FALSE(testutil::Exists(tools_ / "calls")) << testutil::ReadFile(tools_ / "calls");
}

TEST_F(LauncherE2E, ALauncherThatFailsFailsItsNodeWithWhatItSaid) {
  struct Case {
    std::string exec;
    std::string error;
  } cases[] = {
      {"no-such-launcher {}",
       "node launcher \"no-such-launcher\" ended without a node result (exec: "
       "\"no-such-launcher\": executable file not found in $PATH)"},
      {"sh -c 'echo node {id} refused >&2; exit 3'",
       "node launcher \"sh\" ended without a node result (exit status 3): node a refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec);
    auto run = e2e::RunWorker(Call("remote/", {"--node-exec", c.exec}));
    EXPECT_EQ(run.code, 0) << run.err;
    auto results = ResultsOf(run.out);
    EXPECT_EQ(StatusOf(results, "a"), "failed");
    EXPECT_EQ(e2e::ErrorOf(results, "a"), c.error);
    EXPECT_EQ(StatusOf(results, "d"), "skipped");
  }
}

// worker node on its own, as a person would try it: a description in a
// file, no launcher.
TEST_F(LauncherE2E, WorkerNodeRunsADescribedNodeByItself) {
  launch::NodeJob job = Job("solo");
  e2e::WorkerCall c = Call("unused/", {});
  c.args = {"node", "--cache", tools_ / "cache"};
  c.stdin_data = launch::EncodeNodeJob(job);  // no line feed: the file just ends
  auto run = e2e::RunWorker(c);
  EXPECT_EQ(run.code, 0) << run.err;
  auto result = nlohmann::json::parse(e2e::LastLine(run.out));
  EXPECT_EQ(result["type"], "node-result");
  EXPECT_EQ(result["status"], "done") << run.err;
  EXPECT_EQ(result["commit"],
            testutil::Sh(git.repo, "git --git-dir=" + git.origin + " rev-parse hand/solo"));

  c.stdin_data = "{\"version\":1}";
  auto refused = e2e::RunWorker(c);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "fatal: node description: node, remote, options and models are missing\n");
  EXPECT_EQ(refused.out, "");
}

// A rerun node whose local branch the first run already brought home is
// brought home again, and the run ends.
TEST_F(LauncherE2E, ResumeAfterEditingANodeEnds) {
  auto first = e2e::RunWorker(Call("remote/", {"--node-exec", "env {}"}));
  ASSERT_EQ(StatusOf(ResultsOf(first.out), "e"), "done") << first.err;
  std::string dag = SixNodes();
  dag.replace(dag.find("make b"), 6, "make b again");
  testutil::WriteFile(git.repo + "/dag.json", dag);
  auto again = e2e::RunWorker(Call("remote/", {"--node-exec", "env {}", "--resume"}),
                              base::Context::Background().WithTimeout(std::chrono::minutes(3)));
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(StatusOf(ResultsOf(again.out), "b"), "done") << again.err;
  EXPECT_EQ(again.err.find("left as it was"), std::string::npos) << again.err;
  EXPECT_EQ(testutil::Sh(git.repo, "git rev-parse remote/b"),
            testutil::Sh(git.repo, "git --git-dir=" + git.origin + " rev-parse remote/b"));
}

// Two runs' nodes on one machine share a clone; each starts from the
// commit its run pinned for the parent, whatever the other pinned for the
// same branch, and neither moves a branch in the shared clone.
TEST_F(LauncherE2E, NodesSharingAClonesStartFromTheirOwnPinnedCommits) {
  testutil::Sh(git.repo,
               "git checkout -q -b p/a && echo 1 > a.txt && git add a.txt && git commit -qm a1 && "
               "echo 2 > a.txt && git commit -qam a2 && git push -q origin p/a && "
               "git checkout -q main");
  const std::string older = testutil::Sh(git.repo, "git rev-parse p/a~1");
  const std::string newer = testutil::Sh(git.repo, "git rev-parse p/a");
  auto describe = [&](const std::string& id, const std::string& parent_commit) {
    launch::NodeJob job = Job(id);
    job.parentBranches = {"p/a"};
    job.parent_commits = {parent_commit};
    e2e::WorkerCall c = Call("unused/", {});
    c.args = {"node", "--cache", tools_ / "cache"};
    c.stdin_data = launch::EncodeNodeJob(job) + "\n";
    return c;
  };
  auto one = std::async(std::launch::async, [&] { return e2e::RunWorker(describe("c1", older)); });
  auto two = e2e::RunWorker(describe("c2", newer));
  auto first = one.get();
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(two.code, 0) << two.err;
  const std::string origin = "git --git-dir=" + git.origin;
  EXPECT_EQ(testutil::Sh(git.repo, origin + " rev-parse hand/c1~1"), older) << first.err;
  EXPECT_EQ(testutil::Sh(git.repo, origin + " rev-parse hand/c2~1"), newer) << two.err;
  EXPECT_EQ(testutil::Sh(tools_ / "cache",
                         "for c in */; do git -C \"$c\" for-each-ref refs/heads/p/; done"),
            "");
}

// A description from elsewhere is held to the checks a run makes on its
// own flags before git sees any of it.
TEST_F(LauncherE2E, WorkerNodeRefusesNamesGitCouldMisread) {
  struct Case {
    std::function<void(launch::NodeJob&)> edit;
    std::string error;
  } cases[] = {
      {[](launch::NodeJob& j) { j.options.Base = "--output=/tmp/x"; },
       "invalid base \"--output=/tmp/x\": a ref name may not begin with \"-\""},
      {[](launch::NodeJob& j) { j.options.BranchPrefix = "-x/"; },
       "invalid branch prefix \"-x/\": a branch name may not begin with \"-\""},
      {[](launch::NodeJob& j) { j.parentBranches = {"a..b"}; },
       "invalid branch \"a..b\": not a valid branch name"},
      {[](launch::NodeJob& j) { j.remote = "--upload-pack=touch /tmp/x"; },
       "node description: invalid remote \"--upload-pack=touch /tmp/x\""},
  };
  for (const Case& c : cases) {
    launch::NodeJob job = Job("solo");
    c.edit(job);
    SCOPED_TRACE(c.error);
    e2e::WorkerCall call = Call("unused/", {});
    call.args = {"node", "--cache", tools_ / "cache"};
    call.stdin_data = launch::EncodeNodeJob(job) + "\n";
    auto run = e2e::RunWorker(call);
    EXPECT_EQ(run.code, 0);
    auto result = nlohmann::json::parse(e2e::LastLine(run.out));
    EXPECT_EQ(result["status"], "failed");
    EXPECT_EQ(result.value("error", ""), c.error);
  }
  EXPECT_EQ(testutil::Sh(tools_ / "cache", "ls"), "");

  // Without a home there is no private place for the clones: never a
  // shared folder anyone could plant one in.
  launch::NodeJob job = Job("solo");
  e2e::WorkerCall homeless = Call("unused/", {});
  homeless.args = {"node"};
  homeless.env["HOME"] = std::nullopt;
  homeless.env["XDG_CACHE_HOME"] = std::nullopt;
  homeless.stdin_data = launch::EncodeNodeJob(job) + "\n";
  auto run = e2e::RunWorker(homeless);
  auto result = nlohmann::json::parse(e2e::LastLine(run.out));
  EXPECT_EQ(result.value("error", ""),
            "HOME is not set (or not an absolute path), so there is no clone cache folder: pass "
            "--cache <folder>")
      << run.err;
}

// When the orderly stop is itself held up (here a launcher that ignores
// both the end of its stdin and SIGTERM), a second signal ends the run at
// once and says what it left undone.
TEST_F(LauncherE2E, ASecondSignalEndsTheRunAtOnce) {
  const std::string pids = tools_ / "pids";
  const std::string stuck = "sh -c 'trap \"\" TERM; echo $$ > " + pids +
                            "/launcher-{id}.tmp && mv " + pids + "/launcher-{id}.tmp " + pids +
                            "/launcher-{id}.pid; exec sleep 600'";
  auto worker = e2e::StartWorker(Call("stuck/", {"--node-exec", stuck}), pids + "/worker");
  ASSERT_GT(worker.pid, 0);
  const int launcher = e2e::AwaitPid(pids, "launcher-");
  ASSERT_GT(launcher, 0);
  e2e::AwaitSignalsArmed(worker.pid);
  ASSERT_EQ(kill(worker.pid, SIGTERM), 0);
  e2e::AwaitSigtermTaken(worker.pid);
  ASSERT_EQ(kill(worker.pid, SIGTERM), 0);
  base::ProcessResult r = worker.done.get();
  testutil::Sh(pids, "for f in launcher-*.pid; do kill -9 -$(cat $f) 2>/dev/null; done; true");
  EXPECT_EQ(r.exit_code, 128 + SIGTERM) << r.err;
  EXPECT_NE(r.err.find("worker: a second signal: stopped at once; left undone: nodes still "
                       "running were not waited for or recorded"),
            std::string::npos)
      << r.err;
}

// A launched node commits as the run's repository names its author, not as
// the configuration of the machine it runs on.
TEST_F(LauncherE2E, LaunchedNodesCommitAsTheRunsRepository) {
  testutil::WriteFile(tools_ / "elsewhere.gitconfig",
                      "[user]\n\tname = Launching Machine\n\temail = far@example.net\n");
  testutil::WriteFile(git.repo + "/one.json", R"({"nodes":[{"id":"a","prompt":"make a"}]})");
  e2e::WorkerCall c = Call("launched/", {"--node-exec", "{}"});
  c.args[3] = "one.json";
  c.env["GIT_CONFIG_GLOBAL"] = tools_ / "elsewhere.gitconfig";
  auto run = e2e::RunWorker(c);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(testutil::Sh(git.repo, "git --git-dir=" + git.origin +
                                       " log -1 --format='%an <%ae>, %cn <%ce>' launched/a"),
            "Test <test@example.com>, Test <test@example.com>");
}

TEST_F(LauncherE2E, RefusesATemplateItCannotSplit) {
  auto run = e2e::RunWorker(Call("remote/", {"--node-exec", "srun 'oops {}"}));
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("fatal: --node-exec: unterminated ' quote"), std::string::npos) << run.err;
}

// Stopping the run stops the node behind the launcher: its agent ends, its
// worktree in the clone cache goes, and the node fails as cancelled.
void ExpectCancelStopsTheNode(const e2e::WorkerCall& c, const std::string& pids,
                              const std::string& cache) {
  auto worker = e2e::StartWorker(c, pids + "/worker");
  ASSERT_GT(worker.pid, 0);
  int agent = e2e::AwaitPid(pids, "a-");
  ASSERT_GT(agent, 0) << "the agent of a never started";
  e2e::AwaitSignalsArmed(worker.pid);
  ASSERT_EQ(kill(worker.pid, SIGTERM), 0);
  base::ProcessResult r = worker.done.get();
  auto results = ResultsOf(r.out);
  EXPECT_EQ(StatusOf(results, "a"), "failed") << r.err;
  EXPECT_EQ(e2e::ErrorOf(results, "a"), "run cancelled");
  EXPECT_EQ(StatusOf(results, "e"), "skipped");
  EXPECT_NE(kill(agent, 0), 0) << "the agent outlived the run";
  // Only the clone itself and idle pooled worktrees stay registered.
  EXPECT_EQ(testutil::Sh(cache,
                         "for c in */; do git -C \"$c\" worktree list --porcelain; done "
                         "| grep '^worktree ' | grep -v '/.pool/idle-' | wc -l"),
            "1")
      << testutil::Sh(cache, "for c in */; do git -C \"$c\" worktree list; done") << r.err;
}

TEST_F(LauncherE2E, CancellingTheRunStopsTheNodeBehindTheLauncher) {
  ExpectCancelStopsTheNode(Call("remote/", {"--node-exec", "{}"}, "a"), tools_ / "pids",
                           tools_ / "cache");
}

TEST_F(LauncherE2E, OnSlurm) {
  if (!SlurmUsable()) GTEST_SKIP() << "no Slurm cluster (scripts/slurm.sh start)";
  auto local = e2e::RunWorker(Call("local/", {}));
  ASSERT_EQ(local.code, 0) << local.err;
  const std::string srun = "srun --ntasks=1 --quiet --job-name=node-{id} {}";
  auto launched = e2e::RunWorker(Call("slurm/", {"--max-parallel", "3", "--node-exec", srun}));
  ASSERT_EQ(launched.code, 0) << launched.err;
  ExpectSameAsLocal(launched, "slurm/");

  auto refused = e2e::RunWorker(Call("slurm-bad/", {"--node-exec", "srun --partition=nowhere {}"}));
  auto results = ResultsOf(refused.out);
  EXPECT_EQ(StatusOf(results, "a"), "failed") << refused.err;
  EXPECT_TRUE(
      e2e::ErrorOf(results, "a").starts_with("node launcher \"srun\" ended without a node result"))
      << e2e::ErrorOf(results, "a");

  testutil::Sh(tools_.path(), "rm -rf cache && mkdir cache");
  ExpectCancelStopsTheNode(Call("slurm-cancel/", {"--node-exec", srun}, "a"), tools_ / "pids",
                           tools_ / "cache");
}

}  // namespace
}  // namespace cmd
