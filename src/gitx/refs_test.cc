#include "gitx/refs.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace gitx {
namespace {

using base::Context;
using testutil::Sh;

template <typename T>
std::string Outcome(const base::Result<T>& r) {
  if (!r) return "error: " + r.error().Message();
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
    EXPECT_EQ(Outcome(CheckBranchPrefix(Context::Background(), fx.repo, c.prefix)), c.want)
        << c.prefix;
  EXPECT_FALSE(testutil::Exists(fx.repo + "/PWNED"));
}

// Three questions about a base, asked at different times: whether git could
// misread its name (always, dry runs included), which remote refreshes it
// (before the fetch), and, once it names no commit, whether that is because
// its remote is missing.
TEST(BaseTest, NameRemoteAndMissingRemote) {
  testutil::GitFixture fx;
  Sh(fx.repo, "git remote add up ../origin.git && git branch feature/x && git tag v1");
  struct Case {
    std::string base;
    std::string name;    // CheckBaseName
    std::string remote;  // BaseRemote
    std::string named;   // CheckBaseRemote
  } cases[] = {
      {"origin/main", "ok", "ok: origin", "ok"},
      {"up/release/2", "ok", "ok: up", "ok"},
      {"origin", "ok", "ok: origin", "ok"},
      // No "/": a local ref, not fetched.
      {"main", "ok", "ok: ", "ok"},
      {"v1", "ok", "ok: ", "ok"},
      // A local branch whose first part is no remote: not fetched either.
      // Its remote is asked for only if it names no commit.
      {"feature/x", "ok", "ok: ", "error: invalid base \"feature/x\": \"feature\" is no remote of "
                                  "this repository (remotes: origin, up)"},
      {"nope/main", "ok", "ok: ",
       R"(error: invalid base "nope/main": "nope" is no remote of this repository (remotes: origin, up))"},
      {"--upload-pack=touch PWNED;true/x",
       R"(error: invalid base "--upload-pack=touch PWNED;true/x": a ref name may not begin with "-")",
       "", ""},
      {"ext::sh -c touch% PWNED/x",
       R"(error: invalid base "ext::sh -c touch% PWNED/x": not a valid ref name)", "", ""},
      {"", R"(error: invalid base "": not a valid ref name)", "", ""},
      {"origin/a..b", R"(error: invalid base "origin/a..b": not a valid ref name)", "", ""},
  };
  const Context ctx = Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(Outcome(CheckBaseName(ctx, fx.repo, c.base)), c.name);
    if (c.name != "ok") continue;
    EXPECT_EQ(Outcome(BaseRemote(ctx, fx.repo, c.base)), c.remote);
    EXPECT_EQ(Outcome(CheckBaseRemote(ctx, fx.repo, c.base)), c.named);
  }

  // Without remotes the name is still fine; only the missing commit tells.
  Sh(fx.repo, "git remote remove origin && git remote remove up");
  EXPECT_EQ(Outcome(CheckBaseName(ctx, fx.repo, "origin/main")), "ok");
  EXPECT_EQ(Outcome(BaseRemote(ctx, fx.repo, "origin/main")), "ok: ");
  EXPECT_EQ(
      Outcome(CheckBaseRemote(ctx, fx.repo, "origin/main")),
      R"(error: invalid base "origin/main": "origin" is no remote of this repository (remotes: none))");
  EXPECT_FALSE(testutil::Exists(fx.repo + "/PWNED"));
}

// origin as the run reads it in the repository: a folder named relatively
// is made absolute against the repository, and pushes are pointed there,
// since git reads such a folder from wherever it runs (a node's worktree).
TEST(ReadOriginTest, RelativeFoldersAreReadFromTheRepository) {
  struct Case {
    std::string setup;  // shell steps in the repository after "git remote remove origin"
    std::string url;
    std::vector<std::string> push;
  } cases[] = {
      {"git remote add origin ORIGIN", "ORIGIN", {}},
      {"git remote add origin ../origin.git", "ORIGIN", {"ORIGIN"}},
      {"git remote add origin ./../x/../origin.git", "ORIGIN", {"ORIGIN"}},
      {"git remote add origin ../a:b", "TMP/a:b", {"TMP/a:b"}},
      {"git remote add origin file://ORIGIN", "file://ORIGIN", {}},
      {"git remote add origin git@host.example:team/x.git", "git@host.example:team/x.git", {}},
      {"git remote add origin https://host.example/team/x.git", "https://host.example/team/x.git",
       {}},
      // Pushes that go elsewhere already are left alone.
      {"git remote add origin ../origin.git && git remote set-url --push origin ORIGIN", "ORIGIN",
       {}},
      // Two URLs: pushes go to both.
      {"git remote add origin ../origin.git && git remote set-url --add origin /elsewhere.git",
       "ORIGIN", {"ORIGIN", "/elsewhere.git"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    testutil::GitFixture fx;
    auto fill = [&](std::string s) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"ORIGIN", fx.origin},
                              {"TMP", fx.tmp.path()}})
        for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
      return s;
    };
    Sh(fx.repo, "git remote remove origin && " + fill(c.setup));
    auto got = ReadOrigin(Context::Background(), fx.repo);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->url, fill(c.url));
    std::vector<std::string> push;
    for (const std::string& p : c.push) push.push_back(fill(p));
    EXPECT_EQ((*got)->push_urls, push);
  }
}

TEST(ReadOriginTest, NoOriginAndPushAddressesItCannotMend) {
  testutil::GitFixture fx;
  Sh(fx.repo, "git remote remove origin && git remote add up ../origin.git");
  auto none = ReadOrigin(Context::Background(), fx.repo);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  // The repository's own push address, named relatively: git would add
  // another rather than replace it.
  Sh(fx.repo,
     "git remote add origin ../origin.git && git remote set-url --push origin ../origin.git");
  auto refused = ReadOrigin(Context::Background(), fx.repo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "origin's push address \"../origin.git\" is a folder named relatively, which git "
            "would look for beside each node's worktree instead — set an absolute one: git remote "
            "set-url --push origin " +
                fx.origin);
}

TEST(CommonDirTest, AbsoluteAndSharedByWorktrees) {
  testutil::GitFixture fx;
  Sh(fx.repo, "git worktree add -q ../wt && mkdir sub");
  for (const std::string& dir : {fx.repo, fx.repo + "/sub", fx.tmp / "wt"})
    EXPECT_EQ(Outcome(CommonDir(Context::Background(), dir)), "ok: " + fx.repo + "/.git") << dir;
  EXPECT_FALSE(CommonDir(Context::Background(), fx.tmp / "nowhere"));
}

}  // namespace
}  // namespace gitx
