// The context that SIGINT and SIGTERM cancel.
#pragma once

#include <functional>

#include "base/context.h"

namespace cmd {

struct SignalContext {
  base::Context ctx;
  std::function<void()> cancel;
};

// Must be called on the main thread before any other thread starts: from
// then on SIGINT and SIGTERM never end the process; the first one cancels
// the context and later ones do nothing. Children get their own clean mask.
SignalContext signalCtx();

}  // namespace cmd
