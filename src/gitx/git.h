// gitx/ — git and gh: worktrees and their pool, refs, ownership marks, merging
// parents.
//
// Runners for git and gh, the process-wide worktree lock, and the
// naming of worktree folders. Nothing here prints; failures become errors.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace gitx {

using Args = std::vector<std::string>;

// Put before every ref, remote or path that comes from outside (the base,
// branch names, worktree folders): git then never reads one as an option,
// whatever it begins with. Left out of error messages.
inline constexpr char kEndOfOptions[] = "--end-of-options";

// Whether git may be run: looked up once per process.
bool GitAvailable();

// git -C dir args...: trimmed stdout, or "git <args>: <message>".
base::Result<std::string> Run(const base::Context& ctx, const std::string& dir, const Args& args);
// As Run, but stdout untrimmed and also returned with the error.
struct RawOutput {
  std::string out;
  std::optional<base::Error> error;
};
RawOutput RunRaw(const base::Context& ctx, const std::string& dir, const Args& args);
// Run with `input` on git's stdin (update-ref --stdin, say).
base::Result<std::string> RunWithInput(const base::Context& ctx, const std::string& dir,
                                       const Args& args, std::string input);
// Run with both results dropped, for steps that may fail harmlessly.
void Quiet(const base::Context& ctx, const std::string& dir, const Args& args);
base::Result<std::string> RepoRoot(const base::Context& ctx, const std::string& repo);
// user.name and user.email as commits in `dir` would take them from git's
// configuration; an empty string for one that is not set (or when the
// configuration cannot be read).
struct Identity {
  std::string name;
  std::string email;
};
Identity ConfiguredIdentity(const base::Context& ctx, const std::string& dir);
// gh args... in cwd: trimmed stdout, or "gh <args>: <message>".
base::Result<std::string> GH(const base::Context& ctx, const std::string& cwd, const Args& args);

// Runs fn holding the one process-wide lock that serialises changes to the
// repository's worktree list and writes to its shared configuration (branch
// creation and deletion, upstream settings). Not reentrant: a thread that
// already holds it gets an error, never a deadlock; steps meant to run
// inside it come in variants that expect it held (HoldsWorktreeLock).
base::Status WithWorktreeLock(const std::function<base::Status()>& fn);
// Whether the calling thread holds the lock above.
bool HoldsWorktreeLock();
// Makes the lock above shared with other processes that work on the same
// repository (nodes started on one machine by a launcher): from then on it
// also holds an flock on `lock_file`. Waits for a holder to let go first.
void ShareWorktreeLock(std::string lock_file);

// <parent of root>/<basename of root>-worktrees
std::string worktreesDir(const std::string& root);
// worktreesDir(root)/<id>
std::string WorktreePath(const std::string& root, const std::string& id);

}  // namespace gitx
