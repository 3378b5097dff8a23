/*
 * Runs WorkDir against real folders on disk to pin down how it treats symbolic links, wrong file
 * types and missing entries. The table tests build a fresh Rig per case, plant an obstacle with a
 * shell command, call one operation and compare its value or exact error text. The neighbouring
 * outside folder is the witness: a link that was followed would show as a changed or new entry
 * there. Errors are expected as operation, full path and reason, so the texts also tell at which
 * step an operation gave up.
 */
#include "fsx/workdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace fsx {
namespace {

using testutil::Exists;
using testutil::ReadFile;
using testutil::Sh;
using testutil::WriteFile;

// A work folder beside an "outside" folder that planted links point into.
struct Rig {
  testutil::TempDir tmp;
  std::string work = tmp / "work";
  std::string outside = tmp / "outside";
  // Members are initialised in declaration order, and Open() reads tmp and work, so dir has to
  // stay below both.
  WorkDir dir = Open();

  WorkDir Open() {
    // The folders must exist before WorkDir::Open, which fails on a missing one. echo ends its
    // line, so outside/file holds "secret\n".
    Sh(tmp.path(), "mkdir work outside && echo secret > outside/file");
    return WorkDir::Open(work).value();
  }
  void Shell(const std::string& cmd) { Sh(work, cmd); }
  // test -L looks at the entry itself, so a dangling link counts as well.
  bool IsLink(const std::string& rel) { return testutil::ShStatus(work, "test -L " + rel) == 0; }
  bool IsDir(const std::string& rel) {
    // test -d follows links and would accept a link to a folder; the second test rules that out.
    return testutil::ShStatus(work, "test -d " + rel + " && ! test -L " + rel) == 0;
  }
  // Builds the full expected text: Error("mkdir", "d", "not a directory") gives "mkdir <work>/d:
  // not a directory".
  std::string Error(const std::string& op, const std::string& rel, const std::string& why) {
    return op + " " + work + "/" + rel + ": " + why;
  }
};

TEST(WorkDirTest, OpenNamesTheFolderInItsError) {
  testutil::TempDir tmp;
  auto d = WorkDir::Open(tmp / "missing");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "open " + (tmp / "missing") + ": no such file or directory");
}

// An existing folder is a success even with kFail, which refuses just the link. kReplace extends
// to links alone: the plain file is still an error under it.
TEST(WorkDirTest, MakeDirNeverFollowsALink) {
  struct Case {
    std::string name;
    std::string setup;  // shell, in the work folder
    WorkDir::OnSymlink on_symlink;
    std::string want_error;  // empty: a plain folder afterwards
  } cases[] = {
      {"new", "", WorkDir::OnSymlink::kFail, ""},
      {"already a folder", "mkdir d && echo x > d/keep", WorkDir::OnSymlink::kFail, ""},
      {"link refused", "ln -s ../outside d", WorkDir::OnSymlink::kFail, "is a symbolic link"},
      {"link replaced", "ln -s ../outside d", WorkDir::OnSymlink::kReplace, ""},
      {"dangling link replaced", "ln -s ../outside/none d", WorkDir::OnSymlink::kReplace, ""},
      {"a file", "echo x > d", WorkDir::OnSymlink::kReplace, "not a directory"},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (!c.setup.empty()) rig.Shell(c.setup);
    auto st = rig.dir.MakeDir("d", c.on_symlink);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
      EXPECT_TRUE(rig.IsDir("d")) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), rig.Error("mkdir", "d", c.want_error)) << c.name;
    }
    // A folder made through the dangling link would be listed here as "none" beside "file".
    EXPECT_EQ(Sh(rig.outside, "ls -A"), "file") << c.name;
    EXPECT_EQ(ReadFile(rig.outside + "/file"), "secret\n") << c.name;
  }
}

