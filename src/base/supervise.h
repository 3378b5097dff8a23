// The per-turn supervisor: a small process between the worker and a child
// that must leave nothing behind. On Linux it makes itself a child
// subreaper, so every descendant the child starts comes back to it when its
// own parent goes, even one that left the process group with setsid. When
// the child exits, or the supervisor is asked to stop with SIGTERM (also
// sent when the worker dies), it kills every descendant still there and
// exits with the child's status, a death by signal included.
//
// Asked to, it first confines itself to a write sandbox (base/landlock.h)
// that the child and all it starts inherit.
//
// The supervisor is a hidden mode of the worker program itself; the program
// registers how to start it with SetSupervisor.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace base {

// How to start the supervisor: a program path and the arguments before
// the protocol's own, e.g. {"/proc/self/exe", "__supervise"}. Empty: none,
// and supervised children are ended through their process group alone.
// Has no effect where the platform has no subreapers.
void SetSupervisor(std::vector<std::string> prefix);
std::vector<std::string> Supervisor();

// The command line that has the supervisor run the program at `path` with
// `argv`, stopping when `parent` (the worker) is gone. With `writable`, the
// program runs sandboxed, able to write only beneath those paths.
std::vector<std::string> SupervisedArgv(const std::vector<std::string>& prefix, pid_t parent,
                                        const std::string& path,
                                        const std::vector<std::string>& argv,
                                        const std::optional<std::vector<std::string>>& writable =
                                            std::nullopt);

// The supervisor's main: `args` are what SupervisedArgv put after the
// prefix. Returns the exit status, or ends the process by the signal that
// ended the child.
int RunSupervisor(const std::vector<std::string>& args);

}  // namespace base
