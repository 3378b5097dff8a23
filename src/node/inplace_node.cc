#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "fsx/snapshot.h"
#include "gitx/git.h"
#include "node/attempt.h"
#include "node/executor.h"
#include "node/on_exit.h"

namespace node {

namespace {

// Only a definite "no such file" lets the node write (and later remove) the
// settings file; any doubt leaves the user's folder alone.
bool definitelyMissing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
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

  const std::string claudeDir = root + "/.claude";
  const std::string settingsPath = claudeDir + "/settings.local.json";
  const bool createdSettings = definitelyMissing(settingsPath);
  if (createdSettings) {
    TRY(gitx::EnsureDir(claudeDir));
    TRY(writeSettings(settingsPath));
  }
  onExit cleanup([&] {
    std::error_code ec;
    std::filesystem::remove_all(root + "/.zuv", ec);
    if (createdSettings) {
      ::unlink(settingsPath.c_str());
      // Fails, as it should, when the folder holds anything of the user's.
      ::rmdir(claudeDir.c_str());
    }
  });

  const fsx::Files before = fsx::Snapshot(root);
  events::Changed changed;

  attemptHooks hooks;
  hooks.afterTurn = [&](int64_t) -> base::Status {
    // Against the first snapshot: every change since the node started.
    changed = fsx::Diff(before, fsx::Snapshot(root));
    return {};
  };
  hooks.changed = [&]() -> std::optional<events::Changed> { return changed; };
  attemptOutcome outcome = TRY(runAttempts(*this, ctx, opts, root, node, root, sink, hooks));

  model::Result res;
  res.Node = node;
  res.Changed = changed;
  if (!outcome.passed) {
    res.Status = model::Status::kVerifyFailed;
    res.Error = std::move(outcome.feedback);
  } else if (!changed.IsEmpty()) {
    logf(node.ID, fmt::format("done — {} file(s) changed in place", changed.Count()));
    res.Status = model::Status::kDone;
  } else {
    logf(node.ID, "no changes produced");
    res.Status = model::Status::kEmpty;
  }
  return res;
}

}  // namespace node
