/*
 * Checks in-process the parts of the run command that need no repository: choosing the source from
 * --dag, the goal words and stdin, the dry run's text, and the exit code drawn from node results.
 * runSource takes its stdin as a descriptor, so each case hands it a pipe filled beforehand, and
 * Described flattens the chosen variant to text so that one table can compare every kind.
 */
#include "cmd/run_cmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cmd {
namespace {

// A descriptor that yields `data` and then the end of input.
class InputFd {
 public:
  // The data is written before anyone reads, so it must fit in the pipe's buffer; a longer string
  // would block here for good. Closing the write end is what lets the reader meet the end of input
  // after the last byte.
  explicit InputFd(const std::string& data) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fds[1]);
    fd_ = fds[0];
  }
  ~InputFd() { close(fd_); }
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// The source as text: "goal:...", "dagFile:..." or "dagInline:...".
std::string Described(const runner::Source& src) {
  // The prefix keeps the kinds apart: a goal and a path with the same text would otherwise compare
  // equal.
  if (auto* g = std::get_if<runner::GoalSource>(&src)) return "goal:" + g->goal;
  if (auto* f = std::get_if<runner::DagFileSource>(&src)) return "dagFile:" + f->path;
  if (auto* d = std::get_if<runner::InlineDagSource>(&src)) return "dagInline:" + d->document;
  return "unusable";
}

// A dag of "-" reads stdin and drops the words, another non-empty dag is taken as a path, and an
// empty one joins the words with single spaces and trims the ends. In the "fix" row the three
// spaces before --no-pr are the one ending "the  bug " plus the separators on both sides of the
// empty word.
TEST(RunSource, Kinds) {
  struct Case {
    std::string dag;
    std::vector<std::string> words;
    std::string stdin_data;
    // A non-empty err marks a case that must fail, and want is then not looked at.
    std::string want, err;
  } cases[] = {
      {"-", {"ignored"}, " [1, 2]\n", "dagInline: [1, 2]\n", ""},
      {"-", {}, "\"just a string\"", "dagInline:\"just a string\"", ""},
      {"-", {}, "{nope", "", "stdin did not contain valid DAG JSON"},
      {"-", {}, "", "", "stdin did not contain valid DAG JSON"},
      {"jobs/a <b>.json", {"goal", "words"}, "", "dagFile:jobs/a <b>.json", ""},
      {"", {"  fix", "the  bug ", "", "--no-pr "}, "", "goal:fix the  bug   --no-pr", ""},
      {"", {"say \"hi\"\n"}, "", "goal:say \"hi\"", ""},
      {"", {" ", "\t"}, "", "", "provide --dag <file|-> or a goal"},
      {"", {}, "", "", "provide --dag <file|-> or a goal"},
  };
  for (const Case& c : cases) {
    InputFd in(c.stdin_data);
    auto src = runSource(c.dag, c.words, in.Fd());
    if (!c.err.empty()) {
      ASSERT_FALSE(src) << c.dag;
      EXPECT_EQ(src.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(src) << src.error().Message();
    EXPECT_EQ(Described(*src), c.want);
  }
}

TEST(RunSource, ReadErrorIsReported) {
  // A directory opens for reading but read() on it fails with EISDIR, which gives a real read
  // error.
  int dir = open("/", O_RDONLY | O_DIRECTORY);
  auto src = runSource("-", {}, dir);
  close(dir);
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().Message(), "read /dev/stdin: is a directory");
}

TEST(DryRunListing, CountNodesThenClosingLine) {
  dag::DAG d;
  d.Nodes.resize(2);
  d.Nodes[0].ID = "a";
  d.Nodes[0].Title = "First step";
  d.Nodes[1].ID = "b";
  d.Nodes[1].Title = "Second";
  // No node is called x-1, yet the listing must show it: dependencies are printed as given, not
  // checked here.
  d.Nodes[1].DependsOn = {"a", "x-1"};
  d.Nodes[1].Verify.emplace();
  d.Nodes[1].Verify->Command = "make test";
  EXPECT_EQ(DryRunListing(d),
            "DAG: 2 node(s)\n"
            "  • a — First step\n"
            "  • b — Second ← [a, x-1] {verify}\n"
            "dry run — stopping before implementation.\n");
}

// The exit code is the scheduler's word on the nodes, asked for or not.
TEST(RunExitCode, FromTheResults) {
  using model::Status;
  auto results = [](std::vector<Status> statuses) {
    std::vector<model::Result> out;
    for (Status s : statuses) {
      model::Result r;
      r.Status = s;
      out.push_back(std::move(r));
    }
    return out;
  };
  struct Case {
    std::vector<Status> statuses;
    // Without the flag the same statuses must give 0. One failed, verify-failed or skipped node is
    // enough for the other code, while an empty result list counts as passed.
    int asked;  // with --fail-on-node-failure
  } cases[] = {
      {{}, 0},
      {{Status::kDone, Status::kEmpty}, 0},
      {{Status::kDone, Status::kFailed}, kExitNodesNotPassed},
      {{Status::kVerifyFailed}, kExitNodesNotPassed},
      {{Status::kEmpty, Status::kSkipped}, kExitNodesNotPassed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunExitCode(results(c.statuses), true), c.asked);
    EXPECT_EQ(RunExitCode(results(c.statuses), false), 0);
  }
}

}  // namespace
}  // namespace cmd
