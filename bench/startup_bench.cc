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

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "usage: startup_bench WORKER_BIN [batches] [per-batch]", 1);
  const std::vector<std::string> worker = {args[1], "--version"}, truth = {"/bin/true"};
  bench::MeasureOverhead({.row = "5 start-up",
                          .compared = "worker --version vs /bin/true",
                          .goal_ms = kGoalMs,
                          .batches = args.Count(2, 15),
                          .per_batch = args.Count(3, 20)},
                         [&] { return bench::MustSpawn(worker).ms; },
                         [&] { return bench::MustSpawn(truth).ms; });
  return 0;
}
