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

// Milliseconds of one supervised run of `spec`.
double TimeTurn(const base::ProcessSpec& spec) {
  const auto start = bench::Clock::now();
  base::ProcessResult r = base::RunProcess(base::Context::Background(), spec);
  if (!r.ok()) bench::Die("sandbox_bench: " + r.error->Message() + " " + r.err);
  return bench::Millis(bench::Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "usage: sandbox_bench WORKER_BIN [batches] [per-batch]", 1);
  if (base::LandlockAbi() == 0) bench::Die("sandbox_bench: the kernel offers no Landlock");
  base::SetSupervisor({args[1], "__supervise"});
  const char* tmp = getenv("TMPDIR");
  base::ProcessSpec plain;
  plain.argv = {"/bin/true"};
  plain.supervised = true;
  base::ProcessSpec boxed = plain;
  boxed.sandbox = agent::SharedWritable({});
  boxed.sandbox->push_back(tmp && *tmp ? tmp : "/tmp");  // stands for the worktree
  bench::MeasureOverhead({.row = "11 sandbox",
                          .compared = "sandboxed vs plain supervised turn",
                          .goal_ms = kGoalMs,
                          .batches = args.Count(2, 15),
                          .per_batch = args.Count(3, 20)},
                         [&] { return TimeTurn(boxed); }, [&] { return TimeTurn(plain); });
  return 0;
}
