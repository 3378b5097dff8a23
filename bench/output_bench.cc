// Memory whatever an agent prints: the worker's peak resident set over a
// one-node run whose agent prints 100 MB in one reply line, and one whose
// verify command prints 1 GB, each beside the same run printing nothing.
// The peak is that of the worker's whole process tree, whose other members
// (sh, head, tr, git) are small and the same on both sides.
//
//   output_bench WORKER_BIN [runs]
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness.h"

namespace {

// A reply line is gathered up to its 16 MiB cap and no further: the peak
// may exceed the floor by that much and some slack, whatever the agent
// prints. Of a command's output only a tail is kept.
constexpr double kLineGoalExtraBytes = 20e6;
constexpr double kVerifyGoalRatio = 1.5;

struct Load {
  long long line_bytes = 0;   // printed by the agent in one line
  long long verify_bytes = 0; // printed by the verify command
};

double PeakRssBytes(const std::string& worker, const Load& load) {
  testutil::TempDir tmp;
  bench::Sh(tmp.path(),
            "git init -q --bare origin.git && git init -q -b main repo && cd repo && "
            "git config user.email bench@example.com && git config user.name Bench && "
            "echo hello >README.md && git add README.md && git commit -q -m init && "
            "git remote add origin ../origin.git && git push -q -u origin main");
  std::string verify =
      load.verify_bytes > 0 ? fmt::format("head -c {} /dev/zero", load.verify_bytes) : "true";
  std::ofstream(tmp / "dag.json") << fmt::format(
      R"({{"nodes":[{{"id":"a","prompt":"p","verify":{{"command":"{}"}}}}]}})", verify);
  bench::SpawnOptions opts;
  opts.cwd = tmp / "repo";
  opts.env = {"ZUV_NODE=sh", "ZUV_AGENT_RUNNER=" + std::string(BENCH_DIR) + "/output/agent.sh"};
  if (load.line_bytes > 0) opts.env.push_back(fmt::format("BENCH_LINE_BYTES={}", load.line_bytes));
  bench::ChildRun r =
      bench::MustSpawn({worker, "run", "--no-pr", "--dag", tmp / "dag.json"}, opts);
  return static_cast<double>(r.maxrss_kb) * 1024;
}

// Goals are a ratio of the floor, or, when extra_goal is set, bytes above it.
void Measure(const std::string& worker, const std::string& what, const Load& load,
             double ratio_goal, double extra_goal, int runs) {
  std::vector<double> loaded, quiet;
  for (int i = 0; i < runs; ++i) {
    loaded.push_back(PeakRssBytes(worker, load));
    quiet.push_back(PeakRssBytes(worker, Load{}));
  }
  double l = bench::Median(loaded), q = bench::Median(quiet), ratio = l / q;
  bench::Print({.row = "6 output",
                .compared = "peak RSS, " + what + " vs a turn printing nothing",
                .worker = bench::FormatBytes(l),
                .floor = bench::FormatBytes(q),
                .ratio = fmt::format("{:.2f}x, +{}", ratio, bench::FormatBytes(l - q)),
                .goal = extra_goal > 0 ? "<= +" + bench::FormatBytes(extra_goal)
                                       : fmt::format("<= {:.1f}x", ratio_goal),
                .met = extra_goal > 0 ? l - q <= extra_goal : ratio <= ratio_goal});
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "usage: output_bench WORKER_BIN [runs]", 1);
  int runs = args.Count(2, 3);
  const std::string worker = args.Worker();
  Measure(worker, "agent prints 100 MB in one line", {.line_bytes = 100'000'000}, 0,
          kLineGoalExtraBytes, runs);
  Measure(worker, "verify command prints 1 GB", {.verify_bytes = 1'000'000'000}, kVerifyGoalRatio,
          0, runs);
  return 0;
}
