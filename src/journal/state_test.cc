/*
 * Checks where the state folder is placed, how the run lock is taken, refused, waited for and
 * released, and how branch prefixes are recorded. The tests work on real temporary folders,
 * symlinks and git repositories, and compare whole error messages, so rewording one in state.cc
 * means changing it here too. Competing runs are played within this one process, by a second call
 * or by a thread, which is why the expected pid is the test's own.
 */
#include "journal/state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "testutil/testutil.h"

namespace journal {
namespace {

using base::Context;

using testutil::WatchedOutput;

TEST(StateDirTest, CommonDirOfTheRepositoryOrTheFolderInPlace) {
  testutil::GitFixture fx;
  // A linked worktree has a root of its own but shares the repository's common git directory, so
  // both roots must give one state folder, and with it one lock.
  testutil::Sh(fx.repo, "git worktree add -q ../wt");
  for (const std::string& root : {fx.repo, fx.tmp / "wt"}) {
    auto dir = StateDir(Context::Background(), root, false);
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_EQ(*dir, fx.repo + "/.git/zuv");
  }
  EXPECT_FALSE(StateDir(Context::Background(), fx.tmp / "nowhere", false));
}

// In place, the state stays out of the folder, where the agents write.
TEST(StateDirTest, InPlaceItIsOutsideTheFolder) {
  testutil::TempDir state;
  const char* home = getenv("HOME");
  // The value is copied because the setenv calls below may invalidate the pointer getenv returned.
  const std::string saved_home = home ? home : "";
  setenv("XDG_STATE_HOME", state.path().c_str(), 1);
  auto a = StateDir(Context::Background(), "/some/folder", true);
  // The trailing slash must not matter: the path is cleaned before it is hashed, so both spellings
  // give one digest.
  auto b = StateDir(Context::Background(), "/some/folder/", true);
  auto other = StateDir(Context::Background(), "/some/other", true);
  ASSERT_TRUE(a && b && other);
  EXPECT_TRUE(a->starts_with(state / "worker/in-place/")) << *a;
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *other);
  // Only the parent of the digest folder is expected to exist, since the digest folder itself is
  // left for RunLock::Take to create.
  EXPECT_TRUE(testutil::Exists(state / "worker/in-place"));

  // XDG_STATE_HOME wins over HOME when both are set, so it has to go before the fallback can be
  // seen.
  unsetenv("XDG_STATE_HOME");
  setenv("HOME", state.path().c_str(), 1);
  EXPECT_TRUE(StateDir(Context::Background(), "/some/folder", true)
                  ->starts_with(state / ".local/state/worker/in-place/"));
  unsetenv("HOME");
  auto none = StateDir(Context::Background(), "/some/folder", true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "in place, the worker keeps its state outside the folder, under $XDG_STATE_HOME or "
            "$HOME/.local/state: set one of them");
  // The environment belongs to the whole process, so later tests would otherwise run without HOME.
  if (home) setenv("HOME", saved_home.c_str(), 1);
}

// The exact content WritePid leaves in the lock file: the pid in decimal and one line break.
std::string PidLine() { return std::to_string(getpid()) + "\n"; }

TEST(RunLockTest, SecondTakerIsRefusedWithTheHoldersPid) {
  testutil::TempDir folder;
  const std::string state = folder / ".zuv";
  base::StringOutput log;
  {
    auto first = RunLock::Take(Context::Background(), state, false, log);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(testutil::ReadFile(state + "/run.pid"), PidLine());

    // flock counts each opening of the file apart, so a second taker in
    // this process meets the first as another run would.
    auto second = RunLock::Take(Context::Background(), state, false, log);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(),
              "another run (pid " + std::to_string(getpid()) + ") is already working here (lock " +
                  state + "/run.pid) — let it finish, or wait for it with --wait-for-lock");
  }
  // Released, and no pid left behind for a run that is over.
  EXPECT_EQ(testutil::ReadFile(state + "/run.pid"), "");
  // The file still exists at this point, so this also shows that the flock decides and not the
  // file's presence. The temporary lock is released at the end of the statement.
  EXPECT_TRUE(RunLock::Take(Context::Background(), state, false, log));
  // Take writes to the log only when it waits; a refusal is reported through the returned error
  // alone.
  EXPECT_EQ(log.Str(), "");
}

