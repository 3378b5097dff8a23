// testutil/ — fixtures for tests with real processes, folders and git
// repositories.
//
// Fixtures for tests that use real processes: temporary folders, files,
// shell commands, and git repositories with a local bare origin.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/output.h"

namespace testutil {

// A fresh folder under $TMPDIR (realpath'd), removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Writes a file, creating its folders; `mode` applies to the file.
void WriteFile(const std::string& path, std::string_view content, int mode = 0644);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// Waits for a file that a child process writes to say it got somewhere
// (a pid file, a marker from a hook); false when it did not appear within
// `limit`. Checks every few milliseconds: the file appearing is the event.
bool AwaitFile(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Runs `command` with sh in `dir`; fails the test unless it exits 0.
// Returns stdout with trailing line feeds removed.
std::string Sh(const std::string& dir, const std::string& command);
// The same, returning the exit code instead of failing.
int ShStatus(const std::string& dir, const std::string& command, std::string* out = nullptr);

// A git repository at <tmp>/repo whose "origin" is the bare <tmp>/origin.git,
// with one commit (README.md) on main pushed there, and a committer identity.
struct GitFixture {
  TempDir tmp;
  std::string repo;
  std::string origin;
  GitFixture();
};

// Puts `dir` in front of PATH for the life of the object.
class PrependPath {
 public:
  explicit PrependPath(const std::string& dir);
  ~PrependPath();

 private:
  std::string old_;
};

// Writes <dir>/git: the real git, but with the hooks in `hooks` run even
// where the worker turns hooks off, so that a test can hold git in the
// middle of a command with a hook. Put `dir` first on PATH to use it.
void WriteHookedGit(const std::string& dir, const std::string& hooks);

// The quoted form of `s` for a POSIX shell.
std::string ShellQuote(std::string_view s);

// Collects what is written and lets a test wait for a text to show up.
class WatchedOutput : public base::Output {
 public:
  void Write(std::string_view bytes) override;
  // True when `text` appeared `times` times within a minute.
  bool Await(const std::string& text, size_t times = 1);
  std::string Str();

 private:
  size_t Count(const std::string& text) const;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
};

// Permission bits do not stop root, and the suite runs as root in CI: tests
// of what they refuse run as an ordinary user there, the user nobody, through
// setpriv (util-linux).
struct OrdinaryUser {
  std::string uid;
  std::string gid;
  // The command line prefix that runs a program as this user, with no
  // supplementary groups.
  std::vector<std::string> Wrapper() const;
};

// The user nobody when this process is root and setpriv is there; nullopt
// otherwise (not root: nothing to change; or no means to).
std::optional<OrdinaryUser> OrdinaryUserForRoot();

// Marks the current test as unable to run for `why`: skipped, or failed
// where tests that need an ordinary user are required
// (ZUV_REQUIRE_UNPRIVILEGED=1, as CI sets it). The test should then return.
void CannotRunUnprivileged(const std::string& why);

// For a test of what permission bits refuse. True when the test is to go on
// in this process, which then is not root. As root, the test program runs
// this very test again as the ordinary user, in a child, and false is
// returned: the child's failures or skip are the test's. Where that cannot
// be done, see CannotRunUnprivileged. Use: if (!RunsUnprivileged()) return;
bool RunsUnprivileged();

}  // namespace testutil
