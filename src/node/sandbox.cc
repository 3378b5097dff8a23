/*
 * Turns the sandbox option into a firm yes or no and gives the writable paths that go with a yes.
 * SettleSandbox asks SandboxUnavailable and writes the outcome back into the options, which
 * RunSandbox then reads.
 */
#include "node/sandbox.h"

#include "agent/sandbox.h"
#include "base/landlock.h"
#include "base/supervise.h"

namespace node {

std::string SandboxUnavailable() {
  if (base::LandlockAbi() == 0) return "the kernel offers no Landlock";
  if (base::Supervisor().empty()) return "no supervisor to apply it";
  return "";
}

base::Status SettleSandbox(model::Options& opts, base::Output& logw) {
  if (opts.sandbox == model::SandboxMode::kOff) return {};
  const std::string missing = SandboxUnavailable();
  if (missing.empty()) {
    // Auto becomes require, so later readers of the options need not probe again.
    opts.sandbox = model::SandboxMode::kRequire;
    return {};
  }
  if (opts.sandbox == model::SandboxMode::kRequire)
    return base::Fail(
        base::Error("--sandbox require: agent turns cannot be sandboxed here: " + missing));
  opts.sandbox = model::SandboxMode::kOff;
  logw.Write("warning: agent turns and gate commands run without a sandbox: " + missing +
             " (--sandbox off says this is meant)\n");
  return {};
}

std::optional<std::vector<std::string>> RunSandbox(const model::Options& opts) {
  // Options that were not settled may still say auto, which is then decided here.
  const bool on = opts.sandbox == model::SandboxMode::kRequire ||
                  (opts.sandbox == model::SandboxMode::kAuto && SandboxUnavailable().empty());
  if (!on) return std::nullopt;
  agent::MakeAgentStateFolders();
  return agent::SharedWritable(opts.sandbox_allow);
}

}  // namespace node
