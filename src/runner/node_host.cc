#include "runner/node_host.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "agent/runner.h"
#include "base/strings.h"
#include "gitx/git.h"
#include "node/executor.h"

namespace runner {

namespace {

uint64_t fnv1a(std::string_view data) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The last part of a URL or path, kept to letters, digits, '-', '_' and '.'.
std::string readableName(std::string_view remote) {
  while (!remote.empty() && (remote.back() == '/')) remote.remove_suffix(1);
  size_t cut = remote.find_last_of("/:");
  std::string_view last = cut == std::string_view::npos ? remote : remote.substr(cut + 1);
  std::string name;
  for (char c : last)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') name += c;
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  return name.empty() ? "remote" : name;
}

base::Status makeFolders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return base::Fail(base::Error::Format("mkdir {}: {}", path, ec.message()));
  return {};
}

// A new clone is made beside its place and moved there whole, so that a
// clone cut short is never taken for a finished one.
base::Status cloneOrFetch(const base::Context& ctx, const std::string& remote,
                          const std::string& clone) {
  if (std::filesystem::exists(clone + "/.git")) {
    TRY(gitx::Run(ctx, clone, {"fetch", "--prune", "--quiet", "--no-auto-maintenance", "origin"}));
    return {};
  }
  const std::string tmp = fmt::format("{}.new-{}", clone, ::getpid());
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  auto cloned = gitx::Run(ctx, std::filesystem::path(clone).parent_path().string(),
                          {"clone", "--no-checkout", "--quiet", "--", remote, tmp});
  if (cloned) std::filesystem::rename(tmp, clone, ec);
  if (!cloned || ec) {
    std::filesystem::remove_all(tmp, ec);
    if (!cloned) return base::Fail(std::move(cloned.error()));
    return base::Fail(base::Error::Format("rename {}: {}", tmp, ec.message()));
  }
  return {};
}

// Each parent's branch as origin has it, where the node's start is made
// from: the same names a local run merges, so the same merge commits.
base::Status pointParents(const base::Context& ctx, const std::string& clone,
                          const std::vector<std::string>& parents) {
  for (const std::string& p : parents) {
    auto tip = gitx::Run(ctx, clone, {"rev-parse", "--verify", "--quiet", gitx::kEndOfOptions,
                                      "refs/remotes/origin/" + p + "^{commit}"});
    if (!tip)
      return base::Fail(base::Error::Format("parent branch {} is not on origin", base::Quote(p)));
    TRY(gitx::Run(ctx, clone, {"update-ref", gitx::kEndOfOptions, "refs/heads/" + p, *tip}));
  }
  return {};
}

}  // namespace

std::string DefaultCloneCache() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
    return std::string(xdg) + "/zuv/clones";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.cache/zuv/clones";
}

std::string CloneFolder(const std::string& cacheDir, const std::string& remote) {
  return fmt::format("{}/{}-{:012x}", cacheDir, readableName(remote),
                     fnv1a(remote) & 0xffffffffffffULL);
}

base::Result<model::Result> RunNodeJob(const base::Context& ctx, const NodeJob& job,
                                       const std::string& cacheDir, events::Sink& sink,
                                       base::Output& log) {
  TRY(makeFolders(cacheDir));
  const std::string clone = CloneFolder(cacheDir, job.remote);
  // Other nodes on this machine may work in the same clone at the same time.
  gitx::ShareWorktreeLock(clone + ".lock");
  TRY(gitx::WithWorktreeLock([&]() -> base::Status {
    TRY(cloneOrFetch(ctx, job.remote, clone));
    return pointParents(ctx, clone, job.parentBranches);
  }));

  model::Options opts = job.options;
  opts.Repo = clone;
  opts.InPlace = false;
  opts.MaxParallel = 1;
  opts.WorktreePool = 1;  // a later node here starts from this one's worktree

  agent::Runner client{job.nodeBin, job.agentRunner, std::nullopt, &log, opts.TurnTimeout};
  node::OriginBranches origin;
  const std::string branch = opts.BranchPrefix + job.node.ID;
  if (job.originTip) origin[branch] = *job.originTip;
  std::set<std::string> replaceable;
  if (job.replaceable) replaceable.insert(branch);

  node::Executor executor;
  executor.Runner = &client;
  executor.ModelWorker = job.modelWorker;
  executor.ModelReviewer = job.modelReviewer;
  executor.Ctx = ctx;
  executor.Log = &log;
  executor.Origin = &origin;
  executor.Replaceable = &replaceable;
  return executor.RunNode(opts, clone, job.node, job.parentBranches, sink);
}

}  // namespace runner
