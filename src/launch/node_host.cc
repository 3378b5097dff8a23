#include "launch/node_host.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "agent/runner.h"
#include "base/path.h"
#include "base/strings.h"
#include "gitx/git.h"
#include "gitx/refs.h"
#include "journal/state.h"
#include "node/executor.h"
#include "node/sandbox.h"

namespace launch {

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
  std::vector<std::string> commits = job.parent_commits;
  if (!job.base_commit.empty()) commits.push_back(job.base_commit);
  if (job.origin_tip) commits.push_back(*job.origin_tip);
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
    if (!job.base_commit.empty() && HaveCommits(ctx, clone, commits)) return {};
    TRY(gitx::Run(ctx, clone, {"fetch", "--prune", "--quiet", "--no-auto-maintenance", "origin"}));
  }
  if (HaveCommits(ctx, clone, commits)) return {};
  return base::Fail(base::Error::Format(
      "origin ({}) does not have the commits this node starts from", job.remote));
}

// The commit of each parent: the one the run named, else origin's branch as
// the clone has it now. Pinned by id, as other nodes on this machine share
// the clone and their runs may name other commits for the same branches.
base::Result<std::vector<std::string>> ParentCommits(const base::Context& ctx, const NodeJob& job,
                                                     const std::string& clone) {
  std::vector<std::string> commits;
  for (size_t i = 0; i < job.parentBranches.size(); ++i) {
    const std::string& p = job.parentBranches[i];
    std::string tip = i < job.parent_commits.size() ? job.parent_commits[i] : "";
    if (tip.empty()) {
      auto on_origin = gitx::Run(ctx, clone,
                                 {"rev-parse", "--verify", "--quiet", gitx::kEndOfOptions,
                                  "refs/remotes/origin/" + p + "^{commit}"});
      if (!on_origin)
        return base::Fail(base::Error::Format("parent branch {} is not on origin", base::Quote(p)));
      tip = *on_origin;
    }
    commits.push_back(std::move(tip));
  }
  return commits;
}

// A description comes from whoever can start this command: what a run
// checks in its flags is checked here too, before git sees any of it.
base::Status CheckNodeJob(const base::Context& ctx, const NodeJob& job, const std::string& dir) {
  TRY(gitx::CheckBranchPrefix(ctx, dir, job.options.BranchPrefix));
  TRY(gitx::CheckBaseName(ctx, dir, job.options.Base));
  for (const std::string& p : job.parentBranches) TRY(gitx::CheckBranchName(ctx, dir, p));
  if (job.remote.empty() || job.remote.starts_with('-'))
    return base::Fail(
        base::Error::Format("node description: invalid remote {}", base::Quote(job.remote)));
  if (job.nodeBin.starts_with('-'))
    return base::Fail(
        base::Error::Format("node description: invalid node program {}", base::Quote(job.nodeBin)));
  return {};
}

}  // namespace

base::Result<std::string> DefaultCloneCache() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
    return std::string(xdg) + "/zuv/clones";
  // Never a shared folder such as /tmp: anyone on the machine could plant
  // a clone there for the nodes to work in.
  const char* home = std::getenv("HOME");
  if (!home || *home != '/')
    return base::Fail(base::Error(
        "HOME is not set (or not an absolute path), so there is no clone cache folder: pass "
        "--cache <folder>"));
  return std::string(home) + "/.cache/zuv/clones";
}

std::string CloneFolder(const std::string& cache_dir, const std::string& remote) {
  return fmt::format("{}/{}-{:012x}", cache_dir, ReadableName(remote),
                     base::Fnv1a(remote) & 0xffffffffffffULL);
}

base::Result<model::Result> RunNodeJob(const base::Context& ctx, const NodeJob& job,
                                       const std::string& cache_dir, events::Sink& sink,
                                       base::Output& log, const base::Redactor* secrets) {
  TRY(base::EnsureDir(cache_dir));
  TRY(CheckNodeJob(ctx, job, cache_dir));
  const std::string clone = CloneFolder(cache_dir, job.remote);
  // Other nodes on this machine may work in the same clone at the same time.
  gitx::ShareWorktreeLock(clone + ".lock");
  std::vector<std::string> parents;
  TRY(gitx::WithWorktreeLock([&]() -> base::Status {
    TRY(RefreshClone(ctx, job, clone));
    parents = TRY(ParentCommits(ctx, job, clone));
    return base::Status{};
  }));

  model::Options opts = job.options;
  opts.Repo = clone;
  opts.InPlace = false;
  opts.MaxParallel = 1;
  // A later node here starts from a worktree an earlier one left: as many
  // as the run keeps for the repository (none on a small one, where a new
  // worktree costs less than cleaning an old one), else as many as a
  // machine typically runs at once.
  if (opts.worktree_pool < 0) opts.worktree_pool = kClonePool;

  agent::Runner client{job.nodeBin, job.agent_runner,  std::nullopt,
                       &log,        opts.turn_timeout, secrets};
  node::OriginBranches origin;
  const std::string branch = model::NodeBranch(opts.BranchPrefix, job.node.ID);
  if (job.origin_tip) origin[branch] = *job.origin_tip;
  std::set<std::string> replaceable;
  if (job.replaceable) replaceable.insert(branch);

  node::Executor executor;
  executor.Runner = &client;
  executor.sandbox = node::RunSandbox(opts);
  executor.ModelWorker = job.model_worker;
  executor.ModelReviewer = job.model_reviewer;
  executor.Ctx = ctx;
  executor.Log = &log;
  executor.origin = &origin;
  executor.replaceable = &replaceable;
  executor.state_dir = TRY(journal::StateDir(ctx, clone, false));
  executor.parent_commits = std::move(parents);
  executor.base_commit = job.base_commit;
  return executor.RunNode(opts, clone, job.node, job.parentBranches, sink);
}

}  // namespace launch
