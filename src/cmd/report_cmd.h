// `worker report`: a run's events (a file, or stdin) as one HTML page.
#pragma once

#include <string>
#include <vector>

namespace cmd {

int CmdReport(const std::vector<std::string>& args);

}  // namespace cmd
