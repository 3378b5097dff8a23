// Row 8: git time per node on a big repository, with the worktree pool
// against pooling off and against plain "git worktree add" + "remove".
//
//   pool_bench [files]   (default 100,000 files)
//
// Every node of a 16-node run, one after another as a chain would: get a
// worktree on a new branch at main, write and commit one file (what an
// agent's turn leaves), give the worktree back. Only these steps are timed;
// they are what RunNode does with worktrees, through the same functions.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "gitx/git.h"
#include "gitx/pool.h"
#include "harness.h"

namespace {

constexpr int kNodes = 16;
constexpr int kParallel = 4;  // the pool's limit, as a run with -j4

// files spread over 100-file folders, each a few dozen bytes.
void Generate(const std::string& repo, long files) {
  bench::Sh(repo,
            "git init -q -b main . && git config user.email b@example.com && "
            "git config user.name Bench && git config commit.gpgsign false");
  for (long i = 0; i < files; ++i) {
    std::string dir = fmt::format("{}/d{:04}", repo, i / 100);
    if (i % 100 == 0) std::filesystem::create_directories(dir);
    std::FILE* f = std::fopen(fmt::format("{}/f{:03}.txt", dir, i % 100).c_str(), "w");
    if (!f) bench::Die("cannot write the repository");
    std::fprintf(f, "file %ld of the generated repository\n", i);
    std::fclose(f);
  }
  bench::Sh(repo, "git add -A && git commit -q -m files");
}

uint64_t DiskUsage(const std::string& path) {
  uint64_t total = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

enum class Mode { kPool, kPoolOff, kAddRemove };

struct Outcome {
  double ms_per_node = 0;
  uint64_t disk_at_end = 0;
};

Outcome RunNodes(const std::string& root, Mode mode, int round) {
  const base::Context ctx = base::Context::Background();
  const int64_t limit = mode == Mode::kPool ? kParallel : 0;
  // The worker's state folder, where the pool is recorded, as a run has it.
  const gitx::Pool pool{.root = root, .state_dir = root + "/.git/zuv"};
  double total = 0;
  for (int i = 0; i < kNodes; ++i) {
    const std::string id = fmt::format("r{}-n{}", round, i);
    const std::string wt = gitx::WorktreePath(root, id);
    auto start = bench::Clock::now();
    if (mode == Mode::kAddRemove) {
      bench::MustSpawn({"git", "-C", root, "worktree", "add", "-q", "-b", id, wt, "main"});
    } else {
      auto taken = gitx::TakePooled(ctx, pool, wt, id, "main");
      if (!taken) bench::Die(taken.error().Message());
      if (!*taken) {
        gitx::Args add = {"-C", root};
        for (const std::string& a : gitx::ParallelCheckout()) add.push_back(a);
        add.insert(add.end(), {"worktree", "add", "-q", "-b", id, wt, "main"});
        add.insert(add.begin(), "git");
        bench::MustSpawn(add);
      }
    }
    total += bench::Millis(bench::Clock::now() - start);
    bench::Sh(wt, "echo change > node.txt && git add node.txt && git commit -q -m node");
    start = bench::Clock::now();
    if (mode == Mode::kAddRemove)
      bench::MustSpawn({"git", "-C", root, "worktree", "remove", "--force", wt});
    else if (auto parked = gitx::ParkWorktree(ctx, pool, wt, limit); !parked)
      bench::Die(parked.error().Message());
    total += bench::Millis(bench::Clock::now() - start);
  }
  Outcome o{total / kNodes, DiskUsage(gitx::worktreesDir(root))};
  if (auto trimmed = gitx::TrimPool(ctx, pool, 0); !trimmed.errors.empty())
    bench::Die(trimmed.errors.front().Message());
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const long files = bench::Args(argc, argv, "usage: pool_bench [files]").Count(1, 100000);
  testutil::TempDir tmp;
  const std::string repo = tmp / "repo";
  std::filesystem::create_directories(repo);
  Generate(repo, files);
  const std::string root = repo;
  std::filesystem::create_directories(gitx::worktreesDir(root));

  Outcome floor = RunNodes(root, Mode::kAddRemove, 0);
  Outcome off = RunNodes(root, Mode::kPoolOff, 1);
  Outcome pool = RunNodes(root, Mode::kPool, 2);

  const std::string size = fmt::format("{} files", files);
  const double ratio = pool.ms_per_node / floor.ms_per_node;
  bench::Print(
      {"8 worktrees",
       fmt::format("{}, {}-node run: git per node, pool vs `worktree add`+`remove`", size, kNodes),
       bench::FormatMs(pool.ms_per_node), bench::FormatMs(floor.ms_per_node),
       fmt::format("{:.2f}x", ratio), "≤ 0.2x", ratio <= 0.2});
  const double off_ratio = off.ms_per_node / floor.ms_per_node;
  bench::Print({"8 worktrees",
                fmt::format("{}: pooling off (parallel checkout) vs `worktree add`+`remove`", size),
                bench::FormatMs(off.ms_per_node), bench::FormatMs(floor.ms_per_node),
                fmt::format("{:.2f}x", off_ratio), "≤ 1x", off_ratio <= 1.0});
  bench::Print({"8 worktrees", "disk used by the worktrees folder at the end, pool vs off",
                bench::FormatBytes(static_cast<double>(pool.disk_at_end)),
                bench::FormatBytes(static_cast<double>(off.disk_at_end)), "-",
                fmt::format("≤ {} checkouts", kParallel), true});
  return 0;
}
