// The events a run emits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "events/sink.h"
#include "fsx/changed.h"
#include "model/usage.h"

namespace events {

// A usage as a map with the present keys: "inputTokens" (cached ones
// included), "outputTokens", "cachedTokens", "costUsd".
base::json::Value EncodeUsage(const model::Usage& u);

Event RunStarted(base::json::Array dagMeta, base::json::Object opts);
base::json::Object DagMeta(const std::string& id, const std::string& title,
                           const std::vector<std::string>& depends_on, bool verify,
                           int64_t retries);
// "maxParallel" is null when `max_parallel` is 0 or less; "sandbox" says
// whether agent turns and gates run sandboxed, when `sandbox` is given.
base::json::Object RunOpts(const std::string& repo, const std::string& base, int64_t max_parallel,
                           bool pr, bool in_place, std::optional<bool> sandbox = std::nullopt);
Event NodeState(const std::string& nodeID, const std::string& state);
Event NodeStateImplementing(const std::string& nodeID, int64_t attempt, int64_t retries);
Event NodeStateVerifying(const std::string& nodeID, int64_t attempt);
// The node's turn waits for its back-end's usage or rate limit to lift:
// "until" is when it tries again, "backend" whose account hit the limit.
Event NodeStateWaiting(const std::string& nodeID, std::chrono::system_clock::time_point until,
                       const std::string& backend);
// How one attempt's gate judged it: "passed", and when it did not, the head
// of the feedback the next attempt gets (absent when there is none).
Event AttemptResult(const std::string& nodeID, int64_t attempt, bool passed,
                    const std::string& feedback_head);
Event NodeStateTerminal(const std::string& nodeID, const std::string& status,
                        const std::string& detail);
// Takes the chunk by value: agent output can be large and is usually a
// temporary the caller moves in.
Event NodeOutput(const std::string& nodeID, const std::string& stream, std::string chunk);
// A node-output event for one note on what the agent is doing: the note on
// a line of its own as the chunk, and as "activity".
Event NodeActivity(const std::string& nodeID, const std::string& note);
// "usage" is added when `usage` is given.
Event NodeResult(const std::string& nodeID, const std::string& status, const std::string& branch,
                 const std::optional<std::string>& pr, const std::string& errMsg,
                 const std::optional<fsx::Changed>& changed,
                 const std::optional<model::Usage>& usage = std::nullopt);
base::json::Object ResultEntry(const std::string& id, const std::string& status,
                               const std::string& branch, const std::optional<std::string>& pr,
                               const std::string& errMsg,
                               const std::optional<fsx::Changed>& changed,
                               const std::optional<model::Usage>& usage = std::nullopt);
// "usage", the run's totals, is added when `usage` is given.
Event RunFinished(base::json::Array results, const std::optional<model::Usage>& usage = std::nullopt);
// The "budget" of run-finished: the limits the run had ("usd", "tokens"),
// what its turns spent against them ("spent", reused nodes' recorded usage
// included), and "stoppedBy" — the reason nodes were skipped — when the
// budget stopped the run.
base::json::Object BudgetEntry(std::optional<double> usd, std::optional<int64_t> tokens,
                               const model::Usage& spent, const std::optional<std::string>& stopped_by);
Event RunError(const std::string& message);

}  // namespace events
