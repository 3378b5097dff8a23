#include "cmd/gc_cmd.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/flags.h"
#include "base/output.h"
#include "base/strings.h"
#include "cmd/config.h"
#include "cmd/run_cmd.h"
#include "cmd/streams.h"
#include "gitx/git.h"
#include "gitx/owned.h"
#include "gitx/pool.h"
#include "runner/state.h"

namespace cmd {

namespace {

namespace fs = std::filesystem;

struct GcFlags {
  std::string* repo;
  std::string* base;
  bool* branches;
  bool* dryRun;
};

// Bytes the folder takes on disk; links are counted, never followed.
uint64_t DiskUsage(const std::string& path) {
  uint64_t total = 0;
  auto add = [&](const fs::path& p) {
    struct stat st;
    if (lstat(p.c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
  };
  add(path);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec))
    add(it->path());
  return total;
}

std::string HumanSize(uint64_t bytes) {
  constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", v, kUnits[u]);
}

struct GcRun {
  const base::Context& ctx;
  std::string root;
  bool dryRun;
  base::Output& out;
  uint64_t reclaimed = 0;

  void RemoveWorktree(const std::string& what, const std::string& path, bool registered) {
    uint64_t size = DiskUsage(path);
    if (dryRun) {
      out.Write(fmt::format("would remove {} {} ({})\n", what, path, HumanSize(size)));
      reclaimed += size;
      return;
    }
    if (auto removed = gitx::RemoveWorktree(ctx, root, path, registered); !removed) {
      out.Write(fmt::format("could not remove {}: {}\n", what, removed.error().message()));
      return;
    }
    out.Write(fmt::format("removed {} {} ({})\n", what, path, HumanSize(size)));
    reclaimed += size;
  }

  base::Status worktrees() {
    for (const gitx::PoolEntry& e : TRY(gitx::ListPool(ctx, root)))
      RemoveWorktree(e.Idle ? "pooled worktree" : "unfinished pooled worktree", e.Path,
                     e.Registered);
    for (const std::string& path : TRY(gitx::NodeWorktrees(ctx, root)))
      RemoveWorktree("worktree", path, true);
    if (!dryRun) gitx::Quiet(ctx, root, {"worktree", "prune"});
    return {};
  }

  // Why the branch may go: merged into the base, or its upstream gone.
  std::optional<std::string> reason(const std::string& branch, const std::string& track,
                                    const std::string& base) {
    if (gitx::Run(
            ctx, root,
            {"merge-base", "--is-ancestor", gitx::kEndOfOptions, "refs/heads/" + branch, base}))
      return "merged into " + base;
    if (track == "[gone]") return std::string("gone on the remote");
    return std::nullopt;
  }

  base::Status branches(const std::string& base) {
    std::string marks = TRY(
        gitx::Run(ctx, root, {"for-each-ref", "--format=%(refname:lstrip=3)", "refs/zuv/owned/"}));
    std::string heads = TRY(gitx::Run(
        ctx, root,
        {"for-each-ref", "--format=%(refname:lstrip=2) %(upstream:track)", "refs/heads/"}));
    for (const std::string& branch : base::Split(marks, '\n')) {
      if (branch.empty()) continue;
      std::optional<std::string> track;
      for (const std::string& line : base::Split(heads, '\n'))
        if (line == branch || line.starts_with(branch + " ")) track = line.substr(branch.size());
      if (!track) continue;  // the mark of a deleted branch: the next run drops it
      std::optional<std::string> why = reason(branch, std::string(base::TrimSpace(*track)), base);
      if (!why) continue;
      if (dryRun) {
        out.Write(fmt::format("would delete branch {} ({})\n", branch, *why));
        continue;
      }
      if (auto st = gitx::ReleaseBranch(ctx, root, branch); !st) {
        out.Write(fmt::format("kept branch {}: {}\n", branch, st.error().message()));
        continue;
      }
      // With the branch gone, its mark is stale and goes too.
      (void)gitx::ReleaseBranch(ctx, root, branch);
      out.Write(fmt::format("deleted branch {} ({})\n", branch, *why));
    }
    return {};
  }
};

base::Status gc(const base::Context& ctx, const GcFlags& f, base::Output& out) {
  const std::string root = TRY(gitx::RepoRoot(ctx, absOr(*f.repo)));
  const std::string state_dir = TRY(runner::StateDir(ctx, root, false));
  // Not waited for: a live run keeps its worktrees, pool and branches.
  auto lock = runner::RunLock::Take(ctx, state_dir, false, LogOutput());
  if (!lock) {
    out.Write(fmt::format("a run is working on {} ({}) — its worktrees are left alone\n", root,
                          lock.error().message()));
    return {};
  }
  GcRun run{ctx, root, *f.dryRun, out};
  TRY(run.worktrees());
  if (*f.branches) TRY(run.branches(*f.base));
  out.Write(
      fmt::format("{} {}\n", *f.dryRun ? "would reclaim" : "reclaimed", HumanSize(run.reclaimed)));
  return {};
}

}  // namespace

int CmdGc(const std::vector<std::string>& args) {
  base::FlagSet fs("gc", LogOutput());
  GcFlags f;
  f.repo = fs.String("repo", mustCwd(), "repo to clean up");
  f.base = fs.String("base", "origin/main", "branch that merged branches are merged into");
  f.branches = fs.Bool("branches", false, "also delete the worker's merged or gone branches");
  f.dryRun = fs.Bool("dry-run", false, "only list what would be removed");
  if (!fs.Parse(args)) return 2;
  if (!fs.Args().empty()) {
    fatal(base::Error("gc takes no arguments"));
    return 2;
  }
  if (auto st = gc(base::Context::Background(), f, base::Stdout()); !st) {
    fatal(st.error());
    return 1;
  }
  return 0;
}

}  // namespace cmd
