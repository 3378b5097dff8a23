// Start-up: `worker --version` beside /bin/true, both spawned and reaped the
// same way, in alternating batches; the figures are medians of batch means.
//
//   startup_bench WORKER_BIN [batches] [per-batch]
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness.h"

namespace {

constexpr double kGoalMs = 2.0;

double BatchMean(const std::vector<std::string>& argv, int n) {
  double total = 0;
  for (int i = 0; i < n; ++i) total += bench::MustSpawn(argv).ms;
  return total / n;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "usage: startup_bench WORKER_BIN [batches] [per-batch]", 1);
  int batches = args.Count(2, 15);
  int per_batch = args.Count(3, 20);
  std::vector<std::string> worker = {args[1], "--version"}, truth = {"/bin/true"};
  BatchMean(worker, 3);  // warm the page cache
  BatchMean(truth, 3);
  std::vector<double> ours, floor;
  for (int b = 0; b < batches; ++b) {
    ours.push_back(BatchMean(worker, per_batch));
    floor.push_back(BatchMean(truth, per_batch));
  }
  double o = bench::Median(ours), f = bench::Median(floor), extra = o - f;
  bench::Print({.row = "5 start-up",
                .compared = "worker --version vs /bin/true",
                .worker = bench::FormatMs(o),
                .floor = bench::FormatMs(f),
                .ratio = fmt::format("{:.2f}x, +{:.2f} ms", o / f, extra),
                .goal = fmt::format("< +{:.0f} ms", kGoalMs),
                .met = extra < kGoalMs});
  return 0;
}
