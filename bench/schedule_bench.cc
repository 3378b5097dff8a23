// The order nodes start in: generated DAGs with seeded random durations,
// run through the scheduler's Plan in an event-driven simulation (no
// threads, no agents), and the time the whole run takes set beside the
// lower bound no order can beat: the longer of the heaviest path and the
// total work shared out over the slots. Three orders are measured: the
// plan's longest chain first with the durations as weights, the same with
// node counts only (what a run knows today), and plain document order.
//
//   schedule_bench [seeds]
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dag/dag.h"
#include "harness.h"
#include "model/model.h"
#include "scheduler/plan.h"

namespace {

constexpr double kGoal = 1.10;

struct Instance {
  dag::DAG dag;
  std::vector<double> duration;
};

dag::Node Node(size_t i, std::vector<std::string> deps) {
  dag::Node n;
  n.ID = fmt::format("n{}", i);
  n.DependsOn = std::move(deps);
  return n;
}

std::string Id(size_t i) { return fmt::format("n{}", i); }

// Durations between 1 and 100, most of them short, as agent turns are.
std::vector<double> Durations(size_t n, std::mt19937_64& rng) {
  std::lognormal_distribution<double> dist(2.5, 0.9);
  std::vector<double> d(n);
  for (double& x : d) x = std::clamp(dist(rng), 1.0, 100.0);
  return d;
}

// Layers of about `width` nodes, each depending on one to three nodes of
// the layers above it.
dag::DAG Layered(size_t n, size_t width, std::mt19937_64& rng) {
  dag::DAG d;
  for (size_t i = 0; i < n; ++i) {
    std::vector<std::string> deps;
    size_t layer_start = i / width * width;
    if (layer_start > 0) {
      std::uniform_int_distribution<size_t> pick(0, layer_start - 1), count(1, 3);
      for (size_t k = count(rng); k > 0; --k) {
        std::string p = Id(pick(rng));
        if (std::find(deps.begin(), deps.end(), p) == deps.end()) deps.push_back(p);
      }
    }
    d.Nodes.push_back(Node(i, std::move(deps)));
  }
  return d;
}

// Many short independent nodes written first, then one long chain: the
// order a planner writes "small fixes, then the big feature" in.
dag::DAG ChainLast(size_t n, std::mt19937_64&) {
  dag::DAG d;
  size_t chain = std::max<size_t>(2, n / 4);
  for (size_t i = 0; i < n; ++i) {
    std::vector<std::string> deps;
    if (i > n - chain) deps.push_back(Id(i - 1));
    d.Nodes.push_back(Node(i, std::move(deps)));
  }
  return d;
}

// Independent chains of random lengths, written one after another.
dag::DAG Chains(size_t n, std::mt19937_64& rng) {
  dag::DAG d;
  std::uniform_int_distribution<size_t> length(1, std::max<size_t>(2, n / 5));
  size_t left = 0;
  for (size_t i = 0; i < n; ++i) {
    std::vector<std::string> deps;
    if (left > 0) {
      deps.push_back(Id(i - 1));
      --left;
    } else {
      left = length(rng) - 1;
    }
    d.Nodes.push_back(Node(i, std::move(deps)));
  }
  return d;
}

// Each node depends on each earlier one with a small probability.
dag::DAG Sparse(size_t n, std::mt19937_64& rng) {
  dag::DAG d;
  std::bernoulli_distribution edge(std::min(1.0, 2.0 / static_cast<double>(n)));
  for (size_t i = 0; i < n; ++i) {
    std::vector<std::string> deps;
    for (size_t j = 0; j < i; ++j)
      if (edge(rng)) deps.push_back(Id(j));
    d.Nodes.push_back(Node(i, std::move(deps)));
  }
  return d;
}

double LowerBound(const Instance& in, int64_t slots) {
  // The plan weighs chains with the durations: its root chains are the
  // heaviest paths.
  scheduler::Plan p(in.dag, "b/", slots, in.duration);
  double path = 0, total = 0;
  for (size_t i = 0; i < in.duration.size(); ++i) {
    path = std::max(path, p.ChainOf(i));
    total += in.duration[i];
  }
  return std::max(path, total / static_cast<double>(slots));
}

// Starts what the plan hands out, moves time on to the earliest end,
// finishes that node, and so on until the plan is over.
double Makespan(const Instance& in, int64_t slots, std::vector<double> weights) {
  scheduler::Plan plan(in.dag, "b/", slots, std::move(weights));
  using End = std::pair<double, size_t>;
  std::priority_queue<End, std::vector<End>, std::greater<>> running;
  double now = 0;
  for (;;) {
    for (const scheduler::Start& s : plan.Next()) running.emplace(now + in.duration[s.index], s.index);
    if (running.empty()) break;
    auto [t, i] = running.top();
    running.pop();
    now = t;
    model::Result r;
    r.Status = model::Status::kDone;
    plan.Finish(i, std::move(r));
  }
  if (!plan.Over()) bench::Die("the simulated run stopped before its plan was over");
  return now;
}

struct Totals {
  double weighted = 0, counted = 0, document = 0;
  int instances = 0, worse = 0;  // worse: weighted order slower than document order
};

}  // namespace

