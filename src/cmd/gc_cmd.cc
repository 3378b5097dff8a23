#include "cmd/gc_cmd.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

#include "base/flags.h"
#include "base/output.h"
#include "cmd/config.h"
#include "cmd/run_cmd.h"
#include "cmd/streams.h"
#include "gitx/git.h"
#include "gitx/owned.h"
#include "gitx/pool.h"
#include "runner/runner.h"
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
  gitx::Pool pool;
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
    if (auto removed = gitx::RemoveWorktree(ctx, pool.root, path, registered); !removed) {
      out.Write(fmt::format("could not remove {}: {}\n", what, removed.error().message()));
      return;
    }
    out.Write(fmt::format("removed {} {} ({})\n", what, path, HumanSize(size)));
    reclaimed += size;
  }

  // A node's worktree that a person may have worked in (one kept with
  // --keep-worktrees) is listed and left; so is one git cannot tell about.
  bool HoldsWork(const std::string& path) {
    auto unsaved = gitx::UnsavedWork(ctx, pool.root, path);
    if (unsaved && unsaved->empty()) return false;
    out.Write(fmt::format(
        "kept worktree {}: {} — save what you need from it, then remove it with `git worktree "
        "remove --force {}`\n",
        path, unsaved ? "it holds " + *unsaved : unsaved.error().message(), path));
    return true;
  }

  // A pool or worktrees folder that cannot be listed (a link there, say) is
  // said and left alone; the rest is still cleaned.
  void worktrees() {
    if (auto entries = gitx::ListPool(ctx, pool); !entries) {
      out.Write(entries.error().message() + "\n");
    } else {
      for (const gitx::PoolEntry& e : *entries)
        RemoveWorktree(e.Idle ? "pooled worktree" : "unfinished pooled worktree", e.Path,
                       e.Registered);
    }
    if (auto nodes = gitx::NodeWorktrees(ctx, pool.root); !nodes) {
      out.Write(nodes.error().message() + "\n");
    } else {
      for (const std::string& path : *nodes)
        if (!HoldsWork(path)) RemoveWorktree("worktree", path, true);
    }
    if (!dryRun) gitx::Quiet(ctx, pool.root, {"worktree", "prune"});
    if (!dryRun)
      for (const base::Error& e : gitx::DeleteSetAside(pool.root)) out.Write(e.message() + "\n");
  }

  base::Status branches(const std::string& base) {
    const std::vector<std::string> prefixes = TRY(runner::BranchPrefixes(pool.stateDir));
    for (const gitx::Finished& f : TRY(gitx::FinishedBranches(ctx, pool.root, prefixes, base))) {
      const std::string why =
          f.why == gitx::Finished::Why::kMerged ? "merged into " + base : "gone on the remote";
      if (dryRun) {
        out.Write(fmt::format("would delete branch {} ({})\n", f.branch, why));
      } else if (auto st = gitx::DeleteFinished(ctx, pool.root, f.branch); !st) {
        out.Write(fmt::format("kept branch {}: {}\n", f.branch, st.error().message()));
      } else {
        out.Write(fmt::format("deleted branch {} ({})\n", f.branch, why));
      }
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
  GcRun run{ctx, {.root = root, .stateDir = state_dir}, *f.dryRun, out};
  run.worktrees();
  if (*f.branches) {
    model::Options base;
    base.Base = *f.base;
    TRY(runner::SettleBase(ctx, root, base));
    TRY(run.branches(base.Base));
  }
  out.Write(
      fmt::format("{} {}\n", *f.dryRun ? "would reclaim" : "reclaimed", HumanSize(run.reclaimed)));
  return {};
}

}  // namespace

int CmdGc(const std::vector<std::string>& args) {
  base::FlagSet fs("gc", LogOutput());
  GcFlags f;
  f.repo = fs.String("repo", mustCwd(), "repo to clean up");
  f.base = fs.String("base", "",
                     "branch that merged branches are merged into (default: the remote's default "
                     "branch, origin/HEAD, else origin/main)");
  f.branches = fs.Bool("branches", false,
                       "also delete the worker's merged or gone branches (only those under a "
                       "--branch-prefix its runs recorded)");
  f.dryRun = fs.Bool("dry-run", false, "only list what would be removed");
  // Asked for, the listing is an answer rather than a refusal.
  if (!fs.Parse(args)) return fs.HelpRequested() ? 0 : 2;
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
