// Snapshots of a plain folder's regular files (size and modification time,
// never contents) and the difference between two of them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "fsx/changed.h"

namespace fsx {

struct FileInfo {
  int64_t size = 0;
  int64_t mtime_ns = 0;  // nanoseconds since the Unix epoch
  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

// "size:mtime_ns"
std::string sig(const FileInfo& info);

// Relative path → file info, kept compactly and sorted by path bytes.
class Files {
 public:
  size_t Size() const { return entries_.size(); }
  std::string_view path(size_t i) const;
  const FileInfo& Info(size_t i) const { return entries_[i].info; }
  // nullptr when the path is not in the snapshot.
  const FileInfo* Find(std::string_view path) const;

  void Add(std::string_view path, FileInfo info);
  // Keeps only the first n entries added (before Sort).
  void Truncate(size_t n);
  void Sort();  // after the last Add

  // Bytes of all paths together, and bytes held for the whole snapshot.
  size_t PathBytes() const { return path_bytes_; }
  size_t MemoryBytes() const;

 private:
  // Paths live in blocks of at most kBlockFill bytes that never move once
  // made, and entries in a deque, so that growing neither copies what is
  // there nor holds old and new storage at once. A path of kLong bytes or
  // more fills a block of its own.
  static constexpr size_t kBlockFill = 0xFFFF;
  static constexpr uint16_t kLong = 0xFFFF;
  struct Entry {
    uint32_t block;
    uint16_t offset;
    uint16_t length;  // kLong: the whole block
    FileInfo info;
  };
  static_assert(sizeof(Entry) == 24);
  std::vector<std::string> blocks_;
  std::deque<Entry> entries_;
  size_t path_bytes_ = 0;
};

// Every regular file under dir, leaving out entries named .git, .zuv,
// .claude and node_modules at any depth. Never fails: what cannot be read is
// left out, and a missing folder gives an empty snapshot.
Files Snapshot(const std::string& dir);

// Added, modified (other signature) and deleted paths, each sorted by bytes.
Changed Diff(const Files& before, const Files& after);

}  // namespace fsx
