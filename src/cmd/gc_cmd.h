// `worker gc`: removes what runs left on disk — idle pooled worktrees,
// worktrees of ended runs and, when asked, the worker's own branches that
// are merged or gone on the remote (only under the branch prefixes its runs
// recorded). Never while a run holds the repository.
#pragma once

#include <string>
#include <vector>

namespace cmd {

int CmdGc(const std::vector<std::string>& args);

}  // namespace cmd
