/*
 * Builds the JSON objects for what happens in a run: events, which carry a "type", and the plain
 * objects nested in them. Typed starts the events about a single node, and the richer builders add
 * their own keys to what it or NodeState returns. DagMeta, RunOpts and ResultEntry make parts for
 * the caller to gather and pass to RunStarted or RunFinished. Optional facts are left out when
 * absent, except "maxParallel", which is written as null. Nothing is sent from here; each function
 * only returns its value.
 */
#include "events/catalog.h"

#include <cmath>
#include <utility>

namespace events {

namespace {

using base::json::Object;
using base::json::Value;

// Builds maps by emplacing: brace-initialised maps copy every member out of
// their initializer list, lists of a whole run included.
void Put(Object& m, std::string_view key, Value v) { m.emplace(key, std::move(v)); }

// Order and repeats are kept, and an empty list becomes an empty array, not a missing key.
base::json::Array Strings(const std::vector<std::string>& list) {
  return base::json::Array(list.begin(), list.end());
}

// The optional tail shared by "node-result" and the "results" entries.
void AddOutcome(Object& m, const std::optional<std::string>& pr, const std::string& errMsg,
                const std::optional<fsx::Changed>& changed, const std::optional<model::Usage>& usage) {
  // The two strings differ in what counts as absent: an empty `pr` that is present is still
  // written, while an empty `errMsg` means there was no error.
  if (pr) Put(m, "pr", *pr);
  if (!errMsg.empty()) Put(m, "error", errMsg);
  if (changed) Put(m, "changed", changed->ToJson());
  if (usage) Put(m, "usage", EncodeUsage(*usage));
}

// The common start of the events about one node. Callers add only keys not set here, since Put
// emplaces and is not meant for replacing a value.
Event Typed(std::string_view type, const std::string& nodeID) {
  Event e;
  Put(e, "type", type);
  Put(e, "nodeId", nodeID);
  return e;
}

}  // namespace

Value EncodeUsage(const model::Usage& u) {
  Object m;
  // Presence is tested, not the value: a count of 0 is written, an unknown one is left out. With
  // no figures at all the result is an empty object.
  if (u.input_tokens) Put(m, "inputTokens", *u.input_tokens);
  if (u.output_tokens) Put(m, "outputTokens", *u.output_tokens);
  if (u.cached_tokens) Put(m, "cachedTokens", *u.cached_tokens);
  // Sums of prices carry binary noise (0.1 + 0.2); a millionth of a dollar
  // is finer than any price.
  if (u.cost_usd) Put(m, "costUsd", std::round(*u.cost_usd * 1e6) / 1e6);
  return m;
}

// Both arguments are taken by value and moved in, so a caller that moves its array here avoids
// copying the whole DAG description.
Event RunStarted(base::json::Array dagMeta, Object opts) {
  Event e;
  Put(e, "type", "run-started");
  Put(e, "dag", std::move(dagMeta));
  Put(e, "opts", std::move(opts));
  return e;
}

Object DagMeta(const std::string& id, const std::string& title,
               const std::vector<std::string>& depends_on, bool verify, int64_t retries) {
  Object m;
  Put(m, "id", id);
  Put(m, "title", title);
  Put(m, "dependsOn", Strings(depends_on));
  Put(m, "verify", verify);
  Put(m, "retries", retries);
  return m;
}

Object RunOpts(const std::string& repo, const std::string& base, int64_t max_parallel, bool pr,
               bool in_place, std::optional<bool> sandbox) {
  Object m;
  Put(m, "repo", repo);
  Put(m, "base", base);
  // Both arms are wrapped in Value because an integer and nullptr have no common type for the
  // conditional. A limit of 3 is written as 3; 0 and -1 both become null.
  Put(m, "maxParallel", max_parallel > 0 ? Value(max_parallel) : Value(nullptr));
  Put(m, "pr", pr);
  Put(m, "inPlace", in_place);
  // An explicit false is written; the key is missing only when the caller gave no answer.
  if (sandbox) Put(m, "sandbox", *sandbox);
  return m;
}

Event NodeState(const std::string& nodeID, const std::string& state) {
  Event e = Typed("node-state", nodeID);
  Put(e, "state", state);
  return e;
}

Event NodeStateImplementing(const std::string& nodeID, int64_t attempt, int64_t retries) {
  Event e = Typed("node-state", nodeID);
  Put(e, "state", "implementing");
  Put(e, "attempt", attempt);
  Put(e, "retries", retries);
  return e;
}

Event NodeStateVerifying(const std::string& nodeID, int64_t attempt) {
  Event e = Typed("node-state", nodeID);
  Put(e, "state", "verifying");
  Put(e, "attempt", attempt);
  return e;
}

Event NodeStateWaiting(const std::string& nodeID, std::chrono::system_clock::time_point until,
                       const std::string& backend) {
  // StampOf makes text of the time point, so "until" is a string in the event, not a number.
  Event e = NodeState(nodeID, "waiting");
  Put(e, "until", StampOf(until));
  Put(e, "backend", backend);
  return e;
}

base::json::Object BudgetEntry(std::optional<double> usd, std::optional<int64_t> tokens,
                               const model::Usage& spent, const std::optional<std::string>& stopped_by) {
  base::json::Object b;
  if (usd) Put(b, "usd", *usd);
  if (tokens) Put(b, "tokens", *tokens);
  // Written even when no figure is known, as an empty object, unlike the limits around it, which
  // appear only when set.
  b["spent"] = EncodeUsage(spent);
  if (stopped_by) Put(b, "stoppedBy", *stopped_by);
  return b;
}

Event AttemptResult(const std::string& nodeID, int64_t attempt, bool passed,
                    const std::string& feedback_head) {
  Event e = Typed("attempt-result", nodeID);
  Put(e, "attempt", attempt);
  Put(e, "passed", passed);
  // Depends on the text alone, not on `passed`: a caller reporting a pass hands in an empty string
  // to keep the key out.
  if (!feedback_head.empty()) Put(e, "feedback", feedback_head);
  return e;
}

// The status becomes the "state" of an ordinary node-state event; `detail` is added only when it
// has text.
Event NodeStateTerminal(const std::string& nodeID, const std::string& status,
                        const std::string& detail) {
  Event e = NodeState(nodeID, status);
  if (!detail.empty()) Put(e, "detail", detail);
  return e;
}

Event NodeOutput(const std::string& nodeID, const std::string& stream, std::string chunk) {
  Event e = Typed("node-output", nodeID);
  Put(e, "stream", stream);
  Put(e, "chunk", std::move(chunk));
  return e;
}

// The note goes out twice. For "reading", the chunk is "\n[reading]\n" on the "assistant" stream,
// for readers that just print output, and "activity" holds the bare "reading".
Event NodeActivity(const std::string& nodeID, const std::string& note) {
  Event e = NodeOutput(nodeID, "assistant", "\n[" + note + "]\n");
  Put(e, "activity", note);
  return e;
}

Event NodeResult(const std::string& nodeID, const std::string& status, const std::string& branch,
                 const std::optional<std::string>& pr, const std::string& errMsg,
                 const std::optional<fsx::Changed>& changed, const std::optional<model::Usage>& usage) {
  Event e = Typed("node-result", nodeID);
  Put(e, "status", status);
  Put(e, "branch", branch);
  AddOutcome(e, pr, errMsg, changed, usage);
  return e;
}

// Holds the same facts as NodeResult, but as an entry of the "results" array: the node is under
// "id" instead of "nodeId", and there is no "type". The optional tail comes from AddOutcome in
// both, which keeps the two forms alike.
Object ResultEntry(const std::string& id, const std::string& status, const std::string& branch,
                   const std::optional<std::string>& pr, const std::string& errMsg,
                   const std::optional<fsx::Changed>& changed, const std::optional<model::Usage>& usage) {
  Object m;
  Put(m, "id", id);
  Put(m, "status", status);
  Put(m, "branch", branch);
  AddOutcome(m, pr, errMsg, changed, usage);
  return m;
}

Event RunFinished(base::json::Array results, const std::optional<model::Usage>& usage) {
  Event e;
  Put(e, "type", "run-finished");
  Put(e, "results", std::move(results));
  // The totals come from the caller; they are not summed from `results` here.
  if (usage) Put(e, "usage", EncodeUsage(*usage));
  return e;
}

Event RunError(const std::string& message) {
  Event e;
  Put(e, "type", "run-error");
  Put(e, "message", message);
  return e;
}

}  // namespace events
