/*
 * Gives tests temporary folders, file and shell helpers, a git repository with a local origin, and
 * a way to run a test without root's rights. Most helpers rest on Sh and ShStatus, which run a
 * command line through `sh -c`; Sh records a test failure if the command fails, ShStatus leaves
 * the exit code to the caller. Paths placed in command lines go through ShellQuote first. TempDir
 * and PrependPath undo their effect in their destructors, so they must live as long as the test
 * needs it.
 */
#include "testutil/testutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/subprocess.h"

namespace testutil {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/worker-test-XXXXXX";
  // mkdtemp replaces the XXXXXX inside tmpl itself, so the template must be a writable buffer.
  char* made = mkdtemp(tmpl.data());
  if (!made) abort();
  // Resolves symbolic links, so the path equals what a child process reports as its working
  // directory even if the temporary folder is reached through a link.
  path_ = fs::canonical(made).string();
}

TempDir::~TempDir() {
  // chmod first: unreadable folders left by a test would stop the removal.
  Sh("/", "chmod -R u+rwx " + ShellQuote(path_) + " 2>/dev/null; rm -rf " + ShellQuote(path_));
}

void WriteFile(const std::string& path, std::string_view content, int mode) {
  // Missing parent folders are created, so tests can write nested paths directly.
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  // Set after the stream has closed, so a mode without write permission cannot block the writing.
  // An explicit chmod also gives the exact mode, whatever the umask is.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened reads as an empty string, the same as an empty file; use Exists to
// tell them apart.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

bool AwaitFile(const std::string& path, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!Exists(path)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Trailing newlines are removed, so `id -u` yields a bare number. `out` may be null and is filled
// even if the command fails. A shell that could not be started gives 127, the code shells use for
// a command not found.
int ShStatus(const std::string& dir, const std::string& command, std::string* out) {
  base::ProcessSpec spec;
  spec.argv = {"sh", "-c", command};
  spec.cwd = dir;
  base::ProcessResult r = base::RunProcess(base::Context::Background(), spec);
  std::string o = r.out;
  while (!o.empty() && o.back() == '\n') o.pop_back();
  if (out) *out = o;
  return r.started ? r.exit_code : 127;
}

std::string Sh(const std::string& dir, const std::string& command) {
  base::ProcessSpec spec;
  spec.argv = {"sh", "-c", command};
  spec.cwd = dir;
  base::ProcessResult r = base::RunProcess(base::Context::Background(), spec);
  EXPECT_TRUE(r.ok()) << "command failed: " << command << "\n"
                      << r.err << (r.error ? r.error->Message() : "");
  std::string o = r.out;
  while (!o.empty() && o.back() == '\n') o.pop_back();
  return o;
}

// Ends with a pushed and fetched main, so origin/main resolves in the repo. Identity and signing
// are set locally, to keep the commit independent of the user's own git settings.
GitFixture::GitFixture() {
  repo = tmp / "repo";
  origin = tmp / "origin.git";
  Sh(tmp.path(),
     "git init -q --bare -b main origin.git && git init -q -b main repo && cd repo && "
     "git config user.email test@example.com && git config user.name Test && "
     "git config commit.gpgsign false && "
     "echo hello > README.md && git add README.md && git commit -q -m init && "
     "git remote add origin " + ShellQuote(origin) + " && git push -q -u origin main 2>/dev/null && "
     "git fetch -q origin");
}

PrependPath::PrependPath(const std::string& dir) {
  const char* p = getenv("PATH");
  old_ = p ? p : "";
  setenv("PATH", (dir + ":" + old_).c_str(), 1);
}

PrependPath::~PrependPath() { setenv("PATH", old_.c_str(), 1); }

void WriteHookedGit(const std::string& dir, const std::string& hooks) {
  // Looked up before the wrapper is written: if `dir` is already on PATH, a later lookup could
  // find the wrapper, which would then exec itself forever.
  const std::string real = Sh("/", "command -v git");
  // The loop takes each argument off the front and puts it back at the end, so after one pass they
  // stand in their old order. Only core.hooksPath=/dev/null is changed, to point at `hooks`.
  WriteFile(dir + "/git",
            "#!/bin/sh\n"
            "for a do\n"
            "  shift\n"
            "  [ \"$a\" = core.hooksPath=/dev/null ] && a=core.hooksPath=" + ShellQuote(hooks) + "\n"
            "  set -- \"$@\" \"$a\"\n"
            "done\n"
            "exec " + ShellQuote(real) + " \"$@\"\n",
            0755);
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, a quote
    // added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out += "'";
  return out;
}

void WatchedOutput::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  buf_.append(bytes);
  cv_.notify_all();
}

// Counts over everything written so far, so text that arrived before the call counts too. Returns
// false if 60 seconds pass first.
bool WatchedOutput::Await(const std::string& text, size_t times) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return Count(text) >= times; });
}

