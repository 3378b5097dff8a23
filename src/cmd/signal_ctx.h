// The context that SIGINT and SIGTERM cancel.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"

namespace cmd {

struct SignalContext {
  base::Context ctx;
  std::function<void()> cancel;
};

// Must be called on the main thread before any other thread starts: from
// then on SIGINT and SIGTERM never end the process on their own; the first
// one cancels the context. A later one does nothing when `undone` is empty;
// otherwise it ends the process at once (exit status 128 + the signal)
// after writing "worker: a second signal: stopped at once; <undone>" to
// standard error, for a run whose orderly stop is itself stuck. Children
// get their own clean mask.
// `on_cancel`, when given, runs on the watcher's thread right after the
// first signal has cancelled the context.
SignalContext signalCtx(std::string undone = "", std::function<void()> on_cancel = {});

}  // namespace cmd
