/*
 * Drives Schedule with small hand-built DAGs and checks which nodes run, in what order, how many
 * at once, and which results and events come out. The runner is a fake: FakeRunner, or a lambda
 * where a test needs exact interleaving. Schedule may call it from several threads, so fakes that
 * can overlap share their logs and counters under a mutex and pace each other with a condition
 * variable. RecordingSink keeps the events as JSON text, which tests compare literally. Waits
 * inside runners have time limits, so a broken scheduler shows up as a failed expectation rather
 * than a hang.
 */
#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "base/json.h"

namespace scheduler {
namespace {

using namespace std::chrono_literals;

// Keeps each event as its encoded JSON line, in order of arrival. Encoding happens before the lock
// is taken, so the mutex covers just the append. Tests read `lines` without the lock, but only
// after Schedule has returned.
struct RecordingSink : events::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void Emit(events::Event& evt) override {
    std::string line = base::json::Encode(evt);
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
};

base::Context NeverCancelled() { return base::Context::Background(); }

std::string Text(model::Status s) { return std::string(model::StatusText(s)); }

// The title repeats the id, which is why the run-started event expected below has "title":"solo"
// for node "solo".
dag::Node N(std::string id, std::vector<std::string> deps = {}) {
  dag::Node n;
  n.ID = id;
  n.Title = id;
  n.DependsOn = std::move(deps);
  return n;
}

// Base and prefix reappear in expected strings: node "a" gets branch "p/a", and run-started
// reports "origin/main". A max_parallel of 0 means no limit and is reported there as null.
model::Options Opts(int64_t max_parallel) {
  model::Options o;
  o.Base = "origin/main";
  o.BranchPrefix = "p/";
  o.MaxParallel = max_parallel;
  return o;
}

// A node runner whose outcome per id is scripted; it records the parent
// branches it was given and how many nodes ran at once.
struct FakeRunner {
  // An id with no entry here ends as "done", so tests script just the nodes that must end
  // otherwise.
  std::map<std::string, std::string> status;  // id → status, or "error:<text>"
  // Guards parents, started, running and peak, which overlapping node calls update.
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> parents;
  std::vector<std::string> started;
  int running = 0, peak = 0;
  // A node first waits until `together` nodes run at once (or all have
  // started), then stays for `hold`: long enough for a scheduler that
  // broke its limit to start more.
  int together = 0;
  // Set together with `together`. With both left at 0 the wait in Func() passes at once, because
  // running >= 0 already holds.
  size_t total = 0;
  std::chrono::milliseconds hold{0};
  std::condition_variable cv;