std::string WatchedOutput::Str() {
  std::lock_guard lock(mu_);
  return buf_;
}

// Takes no lock, as Await calls it with mu_ already held. Matches may overlap: "aa" occurs twice
// in "aaa".
size_t WatchedOutput::Count(const std::string& text) const {
  size_t n = 0;
  for (size_t at = buf_.find(text); at != std::string::npos; at = buf_.find(text, at + 1)) ++n;
  return n;
}

std::vector<std::string> OrdinaryUser::Wrapper() const {
  // Clearing the supplementary groups matters because root's groups could still grant access. The
  // closing "--" keeps setpriv from reading the program's own options.
  return {"setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups", "--"};
}

std::optional<OrdinaryUser> OrdinaryUserForRoot() {
  if (geteuid() != 0) return std::nullopt;
  OrdinaryUser user;
  if (ShStatus("/", "command -v setpriv >/dev/null && id -u nobody", &user.uid) != 0 ||
      ShStatus("/", "id -g nobody", &user.gid) != 0)
    return std::nullopt;
  return user;
}

// Skips the test by default, but fails it where the environment variable is exactly "1", so a
// setup meant to cover these tests cannot pass over them silently.
void CannotRunUnprivileged(const std::string& why) {
  const char* required = getenv("ZUV_REQUIRE_UNPRIVILEGED");
  if (required && std::string_view(required) == "1") {
    ADD_FAILURE() << why << " (required here: ZUV_REQUIRE_UNPRIVILEGED=1)";
    return;
  }
  [&] { GTEST_SKIP() << why; }();
}

namespace {

std::string ShellWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + ShellQuote(w);
  return out;
}

}  // namespace

// True means the caller should go on with its test body. False means the outcome is already
// recorded and the caller must return. As root, the current test is run again as nobody in a child
// process; there the effective uid is not 0, so the child takes the first return and runs the
// body.
bool RunsUnprivileged() {
  if (geteuid() != 0) return true;
  std::optional<OrdinaryUser> user = OrdinaryUserForRoot();
  if (!user) {
    CannotRunUnprivileged("running as root without setpriv or a user nobody, and permission "
                          "bits do not stop root");
    return false;
  }
  std::error_code ec;
  const std::string program = fs::read_symlink("/proc/self/exe", ec).string();
  std::vector<std::string> wrapper = user->Wrapper();
  // Tried as nobody, because a folder on the way to the binary may be closed to that user.
  if (ec || ShStatus("/", ShellWords(wrapper) + " test -x " + ShellQuote(program)) != 0) {
    CannotRunUnprivileged("the user nobody cannot run " + program + ", to run this test as nobody");
    return false;
  }
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  base::ProcessSpec spec;
  spec.argv = wrapper;
  // The filter limits the child to this one test. Without colour codes, the result tag and the
  // test name stay adjacent for the searches below.
  spec.argv.insert(spec.argv.end(), {program, "--gtest_filter=" + name, "--gtest_color=no"});
  spec.cwd = "/";
  base::ProcessResult r = base::RunProcess(base::Context::Background(), spec);
  const std::string said = r.out + r.err;
  // Looked for first, because a skipped test also exits with success. The OK line is required
  // besides the exit code, since a filter that matches no test can succeed too. GTEST_SKIP returns
  // from a void function, hence the lambda inside this bool one.
  if (said.find("[  SKIPPED ] " + name) != std::string::npos)
    [&] { GTEST_SKIP() << "as the user nobody:\n" << said; }();
  else if (!r.ok() || said.find("[       OK ] " + name) == std::string::npos)
    ADD_FAILURE() << "as the user nobody (uid " << user->uid << "):\n" << said;
  return false;
}

}  // namespace testutil
