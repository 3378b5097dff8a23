// scheduler/ — what runs when: the pure plan and the loop that runs node tasks
// on threads.
//
// Runs a validated DAG with bounded parallelism: one task per running node,
// dependents released after "done"/"empty" and skipped otherwise. The
// decisions themselves are the Plan's (plan.h).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "dag/dag.h"
#include "events/sink.h"
#include "model/budget.h"
#include "model/model.h"
#include "scheduler/plan.h"

namespace scheduler {

// Runs one node to its end under the run's context; called from several
// threads at once.
using RunNodeFunc = std::function<base::Result<model::Result>(
    const base::Context& ctx, const model::Options& opts, const std::string& root,
    const dag::Node& node, const std::vector<std::string>& parentBranches, events::Sink& sink)>;

// Blocks until every node has a result; returns them in the order they were
// recorded. A null sink means events::Nop(). Each node runs under `ctx`;
// once it is cancelled no node starts, the nodes not started are skipped and
// a running node that ends without passing fails, all with kRunCancelled.
// `reused` holds results taken from an earlier run (document position and
// result, parents before children): they are reported first, marked
// "reused", and their nodes never reach the runner. `weights` are the
// nodes' expected durations for the plan's order (plan.h); empty: none.
// With `spending`, once it reaches its budget no node starts any more: the
// nodes not started are skipped with its reason, running ones end as they
// end, and run-finished says what was spent.
// A node's closing events: node-state with its final status, then
// node-result; with `commit`, the result names the commit the node pushed
// (what a node run elsewhere tells the run that launched it).
void EmitNodeEnd(events::Sink& sink, const std::string& id, const model::Result& r,
                 bool commit = false);

using Reused = std::vector<std::pair<size_t, model::Result>>;
std::vector<model::Result> Schedule(const base::Context& ctx, const model::Options& opts,
                                    const std::string& root, const dag::DAG& d,
                                    const RunNodeFunc& runNode, events::Sink* sink,
                                    Reused reused = {}, std::vector<double> weights = {},
                                    const model::Spending* spending = nullptr);

}  // namespace scheduler
