/*
 * Brings paths of the main checkout into a worktree as links or copies, and works out the setup
 * key, slots, variables and shortened output for a node's commands. PlaceWorktreeFiles checks each
 * wanted path for links, absence and branch files, then keeps what already stands there or clears
 * it and makes it anew. The path helpers look with lstat, so a symbolic link is seen as itself.
 * Only SlotPool keeps state between calls, under its mutex; the rest works from its arguments and
 * the disk.
 */
#include "node/prep.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/path.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "model/model.h"

namespace node {

namespace {

enum class Kind { kMissing, kLink, kFile, kDir, kOther };

// Uses lstat, so a link is reported as a link even when its target is a folder or is gone. Any
// lstat failure counts as kMissing.
Kind KindOf(const std::string& path, struct stat* st = nullptr) {
  struct stat own;
  if (!st) st = &own;
  if (::lstat(path.c_str(), st) != 0) return Kind::kMissing;
  if (S_ISLNK(st->st_mode)) return Kind::kLink;
  if (S_ISREG(st->st_mode)) return Kind::kFile;
  if (S_ISDIR(st->st_mode)) return Kind::kDir;
  return Kind::kOther;
}

// The folders on the way from `base` to `rel`, `base` itself left out,
// nearest it first.
std::vector<std::string> FoldersOnTheWay(const std::string& base, const std::string& rel) {
  std::vector<std::string> out;
  std::string at = base;
  const std::vector<std::string> parts = base::Split(rel, '/');
  // The last part is the path itself and is left out: base /wt with conf/local.json gives
  // /wt/conf, and .env gives nothing.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == ".") continue;
    at += "/" + parts[i];
    out.push_back(at);
  }
  return out;
}

// Whether a folder on the way from `base` to `rel` is a link (or no folder).
bool LinkOnTheWay(const std::string& base, const std::string& rel) {
  for (const std::string& at : FoldersOnTheWay(base, rel)) {
    Kind k = KindOf(at);
    // A missing folder passes, since MakeParents can create it as a real one; a link or a file
    // does not.
    if (k != Kind::kDir && k != Kind::kMissing) return true;
  }
  return false;
}

// Makes the folders above `rel` in `base`, none of them through a link.
base::Status MakeParents(const std::string& base, const std::string& rel) {
  for (const std::string& at : FoldersOnTheWay(base, rel)) {
    Kind k = KindOf(at);
    if (k == Kind::kDir) continue;
    // mkdir is tried only when the name is free, so errno is used only after mkdir failed.
    if (k != Kind::kMissing || ::mkdir(at.c_str(), 0755) != 0)
      return base::Fail(base::Error::Format("make folder {}: {}", at,
                                            k == Kind::kMissing ? base::ErrnoText(errno)
                                                                : "not a folder"));
  }
  return {};
}

// One file's bytes: shared with the original where the filesystem can
// (a clone), else copied; never a hard link, whose writes would reach the
// main checkout.
base::Status CopyFile(const std::string& from, const std::string& to, const struct stat& st) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return base::Fail(base::Error::Format("open {}: {}", from, base::ErrnoText(errno)));
  base::ScopeGuard close_in([&] { ::close(in); });
  // O_EXCL fails on anything that already has this name, so an old copy must be cleared first.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   st.st_mode & 07777);
  if (out < 0) return base::Fail(base::Error::Format("create {}: {}", to, base::ErrnoText(errno)));
  base::ScopeGuard close_out([&] { ::close(out); });
  if (::ioctl(out, FICLONE, in) != 0) {
    for (;;) {
      // With null offsets both descriptors' own positions move on, so the next round, or the plain
      // reads below, go on where this call stopped.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n == 0) break;
      if (n > 0) continue;
      if (errno == EINTR) continue;
      // Not offered between these filesystems: plain reads and writes.
      char buf[64 * 1024];
      ssize_t r;
      while ((r = ::read(in, buf, sizeof buf)) != 0) {
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || ::write(out, buf, static_cast<size_t>(r)) != r)
          return base::Fail(base::Error::Format("copy {}: {}", from, base::ErrnoText(errno)));
      }
      break;
    }
  }
  // The original's time, so that a later node can tell it unchanged.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out, times);
  return {};
}

