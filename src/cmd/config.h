// What the modes share: where the scripts are, which node runs them, which
// models the agents use, and small value-or-default helpers.
#pragma once

#include <chrono>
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

// ZUV_NODE, or "node".
std::string NodeBin();

// The working directory, or "." when it cannot be determined.
std::string mustCwd();
// The parent of a cleaned absolute path; "/" for the root.
std::string DirOf(const std::string& p);
// The absolute, cleaned form of `p`, or `p` unchanged when it cannot be formed.
std::string absOr(std::string_view p);

// Looks for <dir>/<sub>/<file> from `start` up to the root; the nearest
// candidate that exists and is not a folder wins.
std::optional<std::string> SearchUp(const std::string& start, std::string_view sub,
                                    std::string_view file);

// A script path: the flag value made absolute, else the variable as given,
// else the upward search from the working directory; `missing` otherwise.
struct ScriptLookup {
  const char* envKey;
  const char* sub;
  const char* file;
  const char* missing;
};
base::Result<std::string> ResolveScript(const std::string& flagVal, const ScriptLookup& how);

base::Result<std::string> resolveAgentRunner(const std::string& flagVal);
base::Result<runner::Config> runnerConfig(const std::string& agent_runner_flag);

}  // namespace cmd
