#include "base/output.h"

#include <errno.h>
#include <unistd.h>

namespace base {

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void FdOutput::Write(std::string_view bytes) { WriteAll(fd_, bytes); }

void StringOutput::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  buf_.append(bytes);
}

std::string StringOutput::str() const {
  std::lock_guard lock(mu_);
  return buf_;
}

Output& Stdout() {
  static FdOutput out(1);
  return out;
}

Output& Stderr() {
  static FdOutput err(2);
  return err;
}

}  // namespace base