// A file, or a folder with everything in it (links inside copied as
// links), walked without recursion.
base::Status CopyTree(const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, std::string>> todo = {{from, to}};
  while (!todo.empty()) {
    auto [src, dst] = std::move(todo.back());
    todo.pop_back();
    struct stat st;
    switch (KindOf(src, &st)) {
      case Kind::kFile:
        TRY(CopyFile(src, dst, st));
        break;
      case Kind::kLink: {
        std::error_code ec;
        // Copies the link's text and does not visit its target, so links in a circle cannot
        // prolong the walk.
        std::filesystem::copy_symlink(src, dst, ec);
        if (ec) return base::Fail(base::Error::Format("copy link {}: {}", src, ec.message()));
        break;
      }
      case Kind::kDir: {
        if (::mkdir(dst.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST)
          return base::Fail(base::Error::Format("make folder {}: {}", dst, base::ErrnoText(errno)));
        std::error_code ec;
        for (std::filesystem::directory_iterator it(src, ec), end; !ec && it != end;
             it.increment(ec))
          todo.emplace_back(it->path().string(), dst + "/" + it->path().filename().string());
        if (ec) return base::Fail(base::Error::Format("read folder {}: {}", src, ec.message()));
        break;
      }
      default:
        break;  // sockets, pipes, devices: nothing a project needs copied
    }
  }
  return {};
}

// Whether `dst`, a copy made by an earlier node, still matches `src`: for a
// file its size and time; a folder is always made again.
bool SameCopy(const std::string& src, const std::string& dst) {
  struct stat a, b;
  if (KindOf(src, &a) != Kind::kFile || KindOf(dst, &b) != Kind::kFile) return false;
  // Nanoseconds matter: changing KEY=1 to KEY=3 within one second leaves size and seconds equal.
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Removes a link itself, not what it points to, so clearing an old link into the main checkout
// leaves the folder there alone. Errors are dropped.
void RemoveAll(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace

base::Result<Placed> PlaceWorktreeFiles(const std::string& root, const std::string& worktree,
                                        const dag::WorktreePrep& prep,
                                        const std::vector<std::string>& tracked) {
  Placed placed;
  std::vector<std::string>& warnings = placed.warnings;
  auto is_tracked = [&](const std::string& rel) {
    // The slash keeps whole names apart: conf covers conf/local.json but not config.json.
    return std::any_of(tracked.begin(), tracked.end(), [&](const std::string& t) {
      return t == rel || t.starts_with(rel + "/");
    });
  };
  // Handles one path. Leaving it out is a warning and a success, so the loops go on; failing to
  // make it is an error that ends the placing. The checks come before the first change to the
  // worktree.
  auto place = [&](const std::string& rel, bool link) -> base::Status {
    const std::string src = base::JoinPath(root, rel);
    const std::string dst = base::JoinPath(worktree, rel);
    const std::string what = fmt::format("worktree {} {}", link ? "link" : "copy", base::Quote(rel));
    // A link cannot be the source of a link, but a copy may have one as its last part: CopyTree
    // then copies the link itself.
    if (LinkOnTheWay(root, rel) || (link && KindOf(src) == Kind::kLink)) {
      warnings.push_back(what + ": a symbolic link on its way in the main checkout; left out");
      return {};
    }
    if (KindOf(src) == Kind::kMissing) {
      warnings.push_back(what + ": not in the main checkout; left out");
      return {};
    }
    if (is_tracked(rel)) {
      warnings.push_back(what + ": the branch has files there; left as the branch has them");
      return {};
    }
    if (LinkOnTheWay(worktree, rel)) {
      warnings.push_back(what + ": a symbolic link on its way in the worktree; left out");
      return {};
    }
    // Noted before the early returns below, so that kept links and copies are listed too.
    placed.paths.push_back(rel);
    const Kind there = KindOf(dst);
    if (link && there == Kind::kLink) {
      std::error_code ec;
      // A failed read gives an empty path, which does not equal `src`, so the link is made again.
      if (std::filesystem::read_symlink(dst, ec).string() == src) return {};  // from a pooled node
    }
    if (!link && SameCopy(src, dst)) return {};
    // Left from an earlier node (the pool keeps these paths): made anew.
    if (there != Kind::kMissing) RemoveAll(dst);
    TRY(MakeParents(worktree, rel));
    if (link) {
      if (::symlink(src.c_str(), dst.c_str()) != 0)
        return base::Fail(base::Error::Format("link {}: {}", dst, base::ErrnoText(errno)));
      return {};
    }
    return CopyTree(src, dst);
  };
  // Links go first, so a copy below a folder just linked is left out: after link deps, copy deps/x
  // finds a link on its way.
  for (const std::string& rel : prep.link) TRY(place(rel, true));
  for (const std::string& rel : prep.copy) TRY(place(rel, false));
  return placed;
}

std::string SetupKey(const std::string& worktree, const dag::WorktreePrep& prep) {
  // PrepareWorktree takes an empty key as never matching, so the setup runs.
  if (prep.setup.empty() || prep.setup_key.empty()) return "";
  std::string keyed = prep.setup;
  for (const std::string& rel : prep.setup_key) {
    // The zero bytes keep the parts apart: without them command ab with file c and command a with
    // file bc would start alike.
    keyed.append(1, '\0').append(rel).append(1, '\0');
    const std::string path = base::JoinPath(worktree, rel);
    std::ifstream in;
    if (KindOf(path) == Kind::kFile && !LinkOnTheWay(worktree, rel)) in.open(path, std::ios::binary);
    if (!in) {
      keyed += "(missing)";
      continue;
    }
    keyed.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return fmt::format("{:016x}", base::Fnv1a(keyed));
}

// A slot is an index into `taken_`, and the first false entry wins. With none free the list grows:
// when 0 and 1 are taken it becomes three long and 2 is returned.
int64_t SlotPool::Take() {
  std::lock_guard lock(mu_);
  auto free = std::find(taken_.begin(), taken_.end(), false);
  if (free != taken_.end()) {
    *free = true;
    return free - taken_.begin();
  }
  taken_.push_back(true);
  return static_cast<int64_t>(taken_.size()) - 1;
}

void SlotPool::Give(int64_t slot) {
  std::lock_guard lock(mu_);
  if (slot >= 0 && static_cast<size_t>(slot) < taken_.size()) taken_[static_cast<size_t>(slot)] = false;
}

std::vector<std::string> NodeVariables(const std::string& id, int64_t slot, int64_t port_base,
                                 const std::string& tmp) {
  std::vector<std::string> env = {
      "ZUV_NODE_ID=" + id,
      fmt::format("ZUV_SLOT={}", slot),
      fmt::format("ZUV_PORT_BASE={}", port_base + slot * model::kPortsPerSlot),
  };
  if (!tmp.empty())
    for (const char* name : {"TMPDIR=", "TMP=", "TEMP="}) env.push_back(name + tmp);
  return env;
}

std::string HeadAndTail(std::string_view text, size_t lines) {
  std::vector<std::string> all = base::Split(std::string(base::TrimSpace(text)), '\n');
  // Up to twice `lines` the text comes back whole. With `lines` 2, six lines become two, a marker
  // for the 6 - 4 = 2 left out, and two.
  if (all.size() <= 2 * lines) return base::Join(all, "\n");
  std::vector<std::string> kept(all.begin(), all.begin() + static_cast<ptrdiff_t>(lines));
  kept.push_back(fmt::format("… {} lines left out …", all.size() - 2 * lines));
  kept.insert(kept.end(), all.end() - static_cast<ptrdiff_t>(lines), all.end());
  return base::Join(kept, "\n");
}

}  // namespace node
