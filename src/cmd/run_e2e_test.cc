// `worker run` through the built binary.
#include <string>

#include <gtest/gtest.h>

#include "cmd/e2e_runs.h"
#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using e2e::RunWorker;

constexpr char kLocateError[] =
    "could not locate agent-runner/index.mjs — set ZUV_AGENT_RUNNER or pass --agent-runner";

// Refusals of the command line or of stdin exit with 2, a runner that cannot be found with 1.
// Stdout must stay empty in each case, so a caller reading events from it sees none for a call
// refused this early.
TEST(RunE2E, RefusalsBeforeAnyWork) {
  struct Case {
    std::vector<std::string> args;
    std::string stdin_data;
    bool script;
    int code;
    std::string err;  // the whole stderr, or its first line for parser refusals
  } cases[] = {
      {{"--bogus"}, "", true, 2, "flag provided but not defined: -bogus"},
      {{"--max-parallel", "many"}, "", true, 2,
       "invalid value \"many\" for flag -max-parallel: parse error"},
      {{"-help"}, "", true, 2, "Usage of run:"},
      {{}, "", true, 2, "fatal: provide --dag <file|-> or a goal\n"},
      {{"--no-pr", "  ", "\t"}, "", true, 2, "fatal: provide --dag <file|-> or a goal\n"},
      {{"--dag", "-"}, "{\"nodes\":", true, 2, "fatal: stdin did not contain valid DAG JSON\n"},
      {{"--dag", "-"}, "", true, 2, "fatal: stdin did not contain valid DAG JSON\n"},
      {{"a", "goal"}, "", false, 1, std::string("fatal: ") + kLocateError + "\n"},
  };
  for (const Case& c : cases) {
    e2e::WorkerCall call{.args = {"run"}, .stdin_data = c.stdin_data, .cwd = "/"};
    call.args.insert(call.args.end(), c.args.begin(), c.args.end());
    // The row without a script leaves the variable unset and switches to another program, so that
    // the lookup has to fail with the locate error.
    if (c.script) call.env["ZUV_AGENT_RUNNER"] = "/nowhere/index.mjs";
    else call.program = e2e::LoneWorker();
    auto r = RunWorker(call);
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    // The trailing newline in the expected text picks the comparison. Parser refusals are written
    // without one: their first line must match and the flag list must follow, which is checked
    // through one flag's entry. The other rows carry the newline and must equal the whole of
    // stderr.
    if (c.code == 2 && !c.err.ends_with("\n")) {
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
      EXPECT_NE(r.err.find("\n  -agent-runner string\n"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// Node b has both a dependency and a verify command, so its line in a listing shows the arrow part
// and the {verify} mark, while node a shows a line with neither.
constexpr char kTwoNodes[] = R"({"nodes":[
  {"id":"a","title":"Add the parser","prompt":"write it"},
  {"id":"b","title":"Wire it up","prompt":"use it","dependsOn":["a"],
   "verify":{"command":"true"}}]})";

// The trailing words "goal ignored" lose to --dag, as the listing shows the document's nodes.
// Neither stderr has a "planning:" line, so no planner is asked when a document is given.
TEST(RunE2E, DryRunListsTheDag) {
  testutil::GitFixture git;
  testutil::WriteFile(git.tmp / "dag.json", kTwoNodes);
  const std::string listing =
      "DAG: 2 node(s)\n"
      "  • a — Add the parser\n"
      "  • b — Wire it up ← [a] {verify}\n"
      "dry run — stopping before implementation.\n";
  // From a file named relative to the working directory, and from stdin.
  auto by_file = RunWorker({.args = {"run", "--dry-run", "--dag", "../dag.json", "goal", "ignored"},
                           .cwd = git.repo,
                           .env = {{"ZUV_AGENT_RUNNER", "/nowhere/index.mjs"}}});
  EXPECT_EQ(by_file.code, 0);
  EXPECT_EQ(by_file.out, "");
  EXPECT_EQ(by_file.err, listing);

  // Here the run starts in the folder above the repository, so --repo has to name it. The flags
  // also come in another order and --dag takes its value after an equals sign; the listing must be
  // the same to the byte.
  auto by_stdin = RunWorker({.args = {"run", "--dag=-", "--repo", git.repo, "--dry-run"},
                             .stdin_data = kTwoNodes,
                             .cwd = git.tmp.path(),
                             .env = {{"ZUV_AGENT_RUNNER", "/nowhere/index.mjs"}}});
  EXPECT_EQ(by_stdin.code, 0);
  EXPECT_EQ(by_stdin.out, "");
  EXPECT_EQ(by_stdin.err, listing);
}

// Even a dry run of a valid document needs a repository. Only the start of the message is
// compared, because what follows the command is git's own wording. The temporary folder must not
// itself lie inside a git repository.
TEST(RunE2E, DryRunOutsideAGitRepositoryFails) {
  testutil::TempDir plain;
  testutil::WriteFile(plain / "dag.json", kTwoNodes);
  auto r = RunWorker({.args = {"run", "--dry-run", "--dag", "dag.json"},
                      .cwd = plain.path(),
                      .env = {{"ZUV_AGENT_RUNNER", "/nowhere/index.mjs"}}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("fatal: git rev-parse --show-toplevel: ")) << r.err;
}

// This document is valid JSON but not a valid DAG, so it passes the check on stdin that exits with
// 2 and fails later with 1.
TEST(RunE2E, DryRunWithABadDocument) {
  testutil::GitFixture git;
  auto r = RunWorker({.args = {"run", "--dry-run", "--dag", "-"},
                      .stdin_data = R"({"nodes":[]})",
                      .cwd = git.repo,
                      .env = {{"ZUV_AGENT_RUNNER", "/nowhere/index.mjs"}}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "fatal: DAG is empty: expected at least one node.\n");
}

TEST(RunE2E, DryRunOfAGoalAsksThePlanner) {
  testutil::GitFixture git;
  // The planner names its one node after the goal it was given; it is found
  // by searching upward from the repository.
  testutil::WriteFile(
      git.tmp / "agent-runner/index.mjs",
      testutil::ReadFile(std::string(WORKER_SOURCE_DIR) + "/src/cmd/testdata/goal_planner.mjs"));
  // The two words are joined with one space and trimmed at the ends: "  tidy" and "the   docs "
  // become "tidy the   docs", with the inner spaces kept. The node's title in the listing shows
  // the goal as the planner received it.
  auto r = RunWorker({.args = {"run", "--dry-run", "  tidy", "the   docs "}, .cwd = git.repo});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "planning: the planner agent is turning the goal into a DAG (one agent turn)\n"
            "DAG: 1 node(s)\n"
            "  • only — plan: tidy the   docs\n"
            "dry run — stopping before implementation.\n");
}

// The plan is kept as a document to review, edit and run: the same nodes
// come back from it without the planner.
TEST(RunE2E, APlanWrittenOutRunsWithDag) {
  testutil::GitFixture git;
  testutil::WriteFile(
      git.tmp / "agent-runner/index.mjs",
      testutil::ReadFile(std::string(WORKER_SOURCE_DIR) + "/src/cmd/testdata/goal_planner.mjs"));
  // The path after --plan-out is relative to the working directory, which is the repository here,
  // so the file is read back from there below.
  auto planned =
      RunWorker({.args = {"run", "--dry-run", "--plan-out", "plan.json", "tidy"}, .cwd = git.repo});
  ASSERT_EQ(planned.code, 0) << planned.err;
  EXPECT_NE(planned.err.find("plan: 1 node(s) written to plan.json — read or edit it, then run it "
                             "with `worker run --dag plan.json`\n"),
            std::string::npos)
      << planned.err;
  // Comparing the whole file pins the indentation, the key order and the final newline, and also
  // that an empty dependsOn and a retries of 0 are written out, where someone editing the plan can
  // see them.
  EXPECT_EQ(testutil::ReadFile(git.repo + "/plan.json"),
            "{\n"
            "  \"nodes\": [\n"
            "    {\n"
            "      \"id\": \"only\",\n"
            "      \"title\": \"plan: tidy\",\n"
            "      \"prompt\": \"p\",\n"
            "      \"dependsOn\": [],\n"
            "      \"retries\": 0\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // The full stderr is compared, so the missing "planning:" line proves that the planner had no
  // second turn.
  auto again = RunWorker({.args = {"run", "--dry-run", "--dag", "plan.json"}, .cwd = git.repo});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.err,
            "DAG: 1 node(s)\n"
            "  • only — plan: tidy\n"
            "dry run — stopping before implementation.\n");

  // Missing folders on the way to the plan are not created; the run fails with 1 and names the
  // path as it was given. The message is searched for rather than compared whole, since progress
  // lines may stand before it.
  auto nowhere = RunWorker(
      {.args = {"run", "--dry-run", "--plan-out", "no/such/dir/plan.json", "tidy"}, .cwd = git.repo});
  EXPECT_EQ(nowhere.code, 1);
  EXPECT_NE(nowhere.err.find("fatal: --plan-out: open no/such/dir/plan.json: no such file or "
                             "directory\n"),
            std::string::npos)
      << nowhere.err;
}

// A dry run changes and fetches nothing, so it needs no remote: a DAG can be
// checked in a repository that has none. Names git could misread are still
// refused.
TEST(RunE2E, DryRunNeedsNoRemote) {
  testutil::GitFixture git;
  // The fixture comes with an origin, so it has to be taken away first. The check after the loop
  // confirms that none of the runs put a remote back.
  testutil::Sh(git.repo, "git remote remove origin");
  testutil::WriteFile(git.repo + "/dag.json", kTwoNodes);
  testutil::WriteFile(
      git.tmp / "agent-runner/index.mjs",
      testutil::ReadFile(std::string(WORKER_SOURCE_DIR) + "/src/cmd/testdata/goal_planner.mjs"));
  const std::string listing =
      "DAG: 2 node(s)\n"
      "  • a — Add the parser\n"
      "  • b — Wire it up ← [a] {verify}\n"
      "dry run — stopping before implementation.\n";
  struct Case {
    std::vector<std::string> args;
    std::string stdin_data;
    int code;
    // Only a prefix, so the goal row can stop after its node line and the refusals before the rest
    // of their advice. The rows using listing spell out the complete dry-run text.
    std::string err;  // its start
  } cases[] = {
      {{"--dag", "dag.json"}, "", 0, listing},
      {{"--dag", "-"}, kTwoNodes, 0, listing},
      {{"--base", "main", "--dag", "dag.json"}, "", 0, listing},
      {{"--resume", "--dag", "dag.json"}, "", 0, listing},
      {{"tidy", "up"}, "", 0,
       "planning: the planner agent is turning the goal into a DAG (one agent turn)\n"
       "DAG: 1 node(s)\n  • only — plan: tidy up\n"},
      {{"--base=-x", "--dag", "dag.json"}, "", 1,
       "fatal: invalid base \"-x\": a ref name may not begin with \"-\" — pass --base"},
      {{"--base", "origin/a..b", "--dag", "dag.json"}, "", 1,
       "fatal: invalid base \"origin/a..b\": not a valid ref name — pass --base"},
  };
  for (const Case& c : cases) {
    // Each row's arguments are appended after --dry-run, and the one repository serves all rows.
    // That works because a dry run leaves nothing behind for the next row to trip over.
    e2e::WorkerCall call{.args = {"run", "--dry-run"}, .stdin_data = c.stdin_data, .cwd = git.repo};
    call.args.insert(call.args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(call.args.back());
    auto r = RunWorker(call);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  EXPECT_EQ(testutil::Sh(git.repo, "git remote"), "");
}

// What is wrong with the DAG itself is said first, whatever is also wrong
// with the base or the remote: a dry run never asks about them, a run asks
// after reading the document, which costs nothing.
TEST(RunE2E, DagMistakesComeBeforeTheBase) {
  // Five documents in three repositories, each as a dry run and as a run, make 30 calls. In every
  // one the document's own error has to come first.
  struct Doc {
    std::string text;  // empty: no file at all
    // Compared as the start of stderr after "fatal: ", so an entry may stop where the details
    // begin, as "cycle detected: " does.
    std::string error;
  } docs[] = {
      {"", "open dag.json: no such file or directory"},
      {R"({"nodes":[)", "invalid DAG JSON: "},
      {R"({"nodes":[]})", "DAG is empty: expected at least one node."},
      {R"({"nodes":[{"id":"Bad id"}]})", "invalid node id \"Bad id\""},
      {R"({"nodes":[{"id":"a","dependsOn":["b"]},{"id":"b","dependsOn":["a"]}]})",
       "cycle detected: "},
  };
  // Each entry is something a run could complain about by itself: setup is a shell command run
  // once in the fresh repository, or empty for none, and flags are added to each call. Seeing the
  // document's error instead is what shows the order of the checks.
  struct Repo {
    std::string name;
    std::string setup;
    std::vector<std::string> flags;
  } repos[] = {
      {"no remote", "git remote remove origin", {}},
      {"a base of a remote it does not have", "", {"--base", "upstream/main"}},
      {"a base that names nothing", "", {"--base", "origin/nope"}},
  };
  for (const Repo& repo : repos) {
    testutil::GitFixture git;
    if (!repo.setup.empty()) testutil::Sh(git.repo, repo.setup);
    for (const Doc& doc : docs) {
      SCOPED_TRACE(repo.name + ": " + doc.error);
      // The repository is shared by all five documents, so dag.json is removed or overwritten for
      // each one. The -f matters because the first document is the missing one, when there is no
      // file to remove yet.
      if (doc.text.empty()) testutil::Sh(git.repo, "rm -f dag.json");
      else testutil::WriteFile(git.repo + "/dag.json", doc.text);
      for (bool dry : {true, false}) {
        e2e::WorkerCall call{.args = {"run", "--no-pr", "--dag", "dag.json"},
                             .cwd = git.repo,
                             .env = {{"ZUV_AGENT_RUNNER", "/nowhere/index.mjs"}}};
        call.args.insert(call.args.end(), repo.flags.begin(), repo.flags.end());
        if (dry) call.args.push_back("--dry-run");
        auto r = RunWorker(call);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_TRUE(r.err.starts_with("fatal: " + doc.error)) << (dry ? "dry: " : "run: ") << r.err;
        // Only a real run reports the failure as an event on stdout, and exactly once; a dry run
        // keeps to stderr.
        EXPECT_EQ(e2e::EventsOf(r.out, "run-error").size(), dry ? 0u : 1u) << r.out;
      }
    }
  }
}

// A planner's own error is a dry run's answer, remote or none; a run asks
// the planner only once the repository has what its nodes need.
TEST(RunE2E, PlannerErrorsInADryRunAndNoTurnWithoutOrigin) {
  testutil::GitFixture git;
  testutil::Sh(git.repo, "git remote remove origin");
  // This file is the evidence of a planner turn: the script below writes the goal into it before
  // answering, so whether it exists tells whether the planner was asked at all.
  const std::string asked = git.tmp / "asked";
  // The script reads its request from stdin, notes the message and answers with a plan-error that
  // quotes it. The goal therefore shows up twice, in the file and in the fatal line, and both are
  // checked.
  testutil::WriteFile(git.tmp / "planner.mjs", R"(
import { readFileSync, writeFileSync } from 'node:fs';
const req = JSON.parse(readFileSync(0, 'utf8'));
writeFileSync(process.env.ASKED, req.message);
console.log(JSON.stringify({ type: 'plan-error', message: `cannot plan "${req.message}"` }));
)");
  e2e::WorkerCall call{.args = {"run", "--dry-run", "--no-pr", "tidy"},
                       .cwd = git.repo,
                       .env = {{"ZUV_AGENT_RUNNER", git.tmp / "planner.mjs"},
                               {"ASKED", asked},
                               // The planner notes what it was asked outside the repository.
                               {"ZUV_SANDBOX_ALLOW", git.tmp.path()}}};
  auto dry = RunWorker(call);
  EXPECT_EQ(dry.code, 1);
  EXPECT_EQ(dry.err,
            "planning: the planner agent is turning the goal into a DAG (one agent turn)\n"
            "fatal: cannot plan \"tidy\"\n");
  EXPECT_EQ(testutil::ReadFile(asked), "tidy");

  // The dry run left its note behind; without removing it the last check would fail even if the
  // planner had not been asked again.
  testutil::Sh(git.tmp.path(), "rm asked");
  // Only the arguments change: the environment and the folder stay as they were, so the different
  // outcome comes from leaving out --dry-run.
  call.args = {"run", "--no-pr", "tidy"};
  auto run = RunWorker(call);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err,
            "fatal: this repository has no remote named origin, which nodes push their branches to "
            "— add one: git remote add origin <url>\n");
  EXPECT_FALSE(testutil::Exists(asked));
}

// origin given as a folder relative to the repository, which git accepts:
// git reads it from the folder it runs in, and a node pushes from its own
// worktree elsewhere, so the repository's reading is what the push uses.
TEST(RunE2E, OriginNamedRelativelyIsReadFromTheRepository) {
  testutil::GitFixture git;
  testutil::Sh(git.repo, "git remote set-url origin ../origin.git");
  // In a raw string the \n stays an escape for JSON to decode, so the prompt has three lines: the
  // write command with its file name, the content "made by a", and the end mark.
  testutil::WriteFile(git.repo + "/dag.json",
                      R"({"nodes":[{"id":"a","prompt":"@write a.txt\nmade by a\n@end"}]})");
  auto r = RunWorker(
      {.args = {"run", "--no-pr", "--dag", "dag.json"},
       .cwd = git.repo,
       .env = {{"ZUV_AGENT_RUNNER",
                std::string(WORKER_SOURCE_DIR) + "/examples/scripted-runner/index.mjs"}}});
  ASSERT_EQ(r.code, 0) << r.err;
  auto results = e2e::ResultsOf(r.out);
  EXPECT_EQ(e2e::StatusOf(results, "a"), "done") << e2e::ErrorOf(results, "a");
  // Reading the file from the bare origin shows that the push arrived, not just that a commit was
  // made locally.
  EXPECT_EQ(testutil::Sh(git.origin, "git show brelvin/a:a.txt"), "made by a");
  // The branch has to track the remote by its name; a push to a bare path would leave no such
  // upstream to resolve.
  EXPECT_EQ(testutil::Sh(git.repo, "git rev-parse --abbrev-ref brelvin/a@{upstream}"),
            "origin/brelvin/a");
  // The repository's settings are as the user left them.
  EXPECT_EQ(testutil::Sh(git.repo, "git remote get-url --push --all origin"), "../origin.git");
}

// The folder holds neither a repository nor the document, and the missing document is what gets
// reported. A program reading stdout gets the run-error event, a person the fatal line on stderr,
// with the same message. The time in the event differs from run to run, so it is compared as "T"
// after StampsOut.
TEST(RunE2E, SetupFailureIsReportedTwice) {
  testutil::TempDir plain;
  auto r = RunWorker({.args = {"run", "--dag", "missing.json"},
                      .cwd = plain.path(),
                      .env = {{"ZUV_AGENT_RUNNER", "/nowhere/index.mjs"}}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(e2e::StampsOut(r.out),
            R"({"message":"open missing.json: no such file or directory","t":"T","type":"run-error"})"
            "\n");
  EXPECT_EQ(r.err, "fatal: open missing.json: no such file or directory\n");
}

}  // namespace
}  // namespace cmd
