#include "base/landlock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <cstddef>
#include <cstdint>

#include "base/path.h"
#include "base/scope_guard.h"

namespace base {

#if defined(__linux__) && defined(SYS_landlock_create_ruleset)

namespace {

// The kernel's interface, spelled out here: the C library's headers may be
// older than the kernel.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};
struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};
constexpr uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kRemoveDir = 1ULL << 4;
constexpr uint64_t kRemoveFile = 1ULL << 5;
constexpr uint64_t kMakeChar = 1ULL << 6;
constexpr uint64_t kMakeDir = 1ULL << 7;
constexpr uint64_t kMakeReg = 1ULL << 8;
constexpr uint64_t kMakeSock = 1ULL << 9;
constexpr uint64_t kMakeFifo = 1ULL << 10;
constexpr uint64_t kMakeBlock = 1ULL << 11;
constexpr uint64_t kMakeSym = 1ULL << 12;
constexpr uint64_t kRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

// Every right that changes the file system, as far as `abi` knows them.
// Reading and executing are not handled, so they stay allowed everywhere.
uint64_t WriteRights(int abi) {
  uint64_t rights = kWriteFile | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir | kMakeReg |
                    kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
  // Before ABI 2 a rename across folders is always refused; from it on,
  // handling the right is what allows it within the writable folders.
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  return rights;
}

// What may be done to a file itself (a rule on a file takes no folder rights).
uint64_t FileRights(uint64_t rights) { return rights & (kWriteFile | kTruncate); }

Status AddRule(int ruleset, const std::string& path, uint64_t rights) {
  int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Fail(Error("sandbox: open " + path + ": " + ErrnoText(errno)));
  }
  ScopeGuard close_fd([fd] { close(fd); });
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(Error("sandbox: stat " + path + ": " + ErrnoText(errno)));
  PathBeneathAttr rule{S_ISDIR(st.st_mode) ? rights : FileRights(rights), fd};
  if (syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) != 0)
    return Fail(Error("sandbox: rule for " + path + ": " + ErrnoText(errno)));
  return {};
}

}  // namespace

int LandlockAbi() {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

Status RestrictWrites(const std::vector<std::string>& writable) {
  const int abi = LandlockAbi();
  if (abi == 0) return Fail(Error("sandbox: the kernel offers no Landlock"));
  const uint64_t rights = WriteRights(abi);
  RulesetAttr attr{rights, 0, abi >= 6 ? kScopeAbstractUnixSocket | kScopeSignal : 0};
  // Older kernels reject fields they do not know, so the size names only
  // those the running one has.
  const size_t size = abi >= 6 ? sizeof attr : offsetof(RulesetAttr, handled_access_net);
  int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) return Fail(Error("sandbox: create ruleset: " + ErrnoText(errno)));
  ScopeGuard close_ruleset([ruleset] { close(ruleset); });
  for (const std::string& path : writable) TRY(AddRule(ruleset, path, rights));
  // Devices stay writable (a write to /dev/null or the terminal), but
  // nothing may be made or removed there.
  TRY(AddRule(ruleset, "/dev", kWriteFile | (abi >= 3 ? kTruncate : 0)));
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return Fail(Error("sandbox: no new privileges: " + ErrnoText(errno)));
  if (syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
    return Fail(Error("sandbox: restrict: " + ErrnoText(errno)));
  return {};
}

#else

int LandlockAbi() { return 0; }

Status RestrictWrites(const std::vector<std::string>&) {
  return Fail(Error("sandbox: the kernel offers no Landlock"));
}

#endif

}  // namespace base
