/*
 * Plays small scripted runs through a Plan on one thread and compares what the plan decided with
 * an expected log, so no test depends on timing. A Case pairs a DAG and a Script with that log;
 * Check hands both to a Driver, which starts what the plan hands out, finishes nodes first in,
 * first out, and writes starts and recorded results as lines of text. Order matters in that loop:
 * results reused from an earlier run go in before the first start, and a cancellation goes in
 * between a start and the next completion. Tests of chain weights, halting and refused calls drive
 * a Plan directly.
 */
#include "scheduler/plan.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "base/strings.h"

namespace scheduler {
namespace {

// Sets no more than the id and the dependencies, which is what the plan's ordering rests on; the
// other fields keep their defaults.
dag::Node N(std::string id, std::vector<std::string> deps = {}) {
  dag::Node n;
  n.ID = std::move(id);
  n.DependsOn = std::move(deps);
  return n;
}

// How a scripted run goes: each node's outcome ("done" when not named; a
// status, "error:<text>" for a runner error, or "skipped:<reason>" for a
// node its runner skipped), the results reused up
// front, and before which completion (counted from 0) the run is cancelled.
struct Script {
  int64_t maxParallel = 0;
  // Once one weight is given, each node of the DAG needs one: WeightsOf looks them up with at(),
  // which throws for an id left out.
  std::map<std::string, double> weights{};  // none: every node weighs 1
  std::map<std::string, std::string> outcome{};
  // Fed to the plan in id order, since a map iterates sorted, not in document order. The expected
  // log has to follow that.
  std::map<std::string, std::string> reused{};  // id → status
  // Completions count up from 0, so -1 matches none and the run is never cancelled.
  int cancel_before = -1;
};

// Keeps references to the DAG and the script, and its plan refers to the same DAG, so both must
// outlive the driver. A Case held by the caller does that.
class Driver {
 public:
  Driver(const dag::DAG& d, const Script& s)
      : d_(d), s_(s), plan_(d, "p/", s.maxParallel, WeightsOf(d, s)) {}

  // Plays the script through the plan, the way the scheduler's loop does,
  // with nodes finishing in the order they started. The log has "run <id>"
  // (and " <- " with its parent branches) for every start, and
  // "<id> <status>" (and ": " with its error) for every recorded result.
  std::vector<std::string> Play() {
    // Reuse comes before the first Next because the plan refuses a node that has started. A reused
    // root is still in the ready queue from the constructor; Next drops it there because it
    // already has a result.
    for (const auto& [id, status] : s_.reused) {
      model::Result r;
      r.Node = d_.Nodes[indexOf(id)];
      r.Branch = "p/" + id;
      r.Status = *model::ParseStatus(status);
      LogRecorded(plan_.Reuse(indexOf(id), std::move(r)));
    }
    // Each round starts what it can, then delivers one completion. Next comes first so that Over
    // judges a plan with its free slots filled: if it is not over then, something is running, and
    // taking the front of running_ below is valid.
    for (int completed = 0;; ++completed) {
      for (Start& st : plan_.Next()) {
        std::string line = "run " + IdOf(st.index);
        if (!st.parentBranches.empty()) line += " <- " + base::Join(st.parentBranches, ",");
        log_.push_back(line);
        running_.push_back(st.index);
      }
      if (plan_.Over()) break;
      // The plan's own count must agree with the nodes started and not yet finished here, since
      // the parallel limit is applied to that count.
      EXPECT_EQ(plan_.Running(), static_cast<int64_t>(running_.size()));
      // Falls after this round's starts and before its completion. With cancel_before = 0 and
      // roots a and d, both are already running, the waiting nodes are logged as skipped, and then
      // a finishes under the cancellation.
      if (completed == s_.cancel_before) LogRecorded(plan_.Cancel(kRunCancelled));
      size_t i = running_.front();
      running_.pop_front();
      LogRecorded(plan_.Finish(i, OutcomeOf(i)));
    }
    // A script may name a completion the run never reaches: one node with cancel_before = 5 is
    // over when completed is 1. The cancellation is then made late, and must add nothing to the
    // log.
    if (s_.cancel_before >= 0 && !plan_.Cancelled()) LogRecorded(plan_.Cancel(kRunCancelled));
    return log_;
  }

