#include "base/path.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
}

}  // namespace
}  // namespace base
