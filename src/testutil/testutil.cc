#include "testutil/testutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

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
  char* made = mkdtemp(tmpl.data());
  if (!made) abort();
  path_ = fs::canonical(made).string();
}

TempDir::~TempDir() {
  // chmod first: unreadable folders left by a test would stop the removal.
  Sh("/", "chmod -R u+rwx " + ShellQuote(path_) + " 2>/dev/null; rm -rf " + ShellQuote(path_));
}

void WriteFile(const std::string& path, std::string_view content, int mode) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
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
  EXPECT_TRUE(r.ok()) << "command failed: " << command << "\n" << r.err
                      << (r.error ? r.error->message() : "");
  std::string o = r.out;
  while (!o.empty() && o.back() == '\n') o.pop_back();
  return o;
}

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
  const std::string real = Sh("/", "command -v git");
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
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out += "'";
  return out;
}

}  // namespace testutil
