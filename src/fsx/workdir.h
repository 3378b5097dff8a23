// fsx/ — the files of a work folder: reached without following links,
// snapshots, change records.
//
// A work folder (a node's worktree, or the folder a run works on in place)
// held open as a directory descriptor. Every file the worker itself makes,
// reads or removes there is reached from that descriptor one name at a time,
// never through a symlink: the folder's content comes from the repository
// and from agents, so a link in it may point anywhere.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fsx {

// Which file an entry is, so that the worker can tell later whether a file
// is still the one it wrote.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

class WorkDir {
 public:
  // What MakeDir does with a symlink standing where the folder should be.
  enum class OnSymlink {
    kFail,     // an error
    kReplace,  // removed as a link (its target is left alone), then the folder made
  };

  // Opens the folder at `path`. The path itself is the user's (or git's) and
  // is resolved as usual; only what lies inside the folder is distrusted.
  static base::Result<WorkDir> Open(const std::string& path);

  WorkDir(WorkDir&& other) noexcept;
  WorkDir& operator=(WorkDir&& other) noexcept;
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir();

  const std::string& path() const { return path_; }

  // Every `rel` below is a relative path of plain names ("a/b"); no "." or
  // ".." and no empty names. Each folder on the way must be a real folder:
  // a symlink there is an error. Errors read "<op> <path>: <reason>" with
  // the full path of `rel`.

  // Makes the plain folder `rel` (mode 0755 before the umask) unless there is
  // one already. Anything else in its place that is not a symlink is an error.
  base::Status MakeDir(std::string_view rel, OnSymlink on_symlink = OnSymlink::kFail) const;

  // Whether WriteFile waits until the file and its name are on the disk.
  enum class Sync {
    kNo,      // a crash may lose the new content (the old one stays whole)
    kToDisk,  // flushed before and after the rename: a crash keeps the new one
  };

  // Writes `content` to a new file in the folder of `rel` and renames it over
  // `rel`: a symlink or a hard link standing there is replaced, never written
  // through, and a reader sees the old content or the new, never a part.
  // Returns the new file's identity.
  base::Result<FileId> WriteFile(std::string_view rel, std::string_view content,
                                 mode_t mode = 0644, Sync sync = Sync::kNo) const;

  // The whole content of the regular file `rel`, of at most `max_bytes`. A
  // symlink, a folder, a FIFO or any other kind of file is an error.
  base::Result<std::string> ReadFile(std::string_view rel, size_t max_bytes) const;

  // Removes the entry `rel` (a file or a symlink, never a folder); false
  // when there was none.
  base::Result<bool> Remove(std::string_view rel) const;
  // Removes `rel` when it is an empty folder; false when there was none.
  base::Result<bool> RemoveDir(std::string_view rel) const;

  // The identity of the entry `rel` itself (a symlink is not followed), or
  // nullopt when it definitely does not exist (it, or a folder on the way,
  // is missing). An error when that cannot be told.
  base::Result<std::optional<FileId>> Lookup(std::string_view rel) const;

 private:
  WorkDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

}  // namespace fsx
