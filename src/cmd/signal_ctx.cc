#include "cmd/signal_ctx.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace cmd {

namespace {

int NextSignal(const sigset_t& set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace

SignalContext signalCtx(std::string undone, std::function<void()> on_cancel) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked everywhere (threads started later inherit the mask), so the
  // signals are only ever taken by the watcher below and stay pending after.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  base::Context ctx = base::Context::Background().WithCancel();
  std::string line = undone.empty() ? "" : "worker: a second signal: stopped at once; " + undone + "\n";
  std::thread([ctx, set, line = std::move(line), on_cancel = std::move(on_cancel)] {
    NextSignal(set);
    ctx.Cancel();
    if (on_cancel) on_cancel();
    if (line.empty()) return;
    const int sig = NextSignal(set);
    // Agent turns end with their supervisors, which watch this process.
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    // The process ends here with its other threads mid-work, as asked:
    // straight to the kernel, past what _exit's wrappers (a sanitizer's
    // leak checks among them) would still run.
    ::syscall(SYS_exit_group, 128 + sig);
  }).detach();
  return SignalContext{ctx, [ctx] { ctx.Cancel(); }};
}

}  // namespace cmd
