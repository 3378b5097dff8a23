/*
 * Runs the folder walk, the comparison of two walks and the path store behind them. The walk and
 * diff tests build a real tree in a temporary folder, take a Snapshot and compare the result with
 * a literal list in byte order. Where a signature matters the modification time is set by hand,
 * since a plain write stamps the current time. The last test fills a Files directly, without a
 * disk, to reach the block boundaries.
 */
#include "fsx/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace fsx {
namespace {

using Paths = std::vector<std::string>;

Paths PathsOf(const Files& f) {
  Paths out;
  for (size_t i = 0; i < f.Size(); ++i) out.emplace_back(f.path(i));
  return out;
}

// utimensat takes the access time first and the modification time second; both get the same value.
// A failed ASSERT leaves only this helper, so the calling test runs on, already marked as failed.
void SetMtime(const std::string& path, time_t sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(SnapshotTest, RecordsSizeAndNanosecondMtimeByRelativePath) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "a/b/c.txt", "hello");
  testutil::WriteFile(tmp / "top", "");
  SetMtime(tmp / "a/b/c.txt", 1700000000, 123456789);
  SetMtime(tmp / "top", 5, 0);

  Files f = Snapshot(tmp.path());
  EXPECT_EQ(PathsOf(f), (Paths{"a/b/c.txt", "top"}));
  ASSERT_NE(f.Find("a/b/c.txt"), nullptr);
  EXPECT_EQ(sig(*f.Find("a/b/c.txt")), "5:1700000000123456789");
  EXPECT_EQ(sig(*f.Find("top")), "0:5000000000");
  // Only files have entries, under their full relative path: neither a folder nor a bare file name
  // is found.
  EXPECT_EQ(f.Find("a/b"), nullptr);
  EXPECT_EQ(f.Find("c.txt"), nullptr);
}

TEST(SnapshotTest, LeavesOutIgnoredNamesAtAnyDepth) {
  testutil::TempDir tmp;
  // The match is on the whole name and its exact case, so Node_modules, node_modules2 and
  // .gitignore stay. Here src/.claude is a file, which shows that the rule covers files as well as
  // folders.
  for (const char* p : {".git/HEAD", ".zuv/verdict.json", ".claude/settings.local.json",
                        "node_modules/p/index.js", "src/.git/config", "src/deep/node_modules/x.js",
                        "src/deep/.zuv/y", "src/.claude", "keep.txt", "src/.gitignore",
                        "src/deep/main.c", "Node_modules/kept.js", "node_modules2/kept.js"})
    testutil::WriteFile(tmp / p, "x");

  EXPECT_EQ(PathsOf(Snapshot(tmp.path())),
            (Paths{"Node_modules/kept.js", "keep.txt", "node_modules2/kept.js", "src/.gitignore",
                   "src/deep/main.c"}));
}

TEST(SnapshotTest, FolderWithAnIgnoredNameIsWalkedWhenItIsTheRoot) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / ".git/HEAD", "ref");
  testutil::WriteFile(tmp / ".git/refs/heads/main", "abc");
  // Only names read from a listing are checked against the ignored ones; the root's own name never
  // is.
  EXPECT_EQ(PathsOf(Snapshot(tmp / ".git")), (Paths{"HEAD", "refs/heads/main"}));
}

TEST(SnapshotTest, SymlinksAreNeitherListedNorFollowed) {
  testutil::TempDir tmp;
  std::string root = tmp / "root";
  testutil::WriteFile(root + "/real/file.txt", "x");
  testutil::WriteFile(tmp / "outside/secret.txt", "x");
  ASSERT_EQ(symlink("real/file.txt", (root + "/file-link").c_str()), 0);
  ASSERT_EQ(symlink("real", (root + "/dir-link").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "outside").c_str(), (root + "/out-link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (root + "/dangling").c_str()), 0);
  // A FIFO is neither a regular file nor a folder, so the walk passes over it without opening it.
  ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0644), 0);

  EXPECT_EQ(PathsOf(Snapshot(root)), (Paths{"real/file.txt"}));

  std::string root_link = tmp / "root-link";
  ASSERT_EQ(symlink(root.c_str(), root_link.c_str()), 0);
  EXPECT_EQ(Snapshot(root_link).Size(), 0u);
}

TEST(SnapshotTest, MissingEmptyOrNonFolderGivesAnEmptySnapshot) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "file", "x");
  ASSERT_EQ(mkdir((tmp / "empty").c_str(), 0755), 0);
  // A file as root fails on O_DIRECTORY and the empty string names nothing to open; both end like
  // a missing folder.
  for (const std::string& dir : {tmp / "missing", tmp / "empty", tmp / "file", std::string()})
    EXPECT_EQ(Snapshot(dir).Size(), 0u) << dir;
}

TEST(SnapshotTest, UnreadableFolderIsLeftOutWithEverythingBelowIt) {
  if (!testutil::RunsUnprivileged()) return;  // root reads every folder
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "ok/a.txt", "x");
  testutil::WriteFile(tmp / "locked/b.txt", "x");
  testutil::WriteFile(tmp / "locked/inner/c.txt", "x");
  // The walk cannot open locked, so it never learns of inner and c.txt is left out too.
  ASSERT_EQ(chmod((tmp / "locked").c_str(), 0), 0);
  EXPECT_EQ(PathsOf(Snapshot(tmp.path())), (Paths{"ok/a.txt"}));
}