  // Not const, because Check moves the results out through it.
  Plan& plan() { return plan_; }

 private:
  // Static because it runs in the initializer list, while plan_ is still being built. An empty
  // vector makes the plan count each node as 1.
  static std::vector<double> WeightsOf(const dag::DAG& d, const Script& s) {
    std::vector<double> w;
    if (s.weights.empty()) return w;
    for (const dag::Node& n : d.Nodes) w.push_back(s.weights.at(n.ID));
    return w;
  }
  const std::string& IdOf(size_t i) const { return d_.Nodes[i].ID; }
  // An unknown id is a mistake in the test's own table: it fails the test, and the play goes on
  // with position 0 rather than an index out of range.
  size_t indexOf(const std::string& id) const {
    for (size_t i = 0; i < d_.Nodes.size(); ++i)
      if (IdOf(i) == id) return i;
    ADD_FAILURE() << "no node " << id;
    return 0;
  }
  // Turns a scripted word into what a node's runner would return. The numbers given to substr are
  // the lengths of the prefixes, 6 for "error:" and 8 for "skipped:", so the text after the colon
  // is kept whole, further colons included.
  base::Result<model::Result> OutcomeOf(size_t i) const {
    auto it = s_.outcome.find(IdOf(i));
    std::string o = it == s_.outcome.end() ? "done" : it->second;
    if (o.starts_with("error:")) return base::Fail(o.substr(6));
    model::Result r;
    r.Node = d_.Nodes[i];
    r.Branch = "p/" + IdOf(i);
    if (o.starts_with("skipped:")) {
      r.Status = model::Status::kSkipped;
      r.Error = o.substr(8);
      return r;
    }
    // What is left must be a status text that ParseStatus knows, as the result is dereferenced at
    // once.
    r.Status = *model::ParseStatus(o);
    if (r.Status == model::Status::kVerifyFailed) r.Error = "check failed";
    return r;
  }
  // Also checks node and branch on every result, including those the plan made up itself for nodes
  // that never ran. The root suffix shows whether a skip came down from a node that did not pass;
  // skips made by a cancellation have none.
  void LogRecorded(const std::vector<size_t>& recorded) {
    for (size_t i : recorded) {
      const model::Result& r = plan_.ResultOf(i);
      EXPECT_EQ(r.Node.ID, IdOf(i));
      EXPECT_EQ(r.Branch, "p/" + IdOf(i));
      log_.push_back(IdOf(i) + " " + std::string(model::StatusText(r.Status)) +
                     (r.Error.empty() ? "" : ": " + r.Error) +
                     (r.root.empty() ? "" : " (root " + r.root + ")"));
    }
  }

