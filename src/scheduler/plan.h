// The scheduler's decisions, apart from the threads that carry them out:
// which nodes may start, which are skipped and why, and when the run is
// over. A Plan is owned by one thread and never blocks; the loop in
// scheduler.cc feeds it what happened and emits what it recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "dag/dag.h"
#include "dag/graph.h"
#include "model/model.h"

namespace scheduler {

// The error of every node a cancelled run did not finish.
inline constexpr char kRunCancelled[] = "run cancelled";

// What a node that ended as `outcome` counts as: an error is its failure
// (on `branch`); once the run was cancelled (`cancel_reason`), a node that
// did not pass failed for that reason, whatever it said (a killed agent, a
// check cut short).
model::Result EndedNode(const dag::Node& node, std::string branch,
                        base::Result<model::Result> outcome, const std::string* cancel_reason);

// A node to start now, with the branches of its "done" parents.
struct Start {
  size_t index;  // the node's position in the document
  std::vector<std::string> parentBranches;
};

// Nodes are addressed by their position in the document. The DAG must be
// valid and outlive the plan. Every call that records results returns their
// positions in the order they were recorded, for the caller to report.
//
// Of the nodes ready at once, the one with the most work still behind it
// starts first: the heaviest chain of nodes that runs from it down through
// its dependents, itself included. A node's work is its weight (an expected
// duration in any unit the weights share), or 1 for each node when the plan
// has no weights, which makes the chain a count of nodes. Equal chains start
// in document order. Starting the long chains early keeps a limited run from
// ending on one of them while the other slots stand idle.
class Plan {
 public:
  // `weights`: one non-negative figure per node, in document order; empty
  // for none.
  Plan(const dag::DAG& d, std::string branch_prefix, int64_t max_parallel,
       std::vector<double> weights = {});

  // A result known before the run (a node reused from an earlier one):
  // recorded as if the node had just finished, releasing or skipping the
  // nodes below it. Only for nodes that have neither started nor a result.
  std::vector<size_t> Reuse(size_t i, model::Result r);

  // Takes nodes off the ready queue, the longest chain first, while the
  // parallel limit allows; each is counted as running from then on.
  std::vector<Start> Next();

  // A running node's runner returned: an error makes the node "failed" with
  // its text; a node that did not pass skips every node below it.
  std::vector<size_t> Finish(size_t i, base::Result<model::Result> outcome);

  // Stops the run: nothing starts any more, every node that has not started
  // is skipped with `reason`, and a running node that ends without passing
  // fails with it. Later calls record nothing.
  std::vector<size_t> Cancel(std::string reason);

  // Stops starting work, as a spent budget does: every node that has not
  // started is skipped with `reason`; running nodes end as they end.
  // Later calls record nothing.
  std::vector<size_t> Halt(std::string reason);

  bool Cancelled() const { return cancel_reason_.has_value(); }
  bool Halted() const { return halted_; }
  int64_t Running() const { return running_; }
  // Nothing runs and nothing is left to start. For a valid DAG every node
  // then has its result.
  bool Over() const;

  const model::Result& ResultOf(size_t i) const { return *results_[i]; }
  bool HasResult(size_t i) const { return results_[i].has_value(); }
  // Positions in the order their results were recorded.
  const std::vector<size_t>& Order() const { return order_; }
  // The work on the heaviest chain from node i down, itself included.
  double ChainOf(size_t i) const { return chain_[i]; }
  // Moves the results out, in recorded order; the plan is spent after it.
  std::vector<model::Result> TakeResults();

 private:
  const std::string& IdOf(size_t i) const { return dag_.Nodes[i].ID; }
  std::string branchOf(size_t i) const { return model::NodeBranch(branch_prefix_, IdOf(i)); }
  model::Result Unrun(size_t i, model::Status status, std::string error) const;
  std::vector<std::string> parentBranchesFor(size_t i) const;
  bool Startable(size_t i) const { return !results_[i] && !started_[i]; }
  void record(size_t i, model::Result r, std::vector<size_t>& out);
  void Settle(size_t i, model::Result r, std::vector<size_t>& out);
  void markSkipped(size_t first, std::string reason, size_t root, std::vector<size_t>& out);
  void ComputeChains(std::vector<double> weights);
  // Whether ready node a starts after ready node b (the heap's order).
  bool StartsAfter(size_t a, size_t b) const;
  void PushReady(size_t i);

  const dag::DAG& dag_;
  const dag::Graph graph_;  // its edges by position, repeats kept
  const std::string branch_prefix_;
  const int64_t max_parallel_;  // 0 or less: no limit

  std::vector<size_t> remaining_;                // dependency entries not yet released
  std::vector<std::optional<model::Result>> results_;
  std::vector<bool> started_;
  std::vector<size_t> order_;
  std::vector<double> chain_;   // see ChainOf
  std::vector<size_t> ready_;   // a heap: the next to start at the front
  int64_t running_ = 0;
  std::optional<std::string> cancel_reason_;
  bool halted_ = false;
};

}  // namespace scheduler
