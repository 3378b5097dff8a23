// What a new worktree gets before its first agent turn, beyond the branch's
// files: links to and copies of ignored paths of the main checkout, and the
// variables that keep parallel nodes out of each other's way.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "dag/dag.h"

namespace node {

// Makes `prep`'s links and copies in `worktree` from the main checkout
// `root`. Neither side's links are followed on the way to a path. A path
// the main checkout lacks, or under which the worktree's branch has files
// (`tracked`: the files git lists there), is left out with a warning
// (one line each); a link or copy already in place from an
// earlier node is kept, and a copy is made again only when the main
// checkout's file changed.
struct Placed {
  std::vector<std::string> paths;     // made or kept: never to be committed
  std::vector<std::string> warnings;  // what was left out, and why
};
base::Result<Placed> PlaceWorktreeFiles(const std::string& root, const std::string& worktree,
                                        const dag::WorktreePrep& prep,
                                        const std::vector<std::string>& tracked);

// What the setup depends on: a digest of the setup command and of the
// setupKey files in `worktree` (a missing file counts as such). Empty when
// there is no setup or no key: then the setup runs in every new worktree.
std::string SetupKey(const std::string& worktree, const dag::WorktreePrep& prep);

// The parallel slots of a run: each running node holds one, the lowest
// free, so that slots stay below the parallel limit.
class SlotPool {
 public:
  int64_t Take();
  void Give(int64_t slot);

 private:
  std::mutex mu_;
  std::vector<bool> taken_;
};

// The variables every agent turn, setup and gate command of a node gets:
// ZUV_NODE_ID, ZUV_SLOT, ZUV_PORT_BASE (slot's block of kPortsPerSlot ports
// from `port_base`) and, when `tmp` is set, TMPDIR (TMP, TEMP) there.
std::vector<std::string> NodeVariables(const std::string& id, int64_t slot, int64_t port_base,
                                 const std::string& tmp);

// The first and last lines of a long output, for a failure message.
std::string HeadAndTail(std::string_view text, size_t lines);

}  // namespace node
