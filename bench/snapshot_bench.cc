// In-place snapshots: fsx::Snapshot of a generated tree of regular files
// beside `find` listing the same metadata, and the bytes the snapshot
// allocates at its peak beside the bytes of the paths it holds.
//
//   snapshot_bench [files] [runs]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "alloc_count.h"
#include "fsx/snapshot.h"
#include "harness.h"

namespace {

constexpr double kTimeGoal = 1.2;
constexpr double kMemoryGoal = 2.0;

// Folders of 100 files, 50 folders to a parent, under src/: a shape like a
// large source tree, a few levels deep, with paths of realistic length
// ("src/module-017/component-08/source-file-042.tsx", 47 bytes).
void MakeTree(const std::string& root, int files) {
  std::string content = "0123456789abcdef";
  mkdir((root + "/src").c_str(), 0755);
  for (int i = 0; i < files; ++i) {
    int leaf = i / 100, top = leaf / 50;
    std::string parent = fmt::format("{}/src/module-{:03}", root, top);
    std::string dir = fmt::format("{}/component-{:02}", parent, leaf % 50);
    if (i % 100 == 0) {
      mkdir(parent.c_str(), 0755);
      mkdir(dir.c_str(), 0755);
    }
    std::string path = fmt::format("{}/source-file-{:03}.tsx", dir, i % 100);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, content.data(), static_cast<size_t>(i % 16)) < 0)
      bench::Die("cannot write " + path);
    close(fd);
  }
}

void TimeRow(const std::string& root, int files, int runs) {
  std::vector<std::string> find = {
      "find", root, "-type", "f", "-printf", "%P %s %T@\\n"};
  // One warm-up of each, so that both read from a warm cache; then the runs
  // alternate so that drift in the machine's load hits both alike.
  if (fsx::Snapshot(root).Size() != static_cast<size_t>(files)) bench::Die("snapshot miscounts");
  bench::MustSpawn(find);
  std::vector<double> snap, found;
  for (int r = 0; r < runs; ++r) {
    auto t0 = bench::Clock::now();
    fsx::Files f = fsx::Snapshot(root);
    snap.push_back(bench::Millis(bench::Clock::now() - t0));
    found.push_back(bench::MustSpawn(find).ms);
  }
  double s = bench::Median(snap), f = bench::Median(found), ratio = s / f;
  bench::Print({.row = "2 snapshot",
                .compared = fmt::format("time, {} files: Snapshot vs find -printf", files),
                .worker = bench::FormatMs(s),
                .floor = bench::FormatMs(f),
                .ratio = fmt::format("{:.2f}x", ratio),
                .goal = fmt::format("<= {:.1f}x", kTimeGoal),
                .met = ratio <= kTimeGoal});
}

void MemoryRow(const std::string& root, int files) {
  bench::ResetPeak();
  size_t before = bench::LiveBytes();
  fsx::Files f = fsx::Snapshot(root);
  double peak = static_cast<double>(bench::PeakBytes() - before);
  double paths = static_cast<double>(f.PathBytes()), ratio = peak / paths;
  bench::Print({.row = "2 snapshot",
                .compared = fmt::format("peak memory, {} files: allocated vs path bytes", files),
                .worker = bench::FormatBytes(peak),
                .floor = bench::FormatBytes(paths),
                .ratio = fmt::format("{:.2f}x", ratio),
                .goal = fmt::format("<= {:.1f}x", kMemoryGoal),
                .met = ratio <= kMemoryGoal});
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "usage: snapshot_bench [files] [runs]");
  int files = args.Count(1, 100000);
  int runs = args.Count(2, 9);
  testutil::TempDir tmp;
  std::string root = tmp / "tree";
  mkdir(root.c_str(), 0755);
  MakeTree(root, files);
  TimeRow(root, files, runs);
  MemoryRow(root, files);
  return 0;
}
