#include <fmt/format.h>

#include "base/scope_guard.h"
#include "fsx/snapshot.h"
#include "fsx/workdir.h"
#include "node/attempt.h"
#include "node/executor.h"

namespace node {

namespace {

// The permissions file this node wrote, or nullopt when the folder had one
// (or anything else at that path, a dangling link included) or when that
// cannot be told: only a definite "no such file" lets the node write, and
// later remove, it.
base::Result<std::optional<fsx::FileId>> WriteSettingsIfMissing(const fsx::WorkDir& dir) {
  auto existing = dir.Lookup(kSettingsFile);
  if (!existing || *existing) return std::nullopt;
  TRY(dir.MakeDir(kSettingsDir));
  return TRY(writeSettings(dir, kSettingsFile));
}

// Takes away what the node put into the folder. The settings file goes only
// while it is still the file the node wrote. Of .zuv, only the verdict
// goes, and the folder itself when that leaves it empty (an earlier version
// kept the run's state there). Errors are ignored: the folder is the user's.
void RemoveScratch(const fsx::WorkDir& dir, const std::optional<fsx::FileId>& settings) {
  (void)dir.Remove(kVerdictFile);
  (void)dir.RemoveDir(kVerdictDir);
  if (!settings) return;
  auto now = dir.Lookup(kSettingsFile);
  if (now && *now == settings) (void)dir.Remove(kSettingsFile);
  // Fails, as it should, when the folder holds anything of the user's.
  (void)dir.RemoveDir(kSettingsDir);
}

}  // namespace

base::Result<model::Result> Executor::runNodeInPlace(const base::Context& ctx,
                                                     const model::Options& opts,
                                                     const std::string& root,
                                                     const dag::Node& node,
                                                     events::Sink& sink) const {
  events::Event running = events::NodeState(node.ID, "running");
  sink.Emit(running);
  logf(node.ID, fmt::format("in-place → {} (no git; edits apply directly to the folder)", root));

  const fsx::WorkDir dir = TRY(fsx::WorkDir::Open(root));
  const std::optional<fsx::FileId> settings = TRY(WriteSettingsIfMissing(dir));
  base::ScopeGuard cleanup([&] { RemoveScratch(dir, settings); });

  const fsx::Files before = fsx::Snapshot(root);
  fsx::Changed changed;

  AttemptHooks hooks;
  hooks.after_turn = [&](int64_t) -> base::Status {
    // Against the first snapshot: every change since the node started.
    changed = fsx::Diff(before, fsx::Snapshot(root));
    return {};
  };
  hooks.changed = [&]() -> std::optional<fsx::Changed> { return changed; };
  hooks.reach = {root};
  // One node at a time works in the folder: always the first slot.
  Executor self = *this;
  self.node_env = NodeVariables(node.ID, 0, opts.port_base, "");
  AttemptOutcome outcome = TRY(RunAttempts(self, ctx, opts, root, node, root, sink, hooks));

  model::Result res = ResultOfAttempts(node, outcome);
  res.Changed = changed;
  if (!outcome.passed) return res;
  if (!changed.IsEmpty()) {
    logf(node.ID, fmt::format("done — {} file(s) changed in place", changed.Count()));
    res.Status = model::Status::kDone;
  } else {
    logf(node.ID, "no changes produced");
    res.Status = model::Status::kEmpty;
  }
  return res;
}

}  // namespace node
