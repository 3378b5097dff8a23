// The program's entry: picks a mode from the first argument.
#pragma once

#include <string>
#include <vector>

#include "base/output.h"

namespace cmd {

inline constexpr char kVersionLine[] = "zuv-worker 0.1.0";

void printUsage(base::Output& w);

// Runs the mode the arguments (without the program name) select and returns
// the process's exit code.
int dispatch(const std::vector<std::string>& args);

}  // namespace cmd
