#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "gitx/git.h"
#include "gitx/integrate.h"

namespace gitx {
namespace {

// The probe runs once per process, so the check happens in a freshly started
// copy of this test program whose PATH holds no git from the very start.
void CheckWithoutGit(const std::string& empty_dir, const std::string& repo) {
  const char* old = getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", empty_dir.c_str(), 1);
  bool available = GitAvailable();
  setenv("PATH", saved.c_str(), 1);
  // Cached: git being back on PATH changes nothing for this process.
  if (available || GitAvailable()) _exit(2);
  auto run = Run(base::Context::Background(), repo, {"status", "--short"});
  RawOutput raw = RunRaw(base::Context::Background(), repo, {"log"});
  auto merged = ResolveBase(base::Context::Background(), "main", repo, "n", {"a", "b"});
  if (run || !raw.error || merged) _exit(3);
  fprintf(stderr, "[%s][%s][%s]", run.error().Message().c_str(), raw.error->Message().c_str(),
          merged.error().Message().c_str());
  _exit(0);
}

TEST(GitAbsentTest, EveryGitCallFailsWithoutRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Nothing is started, so neither folder needs to exist; fixed names keep
  // the expected text the same in the copy that runs the check.
  EXPECT_EXIT(CheckWithoutGit("/nonexistent/bin", "/nonexistent/repo"),
              testing::ExitedWithCode(0),
              "^\\[git status --short: git is not installed\\]"
              "\\[git log: git is not installed\\]"
              "\\[git worktree add --detach /nonexistent/repo-worktrees/_merge-n a: "
              "git is not installed\\]$");
}

}  // namespace
}  // namespace gitx
