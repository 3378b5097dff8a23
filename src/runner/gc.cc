/*
 * Cleans up after runs in one repository, under the same lock a run takes, so the two cannot
 * overlap. CollectGarbage finds the repository and its state folder, takes the lock and hands over
 * to a GcRun, which goes through pooled worktrees, node worktrees, set-aside folders and, if
 * asked, branches. A dry run takes the same path and measures the same folders but skips each
 * change. A single item that cannot be removed is reported and left out of the total, and the work
 * goes on.
 */
#include "runner/gc.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "gitx/git.h"
#include "gitx/owned.h"
#include "gitx/pool.h"
#include "journal/state.h"
#include "runner/runner.h"

namespace runner {

namespace {

namespace fs = std::filesystem;

// Bytes the folder takes on disk; links are counted, never followed.
uint64_t DiskUsage(const std::string& path) {
  // st_blocks counts units of 512 bytes whatever the file system's block size, so a one-byte file
  // that occupies 8 blocks adds 4096. A file hard-linked twice inside the folder is counted twice.
  uint64_t total = 0;
  auto add = [&](const fs::path& p) {
    struct stat st;
    if (lstat(p.c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
  };
  // The iterator yields only what is below the folder, so the folder itself is added here.
  add(path);
  std::error_code ec;
  // An error ends the walk without throwing, and the sum so far is returned. The size is therefore
  // a lower bound when something cannot be read, and 0 for a missing path.
  for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec))
    add(it->path());
  return total;
}

// Divides by 1024 until the value is below it or the units run out: 1023 gives "1023 B", 1536
// gives "1.5 KB". Rounding comes after the choice of unit, so 1048575 bytes print as "1024.0 KB".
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

// Holds the context and the output by reference, so both must outlive it. It is filled by
// position, so the order of the first four fields matters.
struct GcRun {
  const base::Context& ctx;
  gitx::Pool pool;
  bool dry_run;
  base::Output& out;
  uint64_t reclaimed = 0;

  void RemoveWorktree(const std::string& what, const std::string& path, bool registered) {
    // Measured first, because nothing is left to measure after the removal.
    uint64_t size = DiskUsage(path);
    if (dry_run) {
      out.Write(fmt::format("would remove {} {} ({})\n", what, path, HumanSize(size)));
      reclaimed += size;
      return;
    }
    if (auto removed = gitx::RemoveWorktree(ctx, pool.root, path, registered); !removed) {
      out.Write(fmt::format("could not remove {}: {}\n", what, removed.error().Message()));
      return;
    }
    out.Write(fmt::format("removed {} {} ({})\n", what, path, HumanSize(size)));
    reclaimed += size;
  }

  // A node's worktree that a person may have worked in (one kept with
  // --keep-worktrees) is listed and left; so is one git cannot tell about.
  bool HoldsWork(const std::string& path) {
    // An empty text means nothing unsaved. An error counts as holding work, so doubt keeps the
    // folder.
    auto unsaved = gitx::UnsavedWork(ctx, pool.root, path);
    if (unsaved && unsaved->empty()) return false;
    out.Write(fmt::format(
        "kept worktree {}: {} — save what you need from it, then remove it with `git worktree "
        "remove --force {}`\n",
        path, unsaved ? "it holds " + *unsaved : unsaved.error().Message(), path));
    return true;
  }

  // A pool or worktrees folder that cannot be listed (a link there, say) is
  // said and left alone; the rest is still cleaned.
  void Worktrees() {
    if (auto entries = gitx::ListPool(ctx, pool); !entries) {
      out.Write(entries.error().Message() + "\n");
    } else {
      // Idle or not changes only the wording. With the run lock held, an unfinished entry cannot
      // belong to a live run.
      for (const gitx::PoolEntry& e : *entries)
        RemoveWorktree(e.idle ? "pooled worktree" : "unfinished pooled worktree", e.path,
                       e.registered);
    }
    if (auto nodes = gitx::NodeWorktrees(ctx, pool.root); !nodes) {
      out.Write(nodes.error().Message() + "\n");
    } else {
      for (const std::string& path : *nodes)
        if (!HoldsWork(path)) RemoveWorktree("worktree", path, true);
    }
    // Drops git's records of worktrees whose folders are gone. This changes the repository, so a
    // dry run leaves it out.
    if (!dry_run) gitx::Quiet(ctx, pool.root, {"worktree", "prune"});
    SetAside();
  }

