// Child processes, bound to a Context.
//
// Every child starts in a process group of its own with a clean signal mask
// and default signal dispositions; the whole group is killed when the
// context is cancelled or its deadline passes. Once the child has exited,
// its output is drained for a few seconds at most before its group is
// killed, so a process it left behind holding the pipes cannot keep the
// caller waiting. All descriptors the parent makes are close-on-exec; the
// child is always reaped.
#pragma once

#include <spawn.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/output.h"

namespace base {

struct ProcessSpec {
  // argv[0] is looked up on PATH unless it contains a '/'.
  std::vector<std::string> argv;
  // The child's whole environment; nullopt inherits the parent's.
  std::optional<std::vector<std::string>> env;
  // "NAME=value" entries set on top of that environment, replacing any of
  // the same name.
  std::vector<std::string> env_add;
  // Working directory; empty keeps the parent's.
  std::string cwd;
  // Written to the child's stdin, which is then closed (empty: closed at once).
  std::string stdin_data;
  // Keeps stdin open once stdin_data is written, until the child is to be
  // stopped: closing it is then the first request to stop, before the
  // finish grace runs (a child on another machine sees the end of its
  // input where no signal reaches it).
  bool hold_stdin = false;
  // When set, stdout is handed over line by line (without the line feed; a
  // last line without one included) instead of being captured.
  std::function<void(std::string_view line)> on_stdout_line;
  // When set, stderr is passed through to it instead of being captured.
  Output* stderr_to = nullptr;
  // When the context ends, the child is first left this long to finish on
  // its own (a git command stopped half-way can leave lock files behind).
  std::chrono::milliseconds finish_grace{0};
  // When positive, the group then gets SIGTERM, and SIGKILL only when it is
  // still there after this long. Zero: SIGKILL at once.
  std::chrono::milliseconds term_grace{0};
  // Run the child under the supervisor (base/supervise.h), when the program
  // registered one: then nothing the child starts outlives it, not even
  // processes that left its group. Stopping goes through the supervisor
  // (SIGTERM to it alone, SIGKILL to the group if it does not end soon);
  // the supervisor kills the child at once.
  bool supervised = false;
  // When set, the child runs under the supervisor (which must be
  // registered) in a write sandbox (base/landlock.h): it may write only
  // beneath these paths and a temporary folder of its own, made for it,
  // named by TMPDIR (also TMP and TEMP) in its environment and removed
  // when it ends.
  std::optional<std::vector<std::string>> sandbox;
  // With on_stdout_line: a line longer than this ends the child, and
  // nothing more is read from it (ProcessResult::line_too_long). Zero: no
  // limit.
  size_t max_line = 0;
  // When positive, only about the last keep_tail bytes of each captured
  // stream are kept (at least that many when there are); the rest is
  // dropped as it arrives.
  size_t keep_tail = 0;
};

struct ProcessResult {
  bool started = false;
  int exit_code = -1;  // the exit status, or -1 when killed by a signal or not started
  int signal = 0;      // the terminating signal, if any
  std::string out;     // captured stdout (unless streamed)
  std::string err;     // captured stderr (unless passed through)
  // Why the child did not succeed: the start failure ("exec: \"x\":
  // executable file not found in $PATH", "chdir /d: no such file or
  // directory", "context canceled"), "exit status N" or "signal: killed".
  std::optional<Error> error;
  // A stdout line went past max_line; `error` says so.
  bool line_too_long = false;

  bool ok() const { return !error; }
};

ProcessResult RunProcess(const Context& ctx, const ProcessSpec& spec);

// Looks `name` up on PATH the way the shell does; names with '/' are
// returned as they are when executable.
Result<std::string> LookPath(std::string_view name);

// The signal set-up of every child: no signal blocked, and default handling
// of those the worker handles or ignores itself. `flags` adds to the
// attribute flags. Returns 0 or the error number of the call that failed.
int SetChildSignals(posix_spawnattr_t* attr, short flags);

// Ignores SIGPIPE for the whole process: a child that exits early or a reader
// that goes away must not kill the worker.
void IgnoreSigpipe();

}  // namespace base
