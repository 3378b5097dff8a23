// Where a sandboxed agent turn (and a gate command, which runs the same
// tools) may write, whatever its node: the agent CLIs' own state (logins,
// sessions, settings), the usual caches of the tools they start, shared
// memory, and what the user added. A turn's own folders come on top
// (node/reach.h); everything else is read-only to it.
#pragma once

#include <string>
#include <vector>

namespace agent {

// From the environment the turns get (`getenv`): HOME, CODEX_HOME,
// CLAUDE_CONFIG_DIR, XDG_CACHE_HOME and npm's cache setting, and the
// absolute paths of ZUV_SANDBOX_ALLOW (separated by ':'); then `allow`.
// Paths that do not exist are kept: the sandbox leaves them out.
std::vector<std::string> SharedWritable(const std::vector<std::string>& allow);

// Makes the agent CLIs' own folders in HOME (.claude, .codex, .gemini)
// that are missing. A folder missing when a sandboxed turn starts stays
// out of its reach, and the CLI could then keep no session there to resume
// on the next attempt.
void MakeAgentStateFolders();

}  // namespace agent
