// Orchestration overhead per node: `worker run` over DAGs whose agent is an
// instant shell script, beside a shell script that runs the same git
// commands for the same nodes. Every run gets a fresh repository with a
// local bare origin; worker and floor runs alternate.
//
//   orchestration_bench WORKER_BIN [runs-percent]   (100: the full number of runs)
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness.h"

namespace {

constexpr double kGoal = 1.10;
constexpr int kParallel = 4;

struct Shape {
  int nodes;
  bool chain;
  int runs;
};

std::string DagDocument(const Shape& s) {
  std::string doc = "{\"nodes\":[";
  for (int i = 1; i <= s.nodes; ++i) {
    if (i > 1) doc += ",";
    std::string deps = s.chain && i > 1 ? fmt::format("\"n{}\"", i - 1) : "";
    doc += fmt::format(
        "{{\"id\":\"n{0}\",\"title\":\"Node {0}\",\"prompt\":\"Append a line to notes.txt\","
        "\"dependsOn\":[{1}]}}",
        i, deps);
  }
  return doc + "]}";
}

// The worker exits with 0 even when nodes fail: a run only counts when every
// node's branch reached the origin.
void CheckPushed(const std::string& dir, int nodes) {
  bench::Sh(dir, fmt::format("test \"$(git -C origin.git for-each-ref refs/heads/brelvin/ | "
                             "wc -l)\" -eq {}",
                             nodes));
}

double TimeWorker(const std::string& worker, const std::string& dag_file, int nodes) {
  bench::TempDir tmp;
  std::string repo = bench::MakeRepo(tmp.path());
  bench::SpawnOptions opts;
  opts.cwd = repo;
  opts.env = bench::InstantAgentEnv();
  double ms = bench::MustSpawn({worker, "run", "--no-pr", "--dag", dag_file, "--max-parallel",
                                std::to_string(kParallel), "--repo", repo},
                               opts)
                  .ms;
  CheckPushed(tmp.path(), nodes);
  return ms;
}

double TimeFloor(const Shape& s) {
  bench::TempDir tmp;
  std::string repo = bench::MakeRepo(tmp.path());
  bench::SpawnOptions opts;
  opts.cwd = repo;
  double ms = bench::MustSpawn({"bash", std::string(BENCH_DIR) + "/orchestration/floor.sh", repo,
                                std::to_string(s.nodes), std::to_string(kParallel),
                                s.chain ? "chain" : "independent"},
                               opts)
                  .ms;
  CheckPushed(tmp.path(), s.nodes);
  return ms;
}

void Measure(const std::string& worker, const Shape& s, int scale) {
  bench::TempDir tmp;
  std::string dag_file = tmp / "dag.json";
  std::ofstream(dag_file) << DagDocument(s);
  std::vector<double> w, f;
  int runs = std::max(3, s.runs * scale / 100);
  for (int r = 0; r < runs; ++r) {
    if (r % 2 == 0) w.push_back(TimeWorker(worker, dag_file, s.nodes));
    f.push_back(TimeFloor(s));
    if (r % 2 == 1) w.push_back(TimeWorker(worker, dag_file, s.nodes));
  }
  double mw = bench::Median(w), mf = bench::Median(f), ratio = mw / mf;
  std::string what = s.chain ? fmt::format("{}-node chain", s.nodes)
                             : fmt::format("{} independent node{}", s.nodes, s.nodes > 1 ? "s" : "");
  bench::Print({.row = "1 orchestration",
                .compared = fmt::format("{}, -j{}: worker run vs git script", what, kParallel),
                .worker = bench::FormatMs(mw),
                .floor = bench::FormatMs(mf),
                .ratio = fmt::format("{:.2f}x", ratio),
                .goal = fmt::format("<= {:.2f}x", kGoal),
                .met = ratio <= kGoal});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) bench::Die("usage: orchestration_bench WORKER_BIN [runs-percent]");
  int scale = argc > 2 ? std::atoi(argv[2]) : 100;
  const Shape shapes[] = {{1, false, 9}, {8, false, 7}, {64, false, 5}, {64, true, 5}};
  const std::string worker = bench::AbsoluteWorker(argv[1]);
  for (const Shape& s : shapes) Measure(worker, s, scale);
  return 0;
}
