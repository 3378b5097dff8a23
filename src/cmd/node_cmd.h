// `worker node`: runs one node that a run's launcher describes on stdin,
// events on stdout (docs/cluster.md).
#pragma once

#include <string>
#include <vector>

namespace cmd {

// The words a launcher template's "{}" stands for: this program's absolute
// path and "node", plus "--cache <dir>" when `cache_dir` is given.
std::vector<std::string> NodeCommandWords(const std::string& cache_dir);

int CmdNode(const std::vector<std::string>& args);

}  // namespace cmd