// The new content must arrive as a new file under the name, not be written into the old one. The
// hard link case shows why: f and outside/file share one inode there, so writing in place would
// change the outside file too.
TEST(WorkDirTest, WriteFileReplacesWhateverStandsThere) {
  struct Case {
    std::string name;
    std::string setup;
  } cases[] = {
      {"nothing", ""},
      {"old file", "echo old > f && chmod 600 f"},
      {"symlink to an outside file", "ln -s ../outside/file f"},
      {"dangling symlink", "ln -s ../outside/new f"},
      {"hard link to an outside file", "ln ../outside/file f"},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (!c.setup.empty()) rig.Shell(c.setup);
    // The umask belongs to the whole process. It is pinned so the mode check does not depend on
    // the environment, and put back before an ASSERT can leave the test.
    mode_t old = umask(022);
    auto id = rig.dir.WriteFile("f", "fresh\n");
    umask(old);
    ASSERT_TRUE(id) << c.name << ": " << id.error().Message();
    // lstat, not stat: a symlink still standing at f must be seen as a link, not as its target.
    struct stat st;
    ASSERT_EQ(lstat((rig.work + "/f").c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    // In the "old file" case f had mode 600, so this also shows that the replaced file's mode is
    // not carried over.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << c.name;
    // The returned id must be that of the file now standing at f, since callers can compare it
    // with a later Lookup.
    EXPECT_EQ(*id, (FileId{st.st_dev, st.st_ino})) << c.name;
    EXPECT_EQ(ReadFile(rig.work + "/f"), "fresh\n") << c.name;
    EXPECT_EQ(ReadFile(rig.outside + "/file"), "secret\n") << c.name;
    EXPECT_FALSE(Exists(rig.outside + "/new")) << c.name;
    EXPECT_EQ(Sh(rig.work, "ls -A"), "f") << c.name << ": no temporary file stays";
  }
}

TEST(WorkDirTest, WriteFileErrors) {
  Rig rig;
  rig.Shell("ln -s ../outside sub && mkdir f");
  // A link as the last name is replaced, but a link in the folder part is refused, since the file
  // would land outside.
  auto through = rig.dir.WriteFile("sub/file", "x");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().Message(), rig.Error("open", "sub/file", "is a symbolic link"));
  EXPECT_EQ(ReadFile(rig.outside + "/file"), "secret\n");

  // The reason comes from the rename, the step that puts the finished file in place. By then a
  // temporary file has been written, so the listing below checks that the failure removed it.
  auto over_folder = rig.dir.WriteFile("f", "x");
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().Message(), rig.Error("rename", "f", "is a directory"));
  EXPECT_EQ(Sh(rig.work, "ls -A"), "f\nsub");

  auto missing = rig.dir.WriteFile("no/f", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), rig.Error("open", "no/f", "no such file or directory"));
}

// The expected operation separates two stages: a link or a missing entry fails at "open", while a
// folder, a fifo or an oversized file is turned down at "read". The fifo has no writer, so an open
// that waited for one would hang the test.
TEST(WorkDirTest, ReadFileTakesOnlyARegularFile) {
  struct Case {
    std::string name;
    std::string setup;
    std::string want;  // the content, or the error's reason after "<op> <path>: "
    std::string op;    // empty: success
  } cases[] = {
      {"regular", "printf 'abc' > f", "abc", ""},
      {"at the limit", "printf '0123456789' > f", "0123456789", ""},
      {"too large", "printf '0123456789x' > f", "larger than 10 bytes", "read"},
      {"symlink", "ln -s ../outside/file f", "is a symbolic link", "open"},
      {"folder", "mkdir f", "not a regular file", "read"},
      {"fifo", "mkfifo f", "not a regular file", "read"},
      {"missing", "", "no such file or directory", "open"},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (!c.setup.empty()) rig.Shell(c.setup);
    // The limit is inclusive: the 10 bytes of "0123456789" pass, and the 11 of "0123456789x" do
    // not.
    auto got = rig.dir.ReadFile("f", 10);
    if (c.op.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), rig.Error(c.op, "f", c.want)) << c.name;
    }
  }
  Rig rig;
  rig.Shell("ln -s ../outside sub");
  // The limit of 100 is well above the 7 bytes of "secret\n", so size cannot be the cause of the
  // refusal.
  auto through = rig.dir.ReadFile("sub/file", 100);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().Message(), rig.Error("open", "sub/file", "is a symbolic link"));
}