TEST(RunLockTest, WaiterTakesTheLockWhenTheHolderLetsGo) {
  testutil::TempDir folder;
  const std::string state = folder / ".zuv";
  base::StringOutput quiet;
  // Held in an optional so that the test can destroy the lock, and thereby release it, at a moment
  // it chooses.
  auto first = std::make_optional(*RunLock::Take(Context::Background(), state, false, quiet));

  WatchedOutput log;
  auto waiter = std::async(std::launch::async, [&] {
    auto lock = RunLock::Take(Context::Background(), state, true, log);
    return lock ? std::string("taken") : lock.error().Message();
  });
  // Once this message is out, the waiter has tried the lock and found it held, so the release
  // below cannot come before its first try.
  ASSERT_TRUE(log.Await("waiting for another run (pid " + std::to_string(getpid()) + ")"));
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The waiter is not signalled by this; it finds the lock free on its next try, after a pause of
  // at most 200 ms.
  first.reset();
  EXPECT_EQ(waiter.get(), "taken");
  // Comparing the whole log shows that the message is written once, however many tries the wait
  // took.
  EXPECT_EQ(log.Str(), "waiting for another run (pid " + std::to_string(getpid()) +
                           ") to finish (lock " + state + "/run.pid)\n");
}

TEST(RunLockTest, WaitEndsWithTheContext) {
  testutil::TempDir folder;
  base::StringOutput log;
  auto first = RunLock::Take(Context::Background(), folder / ".zuv", false, log);
  ASSERT_TRUE(first);
  Context ctx = Context::Background().WithCancel();
  auto waiter = std::async(std::launch::async, [&] {
    auto lock = RunLock::Take(ctx, folder / ".zuv", true, log);
    return lock ? std::string("taken") : lock.error().Message();
  });
  // The cancel may land before the waiter's first try or during its pause. Both end alike, because
  // Take looks at the context after each failed try and the first lock is held throughout.
  ctx.Cancel();
  EXPECT_EQ(waiter.get(), "context canceled");
}

// A link where the state folder belongs is refused, and one where the
// lock file belongs removed as a link; their targets stay untouched.
TEST(RunLockTest, AStateFolderLinkIsRefused) {
  testutil::TempDir tmp;
  // The link's target is a usable folder with a lock file in it, so following the link would
  // succeed and overwrite this text with a pid.
  testutil::WriteFile(tmp / "elsewhere/run.pid", "theirs\n");
  testutil::Sh(tmp.path(), "mkdir folder && ln -s ../elsewhere folder/.zuv");
  base::StringOutput log;
  auto lock = RunLock::Take(Context::Background(), tmp / "folder/.zuv", false, log);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().Message(),
            "the worker's state folder " + (tmp / "folder/.zuv") +
                " is a symbolic link; remove it (the worker never follows one there)");
  EXPECT_EQ(testutil::ReadFile(tmp / "elsewhere/run.pid"), "theirs\n");
}

