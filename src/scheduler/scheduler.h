// Runs a validated DAG with bounded parallelism: one task per running node,
// dependents released after "done"/"empty" and skipped otherwise.
#pragma once

#include <string>
#include <vector>

#include "dag/dag.h"
#include "events/sink.h"
#include "model/model.h"

namespace scheduler {

// Blocks until every node has a result; returns them in the order they were
// recorded. A null sink means events::Nop().
std::vector<model::Result> Schedule(const model::Options& opts, const std::string& root,
                                    const dag::DAG& d, const model::RunNodeFunc& runNode,
                                    events::Sink* sink);

}  // namespace scheduler
