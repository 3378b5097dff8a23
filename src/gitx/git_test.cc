/*
 * Runs the git and gh wrappers against real processes and compares results and error texts
 * literally. Git works in a fresh fixture repository, while gh is replaced by a shell script found
 * through PATH. The failure cases fix which source explains an error: stderr first, then stdout
 * where the wrapper allows it, then the process failure's own text.
 */
#include "gitx/git.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace gitx {
namespace {

using base::Context;
using testutil::GitFixture;
using testutil::Sh;

// An unexpected success becomes a marked text holding the output, so a failed comparison shows
// what came back.
std::string ErrorText(const base::Result<std::string>& r) {
  return r ? "<no error: " + *r + ">" : r.error().Message();
}

TEST(GitRunTest, SuccessIsTrimmedStdout) {
  GitFixture fx;
  EXPECT_TRUE(GitAvailable());
  // The gitx:: is needed: in a test body a plain Run finds the member testing::Test::Run first.
  auto r = gitx::Run(Context::Background(), fx.repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "main");
}

TEST(GitRunTest, FailureTexts) {
  GitFixture fx;
  // The unstaged change makes git diff with --exit-code or --quiet exit with 1, a failure that
  // leaves stderr empty.
  Sh(fx.repo, "echo changed > README.md");
  struct Case {
    Args args;
    std::string want;
  };
  const Case cases[] = {
      // stderr wins, trimmed
      {{"rev-parse", "--verify", "nope"},
       "git rev-parse --verify nope: fatal: Needed a single revision"},
      // only stdout written: it becomes the message
      {{"diff", "--exit-code", "--name-only"}, "git diff --exit-code --name-only: README.md"},
      // nothing written: the failure's own text
      {{"diff", "--quiet"}, "git diff --quiet: exit status 1"},
      // a name that looks like an option is taken for a ref; the marker
      // that makes it so is left out of the message
      {{"rev-parse", "--verify", kEndOfOptions, "--git-dir"},
       "git rev-parse --verify --git-dir: fatal: Needed a single revision"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(gitx::Run(Context::Background(), fx.repo, c.args)), c.want);
  }
}

// The folder is passed with -C and not as the process's working directory, so git itself starts
// and reports it.
TEST(GitRunTest, MissingFolderIsGitsOwnComplaint) {
  testutil::TempDir tmp;
  std::string missing = tmp / "gone";
  EXPECT_EQ(ErrorText(gitx::Run(Context::Background(), missing, {"status"})),
            "git status: fatal: cannot change to '" + missing + "': No such file or directory");
}

TEST(GitRunTest, CancelledContextStartsNothing) {
  GitFixture fx;
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  // Nothing was written to either stream, so the message falls through to the process error, here
  // the cancellation.
  EXPECT_EQ(ErrorText(gitx::Run(ctx, fx.repo, {"status", "--short"})),
            "git status --short: context canceled");
}

TEST(GitRunRawTest, KeepsStdoutUntrimmedAlsoOnFailure) {
  GitFixture fx;
  RawOutput ok = RunRaw(Context::Background(), fx.repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.out, "main\n");

  Sh(fx.repo, "echo changed > README.md");
  RawOutput failed = RunRaw(Context::Background(), fx.repo, {"diff", "--exit-code", "--name-only"});
  EXPECT_EQ(failed.out, "README.md\n");
  ASSERT_TRUE(failed.error);
  // Run reports "README.md" for the same command. RunRaw hands stdout back separately, so it skips
  // that fallback and gives the exit status.
  EXPECT_EQ(failed.error->Message(), "git diff --exit-code --name-only: exit status 1");

  RawOutput bad = RunRaw(Context::Background(), fx.repo, {"rev-parse", "--verify", "nope"});
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->Message(), "git rev-parse --verify nope: fatal: Needed a single revision");
}

TEST(GitRepoRootTest, TopLevelFromSubfolderAndErrorOutsideRepo) {
  GitFixture fx;
  testutil::WriteFile(fx.repo + "/sub/deeper/file.txt", "x");
  auto root = RepoRoot(Context::Background(), fx.repo + "/sub/deeper");
  ASSERT_TRUE(root) << root.error().Message();
  // Git prints the top level with symlinks resolved, so this also relies on fx.repo being a
  // resolved path.
  EXPECT_EQ(*root, fx.repo);

  testutil::TempDir plain;
  setenv("GIT_CEILING_DIRECTORIES", plain.path().c_str(), 1);
  auto none = RepoRoot(Context::Background(), plain.path());
  // The variable is set for the whole process, so it is cleared right after the one call that
  // needs it.
  unsetenv("GIT_CEILING_DIRECTORIES");
  EXPECT_EQ(ErrorText(none),
            "git rev-parse --show-toplevel: fatal: not a git repository "
            "(or any of the parent directories): .git");
}

// A stand-in for gh: it checks that stdin is empty and closed, records where
// it ran and with what, and either prints an address or fails.
constexpr char kFakeGh[] = R"sh(#!/bin/sh
test -z "$(cat)" || exit 9
echo "$PWD|$*" > "$PWD/gh.log"
case "$1" in
  fail) echo "  could not create pull request  " >&2; echo "ignored stdout"; exit 1 ;;
  quiet) exit 4 ;;
esac
printf '\n  https://example.test/o/r/pull/7  \n\n'
)sh";

// Lays out an executable fake gh and a folder to run it in, but leaves PATH alone: tests that want
// the fake prepend bin_ themselves, and the one for a missing gh does not.
class GHTest : public testing::Test {
 protected:
  GHTest() : bin_(tmp_ / "bin"), work_(tmp_ / "work") {
    testutil::WriteFile(bin_ + "/gh", kFakeGh, 0755);
    testutil::WriteFile(work_ + "/.keep", "");
  }
  testutil::TempDir tmp_;
  // Both are built from tmp_ in the constructor, so they must stay declared after it.
  std::string bin_, work_;
};

TEST_F(GHTest, SuccessIsTrimmedStdoutRunInCwd) {
  // Prepended, not substituted: the script still has to find cat on the rest of PATH.
  testutil::PrependPath path(bin_);
  auto r = GH(Context::Background(), work_, {"pr", "create", "--title", "a b"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "https://example.test/o/r/pull/7");
  // The script's "$*" joins the arguments with spaces, so the single argument "a b" appears
  // without quotes.
  EXPECT_EQ(testutil::ReadFile(work_ + "/gh.log"), work_ + "|pr create --title a b\n");
}

TEST_F(GHTest, FailureTexts) {
  testutil::PrependPath path(bin_);
  // The script also prints "ignored stdout" here; GH, unlike Run, does not turn to stdout for a
  // message, as the quiet case shows by ending at the exit status.
  EXPECT_EQ(ErrorText(GH(Context::Background(), work_, {"fail", "now"})),
            "gh fail now: could not create pull request");
  EXPECT_EQ(ErrorText(GH(Context::Background(), work_, {"quiet"})), "gh quiet: exit status 4");
}

TEST_F(GHTest, MissingGhIsTheNotFoundText) {
  const char* old = getenv("PATH");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("PATH", (tmp_ / "empty").c_str(), 1);
  auto r = GH(Context::Background(), work_, {"pr", "create"});
  // Restored before the check, so later tests find their programs whatever the outcome.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(ErrorText(r), "gh pr create: exec: \"gh\": executable file not found in $PATH");
}

}  // namespace
}  // namespace gitx
