// Byte sinks for log lines and child-process stderr. Each Write hands its
// bytes on in one piece, so concurrent writers never interleave a line.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// Writes to a file descriptor with one write call (repeated only for the
// rest of a short write); errors are ignored. The descriptor is borrowed.
class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void Write(std::string_view bytes) override;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// Collects everything written, for tests and for capturing.
class StringOutput : public Output {
 public:
  void Write(std::string_view bytes) override;
  std::string Str() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// The process's standard output and standard error.
Output& Stdout();
Output& Stderr();


// Writes a file the user named (a report, a plan), replacing what it held:
// "open <path>: <reason>" and the like when it cannot.
Status WriteUserFile(const std::string& path, std::string_view data);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file or pipe opened later takes its number: log lines and events would
// go into it, and reading stdin would read it.
void OpenMissingStdFds();

}  // namespace base
