#include "gitx/pool.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/path.h"
#include "base/strings.h"

namespace gitx {

namespace fs = std::filesystem;

namespace {

constexpr char kIdlePrefix[] = "idle-";
constexpr char kParkingPrefix[] = "parking-";

// Files in a worktree's git folder that a stuck operation leaves behind.
constexpr const char* kOperationState[] = {"MERGE_HEAD",       "rebase-merge", "rebase-apply",
                                           "CHERRY_PICK_HEAD", "REVERT_HEAD",  "sequencer",
                                           "BISECT_LOG"};

struct listed {
  std::string path;
  bool detached = false;
  bool locked = false;
  bool prunable = false;
};

// git worktree list --porcelain: one block per worktree.
base::Result<std::vector<listed>> ListWorktrees(const base::Context& ctx, const std::string& root) {
  std::string out = TRY(Run(ctx, root, {"worktree", "list", "--porcelain"}));
  std::vector<listed> all;
  for (const std::string& line : base::Split(out, '\n')) {
    if (line.starts_with("worktree ")) {
      all.push_back({.path = line.substr(9)});
    } else if (all.empty()) {
      continue;
    } else if (line == "detached") {
      all.back().detached = true;
    } else if (line == "locked" || line.starts_with("locked ")) {
      all.back().locked = true;
    } else if (line == "prunable" || line.starts_with("prunable ")) {
      all.back().prunable = true;
    }
  }
  return all;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool InPool(const std::string& root, const std::string& path) {
  std::string dir = PoolDir(root);
  return path.size() > dir.size() + 1 && path.starts_with(dir + "/") &&
         path.find('/', dir.size() + 1) == std::string::npos;
}

// A name no other pool entry has: pid, time and a counter.
std::string FreshName(const std::string& root, const char* prefix) {
  static std::atomic<uint64_t> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  for (;;) {
    std::string path = base::JoinPath(
        PoolDir(root), fmt::format("{}{}-{}-{}", prefix, getpid(), now, counter.fetch_add(1)));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return path;
  }
}

// The paths in the pool folder; none when there is no pool folder.
base::Result<std::vector<std::string>> PoolFolder(const std::string& root) {
  const std::string dir = PoolDir(root);
  std::vector<std::string> paths;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return paths;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    paths.push_back(it->path().string());
  if (ec)
    return base::Fail(base::Error::Format("read {}: {}", dir, base::ErrnoText(ec.value())));
  return paths;
}

base::Result<size_t> IdleCount(const std::string& root) {
  size_t n = 0;
  for (const std::string& p : TRY(PoolFolder(root)))
    if (BaseName(p).starts_with(kIdlePrefix)) ++n;
  return n;
}

base::Status LockedRun(const base::Context& ctx, const std::string& dir, const Args& args) {
  return WithWorktreeLock([&]() -> base::Status {
    TRY(Run(ctx, dir, args));
    return {};
  });
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The worktree must still be the one git registered there: its .git file
// could have been pointed at another repository (or at the main checkout)
// by whoever worked in it, and resetting that would reset the wrong index.
base::Status CheckIdentity(const base::Context& ctx, const std::string& root,
                           const std::string& worktree, std::string* git_dir) {
  std::string common =
      TRY(Run(ctx, root, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
  std::string out = TRY(Run(ctx, worktree,
                            {"rev-parse", "--path-format=absolute", "--git-common-dir",
                             "--absolute-git-dir", "--show-toplevel"}));
  std::vector<std::string> got = base::Split(out, '\n');
  if (got.size() != 3 || got[0] != common || !got[1].starts_with(common + "/worktrees/") ||
      fs::path(got[2]) != fs::path(worktree))
    return base::Fail("worktree " + worktree + " no longer belongs to " + root);
  *git_dir = got[1];
  return {};
}

bool HasOperationState(const std::string& git_dir) {
  return std::ranges::any_of(
      kOperationState, [&](const char* name) { return exists(base::JoinPath(git_dir, name)); });
}

// Whether a submodule was checked out: a fresh worktree has its folder
// empty. Clearing one safely takes more than a pool is worth; such a
// worktree is removed instead.
base::Result<bool> HasSubmoduleCheckout(const base::Context& ctx, const std::string& worktree,
                                        const std::string& git_dir) {
  if (exists(base::JoinPath(git_dir, "modules"))) return true;
  if (!exists(base::JoinPath(worktree, ".gitmodules"))) return false;
  std::string staged = TRY(Run(ctx, worktree, {"ls-files", "--stage", "-z"}));
  for (const std::string& entry : base::Split(staged, '\0')) {
    if (!entry.starts_with("160000 ")) continue;
    size_t tab = entry.find('\t');
    if (tab == std::string::npos) continue;
    std::error_code ec;
    fs::path dir = fs::path(worktree) / entry.substr(tab + 1);
    if (fs::is_symlink(fs::symlink_status(dir, ec))) return true;
    if (fs::is_directory(dir, ec) && !fs::is_empty(dir, ec)) return true;
  }
  return false;
}

// Brings the worktree back to what a fresh checkout of its HEAD gives, then
// detaches it; fails when that cannot be reached.
base::Status MakeClean(const base::Context& ctx, const std::string& root,
                       const std::string& worktree) {
  std::string git_dir;
  TRY(CheckIdentity(ctx, root, worktree, &git_dir));
  if (HasOperationState(git_dir)) {
    for (const char* op : {"merge", "rebase", "cherry-pick", "revert", "am"})
      Quiet(ctx, worktree, {op, "--quit"});
    Quiet(ctx, worktree, {"bisect", "reset", "HEAD"});
    if (HasOperationState(git_dir)) return base::Fail("a stuck operation cannot be dropped");
  }
  // Sparse checkout off, and per-worktree settings gone: a fresh worktree
  // has neither. "disable" first brings back the files it left out.
  if (exists(base::JoinPath(git_dir, "info/sparse-checkout")) ||
      exists(base::JoinPath(git_dir, "config.worktree"))) {
    std::string sparse;
    if (auto v = Run(ctx, worktree, {"config", "--bool", "core.sparseCheckout"})) sparse = *v;
    if (sparse == "true") TRY(Run(ctx, worktree, {"sparse-checkout", "disable"}));
    std::error_code ec;
    fs::remove(base::JoinPath(git_dir, "info/sparse-checkout"), ec);
    fs::remove(base::JoinPath(git_dir, "config.worktree"), ec);
  }
  TRY(Run(ctx, worktree, {"reset", "-q", "--hard"}));
  if (TRY(HasSubmoduleCheckout(ctx, worktree, git_dir)))
    return base::Fail("a submodule is checked out");
  TRY(Run(ctx, worktree, {"clean", "-q", "-ffdx"}));
  TRY(Run(ctx, worktree, {"checkout", "-q", "--detach"}));
  std::string left =
      TRY(Run(ctx, worktree, {"status", "--porcelain", "--ignored", "--untracked-files=all"}));
  if (!left.empty()) return base::Fail("not clean after reset: " + left);
  return {};
}

}  // namespace

std::string PoolDir(const std::string& root) { return base::JoinPath(worktreesDir(root), ".pool"); }

Args ParallelCheckout() {
  // git's own threshold (100 files) keeps small checkouts sequential.
  unsigned cores = std::min(std::thread::hardware_concurrency(), 8u);
  if (cores < 2) return {};
  return {"-c", fmt::format("checkout.workers={}", cores)};
}

base::Status RemoveWorktree(const base::Context& ctx, const std::string& root,
                            const std::string& path, bool registered) {
  bool refused = false;  // git did not remove it
  if (registered) {
    refused = !WithWorktreeLock([&]() -> base::Status {
      TRY(Run(ctx, root, {"worktree", "remove", "--force", "--force", kEndOfOptions, path}));
      return {};
    });
  }
  // What git did not know, or would not remove: a killed move leaves the
  // folder without its registration, and git refuses a worktree whose .git
  // no longer points back at it. Links are removed, not followed.
  if (exists(path)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec)
      return base::Fail(base::Error::Format("remove {}: {}", path, base::ErrnoText(ec.value())));
  }
  if (refused) {
    auto pruned = WithWorktreeLock([&]() -> base::Status {
      TRY(Run(ctx, root, {"worktree", "prune"}));
      return {};
    });
    if (!pruned)
      return base::Fail(base::Error::Wrap(path + " is gone but still registered: ",
                                          std::move(pruned.error())));
  }
  return {};
}

base::Result<bool> TakePooled(const base::Context& ctx, const std::string& root,
                              const std::string& path, const std::string& branch,
                              const std::string& start) {
  bool taken = false;
  TRY(WithWorktreeLock([&]() -> base::Status {
    if (!exists(PoolDir(root))) return {};
    for (const listed& w : TRY(ListWorktrees(ctx, root))) {
      if (!InPool(root, w.path) || !BaseName(w.path).starts_with(kIdlePrefix)) continue;
      if (!w.detached || w.locked || w.prunable) continue;
      if (Run(ctx, root, {"worktree", "move", kEndOfOptions, w.path, path})) {
        taken = true;
        return {};
      }
    }
    return {};
  }));
  if (!taken) return false;
  // The checkout (the slow part) runs beside other nodes; creating the
  // branch writes the shared configuration (its upstream) and takes turns.
  auto switched = [&]() -> base::Status {
    // checkout takes no --end-of-options: it is handed the commit's hash.
    std::string commit =
        TRY(Run(ctx, root, {"rev-parse", "-q", "--verify", kEndOfOptions, start + "^{commit}"}));
    TRY(Run(ctx, path, {"checkout", "-q", "--detach", commit}));
    TRY(LockedRun(ctx, root, {"branch", "-q", kEndOfOptions, branch, start}));
    TRY(Run(ctx, path, {"symbolic-ref", "HEAD", "refs/heads/" + branch}));
    return {};
  }();
  if (!switched) {
    if (auto removed = RemoveWorktree(base::CleanupContext(), root, path, true); !removed)
      return base::Fail(base::Error::Format("{} (and the worktree stays for worker gc: {})",
                                            switched.error().message(), removed.error().message()));
    return base::Fail(std::move(switched.error()));
  }
  return true;
}

base::Status ParkWorktree(const base::Context& ctx, const std::string& root,
                          const std::string& path, int64_t limit) {
  auto idle = IdleCount(root);
  if (limit <= 0 || !idle || static_cast<int64_t>(*idle) >= limit ||
      !base::EnsureDir(PoolDir(root)))
    return RemoveWorktree(ctx, root, path, true);
  // Moved aside first under a name that is never taken: a worker killed
  // from here on leaves only something trimming removes.
  const std::string parking = FreshName(root, kParkingPrefix);
  auto moved = WithWorktreeLock([&]() -> base::Status {
    Quiet(ctx, root, {"worktree", "unlock", kEndOfOptions, path});
    TRY(Run(ctx, root, {"worktree", "move", kEndOfOptions, path, parking}));
    return {};
  });
  if (!moved) return RemoveWorktree(ctx, root, path, true);
  if (!MakeClean(ctx, root, parking)) return RemoveWorktree(ctx, root, parking, true);
  auto parked = WithWorktreeLock([&]() -> base::Status {
    auto now_idle = TRY(IdleCount(root));
    if (static_cast<int64_t>(now_idle) >= limit) return base::Fail("pool full");
    TRY(Run(ctx, root, {"worktree", "move", kEndOfOptions, parking, FreshName(root, kIdlePrefix)}));
    return {};
  });
  if (!parked) return RemoveWorktree(ctx, root, parking, true);
  return {};
}

base::Result<std::vector<PoolEntry>> ListPool(const base::Context& ctx, const std::string& root) {
  std::vector<PoolEntry> entries;
  std::vector<std::string> known;
  for (const listed& w : TRY(ListWorktrees(ctx, root))) {
    if (!InPool(root, w.path)) continue;
    known.push_back(w.path);
    bool idle = BaseName(w.path).starts_with(kIdlePrefix) && w.detached && !w.locked && !w.prunable;
    entries.push_back({.Path = w.path, .Idle = idle, .Registered = true});
  }
  for (const std::string& p : TRY(PoolFolder(root)))
    if (std::ranges::find(known, p) == known.end())
      entries.push_back({.Path = p, .Idle = false, .Registered = false});
  std::ranges::stable_partition(entries, [](const PoolEntry& e) { return e.Idle; });
  return entries;
}

base::Result<std::vector<std::string>> NodeWorktrees(const base::Context& ctx,
                                                     const std::string& root) {
  const std::string dir = worktreesDir(root);
  std::vector<std::string> paths;
  for (const listed& w : TRY(ListWorktrees(ctx, root)))
    if (w.path.starts_with(dir + "/") && !InPool(root, w.path) && w.path != PoolDir(root))
      paths.push_back(w.path);
  return paths;
}

Trimmed TrimPool(const base::Context& ctx, const std::string& root, int64_t limit) {
  Trimmed out;
  auto entries = ListPool(ctx, root);
  if (!entries) {
    out.errors.push_back(std::move(entries.error()));
    return out;
  }
  int64_t kept = 0;
  for (const PoolEntry& e : *entries) {
    if (e.Idle && kept < limit) {
      ++kept;
      continue;
    }
    if (auto removed = RemoveWorktree(ctx, root, e.Path, e.Registered); !removed)
      out.errors.push_back(std::move(removed.error()));
    else
      out.removed.push_back(e.Path);
  }
  return out;
}

}  // namespace gitx
