// node/ — one node from start to result: worktree or folder, attempts, gate,
// commit, push.
//
// The node executor: one per run, shared read-only by every node task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runner.h"
#include "base/context.h"
#include "base/names.h"
#include "base/output.h"
#include "base/shell.h"
#include "fsx/changed.h"
#include "fsx/workdir.h"
#include "gitx/guard.h"
#include "model/model.h"
#include "node/background.h"
#include "node/limits.h"
#include "node/prep.h"
#include "node/publish.h"

namespace node {

// The gate's answer.
struct verifyResult {
  bool ok = false;
  std::string feedback;
  std::optional<model::Usage> usage = std::nullopt;  // the reviewer turn's, if reported
};

struct Executor {
  const agent::Runner* Runner = nullptr;
  std::string ModelWorker;
  std::string ModelReviewer;
  std::optional<base::Context> Ctx;  // nullopt: a context never cancelled
  base::Output* Log = nullptr;       // nullptr: standard error
  // Origin's branches as the run found them; nullptr skips the check that a
  // node's push can land (callers that run single nodes).
  const OriginBranches* origin = nullptr;
  // Branches this run may overwrite on origin (see PushLease).
  const std::set<std::string>* replaceable = nullptr;
  // Set: every agent turn and gate command runs in the write sandbox, able
  // to write these paths (agent/sandbox.h) and its node's reach
  // (node/reach.h). Unset: they run unconfined.
  std::optional<std::vector<std::string>> sandbox;
  // The repository's common folder as the run found it (gitx/guard.h):
  // every node's guard compares against it, so a change made during one
  // node's turn fails every node after it too. nullptr: each node takes
  // its own at its start.
  const gitx::Snapshot* repo_snapshot = nullptr;
  // Where pushes to origin go, when git in a worktree would read origin's
  // address differently from the repository (a folder named relatively):
  // the addresses as the repository reads them. Empty: as configured.
  std::vector<std::string> origin_push_urls;
  // The worker's state folder for the repository, where the pool of idle
  // worktrees is recorded (gitx/pool.h). Empty: no pool, every node makes
  // and removes its own worktree.
  std::string state_dir;
  // The repository tracks enough files (gitx::kPoolFromFiles) for a new
  // worktree's checkout to run in parallel.
  bool big_checkout = false;
  // Commits pinned for the node's parents (in the order of their branches)
  // and for the base: the node starts from and merges these, never the
  // names, which another run sharing the repository may move meanwhile.
  // Empty: the names as the repository has them.
  std::vector<std::string> parent_commits;
  std::string base_commit;
  // Where a node's worktree is parked or removed after it reported
  // (node/background.h); nullptr: before it reports.
  BackgroundWork* background = nullptr;
  // The run's parallel slots (node/prep.h); nullptr: every node is slot 0.
  SlotPool* slots = nullptr;
  // Set for one node (node/prep.h NodeEnv): the variables its agent turns,
  // setup and gate commands get.
  std::vector<std::string> node_env;
  // The run's usage-limit gate (node/limits.h); nullptr: a turn refused on
  // a limit fails as any other.
  LimitGate* limits = nullptr;
  // What the run's turns have spent against its budget; every turn adds to
  // it. nullptr: the run has no budget.
  model::Spending* spent = nullptr;

  base::Context ctx() const { return Ctx ? *Ctx : base::Context::Background(); }
  // What a turn or command whose own reach is `reach` is confined to;
  // nullopt when the run is not sandboxed.
  std::optional<std::vector<std::string>> TurnSandbox(const std::vector<std::string>& reach) const;
  // "HH:MM:SS [tag] message\n" (UTC), one write.
  void logf(const std::string& tag, std::string_view message) const;

  // The scheduler::RunNodeFunc of a run: in a worktree, or in place.
  base::Result<model::Result> RunNode(const model::Options& opts, const std::string& root,
                                      const dag::Node& node,
                                      const std::vector<std::string>& parentBranches,
                                      events::Sink& sink) const;

  base::Result<model::Result> runNodeInPlace(const base::Context& ctx, const model::Options& opts,
                                             const std::string& root, const dag::Node& node,
                                             events::Sink& sink) const;
  // The links, copies and setup command of opts.Prep in a new worktree
  // (`pooled`: one an earlier node left), before the first agent turn; a
  // setup that fails fails the node. Returns the paths placed, which are
  // never committed.
  base::Result<std::vector<std::string>> PrepareWorktree(
      const base::Context& ctx, const model::Options& opts, const std::string& root,
      const dag::Node& node, const std::string& worktree, bool pooled,
      const std::vector<std::string>& reach, events::Sink& sink) const;
  base::Result<verifyResult> verifyNode(const base::Context& ctx, const model::Options& opts,
                                        const std::string& root, const dag::Node& node,
                                        const std::string& cwd,
                                        const std::optional<fsx::Changed>& changed,
                                        const std::vector<std::string>& reach = {}) const;
  base::Result<verifyResult> runReviewer(const base::Context& ctx, const model::Options& opts,
                                         const std::string& root, const dag::Node& node,
                                         const std::string& cwd,
                                         const std::optional<fsx::Changed>& changed) const;
};

// The worker's own entries in a work folder, relative to it.
using base::kSettingsDir;
using base::kSettingsFile;
using base::kVerdictFile;
inline constexpr const auto& kVerdictDir = base::kWorkerDir;

// The agent permissions file, written at `rel` inside `dir` (whose folder
// must exist) in place of whatever stood there. Returns the new file's
// identity.
extern const std::vector<std::string> defaultAllow;
base::Result<fsx::FileId> writeSettings(const fsx::WorkDir& dir, std::string_view rel);

// "Added:\n  a\nDeleted:\n  d", or "(no files changed)".
std::string changedListing(const fsx::Changed& c);
// A long output shortened to its first `head` and last `tail` bytes or
// less, cut at line breaks, with a line "… N lines left out …" between; a
// line longer than either part is cut inside it (not inside a UTF-8
// sequence). An output that fits is returned whole.
std::string HeadAndTail(std::string_view s, size_t head, size_t tail);
// What a failed command's output gives as its reason: its first line that
// looks like an error ("error", "FAIL", "not found", …), else its last
// non-empty line; trimmed and cut short.
std::string ReasonLine(std::string_view output);
// How a command ended, for the gate's words: "failed (exit 2)", "timed out
// after 1s (verify.timeoutMs)", "was killed by SIGSEGV".
std::string CommandEnding(const base::CommandResult& r, int64_t timeout_ms);
// The gate's words on a failed command: "command `<command>` <ending>:
// <reason line>", then the head and tail of its output.
std::string CommandFeedback(const std::string& command, const std::string& ending,
                            std::string_view output);

}  // namespace node