TEST(WorkDirTest, RemoveTakesAwayOnlyTheEntryItself) {
  struct Case {
    std::string name;
    std::string setup;
    // Whether something was removed; an absent entry or parent folder gives false, not an error.
    // Not looked at when an error is expected.
    bool want;
    std::string want_error;
  } cases[] = {
      {"file", "mkdir d && echo x > d/f", true, ""},
      {"symlink", "mkdir d && ln -s ../../outside/file d/f", true, ""},
      {"missing", "mkdir d", false, ""},
      {"missing folder", "", false, ""},
      {"a folder", "mkdir -p d/f/g", false, "is a directory"},
      {"through a linked folder", "ln -s ../outside d && ln -s file ../outside/f", false,
       "is a symbolic link"},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (!c.setup.empty()) rig.Shell(c.setup);
    // In the linked folder case outside/f exists, so following d would find something to remove;
    // the error shows that the folder part is checked first.
    auto got = rig.dir.Remove("d/f");
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
      EXPECT_FALSE(Exists(rig.work + "/d/f")) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), rig.Error("remove", "d/f", c.want_error)) << c.name;
    }
    EXPECT_EQ(ReadFile(rig.outside + "/file"), "secret\n") << c.name;
  }
}

TEST(WorkDirTest, RemoveDirOnlyWhenEmptyAndReal) {
  Rig rig;
  rig.Shell("mkdir empty full && echo x > full/f && ln -s ../outside link");
  // The first call removes the folder and says true; the second finds nothing and says false, as
  // Remove does for a missing entry.
  EXPECT_EQ(rig.dir.RemoveDir("empty").value(), true);
  EXPECT_EQ(rig.dir.RemoveDir("empty").value(), false);
  auto full = rig.dir.RemoveDir("full");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), rig.Error("rmdir", "full", "directory not empty"));
  // The link is judged as itself, not by the folder it points to, hence "not a directory", and it
  // must still stand afterwards.
  auto link = rig.dir.RemoveDir("link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), rig.Error("rmdir", "link", "not a directory"));
  EXPECT_TRUE(rig.IsLink("link"));
}

// Lookup has three outcomes: an id for an entry that is there, an empty optional for one known to
// be missing, and an error when the path cannot be judged.
TEST(WorkDirTest, LookupTellsMissingFromUnknown) {
  Rig rig;
  rig.Shell("mkdir d && ln -s ../outside/none d/dangling && ln -s ../outside linked && echo x > f");
  auto written = rig.dir.WriteFile("d/mine", "x");
  ASSERT_TRUE(written);
  EXPECT_EQ(rig.dir.Lookup("d/mine").value(), std::optional<FileId>(*written));
  EXPECT_EQ(rig.dir.Lookup("d/none").value(), std::optional<FileId>());
  // A missing parent folder settles the question too: x cannot exist, so this is empty and not an
  // error.
  EXPECT_EQ(rig.dir.Lookup("none/x").value(), std::optional<FileId>());
  auto dangling = rig.dir.Lookup("d/dangling");
  ASSERT_TRUE(dangling);
  EXPECT_TRUE(dangling->has_value()) << "a dangling link is there";
  struct Case {
    std::string rel;
    std::string want_error;
  } errors[] = {
      {"linked/file", rig.Error("lstat", "linked/file", "is a symbolic link")},
      {"f/x", rig.Error("lstat", "f/x", "not a directory")},
      {"../outside/file", rig.Error("lstat", "../outside/file", "invalid argument")},
      {"d//mine", rig.Error("lstat", "d//mine", "invalid argument")},
      {"./f", rig.Error("lstat", "./f", "invalid argument")},
  };
  // The last three paths are refused for their form: "..", an empty part and "." give "invalid
  // argument" although the entries they lead to exist.
  for (const auto& c : errors) {
    auto got = rig.dir.Lookup(c.rel);
    ASSERT_FALSE(got) << c.rel;
    EXPECT_EQ(got.error().Message(), c.want_error);
  }
}

}  // namespace
}  // namespace fsx
