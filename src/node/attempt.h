// The attempt loop that worktree and in-place nodes share: an agent turn,
// the mode's own bookkeeping, the gate, and the gate's feedback handed to the
// next turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dag/dag.h"
#include "events/catalog.h"
#include "events/sink.h"
#include "fsx/changed.h"
#include "model/model.h"
#include "node/executor.h"

namespace node {

// What the agent is told for one attempt; `feedback` is the previous gate's.
std::string ImplementingPrompt(const dag::Node& node, const std::string& feedback);
// What an agent whose session is resumed is told: it has the task already.
std::string ResumePrompt(const std::string& feedback);

// The implementing agent's session, carried from one attempt to the next.
struct AgentSession {
  std::string id;                      // empty: the next turn starts cold
  std::optional<model::Usage> usage;  // the figures the CLI sums over it
};

// The least time between two of a node's activity notes on the log.
inline constexpr std::chrono::seconds kActivityLogGap{5};

// The log message of a failed gate: its feedback's first line (with the
// command's first words when that line is a heading), shortened.
std::string VerifyFailedMessage(const std::string& feedback, int64_t attempt, int64_t retries);

struct AttemptHooks {
  // Runs after every agent turn, with the attempt counted from 0.
  std::function<base::Status(int64_t attempt)> after_turn;
  // The change listing the reviewer is shown; absent in a worktree, where
  // the reviewer reads a diff instead.
  std::function<std::optional<fsx::Changed>()> changed;
  // What the implementing turns and the gate command may write in a
  // sandboxed run (node/reach.h).
  std::vector<std::string> reach;
  // Runs after every agent turn and gate, before anything is committed:
  // an error ends the node (the repository was changed where it must not).
  std::function<base::Status()> guard;
};

struct AttemptOutcome {
  bool passed = false;
  // No turn started: the budget was spent before the first. `feedback`
  // then says so, and the node is skipped rather than failed.
  bool not_started = false;
  std::string feedback;  // the last gate's, when not passed
  // The sum over every implementing and reviewer turn that reported usage.
  std::optional<model::Usage> usage;
};

// The node's result as far as its attempts decide it, the same in a worktree
// and in place: the node and the usage of its turns, and when the gate never
// passed, skipped (no turn started) or verify-failed with the last gate's
// feedback as the error. When it passed, the status is the caller's to set.
model::Result ResultOfAttempts(const dag::Node& node, const AttemptOutcome& outcome);

// The model of a node's implementing turns: its own, else the run's.
const std::string& WorkerModel(const Executor& ex, const dag::Node& node);

base::Result<AttemptOutcome> RunAttempts(const Executor& ex, const base::Context& ctx,
                                         const model::Options& opts, const std::string& root,
                                         const dag::Node& node, const std::string& cwd,
                                         events::Sink& sink, const AttemptHooks& hooks);

}  // namespace node
