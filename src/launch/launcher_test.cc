/*
 * Pins down how a launcher template becomes an argument list: SplitWords is run over a table of
 * lines and three malformed ones, and LauncherArgv over words already split.
 */
#include "launch/launcher.h"

#include <gtest/gtest.h>

namespace launch {
namespace {

// The row with a" b shows quoted and bare text joining into one word, where \" and \$ lose the
// backslash but \n keeps it. The last two rows tell an empty word from no words.
TEST(SplitWords, SplitsAsAShellWouldWithoutExpanding) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string line;
    Words words;
  } cases[] = {
      {"srun --ntasks=1 --quiet {}", {"srun", "--ntasks=1", "--quiet", "{}"}},
      {"  ssh\t-T  host \n{} ", {"ssh", "-T", "host", "{}"}},
      {"sh -c 'exec \"$@\"' sh {}", {"sh", "-c", "exec \"$@\"", "sh", "{}"}},
      {R"(a" b \" \$x \n "c)", {R"(a b " $x \n c)"}},
      {R"(one\ word two\\ 'x'"y"z)", {"one word", "two\\", "xyz"}},
      {"$HOME ~ *.c ;", {"$HOME", "~", "*.c", ";"}},
      {"''", {""}},
      {"", {}},
  };
  for (const Case& c : cases) {
    auto got = SplitWords(c.line);
    // Stops the test before a failed result is dereferenced.
    ASSERT_TRUE(got) << c.line << ": " << got.error().Message();
    EXPECT_EQ(*got, c.words) << c.line;
  }
  for (auto [line, error] : {std::pair{"srun 'oops", "unterminated ' quote"},
                             std::pair{"srun \"oops", "unterminated \" quote"},
                             std::pair{"srun oops\\", "a backslash ends the line"}}) {
    auto got = SplitWords(line);
    ASSERT_FALSE(got) << line;
    EXPECT_EQ(got.error().Message(), error);
  }
}

TEST(LauncherArgv, PutsTheNodeCommandAndIdInPlace) {
  const std::vector<std::string> node = {"/opt/bin/worker", "node", "--cache", "/c"};
  // Both "{id}" marks in one word are replaced, and the single "{}" grows into four arguments.
  EXPECT_EQ(LauncherArgv({"srun", "--job-name=n-{id}-{id}", "{}"}, node, "build-2"),
            (std::vector<std::string>{"srun", "--job-name=n-build-2-build-2", "/opt/bin/worker",
                                      "node", "--cache", "/c"}));
  // Only a whole word "{}" is the command; inside a word it stays text.
  EXPECT_EQ(LauncherArgv({"ssh", "h", "x{}", "/w", "node"}, node, "a"),
            (std::vector<std::string>{"ssh", "h", "x{}", "/w", "node"}));
}

}  // namespace
}  // namespace launch