  const dag::DAG& d_;
  const Script& s_;
  Plan plan_;
  // Started and not yet finished, oldest at the front: the completion order that the expected logs
  // are written for.
  std::deque<size_t> running_;
  std::vector<std::string> log_;
};

struct Case {
  const char* name;
  dag::DAG d;
  Script script;
  std::vector<std::string> want;
};

// Compares the whole log, so a surplus, missing or misplaced line fails. The ids are then read
// from Order and matched against the moved-out results, which must cover the DAG in the same
// sequence.
void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  Driver drv(c.d, c.script);
  EXPECT_EQ(drv.Play(), c.want);
  // Every node ends with exactly one result, in the order of the log.
  std::vector<std::string> ids;
  for (size_t i : drv.plan().Order()) ids.push_back(c.d.Nodes[i].ID);
  std::vector<model::Result> taken = drv.plan().TakeResults();
  ASSERT_EQ(taken.size(), c.d.Nodes.size());
  for (size_t k = 0; k < taken.size(); ++k) EXPECT_EQ(taken[k].Node.ID, ids[k]);
}

TEST(PlanTest, ReleasesSkipsAndLimits) {
  // In the depth-first case a's dependents are b and x. b is skipped first and the walk goes on
  // below it to c and d before x, so d names b as its reason; when x leads to d again, d already
  // has a result and keeps it. In the repeated-parent case z starts before x because both its
  // entries for a are released by a's one completion, while x still waits for e.
  const Case cases[] = {
      {"a chain runs in order, each from its parent's branch",
       {{N("a"), N("b", {"a"}), N("c", {"b"})}},
       {},
       {"run a", "a done", "run b <- p/a", "b done", "run c <- p/b", "c done"}},
      {"limit 2: the third root waits for the first slot to free",
       {{N("a"), N("b"), N("c")}},
       {.maxParallel = 2},
       {"run a", "run b", "a done", "run c", "b done", "c done"}},
      {"no limit (0 or less): every root at once",
       {{N("a"), N("b"), N("c")}},
       {.maxParallel = -1},
       {"run a", "run b", "run c", "a done", "b done", "c done"}},
      {"an empty parent hands on no branch; a repeated one hands it twice",
       {{N("a"), N("e"), N("x", {"a", "e"}), N("y", {"e"}), N("z", {"a", "a"})}},
       {.outcome = {{"e", "empty"}}},
       {"run a", "run e", "a done", "run z <- p/a,p/a", "e empty", "run x <- p/a", "run y",
        "z done", "x done", "y done"}},
      {"a failure skips depth-first: direct dependents name its status, the rest their parent, "
       "all the root",
       {{N("a"), N("b", {"a"}), N("x", {"a"}), N("c", {"b"}), N("d", {"b", "x"})}},
       {.outcome = {{"a", "verify-failed"}}},
       {"run a", "a verify-failed: check failed", R"(b skipped: upstream "a" verify-failed (root a))",
        R"(c skipped: upstream "b" did not pass (root a))",
        R"(d skipped: upstream "b" did not pass (root a))",
        R"(x skipped: upstream "a" verify-failed (root a))"}},
      {"a runner error is a failure with its text",
       {{N("a"), N("b", {"a"}), N("c")}},
       {.maxParallel = 1, .outcome = {{"a", "error:git push: rejected"}}},
       {"run a", "a failed: git push: rejected", R"(b skipped: upstream "a" failed (root a))", "run c",
        "c done"}},
      {"a node its runner skipped (the budget spent before its first turn) hands its reason down",
       {{N("a"), N("b", {"a"}), N("c", {"b"}), N("d")}},
       {.maxParallel = 1, .outcome = {{"a", "skipped:budget reached (120 of 100 tokens)"}}},
       {"run a", "a skipped: budget reached (120 of 100 tokens)",
        "b skipped: budget reached (120 of 100 tokens) (root a)",
        R"(c skipped: upstream "b" did not pass (root a))", "run d", "d done"}},
      {"a diamond whose parents both fail keeps the first reason",
       {{N("a"), N("b"), N("d", {"a", "b"})}},
       {.maxParallel = 1, .outcome = {{"a", "verify-failed"}, {"b", "error:boom"}}},
       {"run a", "a verify-failed: check failed",
        R"(d skipped: upstream "a" verify-failed (root a))", "run b", "b failed: boom"}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(PlanTest, TheLongestChainStartsFirst) {
  // Chains are fixed at construction, so ties appear as a run moves down them. In the first case
  // a, b and c have chains 3, 2 and 1 and lone has 1: a and b go first, then lone ties with c and
  // wins by its earlier position. With two slots, s3 goes before l3 for the same reason.
  const Case cases[] = {
      {"a chain written last starts before a lone node written first",
       {{N("lone"), N("a"), N("b", {"a"}), N("c", {"b"})}},
       {.maxParallel = 1},
       {"run a", "a done", "run b <- p/a", "b done", "run lone", "lone done", "run c <- p/b",
        "c done"}},
      {"equal chains start in document order",
       {{N("a"), N("b"), N("a2", {"a"}), N("b2", {"b"})}},
       {.maxParallel = 1},
       {"run a", "a done", "run b", "b done", "run a2 <- p/a", "a2 done", "run b2 <- p/b",
        "b2 done"}},
      {"the chain is the longest path below, not the number of dependents",
       {{N("wide"), N("w1", {"wide"}), N("w2", {"wide"}), N("w3", {"wide"}), N("deep"),
         N("d1", {"deep"}), N("d2", {"d1"})}},
       {.maxParallel = 1},
       {"run deep", "deep done", "run wide", "wide done", "run d1 <- p/deep", "d1 done",
        "run w1 <- p/wide", "w1 done", "run w2 <- p/wide", "w2 done", "run w3 <- p/wide", "w3 done",
        "run d2 <- p/d1", "d2 done"}},
      {"a node released later still goes ahead of a shorter one that waited",
       {{N("a"), N("x"), N("b", {"a"}), N("c", {"b"})}},
       {.maxParallel = 1},
       {"run a", "a done", "run b <- p/a", "b done", "run x", "x done", "run c <- p/b",
        "c done"}},
      {"with two slots the long chain never waits for a short node",
       {{N("s1"), N("s2"), N("s3"), N("l1"), N("l2", {"l1"}), N("l3", {"l2"})}},
       {.maxParallel = 2},
       {"run l1", "run s1", "l1 done", "run l2 <- p/l1", "s1 done", "run s2", "l2 done", "run s3",
        "s2 done", "run l3 <- p/l2", "s3 done", "l3 done"}},
      {"weights: one heavy node goes ahead of a longer chain of light ones",
       {{N("a"), N("b", {"a"}), N("c", {"b"}), N("heavy")}},
       {.maxParallel = 1, .weights = {{"a", 1}, {"b", 1}, {"c", 1}, {"heavy", 10}}},
       {"run heavy", "heavy done", "run a", "a done", "run b <- p/a", "b done", "run c <- p/b",
        "c done"}},
      {"weights: the heavier branch below decides, not the node's own weight",
       {{N("x"), N("x1", {"x"}), N("y"), N("y1", {"y"})}},
       {.maxParallel = 1, .weights = {{"x", 5}, {"x1", 1}, {"y", 1}, {"y1", 9}}},
       {"run y", "y done", "run y1 <- p/y", "y1 done", "run x", "x done", "run x1 <- p/x",
        "x1 done"}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(PlanTest, ChainsCountNodesOrAddWeights) {
  // b and c both below a, c reached twice; d below b and c.
  const dag::DAG d{{N("a"), N("b", {"a"}), N("c", {"a", "a"}), N("d", {"b", "c"}), N("e")}};
  Plan counted(d, "p/", 0);
  // a plus the longer way down, not the sum of its branches: a, then b or c, then d, makes 3. The
  // repeated edge from a to c adds nothing, as the largest chain below is taken.
  EXPECT_EQ(counted.ChainOf(0), 3);
  EXPECT_EQ(counted.ChainOf(1), 2);
  EXPECT_EQ(counted.ChainOf(2), 2);
  EXPECT_EQ(counted.ChainOf(3), 1);
  EXPECT_EQ(counted.ChainOf(4), 1);
  // From the bottom up: d is 0.5, b is 2 + 0.5, c is 5 + 0.5, and a is 1 plus the larger of those,
  // 6.5. These values are exact in binary, so comparing doubles for equality holds.
  Plan weighed(d, "p/", 0, {1, 2, 5, 0.5, -3});
  EXPECT_EQ(weighed.ChainOf(0), 6.5);
  EXPECT_EQ(weighed.ChainOf(1), 2.5);
  EXPECT_EQ(weighed.ChainOf(2), 5.5);
  EXPECT_EQ(weighed.ChainOf(4), 0);  // a negative weight counts as none
  // Weights that do not match the nodes one for one are not used.
  Plan mismatched(d, "p/", 0, {7});
  EXPECT_EQ(mismatched.ChainOf(0), 3);
}

TEST(PlanTest, AMillionNodeChainIsMeasuredWithoutRecursion) {
  dag::DAG d;
  const size_t kNodes = 1000000;
  d.Nodes.reserve(kNodes + 1);
  d.Nodes.push_back(N("short"));
  // Each node depends on the one before it, so n0 at position 1 heads the chain. Recursion over it
  // would go a million calls deep.
  for (size_t i = 0; i < kNodes; ++i)
    d.Nodes.push_back(N("n" + std::to_string(i), i ? std::vector<std::string>{"n" + std::to_string(i - 1)}
                                                     : std::vector<std::string>{}));
  Plan plan(d, "p/", 1);
  EXPECT_EQ(plan.ChainOf(1), static_cast<double>(kNodes));
  // The single slot goes to position 1, although "short" is also ready and comes first in the
  // document: its chain is 1.
  std::vector<Start> first = plan.Next();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].index, 1u);
}

TEST(PlanTest, CancellationStartsNothingMoreAndNamesItself) {
  const dag::DAG chain_and_one{{N("a"), N("b", {"a"}), N("c", {"b"}), N("d")}};
  // Skips come in document order, straight from Cancel. When a running node then fails, its
  // dependents already have results and are not recorded again; when it passes, as b does in the
  // fourth case, c is not released for the same reason.
  const Case cases[] = {
      {"while the roots run: what waits is skipped at once, the roots still report",
       chain_and_one,
       {.cancel_before = 0},
       {"run a", "run d", "b skipped: run cancelled", "c skipped: run cancelled", "a done",
        "d done"}},
      {"a node stopped mid-turn fails with the cancellation, not its runner's text",
       chain_and_one,
       {.maxParallel = 1, .outcome = {{"a", "error:signal: killed"}}, .cancel_before = 0},
       {"run a", "b skipped: run cancelled", "c skipped: run cancelled", "d skipped: run cancelled",
        "a failed: run cancelled"}},
      {"a check cut short by the cancellation is no verification failure",
       chain_and_one,
       {.maxParallel = 1, .outcome = {{"a", "verify-failed"}}, .cancel_before = 0},
       {"run a", "b skipped: run cancelled", "c skipped: run cancelled", "d skipped: run cancelled",
        "a failed: run cancelled"}},
      {"a node that still passed keeps its result; its dependents stay skipped",
       {{N("a"), N("b", {"a"}), N("c", {"b"})}},
       {.cancel_before = 1},
       {"run a", "a done", "run b <- p/a", "c skipped: run cancelled", "b done"}},
      {"once the run is over a cancellation records nothing",
       {{N("a")}},
       {.cancel_before = 5},
       {"run a", "a done"}},
  };
  for (const Case& c : cases) Check(c);

  // Cancelled before the first start: nothing runs at all.
  Plan plan(chain_and_one, "p/", 0);
  // Roots and dependents alike are recorded, by position. The ready queue is emptied too, so Next
  // has nothing to give and the plan is over without a completion.
  std::vector<size_t> skipped = plan.Cancel(kRunCancelled);
  EXPECT_EQ(skipped, (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_TRUE(plan.Next().empty());
  EXPECT_TRUE(plan.Over());
  EXPECT_EQ(plan.ResultOf(0).Status, model::Status::kSkipped);
  EXPECT_EQ(plan.ResultOf(0).Error, "run cancelled");
  EXPECT_EQ(plan.ResultOf(0).Branch, "p/a");
  // The first cancellation stands: a second one records nothing and does not replace the reason.
  EXPECT_TRUE(plan.Cancel("again").empty());
}

// A spent budget stops new work only: a node still running keeps the
// result it ends with, failure included, and what would have come after it
// is skipped with the budget's words.
TEST(PlanTest, AHaltSkipsWhatHasNotStartedAndLetsRunningNodesEnd) {
  const dag::DAG d{{N("a"), N("b", {"a"}), N("c"), N("d")}};
  Plan plan(d, "p/", 2);
  std::vector<Start> first = plan.Next();
  ASSERT_EQ(first.size(), 2u);  // a and c; d waits for a slot
  // With two slots, a (chain 2) and c (chain 1, ahead of d by position) are running. The halt
  // therefore records b and d, positions 1 and 3, and leaves the other two without a result until
  // they finish.
  std::vector<size_t> skipped = plan.Halt("budget reached ($1.20 of $1.00)");
  EXPECT_EQ(skipped, (std::vector<size_t>{1, 3}));
  EXPECT_EQ(plan.ResultOf(3).Error, "budget reached ($1.20 of $1.00)");
  EXPECT_EQ(plan.ResultOf(3).Status, model::Status::kSkipped);
  EXPECT_TRUE(plan.Halt("again").empty());

  model::Result a;
  a.Node = d.Nodes[0];
  a.Status = model::Status::kDone;
  // a passes and would release b, but b was skipped by the halt, so a alone is recorded and
  // nothing becomes ready.
  EXPECT_EQ(plan.Finish(0, a), (std::vector<size_t>{0}));
  EXPECT_TRUE(plan.Next().empty());
  model::Result c;
  c.Node = d.Nodes[2];
  c.Status = model::Status::kVerifyFailed;
  c.Error = "gate failed";
  // Here a halt differs from a cancellation, which would have turned this into "failed" with its
  // own reason. The status and text given by the runner must come through unchanged.
  EXPECT_EQ(plan.Finish(2, c), (std::vector<size_t>{2}));
  EXPECT_EQ(plan.ResultOf(2).Status, model::Status::kVerifyFailed);
  EXPECT_EQ(plan.ResultOf(2).Error, "gate failed");
  EXPECT_TRUE(plan.Over());
}

TEST(PlanTest, ReusedResultsAreRecordedUpFrontAndReleaseTheirDependents) {
  // A reused parent releases its dependents as a finished one does. In the first case b is ready
  // before the first Next and ties with c at chain 1, so position decides. In the last, b is
  // released by a and then reused itself, so its place in the queue is passed over.
  const Case cases[] = {
      {"a reused chain head: its dependent starts from its branch at once, in document order",
       {{N("a"), N("b", {"a"}), N("c")}},
       {.reused = {{"a", "done"}}},
       {"a done", "run b <- p/a", "run c", "b done", "c done"}},
      {"a reused empty node hands on no branch",
       {{N("a"), N("b", {"a"})}},
       {.reused = {{"a", "empty"}}},
       {"a empty", "run b", "b done"}},
      {"a whole reused DAG runs nothing",
       {{N("a"), N("b", {"a"})}},
       {.reused = {{"a", "done"}, {"b", "done"}}},
       {"a done", "b done"}},
  };
  for (const Case& c : cases) Check(c);

  // A node already running cannot be reused under it.
  dag::DAG d{{N("a")}};
  Plan plan(d, "p/", 0);
  ASSERT_EQ(plan.Next().size(), 1u);
  model::Result r;
  r.Status = model::Status::kDone;
  // The started node is refused with an empty list and nothing is recorded. It still counts as
  // running, so the plan is not over until its own Finish.
  EXPECT_TRUE(plan.Reuse(0, r).empty());
  EXPECT_FALSE(plan.Over());
}

// Events and summaries carry these texts; a journal reads them back.
TEST(PlanTest, StatusesKeepTheirWireText) {
  const std::pair<model::Status, const char*> cases[] = {
      {model::Status::kDone, "done"},
      {model::Status::kEmpty, "empty"},
      {model::Status::kVerifyFailed, "verify-failed"},
      {model::Status::kFailed, "failed"},
      {model::Status::kSkipped, "skipped"},
  };
  // Checked in both directions, so that a text written out is read back as the same status.
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(model::StatusText(status), text);
    EXPECT_EQ(model::ParseStatus(text), status);
  }
  // Matching is exact, case included, and a text that names no status gives nullopt rather than
  // some default.
  EXPECT_EQ(model::ParseStatus("Done"), std::nullopt);
  EXPECT_EQ(model::ParseStatus(""), std::nullopt);
}

}  // namespace
}  // namespace scheduler
