// How long a folder snapshot takes beside `find` listing the same metadata,
// on a generated tree of regular files.
//
//   snapshot_bench [files] [runs]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/subprocess.h"
#include "fsx/snapshot.h"
#include "testutil/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGoal = 1.2;

// Folders of 100 files, 50 folders to a parent: a shape like a large source
// tree, a few levels deep.
void MakeTree(const std::string& root, int files) {
  std::string content = "0123456789abcdef";
  for (int i = 0; i < files; ++i) {
    int leaf = i / 100, top = leaf / 50;
    std::string dir = fmt::format("{}/d{:03}/e{:02}", root, top, leaf % 50);
    if (i % 100 == 0) {
      mkdir(fmt::format("{}/d{:03}", root, top).c_str(), 0755);
      mkdir(dir.c_str(), 0755);
    }
    std::string path = fmt::format("{}/f{:03}.txt", dir, i % 100);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, content.data(), static_cast<size_t>(i % 16)) < 0) {
      perror(path.c_str());
      std::exit(1);
    }
    close(fd);
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  if (files <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: snapshot_bench [files] [runs]\n");
    return 2;
  }

  testutil::TempDir tmp;
  std::string root = tmp / "tree";
  mkdir(root.c_str(), 0755);
  MakeTree(root, files);

  base::ProcessSpec find;
  find.argv = {"sh", "-c",
               "find " + testutil::ShellQuote(root) + " -type f -printf '%P %s %T@\\n' >/dev/null"};

  // One warm-up of each, so that both read from a warm cache; then the runs
  // alternate so that drift in the machine's load hits both alike.
  size_t listed = fsx::Snapshot(root).size();
  base::RunProcess(base::Context::Background(), find);
  std::vector<double> snap, found;
  size_t memory = 0, pathBytes = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    fsx::Files f = fsx::Snapshot(root);
    auto t1 = Clock::now();
    snap.push_back(Millis(t1 - t0));
    memory = f.MemoryBytes();
    pathBytes = f.PathBytes();

    t0 = Clock::now();
    base::ProcessResult res = base::RunProcess(base::Context::Background(), find);
    t1 = Clock::now();
    if (!res.ok()) {
      std::fprintf(stderr, "find: %s\n%s", res.error->message().c_str(), res.err.c_str());
      return 1;
    }
    found.push_back(Millis(t1 - t0));
  }

  double s = Median(snap), f = Median(found), ratio = s / f;
  fmt::print("files: {} (snapshot lists {})\n", files, listed);
  fmt::print("snapshot: {:.1f} ms median of {}\n", s, runs);
  fmt::print("find:     {:.1f} ms median of {}\n", f, runs);
  fmt::print("ratio:    {:.2f}x (goal <= {:.1f}x) {}\n", ratio, kGoal,
             ratio <= kGoal ? "met" : "NOT met");
  fmt::print("memory:   {} bytes held for {} bytes of paths ({:.2f}x)\n", memory, pathBytes,
             pathBytes ? static_cast<double>(memory) / static_cast<double>(pathBytes) : 0.0);
  return 0;
}
