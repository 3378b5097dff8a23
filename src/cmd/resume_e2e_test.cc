// Reruns through the built binary, with real git and a local bare origin:
// --resume reuses exactly the nodes whose work still stands and reruns the
// rest, after a finished run, an edit, a SIGKILL or a SIGTERM; a plain rerun
// that could not publish says so before any agent turn.
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/e2e_runs.h"
#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using e2e::ResultsOf;
using e2e::StatusOf;

// a → b → c, a → d, and e after c and d.
std::string DagText(const std::string& b_prompt = "make b") {
  return nlohmann::json{
      {"nodes",
       {{{"id", "a"}, {"prompt", "make a"}, {"verify", {{"command", "test -f a.txt"}}}},
        {{"id", "b"}, {"prompt", b_prompt}, {"dependsOn", {"a"}}},
        {{"id", "c"}, {"prompt", "make c"}, {"dependsOn", {"b"}}},
        {{"id", "d"}, {"prompt", "make d"}, {"dependsOn", {"a"}}},
        {{"id", "e"}, {"prompt", "make e"}, {"dependsOn", {"c", "d"}}}}}}
      .dump();
}

class ResumeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::Sh(tools_.path(), "mkdir pids");
    WriteDag(DagText());
  }
  void WriteDag(const std::string& text) { testutil::WriteFile(git.repo + "/dag.json", text); }
  e2e::WorkerCall Call(std::vector<std::string> flags, const std::string& hang = "") const {
    std::vector<std::string> args = {"run", "--no-pr", "--dag", "dag.json", "--max-parallel", "1"};
    args.insert(args.end(), flags.begin(), flags.end());
    return {.args = args, .cwd = git.repo, .env = e2e::RecordingAgentEnv(tools_.path(), hang)};
  }
  // The agent turns since the last call, in order ("a b c").
  std::string TakeCalls() { return e2e::TakeCalls(tools_.path()); }
  // Every node branch on origin, with the files of its tree: "a:a.txt ...".
  std::string OriginBranches() {
    return testutil::Sh(git.repo,
                        "for b in a b c d e; do printf '%s:' $b; git --git-dir=" + git.origin +
                            " ls-tree --name-only brelvin/$b 2>/dev/null | grep -v README | tr '\\n' ','; echo; done");
  }
  std::string OriginTip(const std::string& id) {
    return testutil::Sh(git.repo, "git --git-dir=" + git.origin + " rev-parse brelvin/" + id);
  }
  std::string Statuses(const std::string& out) {
    auto results = ResultsOf(out);
    std::string s;
    for (const char* id : {"a", "b", "c", "d", "e"}) s += std::string(id) + "=" + StatusOf(results, id) + " ";
    return s;
  }
  std::vector<std::string> ReusedIds(const std::string& out) {
    std::vector<std::string> ids;
    for (const auto& e : e2e::EventsOf(out, "node-result"))
      if (e.value("reused", false)) ids.push_back(e.value("nodeId", ""));
    return ids;
  }

  testutil::TempDir tools_;
  testutil::GitFixture git;
  const std::string k_all_done_ = "a=done b=done c=done d=done e=done ";
  const std::string k_finished_ =
      "a:a.txt,\nb:a.txt,b.txt,\nc:a.txt,b.txt,c.txt,\nd:a.txt,d.txt,\n"
      "e:a.txt,b.txt,c.txt,d.txt,e.txt,";
};

TEST_F(ResumeE2E, NothingChangedReusesEveryNodeWithoutAnAgentTurn) {
  auto first = e2e::RunWorker(Call({}));
  ASSERT_EQ(Statuses(first.out), k_all_done_) << first.err;
  // One at a time, the longest chain first: c, on the way to e, before d.
  EXPECT_EQ(TakeCalls(), "a b c d e");
  const std::string tip_e = OriginTip("e");

  auto again = e2e::RunWorker(Call({"--resume"}));
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(Statuses(again.out), k_all_done_) << again.err;
  EXPECT_EQ(TakeCalls(), "");
  EXPECT_EQ(ReusedIds(again.out), (std::vector<std::string>{"a", "b", "d", "c", "e"}));
  EXPECT_EQ(OriginTip("e"), tip_e);
  // Reported as finished nodes are: the terminal state, then the result.
  EXPECT_EQ(e2e::EventsOf(again.out, "node-state").size(), 5u);
  EXPECT_EQ(e2e::EventsOf(again.out, "node-result")[0]["branch"], "brelvin/a");
}

// A reused node's local branch that is gone is brought back from origin,
// and a node below it that runs again starts from it.
TEST_F(ResumeE2E, AGoneLocalBranchOfAReusedNodeComesBackFromOrigin) {
  ASSERT_EQ(Statuses(e2e::RunWorker(Call({})).out), k_all_done_);
  TakeCalls();
  testutil::Sh(git.repo, "git branch -D brelvin/b >/dev/null");
  auto doc = nlohmann::json::parse(DagText());
  doc["nodes"][2]["prompt"] = "make c, differently";
  WriteDag(doc.dump());

  auto resumed = e2e::RunWorker(Call({"--resume"}));
  EXPECT_EQ(Statuses(resumed.out), k_all_done_) << resumed.err;
  EXPECT_EQ(TakeCalls(), "c e");
  EXPECT_EQ(testutil::Sh(git.repo, "git rev-parse brelvin/b"), OriginTip("b"));
  EXPECT_EQ(testutil::Sh(git.repo, "git --git-dir=" + git.origin + " show brelvin/c:b.txt"), "make b");
}

