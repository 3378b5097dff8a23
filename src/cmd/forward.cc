#include <string>

#include "base/json.h"
#include "base/output.h"
#include "cmd/bridge.h"
#include "cmd/config.h"
#include "cmd/streams.h"
#include "agent/runner.h"
#include "events/sink.h"

namespace cmd {

namespace {

void EmitForwardError(const std::string& cmd, const std::string& message) {
  base::json::Object evt{
      {"type", cmd + "-error"},
      {"t", events::Stamp()},
      {"message", message},
  };
  WriteOutLine(base::json::Encode(evt));
}

}  // namespace

int BridgeForward(const base::Context& ctx, const nlohmann::json& req) {
  const std::string* c = base::json::StringAt(req, "cmd");
  std::string cmd = c ? *c : "";
  auto script = resolveAgentRunner("");
  if (!script) {
    EmitForwardError(cmd, script.error().Message());
    return 1;
  }
  agent::Runner r{.NodeBin = NodeBin(), .Script = *script, .Env = std::nullopt,
                  .Stderr = &LogOutput()};
  // Every line goes out in one write as soon as it exists, so the desktop
  // application sees it at once and never half of it.
  auto st = r.Forward(ctx, req, [](std::string_view line) { WriteOutLine(std::string(line)); });
  if (!st) {
    EmitForwardError(cmd, st.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace cmd
