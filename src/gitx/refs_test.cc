#include "gitx/refs.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace gitx {
namespace {

using base::Context;
using testutil::Sh;

template <typename T>
std::string outcome(const base::Result<T>& r) {
  if (!r) return "error: " + r.error().message();
  if constexpr (std::is_void_v<T>)
    return "ok";
  else
    return "ok: " + *r;
}

TEST(CheckBranchPrefixTest, RefusesWhatGitWouldMisreadOrRefuse) {
  testutil::GitFixture fx;
  struct Case {
    std::string prefix;
    std::string want;
  } cases[] = {
      {"", "ok"},
      {"brelvin/", "ok"},
      {"team.a/zuv-", "ok"},
      {"-x/", R"(error: invalid branch prefix "-x/": a branch name may not begin with "-")"},
      {"--upload-pack=touch PWNED;true/",
       R"(error: invalid branch prefix "--upload-pack=touch PWNED;true/": a branch name may not begin with "-")"},
      {"a..b/", R"(error: invalid branch prefix "a..b/": "a..b/<id>" is no valid branch name)"},
      {"has space/",
       R"(error: invalid branch prefix "has space/": "has space/<id>" is no valid branch name)"},
      {"x.lock/",
       R"(error: invalid branch prefix "x.lock/": "x.lock/<id>" is no valid branch name)"},
      {"a/", "ok"},
      {"/a", R"(error: invalid branch prefix "/a": "/a<id>" is no valid branch name)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(CheckBranchPrefix(Context::Background(), fx.repo, c.prefix)), c.want)
        << c.prefix;
  EXPECT_FALSE(testutil::Exists(fx.repo + "/PWNED"));
}

TEST(BaseRemoteTest, OnlyAnExistingRemoteIsFetched) {
  testutil::GitFixture fx;
  Sh(fx.repo, "git remote add up ../origin.git && git branch feature/x && git tag v1");
  struct Case {
    std::string base;
    std::string want;
  } cases[] = {
      {"origin/main", "ok: origin"},
      {"up/release/2", "ok: up"},
      {"origin", "ok: origin"},
      // No "/": a local ref, not fetched.
      {"main", "ok: "},
      {"v1", "ok: "},
      // A local branch whose first part is no remote.
      {"feature/x", "ok: "},
      {"nope/main",
       R"(error: invalid base "nope/main": "nope" is no remote of this repository (remotes: origin, up))"},
      {"--upload-pack=touch PWNED;true/x",
       R"(error: invalid base "--upload-pack=touch PWNED;true/x": a ref name may not begin with "-")"},
      {"ext::sh -c touch% PWNED/x",
       R"(error: invalid base "ext::sh -c touch% PWNED/x": not a valid ref name)"},
      {"", R"(error: invalid base "": not a valid ref name)"},
      {"origin/a..b", R"(error: invalid base "origin/a..b": not a valid ref name)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(BaseRemote(Context::Background(), fx.repo, c.base)), c.want) << c.base;

  Sh(fx.repo, "git remote remove origin && git remote remove up");
  EXPECT_EQ(
      outcome(BaseRemote(Context::Background(), fx.repo, "origin/main")),
      R"(error: invalid base "origin/main": "origin" is no remote of this repository (remotes: none))");
  EXPECT_FALSE(testutil::Exists(fx.repo + "/PWNED"));
}

TEST(CommonDirTest, AbsoluteAndSharedByWorktrees) {
  testutil::GitFixture fx;
  Sh(fx.repo, "git worktree add -q ../wt && mkdir sub");
  for (const std::string& dir : {fx.repo, fx.repo + "/sub", fx.tmp / "wt"})
    EXPECT_EQ(outcome(CommonDir(Context::Background(), dir)), "ok: " + fx.repo + "/.git") << dir;
  EXPECT_FALSE(CommonDir(Context::Background(), fx.tmp / "nowhere"));
}

}  // namespace
}  // namespace gitx