  RunNodeFunc Func() {
    // The returned function captures `this`, so the FakeRunner must outlive the Schedule call that
    // uses it.
    return [this](const base::Context&, const model::Options& opts, const std::string&,
                  const dag::Node& n, const std::vector<std::string>& p,
                  events::Sink&) -> base::Result<model::Result> {
      {
        std::lock_guard lock(mu);
        parents[n.ID] = p;
        started.push_back(n.ID);
        // Counting up and taking the maximum under one lock means that no overlap is missed: with
        // two nodes inside, the second sees running == 2.
        peak = std::max(peak, ++running);
      }
      // The new arrival may complete the group that earlier nodes are waiting for, so wake them to
      // test the condition again.
      cv.notify_all();
      {
        std::unique_lock lock(mu);
        // The started.size() test frees the last nodes: with 4 nodes and a limit of 2, the final
        // one may be alone and would otherwise wait for a partner that never comes. If the group
        // never forms, the time limit lets the node go on and the peak stays too low.
        cv.wait_for(lock, std::chrono::seconds(60),
                    [&] { return running >= together || started.size() == total; });
      }
      std::this_thread::sleep_for(hold);
      {
        std::lock_guard lock(mu);
        --running;
      }
      std::string s = status.count(n.ID) ? status[n.ID] : "done";
      // "error:boom" returns a bare error with the text "boom" and no Result, so Schedule itself
      // must supply the node, branch and failed status.
      if (s.starts_with("error:")) return base::Fail(s.substr(6));
      model::Result r;
      r.Node = n;
      r.Branch = model::NodeBranch(opts.BranchPrefix, n.ID);
      // The parse result is dereferenced unchecked, so a scripted status must be one that
      // ParseStatus knows.
      r.Status = *model::ParseStatus(s);
      if (s == "verify-failed") r.Error = "check failed";
      return r;
    };
  }
};

// Limits of 0 and -1 both let all four independent nodes run at once, hence a wanted peak of 4.
// For 2 and 1 the peak must equal the limit: a higher one breaks the bound, a lower one wastes a
// slot.
TEST(SchedulerTest, ParallelismIsBoundedAndObserved) {
  struct Case {
    int64_t maxParallel;
    int want_peak;
  };
  for (Case c : {Case{0, 4}, Case{-1, 4}, Case{2, 2}, Case{1, 1}}) {
    FakeRunner fake;
    fake.together = c.want_peak;
    fake.total = 4;
    // Nodes linger after the group has formed, giving a scheduler that exceeds its limit time to
    // start another node and raise the peak.
    fake.hold = 50ms;
    dag::DAG d{{N("a"), N("b"), N("c"), N("d")}};
    auto results = Schedule(NeverCancelled(), Opts(c.maxParallel), "/r", d, fake.Func(), nullptr);
    EXPECT_EQ(results.size(), 4u);
    EXPECT_EQ(fake.peak, c.want_peak) << "maxParallel " << c.maxParallel;
    // Start order can be compared only here: with more than one slot, threads may reach the fake's
    // log in a different order.
    if (c.maxParallel == 1) {
      EXPECT_EQ(fake.started, (std::vector<std::string>{"a", "b", "c", "d"}));
    }
  }
}

TEST(SchedulerTest, LimitedRunStartsInDocumentOrderAndRefillsOnCompletion) {
  // Limit 2: a and b start; a ends only once b has started, b only once c
  // has; so c can start only in a's freed slot, while b still runs.
  // (c waits for b's end only to make the log's tail deterministic.)
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;
  // Reads the log without locking, so callers must hold `mu`. The wait predicates do, as
  // cv.wait_for evaluates them with the lock held.
  auto seen = [&](const std::string& e) { return std::find(log.begin(), log.end(), e) != log.end(); };
  RunNodeFunc run = [&](const base::Context&, const model::Options&, const std::string&,
                               const dag::Node& n, const std::vector<std::string>&,
                               events::Sink&) -> base::Result<model::Result> {
    // Held for the whole call except while waiting, so log entries from different nodes never
    // race.
    std::unique_lock lock(mu);
    log.push_back("start " + n.ID);
    cv.notify_all();
    // If the scheduler never starts the awaited node, the wait runs out and the log comes out in
    // another order, which fails the comparison below.
    if (n.ID == "a") cv.wait_for(lock, 10s, [&] { return seen("start b"); });
    if (n.ID == "b") cv.wait_for(lock, 10s, [&] { return seen("start c"); });
    if (n.ID == "c") cv.wait_for(lock, 10s, [&] { return seen("end b"); });
    // Logged before the runner returns, so the slot is still taken at this point. That is why "end
    // a" must come before "start c".
    log.push_back("end " + n.ID);
    cv.notify_all();
    model::Result r;
    r.Node = n;
    r.Status = model::Status::kDone;
    return r;
  };
  dag::DAG d{{N("a"), N("b"), N("c")}};
  Schedule(NeverCancelled(), Opts(2), "/r", d, run, nullptr);
  ASSERT_EQ(log.size(), 6u);
  std::sort(log.begin(), log.begin() + 2);  // a and b start together
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "end a", "start c", "end b", "end c"}));
}

