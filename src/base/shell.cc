#include "base/shell.h"

#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/subprocess.h"

namespace base {

namespace {

// What is kept of each of a command's streams: the gate reports only the
// last few thousand bytes, and a command may print gigabytes.
constexpr size_t kKeptOutput = 256 << 10;

int CodeOf(const ProcessResult& r) {
  if (!r.started) return 1;
  if (r.signal != 0) return -1;
  return r.exit_code;
}

}  // namespace

CommandResult RunShellCommand(const Context& ctx, const std::string& command,
                              const std::string& cwd, std::chrono::milliseconds timeout,
                              const std::optional<std::vector<std::string>>& sandbox,
                              const std::vector<std::string>& env_add) {
  Context limited = ctx.WithTimeout(timeout);
  ScopeGuard release([&] { limited.Cancel(); });

  ProcessSpec spec;
  spec.argv = {"sh", "-c", command};
  spec.cwd = cwd;
  // The child runs in a process group of its own and the whole group is
  // killed at the deadline, so a command that leaves background jobs
  // holding its pipes still ends at its limit. It also runs under the
  // supervisor: the command runs code the agent wrote (its tests), and
  // nothing that code starts may live on into the reviewer's turn.
  spec.supervised = true;
  spec.sandbox = sandbox;
  spec.env_add = env_add;
  spec.keep_tail = kKeptOutput;
  ProcessResult r = RunProcess(limited, spec);

  CommandResult out;
  out.OK = r.ok();
  out.Code = r.ok() ? 0 : CodeOf(r);
  out.signal = r.signal;
  // The limit, not the caller's cancellation, ended it.
  out.timed_out = !r.ok() && limited.Done() && !ctx.Done();
  out.Stdout = std::move(r.out);
  out.captured_stderr = r.err;
  out.Stderr = std::move(r.err);
  if (!r.ok() && IsBlank(out.Stderr)) out.Stderr = r.error->Message();
  return out;
}

}  // namespace base
