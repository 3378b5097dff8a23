// The program's modes, as the built binary answers them.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/output.h"
#include "cmd/e2e_support.h"
#include "cmd/entry.h"

namespace cmd {
namespace {

using e2e::RunWorker;
using e2e::StampsOut;

// Calls printUsage in the test process; comparing this with the binary's stdout below shows that
// the two agree byte for byte.
std::string UsageText() {
  base::StringOutput out;
  printUsage(out);
  return out.Str();
}

TEST(Usage, EveryLineEndsAndTheModesComeFirst) {
  std::string text = UsageText();
  std::vector<std::string> lines;
  size_t start = 0;
  // Each pass stores the text before a line feed and moves start just past it: "a\nb\n" gives "a"
  // and "b" and leaves start at 4, the text's size.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  // Text after the last line feed would leave start short of the size.
  EXPECT_EQ(start, text.size());
  // An ASSERT, because the indexing below needs these entries to exist.
  ASSERT_GE(lines.size(), 27u);
  EXPECT_TRUE(lines[0].starts_with("zuv-worker — ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(".")) << lines[0];
  // Index 3 follows the headline, a blank line and "usage:".
  EXPECT_EQ(lines[3],
            "  worker                       bridge mode: read one {cmd} JSON on stdin, stream NDJSON");
  EXPECT_EQ(lines.back(), "  ANTHROPIC_API_KEY      forwarded to the agent-runner");
  EXPECT_NE(text.find("\n  --turn-timeout <min>   time limit of one agent turn  (default: 60; 0 = none)\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  --fail-on-node-failure exit 3 when any node did not pass (default: exit 0)\n"),
            std::string::npos);
  // The supervisor's word is the program's own business.
  EXPECT_EQ(text.find("supervise"), std::string::npos);
}

// Only the first word selects the mode, so the words after "help" and "version" must change
// nothing.
TEST(Dispatch, HelpAndVersionWords) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"help", "run", "--dag", "x"}, UsageText()},
      {{"-h"}, UsageText()},
      {{"--help"}, UsageText()},
      {{"-v"}, "zuv-worker 0.1.0\n"},
      {{"version", "extra"}, "zuv-worker 0.1.0\n"},
      {{"--version"}, "zuv-worker 0.1.0\n"},
  };
  for (const auto& c : cases) {
    // Input that bridge mode would reject: help and version must not read it.
    auto r = RunWorker({.args = c.args, .stdin_data = "not json\n"});
    EXPECT_EQ(r.code, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
  }
}

TEST(Dispatch, EveryOtherWordIsBridgeMode) {
  // Near misses of real words: matching is exact, so a capital, a longer word or a missing
  // underscore ends in bridge mode.
  const std::vector<std::vector<std::string>> argvs = {
      {}, {"serve"}, {"Run"}, {"runner", "--dag", "x"}, {"--repo", "/tmp"}, {"Help"},
      {"supervise"}, {"__Supervise"}, {"__supervise-"},
  };
  for (const auto& args : argvs) {
    // The uppercase command is one bridge mode rejects, and its run-error event proves which mode
    // read stdin.
    auto r = RunWorker({.args = args, .stdin_data = "\n{\"cmd\":\"START\"}\n"});
    EXPECT_EQ(r.code, 1) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(StampsOut(r.out),
              R"({"message":"unknown cmd \"START\"","t":"T","type":"run-error"})"
              "\n");
  }
}

// The hidden word runs the supervisor, which reads nothing of stdin itself
// and ends as the program it runs does.
TEST(Dispatch, SupervisorWordRunsTheSupervisor) {
  // The parent pid is this test's own. The first "sh" after "--" is the shell's argv[0], not a
  // command.
  auto ran = RunWorker({.args = {kSuperviseWord, std::to_string(getpid()), "/bin/sh", "--", "sh",
                                 "-c", "read line; echo \"got $line\"; exit 3"},
                        .stdin_data = "{\"cmd\":\"start\"}\n"});
  EXPECT_EQ(ran.code, 3);
  EXPECT_EQ(ran.out, "got {\"cmd\":\"start\"}\n");

  // Without a pid and a path the supervisor starts nothing; empty stdout also shows that bridge
  // mode did not answer.
  auto bad = RunWorker({.args = {kSuperviseWord}, .stdin_data = "{\"cmd\":\"start\"}\n"});
  EXPECT_EQ(bad.code, 127);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "worker: supervise: want [--sandbox [--write=<path>]...] <parent pid> <path> -- "
            "<argv...>\n");
}

}  // namespace
}  // namespace cmd
