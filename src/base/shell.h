// Shell commands the user wrote (a node's gate command), run with a time
// limit and their output kept for the feedback.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"

namespace base {

struct CommandResult {
  bool OK = false;
  int Code = 0;        // exit status; -1 when killed by a signal; 1 when not started
  std::string Stdout;  // untrimmed
  std::string Stderr;  // untrimmed, or the failure's text when blank
  // What the command itself wrote to stderr, never replaced: the gate's
  // feedback needs to tell a quiet stderr from the failure text.
  std::string captured_stderr;
  int signal = 0;          // the signal that ended it, if one did
  bool timed_out = false;  // stopped at its own time limit, not by the caller
};

// sh -c command in cwd, killed (with everything it started) after `timeout`;
// with `sandbox`, in the write sandbox (ProcessSpec::sandbox); `env_add`
// set in its environment (ProcessSpec::env_add).
CommandResult RunShellCommand(const Context& ctx, const std::string& command,
                              const std::string& cwd, std::chrono::milliseconds timeout,
                              const std::optional<std::vector<std::string>>& sandbox = std::nullopt,
                              const std::vector<std::string>& env_add = {});

}  // namespace base
