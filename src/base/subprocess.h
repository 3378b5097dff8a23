// Child processes, bound to a Context.
//
// Every child starts in a process group of its own with a clean signal mask
// and default signal dispositions; the whole group is killed when the
// context is cancelled or its deadline passes. All descriptors the parent
// makes are close-on-exec; the child is always reaped.
#pragma once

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
  // Working directory; empty keeps the parent's.
  std::string cwd;
  // Written to the child's stdin, which is then closed (empty: closed at once).
  std::string stdin_data;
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

  bool ok() const { return !error; }
};

ProcessResult RunProcess(const Context& ctx, const ProcessSpec& spec);

// Looks `name` up on PATH the way the shell does; names with '/' are
// returned as they are when executable.
Result<std::string> LookPath(std::string_view name);

// Ignores SIGPIPE for the whole process: a child that exits early or a reader
// that goes away must not kill the worker.
void IgnoreSigpipe();

}  // namespace base
