// A new worktree made ready for the project: the links and copies of the
// run's "worktree" settings, then its setup command, once per worktree.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "base/shell.h"
#include "base/strings.h"
#include "events/catalog.h"
#include "gitx/git.h"
#include "node/executor.h"
#include "node/prep.h"
#include "node/reach.h"

namespace node {

namespace {

constexpr size_t kSetupLinesShown = 20;

// The files the branch has under the paths to place, which stay its own.
base::Result<std::vector<std::string>> TrackedUnder(const base::Context& ctx,
                                                    const std::string& worktree,
                                                    const dag::WorktreePrep& prep) {
  gitx::Args args = {"ls-files", "-z", "--"};
  for (const auto* list : {&prep.link, &prep.copy})
    for (const std::string& p : *list) args.push_back(":(literal)" + p);
  std::vector<std::string> files = base::Split(TRY(gitx::Run(ctx, worktree, args)), '\0');
  std::erase(files, "");
  return files;
}

// The setup's key, where the worktree keeps it between nodes: in its admin
// folder, beside its index, which the pool moves with it. Read and written
// without following links.
std::string KeyFile(const std::string& worktree) {
  auto places = WorktreePlaces(worktree);
  return places ? places->admin + "/zuv-setup-key" : "";
}

std::string ReadKey(const std::string& path) {
  if (path.empty()) return "";
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

void WriteKey(const std::string& path, const std::string& key) {
  if (path.empty()) return;
  ::unlink(path.c_str());
  if (key.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;  // then the next node sets up again: slower, not wrong
  (void)!::write(fd, key.data(), key.size());
  ::close(fd);
}

}  // namespace

base::Result<std::vector<std::string>> Executor::PrepareWorktree(
    const base::Context& ctx, const model::Options& opts, const std::string& root,
    const dag::Node& node, const std::string& worktree, bool pooled,
    const std::vector<std::string>& reach, events::Sink& sink) const {
  const dag::WorktreePrep& prep = opts.prep;
  Placed placed;
  if (!prep.link.empty() || !prep.copy.empty()) {
    const std::vector<std::string> tracked = TRY(TrackedUnder(ctx, worktree, prep));
    placed = TRY(PlaceWorktreeFiles(root, worktree, prep, tracked));
    for (const std::string& w : placed.warnings) logf(node.ID, w);
  }
  if (prep.setup.empty()) return placed.paths;

  const std::string key = SetupKey(worktree, prep);
  const std::string key_file = KeyFile(worktree);
  if (pooled && !key.empty() && ReadKey(key_file) == key) {
    logf(node.ID, fmt::format("setup skipped: {} unchanged since this worktree was set up",
                              base::Join(prep.setup_key, ", ")));
    return placed.paths;
  }
  WriteKey(key_file, "");
  events::Event state = events::NodeState(node.ID, "setting-up");
  sink.Emit(state);
  logf(node.ID, "setup: " + prep.setup);
  const auto started = std::chrono::steady_clock::now();
  base::CommandResult r = base::RunShellCommand(ctx, prep.setup, worktree,
                                                std::chrono::milliseconds(prep.setup_timeout_ms),
                                                TurnSandbox(reach), node_env);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!r.OK) {
    if (auto cancelled = ctx.Err()) return base::Fail(std::move(*cancelled));
    std::string out(base::TrimSpace(r.Stdout));
    if (std::string_view err = base::TrimSpace(r.captured_stderr); !err.empty())
      out += (out.empty() ? "" : "\n") + std::string(err);
    if (out.empty()) out = r.Stderr;
    return base::Fail(base::Error::Format("worktree setup `{}` failed (exit {}) after {:.1f}s:\n{}",
                                          prep.setup, r.Code, secs,
                                          HeadAndTail(out, kSetupLinesShown)));
  }
  logf(node.ID, fmt::format("setup done in {:.1f}s", secs));
  WriteKey(key_file, key);
  return placed.paths;
}

}  // namespace node