TEST(SchedulerTest, ParentBranchesComeOnlyFromDoneParents) {
  FakeRunner fake;
  fake.status = {{"b", "empty"}, {"e", "empty"}};
  // c has one done and one empty parent, f has only an empty one, and g names the same parent
  // twice.
  dag::DAG d{{N("a"), N("b"), N("c", {"a", "b"}), N("e"), N("f", {"e"}), N("g", {"a", "a"})}};
  auto results = Schedule(NeverCancelled(), Opts(0), "/r", d, fake.Func(), nullptr);
  // An empty parent releases its dependents but contributes no branch: of a and b, only a's is
  // handed to c.
  EXPECT_EQ(fake.parents["c"], (std::vector<std::string>{"p/a"}));
  EXPECT_EQ(fake.parents["f"], (std::vector<std::string>{}));
  // Duplicate dependencies are kept in the branch list, yet g must be released and run once, as
  // the count below checks.
  EXPECT_EQ(fake.parents["g"], (std::vector<std::string>{"p/a", "p/a"}));
  EXPECT_EQ(std::count(fake.started.begin(), fake.started.end(), "g"), 1);
}

TEST(SchedulerTest, FailuresSkipDependentsDepthFirstWithReasons) {
  FakeRunner fake;
  fake.status = {{"a", "verify-failed"}};
  // b and x depend on a; c depends on b; d depends on b and x (reached twice).
  dag::DAG d{{N("a"), N("b", {"a"}), N("x", {"a"}), N("c", {"b"}), N("d", {"b", "x"})}};
  RecordingSink sink;
  auto results = Schedule(NeverCancelled(), Opts(0), "/r", d, fake.Func(), &sink);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : results) got.emplace_back(r.Node.ID, Text(r.Status) + ": " + r.Error);
  // Order is depth first: b's dependents c and d come before b's sibling x. A direct dependent of
  // the failed node names its status, while nodes further down say that their parent "did not
  // pass". d is reached through b first, so b is its reason, and the later visit through x adds
  // nothing.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a", "verify-failed: check failed"},
                     {"b", "skipped: upstream \"a\" verify-failed"},
                     {"c", "skipped: upstream \"b\" did not pass"},
                     {"d", "skipped: upstream \"b\" did not pass"},
                     {"x", "skipped: upstream \"a\" verify-failed"},
                 }));
  // A skipped node still carries the branch name it would have used.
  EXPECT_EQ(results[1].Branch, "p/b");
  EXPECT_EQ(fake.started, (std::vector<std::string>{"a"}));
  // Each skipped node gets exactly its terminal pair.
  const std::string want_b_state =
      R"({"detail":"upstream \"a\" verify-failed","nodeId":"b","state":"skipped","type":"node-state"})";
  // The encoder writes keys in alphabetical order, so the expected text must list them that way
  // too.
  EXPECT_NE(std::find(sink.lines.begin(), sink.lines.end(), want_b_state), sink.lines.end());
}

TEST(SchedulerTest, RunnerErrorBecomesFailedAndDiamondSkipsOnce) {
  FakeRunner fake;
  // b's scripted error is never reached, because a's failure skips b before it can run.
  fake.status = {{"a", "error:git push: rejected"}, {"b", "error:later"}};
  fake.hold = 0ms;
  dag::DAG d{{N("a"), N("b", {"a"}), N("c"), N("d", {"b", "c"})}};
  // Limit 1 keeps the completion order a, b?, c: b is skipped by a.
  auto results = Schedule(NeverCancelled(), Opts(1), "/r", d, fake.Func(), nullptr);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].Status, model::Status::kFailed);
  EXPECT_EQ(results[0].Error, "git push: rejected");
  // The branch comes from Schedule, since a runner error carries no result.
  EXPECT_EQ(results[0].Branch, "p/a");
  EXPECT_EQ(results[1].Node.ID, "b");
  // d is recorded before c although it also depends on c: one failed parent settles it, and with a
  // limit of 1 c has not started when a's failure is handled.
  EXPECT_EQ(results[2].Node.ID, "d");
  EXPECT_EQ(results[2].Error, "upstream \"b\" did not pass");
  EXPECT_EQ(results[3].Node.ID, "c");
  EXPECT_EQ(results[3].Status, model::Status::kDone);
}

