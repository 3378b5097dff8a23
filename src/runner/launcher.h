// Nodes run through a launcher: a command line that starts `worker node`
// somewhere else (srun, ssh, kubectl …). It stands in for the local node
// runner at the scheduler's seam; the scheduler does not know the
// difference.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/output.h"
#include "events/sink.h"
#include "model/model.h"
#include "node/publish.h"
#include "runner/node_job.h"

namespace runner {

// The words of a command line as a shell splits them: blanks separate,
// '…' keeps everything, "…" keeps everything but \" \\ \$ \` and \newline,
// a backslash elsewhere keeps the next character. Nothing is expanded.
base::Result<std::vector<std::string>> SplitWords(std::string_view line);

// A launcher template's words for one node: the word "{}" becomes
// `nodeCommand`, and "{id}" anywhere in a word the node id.
std::vector<std::string> LauncherArgv(const std::vector<std::string>& words,
                                      const std::vector<std::string>& nodeCommand,
                                      std::string_view id);

struct Launcher {
  std::vector<std::string> words;        // the template, split
  std::vector<std::string> nodeCommand;  // what "{}" stands for: this worker's "node" mode
  NodeJob shared;                        // what every node's description has in common
  const node::OriginBranches* origin = nullptr;    // origin's branches as the run found them
  const std::set<std::string>* replaceable = nullptr;
  base::Output* log = nullptr;           // where the node's log lines go

  // Runs one node through the launcher and returns its result: the remote
  // node's own, or a failure that says why there is none. Its progress
  // events go to `sink` as the remote node sends them.
  base::Result<model::Result> Run(const base::Context& ctx, const model::Options& opts,
                                  const std::string& root, const dag::Node& node,
                                  const std::vector<std::string>& parentBranches,
                                  events::Sink& sink) const;
};

// Makes the local branch of a node that passed on another machine what a
// local run leaves: at the pushed commit, the worker's own, tracking origin.
base::Status AdoptRemoteBranch(const base::Context& ctx, const std::string& root,
                               const std::string& branch, const std::string& commit);

}  // namespace runner