// Unlike a linked state folder, a linked lock file does not stop the run: the link is removed and
// a regular file is created in its place, so Take succeeds in both cases.
TEST(RunLockTest, SymlinksAreNeverFollowed) {
  struct Case {
    const char* name;
    const char* prepare;  // run in the folder, beside "elsewhere"
  } cases[] = {
      {"lock file is a link", "mkdir .zuv && ln -s ../../elsewhere/run.pid .zuv/run.pid"},
      {"lock file is a dangling link", "mkdir .zuv && ln -s ../../elsewhere/new .zuv/run.pid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    testutil::WriteFile(tmp / "elsewhere/run.pid", "theirs\n");
    testutil::Sh(tmp.path(), "mkdir folder && cd folder && " + std::string(c.prepare));
    base::StringOutput log;
    auto lock = RunLock::Take(Context::Background(), tmp / "folder/.zuv", false, log);
    ASSERT_TRUE(lock) << lock.error().Message();
    EXPECT_EQ(testutil::Sh(tmp.path(), "find folder elsewhere -type l"), "");
    EXPECT_EQ(testutil::ReadFile(tmp / "folder/.zuv/run.pid"), PidLine());
    EXPECT_EQ(testutil::ReadFile(tmp / "elsewhere/run.pid"), "theirs\n");
    // This matters for the dangling link: opening through it with O_CREAT would have created the
    // missing target.
    EXPECT_FALSE(testutil::Exists(tmp / "elsewhere/new"));
  }
}

TEST(RunLockTest, NotAFolderOrNotAFile) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "a/.zuv", "a file\n");
  // A FIFO can be opened like a file, and the lock file is opened with O_NONBLOCK, so it is the
  // file type check after the open that refuses it.
  testutil::Sh(tmp.path(), "mkdir -p b/.zuv && mkfifo b/.zuv/run.pid");
  base::StringOutput log;
  auto a = RunLock::Take(Context::Background(), tmp / "a/.zuv", false, log);
  ASSERT_FALSE(a);
  // The failed mkdir is passed over because the name exists; opening it as a directory then fails,
  // and as it is no symlink the general error is given.
  EXPECT_EQ(a.error().Message(), "run lock: open " + tmp / "a/.zuv" + ": not a directory");
  auto b = RunLock::Take(Context::Background(), tmp / "b/.zuv", false, log);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "run lock: " + tmp / "b/.zuv/run.pid" + " is not a regular file");
  // Only the last part of the path is created, so a missing parent is an error that names the
  // parent.
  auto c = RunLock::Take(Context::Background(), tmp / "missing/.zuv", false, log);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "run lock: open " + tmp / "missing" + ": no such file or directory");
}

// Each prefix once, in the order first recorded; a link at the file, or in
// the state folder's place, is refused and never followed.
TEST(BranchPrefixesTest, RecordedOnceEachAndNeverThroughALink) {
  testutil::TempDir tmp;
  const std::string dir = tmp / "common/zuv";
  testutil::Sh(tmp.path(), "mkdir common");
  // Neither the state folder nor the list exists yet, which reads as an empty list and not as a
  // failure.
  auto none = BranchPrefixes(dir);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  // The first call also creates the state folder. The repeated prefix and the empty one must
  // report success while leaving the list as it was.
  for (const char* p : {"zuv/", "brelvin/", "zuv/", ""}) ASSERT_TRUE(RecordBranchPrefix(dir, p));
  auto got = BranchPrefixes(dir);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{"zuv/", "brelvin/"}));

  testutil::WriteFile(tmp / "elsewhere/list", "main\n");
  testutil::Sh(dir, "rm branch-prefixes && ln -s ../../elsewhere/list branch-prefixes");
  auto linked = BranchPrefixes(dir);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "open " + dir + "/branch-prefixes: is a symbolic link");
  // Recording reads the existing list first, so it fails on the link before it gets to writing.
  ASSERT_FALSE(RecordBranchPrefix(dir, "x/"));
  EXPECT_EQ(testutil::ReadFile(tmp / "elsewhere/list"), "main\n");

  // Now the link is one level up, at the folder, while the file name below it is an ordinary one.
  testutil::Sh(tmp.path(), "rm -r common/zuv && ln -s ../elsewhere common/zuv");
  auto folder = BranchPrefixes(dir);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "lstat " + dir + "/branch-prefixes: is a symbolic link");
  ASSERT_FALSE(RecordBranchPrefix(dir, "x/"));
  // A write that went through the folder link would have left a branch-prefixes file beside the
  // list.
  EXPECT_EQ(testutil::Sh(tmp.path(), "ls elsewhere"), "list");
}

}  // namespace
}  // namespace journal
