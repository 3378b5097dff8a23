// agent/ — the client of the agent-runner: one child per request, its reply
// lines decoded, its limits kept.
//
// The client of the agent-runner script: one child process per request, the
// request as one JSON line on its stdin, its stdout handled line by line.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/output.h"
#include "base/redact.h"
#include "events/catalog.h"

namespace agent {

struct AgentRequest {
  std::string Prompt;
  std::string Cwd;
  std::string Model;
  std::string Label;
  bool ReadOnly = false;
  bool Trust = false;
  std::string Resume;
  // With Resume: the session's figures as the turn before reported them
  // (AgentResult::SessionUsage), so that the runner counts only what this
  // turn adds to figures its CLI sums over a session.
  std::optional<model::Usage> resume_usage;
  std::string Stream;
  std::string McpRoot;
  std::optional<bool> InheritMcp;
  // Set: the turn runs in the write sandbox and may write only beneath
  // these paths (agent/sandbox.h says which), and a temporary folder of its
  // own. Not sent to the script.
  std::optional<std::vector<std::string>> sandbox;
  // "NAME=value" entries set in the script's environment for this turn (the
  // node's own variables). Not sent to the script.
  std::vector<std::string> Env;
  // What the turn may still spend, in US dollars; a CLI that takes a
  // ceiling per turn stops there.
  std::optional<double> max_budget_usd;
};

// A turn refused because the account hit a rate or usage limit.
struct LimitHit {
  // When the limit lifts, when the runner said so.
  std::optional<std::chrono::system_clock::time_point> reset_at;
};

struct AgentResult {
  std::string Text;
  std::string SessionID;
  std::optional<model::Usage> usage;  // absent when the runner reported none
  // The figures the CLI gives for the whole session so far; handed back
  // with a request that resumes the session.
  std::optional<model::Usage> session_usage;
};

// What a failed turn said about its session: the id to resume it by, and
// whether the failure was the CLI refusing the session it was to resume.
struct TurnFailure {
  std::string SessionID;
  bool resume_refused = false;
  // Refused on a usage limit: when it lifts, if the runner said.
  std::optional<LimitHit> limit = {};
  // What the turn used before it failed, when the runner said.
  std::optional<model::Usage> usage = {};
};

using LineFunc = std::function<void(std::string_view line)>;
using MapFunc = std::function<void(const nlohmann::json& msg)>;
using OutputFunc = std::function<void(const std::string& chunk)>;
// One short note on what the agent is doing ("editing src/app.ts").
using ActivityFunc = std::function<void(const std::string& note)>;

// The longest reply line taken from the agent-runner, as for the bridge's
// own input; a longer one ends the turn with an error.
inline constexpr size_t kMaxReplyLine = 16 << 20;
// Streamed text is handed on in pieces of at most this many bytes.
inline constexpr size_t kOutputPieceMax = 64 << 10;
// A longer activity note is cut: the agent chose its words.
inline constexpr size_t kActivityMax = 200;

struct Runner {
  std::string NodeBin;                           // empty: "node"
  std::string Script;                            // the script's path
  std::optional<std::vector<std::string>> Env;   // nullopt: inherit
  base::Output* Stderr = nullptr;                // nullptr: the worker's stderr
  // The longest one request may take; zero: no limit. A request past it is
  // stopped and fails with an error that names the limit.
  std::chrono::milliseconds turn_limit{0};
  // Masks streamed text that is cut into pieces before the cut: a secret
  // cut in two would go out as two halves that no later masking knows.
  // nullptr: pieces are cut as they come.
  const base::Redactor* secrets = nullptr;

