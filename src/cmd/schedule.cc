/*
 * Runs the workbook script's sweep as a child process, logs one line for its result, waits for the
 * interval and starts again until the context is cancelled. One signal context goes to both the
 * child and the wait. A failed sweep is logged and the loop goes on, unless --once turns it into
 * the exit code.
 */
#include "cmd/schedule.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "base/flags.h"
#include "base/output.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "cmd/config.h"
#include "cmd/run_cmd.h"
#include "cmd/signal_ctx.h"
#include "cmd/streams.h"

namespace cmd {

base::Result<std::string> resolveHeadless(const std::string& flagVal) {
  static constexpr ScriptLookup kHeadless{
      "ZUV_HEADLESS_RUNNER", "workbook", "headless.mjs",
      "could not locate workbook/headless.mjs — set ZUV_HEADLESS_RUNNER or pass --headless"};
  return ResolveScript(flagVal, kHeadless);
}

SweepResult RunScheduleSweep(const base::Context& ctx, const std::string& node,
                             const std::string& script) {
  base::ProcessSpec spec;
  spec.argv = {node, script, "sweep"};
  spec.stderr_to = &LogOutput();
  base::ProcessResult r = base::RunProcess(ctx, spec);
  return SweepResult{std::move(r.out), std::move(r.error)};
}

// A failed sweep's stdout is left out of the line. Empty output leaves "schedule: sweep " with its
// trailing space.
std::string SweepLogLine(const SweepResult& r) {
  if (r.error) return "schedule: sweep failed: " + r.error->Message() + "\n";
  return "schedule: sweep " + std::string(base::TrimUnicodeSpace(r.out)) + "\n";
}

bool WaitCancelled(const base::Context& ctx, int64_t seconds) {
  using Clock = std::chrono::steady_clock;
  if (ctx.Done()) return true;
  if (seconds <= 0) return false;
  // Seconds as given can exceed what a time point holds; a century is forever.
  seconds = std::min<int64_t>(seconds, int64_t{100} * 365 * 24 * 3600);
  const Clock::time_point until = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // Rounding up keeps 0.4 ms from becoming 0 and ending the wait early. The remainder is worked
    // out anew each turn, so interruptions do not lengthen the wait.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return ctx.Done();
    pollfd pfd{.fd = ctx.WakeFd(), .events = POLLIN, .revents = 0};
    // poll takes an int of milliseconds, about 24.8 days at most, so longer waits take several
    // turns.
    int n = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (n < 0 && errno != EINTR) return ctx.Done();
    if (ctx.Done()) return true;
  }
}

int cmdSchedule(const std::vector<std::string>& args) {
  base::FlagSet fs("schedule", LogOutput());
  int64_t* interval = fs.Int("interval", 60, "seconds between sweeps");
  bool* once = fs.Bool("once", false, "run a single sweep and exit");
  std::string* headless =
      fs.String("headless", "", "path to workbook/headless.mjs (or set ZUV_HEADLESS_RUNNER)");
  if (!fs.Parse(args)) return 2;

  auto script = resolveHeadless(*headless);
  if (!script) {
    Fatal(script.error());
    return 1;
  }
  SignalContext sc = signalCtx();
  base::ScopeGuard cancel([&] { sc.ctx.Cancel(); });
  for (;;) {
    SweepResult r = RunScheduleSweep(sc.ctx, NodeBin(), *script);
    LogOutput().Write(SweepLogLine(r));
    if (*once) return r.error ? 1 : 0;
    // An interval of 0 or less sweeps without pause, but cancellation is still checked here each
    // time.
    if (WaitCancelled(sc.ctx, *interval)) return 0;
  }
}

}  // namespace cmd
