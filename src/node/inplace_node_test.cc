/*
 * Runs single nodes through the executor in in-place mode against a temporary folder, with a
 * scripted runner standing in for the agent. A node's prompt doubles as the script: WRITE, SAY,
 * SH, USAGE, VERDICT and FAIL lines say what a turn does, and a leading @N limits a line to the
 * N-th turn. The reviewer's turns read the same prompt, so one string drives both sides of an
 * attempt. After the run the tests compare the result, the log, the recorded requests and what is
 * left on disk.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node/executor.h"
#include "node/fake_runner_test_util.h"
#include "testutil/testutil.h"

namespace node {
namespace {

using testutil::Exists;
using testutil::ReadFile;
using testutil::WriteFile;

// The folder is the root that the node edits, and it is deleted with the rig, so each rig starts
// from an empty one.
struct Rig : testing::ExecutorRig {
  testutil::TempDir folder;

  // InheritMcp is set so that the first test can find it again as inheritMcp in the request.
  Rig() {
    opts.InPlace = true;
    opts.InheritMcp = true;
  }
  base::Result<model::Result> Run(const dag::Node& n) {
    // Parent branches play no part in place.
    return ex.RunNode(opts, folder.path(), n, {"ignored"}, sink);
  }
  // Must match the line runNodeInPlace logs first, word for word, since the first test compares
  // the whole log.
  std::string Intro() {
    return "[n] in-place → " + folder.path() + " (no git; edits apply directly to the folder)";
  }
};

// `retries` counts the attempts after the first: 0 gives one attempt, 1 gives up to two.
dag::Node MakeNode(const std::string& prompt, std::optional<dag::Verify> verify = std::nullopt,
                   int64_t retries = 0) {
  dag::Node n;
  n.ID = "n";
  n.Title = "Edit";
  n.Prompt = prompt;
  n.Verify = std::move(verify);
  n.Retries = retries;
  return n;
}

// The review is a turn of the fake runner as well, so an attempt checked this way makes two
// requests.
dag::Verify Reviewer() {
  dag::Verify v;
  v.Reviewer = "looks right";
  return v;
}
// The command runs in the node's folder, which is why the tests can give it relative paths.
dag::Verify Command(const std::string& c) {
  dag::Verify v;
  v.Command = c;
  return v;
}

TEST(InPlaceTest, EditsAreReportedAndScratchFilesRemoved) {
  Rig rig;
  // Has to be there before the run: only a file in the first snapshot can be reported as modified
  // and not as added.
  WriteFile(rig.folder / "m.txt", "old\n");
  // Six files are written but three count: those under node_modules, .git and the nested .zuv must
  // stay out of the report. The verify command passes only while the settings file exists, so a
  // done status shows that it was there during the attempt.
  dag::Node n = MakeNode(
      "WRITE a.txt one\nWRITE sub/b.txt two\nWRITE m.txt much longer than before\n"
      "WRITE node_modules/x/y.js x\nWRITE .git/HEAD x\nWRITE sub/.zuv/q x\nSAY editing",
      Command("test -f .claude/settings.local.json"));
  auto res = rig.Run(n);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Status, model::Status::kDone);
  EXPECT_EQ(res->Branch, "");
  EXPECT_FALSE(res->PR);
  EXPECT_EQ(res->Node, n);
  // Two added and one modified, which makes the 3 in the last log line.
  EXPECT_EQ(res->Changed, (fsx::Changed{{"a.txt", "sub/b.txt"}, {"m.txt"}, {}}));
  EXPECT_EQ(rig.Log(), (std::vector<std::string>{rig.Intro(), "[n] implementing with fake_runner.mjs (model work-model)…",
                                                 "[n] verified ✓",
                                                 "[n] done — 3 file(s) changed in place"}));
  // Compared as text, so the order of the keys counts too.
  EXPECT_EQ(rig.sink.OfType("node-output"),
            std::vector<std::string>{
                R"({"chunk":"editing","nodeId":"n","stream":"assistant","type":"node-output"})"});
  // The whole request is compared, so a key that is added or dropped fails here as well. Both cwd
  // and mcpRoot are the user's folder itself, as there is no separate checkout.
  EXPECT_EQ(rig.fake.Requests().at(0),
            (nlohmann::json{{"cmd", "agent"},
                            {"prompt", n.Prompt +
                                           "\n\nWhen done, ensure the project still builds/tests. "
                                           "Do not open a PR yourself; the orchestrator handles "
                                           "git."},
                            {"cwd", rig.folder.path()},
                            {"model", "work-model"},
                            {"label", "n"},
                            {"stream", "chunk"},
                            {"mcpRoot", rig.folder.path()},
                            {"inheritMcp", true}}));
  EXPECT_FALSE(Exists(rig.folder / ".claude"));
  EXPECT_FALSE(Exists(rig.folder / ".zuv"));
}

TEST(InPlaceTest, UsageIsSummedOverImplementingAndReviewerTurns) {
  struct Case {
    std::string name;
    std::string prompt;
    std::optional<model::Usage> want;
  };
  // Stands for a missing usage as a whole and for a single missing figure.
  const std::nullopt_t no = std::nullopt;
  // Two attempts: the first review rejects. Reviewer turns see the prompt
  // too, so @N picks the N-th turn of each label.
  const std::string two_attempts =
      "WRITE a.txt x\n@1 VERDICT {\"pass\":false,\"feedback\":\"no\"}\n"
      "@2 VERDICT {\"pass\":true,\"feedback\":\"ok\"}\n";
  // Each case has four turns. Figures without @N come from all of them: 4 × 100 = 400 input tokens
  // and 4 × 0.25 = 1.0 dollars. With @1 or @2 they come from one implementing and one reviewer
  // turn: 2 × 7 = 14 and 2 × 3 = 6. A figure that no turn gives stays missing and does not become
  // 0.
  std::vector<Case> cases = {
      {"no turn reports usage", two_attempts, no},
      {"every figure from every turn",
       two_attempts + "USAGE {\"inputTokens\":100,\"outputTokens\":10,\"cachedTokens\":50,"
                     "\"costUsd\":0.25}",
       model::Usage{400, 40, 200, 1.0}},
      {"figures only some turns give",
       two_attempts + "@1 USAGE {\"inputTokens\":7}\n@2 USAGE {\"outputTokens\":3,\"costUsd\":0.5}",
       model::Usage{14, 6, no, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto res = rig.Run(MakeNode(c.prompt, Reviewer(), 1));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Status, model::Status::kDone);
    // Two attempts, each with an implementing and a reviewer turn.
    EXPECT_EQ(rig.fake.Requests().size(), 4u);
    EXPECT_EQ(res->usage, c.want);
  }
}

// Spending that leaves no room for a node's first turn skips the node
// before any turn starts: the run's budget (spent by other nodes), or its
// own maxCostUsd. Room for one turn lets it run, past the budget if need be.
TEST(InPlaceTest, ASpentBudgetSkipsANodeBeforeItsFirstTurn) {
  struct Case {
    std::string name;
    int64_t spent_tokens;  // of a run budget of 100 tokens
    std::optional<double> max_cost_usd;
    model::Status want;
    std::string error;
    size_t turns;
  };
  // A limit is reached at equality: 100 of 100 skips, and so does $0.00 of $0.00. With 99 spent
  // the turn starts, and its 50 tokens bring the total to 149 without failing the node.
  const std::vector<Case> cases = {
      {"the run's budget spent", 120, std::nullopt, model::Status::kSkipped,
       "budget reached (120 of 100 tokens)", 0},
      {"the run's budget spent to the token", 100, std::nullopt, model::Status::kSkipped,
       "budget reached (100 of 100 tokens)", 0},
      {"the node's own limit is nothing", 0, 0.0, model::Status::kSkipped,
       "the node's maxCostUsd reached ($0.00 of $0.00)", 0},
      {"room left for a turn", 99, std::nullopt, model::Status::kDone, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // No dollar limit for the run, so in the third case only the node's own maxCostUsd can stop
    // it.
    model::Spending spending({.usd = std::nullopt, .tokens = 100});
    spending.Add(model::Usage{c.spent_tokens, 0, std::nullopt, std::nullopt});
    // The executor holds a pointer, so `spending` has to live until Run returns.
    rig.ex.spent = &spending;
    dag::Node n = MakeNode("WRITE a.txt x\nUSAGE {\"inputTokens\":50}");
    n.max_cost_usd = c.max_cost_usd;
    auto res = rig.Run(n);
    // A skip is a result and not an error; its reason travels in res->Error.
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Status, c.want);
    EXPECT_EQ(res->Error, c.error);
    EXPECT_EQ(rig.fake.Requests().size(), c.turns);
    EXPECT_EQ(Exists(rig.folder / "a.txt"), c.turns > 0);
  }
}

TEST(InPlaceTest, TheNodesModelReplacesTheWorkerModelForImplementingTurnsOnly) {
  Rig rig;
  dag::Node n = MakeNode("WRITE a.txt x\nVERDICT {\"pass\":true,\"feedback\":\"ok\"}", Reviewer());
  n.Model = "codex:gpt-5";
  ASSERT_TRUE(rig.Run(n));
  // Requests are in the order of the turns: implementing first, then the review.
  std::vector<nlohmann::json> reqs = rig.fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["model"], "codex:gpt-5");
  EXPECT_EQ(reqs[1]["model"], "review-model");
  EXPECT_EQ(rig.Log()[1], "[n] implementing with fake_runner.mjs (model codex:gpt-5)…");
}

TEST(InPlaceTest, SettingsFileOnlyWhenTheFolderHasNone) {
  struct Case {
    std::string name;
    std::vector<std::string> before;  // files made first; a trailing / makes a folder
    // An empty .claude goes even if it was there before the run, because the cleanup removes the
    // folder whenever nothing is left in it.
    bool claude_after;
  } cases[] = {
      {"no folder", {}, false},
      {"empty folder", {".claude/"}, false},
      {"folder with other files", {".claude/other.txt"}, true},
      {"own settings file", {".claude/settings.local.json"}, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    for (const auto& f : c.before) {
      if (f.ends_with("/")) testutil::Sh(rig.folder.path(), "mkdir -p " + f);
      else WriteFile(rig.folder / f, "{\"mine\":true}\n");
    }
    // Accepts the node's file (Bash) or the user's (mine), so a done status means that one of them
    // was in place when the command ran.
    auto res = rig.Run(MakeNode("WRITE a.txt a", Command("grep -q Bash .claude/settings.local.json"
                                                         " || grep -q mine .claude/settings.local.json")));
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res->Status, model::Status::kDone) << c.name << ": " << res->Error;
    EXPECT_EQ(Exists(rig.folder / ".claude"), c.claude_after) << c.name;
    for (const auto& f : c.before) {
      if (!f.ends_with("/")) {
        EXPECT_EQ(ReadFile(rig.folder / f), "{\"mine\":true}\n") << c.name;
      }
    }
    // In the other cases the file was the node's own and has to be gone.
    if (c.name != "own settings file") {
      EXPECT_FALSE(Exists(rig.folder / ".claude/settings.local.json")) << c.name;
    }
  }
}

TEST(InPlaceTest, VerifyFailedKeepsEverythingTheAttemptsChanged) {
  Rig rig;
  // The verdict has no @N, so it rejects both attempts and uses up the one retry.
  auto res = rig.Run(MakeNode("@1 WRITE a.txt one\n@2 WRITE b.txt two\n"
                              "VERDICT {\"pass\":false,\"feedback\":\"no\"}",
                              Reviewer(), 1));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Status, model::Status::kVerifyFailed);
  EXPECT_EQ(res->Error, "reviewer rejected: no");
  // The changes are filled in before runNodeInPlace looks at whether the attempts passed, so a
  // failed node reports them too.
  EXPECT_EQ(res->Changed, (fsx::Changed{{"a.txt", "b.txt"}, {}, {}}));
  EXPECT_EQ(rig.Log().back(), "[n] verify failed: reviewer rejected: no");
  EXPECT_TRUE(Exists(rig.folder / "a.txt"));
  EXPECT_FALSE(Exists(rig.folder / ".zuv"));

  // Implement, review, implement, review: the reviewer's prompts are at 1 and 3.
  auto reqs = rig.fake.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  const std::string head =
      "CHANGED FILES (edited directly in this folder — open them to inspect):\n";
  // The blank line after the last name shows that the list ends there. The first review sees a.txt
  // alone; the second sees both files, because each diff goes back to the start of the node.
  EXPECT_NE(reqs[1]["prompt"].get<std::string>().find(
                head + "Added:\n  a.txt\n\nYou may read files in this folder to confirm."),
            std::string::npos);
  EXPECT_NE(reqs[3]["prompt"].get<std::string>().find(head + "Added:\n  a.txt\n  b.txt\n\n"),
            std::string::npos);
}

TEST(InPlaceTest, ChangesOfAnEarlierAttemptStillCount) {
  Rig rig;
  auto res = rig.Run(MakeNode("@1 WRITE a.txt one\n@1 VERDICT {\"pass\":false,\"feedback\":\"x\"}\n"
                              "@2 VERDICT {\"pass\":true}",
                              Reviewer(), 1));
  ASSERT_TRUE(res) << res.error().Message();
  // The second attempt writes nothing. Were it compared with the end of the first attempt, the
  // node would come out as empty.
  EXPECT_EQ(res->Status, model::Status::kDone);
  EXPECT_EQ(res->Changed, (fsx::Changed{{"a.txt"}, {}, {}}));
  EXPECT_EQ(rig.Log().back(), "[n] done — 1 file(s) changed in place");
}

TEST(InPlaceTest, NoChangesIsEmpty) {
  Rig rig;
  auto res = rig.Run(MakeNode("VERDICT {\"pass\":true}", Reviewer()));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Status, model::Status::kEmpty);
  EXPECT_EQ(res->Changed, fsx::Changed{});
  EXPECT_EQ(rig.Log().back(), "[n] no changes produced");
  // The review takes place even with nothing changed, and its prompt says so in place of a list.
  std::string p = rig.fake.Requests().at(1)["prompt"];
  EXPECT_NE(p.find("open them to inspect):\n(no files changed)\n\n"), std::string::npos) << p;
}

TEST(InPlaceTest, ScratchFilesGoAlsoOnAnError) {
  Rig rig;
  // The error comes in the second attempt, after a full first one, and leaves runNodeInPlace
  // early; only its scope guard can do the cleanup then.
  auto res = rig.Run(MakeNode("@1 VERDICT {\"pass\":false,\"feedback\":\"x\"}\n@2 FAIL boom",
                              Reviewer(), 1));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "boom");
  EXPECT_FALSE(Exists(rig.folder / ".zuv"));
  EXPECT_FALSE(Exists(rig.folder / ".claude"));
}

}  // namespace
}  // namespace node

namespace node {
namespace {

// Links in the user's folder where the worker keeps its own files point
// elsewhere: the worker neither writes, nor removes, through them.
TEST(InPlaceTest, LinksInTheFolderAreNeverFollowed) {
  struct Case {
    std::string name;
    std::string links;  // shell in the folder; $OUT is the outside folder
    // The links that must still be links after the run.
    std::vector<std::string> links_after;
  } cases[] = {
      {"dangling settings file", "mkdir .claude && ln -s \"$OUT/new\" .claude/settings.local.json",
       {".claude/settings.local.json"}},
      {"settings folder", "ln -s \"$OUT/dir\" .claude", {".claude"}},
      // The verdict folder's link gives way to a folder of the node's own.
      {"verdict folder", "ln -s \"$OUT/dir\" .zuv", {}},
  };
  for (const auto& c : cases) {
    Rig rig;
    testutil::TempDir outside;
    // A verdict removed or overwritten through a link would show up in this file.
    testutil::Sh(outside.path(), "mkdir dir && echo '{\"pass\":true}' > dir/verdict.json");
    // The semicolon matters: the assignment has to be complete before the shell expands $OUT in
    // the commands after it.
    testutil::Sh(rig.folder.path(), "OUT=" + testutil::ShellQuote(outside.path()) + "; " + c.links);
    auto res = rig.Run(MakeNode("WRITE a.txt a\nVERDICT {\"pass\":true}", Reviewer()));
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res->Status, model::Status::kDone) << c.name << ": " << res->Error;
    // Lists both levels, so a file created through the dangling link would show as well.
    EXPECT_EQ(testutil::Sh(outside.path(), "ls -A . dir"), ".:\ndir\n\ndir:\nverdict.json")
        << c.name;
    EXPECT_EQ(ReadFile(outside / "dir/verdict.json"), "{\"pass\":true}\n") << c.name;
    // test -L looks at the link itself and so holds for the dangling one too.
    for (const auto& link : c.links_after)
      EXPECT_EQ(testutil::ShStatus(rig.folder.path(), "test -L " + link), 0) << c.name << " " << link;
    EXPECT_FALSE(Exists(rig.folder / ".zuv")) << c.name;
  }
}

// Whatever else is in .zuv (an earlier version kept the run's state there)
// stays: the node takes away only the verdict.
TEST(InPlaceTest, OnlyTheVerdictLeavesTheStateFolder) {
  Rig rig;
  WriteFile(rig.folder / ".zuv/run.lock", "123\n");
  auto res = rig.Run(MakeNode("WRITE a.txt a\nVERDICT {\"pass\":true}", Reviewer()));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Status, model::Status::kDone);
  // Removing .zuv fails while run.lock is in it, and the cleanup ignores that.
  EXPECT_EQ(testutil::Sh(rig.folder.path(), "ls -A .zuv"), "run.lock");
  EXPECT_EQ(ReadFile(rig.folder / ".zuv/run.lock"), "123\n");
}

// A settings file the agent put in place of the node's own is not the
// node's to remove.
TEST(InPlaceTest, ASettingsFileReplacedByTheAgentStays) {
  Rig rig;
  // Moving the node's file aside keeps its inode in use while the new one is created, so the two
  // cannot get the same inode number. Without that step the new file could pass for the node's
  // own.
  auto res = rig.Run(MakeNode("SH mv .claude/settings.local.json .claude/keep && "
                              "echo '{\"agent\":true}' > .claude/settings.local.json && "
                              "rm .claude/keep"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(ReadFile(rig.folder / ".claude/settings.local.json"), "{\"agent\":true}\n");
}

}  // namespace
}  // namespace node
