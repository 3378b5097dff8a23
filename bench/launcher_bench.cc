// Nodes through a launcher: `worker run --node-exec "sh -c 'exec \"$@\"' sh {}"`
// (every node a `worker node` process, run through a shell, in a warm cache
// clone) beside a local run of the same 16-node DAG, with the instant agent.
// Also times the launcher's own share of the difference: starting 16
// `worker node` processes through sh (each refusing an empty description).
// Nodes whose parents ran on the same machine find every commit they start
// from in the clone and do not fetch. Alternating runs; medians.
//
//   launcher_bench WORKER_BIN [runs]
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness.h"

namespace {

constexpr double kGoal = 1.3;
constexpr int kNodes = 16;

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "usage: launcher_bench WORKER_BIN [runs]", 1);
  const int runs = args.Count(2, 7);
  const std::string worker = args.Worker();

  const bench::InstantRepo r;
  const testutil::TempDir& tmp = r.tmp;
  // Four chains of four: parents to start from, and parallel roots.
  std::ofstream(tmp / "dag.json") << bench::ChainsDag(kNodes, 4);
  // Each run pushes branches of its own, so that none finds origin's
  // branches taken by an earlier one.
  auto run = [&](const std::string& prefix, bool launched) {
    std::vector<std::string> argv = {worker,   "run",   "--no-pr", "--dag", tmp / "dag.json",
                                     "--max-parallel", "4", "--branch-prefix", prefix};
    if (launched)
      argv.insert(argv.end(), {"--node-cache", tmp / "cache", "--node-exec",
                               "sh -c 'exec \"$@\"' sh {}"});
    return bench::MustSpawn(argv, r.opts).ms;
  };
  run("warm/", true);  // makes the cache clone
  r.MustHavePushed("warm/", kNodes);

  std::vector<double> w, f, starts;
  for (int r = 0; r < runs; ++r) {
    f.push_back(run(fmt::format("local{}/", r), false));
    w.push_back(run(fmt::format("launched{}/", r), true));
    starts.push_back(bench::MustSpawn({"sh", "-c", fmt::format(
        "for i in $(seq {}); do sh -c 'exec \"$@\"' sh {} node </dev/null 2>/dev/null; done; true",
        kNodes, testutil::ShellQuote(worker))}).ms);
  }

  const double mw = bench::Median(w), mf = bench::Median(f), mstart = bench::Median(starts);
  bench::Print({.row = "10 launcher",
                .compared = fmt::format(
                    "{}-node DAG through --node-exec (sh, worker node, warm clone) vs run here; "
                    "{} launcher starts take {} of the +{}",
                    kNodes, kNodes, bench::FormatMs(mstart), bench::FormatMs(mw - mf)),
                .worker = bench::FormatMs(mw),
                .floor = bench::FormatMs(mf),
                .ratio = fmt::format("{:.2f}x", mw / mf),
                .goal = fmt::format("≤ {:.1f}x", kGoal),
                .met = mw / mf <= kGoal});
  return 0;
}
