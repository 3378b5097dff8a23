#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/path.h"
#include "gitx/git.h"

namespace gitx {

namespace {

std::mutex worktreeMu;
std::string shared_lock_file;         // guarded by worktreeMu
thread_local bool holds_lock = false;  // this thread is inside WithWorktreeLock

// Blocks until this process holds an flock on `path`; the descriptor holds it.
base::Result<int> LockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::Fail(base::Error::Format("open {}: {}", path, base::ErrnoText(errno)));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return base::Fail(base::Error::Format("lock {}: {}", path, base::ErrnoText(err)));
  }
  return fd;
}

}  // namespace

void ShareWorktreeLock(std::string lock_file_path) {
  std::lock_guard lock(worktreeMu);
  shared_lock_file = std::move(lock_file_path);
}

bool HoldsWorktreeLock() { return holds_lock; }

base::Status WithWorktreeLock(const std::function<base::Status()>& fn) {
  if (holds_lock)
    return base::Fail(base::Error("the worktree lock is already held by this thread"));
  std::lock_guard lock(worktreeMu);
  int fd = -1;
  if (!shared_lock_file.empty()) fd = TRY(LockFile(shared_lock_file));
  holds_lock = true;
  base::Status st = fn();
  holds_lock = false;
  if (fd >= 0) ::close(fd);  // releases the flock
  return st;
}

std::string worktreesDir(const std::string& root) {
  // Cleaned first so that "/a/repo/" is still the repository "repo" in "/a".
  const std::filesystem::path clean = base::CleanPath(root);
  const std::string parent = clean.has_parent_path() ? clean.parent_path().string() : ".";
  return base::JoinPath(parent, clean.filename().string() + "-worktrees");
}

std::string WorktreePath(const std::string& root, const std::string& id) {
  return base::JoinPath(worktreesDir(root), id);
}

}  // namespace gitx
