// Row 13: a project whose tests need installed dependencies. The run links
// the main checkout's node_modules into each worktree, against the same
// run whose worktrees get their own copy first (`cp -r` standing in for an
// install; no network either way).
//
//   deps_bench WORKER_BIN [runs]   (default 5 runs of each)
//
// Every run gets a fresh repository with a local bare origin: a package.json
// whose test script requires one package among a few thousand small files,
// and 8 independent nodes whose gate is "npm test". Runs alternate.
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

constexpr int kNodes = 8;
constexpr int kParallel = 4;

// node_modules of 40 packages of 100 files each, and the package the test needs.
void MakeProject(const std::string& repo) {
  bench::Sh(repo,
            "printf '{\"name\":\"p\",\"scripts\":{\"test\":\"node test.js\"}}\\n' > package.json && "
            "printf \"if (require('left-pad')('x', 3) !== '  x') process.exit(1);\\n\" > test.js && "
            "echo node_modules/ > .gitignore && git add -A && git commit -q -m project && "
            "git push -q origin main && mkdir -p node_modules/left-pad && "
            "echo \"module.exports = (s, n) => s.padStart(n);\" > node_modules/left-pad/index.js && "
            "for d in $(seq 1 40); do mkdir node_modules/dep$d; "
            "for f in $(seq 1 100); do echo \"module.exports = $f;\" > node_modules/dep$d/f$f.js; "
            "done; done");
}

std::string Dag(const std::string& worktree) {
  std::string doc = "{\"worktree\":" + worktree + ",\"nodes\":[";
  for (int i = 1; i <= kNodes; ++i)
    doc += fmt::format(
        "{}{{\"id\":\"n{}\",\"prompt\":\"Append a line to notes.txt\","
        "\"verify\":{{\"command\":\"npm test --silent\"}}}}",
        i > 1 ? "," : "", i);
  return doc + "]}";
}

double TimeRun(const std::string& worker, bool linked) {
  bench::InstantRepo r;
  const std::string& repo = r.repo;
  MakeProject(repo);
  const std::string worktree =
      linked ? R"({"link":["node_modules"]})"
             : R"({"setup":"cp -r )" + repo + R"(/node_modules node_modules"})";
  std::ofstream(r.tmp / "dag.json") << Dag(worktree);
  const double ms = bench::MustSpawn({worker, "run", "--no-pr", "--dag", r.tmp / "dag.json",
                                      "--max-parallel", std::to_string(kParallel), "--repo", repo},
                                     r.opts)
                        .ms;
  // Every node must have passed its gate.
  r.MustHavePushed("brelvin/", kNodes);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "usage: deps_bench WORKER_BIN [runs]", 1);
  const std::string worker = args.Worker();
  const int runs = args.Count(2, 5);
  std::vector<double> linked, copied;
  for (int r = 0; r < runs; ++r) {
    if (r % 2 == 0) linked.push_back(TimeRun(worker, true));
    copied.push_back(TimeRun(worker, false));
    if (r % 2 == 1) linked.push_back(TimeRun(worker, true));
  }
  const double ml = bench::Median(linked), mc = bench::Median(copied), ratio = ml / mc;
  bench::Print({.row = "13 dependencies",
                .compared = fmt::format("{}-node run, -j{}, 4,000-file node_modules, gate `npm "
                                        "test`: linked vs copied by a setup",
                                        kNodes, kParallel),
                .worker = bench::FormatMs(ml),
                .floor = bench::FormatMs(mc),
                .ratio = fmt::format("{:.2f}x", ratio),
                .goal = "< 1x",
                .met = ratio < 1.0});
  return 0;
}
