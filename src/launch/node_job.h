// The description of one node that a run hands to `worker node`, perhaps on
// another machine: everything the node's runner needs and nothing of the
// run around it. Written as one JSON object (docs/cluster.md).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dag/dag.h"
#include "model/model.h"

namespace launch {

inline constexpr int64_t kNodeJobVersion = 1;

struct NodeJob {
  dag::Node node;
  // The branches of the parents that passed with commits, as the scheduler
  // hands them on; origin has each of them.
  std::vector<std::string> parentBranches;
  // The commits those branches held when the parents passed, in the same
  // order, and the commit the base named when the run fetched it: the node
  // starts from exactly these, as a local node would, whatever origin holds
  // by the time it runs. Empty: read from origin when the node starts.
  std::vector<std::string> parent_commits;
  std::string base_commit;
  std::string remote;  // origin's URL, as the run's repository has it
  // Base, branch prefix, PR, trust, MCP, keep-worktrees and turn limit; the
  // rest of the options are the run's own business.
  model::Options options;
  std::string model_worker;
  std::string model_reviewer;
  std::string nodeBin;      // the program that runs the agent-runner
  std::string agent_runner;  // the agent-runner script
  // The node branch's commit on origin when the run started, if any, and
  // whether the node may replace it (an earlier run of it pushed it).
  std::optional<std::string> origin_tip;
  bool replaceable = false;
  // The run keeps the node's stdin open after the description line while it
  // wants the node to go on: its end asks the node to stop. (A signal does
  // not reach every machine a launcher starts the node on.)
  bool stdin_held = false;
};

// A full hexadecimal object name (SHA-1 or SHA-256), and nothing else.
bool IsCommitId(std::string_view s);

std::string EncodeNodeJob(const NodeJob& job);
// Refuses what is not a description of this version: "node description: …".
base::Result<NodeJob> DecodeNodeJob(std::string_view text);

}  // namespace launch