TEST(DiffTest, ReportsAddedModifiedAndDeletedSortedByBytes) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "c.txt", "gone");
  testutil::WriteFile(tmp / "same.txt", "same");
  testutil::WriteFile(tmp / "touched.txt", "t");
  testutil::WriteFile(tmp / "rewritten.txt", "abc");
  SetMtime(tmp / "touched.txt", 1000, 1);
  SetMtime(tmp / "rewritten.txt", 1000, 1);
  Files before = Snapshot(tmp.path());

  ASSERT_EQ(unlink((tmp / "c.txt").c_str()), 0);
  testutil::WriteFile(tmp / "a/b.txt", "new");
  testutil::WriteFile(tmp / "a.txt", "new");
  testutil::WriteFile(tmp / "B.txt", "new");
  // One nanosecond is enough: the signature goes from 1:1000000000001 to 1:1000000000002 while the
  // size stays 1.
  SetMtime(tmp / "touched.txt", 1000, 2);
  // Same size within the same mtime tick: indistinguishable without reading.
  testutil::WriteFile(tmp / "rewritten.txt", "xyz");
  SetMtime(tmp / "rewritten.txt", 1000, 1);
  Files after = Snapshot(tmp.path());

  Changed c = Diff(before, after);
  // Bytes decide the order: 'B' (0x42) precedes 'a' (0x61), and a.txt precedes a/b.txt because '.'
  // (0x2E) is below '/' (0x2F).
  EXPECT_EQ(c.Added, (Paths{"B.txt", "a.txt", "a/b.txt"}));
  EXPECT_EQ(c.Modified, (Paths{"touched.txt"}));
  EXPECT_EQ(c.Deleted, (Paths{"c.txt"}));
}

TEST(DiffTest, AddedInSubfolderAndDeletedAtTop) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "c.txt", "x");
  testutil::WriteFile(tmp / "a/keep", "x");
  Files before = Snapshot(tmp.path());
  ASSERT_EQ(unlink((tmp / "c.txt").c_str()), 0);
  testutil::WriteFile(tmp / "a/b.txt", "x");

  // The merge meets a/b.txt before a/keep and adds it, finds a/keep equal on both sides, then runs
  // out of new paths and reports c.txt as deleted.
  Changed c = Diff(before, Snapshot(tmp.path()));
  EXPECT_EQ(c, (Changed{{"a/b.txt"}, {}, {"c.txt"}}));
}

TEST(DiffTest, EmptySnapshotsGiveThreeEmptyLists) {
  EXPECT_EQ(Diff(Files(), Files()), Changed());
}

}  // namespace
}  // namespace fsx

namespace fsx {
namespace {

// Paths fill blocks; one that does not fit starts the next, a very long one
// gets a block of its own; truncating returns to an earlier state exactly.
TEST(FilesTest, BlocksKeepEveryPathAndTruncateRollsBack) {
  Files f;
  const std::string long_path(70000, 'z');
  std::vector<std::string> paths;
  // Each path is 21 bytes, and the folder number wraps at 97, so the order of adding is not the
  // sorted order.
  for (int i = 0; i < 3000; ++i) paths.push_back(fmt::format("dir{:04}/file-{:04}.txt", i % 97, i));
  for (size_t i = 0; i < paths.size(); ++i) {
    f.Add(paths[i], FileInfo{static_cast<int64_t>(i), 1});
    // The long path becomes entry 1501 and splits the short ones: 1501 of them (31521 bytes) stand
    // in the block before it, the rest in a new block after it.
    if (i == 1500) f.Add(long_path, FileInfo{-1, 1});
  }
  f.Add("after-long", FileInfo{7, 7});
  Files copy = f;
  // Entry 1000 starts at byte 21000 of the first block, so both later blocks go and the first is
  // cut there. This has to come before Sort, as Truncate relies on the order of adding.
  f.Truncate(1000);
  f.Add("replacement", FileInfo{8, 8});
  copy.Sort();
  f.Sort();
  // The two extra entries are the long path and after-long; truncating f must not have touched the
  // copy.
  ASSERT_EQ(copy.Size(), paths.size() + 2);
  ASSERT_NE(copy.Find(long_path), nullptr);
  EXPECT_EQ(copy.Find(long_path)->size, -1);
  for (size_t i = 0; i < paths.size(); i += 7) ASSERT_EQ(copy.Find(paths[i])->size, static_cast<int64_t>(i));
  // Strictly less, so this rules out duplicates as well as a wrong order.
  for (size_t i = 1; i < copy.Size(); ++i) ASSERT_LT(copy.path(i - 1), copy.path(i));
  EXPECT_EQ(f.Size(), 1001u);
  EXPECT_EQ(f.Find(long_path), nullptr);
  EXPECT_EQ(f.Find(paths[999])->size, 999);
  EXPECT_EQ(f.Find(paths[1000]), nullptr);
  EXPECT_EQ(f.Find("replacement")->size, 8);
  size_t bytes = 0;
  for (size_t i = 0; i < 1000; ++i) bytes += paths[i].size();
  // Truncate must also take back the bytes of the dropped paths: 1000 * 21 + 11 = 21011 remain.
  EXPECT_EQ(f.PathBytes(), bytes + std::string("replacement").size());
}

}  // namespace
}  // namespace fsx
