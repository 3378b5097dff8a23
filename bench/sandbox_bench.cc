// Row 11: what the write sandbox adds to one agent turn. The same supervised
// `true`, as an agent turn starts it (the worker program as its
// supervisor), with and without the sandbox of an implementing turn (its
// worktree, the agent CLIs' state, a private temporary folder made and
// removed), in alternating batches; the figures are medians of batch means.
//
//   sandbox_bench WORKER_BIN [batches] [per-batch]
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/sandbox.h"
#include "base/landlock.h"
#include "base/subprocess.h"
#include "base/supervise.h"
#include "harness.h"

namespace {

constexpr double kGoalMs = 5.0;

double BatchMean(const base::ProcessSpec& spec, int n) {
  double total = 0;
  for (int i = 0; i < n; ++i) {
    const auto start = std::chrono::steady_clock::now();
    base::ProcessResult r = base::RunProcess(base::Context::Background(), spec);
    if (!r.ok()) bench::Die("sandbox_bench: " + r.error->message() + " " + r.err);
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                 .count();
  }
  return total / n;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "usage: sandbox_bench WORKER_BIN [batches] [per-batch]", 1);
  if (base::LandlockAbi() == 0) bench::Die("sandbox_bench: the kernel offers no Landlock");
  int batches = args.Count(2, 15);
  int per_batch = args.Count(3, 20);
  base::SetSupervisor({args[1], "__supervise"});
  const char* tmp = getenv("TMPDIR");
  base::ProcessSpec plain;
  plain.argv = {"/bin/true"};
  plain.supervised = true;
  base::ProcessSpec boxed = plain;
  boxed.sandbox = agent::SharedWritable({});
  boxed.sandbox->push_back(tmp && *tmp ? tmp : "/tmp");  // stands for the worktree
  BatchMean(boxed, 3);
  BatchMean(plain, 3);
  std::vector<double> ours, floor;
  for (int b = 0; b < batches; ++b) {
    ours.push_back(BatchMean(boxed, per_batch));
    floor.push_back(BatchMean(plain, per_batch));
  }
  double o = bench::Median(ours), f = bench::Median(floor), extra = o - f;
  bench::Print({.row = "11 sandbox",
                .compared = "sandboxed vs plain supervised turn",
                .worker = bench::FormatMs(o),
                .floor = bench::FormatMs(f),
                .ratio = fmt::format("{:.2f}x, +{:.2f} ms", o / f, extra),
                .goal = fmt::format("< +{:.0f} ms", kGoalMs),
                .met = extra < kGoalMs});
  return 0;
}
