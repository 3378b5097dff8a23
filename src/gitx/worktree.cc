#include <mutex>

#include "base/path.h"
#include "gitx/git.h"

namespace gitx {

namespace {

std::mutex worktreeMu;

}  // namespace

base::Status WithWorktreeLock(const std::function<base::Status()>& fn) {
  std::lock_guard lock(worktreeMu);
  return fn();
}

std::string worktreesDir(const std::string& root) {
  // Cleaned first so that "/a/repo/" is still the repository "repo" in "/a".
  std::string clean = base::CleanPath(root);
  size_t slash = clean.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : clean.substr(0, slash);
  std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  return base::JoinPath(parent, name + "-worktrees");
}

std::string WorktreePath(const std::string& root, const std::string& id) {
  return base::JoinPath(worktreesDir(root), id);
}

}  // namespace gitx
