// What run setup, the scheduler and the node runners share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "dag/dag.h"
#include "events/catalog.h"
#include "events/sink.h"

namespace model {

// How long one agent turn may take unless the run says otherwise.
inline constexpr std::chrono::milliseconds kDefaultTurnTimeout = std::chrono::minutes(60);

struct Options {
  std::string Repo;          // the folder the caller named
  std::string Base;          // ref that branch roots fork from ("origin/main")
  std::string BranchPrefix;  // put directly before a node id to name its branch
  bool PR = false;           // open a pull request per node (a node's PR overrides)
  bool Trust = false;        // run implementing agents fully open
  bool KeepWorktrees = false;
  int64_t MaxParallel = 0;   // most nodes at once; 0 or less: no limit
  bool InheritMcp = false;   // give agents the user's MCP servers
  bool InPlace = false;      // work in a plain folder (set by run setup)
  // The longest one agent turn (implementing, reviewer, planner) may take;
  // zero: no limit.
  std::chrono::milliseconds TurnTimeout = kDefaultTurnTimeout;
};

// Node statuses.
inline constexpr char kDone[] = "done";
inline constexpr char kEmpty[] = "empty";
inline constexpr char kVerifyFailed[] = "verify-failed";
inline constexpr char kFailed[] = "failed";
inline constexpr char kSkipped[] = "skipped";

struct Result {
  dag::Node Node;
  std::string Branch;
  std::string Status;
  std::optional<std::string> PR;
  std::string Error;
  std::optional<events::Changed> Changed;
};

// Runs one node to its end; called from several threads at once.
using RunNodeFunc = std::function<base::Result<Result>(
    const Options& opts, const std::string& root, const dag::Node& node,
    const std::vector<std::string>& parentBranches, events::Sink& sink)>;

}  // namespace model