  // What a killed run had renamed aside to delete: no one's work, and git
  // no longer lists it.
  void SetAside() {
    auto paths = gitx::ListSetAside(pool.root);
    if (!paths) {
      out.Write(paths.error().Message() + "\n");
      return;
    }
    // Taken before the deletion and matched to the paths by index, since the loop below reports
    // after the folders are gone.
    std::vector<uint64_t> sizes;
    for (const std::string& path : *paths) sizes.push_back(DiskUsage(path));
    if (!dry_run)
      for (const base::Error& e : gitx::DeleteSetAside(pool.root)) out.Write(e.Message() + "\n");
    for (size_t i = 0; i < paths->size(); ++i) {
      const std::string& path = (*paths)[i];
      struct stat st;
      // A path that still exists after the deletion was not reclaimed, so it is neither reported
      // as removed nor added to the total.
      if (!dry_run && lstat(path.c_str(), &st) == 0) continue;  // said among the errors above
      out.Write(fmt::format("{} set-aside worktree {} ({})\n", dry_run ? "would remove" : "removed",
                            path, HumanSize(sizes[i])));
      reclaimed += sizes[i];
    }
  }

  // Failing to read the prefixes or list the branches ends the call with an error, while a branch
  // that cannot be deleted is only reported as kept.
  base::Status Branches(const std::string& base) {
    const std::vector<std::string> prefixes = TRY(journal::BranchPrefixes(pool.state_dir));
    for (const gitx::Finished& f : TRY(gitx::FinishedBranches(ctx, pool.root, prefixes, base))) {
      const std::string why =
          f.why == gitx::Finished::Why::kMerged ? "merged into " + base : "gone on the remote";
      if (dry_run) {
        out.Write(fmt::format("would delete branch {} ({})\n", f.branch, why));
      } else if (auto st = gitx::DeleteFinished(ctx, pool.root, f.branch); !st) {
        out.Write(fmt::format("kept branch {}: {}\n", f.branch, st.error().Message()));
      } else {
        out.Write(fmt::format("deleted branch {} ({})\n", f.branch, why));
      }
    }
    return {};
  }
};

}  // namespace

base::Status CollectGarbage(const base::Context& ctx, const GcOptions& opts, base::Output& out,
                            base::Output& log) {
  const std::string root = TRY(gitx::RepoRoot(ctx, opts.repo));
  const std::string state_dir = TRY(journal::StateDir(ctx, root, false));
  // Not waited for: a live run keeps its worktrees, pool and branches.
  auto lock = journal::RunLock::Take(ctx, state_dir, false, log);
  // Any failure to take the lock ends here, with nothing removed and success returned.
  if (!lock) {
    out.Write(fmt::format("a run is working on {} ({}) — its worktrees are left alone\n", root,
                          lock.error().Message()));
    return {};
  }
  GcRun run{ctx, {.root = root, .state_dir = state_dir}, opts.dry_run, out};
  run.Worktrees();
  if (opts.branches) {
    // These options only carry the base: SettleBase keeps a named one and fills in an empty one,
    // by the same rule a run uses.
    model::Options base;
    base.Base = opts.base;
    TRY(SettleBase(ctx, root, base));
    TRY(run.Branches(base.Base));
  }
  // The total covers worktree folders only; deleted branches add nothing to it.
  out.Write(fmt::format("{} {}\n", opts.dry_run ? "would reclaim" : "reclaimed",
                        HumanSize(run.reclaimed)));
  return {};
}


}  // namespace runner
