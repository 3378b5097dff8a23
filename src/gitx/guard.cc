#include "gitx/guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string_view>

#include "base/strings.h"
#include "gitx/owned.h"

namespace gitx {

namespace {

// Files past this size are hashed by their first bytes and their size: a
// hook or config that large is still caught by the size.
constexpr size_t kReadMax = 8 << 20;

// A file's content, or a link's target, read without following links, a
// marker for anything else or nothing there; with `meta`, its mode and size
// after the content.
std::string Contents(const std::string& path, bool meta = true) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "\x01missing";
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return "\x01link:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  if (!S_ISREG(st.st_mode)) return "\x01kind:" + std::to_string(st.st_mode & S_IFMT);
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "\x01unreadable";
  std::string data;
  char buf[65536];
  for (ssize_t n; data.size() < kReadMax && (n = read(fd, buf, sizeof buf)) > 0;)
    data.append(buf, static_cast<size_t>(n));
  close(fd);
  // Mode bits matter too: a hook that becomes executable starts to run.
  if (!meta) return data;
  return data + "\x01mode:" + std::to_string(st.st_mode) + ":" + std::to_string(st.st_size);
}

// Whether a config line starts a section, and whether it is a branch one.
// Branch sections hold upstreams (and the like) that other nodes write; a
// header with a key on its own line after it is read as a plain line.
enum class Line { kPlain, kBranchHeader, kOtherHeader };
Line Classify(std::string_view line) {
  line = base::TrimUnicodeSpace(line);
  if (!line.starts_with('[')) return Line::kPlain;
  size_t close = line.find(']');
  if (close == std::string_view::npos) return Line::kPlain;
  std::string_view rest = base::TrimUnicodeSpace(line.substr(close + 1));
  if (!rest.empty() && rest[0] != '#' && rest[0] != ';') return Line::kPlain;
  std::string_view name = line.substr(1, close - 1);
  std::string lower;
  for (char c : name.substr(0, 7)) lower.push_back(static_cast<char>(c | 0x20));
  const bool branch = name.size() > 7 && (lower == "branch " || lower == "branch.");
  return branch ? Line::kBranchHeader : Line::kOtherHeader;
}

std::string ConfigWithoutBranches(const std::string& text) {
  std::string kept;
  bool in_branch = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    Line kind = Classify(line);
    if (kind != Line::kPlain) in_branch = kind == Line::kBranchHeader;
    if (!in_branch) {
      kept.append(line);
      kept.push_back('\n');
    }
    start = end + 1;
  }
  return kept;
}

// What a loose ref names (a packed one is the same ref).
std::string RefTarget(std::string_view contents) {
  return std::string(base::TrimUnicodeSpace(contents.substr(0, contents.find('\x01'))));
}

// Every file under `rel` (a folder of `common`), walked without following
// links and without recursion, each hashed under its relative path; those
// `skip` names are left out. Refs count by what they name alone.
void AddTree(const std::string& common, const std::string& rel, bool refs,
             const std::function<bool(std::string_view)>& skip, Fingerprint& fp) {
  std::vector<std::string> todo = {rel};
  while (!todo.empty()) {
    std::string dir = std::move(todo.back());
    todo.pop_back();
    DIR* d = opendir((common + "/" + dir).c_str());
    if (d == nullptr) continue;
    while (dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string child = dir + "/" + std::string(name);
      // A ref's lock file is git's own, there only while another node's git
      // updates that ref.
      if (refs && name.ends_with(".lock")) continue;
      if (skip && skip(child)) continue;
      struct stat st;
      if (lstat((common + "/" + child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // Folders come and go with the refs in them: only files count.
        todo.push_back(std::move(child));
      } else {
        const std::string contents = Contents(common + "/" + child);
        fp[child] = base::Fnv1a(refs ? RefTarget(contents) : contents);
      }
    }
    closedir(d);
  }
}

// Whether `ref` is an ownership mark the run may move.
bool RunsMark(std::string_view ref, const std::optional<std::set<std::string>>& run_branches) {
  if (!ref.starts_with(kOwnedRefPrefix)) return false;
  return !run_branches || run_branches->count(std::string(ref.substr(kOwnedRefPrefix.size())));
}

// The guarded refs that are packed and not also loose (the loose one wins).
void AddPackedRefs(const std::string& common,
                   const std::optional<std::set<std::string>>& run_branches, Fingerprint& fp) {
  const std::string text = Contents(common + "/packed-refs");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    size_t space = line.find(' ');
    if (space != std::string_view::npos && !line.starts_with('#') && !line.starts_with('^')) {
      std::string_view ref = line.substr(space + 1);
      if (ref.starts_with("refs/replace/") ||
          (ref.starts_with("refs/zuv/") && !RunsMark(ref, run_branches)))
        fp.emplace(std::string(ref), base::Fnv1a(line.substr(0, space)));
    }
    start = end + 1;
  }
}

void AddCommon(const std::string& common,
               const std::optional<std::set<std::string>>& run_branches, Fingerprint& fp) {
  // Its size changes with the branch sections left out: only the rest counts.
  fp["config"] = base::Fnv1a(ConfigWithoutBranches(Contents(common + "/config", false)));
  for (const char* rel : {"hooks", "info", "refs/replace"}) {
    fp["folder " + std::string(rel)] = base::Fnv1a(Contents(common + "/" + rel));
    AddTree(common, rel, std::string_view(rel).starts_with("refs/"), nullptr, fp);
  }
  AddTree(common, "refs/zuv", true,
          [&run_branches](std::string_view ref) { return RunsMark(ref, run_branches); },
          fp);
  AddPackedRefs(common, run_branches, fp);
}

}  // namespace

Fingerprint TakeFingerprint(const GuardedPlaces& places) {
  Fingerprint fp;
  const std::string& common = places.common;
  if (!common.empty()) AddCommon(common, places.run_branches, fp);
  if (!places.admin.empty())
    for (const char* name : {"HEAD", "commondir", "gitdir", "config.worktree"})
      fp["worktree " + std::string(name)] = base::Fnv1a(Contents(places.admin + "/" + name));
  if (!places.worktree.empty()) fp["worktree .git"] = base::Fnv1a(Contents(places.worktree + "/.git"));
  return fp;
}

std::vector<std::string> FingerprintChanges(const Fingerprint& before, const Fingerprint& after) {
  std::vector<std::string> changed;
  for (const auto& [name, hash] : before) {
    auto it = after.find(name);
    if (it == after.end() || it->second != hash) changed.push_back(name);
  }
  for (const auto& [name, hash] : after)
    if (!before.count(name)) changed.push_back(name);
  return changed;
}

}  // namespace gitx
