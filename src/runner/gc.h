// What `worker gc` does: removes what runs left behind in a repository (the
// pool's worktrees, nodes' worktrees that hold no unsaved work, and with
// `branches` the worker's branches that were merged or are gone on the
// remote), never while a run works there.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/output.h"

namespace runner {

struct GcOptions {
  std::string repo;  // a folder of the repository
  std::string base;  // what merged branches are merged into; empty: the default
  bool branches = false;
  bool dry_run = false;  // only say what would be removed
};

// Says on `out` what it removes, keeps and reclaims (or would); fails only
// when the repository or the run's state folder cannot be found, or the
// branches cannot be listed. `log` takes the run lock's notes.
base::Status CollectGarbage(const base::Context& ctx, const GcOptions& opts, base::Output& out,
                            base::Output& log);

}  // namespace runner
