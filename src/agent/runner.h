// The client of the agent-runner script: one child process per request, the
// request as one JSON line on its stdin, its stdout handled line by line.
#pragma once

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

namespace agent {

struct AgentRequest {
  std::string Prompt;
  std::string Cwd;
  std::string Model;
  std::string Label;
  bool ReadOnly = false;
  bool Trust = false;
  std::string Resume;
  std::string Stream;
  std::string McpRoot;
  std::optional<bool> InheritMcp;
};

struct AgentResult {
  std::string Text;
  std::string SessionID;
};

using LineFunc = std::function<void(std::string_view line)>;
using MapFunc = std::function<void(const nlohmann::json& msg)>;
using OutputFunc = std::function<void(const std::string& chunk)>;

struct Runner {
  std::string NodeBin;                           // empty: "node"
  std::string Script;                            // the script's path
  std::optional<std::vector<std::string>> Env;   // nullopt: inherit
  base::Output* Stderr = nullptr;                // nullptr: the worker's stderr

  // Sends `req` and hands every non-blank output line, trimmed, to onLine.
  base::Status Forward(const base::Context& ctx, const base::json::Value& req,
                       const LineFunc& onLine) const;
  base::Status Forward(const base::Context& ctx, const nlohmann::json& req,
                       const LineFunc& onLine) const;
  // One agent turn; streamed text goes to onOutput when given.
  base::Result<AgentResult> RunAgent(const base::Context& ctx, const AgentRequest& req,
                                     const OutputFunc& onOutput = nullptr) const;

  std::string nodeBin() const { return NodeBin.empty() ? "node" : NodeBin; }

 private:
  base::Status spawnRaw(const base::Context& ctx, std::string line, const LineFunc& onLine) const;
};

// Drops trailing \n \r space tab, then leading space and tab.
std::string_view trimLine(std::string_view b);

// The JSON object an output line carries (null counts as an empty one);
// nullopt when the line is no JSON object.
std::optional<nlohmann::json> decodeReplyLine(std::string_view line);

// What the output lines of one agent turn have said so far.
struct AgentReply {
  AgentResult Result;  // from the last "agent-result"
  std::string Error;   // the message of the last "agent-error"
};

// One output line of an agent turn as read from the agent-runner: trimmed,
// decoded, then "agent-output" chunks go to onOutput, "agent-result" and
// "agent-error" update `reply`; anything else is ignored.
void handleAgentLine(std::string_view raw, AgentReply& reply, const OutputFunc& onOutput);

}  // namespace agent
