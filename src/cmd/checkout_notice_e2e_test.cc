// What a run says about the folder it was pointed at before its first node:
// a plain folder is edited in place, and work in a checkout that the nodes'
// worktrees do not have is named.
#include <gtest/gtest.h>

#include <string>

#include "cmd/e2e_runs.h"
#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using e2e::ResultsOf;
using e2e::StatusOf;

// Counts overlapping matches, since the search resumes one character after each hit: "aa" is found
// twice in "aaa". An empty part would match at every position, the end included.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Two nodes run, so a note printed for each node rather than for the run would be counted twice.
TEST(CheckoutNoticeE2E, APlainFolderIsSaidToBeEditedInPlace) {
  testutil::TempDir folder, tools;
  testutil::Sh(tools.path(), "mkdir pids");
  testutil::WriteFile(tools / "dag.json",
                      R"({"nodes":[{"id":"a","prompt":"make a"},{"id":"b","prompt":"make b"}]})");
  auto r = e2e::RunWorker({.args = {"run", "--no-pr", "--dag", tools / "dag.json"},
                           .cwd = folder.path(),
                           .env = e2e::RecordingAgentEnv(tools.path(), "")});
  EXPECT_EQ(StatusOf(ResultsOf(r.out), "b"), "done") << r.err;
  const std::string note = "NOTE: " + folder.path() +
                           " is not a git repository, so the nodes edit this folder itself, one "
                           "at a time, with no worktrees, branches or pull requests (run `git "
                           "init` first to have them)\n";
  EXPECT_EQ(Count(r.err, note), 1u) << r.err;
  // The note has to come before the first output tagged with node a, while the caller can still
  // tell what is about to be edited.
  EXPECT_LT(r.err.find(note), r.err.find("[a]")) << r.err;
}

TEST(CheckoutNoticeE2E, WorkTheWorktreesDoNotHaveIsNamed) {
  testutil::GitFixture git;
  testutil::TempDir tools;
  testutil::Sh(tools.path(), "mkdir pids");
  testutil::WriteFile(tools / "dag.json", R"({"nodes":[{"id":"a","prompt":"make a"}]})");
  // Git's own spelling of the top folder is used because the warning is compared whole, and the
  // fixture's path might be spelled differently.
  const std::string root = testutil::Sh(git.repo, "git rev-parse --show-toplevel");
  // Each run gets its own branch prefix, so the second does not meet the branches of the first in
  // the same repository.
  auto run = [&](const std::string& prefix) {
    return e2e::RunWorker({.args = {"run", "--no-pr", "--dag", tools / "dag.json",
                                    "--branch-prefix", prefix},
                           .cwd = git.repo,
                           .env = e2e::RecordingAgentEnv(tools.path(), "")});
  };
  // Builds the complete line, up to its line feed, so that counting it also checks the wording and
  // the advice at the end.
  auto warning = [&](const std::string& what) {
    return "warning: the checkout " + root + " has " + what +
           "; the nodes start from origin/main in worktrees of their own and will not see them "
           "(commit and push them, or pass --base)\n";
  };

  // Untracked files are not counted: a DAG file often is one.
  testutil::WriteFile(git.repo + "/notes.txt", "mine\n");
  auto clean = run("clean/");
  EXPECT_EQ(StatusOf(ResultsOf(clean.out), "a"), "done") << clean.err;
  // Only the opening words are searched for, so a warning about anything in the checkout would
  // fail this.
  EXPECT_EQ(clean.err.find("warning: the checkout"), std::string::npos) << clean.err;

  // The first edit is committed but not pushed, and the second is left uncommitted. Both
  // conditions hold at once and must be joined in a single warning, not given as two.
  testutil::Sh(git.repo, "echo local >> README.md && git commit -qam local && echo more >> README.md");
  auto ahead = run("ahead/");
  EXPECT_EQ(StatusOf(ResultsOf(ahead.out), "a"), "done") << ahead.err;
  EXPECT_EQ(Count(ahead.err, warning("uncommitted changes and commits that are not on origin/main")),
            1u)
      << ahead.err;
}

}  // namespace
}  // namespace cmd
