// Setting a run up, before anything is spent: the repository or folder, the
// run lock, the DAG, and how its nodes will run. Every check here stops the
// run before its first agent turn is paid for.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/output.h"
#include "dag/dag.h"
#include "gitx/refs.h"
#include "journal/state.h"
#include "launch/launcher.h"
#include "model/model.h"
#include "runner/runner.h"

namespace runner {

// Where and how a run works, settled before anything is scheduled.
struct Settled {
  std::string root;
  std::string state_dir;
  std::optional<journal::RunLock> lock;
  std::string remote;                  // the remote this run fetched, if any
  std::string base_commit;             // what the base names after that fetch
  std::optional<gitx::Origin> origin;  // in a repository
  // Whether writing a whole checkout costs more than reusing one.
  bool big_checkout = false;
  dag::DAG dag;
};

// In a repository, the names are checked before git is handed them, and a
// DAG document before the base and origin are looked for: its mistakes are
// the first to mend, and finding them costs nothing. A goal is planned only
// once they are known to exist, since the planner's turn is paid for.
base::Result<Settled> Settle(const base::Context& ctx, model::Options& opts, const Source& src,
                             const Config& cfg, base::Output& logw);

// How the nodes will run: here, or elsewhere through the launcher
// (returned). Settles the options the nodes are given: the worktree
// settings, the commit identity, the pool's size.
base::Result<std::optional<launch::Launcher::Setup>> SettleNodes(const base::Context& ctx,
                                                                 model::Options& opts,
                                                                 const Config& cfg,
                                                                 const Settled& settled,
                                                                 base::Output& logw);

// The agent-runner script a run or its planner needs, readable.
base::Status CheckAgentRunner(const std::string& script);

}  // namespace runner
