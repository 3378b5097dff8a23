// What the benchmarks share: child processes timed from spawn to reaping,
// medians, repositories to run in and the table rows they print. Temporary
// folders are the tests' own (testutil::TempDir).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "testutil/testutil.h"

namespace bench {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d);
double Median(std::vector<double> v);

// Prints "bench: <why>" to stderr and exits 1.
[[noreturn]] void Die(std::string_view why);

struct SpawnOptions {
  std::string cwd;                 // empty: the current folder
  std::vector<std::string> env;    // "KEY=value" added to the inherited ones
  std::string stdout_path = "/dev/null";  // empty: inherited
  std::string stderr_path = "/dev/null";  // empty: inherited
};

struct ChildRun {
  double ms = 0;        // from spawn to reaping
  long maxrss_kb = 0;   // the child's own peak resident set
  int status = 0;       // as from waitpid
  bool ok() const;      // exited with 0
};

// Runs argv (argv[0] looked up on PATH) and waits for it.
ChildRun Spawn(const std::vector<std::string>& argv, const SpawnOptions& opts = {});
// The same, dying unless it exits with 0.
ChildRun MustSpawn(const std::vector<std::string>& argv, const SpawnOptions& opts = {});
// `sh -c script` in `cwd`, dying unless it exits with 0.
void Sh(const std::string& cwd, const std::string& script);

// <dir>/repo with one pushed commit on main, its origin the bare
// <dir>/origin.git named by absolute path; returns the repository's path.
std::string MakeRepo(const std::string& dir);

// A DAG document of `nodes` nodes n1, n2, … in chains of `chain` (each node
// after the previous one, a new chain every `chain` nodes), each asking the
// agent to append a line to notes.txt.
std::string ChainsDag(int nodes, int chain);

// Dies unless <dir>/origin.git has `count` branches named refs/heads/<prefix>…:
// the worker exits with 0 even when nodes fail, and a figure of a run that
// did not do its work would mean nothing.
void MustHavePushed(const std::string& dir, std::string_view prefix, int count);

// A benchmark's command line: `required` arguments first, then optional
// counts. Dies with the `usage` line ("usage: name ARGS…") when a required
// argument is missing or a count given is not a positive whole number.
class Args {
 public:
  Args(int argc, char** argv, std::string usage, int required = 0);
  // The i-th argument (1 is the first), one of the required ones.
  const char* operator[](int i) const { return argv_[i]; }
  // The i-th argument as a count, or `fallback` when it is not given.
  int Count(int i, int fallback) const;
  // The first argument as the worker binary, see AbsoluteWorker.
  std::string Worker() const;

 private:
  int argc_;
  char** argv_;
  std::string usage_;
};

// The worker binary named on a benchmark's command line as an absolute path,
// since runs start in their repositories; dies when there is none.
std::string AbsoluteWorker(const char* arg);

// The environment of runs whose agent is the instant shell agent of
// bench/orchestration: each turn appends a line and returns.
std::vector<std::string> InstantAgentEnv();

// A folder holding <dir>/repo (see MakeRepo) and the options to run the
// worker there with the instant agent (see InstantAgentEnv).
struct InstantRepo {
  testutil::TempDir tmp;
  std::string repo = MakeRepo(tmp.path());
  SpawnOptions opts = {.cwd = repo, .env = InstantAgentEnv()};
  // See MustHavePushed above.
  void MustHavePushed(std::string_view prefix, int count) const {
    bench::MustHavePushed(tmp.path(), prefix, count);
  }
};

// One line of the results table, tab-separated on stdout:
// row, what is compared, worker figure, floor figure, ratio, goal, met/missed.
struct Row {
  std::string row;
  std::string compared;
  std::string worker;
  std::string floor;
  std::string ratio;
  std::string goal;
  bool met = false;
};
void Print(const Row& r);

// What a fixed cost adds to a floor (a start, a turn), measured in
// alternating batches after a warm-up batch of each, so that a slow spell of
// the machine falls on both: one row, its figures medians of batch means,
// its goal an addition of less than `goal_ms`. `ours` and `floor` each do
// one run and return its milliseconds.
struct OverheadRow {
  std::string row;
  std::string compared;
  double goal_ms = 0;
  int batches = 0;
  int per_batch = 0;
};
void MeasureOverhead(const OverheadRow& r, const std::function<double()>& ours,
                     const std::function<double()>& floor);

// "12.3 ms", "1.23 s"
std::string FormatMs(double ms);
// "123.4 MB"
std::string FormatBytes(double bytes);

}  // namespace bench