// With a limit of 1, a fails first and d is skipped right away, giving the order a, d, b. When b
// fails later, d already has a result and must be neither recorded again nor given a new reason.
TEST(SchedulerTest, DiamondWhoseParentsBothFailIsSkippedOnceWithTheFirstReason) {
  FakeRunner fake;
  fake.status = {{"a", "verify-failed"}, {"b", "error:boom"}};
  dag::DAG d{{N("a"), N("b"), N("d", {"a", "b"})}};
  auto results = Schedule(NeverCancelled(), Opts(1), "/r", d, fake.Func(), nullptr);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1].Node.ID, "d");
  EXPECT_EQ(results[1].Error, "upstream \"a\" verify-failed");
  EXPECT_EQ(results[2].Status, model::Status::kFailed);
}

TEST(SchedulerTest, EventsOfAOneNodeRun) {
  FakeRunner fake;
  RecordingSink sink;
  dag::DAG d{{N("solo")}};
  // The event tells only whether a node has a verify step, as "verify":true, and not the values
  // set here.
  d.Nodes[0].Verify = dag::Verify{"true", "", 600000};
  d.Nodes[0].Retries = 2;
  Schedule(NeverCancelled(), Opts(0), "/repo", d, fake.Func(), &sink);
  // The four lines are run-started, the closing pair node-state and node-result, and run-finished.
  // The fake emits nothing itself, so all of them come from Schedule.
  ASSERT_EQ(sink.lines.size(), 4u);
  EXPECT_EQ(sink.lines[0],
            R"({"dag":[{"dependsOn":[],"id":"solo","retries":2,"title":"solo","verify":true}],)"
            R"("opts":{"base":"origin/main","inPlace":false,"maxParallel":null,"pr":false,"repo":"/repo"},)"
            R"("type":"run-started"})");
  EXPECT_EQ(sink.lines[1], R"({"nodeId":"solo","state":"done","type":"node-state"})");
  EXPECT_EQ(sink.lines[2], R"({"branch":"p/solo","nodeId":"solo","status":"done","type":"node-result"})");
  EXPECT_EQ(sink.lines[3],
            R"({"results":[{"branch":"p/solo","id":"solo","status":"done"}],"type":"run-finished"})");
}

