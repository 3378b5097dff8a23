#include "base/output.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/path.h"

namespace base {

Status WriteUserFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  if (!WriteAll(fd, data)) {
    const int err = errno;
    ::close(fd);
    return Fail("write " + path + ": " + ErrnoText(err));
  }
  if (::close(fd) != 0) return Fail("close " + path + ": " + ErrnoText(errno));
  return {};
}

void OpenMissingStdFds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) {
      dup2(got, fd);
      close(got);
    }
  }
}

void FdOutput::Write(std::string_view bytes) { WriteAll(fd_, bytes); }

void StringOutput::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  buf_.append(bytes);
}

std::string StringOutput::Str() const {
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
