// Orchestration overhead per node: `worker run` over DAGs whose agent is an
// instant shell script, beside a shell script that runs the same git
// commands for the same nodes. Every run gets a fresh repository with a
// local bare origin; worker and floor runs alternate. Each shape runs with
// the worktree pool left to its default and turned off; beside each row,
// the git processes per node of both sides, counted in one extra run each
// through a git on PATH that logs its calls.
//
//   orchestration_bench WORKER_BIN [runs-percent]   (100: the full number of runs)
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

// Where the counting git logs its calls: a folder put first on PATH.
struct GitCounter {
  testutil::TempDir dir;
  std::string log = dir / "calls";
  GitCounter() {
    std::filesystem::create_directories(dir / "bin");
    const char* path = std::getenv("PATH");
    std::string real;
    for (const std::string& d : Split(path ? path : "", ':'))
      if (!d.empty() && ::access((d + "/git").c_str(), X_OK) == 0) {
        real = d + "/git";
        break;
      }
    if (real.empty()) bench::Die("no git on PATH");
    std::ofstream(dir / "bin/git") << "#!/bin/sh\necho >> " << testutil::ShellQuote(log)
                                   << "\nexec " << testutil::ShellQuote(real) << " \"$@\"\n";
    std::filesystem::permissions(dir / "bin/git", std::filesystem::perms::owner_all);
  }
  std::vector<std::string> env() const {
    return {"PATH=" + dir / "bin" + ":" + std::string(std::getenv("PATH"))};
  }
  // Calls logged since the last take.
  long Take() {
    long n = 0;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) ++n;
    std::ofstream(log, std::ios::trunc);
    return n;
  }
  static std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out(1);
    for (char c : s) {
      if (c == sep) out.emplace_back();
      else out.back().push_back(c);
    }
    return out;
  }
};

double TimeWorker(const std::string& worker, const std::string& dag_file, int nodes,
                  const std::vector<std::string>& extra, const std::vector<std::string>& env = {}) {
  bench::InstantRepo r;
  r.opts.env.insert(r.opts.env.end(), env.begin(), env.end());
  std::vector<std::string> argv = {worker, "run", "--no-pr", "--dag", dag_file, "--max-parallel",
                                   std::to_string(kParallel), "--repo", r.repo};
  argv.insert(argv.end(), extra.begin(), extra.end());
  double ms = bench::MustSpawn(argv, r.opts).ms;
  r.MustHavePushed("brelvin/", nodes);
  return ms;
}

double TimeFloor(const Shape& s, const std::vector<std::string>& env = {}) {
  testutil::TempDir tmp;
  std::string repo = bench::MakeRepo(tmp.path());
  bench::SpawnOptions opts;
  opts.cwd = repo;
  opts.env = env;
  double ms = bench::MustSpawn({"bash", std::string(BENCH_DIR) + "/orchestration/floor.sh", repo,
                                std::to_string(s.nodes), std::to_string(kParallel),
                                s.chain ? "chain" : "independent"},
                               opts)
                  .ms;
  bench::MustHavePushed(tmp.path(), "brelvin/", s.nodes);
  return ms;
}

void Measure(const std::string& worker, const Shape& s, int scale, bool pool_off) {
  testutil::TempDir tmp;
  std::string dag_file = tmp / "dag.json";
  std::ofstream(dag_file) << DagDocument(s);
  const std::vector<std::string> extra =
      pool_off ? std::vector<std::string>{"--worktree-pool", "0"} : std::vector<std::string>{};
  std::vector<double> w, f;
  int runs = std::max(3, s.runs * scale / 100);
  for (int r = 0; r < runs; ++r) {
    if (r % 2 == 0) w.push_back(TimeWorker(worker, dag_file, s.nodes, extra));
    f.push_back(TimeFloor(s));
    if (r % 2 == 1) w.push_back(TimeWorker(worker, dag_file, s.nodes, extra));
  }
  // Counted apart, untimed: the wrapper's own shell would weigh on the times.
  GitCounter counter;
  TimeWorker(worker, dag_file, s.nodes, extra, counter.env());
  const double worker_git = static_cast<double>(counter.Take()) / s.nodes;
  TimeFloor(s, counter.env());
  const double floor_git = static_cast<double>(counter.Take()) / s.nodes;
  double mw = bench::Median(w), mf = bench::Median(f), ratio = mw / mf;
  std::string what = s.chain ? fmt::format("{}-node chain", s.nodes)
                             : fmt::format("{} independent node{}", s.nodes, s.nodes > 1 ? "s" : "");
  bench::Print({.row = "1 orchestration",
                .compared = fmt::format("{}, -j{}, pool {}: worker run vs git script (git "
                                        "processes per node {:.1f} vs {:.1f})",
                                        what, kParallel, pool_off ? "off" : "default", worker_git,
                                        floor_git),
                .worker = bench::FormatMs(mw),
                .floor = bench::FormatMs(mf),
                .ratio = fmt::format("{:.2f}x", ratio),
                .goal = fmt::format("<= {:.2f}x", kGoal),
                .met = ratio <= kGoal});
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "usage: orchestration_bench WORKER_BIN [runs-percent]", 1);
  int scale = args.Count(2, 100);
  const Shape shapes[] = {{1, false, 9}, {8, false, 7}, {64, false, 5}, {64, true, 5}};
  const std::string worker = args.Worker();
  for (const Shape& s : shapes)
    for (bool pool_off : {false, true}) Measure(worker, s, scale, pool_off);
  return 0;
}