// Adds up usage whose fields are partly absent. Input tokens are 100 + 20 = 120, while the other
// totals come from a single node each: output 10 and cost 0.5 from a, cached 5 from b. Absent
// fields are left out of a node's event instead of being written as 0, and c, which reports
// nothing, has no usage key.
TEST(SchedulerTest, UsageOfEachNodeAndTheRunsTotals) {
  RecordingSink sink;
  dag::DAG d{{N("a"), N("b"), N("c"), N("old")}};
  RunNodeFunc run = [](const base::Context&, const model::Options& opts, const std::string&,
                              const dag::Node& n,
                              const std::vector<std::string>&, events::Sink&) {
    model::Result r;
    r.Node = n;
    r.Branch = model::NodeBranch(opts.BranchPrefix, n.ID);
    r.Status = model::Status::kDone;
    if (n.ID == "a") r.usage = model::Usage{100, 10, std::nullopt, 0.5};
    if (n.ID == "b") r.usage = model::Usage{20, std::nullopt, 5, std::nullopt};
    return base::Result<model::Result>(std::move(r));
  };
  model::Result old;
  old.Node = d.Nodes[3];
  old.Branch = "p/old";
  old.Status = model::Status::kDone;
  old.reused = true;
  // Large values make a leak obvious: counting them would turn the input total of 120 into 1119.
  old.usage = model::Usage{999, 999, 999, 9.0};  // spent by the earlier run
  Reused reused;
  // 3 is the position of "old" in d.Nodes, which is how Schedule matches a reused result to its
  // node.
  reused.emplace_back(3, std::move(old));
  Schedule(NeverCancelled(), Opts(1), "/repo", d, run, &sink, std::move(reused));
  // Returns the first line containing the needle, or an empty string if there is none, which then
  // fails the comparison and shows what was missing.
  auto line = [&](std::string_view needle) {
    for (const std::string& l : sink.lines)
      if (l.find(needle) != std::string::npos) return l;
    return std::string();
  };
  // "status" right after the node id selects the node-result line, as node-state has "state" in
  // that place.
  EXPECT_EQ(line(R"("nodeId":"a","status")"),
            R"({"branch":"p/a","nodeId":"a","status":"done","type":"node-result",)"
            R"("usage":{"costUsd":0.5,"inputTokens":100,"outputTokens":10}})");
  EXPECT_EQ(line(R"("nodeId":"c","status")"),
            R"({"branch":"p/c","nodeId":"c","status":"done","type":"node-result"})");
  std::string finished = sink.lines.back();
  EXPECT_NE(finished.find(R"({"branch":"p/b","id":"b","status":"done",)"
                          R"("usage":{"cachedTokens":5,"inputTokens":20}})"),
            std::string::npos)
      << finished;
  // The results array sorts before "type" and "usage", so the run's totals form the tail of the
  // line and can be checked without spelling out all the nodes.
  EXPECT_TRUE(finished.ends_with(
      R"("type":"run-finished","usage":{"cachedTokens":5,"costUsd":0.5,"inputTokens":120,"outputTokens":10}})"))
      << finished;
}

// The runner gets the run's context; once it is cancelled nothing more
// starts and every unfinished node reports the cancellation.
TEST(SchedulerTest, CancelledRunStartsNothingMoreAndReportsEveryNode) {
  dag::DAG d{{N("a"), N("b", {"a"}), N("c", {"b"})}};
  // Needs no lock, because the chain a, b, c allows at most one node to run at a time.
  std::vector<std::string> started;
  base::Context ctx = base::Context::Background().WithCancel();
  // a stands for an agent turn that the cancellation stops: it sees the
  // context it was given cancelled, and fails the way a killed child does.
  RunNodeFunc run = [&](const base::Context& c, const model::Options&, const std::string&,
                               const dag::Node& n, const std::vector<std::string>&,
                               events::Sink&) -> base::Result<model::Result> {
    started.push_back(n.ID);
    // Cancels from inside the running node, so the run is stopped while a is in progress and b and
    // c have not started.
    ctx.Cancel();
    if (!c.Done()) return base::Fail("ran under another context");
    return base::Fail("signal: killed");
  };
  RecordingSink sink;
  auto results = Schedule(ctx, Opts(0), "/r", d, run, &sink);
  EXPECT_EQ(started, (std::vector<std::string>{"a"}));
  std::vector<std::string> got;
  for (const auto& r : results) got.push_back(r.Node.ID + " " + Text(r.Status) + ": " + r.Error);
  // b and c come first because they are recorded as soon as the run is cancelled, while a still
  // has to end. The cancellation also replaces a's own error, "signal: killed".
  EXPECT_EQ(got, (std::vector<std::string>{"b skipped: run cancelled", "c skipped: run cancelled",
                                           "a failed: run cancelled"}));
  // One run-started, two closing events for each of the three nodes, and one run-finished: 1 + 6 +
  // 1.
  ASSERT_EQ(sink.lines.size(), 8u);
  EXPECT_EQ(sink.lines[1],
            R"({"detail":"run cancelled","nodeId":"b","state":"skipped","type":"node-state"})");
  EXPECT_EQ(sink.lines[2],
            R"({"branch":"p/b","error":"run cancelled","nodeId":"b","status":"skipped","type":"node-result"})");
  EXPECT_TRUE(sink.lines[7].starts_with(R"({"results":[{"branch":"p/b")")) << sink.lines[7];

  // Cancelled before it begins: the run still starts and finishes, with no
  // node run.
  started.clear();
  // `ctx` stays cancelled from the first part, so this run begins with a cancelled context and all
  // three nodes must still get a result.
  results = Schedule(ctx, Opts(0), "/r", d, run, nullptr);
  EXPECT_TRUE(started.empty());
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_EQ(Text(r.Status) + ": " + r.Error, "skipped: run cancelled");
}