TEST_F(ResumeE2E, AnEditedNodeRerunsWithEverythingBelowIt) {
  ASSERT_EQ(Statuses(e2e::RunWorker(Call({})).out), k_all_done_);
  TakeCalls();
  const std::string tip_a = OriginTip("a"), tip_d = OriginTip("d"), tip_b = OriginTip("b");

  WriteDag(DagText("make b, differently"));
  auto dry = e2e::RunWorker(Call({"--resume", "--dry-run"}));
  EXPECT_NE(dry.err.find("resume: 2 of 5 node(s) reused"), std::string::npos) << dry.err;
  EXPECT_NE(dry.err.find("  • b — runs: its definition changed\n"), std::string::npos) << dry.err;
  EXPECT_NE(dry.err.find("  • c — runs: upstream \"b\" runs again\n"), std::string::npos) << dry.err;
  EXPECT_EQ(TakeCalls(), "");

  auto resumed = e2e::RunWorker(Call({"--resume"}));
  EXPECT_EQ(Statuses(resumed.out), k_all_done_) << resumed.err;
  EXPECT_EQ(TakeCalls(), "b c e");
  EXPECT_EQ(ReusedIds(resumed.out), (std::vector<std::string>{"a", "d"}));
  // The rerun nodes replaced what their earlier run pushed; the rest stayed.
  EXPECT_EQ(OriginTip("a"), tip_a);
  EXPECT_EQ(OriginTip("d"), tip_d);
  EXPECT_NE(OriginTip("b"), tip_b);
  EXPECT_EQ(testutil::Sh(git.repo, "git --git-dir=" + git.origin + " show brelvin/e:b.txt"),
            "make b, differently");
  EXPECT_EQ(OriginBranches(), k_finished_);
}

TEST_F(ResumeE2E, APlainRerunThatCannotPublishFailsBeforeAnyTurn) {
  ASSERT_EQ(Statuses(e2e::RunWorker(Call({})).out), k_all_done_);
  TakeCalls();
  WriteDag(DagText("make b, differently"));
  auto plain = e2e::RunWorker(Call({}));
  EXPECT_EQ(TakeCalls(), "");
  auto results = ResultsOf(plain.out);
  EXPECT_EQ(StatusOf(results, "a"), "failed");
  EXPECT_EQ(e2e::ErrorOf(results, "a"),
            "branch \"brelvin/a\" already exists on origin with other history — rerun with "
            "--resume to keep the nodes that finished and replace the ones that change, or choose "
            "a new --branch-prefix");
  EXPECT_EQ(StatusOf(results, "e"), "skipped");

  // Nothing was lost: --resume reuses what the first run finished.
  auto resumed = e2e::RunWorker(Call({"--resume"}));
  EXPECT_EQ(Statuses(resumed.out), k_all_done_) << resumed.err;
  EXPECT_EQ(TakeCalls(), "b c e");
}

// A run stopped half-way, by SIGKILL or SIGTERM: --resume finishes the rest
// and origin ends exactly as after an uninterrupted run.
TEST_F(ResumeE2E, AStoppedRunIsFinishedByResume) {
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
    testutil::GitFixture fresh;
    git.repo.swap(fresh.repo);
    git.origin.swap(fresh.origin);
    WriteDag(DagText());
    testutil::Sh(tools_.path(), "rm -f pids/* worker.pid calls");

    e2e::StartedWorker w = e2e::StartWorker(Call({}, "c"), tools_ / "worker.pid");
    ASSERT_GT(w.pid, 0);
    ASSERT_GT(e2e::AwaitPid(tools_ / "pids", "c-"), 0);
    e2e::AwaitSignalsArmed(w.pid);
    ASSERT_EQ(kill(w.pid, sig), 0);
    ASSERT_EQ(w.done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    w.done.get();
    EXPECT_EQ(TakeCalls(), "a b c");

    auto resumed = e2e::RunWorker(Call({"--resume"}));
    EXPECT_EQ(Statuses(resumed.out), k_all_done_) << resumed.err;
    EXPECT_EQ(TakeCalls(), "c d e");
    EXPECT_EQ(ReusedIds(resumed.out), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(OriginBranches(), k_finished_);
    git.repo.swap(fresh.repo);
    git.origin.swap(fresh.origin);
  }
}

// The person who sends the signal hears at once what it stops, and at the
// end how to go on.
TEST_F(ResumeE2E, CancellingSaysWhatItStopsAndHowToGoOn) {
  e2e::StartedWorker w = e2e::StartWorker(Call({}, "c"), tools_ / "worker.pid");
  ASSERT_GT(w.pid, 0);
  ASSERT_GT(e2e::AwaitPid(tools_ / "pids", "c-"), 0);
  e2e::AwaitSignalsArmed(w.pid);
  ASSERT_EQ(kill(w.pid, SIGINT), 0);
  ASSERT_EQ(w.done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  base::ProcessResult r = w.done.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("cancelling — 1 node running, 2 not started\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with(
      "cancelled: run the same command again with --resume to keep what finished and do the "
      "rest\n"))
      << r.err;
}

}  // namespace
}  // namespace cmd
