// The fingerprint of what the worker's git relies on: every change an agent
// could use is named, and what other nodes of the run change meanwhile is
// not.
#include "gitx/guard.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace gitx {
namespace {

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::Sh(fx_.repo,
                 "git worktree add -q -b brelvin/a ../wt && git update-ref "
                 "refs/zuv/owned/feature HEAD && git update-ref refs/zuv/owned/brelvin/a HEAD");
  }
  GuardedPlaces Places() {
    return {.common = fx_.repo + "/.git",
            .admin = fx_.repo + "/.git/worktrees/wt",
            .worktree = fx_.tmp / "wt",
            .run_branches = std::set<std::string>{"brelvin/a", "brelvin/b"}};
  }
  std::vector<std::string> ChangesAfter(const std::string& command) {
    const Fingerprint before = TakeFingerprint(Places());
    testutil::Sh(fx_.repo, command);
    return FingerprintChanges(before, TakeFingerprint(Places()));
  }

  testutil::GitFixture fx_;
};

TEST_F(GuardTest, NamesWhatAnAgentCouldUse) {
  struct Case {
    const char* command;
    std::vector<std::string> changed;
  } cases[] = {
      {"printf '#!/bin/sh\\n' >.git/hooks/pre-commit", {"hooks/pre-commit"}},
      {"chmod a-x .git/hooks/pre-commit.sample", {"hooks/pre-commit.sample"}},
      {"git config core.fsmonitor 'touch x'", {"config"}},
      {"git config remote.origin.pushurl ../elsewhere.git", {"config"}},
      {"printf '[branch \"x\"]\\n[include]\\npath=/tmp/x\\n' >>.git/config", {"config"}},
      {"echo 'a filter=x' >>.git/info/attributes", {"info/attributes"}},
      {"git replace HEAD \"$(git commit-tree -m evil HEAD^{tree})\"",
       {"folder refs/replace", "refs/replace/" + testutil::Sh(fx_.repo, "git rev-parse HEAD")}},
      {"printf '[branch \"x\"] pushRemote = elsewhere\n' >>.git/config", {"config"}},
      {"git commit -q --allow-empty -m x && git update-ref refs/zuv/owned/feature HEAD",
       {"refs/zuv/owned/feature"}},
      {"git update-ref refs/zuv/owned/main HEAD", {"refs/zuv/owned/main"}},
      {"echo 'ref: refs/heads/main' >.git/worktrees/wt/HEAD", {"worktree HEAD"}},
      {"echo 'gitdir: /elsewhere' >../wt/.git", {"worktree .git"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(ChangesAfter(c.command), c.changed);
  }
}

TEST_F(GuardTest, LeavesOutWhatTheRunItselfChanges) {
  const char* commands[] = {
      // Another node records its upstream, and marks and moves its branch.
      "git config branch.brelvin/b.remote origin && git config branch.brelvin/b.merge "
      "refs/heads/brelvin/b",
      "git branch --set-upstream-to=origin/main brelvin/a",
      "git update-ref refs/zuv/owned/brelvin/b HEAD && git update-ref refs/zuv/owned/brelvin/a "
      "HEAD~0",
      "git branch brelvin/b && git worktree add -q ../wt2 brelvin/b",
      // A ref being updated has git's lock file beside it for a moment.
      "touch .git/refs/zuv/owned/feature.lock .git/refs/zuv/owned/brelvin/b.lock",
      // git packs refs on its own now and then.
      "git pack-refs --all",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    EXPECT_EQ(ChangesAfter(command), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace gitx