int main(int argc, char** argv) {
  const int seeds = bench::Args(argc, argv, "usage: schedule_bench [seeds]").Count(1, 5);
  struct Shape {
    const char* name;
    std::function<dag::DAG(size_t, std::mt19937_64&)> make;
  };
  const Shape shapes[] = {
      {"layered", [](size_t n, std::mt19937_64& r) { return Layered(n, std::max<size_t>(4, n / 8), r); }},
      {"chain written last", ChainLast},
      {"independent chains", Chains},
      {"sparse random", Sparse},
  };
  const size_t sizes[] = {20, 200, 2000};
  const int64_t slot_counts[] = {2, 4, 8};
  for (const Shape& shape : shapes) {
    Totals t;
    for (size_t n : sizes)
      for (int64_t slots : slot_counts)
        for (int seed = 0; seed < seeds; ++seed) {
          std::mt19937_64 rng(static_cast<uint64_t>(seed) * 7919 + n);
          Instance in;
          in.dag = shape.make(n, rng);
          in.duration = Durations(n, rng);
          double bound = LowerBound(in, slots);
          double weighted = Makespan(in, slots, in.duration) / bound;
          double counted = Makespan(in, slots, {}) / bound;
          // Weights all zero: every chain is equal, so document order decides.
          double document = Makespan(in, slots, std::vector<double>(n, 0.0)) / bound;
          t.weighted += weighted;
          t.counted += counted;
          t.document += document;
          t.worse += weighted > document * (1 + 1e-9);
          ++t.instances;
        }
    const double k = t.instances;
    const double weighted = t.weighted / k, counted = t.counted / k, document = t.document / k;
    const std::string where = fmt::format("{} ({} runs, 20-2000 nodes, 2-8 slots)", shape.name,
                                          t.instances);
    bench::Print({.row = "12 order",
                  .compared = "makespan / lower bound, " + where +
                              ": longest chain first by durations vs document order",
                  .worker = fmt::format("{:.3f}x", weighted),
                  .floor = fmt::format("{:.3f}x", document),
                  .ratio = fmt::format("{:.3f}x, worse in {}", weighted / document, t.worse),
                  .goal = fmt::format("<= {:.2f}x, <= document", kGoal),
                  .met = weighted <= kGoal && weighted <= document});
    bench::Print({.row = "12 order",
                  .compared = "the same by node counts (no durations) vs document order",
                  .worker = fmt::format("{:.3f}x", counted),
                  .floor = fmt::format("{:.3f}x", document),
                  .ratio = fmt::format("{:.3f}x", counted / document),
                  .goal = "<= document",
                  .met = counted <= document});
  }
  return 0;
}
