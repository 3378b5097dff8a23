#include "cmd/signal_ctx.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace cmd {

SignalContext signalCtx() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked everywhere (threads started later inherit the mask), so the
  // signals are only ever taken by the watcher below and stay pending after.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  base::Context ctx = base::Context::Background().WithCancel();
  std::thread([ctx, set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    ctx.Cancel();
  }).detach();
  return SignalContext{ctx, [ctx] { ctx.Cancel(); }};
}

}  // namespace cmd
