// The DAG document's "worktree" object (also a bridge option): what each
// new worktree gets before its first agent turn.
//
//   "worktree": {"link": ["node_modules"], "copy": [".env"],
//                "setup": "npm ci", "setupTimeoutMs": 600000,
//                "setupKey": ["package-lock.json"]}
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "dag/dag.h"

namespace dag {

// Decodes the object; null is an empty one. Unknown keys are ignored.
base::Result<WorktreePrep> DecodeWorktreePrep(const nlohmann::json& v);

// Every path must stay inside the main checkout: relative, not empty, no
// ".." part, not ".git"; the setup's limit positive.
base::Status CheckWorktreePrep(const WorktreePrep& prep);

// `more` added to `into`: lists appended (without repeats), a setup
// command and its limit replaced when `more` has one.
void MergeWorktreePrep(WorktreePrep& into, const WorktreePrep& more);

}  // namespace dag
