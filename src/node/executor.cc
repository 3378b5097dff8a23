/*
 * Works out what a turn may write, formats log lines, and writes the agent permissions file.
 * TurnSandbox and logf leave the executor unchanged, since node tasks share it; the settings text
 * is built from defaultAllow on each call.
 */
#include "node/executor.h"

#include "base/json.h"
#include "base/strings.h"

namespace node {

// Order counts: the entries go into the file as listed, and a test compares its bytes.
const std::vector<std::string> defaultAllow = {
    "Edit",
    "Write",
    "MultiEdit",
    "NotebookEdit",
    "Read",
    "Grep",
    "Glob",
    "Bash",
    "Task",
    "mcp__connections__list_apps",
    "mcp__connections__list_connections",
    "mcp__connections__search_actions",
    "mcp__connections__get_action_guide",
    "mcp__connections__execute_action",
    "mcp__connections__drive_search",
    "mcp__connections__drive_fetch",
    "mcp__gdrive",
};

std::optional<std::vector<std::string>> Executor::TurnSandbox(
    const std::vector<std::string>& reach) const {
  // nullopt means unconfined, whereas an empty list still means a sandbox, so callers must keep
  // the two apart.
  if (!sandbox) return std::nullopt;
  // A copy, so that one node's reach does not leak into the shared list.
  std::vector<std::string> writable = *sandbox;
  writable.insert(writable.end(), reach.begin(), reach.end());
  return writable;
}

void Executor::logf(const std::string& tag, std::string_view message) const {
  std::string line = base::UtcTimeOfDay();
  line += " [";
  line += tag;
  line += "] ";
  line += message;
  line += '\n';
  // One write per line: nodes log from several threads without a lock.
  (Log ? *Log : base::Stderr()).Write(line);
}

namespace {

std::string SettingsText() {
  base::json::Array allow(defaultAllow.begin(), defaultAllow.end());
  base::json::Object perms{{"allow", std::move(allow)}, {"deny", base::json::Array{}}};
  base::json::Object doc{{"permissions", std::move(perms)}};
  return base::json::EncodeIndented(base::json::Value(std::move(doc))) + "\n";
}

}  // namespace

base::Result<fsx::FileId> writeSettings(const fsx::WorkDir& dir, std::string_view rel) {
  return dir.WriteFile(rel, SettingsText(), 0644);
}

}  // namespace node