  // Sends `req` and hands every non-blank output line, trimmed, to onLine.
  // With `sandbox`, the script runs in the write sandbox (AgentRequest::Sandbox).
  base::Status Forward(const base::Context& ctx, const base::json::Value& req,
                       const LineFunc& onLine,
                       const std::optional<std::vector<std::string>>& sandbox = std::nullopt) const;
  base::Status Forward(const base::Context& ctx, const nlohmann::json& req,
                       const LineFunc& onLine) const;
  // One agent turn; streamed text goes to onOutput when given, activity
  // notes to onActivity (without it they are streamed text). A turn the
  // runner says failed on a rate limit or an overloaded API returns an error
  // marked transient (base::Error::transient). A failed turn fills `failure`
  // when given (with the limit it hit, when it was refused on one).
  base::Result<AgentResult> RunAgent(const base::Context& ctx, const AgentRequest& req,
                                     const OutputFunc& onOutput = nullptr,
                                     const ActivityFunc& on_activity = nullptr,
                                     TurnFailure* failure = nullptr) const;

  std::string NodeBinOrDefault() const { return NodeBin.empty() ? "node" : NodeBin; }

  // Who carries out a turn asked of `model`, for log lines. The project's
  // own agent-runner (a script agent-runner/index.mjs) is named by the
  // back-end it picks, as it picks it: a model prefix naming one of its
  // back-ends, else ZUV_AGENT_BACKEND, else claude — "the codex CLI (model
  // gpt-5)". Any other script is named by its file (and folder, for an
  // index file): "scripted-runner/index.mjs (model m)".
  std::string Describe(std::string_view model) const;
  // The back-end whose account a turn asked of `model` is charged to, as
  // Describe picks it ("claude", "codex", …): turns of one back-end share
  // its rate and usage limits. For another script, a model's prefix of
  // back-end name shape, else ZUV_AGENT_BACKEND, else "claude".
  std::string Backend(std::string_view model) const;
  // Whether the project's own agent-runner reports a cost for turns of
  // `model`'s back-end; nullopt for back-ends and scripts it does not know.
  std::optional<bool> ReportsCost(std::string_view model) const;

 private:
  // Sets *ours when the failure is the worker's own decision (time limit,
  // line too long) rather than the child's.
  base::Status spawnRaw(const base::Context& ctx, std::string line, const LineFunc& onLine,
                        bool* ours = nullptr,
                        const std::optional<std::vector<std::string>>& sandbox = std::nullopt,
                        const std::vector<std::string>& env_add = {}) const;
};

// Drops trailing \n \r space tab, then leading space and tab.
std::string_view trimLine(std::string_view b);

// "60m", "90s", "1.5s": a time limit as error texts name it.
std::string FormatLimit(std::chrono::milliseconds limit);

// `chunk` cut into pieces of at most `max` bytes, each cut moved back to
// the start of a UTF-8 sequence where there is one within reach.
std::vector<std::string_view> OutputPieces(std::string_view chunk, size_t max = kOutputPieceMax);

// The JSON object an output line carries (null counts as an empty one);
// nullopt when the line is no JSON object.
std::optional<nlohmann::json> DecodeReplyLine(std::string_view line);

// What the output lines of one agent turn have said so far.
struct AgentReply {
  AgentResult Result;        // from the last "agent-result"
  std::string Error;         // the message of the last "agent-error"
  bool rate_limited = false;        // that error was marked "kind": "rate-limit"
  std::optional<int64_t> reset_at;  // its "resetAt", in seconds since the epoch
  TurnFailure failure;              // that error's session
};

// The "usage" (or `key`) of an "agent-result": the figures that are
// non-negative numbers (token counts whole ones); nullopt when none is.
std::optional<model::Usage> DecodeUsage(const nlohmann::json& msg, const char* key = "usage");

// One output line of an agent turn as read from the agent-runner: trimmed,
// decoded, then "agent-output" chunks go to onOutput in bounded pieces (or,
// marked as "activity", their note to onActivity when given), "agent-result"
// and "agent-error" update `reply`; anything else is ignored.
// A chunk to cut is masked with `secrets` (when given) first.
void HandleAgentLine(std::string_view raw, AgentReply& reply, const OutputFunc& onOutput,
                     const base::Redactor* secrets = nullptr,
                     const ActivityFunc& on_activity = nullptr);

}  // namespace agent
