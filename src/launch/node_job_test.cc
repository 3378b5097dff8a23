/*
 * Tests the node description from both sides: a filled-in job has to come back from encoding and
 * decoding with the same values, and damaged descriptions have to be refused with an exact
 * message. SampleJob supplies the job for all the tests. The refusals are mostly made by editing
 * its encoded text, so the values set there also appear as search strings further down.
 */
#include "launch/node_job.h"

#include <gtest/gtest.h>

namespace launch {
namespace {

// The flags, turn limit and pool differ from their defaults, so a member lost on the way shows up
// as a mismatch. There is one parent commit for each parent branch, as decoding demands, and the
// ids cover both accepted lengths, 40 and 64.
NodeJob SampleJob() {
  NodeJob job;
  job.node.ID = "merge";
  job.node.Title = "Merge them";
  job.node.Prompt = "combine";
  job.node.DependsOn = {"a", "b"};
  job.node.Verify = dag::Verify{"make check", "", 5000};
  job.node.Retries = 2;
  job.node.PR = true;
  job.node.Model = "gemini:pro";
  job.parentBranches = {"zuv/a", "zuv/b"};
  job.parent_commits = {std::string(40, 'a'), std::string(40, 'b')};
  job.base_commit = std::string(64, 'c');
  job.remote = "/srv/git/project.git";
  job.options.Base = "origin/main";
  job.options.BranchPrefix = "zuv/";
  job.options.PR = true;
  job.options.Trust = true;
  job.options.KeepWorktrees = true;
  job.options.InheritMcp = true;
  job.options.turn_timeout = std::chrono::minutes(7);
  job.options.worktree_pool = 3;
  job.options.commit_name = "Ada Lovelace";
  job.options.commit_email = "ada@example.com";
  job.model_worker = "claude:opus";
  job.model_reviewer = "codex:o4";
  job.nodeBin = "/usr/bin/node";
  job.agent_runner = "/opt/worker/agent-runner/index.mjs";
  job.origin_tip = "0123456789abcdef0123456789abcdef01234567";
  job.replaceable = true;
  job.stdin_held = true;
  return job;
}

// The options are compared one by one because a decoded job is not equal as a whole: decoding sets
// MaxParallel to 1, while the sample leaves it at 0.
TEST(NodeJob, EveryFieldSurvivesTheTrip) {
  const NodeJob job = SampleJob();
  auto back = DecodeNodeJob(EncodeNodeJob(job));
  // Ends the test on a failed decode, before back is dereferenced below.
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->node, job.node);
  EXPECT_EQ(back->parentBranches, job.parentBranches);
  EXPECT_EQ(back->parent_commits, job.parent_commits);
  EXPECT_EQ(back->base_commit, job.base_commit);
  EXPECT_EQ(back->remote, job.remote);
  EXPECT_EQ(back->options.Base, "origin/main");
  EXPECT_EQ(back->options.BranchPrefix, "zuv/");
  EXPECT_TRUE(back->options.PR && back->options.Trust && back->options.KeepWorktrees &&
              back->options.InheritMcp);
  EXPECT_EQ(back->options.turn_timeout, std::chrono::minutes(7));
  EXPECT_EQ(back->options.worktree_pool, 3);
  EXPECT_EQ(back->options.commit_name, "Ada Lovelace");
  EXPECT_EQ(back->options.commit_email, "ada@example.com");
  EXPECT_EQ(back->model_worker, "claude:opus");
  EXPECT_EQ(back->model_reviewer, "codex:o4");
  EXPECT_EQ(back->nodeBin, "/usr/bin/node");
  EXPECT_EQ(back->agent_runner, job.agent_runner);
  EXPECT_EQ(back->origin_tip, job.origin_tip);
  EXPECT_TRUE(back->replaceable);
  EXPECT_TRUE(back->stdin_held);
}

TEST(NodeJob, RefusesWhatIsNoDescription) {
  std::string good = EncodeNodeJob(SampleJob());
  // Swaps the first match of `from` in a copy of the good text. `from` must occur in it: otherwise
  // find returns npos and replace throws std::out_of_range. A change to SampleJob's values or to
  // the encoder's spacing therefore needs the search strings changed too.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Most edits break one rule each. Renaming "remote" to "remoteX" counts as a missing member,
  // since the unknown key raises no error of its own. The extra parent commit makes three for two
  // branches, so the count is refused before the ids are looked at. {"version":2} lacks nearly
  // everything, yet only its version is reported.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[1]", "node description: not a JSON object"},
      {"{",
       "node description: parse error at line 1, column 2: syntax error while parsing object "
       "key - unexpected end of input; expected string literal"},
      {with("\"version\":1", "\"version\":2"),
       "node description: version 2 is not 1 — run the same worker version on both sides"},
      {with("\"id\":\"merge\"", "\"id\":\"../x\""),
       "node description: node id \"../x\" does not match ^[a-z0-9][a-z0-9-]*$"},
      {with("\"remote\":", "\"remoteX\":"), "node description: remote is missing"},
      {R"({"version":1,"node":{"id":"a","title":"A","prompt":"p"},"options":{"base":"origin/main"}})",
       "node description: remote, models, options.branchPrefix, options.pr, options.trust, "
       "options.keepWorktrees, options.inheritMcp and options.turnTimeoutMs are missing"},
      {R"({"version":2})",
       "node description: version 2 is not 1 — run the same worker version on both sides"},
      {with("\"turnTimeoutMs\":420000", "\"turnTimeoutMs\":-1"),
       "node description: turnTimeoutMs must not be negative"},
      {with("\"worktreePool\":3", "\"worktreePool\":-2"),
       "node description: worktreePool must not be negative"},
      {with("\"parentBranches\":[", "\"parentBranches\":[7,"),
       "node description: parentBranches must be a list of strings"},
      {with("\"parentCommits\":[\"", "\"parentCommits\":[\"--upload-pack=x\",\""),
       "node description: parentCommits must match parentBranches"},
      {with("\"baseCommit\":\"", "\"baseCommit\":\"-x"),
       "node description: \"-xcccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc\" "
       "is "
       "no commit id"},
  };
  for (const Case& c : cases) {
    auto got = DecodeNodeJob(c.text);
    ASSERT_FALSE(got) << c.text;
    // The whole message is compared, so rewording an error in the decoder, or a JSON library that
    // words its parse error differently, fails here.
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// A description from before the pool was carried leaves it to the host.
TEST(NodeJob, AnOlderDescriptionLeavesThePoolToTheHost) {
  std::string text = EncodeNodeJob(SampleJob());
  // The comma in front goes too, which keeps the rest valid JSON; the 3 is the pool size from
  // SampleJob.
  text.erase(text.find(",\"worktreePool\":3"), std::string_view(",\"worktreePool\":3").size());
  auto back = DecodeNodeJob(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->options.worktree_pool, -1);
}

}  // namespace
}  // namespace launch