// A node that is slow to end after the cancellation (a launcher waiting out
// its grace periods) must not hold back the report of those that never
// started: the node below stays until the test has seen b skipped.
TEST(SchedulerTest, CancellationIsReportedWhileANodeIsStillEnding) {
  dag::DAG d{{N("a"), N("b", {"a"})}};
  base::Context ctx = base::Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  bool skipped_seen = false;
  // Passes each recorded line on to a callback, so the test can react while Schedule is still
  // running.
  struct WatchingSink : RecordingSink {
    std::function<void(const std::string&)> seen;
    void Emit(events::Event& evt) override {
      RecordingSink::Emit(evt);
      // `mu` here is the sink's inherited mutex, not the test's local one. The base Emit has
      // released it by now; calling the base with it held would deadlock, as std::mutex is not
      // recursive.
      std::lock_guard lock(mu);
      seen(lines.back());
    }
  } sink;
  // Runs with the sink's mutex held and then takes the test's own. The runner's wait releases that
  // one, so this callback can get in and wake it.
  sink.seen = [&](const std::string& line) {
    if (line.find(R"("nodeId":"b","state":"skipped")") == std::string::npos) return;
    std::lock_guard lock(mu);
    skipped_seen = true;
    cv.notify_all();
  };
  RunNodeFunc run = [&](const base::Context&, const model::Options&, const std::string&,
                               const dag::Node&, const std::vector<std::string>&,
                               events::Sink&) -> base::Result<model::Result> {
    ctx.Cancel();
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 60s, [&] { return skipped_seen; }))
      return base::Fail("b was not reported while a was ending");
    return base::Fail("signal: killed");
  };
  auto results = Schedule(ctx, Opts(0), "/r", d, run, &sink);
  std::vector<std::string> got;
  for (const auto& r : results) got.push_back(r.Node.ID + " " + Text(r.Status) + ": " + r.Error);
  // b ahead of a proves the point: had Schedule waited for a to end before reporting, a would have
  // been recorded first.
  EXPECT_EQ(got, (std::vector<std::string>{"b skipped: run cancelled", "a failed: run cancelled"}));
}

// n0 fails and each later node depends on the one before it, so a skip that called itself per
// dependent would nest about a million frames and overflow the stack. The last node's reason names
// its direct parent n999998, not n0 where the failure began.
TEST(SchedulerTest, SkippingAMillionNodeChainDoesNotRecurse) {
  FakeRunner fake;
  fake.status = {{"n0", "verify-failed"}};
  dag::DAG d;
  const int kNodes = 1000000;
  d.Nodes.reserve(kNodes);
  for (int i = 0; i < kNodes; ++i)
    d.Nodes.push_back(N("n" + std::to_string(i), i ? std::vector<std::string>{"n" + std::to_string(i - 1)}
                                                      : std::vector<std::string>{}));
  auto results = Schedule(NeverCancelled(), Opts(0), "/r", d, fake.Func(), nullptr);
  ASSERT_EQ(results.size(), static_cast<size_t>(kNodes));
  EXPECT_EQ(results.back().Node.ID, "n999999");
  EXPECT_EQ(results.back().Error, "upstream \"n999998\" did not pass");
}

}  // namespace
}  // namespace scheduler
