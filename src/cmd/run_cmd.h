// `worker run`: one run from the command line, events on stdout.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/output.h"
#include "dag/dag.h"
#include "model/model.h"
#include "runner/runner.h"

namespace cmd {

// The exit code of a run with --fail-on-node-failure in which some node
// did not pass; without the flag such a run exits 0.
inline constexpr int kExitNodesNotPassed = 3;

int cmdRun(const std::vector<std::string>& args);

// The exit code of a run that was carried out, from the scheduler's results.
int RunExitCode(const std::vector<model::Result>& results, bool fail_on_node_failure);

// The DAG source: "-" reads a document from `stdin_fd`, another --dag value
// names a file, else the positional words form a goal.
base::Result<runner::Source> runSource(const std::string& dagPath,
                                       const std::vector<std::string>& positional,
                                       int stdin_fd = 0);

// The listing a dry run prints, one line per node between a count and a
// closing line.
std::string DryRunListing(const dag::DAG& d);
int DryRunResolve(const base::Context& ctx, model::Options opts, const runner::Source& src,
                  const runner::Config& cfg);

// "fatal: <text>" on stderr.
void Fatal(const base::Error& e);

}  // namespace cmd
