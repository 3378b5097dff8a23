// launch/ — nodes run elsewhere: the node description, the launcher that starts
// `worker node`, and the host that runs it.
//
// Nodes run through a launcher: a command line that starts `worker node`
// somewhere else (srun, ssh, kubectl …). It stands in for the local node
// runner at the scheduler's seam; the scheduler does not know the
// difference.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/output.h"
#include "events/sink.h"
#include "launch/node_job.h"
#include "model/model.h"
#include "node/publish.h"

namespace launch {

// The words of a command line as a shell splits them: blanks separate,
// '…' keeps everything, "…" keeps everything but \" \\ \$ \` and \newline,
// a backslash elsewhere keeps the next character. Nothing is expanded.
base::Result<std::vector<std::string>> SplitWords(std::string_view line);

// A launcher template's words for one node: the word "{}" becomes
// `node_command`, and "{id}" anywhere in a word the node id.
std::vector<std::string> LauncherArgv(const std::vector<std::string>& words,
                                      const std::vector<std::string>& node_command,
                                      std::string_view id);

// Runs nodes through a launcher for one run. Nodes that pass have their
// branches brought into the run's repository in the background, in
// batches, as a local run leaves them (see AdoptRemoteBranches).
class Launcher {
 public:
  struct Setup {
    std::vector<std::string> words;        // the template, split
    std::vector<std::string> node_command;  // what "{}" stands for: this worker's "node" mode
    NodeJob shared;                        // what every node's description has in common
    const node::OriginBranches* origin = nullptr;  // origin's branches as the run found them
    const std::set<std::string>* replaceable = nullptr;
    std::string root;             // the run's repository
    base::Output* log = nullptr;  // where the nodes' log lines go
    // The run's: bringing branches home stops when it is cancelled.
    base::Context ctx = base::Context::Background();
  };
  explicit Launcher(Setup setup);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Runs one node through the launcher and returns its result: the remote
  // node's own, or a failure that says why there is none. Its progress
  // events go to `sink` as the remote node sends them.
  base::Result<model::Result> Run(const base::Context& ctx, const model::Options& opts,
                                  const std::string& root, const dag::Node& node,
                                  const std::vector<std::string>& parentBranches,
                                  events::Sink& sink);
  // Waits until the branches of every node that passed are in the run's
  // repository (or failed to come, or the run was cancelled: logged; a
  // --resume brings them back from origin). Each batch has a deadline.
  void Finish();

 private:
  void AdoptLoop();
  base::Result<model::Result> Launch(const base::Context& ctx, const NodeJob& job,
                                     events::Sink& sink) const;

  Setup setup_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> passed_;  // branch → commit, of nodes that passed
  std::vector<std::pair<std::string, std::string>> to_adopt_;
  bool finishing_ = false;
  std::thread adopter_;
};

// Makes the local branches of nodes that passed on another machine what a
// local run leaves: at the pushed commit, the worker's own, tracking origin.
// One fetch for all of them.
base::Status AdoptRemoteBranches(const base::Context& ctx, const std::string& root,
                                 const std::vector<std::pair<std::string, std::string>>& branches,
                                 base::Output* log);

}  // namespace launch
