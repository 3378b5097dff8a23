#include "base/path.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace base {

namespace {

Error MkdirError(const std::string& path, int err) {
  return Error::Format("mkdir {}: {}", path, ErrnoText(err));
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One folder of the chain: made if missing, accepted if a folder (also one
// that a racing caller just made), refused if something else is there.
Status MakeOne(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(MkdirError(path, ENOTDIR));
  }
  if (mkdir(path.c_str(), 0755) == 0) return {};
  int err = errno;
  if (err == EEXIST && IsDir(path)) return {};
  return Fail(MkdirError(path, err));
}

}  // namespace

std::string ErrnoText(int err) {
  std::string s = strerror(err);
  // "No such file…" → "no such file…", but leave acronyms alone.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string CleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

namespace {
bool SameFile(const char* a, const char* b) {
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}
}  // namespace

Result<std::string> Getwd() {
  const char* pwd = std::getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/' && SameFile(pwd, ".")) return std::string(pwd);
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail("getwd: " + ErrnoText(errno));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

Result<std::string> AbsPath(std::string_view p) {
  if (!p.empty() && p[0] == '/') return CleanPath(p);
  std::string wd = TRY(Getwd());
  return JoinPath(wd, p);
}

std::string AbsOr(std::string_view p) {
  auto abs = AbsPath(p);
  return abs ? *abs : std::string(p);
}

Status EnsureDir(const std::string& path) {
  if (path.empty()) return Fail(MkdirError(path, ENOENT));
  if (IsDir(path)) return {};
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    std::string prefix = path.substr(0, pos);
    // Doubled or trailing separators name the same folder again.
    if (!prefix.empty() && prefix.back() != '/') TRY(MakeOne(prefix));
    if (pos == std::string::npos) return {};
  }
}

}  // namespace base
