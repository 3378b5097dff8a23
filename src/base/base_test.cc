/*
 * Checks the base helpers for errors, contexts, flags, text and durations against exact expected
 * results. Most groups run a table of inputs through one function and name the failing input in
 * the message, so a new case is usually one more row. The flag tests build a fresh FlagSet over a
 * StringOutput for each row and compare both the parsed values and the text written. The context
 * tests use real pipes and a short real sleep, so they depend on the running clock.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/strings.h"
#include "base/time_text.h"

namespace base {
namespace {

// Gives the tests a Result that fails on demand: 8 yields 4, and 3 yields an error naming 3.
Result<int> Half(int x) {
  if (x % 2) return Fail(Error::Format("odd number {}", x));
  return x / 2;
}

// Runs two TRYs in a row, one as an initializer and one inside the return. Quarter(6) passes the
// first with 3 and leaves at the second, so the error names 3 and not 6.
Result<int> Quarter(int x) {
  int h = TRY(Half(x));
  return TRY(Half(h));
}

TEST(ErrorTest, TryPropagatesAndWrapKeepsCause) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd number 3");
  Error wrapped = Error::Wrap("invalid DAG JSON: ", Error("boom"));
  EXPECT_EQ(wrapped.Message(), "invalid DAG JSON: boom");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "boom");
}

// TRY moves the same Error up to the caller, mark included. Wrap leaves the new outer error
// unmarked, so the third check passes only because Transient walks down the chain of causes.
TEST(ErrorTest, TransientMarkSurvivesTryAndWrap) {
  auto limited = []() -> Status { return Fail(Error("rate limited").MarkTransient()); };
  auto caller = [&]() -> Status {
    TRY(limited());
    return {};
  };
  Status st = caller();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Transient());
  EXPECT_TRUE(Error::Wrap("node a: ", st.error()).Transient());
  EXPECT_FALSE(Error("boom").Transient());
  EXPECT_FALSE(Error::Wrap("node a: ", Error("boom")).Transient());
}

// The cancel has to pass through two levels, and the grandchild's hour-long deadline must not
// delay it or change the message. The second Cancel finds the flag set and returns early.
TEST(ContextTest, CancelReachesDescendantsOnce) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(std::chrono::hours(1));
  EXPECT_FALSE(grandchild.Done());
  root.Cancel();
  root.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");
  // CancelTree has already put a byte in the grandchild's pipe, so this read returns 1. The pipe
  // does not block, so a missing byte would give -1 rather than hang the test.
  char b;
  EXPECT_EQ(read(grandchild.WakeFd(), &b, 1), 1);
  // A child of a cancelled context is born cancelled.
  EXPECT_TRUE(root.WithCancel().Done());
  // Cancelling a child leaves the parent alone; Background never ends.
  Context other = Context::Background().WithCancel();
  // Cancels a temporary child. States hold no link to their parent, so nothing can travel upwards.
  other.WithCancel().Cancel();
  EXPECT_FALSE(other.Done());
  Context::Background().Cancel();
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_EQ(Context::Background().WakeFd(), -1);
}

// The hour asked for is cut to the parent's deadline, at most 20 ms away. After the 30 ms sleep
// the child reports expiry without anyone calling Cancel, and its poll timeout is 0 rather than
// negative. Background has no deadline and gives -1, which poll takes as waiting without limit.
TEST(ContextTest, DeadlineExpiresAndIsInherited) {
  Context short_ctx = Context::Background().WithTimeout(std::chrono::milliseconds(20));
  Context longer = short_ctx.WithTimeout(std::chrono::hours(1));
  EXPECT_LE(longer.PollTimeoutMs(), 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(longer.Err()->Message(), "context deadline exceeded");
  EXPECT_EQ(longer.PollTimeoutMs(), 0);
  EXPECT_EQ(Context::Background().PollTimeoutMs(), -1);
}

TEST(QuoteTest, EscapesControlsInvalidBytesAndUnprintables) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff" "a\xc3", R"("\xffa\xc3")"},
      {"héllo — ✓", "\"héllo — ✓\""},
      {"\xc2\xa0|\xe2\x80\x8b|\xef\xbb\xbf", R"("\u00a0|\u200b|\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"API", R"("API")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

TEST(StringsTest, TrimAndStamp) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  // The ends are U+00A0 and U+3000, spaces of two and three bytes that must be removed whole. The
  // blank check below does the same with U+2003.
  EXPECT_EQ(TrimUnicodeSpace("\xc2\xa0 x \xe3\x80\x80"), "x");
  EXPECT_TRUE(IsBlank(" \t\xe2\x80\x83\n"));
  EXPECT_FALSE(IsBlank(" x "));
  std::string s = UtcStamp();
  // Ten characters of date, the T, eight of time, a point, three digits and the Z make 24.
  ASSERT_EQ(s.size(), 24u) << s;
  EXPECT_EQ(s[10], 'T');
  EXPECT_EQ(s[19], '.');
  EXPECT_EQ(s.back(), 'Z');
  EXPECT_EQ(UtcTimeOfDay().size(), 8u);
}

// The terminal and the report show the same durations; only the report sets
// a unit below a minute apart from its number.
TEST(StringsTest, ShortDurationsAreCutNotRounded) {
  using std::chrono::milliseconds;
  // `tight` is the default form and `spaced` the one with UnitGap::kSpace. From one minute up the
  // two are equal.
  struct Case {
    int64_t ms;
    std::string tight, spaced;
  };
  // The rows sit near the borders between units. 59'999 ms must stay 59.9s, since rounding would
  // show 60.0s. 3'725'000 ms is 1 h 2 min 5 s, and the seconds are dropped once hours appear. A
  // negative duration shows as zero.
  const std::vector<Case> cases = {
      {-5, "0ms", "0 ms"},
      {850, "850ms", "850 ms"},
      {999, "999ms", "999 ms"},
      {12345, "12.3s", "12.3 s"},
      {59'999, "59.9s", "59.9 s"},
      {245'000, "4m05s", "4m05s"},
      {3'599'999, "59m59s", "59m59s"},
      {3'725'000, "1h02m", "1h02m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShortDuration(milliseconds(c.ms)), c.tight) << c.ms;
    EXPECT_EQ(ShortDuration(milliseconds(c.ms), UnitGap::kSpace), c.spaced) << c.ms;
  }
}

// Blank lines at the start are skipped, and a line ending in a colon pulls in the next non-blank
// one, repeatedly: "a:", "b:" and "c" join, and "d" is left out. The limit counts bytes, so a cut
// at 3 in "ab" plus a two-byte letter falls back to 2.
TEST(StringsTest, OneLineTakesAHeadingWithItsFirstLine) {
  struct {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"", 200, ""},
      {"\n\n  plain reason  \nmore", 200, "plain reason"},
      {"command `make` failed (exit 2):\n\n  error: no rule\nsecond", 200,
       "command `make` failed (exit 2): error: no rule"},
      {"a:\nb:\nc\nd", 200, "a: b: c"},
      {"heading:", 200, "heading:"},
      {"abcdef", 3, "abc"},
      {"ab\xc3\xa9", 3, "ab"},  // not through the two bytes of e-acute
  };
  for (const auto& c : cases) EXPECT_EQ(OneLine(c.text, c.max), c.want) << c.text;
}

TEST(StringsTest, NearestChoiceFindsTheWordMeant) {
  const std::vector<std::string> commands = {"run", "schedule", "report", "gc", "node", "version"};
  const std::vector<std::string> flags = {"max-parallel", "max-pool", "dry-run", "repo"};
  struct {
    std::string word;
    // A reference to one of the two lists above, which therefore have to outlive the table.
    const std::vector<std::string>& choices;
    std::optional<std::string> want;
  } cases[] = {
      {"rn", commands, "run"},
      {"runn", commands, "run"},
      {"reprot", commands, "report"},  // two letters swapped
      {"Run", commands, "run"},
      {"SCHEDUEL", commands, "schedule"},
      {"run", commands, std::nullopt},  // a choice itself
      {"serve", commands, std::nullopt},
      {"xyz", commands, std::nullopt},
      {"", commands, std::nullopt},
      {"max-paralel", flags, "max-parallel"},
      {"max-parralell", flags, "max-parallel"},
      {"max-poll", flags, "max-pool"},
      {"rep", flags, "repo"},
      {"parallel", flags, std::nullopt},
      {std::string(100000, 'r'), commands, std::nullopt},
  };
  // No suggestion is expected for an exact match, an empty word or a word too far from the
  // choices. Case is ignored, so "SCHEDUEL" still finds "schedule". The row of 100000 letters
  // checks that a huge word gets a plain no.
  for (const auto& c : cases) EXPECT_EQ(NearestChoice(c.word, c.choices), c.want) << c.word;
}

// What an agent may print to take over a terminal, shown as text instead.
TEST(StringsTest, EscapeControlsShowsWhatWouldDriveATerminal) {
  // A carriage return is kept before a newline and escaped elsewhere, because alone it lets later
  // text overwrite the line. The row with a NUL passes its length, 26, for the NUL not to cut it
  // short.
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text, tabs\tand\nlines\n", "plain text, tabs\tand\nlines\n"},
      {"\x1b]0;title\x07rest", "\\x1b]0;title\\x07rest"},  // sets the window title
      {"\x1b[2K\rforged line", "\\x1b[2K\\x0dforged line"},  // erases and rewrites the line
      {"windows line\r\n", "windows line\r\n"},                // rewrites nothing
      {"a\rb\r", "a\\x0db\\x0d"},
      {std::string("nul\0bell\a bs\b vt\v ff\f del\x7f", 26),
       "nul\\x00bell\\x07 bs\\x08 vt\\x0b ff\\x0c del\\x7f"},
      // C1 controls: as UTF-8 (CSI is U+009B) and as stray bytes.
      {"\xc2\x9b" "31m red", "\\u009b31m red"},
      {"\x9b" "31m \x85", "\\x9b31m \\x85"},
      // Valid UTF-8 whose continuation bytes fall in 0x80..0x9f stays.
      {"\xe2\x82\xac \xc8\x9b \xf0\x9f\x98\x80", "\xe2\x82\xac \xc8\x9b \xf0\x9f\x98\x80"},
      // Other invalid bytes pass as they are.
      {"\xff\xc3", "\xff\xc3"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The input is quoted in the failure message so that its control bytes do not reach the
    // terminal running the test.
    EXPECT_EQ(EscapeControls(c.in), c.want) << Quote(c.in);
    // EscapedControls must return a value exactly when escaping changes the text, so the
    // expectation is derived from the same row.
    EXPECT_EQ(EscapedControls(c.in).has_value(), c.in != c.want) << Quote(c.in);
  }
}

// One command line and its outcome. When `error` is set, the remaining expectations are not looked
// at.
struct FlagCase {
  std::vector<std::string> args;
  std::string error;  // empty: accepted
  std::string repo;
  int64_t n;
  bool pr;
  std::vector<std::string> rest;
};

TEST(FlagsTest, DashesValuesBooleansAndRefusals) {
  // Parsing ends at the first word that is not a flag, so in the second row "--pr" after "goal"
  // stays an argument and `pr` stays false. A boolean never takes the next word: "--pr true" sets
  // it and leaves "true" over. Other flags do, even when it starts with a dash, as "-n -4" shows.
  const FlagCase cases[] = {
      {{}, "", "cwd", 3, false, {}},
      {{"--repo", "/x", "-n=0", "goal", "--pr"}, "", "/x", 0, false, {"goal", "--pr"}},
      {{"-repo=/y", "--pr", "--", "-n", "5"}, "", "/y", 3, true, {"-n", "5"}},
      {{"--pr=false", "-n", "-4"}, "", "cwd", -4, false, {}},
      {{"-n", "0x10", "-", "a"}, "", "cwd", 16, false, {"-", "a"}},
      {{"--pr", "true"}, "", "cwd", 3, true, {"true"}},
      {{"--nope"}, "flag provided but not defined: -nope", "", 0, false, {}},
      {{"--repo"}, "flag needs an argument: -repo", "", 0, false, {}},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error", "", 0, false, {}},
      {{"--pr=maybe"}, "invalid boolean value \"maybe\" for -pr: parse error", "", 0, false, {}},
      {{"---x"}, "bad flag syntax: ---x", "", 0, false, {}},
      {{"-h"}, "flag: help requested", "", 0, false, {}},
      {{"--help"}, "flag: help requested", "", 0, false, {}},
  };
  for (const auto& c : cases) {
    StringOutput out;
    FlagSet fs("run", out);
    std::string* repo = fs.String("repo", "cwd", "repo to operate on");
    int64_t* n = fs.Int("n", 3, "count");
    bool* pr = fs.Bool("pr", false, "open PRs");
    auto st = fs.Parse(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().Message(), c.error);
      // Searched for rather than compared whole, because a refusal adds lines around the listing
      // and a help request does not.
      EXPECT_NE(out.Str().find("Usage of run:\n"), std::string::npos);
      EXPECT_NE(out.Str().find("  -n int\n    \tcount (default 3)\n"), std::string::npos)
          << out.Str();
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(*repo, c.repo);
    EXPECT_EQ(*n, c.n);
    EXPECT_EQ(*pr, c.pr);
    EXPECT_EQ(fs.Args(), c.rest);
    // An accepted command line must print nothing.
    EXPECT_EQ(out.Str(), "");
  }
}

// The listing can be long; the last line says again what was wrong, and
// names the flag most likely meant.
TEST(FlagsTest, RefusalEndsWithTheProblem) {
  struct {
    std::vector<std::string> args;
    std::string last;  // empty: help, which ends with the listing
  } cases[] = {
      {{"--max-paralel", "4"}, "unknown flag --max-paralel — did you mean --max-parallel?"},
      {{"-max-parralel=4"}, "unknown flag -max-parralel — did you mean --max-parallel?"},
      {{"--Repo", "/x"}, "unknown flag --Repo — did you mean --repo?"},
      {{"--frobnicate"}, "unknown flag --frobnicate"},
      {{"--max-parallel", "x"}, "invalid value \"x\" for flag -max-parallel: parse error"},
      {{"--repo"}, "flag needs an argument: -repo"},
      {{"--help"}, ""},
  };
  for (const auto& c : cases) {
    StringOutput out;
    FlagSet fs("run", out);
    fs.String("repo", "", "repo to operate on");
    fs.Int("max-parallel", 3, "concurrent workers");
    fs.Bool("dry-run", false, "resolve and exit");
    ASSERT_FALSE(fs.Parse(c.args)) << c.args[0];
    EXPECT_EQ(fs.HelpRequested(), c.last.empty()) << c.args[0];
    // Sorted by name, although the flags are registered in another order.
    const std::string listing =
        "Usage of run:\n"
        "  -dry-run\n    \tresolve and exit\n"
        "  -max-parallel int\n    \tconcurrent workers (default 3)\n"
        "  -repo string\n    \trepo to operate on\n";
    if (c.last.empty()) {
      EXPECT_EQ(out.Str(), listing);
      continue;
    }
    // The first line is taken from the output itself, so this comparison covers only what follows
    // it: the listing, then the closing line.
    const std::string first = out.Str().substr(0, out.Str().find('\n') + 1);
    EXPECT_EQ(out.Str(), first + listing + c.last + "\n") << c.args[0];
  }
}

// "--pool=-1" repeats the default, so the value alone cannot show that the flag was written. The
// second Parse, with no arguments, has to clear the mark.
TEST(FlagsTest, GivenTellsSetFlagsFromDefaults) {
  StringOutput out;
  FlagSet fs("run", out);
  fs.Int("pool", -1, "pool size");
  fs.Int("n", 3, "count");
  ASSERT_TRUE(fs.Parse({"--pool=-1"}));
  EXPECT_TRUE(fs.Given("pool"));
  EXPECT_FALSE(fs.Given("n"));
  ASSERT_TRUE(fs.Parse({}));
  EXPECT_FALSE(fs.Given("pool"));
}

// Both spellings append to one list in order, and "--allow=" adds an empty string instead of being
// refused. A bare "--allow" at the end has no value to take and fails.
TEST(FlagsTest, RepeatedFlagsGatherEveryValue) {
  StringOutput out;
  FlagSet fs("run", out);
  std::vector<std::string>* allow = fs.Strings("allow", "more");
  ASSERT_TRUE(fs.Parse({"--allow", "/a", "-allow=/b", "--allow=", "goal"}));
  EXPECT_EQ(*allow, (std::vector<std::string>{"/a", "/b", ""}));
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"goal"});
  EXPECT_FALSE(fs.Parse({"--allow"}));
}

// "1.5m" starts with a number but is refused for what follows it. "inf" is a number to the parser
// and is refused for not being finite. An empty value still counts as given, so it ends in a parse
// error and not in a missing argument.
TEST(FlagsTest, FloatsTakeDecimalsAndRefuseTheRest) {
  struct Case {
    const char* value;
    double want;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"0.5", 0.5, nullptr},
      {"60", 60, nullptr},
      {"0", 0, nullptr},
      {"1e1", 10, nullptr},
      {"abc", 0, "invalid value \"abc\" for flag -t: parse error"},
      {"", 0, "invalid value \"\" for flag -t: parse error"},
      {"1.5m", 0, "invalid value \"1.5m\" for flag -t: parse error"},
      {"inf", 0, "invalid value \"inf\" for flag -t: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    StringOutput out;
    FlagSet fs("run", out);
    double* t = fs.Float("t", 60, "minutes");
    auto st = fs.Parse({"-t", c.value});
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_NE(out.Str().find("  -t float\n    \tminutes (default 60)\n"), std::string::npos)
          << out.Str();
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    // Exact comparison works here because 0.5, 60, 0 and 10 have exact binary forms.
    EXPECT_EQ(*t, c.want);
  }
}

}  // namespace
}  // namespace base
