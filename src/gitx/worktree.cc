#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>

#include "gitx/git.h"

namespace gitx {

namespace {

std::mutex worktreeMu;

std::string errnoText(int err) {
  std::string s = strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

base::Error mkdirError(const std::string& path, int err) {
  return base::Error::Format("mkdir {}: {}", path, errnoText(err));
}

bool isDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One folder of the chain: made if missing, accepted if a folder (also one
// that a racing caller just made), refused if something else is there.
base::Status makeOne(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(mkdirError(path, ENOTDIR));
  }
  if (mkdir(path.c_str(), 0755) == 0) return {};
  int err = errno;
  if (err == EEXIST && isDir(path)) return {};
  return base::Fail(mkdirError(path, err));
}

// Lexical clean: no doubled separators, no "." elements, ".." folded where
// it can be, no trailing separator; "." for nothing at all.
std::string cleanPath(const std::string& path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(elem);
      continue;
    }
    parts.push_back(std::move(elem));
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(const std::string& a, const std::string& b) { return cleanPath(a + "/" + b); }

}  // namespace

base::Status WithWorktreeLock(const std::function<base::Status()>& fn) {
  std::lock_guard lock(worktreeMu);
  return fn();
}

base::Status EnsureDir(const std::string& path) {
  if (path.empty()) return base::Fail(mkdirError(path, ENOENT));
  if (isDir(path)) return {};
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    std::string prefix = path.substr(0, pos);
    // Doubled or trailing separators name the same folder again.
    if (!prefix.empty() && prefix.back() != '/') TRY(makeOne(prefix));
    if (pos == std::string::npos) return {};
  }
}

std::string worktreesDir(const std::string& root) {
  // Cleaned first so that "/a/repo/" is still the repository "repo" in "/a".
  std::string clean = cleanPath(root);
  size_t slash = clean.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : clean.substr(0, slash);
  std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  return joinPath(parent, name + "-worktrees");
}

std::string WorktreePath(const std::string& root, const std::string& id) {
  return joinPath(worktreesDir(root), id);
}

}  // namespace gitx
