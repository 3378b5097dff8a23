#include "cmd/config.h"
#include "base/path.h"

#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace cmd {
namespace {

// Sets (or unsets) a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* key, std::optional<std::string> value) : key_(key) {
    if (const char* old = getenv(key)) old_ = old;
    if (value) setenv(key, value->c_str(), 1);
    else unsetenv(key);
  }
  ~ScopedEnv() {
    if (old_) setenv(key_, old_->c_str(), 1);
    else unsetenv(key_);
  }

 private:
  const char* key_;
  std::optional<std::string> old_;
};

// Moves into `dir` (and points $PWD there) for the life of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(mustCwd()), pwd_("PWD", dir) {
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~ScopedCwd() { EXPECT_EQ(chdir(old_.c_str()), 0); }

 private:
  std::string old_;
  ScopedEnv pwd_;
};

TEST(EnvOr, EmptyCountsAsUnset) {
  {
    ScopedEnv e("ZUV_NODE", "");
    EXPECT_EQ(NodeBin(), "node");
    EXPECT_EQ(EnvOr("ZUV_NODE", "dflt"), "dflt");
  }
  {
    ScopedEnv e("ZUV_NODE", std::nullopt);
    EXPECT_EQ(NodeBin(), "node");
  }
  ScopedEnv e("ZUV_NODE", "/opt/n/bin/node");
  EXPECT_EQ(NodeBin(), "/opt/n/bin/node");
}

TEST(CleanPath, Lexical) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"//a//b/", "/a/b"}, {"a/./b/../c", "a/c"},
      {"/../a", "/a"},    {"../../x", "../../x"}, {"a/..", "."},     {"/a/b/..", "/a"},
      {"./", "."},        {"a/../../b", "../b"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::CleanPath(c.in), c.want) << c.in;
}

TEST(DirOf, StopsAtTheRoot) {
  EXPECT_EQ(DirOf("/a/b"), "/a");
  EXPECT_EQ(DirOf("/a"), "/");
  EXPECT_EQ(DirOf("/"), "/");
}

TEST(AbsOr, JoinsRelativePathsToTheWorkingDirectory) {
  testutil::TempDir tmp;
  ScopedCwd cwd(tmp.path());
  EXPECT_EQ(absOr("sub/../x/"), tmp / "x");
  EXPECT_EQ(absOr(""), tmp.path());
  EXPECT_EQ(absOr("/q//r/."), "/q/r");
}

TEST(SearchUp, NearestRegularFileWinsAndFoldersArePassedOver) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "a/agent-runner/index.mjs", "");
  testutil::WriteFile(tmp / "a/b/agent-runner/index.mjs/keep", "");  // a folder
  testutil::WriteFile(tmp / "a/b/c/d/.keep", "");
  EXPECT_EQ(SearchUp(tmp / "a/b/c/d", "agent-runner", "index.mjs"),
            tmp / "a/agent-runner/index.mjs");

  testutil::WriteFile(tmp / "a/b/c/agent-runner/index.mjs", "");
  EXPECT_EQ(SearchUp(tmp / "a/b/c/d", "agent-runner", "index.mjs"),
            tmp / "a/b/c/agent-runner/index.mjs");
  EXPECT_EQ(SearchUp(tmp / "a/b/c/d", "no-such-folder", "index.mjs"), std::nullopt);
}

TEST(SearchUp, FollowsSymbolicLinks) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "real.mjs", "");
  testutil::WriteFile(tmp / "w/x/.keep", "");
  testutil::Sh(tmp / "w", "mkdir workbook && ln -s ../../real.mjs workbook/headless.mjs");
  EXPECT_EQ(SearchUp(tmp / "w/x", "workbook", "headless.mjs"), tmp / "w/workbook/headless.mjs");
}

TEST(ResolveAgentRunner, RulesInOrder) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "agent-runner/index.mjs", "");
  testutil::WriteFile(tmp / "a/b/.keep", "");
  ScopedCwd cwd(tmp / "a/b");

  ScopedEnv env("ZUV_AGENT_RUNNER", "rel.mjs");
  // A flag value is made absolute, whether or not the file exists.
  EXPECT_EQ(resolveAgentRunner("r/i.mjs"), tmp / "a/b/r/i.mjs");
  // The variable is taken as it stands.
  EXPECT_EQ(resolveAgentRunner(""), "rel.mjs");
  {
    ScopedEnv empty("ZUV_AGENT_RUNNER", "");
    EXPECT_EQ(resolveAgentRunner(""), tmp / "agent-runner/index.mjs");
  }
}

TEST(ResolveAgentRunner, NothingFound) {
  ScopedCwd cwd("/");
  ScopedEnv env("ZUV_AGENT_RUNNER", std::nullopt);
  auto r = resolveAgentRunner("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "could not locate agent-runner/index.mjs — set ZUV_AGENT_RUNNER or pass --agent-runner");
}

TEST(RunnerConfig, FillsEveryField) {
  ScopedEnv node("ZUV_NODE", "");
  ScopedEnv worker("MODEL_WORKER", std::nullopt);
  ScopedEnv planner("MODEL_PLANNER", "claude-other-1");
  ScopedEnv reviewer("MODEL_REVIEWER", "");
  auto cfg = runnerConfig("/x/index.mjs");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->NodeBin, "node");
  EXPECT_EQ(cfg->AgentRunnerScript, "/x/index.mjs");
  EXPECT_EQ(cfg->ModelWorker, "claude-opus-4-8");
  EXPECT_EQ(cfg->ModelReviewer, "claude-other-1");
}

TEST(RunnerConfig, ReviewerModelCanBeChosenApartFromThePlanner) {
  ScopedEnv planner("MODEL_PLANNER", "claude:claude-opus-4-8");
  ScopedEnv reviewer("MODEL_REVIEWER", "gemini:gemini-2.5-pro");
  auto cfg = runnerConfig("/x/index.mjs");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->ModelReviewer, "gemini:gemini-2.5-pro");
}

}  // namespace
}  // namespace cmd
