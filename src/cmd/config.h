// What the modes share: where the scripts are, which node runs them, which
// models the agents use, and small value-or-default helpers.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runner/runner.h"

namespace cmd {

inline constexpr char kDefaultNode[] = "node";
inline constexpr char kDefaultModel[] = "claude-opus-4-8";

// The variable's value, or `def` when it is unset or empty.
std::string EnvOr(const char* key, std::string_view def);
// A turn time limit given in minutes (fractions allowed); 0 or less: none.
std::chrono::milliseconds TurnTimeout(double minutes);
// The longest a node waits for usage limits, given in minutes; 0 or less:
// it does not wait.
std::chrono::milliseconds LimitWait(double minutes);
// A budget as the flags and bridge options give it: 0 or less is none.
model::BudgetLimits Budget(double usd, double tokens);

// ZUV_NODE, or "node".
std::string NodeBin();

// The working directory, or "." when it cannot be determined.
std::string mustCwd();
// The parent of a cleaned absolute path; "/" for the root.
std::string DirOf(const std::string& p);

// Looks for <dir>/<sub>/<file> from `start` up to the root; the nearest
// candidate that exists, is not a folder and that `accept` (when given)
// takes wins.
std::optional<std::string> SearchUp(
    const std::string& start, std::string_view sub, std::string_view file,
    const std::function<bool(const std::string& dir, const std::string& cand)>& accept = nullptr);

// A script path: the flag value made absolute, else the variable as given,
// else the upward search from the working directory; `missing` otherwise.
struct ScriptLookup {
  const char* env_key;
  const char* sub;
  const char* file;
  const char* missing;
};
base::Result<std::string> ResolveScript(const std::string& flagVal, const ScriptLookup& how);

// Where agent-runner/index.mjs is looked for when neither --agent-runner nor
// ZUV_AGENT_RUNNER names it.
struct RunnerSearch {
  std::string cwd;       // the upward search starts here
  std::string self;      // this program's file; empty when unknown
  std::string worked_on;  // the top of the repository or folder worked on; empty: none
};

// In this order: upward from the working folder; beside the program as
// installed (<prefix>/share/worker/agent-runner/index.mjs for
// <prefix>/bin/worker); upward from the program's folder (a source checkout
// with its build folder inside). A candidate inside the folder worked on
// (by its path or by where its links lead) is passed over: that folder is
// the repository's and the agents', and a script there would run as every
// agent, the reviewer included.
base::Result<std::string> LocateAgentRunner(const RunnerSearch& where);

// The top of what a command on `folder` works on: its repository's top
// level, or, outside a repository, the folder itself (worked on in place).
std::string WorkedOnRoot(const std::string& folder);

// This program's file, as the kernel names it; empty when it cannot say.
std::string ProgramPath();

// The flag value made absolute, else ZUV_AGENT_RUNNER as given, else
// LocateAgentRunner. `folder` is what the command works on; nullopt: the
// repository of the working folder, if it is in one.
base::Result<std::string> resolveAgentRunner(const std::string& flagVal,
                                             const std::optional<std::string>& folder = std::nullopt);
base::Result<runner::Config> runnerConfig(const std::string& agent_runner_flag,
                                          const std::optional<std::string>& folder = std::nullopt);

}  // namespace cmd
