/*
 * Runs Execute end to end with an agent script run by node, against temporary plain folders and
 * git repositories, and checks what comes out on every side. The Fixture holds the config, a log
 * and an event sink; its Run passes a DAG document to Execute, and the tests then compare the
 * captured events, the returned results, the files on disk and the branches in git. One test skips
 * the run and calls SettleBase directly, since the choice of base needs no agent. The git setups
 * are built with shell commands, and their order decides what a clone knows of its origin.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "base/json.h"
#include "base/output.h"
#include "journal/state.h"
#include "runner/runner.h"
#include "testutil/testutil.h"

namespace runner {
namespace {

using testutil::Sh;
using testutil::TempDir;

// Keeps each event as the JSON a reader of the stream would get, by encoding it and parsing it
// back, so the tests check key names and nulls as written. The lock covers only the append. OfType
// reads without it, so call it only once Run has returned.
struct Lines : events::Sink {
  std::mutex mu;
  std::vector<nlohmann::json> events;
  void Emit(events::Event& evt) override {
    auto v = *base::json::Parse(base::json::Encode(evt));
    std::lock_guard lock(mu);
    events.push_back(std::move(v));
  }
  std::vector<nlohmann::json> OfType(const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const auto& e : events)
      if (e["type"] == type) out.push_back(e);
    return out;
  }
};

// An agent-runner that writes <label>.txt in its cwd on every implementing
// turn, or fails every turn when FAIL_ALL is set.
struct Fixture {
  Config cfg;
  base::StringOutput log;
  Lines sink;
  Fixture() {
    cfg.NodeBin = "node";
    cfg.AgentRunnerScript = std::string(WORKER_SOURCE_DIR) + "/src/runner/testdata/label_agent.mjs";
    cfg.ModelWorker = "m-worker";
    cfg.ModelReviewer = "m-review";
  }
  // The sink and the log are not cleared between calls. Each test runs a fixture once, which is
  // why index 0 of a type is that run's event.
  base::Result<std::vector<model::Result>> Run(model::Options opts, const std::string& doc) {
    return Execute(base::Context::Background(), opts, InlineDagSource{doc}, cfg, sink, log);
  }
};

// The dependency fixes the order: a comes first and b second in the results, so results[1] below
// is b.
const char kTwoNodes[] = R"({"nodes":[{"id":"a"},{"id":"b","dependsOn":["a"]}]})";

TEST(ExecuteTest, PlainFolderRunsInPlaceOneNodeAtATime) {
  Fixture f;
  TempDir dir;
  model::Options opts;
  // The odd ending checks that the path is normalized: run-started must name the folder without
  // it.
  opts.Repo = dir.path() + "/./";
  opts.Base = "origin/main";
  opts.BranchPrefix = "p/";
  // Five is asked for, but nodes in a plain folder share one working directory, so the run must
  // report 1.
  opts.MaxParallel = 5;
  ASSERT_TRUE(f.Run(opts, kTwoNodes));
  auto started = f.sink.OfType("run-started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["opts"]["maxParallel"], 1);
  EXPECT_EQ(started[0]["opts"]["inPlace"], true);
  EXPECT_EQ(started[0]["opts"]["repo"], dir.path());
  auto results = f.sink.OfType("node-result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1]["status"], "done");
  // No branch is made in place, so a node that is done reports an empty name in spite of the
  // prefix.
  EXPECT_EQ(results[1]["branch"], "");
  // Both files lie in the same folder by now, yet b's result may list only what b added, not a's
  // file.
  EXPECT_EQ(results[1]["changed"]["added"], nlohmann::json::array({"b.txt"}));
  EXPECT_TRUE(testutil::Exists(dir / "a.txt"));
  EXPECT_EQ(f.sink.events.back()["type"], "run-finished");
}

TEST(ExecuteTest, RepositoryRunUsesWorktreesFromTheTopFolderAndFetchesFirst) {
  Fixture f;
  testutil::GitFixture git;
  // A commit that reaches origin from elsewhere: the run's fetch must see it.
  Sh(git.tmp.path(),
     "git clone -q origin.git other && cd other && git config user.email o@e && "
     "git config user.name O && echo 2 > two && git add two && git commit -qm two && "
     "git push -q origin main");
  // The run is started from this subfolder and must report the top folder of the repository
  // instead.
  Sh(git.repo, "mkdir -p sub");
  model::Options opts;
  opts.Repo = git.repo + "/sub";
  opts.Base = "origin/main";
  opts.BranchPrefix = "p/";
  opts.InPlace = true;  // asked for, but a repository always uses worktrees
  ASSERT_TRUE(f.Run(opts, kTwoNodes));
  auto started = f.sink.OfType("run-started")[0];
  EXPECT_EQ(started["opts"]["inPlace"], false);
  EXPECT_EQ(started["opts"]["repo"], git.repo);
  // No limit was set, and with worktrees none is forced, so the field is null rather than 1.
  EXPECT_TRUE(started["opts"]["maxParallel"].is_null());
  auto results = f.sink.OfType("node-result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["status"], "done") << results[0].dump() << f.log.Str();
  EXPECT_EQ(results[1]["branch"], "p/b");
  // b started from a, which started from the fetched origin/main (the
  // permissions file the worker wrote is not committed, though this
  // repository does not ignore it).
  EXPECT_EQ(Sh(git.repo, "git ls-tree --name-only p/b | tr '\\n' ' '"),
            "README.md a.txt b.txt two ");
  EXPECT_EQ(Sh(git.repo, "git ls-remote --heads origin p/b | wc -l"), "1");
}

// A bare origin whose default branch is master, and a clone of it (which
// knows that as origin/HEAD).
std::string CloneOfAMasterOrigin(const TempDir& tmp) {
  // The first clone is of an empty repository, so its warning is discarded. The commit is pushed
  // before the second clone is made, so that master exists for origin/HEAD to point at.
  Sh(tmp.path(),
     "git init -q --bare -b master m.git && git clone -q m.git seed 2>/dev/null && "
     "cd seed && git config user.email s@e && git config user.name S && "
     "echo m > m.txt && git add m.txt && git commit -qm m && git push -q origin master && "
     "cd .. && git clone -q m.git clone && cd clone && git config user.email c@e && "
     "git config user.name C");
  return tmp / "clone";
}

TEST(ExecuteTest, WithoutABaseARunForksFromOriginsDefaultBranch) {
  Fixture f;
  TempDir tmp;
  model::Options opts;
  opts.Repo = CloneOfAMasterOrigin(tmp);
  opts.BranchPrefix = "p/";
  auto results = f.Run(opts, R"({"nodes":[{"id":"a"}]})");
  ASSERT_TRUE(results) << results.error().Message();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].Status, model::Status::kDone) << (*results)[0].Error << f.log.Str();
  EXPECT_EQ(f.sink.OfType("run-started")[0]["opts"]["base"], "origin/master");
  // m.txt can only come from origin's master, so finding it beside a.txt shows where the branch
  // forked.
  EXPECT_EQ(Sh(opts.Repo, "git ls-tree --name-only p/a | tr '\\n' ' '"), "a.txt m.txt ");
}

TEST(ExecuteTest, TheBaseIsSettledWithoutFetching) {
  TempDir tmp;
  const std::string clone = CloneOfAMasterOrigin(tmp);
  testutil::GitFixture no_head;  // origin pushed to, never cloned: no origin/HEAD
  // This HEAD points under refs/heads instead of refs/remotes/origin, so it names no branch of
  // origin and the fallback must be used. The clone has to be made before origin's default moves.
  Sh(tmp.path(),
     "git clone -q m.git outside && cd outside && "
     "git symbolic-ref refs/remotes/origin/HEAD refs/heads/master");
  // Origin moves its default on; the clone has not fetched since.
  Sh(tmp.path(), "git --git-dir=m.git symbolic-ref HEAD refs/heads/other");
  // Origin's HEAD now names "other", so an answer of origin/master can only come from the clone's
  // own refs. No dev branch exists either: a named base is passed through without being looked up.
  struct Case {
    const char* name;
    std::string repo;
    std::string base;
    std::string want;
  } cases[] = {
      {"a named base is kept", clone, "origin/dev", "origin/dev"},
      {"origin/HEAD as the clone last learnt it", clone, "", "origin/master"},
      {"no origin/HEAD: origin/main", no_head.repo, "", "origin/main"},
      {"origin/HEAD set to a local branch: origin/main", tmp / "outside", "", "origin/main"},
  };
  for (const Case& c : cases) {
    // SettleBase writes its answer into the options it is given, so each case needs a fresh set.
    model::Options opts;
    opts.Base = c.base;
    ASSERT_TRUE(SettleBase(base::Context::Background(), c.repo, opts)) << c.name;
    EXPECT_EQ(opts.Base, c.want) << c.name;
  }
}

TEST(ExecuteTest, InvalidDocumentFailsAfterTheFetchWithoutEvents) {
  Fixture f;
  testutil::GitFixture git;
  // The empty commit puts origin one ahead of git.repo. The last check of this test then holds
  // only if the run fetched before it refused the document.
  Sh(git.tmp.path(),
     "git clone -q origin.git other && cd other && git config user.email o@e && "
     "git config user.name O && git commit -q --allow-empty -m later && git push -q origin main");
  model::Options opts;
  opts.Repo = git.repo;
  opts.Base = "origin/main";
  auto st = f.Run(opts, R"({"nodes":[{"id":"a","dependsOn":["a"]}]})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "node \"a\" depends on itself");
  // Not even run-started may be sent for a document that is refused.
  EXPECT_TRUE(f.sink.events.empty());
  EXPECT_EQ(Sh(git.repo, "git rev-parse origin/main"), Sh(git.origin, "git rev-parse main"));
}

TEST(ExecuteTest, FailingNodesAreNoErrorOfTheRun) {
  Fixture f;
  TempDir dir;
  // The agent process inherits this from the test's environment.
  setenv("FAIL_ALL", "1", 1);
  model::Options opts;
  opts.Repo = dir.path();
  opts.BranchPrefix = "p/";
  auto st = f.Run(opts, kTwoNodes);
  // Cleared before the first assertion, because a failing ASSERT returns at once and would leave
  // the variable set for later tests in this process.
  unsetenv("FAIL_ALL");
  ASSERT_TRUE(st) << st.error().Message();
  // The scheduler's results come back to the caller as its events tell them.
  ASSERT_EQ(st->size(), 2u);
  EXPECT_EQ((*st)[0].Node.ID, "a");
  EXPECT_EQ((*st)[0].Status, model::Status::kFailed);
  // b never gets a turn of its own: it is skipped because a, which it depends on, failed.
  EXPECT_EQ((*st)[1].Status, model::Status::kSkipped);
  auto finished = f.sink.OfType("run-finished")[0]["results"];
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0]["status"], "failed");
  EXPECT_EQ(finished[0]["error"], "nope");
  // A failed node still carries its prefixed branch name here, unlike the done node in a plain
  // folder, whose branch is empty.
  EXPECT_EQ(finished[0]["branch"], "p/a");
  EXPECT_EQ(finished[1]["status"], "skipped");
}

// In place the lock lives in the folder's state outside it: a run there
// while another holds it ends before anything is resolved or emitted.
TEST(ExecuteTest, FolderHeldByAnotherRunIsRefusedInPlace) {
  Fixture f;
  TempDir dir;
  base::StringOutput quiet;
  const std::string state = *journal::InPlaceStateDir(dir.path());
  // The lock is taken by the test process itself, so the refusal must name this process's pid. The
  // variable stays in scope until the run has been refused.
  auto held = journal::RunLock::Take(base::Context::Background(), state, false, quiet);
  ASSERT_TRUE(held) << held.error().Message();
  model::Options opts;
  opts.Repo = dir.path();
  auto st = f.Run(opts, kTwoNodes);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("another run (pid " + std::to_string(getpid()) +
                                               ") is already working here (lock " + state +
                                               "/run.pid)"))
      << st.error().Message();
  EXPECT_TRUE(f.sink.events.empty());
  // The missing file shows that no implementing turn took place.
  EXPECT_FALSE(testutil::Exists(dir / "a.txt"));
}

}  // namespace
}  // namespace runner
