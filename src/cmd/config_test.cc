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
  {
    ScopedEnv e("ZUV_NODE", "/opt/n/bin/node");
    EXPECT_EQ(NodeBin(), "/opt/n/bin/node");
  }
  {
    // A bare name stays one, for the search of PATH.
    ScopedEnv e("ZUV_NODE", "node20");
    EXPECT_EQ(NodeBin(), "node20");
  }
  testutil::TempDir tmp;
  ScopedCwd cwd(tmp.path());
  ScopedEnv e("ZUV_NODE", "tools/../bin/node");
  EXPECT_EQ(NodeBin(), tmp / "bin/node");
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
  // The variable is the caller's path: relative to the folder the worker
  // was started in, not to the worktrees the script runs in.
  EXPECT_EQ(resolveAgentRunner(""), tmp / "a/b/rel.mjs");
  {
    ScopedEnv absolute("ZUV_AGENT_RUNNER", "/opt/runner/index.mjs");
    EXPECT_EQ(resolveAgentRunner(""), "/opt/runner/index.mjs");
  }
  {
    ScopedEnv empty("ZUV_AGENT_RUNNER", "");
    EXPECT_EQ(resolveAgentRunner(""), tmp / "agent-runner/index.mjs");
  }
}

// From the test program's own folder the search would find this checkout's
// script: the program here is one with nothing around it.
TEST(ResolveAgentRunner, NothingFound) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "bin/worker", "");
  auto r = LocateAgentRunner({.cwd = "/", .self = tmp / "bin/worker", .worked_on = ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Message(),
      "could not locate agent-runner/index.mjs — set ZUV_AGENT_RUNNER or pass --agent-runner");
}

// A repository that commits agent-runner/index.mjs must not have it run as
// every agent when the worker is started inside it: wherever the search
// comes upon it, it is passed over, and the next place is looked at.
TEST(LocateAgentRunner, NeverInsideTheRepositoryWorkedOn) {
  testutil::TempDir tmp;
  const std::string shop = tmp / "home/shop";  // the repository worked on
  testutil::WriteFile(shop + "/agent-runner/index.mjs", "");
  testutil::WriteFile(shop + "/src/.keep", "");
  testutil::WriteFile(tmp / "prefix/bin/worker", "");
  testutil::WriteFile(tmp / "prefix/share/worker/agent-runner/index.mjs", "");
  testutil::WriteFile(tmp / "checkout/agent-runner/index.mjs", "");
  testutil::WriteFile(tmp / "checkout/build/src/cmd/worker", "");
  testutil::WriteFile(tmp / "bare/worker", "");
  testutil::Sh(tmp.path(), "ln -s home/shop shop-link");
  const std::string kMissing =
      "could not locate agent-runner/index.mjs — set ZUV_AGENT_RUNNER or pass --agent-runner";
  const std::string kPassedOver = kMissing + " (" + shop +
                                  "/agent-runner/index.mjs was passed over: it is inside the "
                                  "repository being worked on)";
  struct Case {
    const char* name;
    std::string self, worked_on, want;
  } cases[] = {
      {"installed beside the program", tmp / "prefix/bin/worker", shop,
       tmp / "prefix/share/worker/agent-runner/index.mjs"},
      {"the source checkout the program was built in", tmp / "checkout/build/src/cmd/worker", shop,
       tmp / "checkout/agent-runner/index.mjs"},
      {"nowhere else", tmp / "bare/worker", shop, kPassedOver},
      {"the repository named through a link", tmp / "bare/worker", tmp / "shop-link", kPassedOver},
      {"no repository worked on: the nearest", tmp / "prefix/bin/worker", "",
       shop + "/agent-runner/index.mjs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LocateAgentRunner({.cwd = shop + "/src", .self = c.self, .worked_on = c.worked_on});
    EXPECT_EQ(r ? *r : r.error().Message(), c.want);
  }
  // The worker run on its own checkout uses no script of that checkout.
  auto own = LocateAgentRunner({.cwd = tmp / "checkout/build",
                                .self = tmp / "checkout/build/src/cmd/worker",
                                .worked_on = tmp / "checkout"});
  EXPECT_EQ(own ? *own : own.error().Message(),
            kMissing + " (" + tmp.path() +
                "/checkout/agent-runner/index.mjs was passed over: it is inside the repository "
                "being worked on)");
}

// Links count by where they lead: into the repository from a folder above
// it, and out of it from a folder inside.
TEST(LocateAgentRunner, LinksCountByWhereTheyLead) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "home/shop/runner/index.mjs", "");
  testutil::WriteFile(tmp / "home/shop/sub/.keep", "");
  testutil::WriteFile(tmp / "elsewhere/agent-runner/index.mjs", "");
  testutil::WriteFile(tmp / "bare/worker", "");
  testutil::Sh(tmp.path(), "ln -s shop/runner home/agent-runner && "
                           "ln -s ../../../elsewhere/agent-runner home/shop/sub/agent-runner");
  auto r = LocateAgentRunner(
      {.cwd = tmp / "home/shop/sub", .self = tmp / "bare/worker", .worked_on = tmp / "home/shop"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "could not locate agent-runner/index.mjs — set ZUV_AGENT_RUNNER or pass "
            "--agent-runner (" +
                tmp.path() +
                "/home/shop/sub/agent-runner/index.mjs was passed "
                "over: it is inside the repository being worked on)");
}

// What a run works on: the repository's top from any folder in it, or the
// folder itself outside one.
TEST(WorkedOnRoot, RepositoryTopOrTheFolder) {
  testutil::GitFixture git;
  testutil::WriteFile(git.repo + "/a/b/.keep", "");
  EXPECT_EQ(WorkedOnRoot(git.repo + "/a/b"), git.repo);
  testutil::TempDir plain;
  EXPECT_EQ(WorkedOnRoot(plain.path()), plain.path());
}

TEST(RunnerConfig, FillsEveryField) {
  ScopedEnv node("ZUV_NODE", "");
  ScopedEnv worker("MODEL_WORKER", std::nullopt);
  ScopedEnv planner("MODEL_PLANNER", "claude-other-1");
  ScopedEnv reviewer("MODEL_REVIEWER", "");
  auto cfg = runnerConfig("/x/index.mjs");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->NodeBin, "node");
  EXPECT_EQ(cfg->AgentRunnerScript, "/x/index.mjs");
  EXPECT_EQ(cfg->ModelWorker, "claude-opus-4-8");
  EXPECT_EQ(cfg->ModelReviewer, "claude-other-1");
}

TEST(RunnerConfig, ReviewerModelCanBeChosenApartFromThePlanner) {
  ScopedEnv planner("MODEL_PLANNER", "claude:claude-opus-4-8");
  ScopedEnv reviewer("MODEL_REVIEWER", "gemini:gemini-2.5-pro");
  auto cfg = runnerConfig("/x/index.mjs");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->ModelReviewer, "gemini:gemini-2.5-pro");
}

}  // namespace
}  // namespace cmd
