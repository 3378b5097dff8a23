// cmd/ — the program's modes: flags and bridge commands in, one call down,
// events and lines out.
//
// The program's entry: picks a mode from the first argument.
#pragma once

#include <string>
#include <vector>

#include "base/output.h"

namespace cmd {

inline constexpr char kVersionLine[] = "zuv-worker 0.1.0";

// The hidden first argument that runs the per-turn supervisor
// (base/supervise.h) rather than a mode.
inline constexpr char kSuperviseWord[] = "__supervise";

void printUsage(base::Output& w);

// Has agent turns and verify commands run under this program's own
// supervisor mode, where the platform has one.
void UseSupervisor();

// Runs the mode the arguments (without the program name) select and returns
// the process's exit code.
int Dispatch(const std::vector<std::string>& args);

}  // namespace cmd
