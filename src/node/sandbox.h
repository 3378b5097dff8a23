// Whether a run's agent turns and gate commands are sandboxed, and in what.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/output.h"
#include "model/model.h"

namespace node {

// Why turns cannot be sandboxed here; empty when they can (Landlock in the
// kernel, and the supervisor registered to apply it).
std::string SandboxUnavailable();

// Settles --sandbox auto: on where it can be, else off, said once on
// `logw`. With --sandbox require, a platform without it fails the run.
base::Status SettleSandbox(model::Options& opts, base::Output& logw);

// The run-wide paths a sandboxed turn may write (agent/sandbox.h); nullopt
// when the run's turns are not sandboxed.
std::optional<std::vector<std::string>> RunSandbox(const model::Options& opts);

}  // namespace node
