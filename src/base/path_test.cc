#include "base/path.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace base {
namespace {

TEST(PathTest, CleanAndJoin) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},          {"/", "/"},          {"a//b/./c/", "a/b/c"}, {"/a/b/../c", "/a/c"},
      {"/../x", "/x"},    {"../../x", "../../x"}, {"a/..", "."},      {"/a/b/repo/", "/a/b/repo"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath("/a/b/", "../c"), "/a/c");
}

TEST(PathTest, AbsoluteFormsJoinTheWorkingDirectory) {
  std::string wd = *Getwd();
  EXPECT_EQ(*AbsPath("r/i.mjs"), JoinPath(wd, "r/i.mjs"));
  EXPECT_EQ(AbsOr("/x/./y/"), "/x/y");
  EXPECT_EQ(AbsOr("."), wd);
  EXPECT_EQ(AbsOr(""), wd);
  EXPECT_EQ(AbsOr("sub/../x/"), JoinPath(wd, "x"));
  EXPECT_EQ(AbsOr("/q//r/."), "/q/r");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
}

TEST(EnsureDirTest, MakesMissingAncestorsWith0755) {
  testutil::TempDir tmp;
  mode_t old = umask(022);
  auto st = EnsureDir(tmp / "a/b//c/");
  umask(old);
  ASSERT_TRUE(st) << st.error().Message();
  for (const char* rel : {"a", "a/b", "a/b/c"}) {
    struct stat s;
    ASSERT_EQ(stat((tmp / rel).c_str(), &s), 0) << rel;
    EXPECT_TRUE(S_ISDIR(s.st_mode)) << rel;
    EXPECT_EQ(s.st_mode & 0777, 0755u) << rel;
  }
  EXPECT_TRUE(EnsureDir(tmp / "a/b/c"));  // already there
}

TEST(EnsureDirTest, FileInTheWay) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "f", "x");
  for (const char* rel : {"f", "f/sub"}) {
    auto st = EnsureDir(tmp / rel);
    ASSERT_FALSE(st) << rel;
    EXPECT_EQ(st.error().Message(), "mkdir " + (tmp / "f") + ": not a directory");
  }
}

TEST(EnsureDirTest, UnwritableParent) {
  if (!testutil::RunsUnprivileged()) return;  // root ignores folder permissions
  testutil::TempDir tmp;
  testutil::Sh(tmp.path(), "mkdir locked && chmod 555 locked");
  auto st = EnsureDir(tmp / "locked/x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mkdir " + (tmp / "locked/x") + ": permission denied");
}

}  // namespace
}  // namespace base
