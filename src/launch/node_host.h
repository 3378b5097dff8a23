// `worker node`'s work: one described node run on this machine, in a cache
// clone of its remote that later nodes here reuse.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/output.h"
#include "base/redact.h"
#include "events/sink.h"
#include "launch/node_job.h"
#include "model/model.h"

namespace launch {

// $XDG_CACHE_HOME/zuv/clones, else ~/.cache/zuv/clones; an error when
// neither is set.
base::Result<std::string> DefaultCloneCache();

// The clone of `remote` under `cache_dir`: a folder named after the remote's
// last path part and a digest of the whole URL.
std::string CloneFolder(const std::string& cache_dir, const std::string& remote);

// Clones the remote into the cache (or refreshes the clone there), points
// local branches at the parents' branches on origin, and runs the node as a
// run would. Its events go to `sink`; the caller reports the result.
// `secrets` masks the agent's output before it is cut into events.
base::Result<model::Result> RunNodeJob(const base::Context& ctx, const NodeJob& job,
                                       const std::string& cache_dir, events::Sink& sink,
                                       base::Output& log, const base::Redactor* secrets = nullptr);

}  // namespace launch
