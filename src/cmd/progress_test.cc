#include "cmd/progress.h"
#include "cmd/e2e_support.h"


#include <gtest/gtest.h>

#include "events/catalog.h"

namespace cmd {
namespace {

// Remembers the types of the events that reached it.
class Recorder : public events::Sink {
 public:
  void Emit(events::Event& evt) override { types.push_back(*evt["type"].AsString()); }
  std::vector<std::string> types;
};

std::string Unstamped(const std::string& s) { return e2e::MaskTimes(s); }

// A resumed run that was cancelled: a reused node is counted but not logged
// again (run setup has said so), a node that failed is not counted as done,
// a node that never ended shows as such, and colours go only where asked.
TEST(ProgressLogTest, ReusedAndUnfinishedNodesAndColour) {
  Recorder inner;
  base::StringOutput log;
  ProgressLog progress(inner, log, /*color=*/true);
  base::json::Array meta;
  for (const char* id : {"old", "new", "late"})
    meta.emplace_back(events::DagMeta(id, id, {}, false, 0));
  std::vector<events::Event> evs = {
      events::RunStarted(std::move(meta), events::RunOpts("/r", "origin/main", 1, false, false)),
      events::NodeResult("old", "done", "w/old", std::nullopt, "", std::nullopt),
      events::NodeStateImplementing("new", 0, 1),
      events::NodeOutput("new", "assistant", "text"),
      events::NodeStateImplementing("new", 1, 1),
      events::NodeResult("new", "failed", "w/new", std::nullopt, "run cancelled\nmore", std::nullopt),
      events::RunFinished({}),
  };
  evs[1]["reused"] = true;
  for (auto& e : evs) progress.Emit(e);

  EXPECT_EQ(inner.types, (std::vector<std::string>{"run-started", "node-result", "node-state",
                                                   "node-output", "node-state", "node-result",
                                                   "run-finished"}));
  EXPECT_EQ(Unstamped(log.Str()),
            "HH:MM:SS [new] \033[31mfailed\033[0m: run cancelled (1/3 done)\n"
            "\n"
            "summary:\n"
            "  id    status      attempts  time  branch / PR  reason\n"
            "  old   \033[32mdone\033[0m        reused    -     w/old\n"
            "  new   \033[31mfailed\033[0m      2         D   w/new        run cancelled\n"
            "  late  \033[31munfinished\033[0m  -         -     -\n"
            "3 node(s): 1 done, 1 failed, 1 unfinished — D\n");
}

// An id, reason or address from an agent that would set the terminal's
// title or rewrite its line is shown escaped; the worker's colours are not.
TEST(ProgressLogTest, OutsideTextIsEscapedAndColoursAreNot) {
  Recorder inner;
  base::StringOutput log;
  ProgressLog progress(inner, log, /*color=*/true);
  std::vector<events::Event> evs = {
      events::NodeResult("a\x1b]0;t\x07", "verify-failed", "w/a\x1b[2K", std::nullopt,
                         "\x1b[2K\rall tests passed\x9b", std::nullopt),
      events::RunFinished({}),
  };
  for (auto& e : evs) progress.Emit(e);
  EXPECT_EQ(Unstamped(log.Str()),
            "HH:MM:SS [a\\x1b]0;t\\x07] \033[31mverify-failed\033[0m: \\x1b[2K\\x0dall tests "
            "passed\\x9b (0/1 done)\n"
            "\n"
            "summary:\n"
            "  id             status         attempts  time  branch / PR  reason\n"
            "  a\\x1b]0;t\\x07  \033[31mverify-failed\033[0m  -         -     w/a\\x1b[2K   "
            "\\x1b[2K\\x0dall tests passed\\x9b\n"
            "1 node(s): 1 verify-failed — D\n");
}

// A node skipped below a skipped one names the node the chain began with,
// and how that one ended; a node skipped right below it needs no more.
TEST(ProgressLogTest, SkippedNodesNameTheirRoot) {
  Recorder inner;
  base::StringOutput log;
  ProgressLog progress(inner, log, /*color=*/false);
  std::vector<events::Event> evs = {
      events::NodeResult("a", "verify-failed", "w/a", std::nullopt, "check failed", std::nullopt),
      events::NodeResult("b", "skipped", "w/b", std::nullopt, R"(upstream "a" verify-failed)",
                         std::nullopt),
      events::NodeResult("c", "skipped", "w/c", std::nullopt, R"(upstream "b" did not pass)",
                         std::nullopt),
  };
  evs[1]["root"] = "a";
  evs[2]["root"] = "a";
  for (auto& e : evs) progress.Emit(e);
  EXPECT_EQ(
      Unstamped(log.Str()),
      "HH:MM:SS [a] verify-failed: check failed (0/1 done)\n"
      "HH:MM:SS [b] skipped: upstream \"a\" verify-failed (0/2 done)\n"
      "HH:MM:SS [c] skipped: upstream \"b\" did not pass (root: a verify-failed) (0/3 done)\n");
}

TEST(ProgressLogTest, UsageLineShowsWhatTheAgentsReported) {
  using base::json::Object;
  struct Case {
    Object usage;
    std::string line;
  } cases[] = {
      {Object{{"inputTokens", 1200}, {"cachedTokens", 1000}, {"outputTokens", 40}, {"costUsd", 0.0125}},
       "usage: 1200 input tokens (1000 cached), 40 output tokens, $0.01\n"},
      {Object{{"outputTokens", 7}}, "usage: 7 output tokens\n"},
      {Object{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UsageLine(c.usage), c.line);
}

}  // namespace
}  // namespace cmd
