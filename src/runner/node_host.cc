#include "runner/node_host.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "agent/runner.h"
#include "base/path.h"
#include "base/strings.h"
#include "gitx/git.h"
#include "node/executor.h"
#include "runner/sandbox.h"
#include "runner/state.h"

namespace runner {

namespace {

constexpr int64_t kClonePool = 4;

// The last part of a URL or path, kept to letters, digits, '-', '_' and '.'.
std::string ReadableName(std::string_view remote) {
  while (!remote.empty() && (remote.back() == '/')) remote.remove_suffix(1);
  size_t cut = remote.find_last_of("/:");
  std::string_view last = cut == std::string_view::npos ? remote : remote.substr(cut + 1);
  std::string name;
  for (char c : last)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') name += c;
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  return name.empty() ? "remote" : name;
}

// A new clone is made beside its place and moved there whole, so that a
// clone cut short is never taken for a finished one.
base::Status CloneInto(const base::Context& ctx, const std::string& remote,
                       const std::string& clone) {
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

// The commits the node starts from (and checks its push against) that the
// run named; all of them are usually here already when the parents ran on
// this machine.
std::vector<std::string> PinnedCommits(const NodeJob& job) {
  std::vector<std::string> commits = job.parentCommits;
  if (!job.baseCommit.empty()) commits.push_back(job.baseCommit);
  if (job.originTip) commits.push_back(*job.originTip);
  return commits;
}

bool HaveCommits(const base::Context& ctx, const std::string& clone,
                 const std::vector<std::string>& commits) {
  gitx::Args args = {"rev-list", "--no-walk", "--quiet", gitx::kEndOfOptions};
  args.insert(args.end(), commits.begin(), commits.end());
  return commits.empty() || gitx::Run(ctx, clone, args).has_value();
}

// The clone made, or brought up to date with origin when it lacks a commit
// the node needs (or the run named none); then it has them all.
base::Status RefreshClone(const base::Context& ctx, const NodeJob& job, const std::string& clone) {
  const std::vector<std::string> commits = PinnedCommits(job);
  if (!std::filesystem::exists(clone + "/.git")) {
    TRY(CloneInto(ctx, job.remote, clone));
  } else {
    if (!job.baseCommit.empty() && HaveCommits(ctx, clone, commits)) return {};
    TRY(gitx::Run(ctx, clone, {"fetch", "--prune", "--quiet", "--no-auto-maintenance", "origin"}));
  }
  if (HaveCommits(ctx, clone, commits)) return {};
  return base::Fail(base::Error::Format(
      "origin ({}) does not have the commits this node starts from", job.remote));
}

// Each parent's branch, and origin's base branch, at the commit the run
// named (else as origin has it): the same names a local run merges from, so
// the same merge commits.
base::Status PointRefs(const base::Context& ctx, const NodeJob& job, const std::string& clone) {
  const std::string& base = job.options.Base;
  if (!job.baseCommit.empty() && base.starts_with("origin/"))
    TRY(gitx::Run(ctx, clone, {"update-ref", gitx::kEndOfOptions, "refs/remotes/" + base,
                               job.baseCommit}));
  for (size_t i = 0; i < job.parentBranches.size(); ++i) {
    const std::string& p = job.parentBranches[i];
    std::string tip = i < job.parentCommits.size() ? job.parentCommits[i] : "";
    if (tip.empty()) {
      auto on_origin = gitx::Run(ctx, clone, {"rev-parse", "--verify", "--quiet",
                                             gitx::kEndOfOptions,
                                             "refs/remotes/origin/" + p + "^{commit}"});
      if (!on_origin)
        return base::Fail(base::Error::Format("parent branch {} is not on origin", base::Quote(p)));
      tip = *on_origin;
    }
    TRY(gitx::Run(ctx, clone, {"update-ref", gitx::kEndOfOptions, "refs/heads/" + p, tip}));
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

std::string CloneFolder(const std::string& cache_dir, const std::string& remote) {
  return fmt::format("{}/{}-{:012x}", cache_dir, ReadableName(remote),
                     base::Fnv1a(remote) & 0xffffffffffffULL);
}

base::Result<model::Result> RunNodeJob(const base::Context& ctx, const NodeJob& job,
                                       const std::string& cache_dir, events::Sink& sink,
                                       base::Output& log) {
  TRY(base::EnsureDir(cache_dir));
  const std::string clone = CloneFolder(cache_dir, job.remote);
  // Other nodes on this machine may work in the same clone at the same time.
  gitx::ShareWorktreeLock(clone + ".lock");
  TRY(gitx::WithWorktreeLock([&]() -> base::Status {
    TRY(RefreshClone(ctx, job, clone));
    return PointRefs(ctx, job, clone);
  }));

  model::Options opts = job.options;
  opts.Repo = clone;
  opts.InPlace = false;
  opts.MaxParallel = 1;
  // A later node here starts from a worktree an earlier one left, as many
  // as a machine typically runs at once.
  opts.WorktreePool = kClonePool;

  agent::Runner client{job.nodeBin, job.agentRunner, std::nullopt, &log, opts.TurnTimeout};
  node::OriginBranches origin;
  const std::string branch = opts.BranchPrefix + job.node.ID;
  if (job.originTip) origin[branch] = *job.originTip;
  std::set<std::string> replaceable;
  if (job.replaceable) replaceable.insert(branch);

  node::Executor executor;
  executor.Runner = &client;
  executor.Sandbox = RunSandbox(opts);
  executor.ModelWorker = job.modelWorker;
  executor.ModelReviewer = job.modelReviewer;
  executor.Ctx = ctx;
  executor.Log = &log;
  executor.Origin = &origin;
  executor.Replaceable = &replaceable;
  executor.StateDir = TRY(StateDir(ctx, clone, false));
  return executor.RunNode(opts, clone, job.node, job.parentBranches, sink);
}

}  // namespace runner
