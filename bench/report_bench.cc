// The report: `worker report` on the events of a 10,000-node run beside
// `jq -c .` over the same file (reading and re-writing every event), both
// spawned alternately; medians of the runs.
//
//   report_bench WORKER_BIN [nodes] [runs]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness.h"

namespace {

constexpr double kGoal = 2.0;

// A run of `n` nodes in layers of 100, each node depending on two of the
// layer before, every node with a turn, a gate and a result.
void WriteEvents(const std::string& path, int n) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) bench::Die("cannot write " + path);
  std::string dag;
  for (int i = 0; i < n; ++i) {
    std::string deps;
    if (i >= 100) deps = fmt::format(R"("n{}","n{}")", i - 100, i - 100 + (i * 7) % 100 - (i % 100));
    dag += fmt::format(R"({}{{"id":"n{}","title":"Node {}","dependsOn":[{}],"verify":true,"retries":1}})",
                       i ? "," : "", i, i, deps);
  }
  fmt::print(f, R"({{"dag":[{}],"opts":{{"base":"origin/main","inPlace":false,"maxParallel":4,"pr":false,"repo":"/r"}},"t":"2026-01-02T03:04:05.000Z","type":"run-started"}})" "\n", dag);
  for (int i = 0; i < n; ++i) {
    auto t = [&](int k) { return fmt::format("2026-01-02T{:02}:{:02}:{:02}.{:03}Z", 3 + i / 3600 % 20, i / 60 % 60, i % 60, k); };
    fmt::print(f, R"({{"nodeId":"n{}","state":"running","t":"{}","type":"node-state"}})" "\n", i, t(0));
    fmt::print(f, R"({{"attempt":0,"nodeId":"n{}","retries":1,"state":"implementing","t":"{}","type":"node-state"}})" "\n", i, t(1));
    for (int k = 0; k < 3; ++k)
      fmt::print(f, R"({{"chunk":"Working on node {}: editing src/file{}.c and running the tests.\n","nodeId":"n{}","stream":"assistant","t":"{}","type":"node-output"}})" "\n", i, k, i, t(2));
    fmt::print(f, R"({{"attempt":0,"nodeId":"n{}","state":"verifying","t":"{}","type":"node-state"}})" "\n", i, t(3));
    fmt::print(f, R"({{"nodeId":"n{}","state":"done","t":"{}","type":"node-state"}})" "\n", i, t(4));
    fmt::print(f, R"({{"branch":"w/n{}","nodeId":"n{}","status":"done","t":"{}","type":"node-result"}})" "\n", i, i, t(4));
  }
  fmt::print(f, R"({{"results":[],"t":"2026-01-02T23:00:00.000Z","type":"run-finished"}})" "\n");
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "usage: report_bench WORKER_BIN [nodes] [runs]", 1);
  const int nodes = args.Count(2, 10000);
  const int runs = args.Count(3, 5);
  testutil::TempDir tmp;
  const std::string events = tmp / "events.ndjson";
  WriteEvents(events, nodes);
  std::vector<std::string> ours = {args[1], "report", "--out", tmp / "report.html", events};
  std::vector<std::string> floor = {"jq", "-c", ".", events};
  bench::MustSpawn(ours);  // warm the page cache
  bench::MustSpawn(floor);
  std::vector<double> o, f;
  for (int r = 0; r < runs; ++r) {
    o.push_back(bench::MustSpawn(ours).ms);
    f.push_back(bench::MustSpawn(floor).ms);
  }
  const double om = bench::Median(o), fm = bench::Median(f);
  bench::Print({.row = "7 report",
                .compared = fmt::format("`worker report` on a {}-node run vs `jq -c .`", nodes),
                .worker = bench::FormatMs(om),
                .floor = bench::FormatMs(fm),
                .ratio = fmt::format("{:.2f}x", om / fm),
                .goal = fmt::format("≤ {:.1f}x", kGoal),
                .met = om / fm <= kGoal});
  return 0;
}
