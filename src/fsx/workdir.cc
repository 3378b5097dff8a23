/*
 * Makes, reads, replaces and removes entries below one folder that is held open as a descriptor.
 * Each operation on a relative path first runs OpenParent, which checks the path and opens its
 * folders one by one, and then acts on the last name relative to the folder reached. The full path
 * is put together only for error texts; no operation on an entry opens it. FileError turns a
 * failed step into the returned error.
 */
#include "fsx/workdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/path.h"

namespace fsx {

namespace {

// O_NOFOLLOW refuses a symlink with ELOOP, whose own words ("too many
// levels of symbolic links") would hide what happened.
std::string Reason(int err) { return err == ELOOP ? "is a symbolic link" : base::ErrnoText(err); }

// This overload takes reasons that have no errno, such as a size limit; the one below words an
// errno through Reason.
base::Error FileError(std::string_view op, const std::string& path, std::string_view why) {
  return base::Error(fmt::format("{} {}: {}", op, path, why));
}

base::Error FileError(std::string_view op, const std::string& path, int err) {
  return FileError(op, path, Reason(err));
}

// The folder a walk reached: `root` itself (borrowed), or one it opened.
struct Parent {
  // Stays empty when `rel` is a single name, so that the borrowed root is not closed along with
  // the Parent.
  base::UniqueFd owned;
  int fd = -1;
  int Get() const { return fd; }
};

// The folder that holds the last name of `rel`, opened one name at a time
// from `root` without following a symlink, and that last name. Returns 0 or
// the errno of the step that failed (EINVAL for a malformed `rel`).
int OpenParent(int root, std::string_view rel, Parent& parent, std::string& name) {
  parent.owned.Reset();
  parent.fd = root;
  for (;;) {
    size_t slash = rel.find('/');
    std::string_view part = rel.substr(0, slash);
    // For "a/b" the first round opens a and the second returns b as the name. An empty path, a
    // leading or trailing slash and "a//b" each yield an empty part and end here.
    if (part.empty() || part == "." || part == "..") return EINVAL;
    if (slash == std::string_view::npos) {
      name = std::string(part);
      return 0;
    }
    const std::string dir(part);
    int fd = ::openat(parent.Get(), dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Linux refuses a symlink here as "not a directory"; say what it is.
      int err = errno;
      struct stat st;
      if (err == ENOTDIR && ::fstatat(parent.Get(), dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        err = ELOOP;
      return err;
    }
    // The previous folder may be let go only now, since the openat above still started from it.
    parent.owned.Reset(fd);
    parent.fd = fd;
    rel.remove_prefix(slash + 1);
  }
}

}  // namespace

base::Result<WorkDir> WorkDir::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(FileError("open", path, errno));
  return WorkDir(fd, path);
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
WorkDir::WorkDir(WorkDir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

WorkDir& WorkDir::operator=(WorkDir&& other) noexcept {
  // Without this check a self-move would close the very descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

WorkDir::~WorkDir() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status WorkDir::MakeDir(std::string_view rel, OnSymlink on_symlink) const {
  const std::string full = path_ + "/" + std::string(rel);
  Parent parent;
  std::string name;
  if (int err = OpenParent(fd_, rel, parent, name))
    return base::Fail(FileError("mkdir", full, err));
  // Creating comes first and looking second: the kernel decides whether the name was free, with no
  // gap between a check and the creation.
  if (::mkdirat(parent.Get(), name.c_str(), 0755) == 0) return {};
  if (errno != EEXIST) return base::Fail(FileError("mkdir", full, errno));

  struct stat st;
  if (::fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::Fail(FileError("mkdir", full, errno));
  // An existing folder counts as success and keeps the mode it has.
  if (S_ISDIR(st.st_mode)) return {};
  if (!S_ISLNK(st.st_mode)) return base::Fail(FileError("mkdir", full, ENOTDIR));
  if (on_symlink == OnSymlink::kFail) return base::Fail(FileError("mkdir", full, ELOOP));
  // unlinkat removes the link itself; whatever it points at stays as it is.
  if (::unlinkat(parent.Get(), name.c_str(), 0) != 0)
    return base::Fail(FileError("remove", full, errno));
  // Tried once only: if something takes the name between the removal and this call, EEXIST is
  // reported as an error.
  if (::mkdirat(parent.Get(), name.c_str(), 0755) != 0)
    return base::Fail(FileError("mkdir", full, errno));
  return {};
}

base::Result<FileId> WorkDir::WriteFile(std::string_view rel, std::string_view content,
                                        mode_t mode, Sync sync) const {
  // Shared by all WorkDirs and threads of the process, while the pid in the name separates
  // processes. For name b, pid 42 and serial 7 the temporary file is .b.42-7.tmp.
  static std::atomic<uint64_t> serial{0};
  const std::string full = path_ + "/" + std::string(rel);
  Parent parent;
  std::string name;
  if (int err = OpenParent(fd_, rel, parent, name)) return base::Fail(FileError("open", full, err));

  // A fresh name of our own (O_EXCL): nothing planted can be written through.
  std::string temp;
  int fd = -1;
  // A taken name is retried with the next serial, for at most 101 attempts; any other error ends
  // the loop at once.
  for (int tries = 0; fd < 0; ++tries) {
    temp = fmt::format(".{}.{}-{}.tmp", name, ::getpid(), serial.fetch_add(1));
    fd = ::openat(parent.Get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  mode);
    if (fd < 0 && (errno != EEXIST || tries >= 100))
      return base::Fail(FileError("open", full, errno));
  }
  // Used for every failure once the temporary file exists, so none is left behind on purpose.
  // `err` is passed by value because close and unlinkat may overwrite errno.
  auto abandon = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(parent.Get(), temp.c_str(), 0);
    return base::Fail(FileError(op, full, err));
  };
  if (!base::WriteAll(fd, content)) return abandon("write", errno);
  // The data has to be on the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (sync == Sync::kToDisk && ::fsync(fd) != 0) return abandon("fsync", errno);
  struct stat st;
  // The identity is taken from the open descriptor, not by name later, when another file could
  // stand there. A rename keeps device and inode.
  if (::fstat(fd, &st) != 0) return abandon("write", errno);
  int closed = ::close(fd);
  // Cleared before the result is checked: abandon must not close this number again, as another
  // thread may have been given it meanwhile.
  fd = -1;
  if (closed != 0) return abandon("close", errno);
  // Source and target share one folder, so the rename stays within it and swaps the name in one
  // step.
  if (::renameat(parent.Get(), temp.c_str(), parent.Get(), name.c_str()) != 0)
    return abandon("rename", errno);
  // The rename itself is on the disk only once its folder is.
  if (sync == Sync::kToDisk) static_cast<void>(::fsync(parent.Get()));
  return FileId{st.st_dev, st.st_ino};
}

base::Result<std::string> WorkDir::ReadFile(std::string_view rel, size_t max_bytes) const {
  const std::string full = path_ + "/" + std::string(rel);
  Parent parent;
  std::string name;
  if (int err = OpenParent(fd_, rel, parent, name)) return base::Fail(FileError("open", full, err));
  // O_NONBLOCK: a FIFO in the file's place must not hang the open.
  int raw = ::openat(parent.Get(), name.c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) return base::Fail(FileError("open", full, errno));
  base::UniqueFd file(raw);

  struct stat st;
  if (::fstat(file.Get(), &st) != 0) return base::Fail(FileError("read", full, errno));
  // Checked on the open descriptor, so the answer is about the very file that is read below.
  if (!S_ISREG(st.st_mode)) return base::Fail(FileError("read", full, "not a regular file"));
  const std::string too_big = fmt::format("larger than {} bytes", max_bytes);
  // Refuses an oversized file before reading any of it; a file of exactly max_bytes passes.
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    return base::Fail(FileError("read", full, too_big));

  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(file.Get(), buf, sizeof buf);
    // A signal interrupted the read before any data came, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(FileError("read", full, errno));
    if (n == 0) return out;
    // The file may still be growing under us.
    if (out.size() + static_cast<size_t>(n) > max_bytes)
      return base::Fail(FileError("read", full, too_big));
    out.append(buf, static_cast<size_t>(n));
  }
}

base::Result<bool> WorkDir::Remove(std::string_view rel) const {
  const std::string full = path_ + "/" + std::string(rel);
  Parent parent;
  std::string name;
  if (int err = OpenParent(fd_, rel, parent, name)) {
    // A missing folder on the way means the entry is missing too. A symlink or a file in a
    // folder's place stays an error.
    if (err == ENOENT) return false;
    return base::Fail(FileError("remove", full, err));
  }
  // With flags 0 unlinkat refuses a folder and removes a symlink itself, not its target.
  if (::unlinkat(parent.Get(), name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(FileError("remove", full, errno));
}

base::Result<bool> WorkDir::RemoveDir(std::string_view rel) const {
  const std::string full = path_ + "/" + std::string(rel);
  Parent parent;
  std::string name;
  if (int err = OpenParent(fd_, rel, parent, name)) {
    if (err == ENOENT) return false;
    return base::Fail(FileError("rmdir", full, err));
  }
  // AT_REMOVEDIR takes only an empty folder; one with entries comes back as an error and keeps its
  // content.
  if (::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(FileError("rmdir", full, errno));
}

base::Result<std::optional<FileId>> WorkDir::Lookup(std::string_view rel) const {
  const std::string full = path_ + "/" + std::string(rel);
  Parent parent;
  std::string name;
  if (int err = OpenParent(fd_, rel, parent, name)) {
    if (err == ENOENT) return std::nullopt;
    return base::Fail(FileError("lstat", full, err));
  }
  struct stat st;
  if (::fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only ENOENT proves absence. Other failures, such as a denied permission, leave the question
    // open and are returned as errors.
    if (errno == ENOENT) return std::nullopt;
    return base::Fail(FileError("lstat", full, errno));
  }
  return FileId{st.st_dev, st.st_ino};
}

}  // namespace fsx
