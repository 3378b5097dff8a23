#include "fsx/snapshot.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/names.h"

namespace fsx {

namespace {

// Names kept out at any depth: version control, our own scratch files, the
// agent's settings and dependency trees, none of which are the agent's work.
constexpr std::array<std::string_view, 4> kSnapshotIgnore = {".git", base::kWorkerDir,
                                                             base::kSettingsDir, "node_modules"};

bool Ignored(std::string_view name) {
  return std::find(kSnapshotIgnore.begin(), kSnapshotIgnore.end(), name) != kSnapshotIgnore.end();
}

int64_t MtimeNs(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& ts = st.st_mtimespec;
#else
  const struct timespec& ts = st.st_mtim;
#endif
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + static_cast<int64_t>(ts.tv_nsec);
}

enum class Kind { kRegular, kDirectory, kOther };

Kind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return Kind::kRegular;
  if (S_ISDIR(mode)) return Kind::kDirectory;
  return Kind::kOther;
}

std::string Join(const std::string& rel, std::string_view name) {
  std::string p;
  p.reserve(rel.size() + 1 + name.size());
  if (!rel.empty()) {
    p.append(rel);
    p.push_back('/');
  }
  p.append(name);
  return p;
}

}  // namespace

std::string sig(const FileInfo& info) { return fmt::format("{}:{}", info.size, info.mtime_ns); }

std::string_view Files::path(size_t i) const {
  const Entry& e = entries_[i];
  const std::string& block = blocks_[e.block];
  if (e.length == kLong) return block;
  return std::string_view(block).substr(e.offset, e.length);
}

void Files::Add(std::string_view path, FileInfo info) {
  path_bytes_ += path.size();
  if (path.size() >= kLong) {
    blocks_.emplace_back(path);
    entries_.push_back(Entry{static_cast<uint32_t>(blocks_.size() - 1), 0, kLong, info});
    return;
  }
  // A block only ever takes what fits in it, so its bytes never move; a
  // long path's block is always full.
  if (blocks_.empty() || blocks_.back().size() + path.size() > kBlockFill) {
    blocks_.emplace_back();
    blocks_.back().reserve(kBlockFill);
  }
  std::string& block = blocks_.back();
  entries_.push_back(Entry{static_cast<uint32_t>(blocks_.size() - 1),
                           static_cast<uint16_t>(block.size()),
                           static_cast<uint16_t>(path.size()), info});
  block.append(path);
}

void Files::Truncate(size_t n) {
  if (n >= entries_.size()) return;
  for (size_t i = n; i < entries_.size(); ++i) path_bytes_ -= path(i).size();
  const Entry& first = entries_[n];
  if (first.length == kLong) {
    blocks_.resize(first.block);
  } else {
    blocks_.resize(first.block + 1);
    blocks_.back().resize(first.offset);
  }
  entries_.resize(n);
}

size_t Files::MemoryBytes() const {
  size_t bytes = sizeof(*this) + blocks_.capacity() * sizeof(std::string);
  for (const auto& b : blocks_) bytes += b.capacity();
  // The deque's chunks of 512 bytes and its map of chunk pointers.
  size_t per_chunk = std::max<size_t>(1, 512 / sizeof(Entry));
  size_t chunks = (entries_.size() + per_chunk - 1) / per_chunk;
  return bytes + chunks * (512 + sizeof(void*));
}

void Files::Sort() {
  std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
    auto view = [this](const Entry& e) {
      const std::string& block = blocks_[e.block];
      return e.length == kLong ? std::string_view(block)
                               : std::string_view(block).substr(e.offset, e.length);
    };
    return view(a) < view(b);
  });
}

const FileInfo* Files::Find(std::string_view p) const {
  size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    std::string_view m = path(mid);
    if (m == p) return &entries_[mid].info;
    if (m < p) lo = mid + 1;
    else hi = mid;
  }
  return nullptr;
}

namespace {

// Adds the regular files of the open folder `d` (at `rel`) to `files` and
// its folders to `subdirs`. False when the listing broke off.
bool ListFolder(DIR* d, const std::string& rel, Files& files, std::vector<std::string>& subdirs) {
  const int fd = dirfd(d);
  for (;;) {
    errno = 0;
    struct dirent* ent = readdir(d);
    if (!ent) return errno == 0;
    std::string_view name = ent->d_name;
    if (name == "." || name == ".." || Ignored(name)) continue;

    struct stat st;
    bool have_stat = false;
    Kind kind;
    switch (ent->d_type) {
      case DT_REG: kind = Kind::kRegular; break;
      case DT_DIR: kind = Kind::kDirectory; break;
      case DT_UNKNOWN:
        if (fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        kind = KindOf(st.st_mode);
        break;
      default: kind = Kind::kOther; break;
    }
    if (kind == Kind::kDirectory) {
      subdirs.push_back(Join(rel, name));
    } else if (kind == Kind::kRegular) {
      if (!have_stat && fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode)) continue;  // replaced since it was listed
      files.Add(Join(rel, name), FileInfo{static_cast<int64_t>(st.st_size), MtimeNs(st)});
    }
  }
}

}  // namespace

Files Snapshot(const std::string& dir) {
  Files files;
  // O_NOFOLLOW: a folder that is itself a symbolic link is not walked.
  base::UniqueFd root(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.Valid()) return files;

  // Folders still to list, relative to the root ("" is the root itself).
  std::vector<std::string> pending{""};
  std::vector<std::string> subdirs;
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    int fd = openat(root.Get(), rel.empty() ? "." : rel.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // unreadable, vanished or replaced: left out whole
    DIR* d = fdopendir(fd);
    if (!d) {
      close(fd);
      continue;
    }
    const size_t mark = files.Size();
    subdirs.clear();
    const bool failed = !ListFolder(d, rel, files, subdirs);
    closedir(d);
    if (failed) {
      // A listing that broke off is no listing: the folder counts as
      // unreadable, with everything below it.
      files.Truncate(mark);
      continue;
    }
    for (auto& s : subdirs) pending.push_back(std::move(s));
  }
  files.Sort();
  return files;
}

Changed Diff(const Files& before, const Files& after) {
  Changed c;
  size_t i = 0, j = 0;
  while (i < before.Size() || j < after.Size()) {
    if (j == after.Size() || (i < before.Size() && before.path(i) < after.path(j))) {
      c.Deleted.emplace_back(before.path(i++));
    } else if (i == before.Size() || after.path(j) < before.path(i)) {
      c.Added.emplace_back(after.path(j++));
    } else {
      if (!(before.Info(i) == after.Info(j))) c.Modified.emplace_back(after.path(j));
      ++i, ++j;
    }
  }
  return c;
}

}  // namespace fsx
