// Resuming a finished run: `worker run --resume` over a 64-node DAG that an
// earlier run finished (every node reused, no agent turn) beside
// `git ls-remote` of the same 64 branches, the least that checking them on
// origin costs. Alternating runs; medians.
//
//   resume_bench WORKER_BIN [runs]
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness.h"

namespace {

constexpr double kGoal = 1.5;
constexpr int kNodes = 64;

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "usage: resume_bench WORKER_BIN [runs]", 1);
  const int runs = args.Count(2, 9);
  const std::string worker = args.Worker();

  bench::InstantRepo r;
  const testutil::TempDir& tmp = r.tmp;
  const std::string& repo = r.repo;
  bench::SpawnOptions& opts = r.opts;
  // Eight chains of eight: dependencies to check, and parallel roots.
  std::ofstream(tmp / "dag.json") << bench::ChainsDag(kNodes, 8);
  std::vector<std::string> run = {worker, "run", "--no-pr", "--dag", tmp / "dag.json", "--max-parallel", "4"};
  bench::MustSpawn(run, opts);
  r.MustHavePushed("brelvin/", kNodes);

  std::vector<std::string> resume = run;
  resume.push_back("--resume");
  opts.stdout_path = tmp / "events.ndjson";
  std::vector<std::string> floor = {"git", "-C", repo, "ls-remote", "origin"};
  for (int i = 1; i <= kNodes; ++i) floor.push_back(fmt::format("refs/heads/brelvin/n{}", i));

  std::vector<double> w, f;
  for (int r = 0; r < runs; ++r) {
    w.push_back(bench::MustSpawn(resume, opts).ms);
    f.push_back(bench::MustSpawn(floor).ms);
  }
  // Every node must have been reused, or the figure means nothing.
  bench::Sh(tmp.path(), fmt::format("test \"$(grep -c '\"reused\":true' events.ndjson)\" -eq {}", kNodes));

  const double mw = bench::Median(w), mf = bench::Median(f);
  bench::Print({.row = "9 resume",
                .compared = fmt::format("--resume of a finished {}-node DAG vs git ls-remote of its branches", kNodes),
                .worker = bench::FormatMs(mw),
                .floor = bench::FormatMs(mf),
                .ratio = fmt::format("{:.2f}x", mw / mf),
                .goal = fmt::format("≤ {:.1f}x", kGoal),
                .met = mw / mf <= kGoal});
  return 0;
}
